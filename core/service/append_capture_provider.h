// The append half of the broker's batch control channel: the one append
// the broker process may run, from its "register" over the capture of its
// target, its six phases, the close, the host return and its receipts, to
// the service recovery that makes room for the next. The daemon creates one
// provider and installs it (installAppendCaptureProvider); the batch
// provider routes append documents and the capture, failure, retirement and
// recovery of the append's core to it (core/service/s4b_provider.h).
//
// Every entry runs on the slot-0 core's state queue (control, retirement,
// recovery and failure also under the batch provider's lock); the provider
// adds no lock of its own. The core that owns the append is the batch
// state's `appendCore`, the only part of the append's state kept outside.
//
// The phase transport is the provider's from its creation. A transport hands
// each retired phase's transcript to its retirement hook; give it
// appendPhaseRetirementHook(), which reaches the installed provider's
// acceptPhaseTranscript through the batch provider, so that transport and
// provider can be made in either order and neither holds the other's hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "core/append/append_orphan_cleanup.h"
#include "core/append/append_phase_transport.h"
#include "core/append/append_preflight.h"
#include "core/append/append_root_return.h"
#include "core/bridge/job_context.h"
#include "core/broker/validated_peer.h"
#include "core/live/batch_road.h"
#include "core/service/batch_provider_state.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

// Where the provider finds what it trusts, writes and measures; the
// installed product's unless a test sets its own.
struct AppendCaptureSettings {
  // The application's "Contents" folder after its bundle check
  // (AppendBundleIntegrity::requireValidBundle).
  std::function<std::filesystem::path()> validBundle;
  // The broker's state folder (brokerStateRoot()): the operation file and
  // the "receipts" folder.
  std::optional<std::filesystem::path> stateFolder;
  // Seconds of system uptime.
  std::function<double()> uptime;
  // The orphan cleanup's clock and pace (its own uptime falls back to
  // `uptime`).
  AppendOrphanCleanupPace orphanPace;
};

class AppendCaptureProvider final : public S4AppendCapturePort {
 public:
  static constexpr std::string_view kEpoch = "APPEND_SINGLE_NATIVE";
  static constexpr std::string_view kGateFile = "Resources/Append/physical_gate.json";
  static constexpr std::size_t kMaximumDocumentBytes = 262'144;
  static constexpr std::size_t kMaximumSourceDocuments = 128;
  static constexpr std::size_t kMaximumSourceDocumentBytes = 16'777'216;
  static constexpr std::string_view kCapacityReject = "APPEND_CAPACITY_REJECT";
  static constexpr std::string_view kCollisionReject = "APPEND_COLLISION_REJECT";
  static constexpr std::string_view kSourceAfterFailed = "SOURCE_AFTER_FAILED";

  // invalidRequest for a null transport.
  explicit AppendCaptureProvider(std::shared_ptr<AppendPhaseTransport> transport, AppendCaptureSettings settings = {});

  // One append control document (at most 262,144 bytes: a JSON object with
  // "action", a UUID "session" and the job "context"); the reply's bytes.
  // "register" records the owner and the source documents; every other
  // action must come from that very connection, context and session.
  Bytes control(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& data) override;

  // The physical gate allows append and the capture is this registration's:
  // the bundle check's error, the gate file's read or parse error,
  // productionUnavailable for a gate that is not a texts-only object with
  // "dispatcherRootIntegration" "PASS", bindingDrift otherwise.
  void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding) override;
  // Hands the captured master to the append's dispatcher and builds its
  // binding, return witness and source reference. bindingDrift, the profile
  // table's, the hand-over's, the witness's or the dispatcher's error.
  void acceptCaptured(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& admission) override;
  // The inspector's (phase 0) transcript: its existing-metadata listing,
  // its free space against the payload (APPEND_CAPACITY_REJECT recorded,
  // then invalidRequest) and the collisions with what the target holds
  // (APPEND_COLLISION_REJECT recorded, then bindingDrift);
  // the listing becomes the baseline that opens the later phases. Any other
  // phase: nothing.
  void acceptPhaseTranscript(int phase, const Bytes& transcript) override;
  // True once nothing of the append is left for a live owner: nothing
  // registered, or the owner's process gone and, for the owner's user, from
  // the owner's session, from any session once the owner's session ended
  // (nothing captured yet) or once the append's receipt is sealed.
  bool retirementReady(const V2ValidatedPeer& peer) override;
  // outOfOrder while the transport is not ready; otherwise empties the
  // whole append state (the owning core included), then the transport's.
  void completeRecovery() override;
  bool recoveryReady() const override;
  void fail(const std::string& reason) override;
  void ownerLost(const std::shared_ptr<V2BrokerCore>& core,
                 const std::shared_ptr<AppendDispatcher>& dispatcher) override;

  // The register's "sourceXML": at most 128 names, each Base64 text of at
  // most 16 MiB decoded. invalidRequest otherwise.
  static AppendRegisteredDocuments sourceDocuments(const Json& value);

  // The receipt is durable, every native hold released (a physical append's
  // exclusive lock and disk claim recorded released, not merely recorded)
  // and the host return settled (accepted, or sealed as failed): another
  // session may then retire the service.
  static bool appendSealed(const AppendDispatchReport& report);

  // On the state queue, for tests and diagnostics.
  bool registered() const { return registration_.has_value(); }
  std::shared_ptr<AppendDispatcher> dispatcher() const { return dispatcher_; }
  std::shared_ptr<AppendOrphanCleanup> orphanCleanup() const { return orphanCleanup_; }
  const std::optional<Bytes>& baseline() const { return baseline_; }

 private:
  struct Registration {
    S4JobContext context;
    V2ValidatedPeer peer;
    Uuid session;
  };
  struct Request;

  Bytes registerAppend(const Request& request);
  void requireOwner(const Request& request) const;
  Bytes act(const Request& request);
  void cancel();
  void start(const Request& request);
  void close(const Request& request);
  void observeReturn();
  void receipt(const Request& request);
  Bytes stateReply(const std::string& action);
  Bytes progressReply() const;
  Bytes timingReply() const;
  void writeOperationFile(const std::string& action, const Json& report);
  // The phases admitted for the current operation and attempt, and the
  // admission of one that may write, on record in the operation file
  // before this returns (refused as a state write is when it cannot be).
  const std::vector<std::string>& admittedPhases();
  void admitPhase(const std::string& phase);
  // Runs `write` of the state folder's `what`; a refusal of the disk
  // becomes journalIO (the append failed with JOURNAL_IO_FAILURE and a
  // daemon log line saying which file and why).
  void writeStateFile(std::string_view what, const std::function<void()>& write);
  // The state folder's "receipts" (made 0700 when missing; refused as a
  // receipt write is when it cannot be, or is no folder) and the two sealed
  // files in it.
  static std::filesystem::path receiptsFolder(const std::filesystem::path& stateFolder);
  static void persistReceipt(const std::filesystem::path& stateFolder, AppendDispatcher& dispatcher,
                             const AppendDispatchBinding& binding);
  // What a capture that never took the target leaves: nothing.
  void forgetUncaptured();
  void clearState();

  const std::shared_ptr<AppendPhaseTransport> transport_;
  const std::function<std::filesystem::path()> validBundle_;
  const std::filesystem::path stateFolder_;
  const std::function<double()> uptime_;
  const AppendOrphanCleanupPace orphanPace_;

  std::optional<Registration> registration_;
  std::optional<S4CapturedAdmission> admission_;
  std::shared_ptr<AppendDispatcher> dispatcher_;
  std::shared_ptr<AppendRootReturnWitness> witness_;
  std::optional<AppendDispatchBinding> binding_;
  std::shared_ptr<AppendOrphanCleanup> orphanCleanup_;
  bool failed_ = false;
  AppendRegisteredDocuments sourceXML_;
  Bytes reference_;
  std::optional<Bytes> baseline_;
  std::uint64_t rdev_ = 0;
  // The report and admitted phases last written to the operation file.
  std::optional<Json> writtenReport_;
  // The operation and attempt ("<operation> <attempt>") the admitted
  // phases are of.
  std::string admittedFor_;
  std::vector<std::string> admittedPhases_;
};

// The retirement hook a phase transport is made with: the installed
// provider's acceptPhaseTranscript, through the batch provider.
AppendPhaseRetiredHook appendPhaseRetirementHook();

// Creates the provider over `transport` and installs it as the batch
// provider's append capture port. invalidRequest for a null transport,
// outOfOrder while an append owns a core.
std::shared_ptr<AppendCaptureProvider> installAppendCaptureProvider(std::shared_ptr<AppendPhaseTransport> transport,
                                                                    AppendCaptureSettings settings = {});

}  // namespace morve
