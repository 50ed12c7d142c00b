// Append progress from a phase's guest console to the line the runtime
// client prints: the stream that turns a phase's console bytes into a byte
// count, the sample the broker publishes, and the binding every sample
// carries. Nothing here fails: what does not fit is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/append/append_records.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

struct AppendVisualProgressBinding {
  std::string operation;
  std::string attempt;
  std::string targetDigest;
  std::string generation;
  std::string sourceDigest;
  std::string profileDigest;

  static AppendVisualProgressBinding of(const AppendDispatchBinding& binding);
  // Both identifiers UUID texts, the four digests 64 lowercase hexadecimal
  // characters.
  bool valid() const;

  bool operator==(const AppendVisualProgressBinding&) const = default;
};

struct AppendVisualProgressSample {
  static constexpr std::string_view kSchema = "append_visual_progress_v1";

  std::string schema;
  AppendVisualProgressBinding binding;
  std::int64_t phase = 0;
  std::string phaseID;
  std::string stage;
  std::uint64_t sequence = 0;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;
  double elapsedSeconds = 0;
  bool phaseComplete = false;

  // (phase id, stage) of WRITER, VERIFIER, COMMIT and FINAL_READ; nothing
  // for the other phases.
  static std::optional<std::pair<std::string, std::string>> identity(std::int64_t phase);
  // Whether a receiver that expects `expected` while running `phase`, and
  // last admitted `previous`, may print this sample.
  bool admitted(const AppendVisualProgressBinding& expected, std::int64_t phase,
                const std::optional<AppendVisualProgressSample>& previous) const;
  // "RORO_MORV_PROGRESS=<stage> completed_bytes=... phase_complete=0|1".
  std::string stdoutLine() const;

  bool operator==(const AppendVisualProgressSample&) const = default;
};

Json toJson(const AppendVisualProgressBinding& binding);
Json toJson(const AppendVisualProgressSample& sample);
// AppendDispatchError format for a missing key or a wrong type or width.
AppendVisualProgressSample progressSampleFromJson(const Json& value);

// One phase's console bytes in, the bytes done so far out. Holds at most one
// pending line and the last line of each progress kind, 4096 bytes each.
class AppendVisualProgressStream {
 public:
  static constexpr std::size_t kLineLimit = 4096;

  AppendVisualProgressStream(std::int64_t phase, std::uint64_t totalBytes) : phase_(phase), totalBytes_(totalBytes) {}

  // Takes the next chunk (split anywhere); true when the count grew.
  bool consume(ByteView chunk);
  std::uint64_t completedBytes() const { return completedBytes_; }
  std::size_t retainedBytes() const {
    return pending_.size() + copyLine_.size() + verifiedLine_.size() + readLine_.size();
  }

 private:
  void acceptLine(const std::string& line);

  const std::int64_t phase_;
  const std::uint64_t totalBytes_;
  std::string pending_;
  bool droppingLine_ = false;
  std::string copyLine_;
  std::string verifiedLine_;
  std::string readLine_;
  std::uint64_t completedBytes_ = 0;
};

}  // namespace morve
