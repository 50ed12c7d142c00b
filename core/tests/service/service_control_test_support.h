// Test support of the service-control documents: the batch provider as the
// documents see it (scripted answers and a record of every call), the slot's
// probe registry, and a process id that no process has any more.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"
#include "core/service/service_control.h"

namespace morve::service_control_test {

using Code = V2BrokerErrorCode;

constexpr std::string_view kEpoch = "6f1d2c7a-3b4e-4f5a-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kNewEpoch = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kToken = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr std::string_view kTransaction = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kChallenge = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline const std::string kContext(64, 'c');

// A process id that no process has any more: a child that exited and was
// reaped.
inline std::int32_t goneProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The slot's read-only probe registry, ready or not as the test says.
class ProbeStandIn : public V2BrokerProbeRegistryPort {
 public:
  explicit ProbeStandIn(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
  const std::shared_ptr<SerialQueue>& queue() const override { return queue_; }
  bool retirementReady() const override { return ready; }
  bool ready = true;

 private:
  std::shared_ptr<SerialQueue> queue_;
};

// The batch provider as the documents see it: scripted answers, and a
// record of every call in order.
class RecordingProvider : public V2ServiceControlProvider {
 public:
  int slotIndex = 2;
  std::string currentEpoch{kEpoch};
  bool leaseMatches = true;
  bool ready = true;
  bool needsReset = false;
  bool ownersExpired = true;
  bool canPrepare = true;
  std::optional<Code> latchRefusal;
  std::optional<Code> completionRefusal;
  mutable std::vector<std::string> calls;

  int slot(const V2BrokerCore&) const override { return slotIndex; }
  std::string epoch() const override { return currentEpoch; }
  void retirementLatch(const std::string& token, const V2ValidatedPeer&, bool cancel) override {
    calls.push_back(std::string(cancel ? "release " : "latch ") + token);
    if (latchRefusal) throw V2BrokerError(*latchRefusal);
  }
  bool retirementReady(const V2BrokerCore&, const V2ValidatedPeer&) const override { return ready; }
  bool cycleNeedsReset(const V2BrokerCore&) const override { return needsReset; }
  bool cycleOwnersExpired(const V2ValidatedPeer&) const override { return ownersExpired; }
  void cycleAssess(const V2BrokerCore&, const V2ValidatedPeer&, const std::string& token, bool eligible,
                   bool hadState) override {
    calls.push_back("assess " + token + (eligible ? " eligible" : " ineligible") + (hadState ? " state" : ""));
  }
  bool cycleCanPrepare(const std::string&, const V2ValidatedPeer&) const override { return canPrepare; }
  void cycleRecordStopped(const V2BrokerCore&, const std::string& token, const V2ValidatedPeer&,
                          bool stopped) override {
    calls.push_back("stopped " + token + (stopped ? " yes" : " no"));
  }
  std::string completeExecutionCycle(const std::string& token, const V2ValidatedPeer&,
                                     const std::string& expectedEpoch) override {
    calls.push_back("complete cycle " + token + " " + expectedEpoch);
    if (completionRefusal) throw V2BrokerError(*completionRefusal);
    return std::string(kNewEpoch);
  }
  void recordRecoverySlot(const V2BrokerCore&, bool slotReady) override {
    calls.push_back(std::string("recovery slot ") + (slotReady ? "ready" : "not ready"));
  }
  std::string completeRecovery(const std::string& token, const V2ValidatedPeer&,
                               const std::string& expectedEpoch) override {
    calls.push_back("complete recovery " + token + " " + expectedEpoch);
    if (completionRefusal) throw V2BrokerError(*completionRefusal);
    return std::string(kNewEpoch);
  }
  bool unregistered = true;
  bool completeRetirement(const std::string& token, const V2ValidatedPeer&) override {
    calls.push_back("complete retirement " + token);
    if (completionRefusal) throw V2BrokerError(*completionRefusal);
    return unregistered;
  }
  bool maintenanceLeaseMatches(std::string_view transaction) const override {
    calls.push_back("lease " + std::string(transaction));
    return leaseMatches;
  }
};

// One answer: the reply's text, or the refusal's reason.
struct Outcome {
  std::optional<std::string> reply;
  std::string reason;
};

// Answers `text` as the dispatcher does, on the core's state queue; `size`
// stands for the size of the bytes as received.
inline Outcome answerDocument(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                              const std::string& text, std::size_t size) {
  const std::optional<Json> document = parseJsonStrict(text);
  if (!document) return Outcome{std::nullopt, "not JSON"};
  try {
    const Bytes body = V2ServiceControl::answer(core, provider, peer, *document, size);
    return Outcome{std::string(body.begin(), body.end()), ""};
  } catch (const V2BrokerError& error) {
    return Outcome{std::nullopt, error.text()};
  }
}

// An execution-cycle document.
inline std::string cycle(std::string_view action, std::string_view epoch = kEpoch, std::string_view token = kToken) {
  return R"({"schema":"morve_execution_cycle_v1","token":")" + std::string(token) + R"(","action":")" +
         std::string(action) + R"(","epoch":")" + std::string(epoch) + R"("})";
}

// The product's client of user 501 in audit session 100007.
inline V2ValidatedPeer productClient(std::int32_t pid = ::getpid()) {
  return V2ValidatedPeer(Uuid::random(), V2BrokerTrustClass::productionSigned, std::string(V2BrokerConstants::appID),
                         501, 100007, pid);
}

}  // namespace morve::service_control_test
