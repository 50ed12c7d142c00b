// The one-step bound advance that prepares the target for the user session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/model/broker_error.h"
#include "core/broker/runtime_enable.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/tests/live/live_lifetime_testing.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/rendezvous/carrier_test_support.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

using namespace core_test;
using carrier_test::carrierBindingOf;
using carrier_test::socketChannel;
using carrier_test::WaitingChild;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// A bound operation that passes every check up to the Disk Arbitration
// session: an eligible coordinator, its qualified manifest, the lifetime at
// targetRevalidated, the enable record (root only) and a registered writer.
class Scene {
 public:
  // The order matters: the coordinator is made from the anchor, and the manifest takes the
  // coordinator's nonce and share digest together with the anchor's ledger position. Only then are
  // they put into the core. `delegated` goes to both coordinator and manifest, so the two agree
  // unless a case changes one.
  explicit Scene(bool delegated = true) {
    anchor_ = harness_.bindSessionWithAnchor();
    coordinator_ = harness_.eligibleCoordinator(*anchor_, delegated);
    V2FrozenManifestInspection inspection;
    inspection.operation = harness_.operation();
    // The manifest has to name the coordinator's own source share; a case below swaps this digest
    // and expects bindingDrift.
    inspection.sourceShareDigest = coordinator_->source().digest();
    manifest_ = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, V2NativeSourceVolumeAnchor{}, harness_.sessionID(), coordinator_->nonce(),
        anchor_->ledgerDigest(), anchor_->sequence(), delegated);
    // Without root the scene lacks the record, so prepare() can get no further than the check for
    // it.
    if (testing::runningAsRoot()) writeEnableRecord();
    // Core state may be touched only on the core's queue, so the whole installation runs there as
    // one job.
    harness_.onQueue([&] {
      V2BrokerCore& core = *harness_.core();
      core_test::stateOf(core).coordinator = coordinator_;
      core_test::stateOf(core).qualifiedManifest = manifest_;
      lifetime_ = testing::LiveLifetimeProbe::unobserved(harness_.core(), anchor_);
      core.installLiveLifetime(lifetime_, *anchor_);
      core.installCarrierRegistry(registry_);
      // The writer is admitted under the process ID of a real waiting child, so that a case can
      // end that process or drop its connection.
      registry_->admit(carrierBindingOf(*anchor_),
                       {.uid = 501, .auditSession = 100007, .pid = writer_.pid(),
                        .admittedRole = "write"},
                       "write", socketChannel());
    });
  }

  // A cleanup may still be running when a test ends. It is waited for before the lifetime is taken
  // out of the core and the members are destroyed.
  ~Scene() {
    waitForCleanup();
    harness_.onQueue([&] { harness_.core()->detachLiveLifetime(); });
  }

  // Runs the advance on the queue and hands back the broker error's code, so that a test can
  // compare it directly.
  std::optional<Code> prepare() {
    return brokerErrorOf([&] {
      harness_.onQueue(
          [&] { harness_.core()->prepareBoundUserSessionAuthopen(*registry_, *anchor_); });
    });
  }

  Stage stage() { return harness_.onQueue([&] { return lifetime_->stage(); }); }

  // Fails the test, never silently, when the cleanup outlives the wait.
  void waitForCleanup() {
    // Each look at the flag is a queue job of its own, and the sleep happens off the queue. The
    // queue therefore stays free for other work between two looks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (harness_.onQueue([&] { return lifetime_->cleanupRunning(); })) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the cleanup still runs after 30 seconds";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Harmless without root, when no record was written: removing a file that does not exist is not
  // an error for std::filesystem::remove.
  void removeEnableRecord() const { std::filesystem::remove(enableRecord()); }

  // Must stay the first member. The initialiser of registry_ already uses its core, and as members
  // are destroyed in reverse order, the harness outlives everything built on it.
  CoreHarness harness_;
  testing::TemporarySystemRoot root_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::shared_ptr<V2PhysicalOperationCoordinator> coordinator_;
  std::shared_ptr<V2BrokerQualifiedFrozenManifest> manifest_;
  std::shared_ptr<V2BrokerLiveLifetime> lifetime_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_ =
      std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
  WaitingChild writer_;

 private:
  // The name contains the operation's UUID in lower case, so a record belongs to one operation.
  std::filesystem::path enableRecord() const {
    return std::filesystem::path(V2BrokerRuntimeEnable::root()) /
           ("physical-qualification-" + harness_.operation().lowercase() + ".json");
  }

  // makeFolders() takes a path below the temporary root, so the leading system root is cut off the
  // runtime folder's full path. The record names the same operation and target digest as the bound
  // session.
  void writeEnableRecord() const {
    root_.makeFolders(V2BrokerRuntimeEnable::root().substr(systemRoot().size()), 0700);
    testing::TemporarySystemRoot::writeFile(
        enableRecord(), R"({"operation_uuid":")" + harness_.operation().lowercase() +
                            R"(","schema":1,"target_token_digest":")" +
                            harness_.binding().targetTokenDigest + R"("})");
  }
};

// Each row removes one condition. Besides the error code, the test checks that the stage has not
// moved, that no cleanup was started and that the refusal wrote no journal row.
TEST(BrokerCoreAuthopen, EveryRefusalBeforeTheTargetLeavesEverythingAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> change;
    Code expected;
  };
  // The cases run on the test's thread, so a change to the core's state has to be carried over to
  // its queue.
  const auto onCore = [](Scene& scene, std::function<void(V2BrokerCore&)> change) {
    scene.harness_.onQueue([&] { change(*scene.harness_.core()); });
  };
  const std::vector<Case> cases = {
      {"anchor stale", [](Scene& s) { s.harness_.appendRowBehindTheAnchor(); }, Code::journalMismatch},
      {"no coordinator",
       [&](Scene& s) { onCore(s, [](V2BrokerCore& c) { core_test::stateOf(c).coordinator.reset(); }); },
       Code::untrustedPeer},
      {"coordinator revoked", [](Scene& s) { s.coordinator_->revoke(); }, Code::untrustedPeer},
      {"coordinator of a development peer",
       [&](Scene& s) {
         // Same anchor and same delegation as the scene's own coordinator; the trust class is the
         // one argument that differs.
         auto development =
             s.harness_.eligibleCoordinator(*s.anchor_, true, V2BrokerTrustClass::developmentTest);
         onCore(s, [&](V2BrokerCore& c) { core_test::stateOf(c).coordinator = development; });
       },
       Code::untrustedPeer},
      {"no manifest",
       [&](Scene& s) { onCore(s, [](V2BrokerCore& c) { core_test::stateOf(c).qualifiedManifest.reset(); }); },
       Code::bindingDrift},
      {"manifest revoked", [](Scene& s) { s.manifest_->revoke(); }, Code::bindingDrift},
      {"manifest of another share",
       [&](Scene& s) {
         // The copied inspection keeps the operation, and session, nonce and ledger position are
         // the scene's. Just the share digest no longer matches the coordinator's.
         V2FrozenManifestInspection inspection = s.manifest_->inspection();
         inspection.sourceShareDigest = digestOf('9');
         auto other = std::make_shared<V2BrokerQualifiedFrozenManifest>(
             inspection, V2NativeSourceVolumeAnchor{}, s.harness_.sessionID(),
             s.coordinator_->nonce(), s.anchor_->ledgerDigest(), s.anchor_->sequence(), true);
         onCore(s, [&](V2BrokerCore& c) { core_test::stateOf(c).qualifiedManifest = other; });
       },
       Code::bindingDrift},
      {"manifest qualified without the source producer",
       [&](Scene& s) {
         // Here the inspection is unchanged and the final flag is false, while the scene's
         // coordinator is a delegated one.
         auto other = std::make_shared<V2BrokerQualifiedFrozenManifest>(
             s.manifest_->inspection(), V2NativeSourceVolumeAnchor{}, s.harness_.sessionID(),
             s.coordinator_->nonce(), s.anchor_->ledgerDigest(), s.anchor_->sequence(), false);
         onCore(s, [&](V2BrokerCore& c) { core_test::stateOf(c).qualifiedManifest = other; });
       },
       Code::bindingDrift},
      {"no lifetime",
       [&](Scene& s) { onCore(s, [](V2BrokerCore& c) { c.detachLiveLifetime(); }); },
       Code::outOfOrder},
      {"no enable record", [](Scene& s) { s.removeEnableRecord(); }, Code::productionUnavailable},
      {"writer connection ended",
       [&](Scene& s) {
         onCore(s, [&](V2BrokerCore&) { s.registry_->invalidatePeer(s.writer_.pid()); });
       },
       Code::outOfOrder},
      {"writer exited", [](Scene& s) { s.writer_.end(); }, Code::outOfOrder},
  };
  for (const Case& c : cases) {
    Scene scene;
    // The writer is looked at after the enable record, so these rows need the record to reach
    // their own error. Without root they would end in productionUnavailable and are left out. The
    // remaining rows give the same answer with or without the record.
    const bool needsRecord = c.expected != Code::productionUnavailable &&
                             (c.name.starts_with("writer"));
    if (needsRecord && !testing::runningAsRoot()) continue;
    c.change(scene);
    const LogCapture quiet;
    EXPECT_EQ(scene.prepare(), c.expected) << c.name;
    EXPECT_EQ(scene.stage(), Stage::targetRevalidated) << c.name;
    EXPECT_FALSE(scene.harness_.onQueue([&] { return scene.lifetime_->cleanupRunning(); }))
        << c.name;
    // The bound session starts with 5 rows. In the stale case the sixth row was appended by the
    // case itself, not by the refused call.
    EXPECT_EQ(scene.harness_.rows().size(), c.name == "anchor stale" ? 6u : 5u) << c.name;
  }
}

TEST(BrokerCoreAuthopen, ALifetimePastTargetRevalidatedIsOutOfOrder) {
  Scene scene;
  // Losing the connection moves the lifetime on. Its cleanup is waited for first, so the refusal
  // is about the stage reached and not about work still in progress.
  scene.harness_.onQueue([&] { scene.lifetime_->connectionLost(); });
  scene.waitForCleanup();
  EXPECT_EQ(scene.prepare(), Code::outOfOrder);
}

TEST(BrokerCoreAuthopen, AnUndelegatedSourceIsObservedAgainAndItsDriftPassesOn) {
  // An undelegated source makes the core look at the share itself, before the enable record
  // matters; that is why this test needs no root.
  Scene scene(/*delegated=*/false);
  const LogCapture quiet;
  // prepare() is not used here because the type of the exception is what counts. The error of the
  // share must arrive as it is, not turned into a broker error, so the empty last handler is the
  // passing path.
  try {
    scene.harness_.onQueue([&] {
      scene.harness_.core()->prepareBoundUserSessionAuthopen(*scene.registry_, *scene.anchor_);
    });
    ADD_FAILURE() << "a source share that is not on this machine was taken as unchanged";
  } catch (const V2BrokerError& error) {
    ADD_FAILURE() << "the share's error became " << error.what();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(scene.stage(), Stage::targetRevalidated);
}

TEST(BrokerCoreAuthopen, AFailedAcquisitionTellsTheLifetimeItsConnectionIsLost) {
  if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the enable record is written only by root";
  Scene scene;
  // A missing enable record gives the same code, so the code alone proves little. The stage tells
  // them apart: a missing record leaves targetRevalidated, a failed acquisition ends in
  // recoveryRequired.
  EXPECT_EQ(scene.prepare(), Code::productionUnavailable);
  EXPECT_EQ(scene.stage(), Stage::recoveryRequired);
  // The stage changes before the cleanup is necessarily done, so the released resources can be
  // checked only after this wait.
  scene.waitForCleanup();
  EXPECT_TRUE(scene.harness_.onQueue([&] {
    return !scene.lifetime_->cleanupRunning() && scene.lifetime_->nativeResourcesReleased();
  }));
  // Still the 5 rows of the bound session: an acquisition that failed leaves no effect in the
  // journal.
  EXPECT_EQ(scene.harness_.rows().size(), 5u);
}

}  // namespace
}  // namespace morve
