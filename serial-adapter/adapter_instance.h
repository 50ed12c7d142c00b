// One batch behind one handle of the library: the batch engine made from the
// host's create document, the channel that collects the commands the engine
// issues for the host, and the dispatcher that runs one host request at a
// time and answers with the collected commands, the service lifetime and the
// scheduler's snapshot.
//
// No thread, queue or lock of its own: the scheduler and adapter lock their
// own state, everything else here is used by one request at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/job_context.h"
#include "core/bridge/native_command_channel.h"
#include "core/bridge/native_serial_bridge.h"
#include "platform/canonical_json.h"

namespace morve {

// Collects the engine's commands, in the order they are issued, as records
// {"type", "operation", "slot"}. Neither merges nor checks them.
class S4CChannel : public S4NativeCommandChannel {
 public:
  void writer(const S4JobContext& job) noexcept override { append("writer", job); }
  void verifier(const S4JobContext& job) noexcept override { append("verifier", job); }
  void cancel(const S4JobContext& job) noexcept override { append("cancel", job); }
  void release(const S4JobContext& job) noexcept override { append("release", job); }

  const std::vector<Json>& commands() const { return commands_; }
  void clear() { commands_.clear(); }

 private:
  void append(std::string_view type, const S4JobContext& job) noexcept;

  std::vector<Json> commands_;
};

class S4CInstance {
 public:
  // From the create document's bytes ({"spec", "contexts", "epoch"}; other
  // members ignored). Throws the decoding error, or the bridge's
  // S4ReceiptError / SchedulerError when it refuses the batch.
  explicit S4CInstance(std::string_view createDocument);

  S4CInstance(const S4CInstance&) = delete;
  S4CInstance& operator=(const S4CInstance&) = delete;

  // Runs one request document and returns the reply document (sorted
  // members, compact). Throws the error of the step that refused; whatever
  // was done before it stays, and so do the commands collected so far.
  std::string call(std::string_view request);

  const S4CChannel& channel() const { return *channel_; }
  const std::string& epoch() const { return epoch_; }
  const std::vector<S4JobContext>& contexts() const { return contexts_; }
  // The stage diagnostic of the current request; set by "nativeStage" only.
  const std::optional<Json>& lastDiagnostic() const { return lastDiagnostic_; }

 private:
  const S4JobContext* contextOf(std::string_view operationId) const;

  std::shared_ptr<S4CChannel> channel_;
  std::unique_ptr<S4NativeSerialBridge> bridge_;
  std::string epoch_;
  std::vector<S4JobContext> contexts_;
  std::optional<Json> lastDiagnostic_;
};

// The request's or document's text as the library reads it: up to the first
// NUL, every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal
// ill-formed subpart).
std::string wellFormedUtf8(std::string_view text);

// The longest text a host document may hold, in bytes: every text the batch
// keeps (ids, digests, paths, reasons) is repeated in later replies, so none
// may be large. Paths fit: Linux's own limit is 4096 bytes with the NUL.
inline constexpr std::size_t kMaxHostTextBytes = 4096;

// Parses a host document: JSON text with no repeated key and no text longer
// than kMaxHostTextBytes. Throws Json::parse_error for text that is not JSON,
// std::invalid_argument for a repeated key or nesting too deep, and
// BatchCodingError dataCorrupted, naming where it lies, for a text too long.
Json parseHostDocument(std::string_view text);

}  // namespace morve
