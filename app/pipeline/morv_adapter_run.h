// The physical run of one prepared target through the runtime client: the
// client's result lines (stages, progress, refused cancellations, the
// durable terminal), the line reader that bounds them, the cancel request a
// running client watches for (core/protocol/cancel_request.h), and the deciding of the run's outcome. No
// time limit applies: the run lasts as long as the client runs, and both of
// its pipes are drained all along.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app-records/morv_progress.h"
#include "app-records/morv_proposal.h"
#include "app/pipeline/serial_records.h"
#include "platform/bytes.h"
#include "platform/uuid.h"

namespace morve::app {

inline constexpr std::string_view kSignedConfigName = "SIGNED_FIRST_PHYSICAL_CONFIG.json";
inline constexpr std::size_t kMaxPendingLineBytes = 65536;
inline constexpr std::size_t kMaxKeptErrorBytes = 4096;

// What one result line of the runtime client asks for.
struct RoroMorvClientLineEffects {
  std::optional<RoroMorvStage> stage;
  std::optional<RoroMorvProgress> progress;
  bool cancelRejected = false;
  bool passed = false;
  bool cancelled = false;

  bool operator==(const RoroMorvClientLineEffects&) const = default;
};

// Nothing happens for a line without "operation=<operation in lower case>"
// or with a key twice.
RoroMorvClientLineEffects parseClientResultLine(std::string_view line, const Uuid& operation);

// Splits bytes into lines at line feeds; invalid UTF-8 lines are dropped,
// and so is every line longer than 65536 bytes, whole, however its bytes
// arrive.
class RoroMorvLineReader {
 public:
  explicit RoroMorvLineReader(std::function<void(const std::string&)> consume) : consume_(std::move(consume)) {}
  void feed(ByteView chunk);
  // The last line, when the output ended without a line feed.
  void finish();

 private:
  std::function<void(const std::string&)> consume_;
  Bytes pending_;
  bool overlong_ = false;
};

// Asks a running client to cancel by writing the cancel marker into its
// work folder, once.
class RoroMorvCancellation {
 public:
  RoroMorvCancellation(Uuid operation, std::filesystem::path workURL)
      : operation_(operation), workURL_(std::move(workURL)) {}

  // True when this call wrote the marker; false when this object already
  // did, a marker already stands there, or the write failed.
  bool request();

 private:
  Uuid operation_;
  std::filesystem::path workURL_;
  std::mutex lock_;
  bool requested_ = false;
};

struct RoroMorvRunCallbacks {
  std::function<void(RoroMorvStage)> onStage = [](RoroMorvStage) {};
  std::function<void(const RoroMorvProgress&)> onProgress = [](const RoroMorvProgress&) {};
  std::function<void()> onCancelRejected = [] {};
};

namespace RoroMorvAdapter {

// Runs `client` with "--first-physical-alpha" and `config` in the
// application's own environment and working folder, follows its lines and
// decides: returns on a durable pass with exit status 0; throws
// RoroMorvError cancelled (exit 2 with the authorization mark on standard
// error), morvCancelled (exit 0 with a durable cancelled terminal) or
// rejected runtimeIncomplete (anything else), or the start's error.
void runSignedAlpha(const std::filesystem::path& client, const std::filesystem::path& config, const Uuid& operation,
                    const RoroMorvRunCallbacks& callbacks);

// On a thread of its own: proves the runtime bundle of the proposal again
// (and its volume-label contract when the proposal asks for a label), then
// runs its client on the signed configuration in the work folder; the
// completion gets nothing on success or the first error.
void runApproved(const RoroMorvProposal& proposal, RoroMorvRunCallbacks callbacks,
                 std::function<void(std::exception_ptr)> completion);

}  // namespace RoroMorvAdapter

namespace RoroSerialMorvAdapterBridge {

using AdapterRun = std::function<void(const RoroMorvProposal&, RoroMorvRunCallbacks, std::function<void(std::exception_ptr)>)>;

// The serial queue's run step for a prepared proposal: a terminal from the
// adapter's outcome, or `failed` with the host kept when the prepared
// operation is not the proposal's.
void runApproved(const RoroSerialPrepared<RoroMorvProposal>& prepared, std::function<void(RoroSerialTerminal)> completion,
                 const AdapterRun& run = RoroMorvAdapter::runApproved);

// The terminal of an adapter outcome.
RoroSerialTerminal terminalOf(const std::exception_ptr& outcome);

}  // namespace RoroSerialMorvAdapterBridge

}  // namespace morve::app
