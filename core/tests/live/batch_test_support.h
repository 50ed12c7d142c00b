// A batch slot's surroundings for the batch road's tests: the live scene
// (a USB stick over a real loop device, stand-in carriers) with what the
// batch road asks in addition: capacity evidence, a qualified manifest of
// the bound source, a source share over a real folder, the requesting
// client's peer and a batch provider that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capacity/capacity_evidence.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/tests/live/live_test_support.h"
#include "core/tests/source/source_tree.h"
#include "platform/testing/privileged.h"

namespace morve::live_test {

using testing::SourceTree;

class RecordingProvider : public S4BatchProviderPort {
 public:
  std::optional<int> slotNumber = 0;
  std::vector<std::string> calls;
  std::optional<S4CapturedAdmission> captured;
  std::optional<S4CapturedAdmission> activated;
  std::vector<std::string> failures;
  // Set to make the step refuse.
  bool refuseCandidate = false;
  bool refuseCapture = false;

  std::optional<int> slot(const V2BrokerCore&) override { return slotNumber; }
  void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>&, const V2BrokerBinding&) override {
    calls.push_back("requireCaptureCandidate");
    if (refuseCandidate) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  }
  void acceptCaptured(const std::shared_ptr<V2BrokerCore>&, const S4CapturedAdmission& admission) override {
    calls.push_back("acceptCaptured");
    if (refuseCapture) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
    captured = admission;
  }
  void activate(const std::shared_ptr<V2BrokerCore>&, const S4CapturedAdmission& current) override {
    calls.push_back("activate");
    if (!captured || !(current == *captured)) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    activated = current;
  }
  void fail(const std::string& reason) override { failures.push_back(reason); }
  std::string sourceSnapshotDigest(const Bytes& canonical) override {
    return std::string(64, canonical.empty() ? '0' : 'a');
  }
  bool parallelFolderSourceAllowed(const Bytes&) override { return true; }
};

class BatchScene {
 public:
  static constexpr std::string_view kRuntimeIdentity = "com.brindlemoss.qel-dcp-morve.roro.Runtime";

  explicit BatchScene(const std::string& serial = FakeUsbDisk::kSerial, V2BrokerCore::Environment environment = {},
                      LiveScene::Profile profile = LiveScene::Profile::harness) {
    scene_ = std::make_unique<LiveScene>(LiveScene::Registry::standIn, serial, std::move(environment), profile);
    whyNot = scene_->whyNot;
    if (!whyNot.empty()) return;
    if (!tree_.usable()) {
      whyNot = "no temporary folder on an accepted source filesystem";
      return;
    }
    CoreHarness& harness = scene_->harness();
    tree_.makeFolder("source/DCP1");
    V2SourceShareContract::Request request = tree_.request({"DCP1"});
    request.operationUUID = harness.operation();
    request.manifestDigest = harness.binding().manifestDigest;
    source_ = V2SourceShareContract::make(request);

    scene_->onQueue([&] {
      V2BrokerCore& core = *harness.core();
      const V2BrokerCore::Session& session = *core_test::stateOf(core).active;
      // The coordinator as the binding left it, over the real share.
      auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
          harness.binding(), source_, harness.sessionID(), peer(), core_test::digestOf('4'), session.sequence - 1,
          Uuid::random(), true, [](const V2SourceShareContract&) {});
      coordinator->markHumanReadyPending();
      coordinator->updateJournal(session.journalDigest, session.sequence);
      coordinator->markEligible(*session.effectAnchor);
      core_test::stateOf(core).coordinator = coordinator;

      V2FrozenManifestInspection inspection;
      inspection.operation = harness.operation();
      inspection.digest = harness.binding().manifestDigest;
      inspection.sourceShareDigest = source_.digest();
      inspection.inspectionDigest = core_test::digestOf('6');
      inspection.canonicalBytes = Bytes{'{', '}'};
      V2NativeSourceVolumeAnchor anchor;
      anchor.operation = harness.operation();
      anchor.digest = harness.binding().sourceIdentityDigest;
      anchor.authorityDigest = core_test::digestOf('7');
      core_test::stateOf(core).qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
          inspection, anchor, harness.sessionID(), coordinator->nonce(), session.journalDigest, session.sequence,
          true);
      core_test::stateOf(core).capacityEvidence = capacity("ADMIT_NORMAL");
    });
  }

  std::string whyNot;

  LiveScene& live() { return *scene_; }
  CoreHarness& harness() { return scene_->harness(); }
  const std::shared_ptr<V2BrokerCore>& core() { return scene_->harness().core(); }
  RecordingProvider& provider() { return *provider_; }
  const std::shared_ptr<RecordingProvider>& sharedProvider() const { return provider_; }
  const SourceTree& tree() const { return tree_; }

  V2ValidatedPeer peer() const {
    return V2ValidatedPeer(scene_->harness().connectionID(), V2BrokerTrustClass::productionSigned,
                           std::string(kRuntimeIdentity), 501, 100007, 4242);
  }

  // Capacity evidence of the bound operation with `decision`.
  std::shared_ptr<const V2BrokerCapacityEvidence> capacity(const std::string& decision) {
    const V2BrokerCore::State& state = core_test::stateOf(*scene_->harness().core());
    V2BrokerCapacityAssessment assessment;
    assessment.tier = "A_CLEAR_MARGIN";
    assessment.decision = decision;
    return std::make_shared<const V2BrokerCapacityEvidence>(
        scene_->harness().binding(), scene_->harness().sessionID(), state.coordinator->nonce(), kStickBytes, 4096, 1,
        assessment, 512, state.active->sequence, state.active->journalDigest);
  }

  // The client's request at the journal's current end.
  V2BatchRoad::Request request() {
    return scene_->onQueue([&] {
      const V2BrokerCore::Session& session = *core_test::stateOf(*core()).active;
      return V2BatchRoad::Request{peer(), scene_->harness().binding(), scene_->harness().sessionID(),
                                  session.journalDigest, session.sequence + 1};
    });
  }

  V2BrokerResult advance() {
    const V2BatchRoad::Request now = request();
    return scene_->onQueue([&] { return V2BatchRoad::s4Advance(core(), *provider_, now); });
  }
  V2BrokerResult submit() {
    const V2BatchRoad::Request now = request();
    const UniqueFd client = scene_->clientDescriptor();
    if (!client.valid()) throw std::runtime_error("the client's open failed");
    return scene_->onQueue([&] { return V2BatchRoad::s4AcceptCapturedMaster(core(), *provider_, now, client.get()); });
  }

  // The three requests; the observer the activation starts is stopped so
  // that the test drives each tick.
  void prepareCaptureActivate() {
    advance();
    submit();
    advance();
    scene_->onQueue([&] { V2LiveDriver::stopPhaseObserver(*core()); });
  }

 private:
  SourceTree tree_;
  std::unique_ptr<LiveScene> scene_;
  V2SourceShareContract source_;
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
};

// A test over one batch scene whose enable record is installed and whose
// lifetime is created; it skips, saying why, where the scene cannot be
// built. A fixture that goes on in its own SetUp() checks IsSkipped() and
// HasFatalFailure() first. A fixture's constructor may choose the bound
// profile and add to the lifetime's services.
class BatchSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batch_ = std::make_unique<BatchScene>(FakeUsbDisk::kSerial, V2BrokerCore::Environment{}, profile_);
    if (!batch_->whyNot.empty()) MORVE_SKIP_PRIVILEGED() << batch_->whyNot;
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the enable record is root's";
    live().installEnableRecord();
    if (lifetimeServices_) lifetimeServices_(live().services());
    live().createLifetime();
  }
  void TearDown() override { batch_.reset(); }

  LiveScene& live() { return batch_->live(); }
  const std::shared_ptr<V2BrokerCore>& core() { return batch_->core(); }
  template <typename Work>
  auto onQueue(Work&& work) {
    return live().onQueue(std::forward<Work>(work));
  }

  std::unique_ptr<BatchScene> batch_;
  LiveScene::Profile profile_ = LiveScene::Profile::harness;
  std::function<void(V2LiveServices&)> lifetimeServices_;
};

}  // namespace morve::live_test
