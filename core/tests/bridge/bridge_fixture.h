// Contexts, native messages, report files, a recording command channel and a
// scripted ownership witness for the batch native bridge's tests. Batches
// come from the scheduler's own fixture, so a context here always matches
// the job it names.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bridge/cleanup_receipt.h"
#include "core/bridge/individual_report.h"
#include "core/bridge/native_callback.h"
#include "core/bridge/native_command_channel.h"
#include "core/bridge/native_serial_bridge.h"
#include "core/bridge/return_observer.h"
#include "core/bridge/stage_receipt.h"
#include "core/tests/batch/batch_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve::bridge_testing {

using batch_testing::kAuthorizedAt;
using batch_testing::kEpoch;

inline constexpr const char* kFreezeDigest = "9c1b6f0e2d4a8c7b5e3f1a0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b";
inline constexpr double kStart = kAuthorizedAt + 10;

inline std::string freshId() { return Uuid::random().lowercase(); }

inline S4JobContext contextFor(const BatchSpec& spec, int n, const std::string& mode = "morv") {
  const JobSpec& job = spec.jobs[static_cast<std::size_t>(n)];
  return S4JobContext{n,
                      CallbackKey{spec.batchId, job.jobId, job.attemptId, job.operationId},
                      job.target,
                      batch_testing::handleFor(n),
                      kFreezeDigest,
                      mode};
}

inline std::vector<S4JobContext> contextsFor(const BatchSpec& spec, const std::string& mode = "morv") {
  std::vector<S4JobContext> contexts;
  for (std::size_t n = 0; n < spec.jobs.size(); ++n) contexts.push_back(contextFor(spec, static_cast<int>(n), mode));
  return contexts;
}

inline std::string proofDigest() { return sha256Hex(std::string_view("journal row")); }

inline S4NativeStageReceipt writerReceipt(const S4JobContext& context, double issuedAt) {
  return S4NativeStageReceipt{{context, kEpoch, freshId(), "writer", issuedAt},
                              proofDigest(),
                              batch_testing::validBarrier(),
                              std::nullopt};
}

inline S4NativeStageReceipt verifyReceipt(const S4JobContext& context, double issuedAt) {
  return S4NativeStageReceipt{{context, kEpoch, freshId(), "verify", issuedAt},
                              proofDigest(),
                              std::nullopt,
                              batch_testing::validVerification()};
}

inline S4NativeCallback callback(const S4JobContext& context, const std::string& kind, double issuedAt,
                                 std::optional<std::string> reason = std::nullopt,
                                 std::optional<JobProgress> progress = std::nullopt) {
  return S4NativeCallback{{context, kEpoch, freshId(), kind, issuedAt}, std::move(progress), std::move(reason)};
}

// A receipt as the broker's return observer writes it for a clean return.
inline S4CleanupReceipt cleanReceipt(const S4JobContext& context, double issuedAt,
                                     const std::string& result = "success") {
  S4CleanupReceipt receipt;
  receipt.schema = std::string(kCleanupReceiptSchema);
  receipt.receiptId = freshId();
  receipt.providerEpoch = kEpoch;
  receipt.context = context;
  receipt.masterClosed = receipt.writerBorrowerClosed = receipt.verifierBorrowerClosed = true;
  receipt.vmStopped = receipt.exlockReleased = receipt.daClaimReleased = true;
  receipt.serviceJobOwnershipReleased = receipt.hostReturnComplete = true;
  receipt.sourceUnchanged = receipt.durable = true;
  receipt.issuedAt = issuedAt;
  receipt.timestamp = "2025-01-31T09:30:00Z";
  receipt.nativeProofDigest = proofDigest();
  receipt.result = result;
  receipt.terminalReason = result;
  receipt.hostReturnAttempted = true;
  return receipt;
}

// A released job whose target did not come back.
inline S4CleanupReceipt failedReturnReceipt(const S4JobContext& context, double issuedAt) {
  S4CleanupReceipt receipt = cleanReceipt(context, issuedAt, "failed");
  receipt.hostReturnComplete = false;
  receipt.terminalReason = "HOST_RETURN_FAILED";
  return receipt;
}

// A message as it crosses the library: JSON text and back.
template <typename Record>
Record carried(const Record& record) {
  return Record::fromJson(Json::parse(record.toJson().dump()));
}

using testing::TemporaryFolder;

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string diagnosticText(const std::string& operationId, const std::string& finalResult) {
  return Json{{"schema", "morve_single_media_diagnostic_v1"},
              {"operation_id", operationId},
              {"final_result", finalResult},
              {"target", "sdb"}}
      .dump();
}

// Writes the job's report files into `folder` and returns the notice for
// them: a text report and a diagnostic for a success, one diagnostic file
// serving as both otherwise.
inline S4IndividualReport reportFor(const S4JobContext& context, Outcome outcome, const std::filesystem::path& folder,
                                    double issuedAt) {
  const std::string& operation = context.key.operationId;
  static const char* const kFinal[] = {"SUCCESS", "FAILED", "CANCELLED", "SKIPPED"};
  const std::string diagnostic = diagnosticText(operation, kFinal[static_cast<int>(outcome)]);
  const std::filesystem::path diagnosticPath = folder / ("morv-" + operation + ".json");
  writeFile(diagnosticPath, diagnostic);
  std::filesystem::path reportPath = diagnosticPath;
  std::string reportDigest = sha256Hex(diagnostic);
  if (outcome == Outcome::success) {
    const std::string text = "Target " + operation + ": SUCCESS\n";
    reportPath = folder / (operation + "_MORV_Report.txt");
    writeFile(reportPath, text);
    reportDigest = sha256Hex(text);
  }
  return S4IndividualReport{context,
                            kEpoch,
                            freshId(),
                            ReportReference{operation, reportPath.string(), outcome},
                            diagnosticPath.string(),
                            reportDigest,
                            sha256Hex(diagnostic),
                            issuedAt};
}

// Records every command as "type:slot".
class RecordingChannel : public S4NativeCommandChannel {
 public:
  struct Command {
    std::string type;
    S4JobContext job;
  };

  void writer(const S4JobContext& job) noexcept override { commands.push_back({"writer", job}); }
  void verifier(const S4JobContext& job) noexcept override { commands.push_back({"verifier", job}); }
  void cancel(const S4JobContext& job) noexcept override { commands.push_back({"cancel", job}); }
  void release(const S4JobContext& job) noexcept override { commands.push_back({"release", job}); }

  // The commands not yet taken, as "type:slot", and forgets them.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const Command& command : commands) out.push_back(command.type + ":" + std::to_string(command.job.slot));
    commands.clear();
    return out;
  }

  std::deque<Command> commands;
};

// Every ownership flag set and a fixed topology unless a test says otherwise.
class ScriptedWitness : public S4NativeOwnershipWitness {
 public:
  S4OwnershipObservation closedOwnership() override {
    ++ownershipCalls;
    if (ownershipError) throw std::runtime_error("ownership unavailable");
    if (!script.empty()) {
      const S4OwnershipObservation next = script.front();
      script.pop_front();
      return next;
    }
    return observation;
  }
  std::string nativeTopologyDigest() override {
    if (pending) throw S4ReturnPending(S4ReturnPendingCode::topologyNotYetRestored);
    if (topologyError) throw std::runtime_error("target observation failed");
    return topology;
  }

  // Answers given, one per call, before `observation`.
  std::deque<S4OwnershipObservation> script;
  S4OwnershipObservation observation{true, true, true, true, true, true, true};
  std::string topology = sha256Hex(std::string_view("topology"));
  bool pending = false;
  bool topologyError = false;
  bool ownershipError = false;
  int ownershipCalls = 0;
};

// Takes the bridge's scheduler through preparation, authorization and the
// capture of every job under its context's master handle, as the serial
// adapter library's "commitCaptured" does.
inline void commitCaptured(S4NativeSerialBridge& bridge, const std::vector<S4JobContext>& contexts) {
  SerialScheduler& scheduler = bridge.scheduler();
  scheduler.prepare();
  scheduler.authorize(batch_testing::receiptFor(scheduler), kAuthorizedAt);
  for (const S4JobContext& context : contexts) {
    scheduler.captured(CapturedAuthority{context.key, context.target, kEpoch, context.masterHandleId}, kAuthorizedAt);
  }
  scheduler.commitCapture(kAuthorizedAt);
}

inline JobState stateOf(S4NativeSerialBridge& bridge, int n) {
  return bridge.scheduler().snapshot().aggregate.jobs[static_cast<std::size_t>(n)].state;
}

inline JobRecord recordOf(S4NativeSerialBridge& bridge, int n) {
  return bridge.scheduler().snapshot().aggregate.jobs[static_cast<std::size_t>(n)];
}

// One bridge over a committed batch, with helpers that move jobs along by
// native messages the way the native side sends them.
class BridgeHarness {
 public:
  void start(int jobs, const std::string& policy = "Serial", const std::string& mode = "morv") {
    spec = batch_testing::batch(jobs, policy);
    contexts = contextsFor(spec, mode);
    channel = std::make_shared<RecordingChannel>();
    bridge = std::make_unique<S4NativeSerialBridge>(spec, contexts, kEpoch, channel);
    commitCaptured(*bridge, contexts);
  }

  const S4JobContext& job(int n) const { return contexts[static_cast<std::size_t>(n)]; }
  JobState state(int n) { return stateOf(*bridge, n); }
  JobRecord record(int n) { return recordOf(*bridge, n); }

  // Activates the next waiting job, which must be job `n`.
  void activate(int n, double now = kStart) { bridge->adapter().advance(job(n).target, kEpoch, now); }
  void writerDone(int n, double now = kStart) { bridge->nativeStage(writerReceipt(job(n), now), now); }
  void verified(int n, double now = kStart) { bridge->nativeStage(verifyReceipt(job(n), now), now); }
  // Activation, writer and verifier: the job stands in `returning`.
  void toReturning(int n, double now = kStart) {
    activate(n, now);
    writerDone(n, now);
    verified(n, now);
  }
  void report(int n, Outcome outcome, double now = kStart) {
    bridge->nativeReport(reportFor(job(n), outcome, reports.path(), now), now);
  }

  BatchSpec spec;
  std::vector<S4JobContext> contexts;
  std::shared_ptr<RecordingChannel> channel;
  std::unique_ptr<S4NativeSerialBridge> bridge;
  TemporaryFolder reports;
};

// The receipt error a call throws, or nothing.
template <typename Call>
std::optional<S4ReceiptErrorCode> refusalOf(Call&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const S4ReceiptError& error) {
    return error.code();
  }
}

}  // namespace morve::bridge_testing
