// The whole physical road of one operation's carriers through the slot's
// carrier service, in-process over its real socket: Falvane and Drisk run as
// an ordinary user inside the login session the slot's operation is bound
// to, pin the root broker of their bundle, register, are lent the
// loop-device target, boot the reference guest and stream its console into
// the registry's capture; the writer and verifier proofs are then sealed
// from those transcripts by the broker's own parsers. The peer probe meets
// the same service.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "carrier/testing/carrier_runs.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/service/carrier_rendezvous_service.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "guest/tests/guest_machine.h"
#include "platform/clock.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace carrier_testing;
using namespace core_test;
using namespace std::chrono_literals;
using Code = V2BrokerErrorCode;

// A small generated SMPTE package.
const std::map<std::string, std::string>& payload() {
  static const std::map<std::string, std::string> files = generatedDcp("Show_FTR", 150'000, 40'000);
  return files;
}

class CarrierRendezvousRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    loop_ = carrierRunTarget(2147483648ull, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    operation_ = std::make_unique<guest::testing::Operation>(payload(), true, 2, std::map<std::string, std::uint64_t>{},
                                                             harness_.operation().lowercase());
    openToEveryone(operation_->folder());

    V2BrokerBinding& binding = harness_.bindingToBind();
    binding.targetTokenDigest = digestOf('a');
    binding.targetGeneration = digestOf('b');
    binding.profileID = operation_->profileID();
    binding.profileDigest = operation_->profileDigest();
    binding.manifestDigest = operation_->manifestDigest();
    binding.sourceIdentityDigest = digestOf('1');
    binding.payloadPolicyDigest = digestOf('2');
    binding.sourceShareDigest = digestOf('3');
    if (pendingConfirmation()) {
      harness_.bindSessionPendingConfirmation();
    } else {
      anchor_ = harness_.bindSessionWithAnchor();
    }

    V2SourceShareContract contract = shareContractFor(harness_.binding());
    contract.roots = {{.name = "Show_FTR", .runtimeName = "dcp_0000",
                       .path = (operation_->payload() / "dcp_0000").string(), .device = 0, .inode = 0,
                       .tag = "morve_payload"}};
    contract.controlPath = operation_->control().string();
    const V2ValidatedPeer client(harness_.connectionID(), V2BrokerTrustClass::productionSigned,
                                 "com.brindlemoss.qel-dcp-morve.roro.Runtime", 501, 100007, 4242);
    const std::vector<Json> rows = harness_.rows();
    std::shared_ptr<V2PhysicalOperationCoordinator> coordinator;
    if (pendingConfirmation()) {
      coordinator = harness_.pendingCoordinator(contract);
    } else {
      coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
          harness_.binding(), contract, harness_.sessionID(), client, rows.at(3).at("digest").get<std::string>(), 4,
          Uuid::random(), true, [](const V2SourceShareContract&) {});
      coordinator->markHumanReadyPending();
      coordinator->updateJournal(anchor_->ledgerDigest(), anchor_->sequence());
      coordinator->markEligible(*anchor_);
    }
    const std::string journalDigest = rows.back().at("digest").get<std::string>();
    const std::uint64_t journalSequence = rows.size();

    V2FrozenManifestInspection inspection;
    {
      const ByteView manifestBytes = asBytes(operation_->manifestBytes());
      inspection.canonicalBytes.assign(manifestBytes.begin(), manifestBytes.end());
    }
    inspection.operation = harness_.operation();
    inspection.profileDigest = harness_.binding().profileDigest;
    inspection.digest = harness_.binding().manifestDigest;
    inspection.sourceShareDigest = harness_.binding().sourceShareDigest;
    inspection.inspectionDigest = digestOf('6');
    V2NativeSourceVolumeAnchor sourceAnchor;
    sourceAnchor.operation = harness_.operation();
    sourceAnchor.digest = digestOf('5');
    sourceAnchor.authorityDigest = digestOf('7');
    auto manifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, sourceAnchor, harness_.sessionID(), coordinator->nonce(), journalDigest, journalSequence, true);
    registry_ = std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
    probes_ = std::make_shared<V2ProductReadOnlyProbeRegistry>(harness_.core()->stateQueue());
    harness_.onQueue([&] {
      V2BrokerCore& core = *harness_.core();
      core.installCarrierRegistry(registry_);
      core_test::stateOf(core).coordinator = coordinator;
      core_test::stateOf(core).qualifiedManifest = manifest;
      registry_->setProducerContextSource([this, manifest, journalDigest, journalSequence](const V2CarrierOperationBinding& asked) {
        if (!(asked == carrierBinding())) throw V2BrokerError(Code::bindingDrift);
        V2BrokerProducerContext context;
        context.binding = asked;
        context.brokerBinding = harness_.binding();
        context.sourceShareDigest = harness_.binding().sourceShareDigest;
        context.coordinatorNonce = Uuid::random();
        context.journalDigest = journalDigest;
        context.journalSequence = journalSequence;
        context.qualifiedManifest = manifest;
        return context;
      });
    });

    listener_ = startCarrierService(bundle_, registry_, probes_);
  }

  void TearDown() override { listener_.reset(); }

  // Binds the slot's operation only up to the human confirmation.
  virtual bool pendingConfirmation() const { return false; }

  V2CarrierOperationBinding carrierBinding() const {
    const V2BrokerBinding& binding = harness_.binding();
    return {binding.operationUUID, harness_.sessionID(), binding.targetTokenDigest, binding.targetGeneration,
            binding.profileDigest, binding.manifestDigest};
  }

  std::vector<std::string> commandLine(const std::string& kind, const std::string& mode) const {
    const std::string identifier = kind == "--v2-peer-probe" || mode == "write" ? "Falvane" : "Drisk";
    CarrierIdentity identity{.operation = harness_.operation().lowercase(),
                             .session = harness_.sessionID().lowercase()};
    identity.targetDigest = harness_.binding().targetTokenDigest;
    identity.generation = harness_.binding().targetGeneration;
    identity.profileDigest = harness_.binding().profileDigest;
    identity.manifestDigest = harness_.binding().manifestDigest;
    identity.rdev = loop_->device();
    identity.bytes = loop_->bytes();
    identity.kernel = bundle_.kernel().string();
    identity.initrd = bundle_.initrd(mode == "write" ? "writer" : "verifier").string();
    identity.mode = mode;
    std::vector<std::string> arguments = {bundle_.helper(identifier).string(), kind};
    for (const std::string& part : identityPairs(identity)) arguments.push_back(part);
    arguments.push_back("--s4-slot");
    arguments.push_back("0");
    return arguments;
  }

  // Starts a carrier gated after its login; the slot's operation is made
  // that session's, as if its user's client had bound it; then it runs.
  std::unique_ptr<LaunchedCarrier> launch(const std::string& kind, const std::string& mode,
                                          const std::vector<std::string>& extraEnvironment = {}) {
    LaunchOptions options;
    options.gated = true;
    std::vector<std::string> environment = bundle_.environment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    auto carrier = std::make_unique<LaunchedCarrier>(commandLine(kind, mode), environment, options);
    const std::uint32_t session = carrier->session();
    harness_.onQueue([&] {
      auto& active = *core_test::stateOf(*harness_.core()).active;
      active.requestingUID = kCarrierUser;
      active.requestingAuditSessionID = session;
      return 0;
    });
    carrier->release();
    return carrier;
  }

  // Waits for the carrier of `role` to register, then lends it the target.
  void lendOnceRegistered(const std::string& role, LaunchedCarrier& carrier) {
    const std::uint64_t deadline = uptimeMilliseconds() + 30000;
    for (;;) {
      const bool registered = harness_.onQueue([&] {
        return !brokerErrorOf([&] { registry_->registeredPeerPID(carrierBinding(), role); }).has_value();
      });
      if (registered) break;
      if (uptimeMilliseconds() > deadline) {
        const CarrierRun run = carrier.wait();
        FAIL() << "never registered: " << run.status << " " << run.err;
      }
      std::this_thread::sleep_for(20ms);
    }
    const UniqueFd target(::open(loop_->path().c_str(), (role == "verify" ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    harness_.onQueue([&] {
      registry_->handoffRetainedFD(target.get(), loop_->device(), loop_->bytes(), 512, role);
      return 0;
    });
  }

  void waitForExitObserved() {
    const std::uint64_t deadline = uptimeMilliseconds() + 120000;
    while (!harness_.onQueue([&] { return registry_->peerExitObserved(); }) && uptimeMilliseconds() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }

  CoreHarness harness_;
  RuntimeBundle bundle_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::unique_ptr<testing::LoopDevice> loop_;
  std::unique_ptr<guest::testing::Operation> operation_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_;
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> probes_;
  std::unique_ptr<XpcListener> listener_;
};

TEST_F(CarrierRendezvousRunTest, FalvaneWritesAndDriskVerifiesThroughTheCarrierService) {
  auto writer = launch("--v2-carrier", "write");
  lendOnceRegistered("write", *writer);
  const CarrierRun written = writer->wait();
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_NE(written.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=write"), std::string::npos);
  waitForExitObserved();
  const auto writerProof = harness_.onQueue([&] { return registry_->sealWriterAfterObservedExit(carrierBinding()); });
  ASSERT_NE(writerProof, nullptr);

  harness_.onQueue([&] {
    registry_->enableVerifierAfterDurableWriterRelease(harness_.operation());
    return 0;
  });
  auto verifier = launch("--v2-carrier", "verify");
  lendOnceRegistered("verify", *verifier);
  const CarrierRun verified = verifier->wait();
  ASSERT_EQ(verified.status, 0) << verified.err;
  waitForExitObserved();
  const auto verifierProof =
      harness_.onQueue([&] { return registry_->sealVerifierAfterObservedExit(carrierBinding()); });
  ASSERT_NE(verifierProof, nullptr);
}

// The broker's service goes away while the guest runs (its connection
// ends; the channel stays open): the carrier stops the guest at its next
// check, reaps it and closes the target, and ends as owner lost.
TEST_F(CarrierRendezvousRunTest, ACarrierWhoseBrokerConnectionEndsStopsItsGuestAsOwnerLost) {
  auto writer = launch("--v2-carrier", "write");
  lendOnceRegistered("write", *writer);
  const std::uint64_t deadline = uptimeMilliseconds() + 30000;
  while (machinesOf(operation_->serial()).empty() && uptimeMilliseconds() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(machinesOf(operation_->serial()).empty()) << "the machine runs";
  const std::uint64_t goneAt = uptimeMilliseconds();
  listener_.reset();
  const CarrierRun run = writer->wait();
  EXPECT_EQ(run.status, 80) << run.err;
  EXPECT_LT(uptimeMilliseconds() - goneAt, 5000u) << "one check period and the stop";
  EXPECT_NE(run.err.find("V2_CARRIER_VM_STOP role=write code=80"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=write"), std::string::npos) << run.err;
  EXPECT_TRUE(machinesOf(operation_->serial()).empty());
  EXPECT_TRUE(holdersOf(loop_->path()).empty()) << "nothing holds the disk";
}

// A guest that stops making progress (its QEMU frozen) prints nothing
// more, not even its heartbeat: once its silence passes the bound (shortened
// here), the carrier kills and reaps the machine, closes the target and ends
// as a stalled guest, without the terminal line; nothing holds the disk.
// The wait is for the carrier's end; its launch limit is only a safety net
// well above the bound.
TEST_F(CarrierRendezvousRunTest, AFrozenGuestIsStoppedAsSilentOnceItsSilencePassesTheBound) {
  // The bound leaves room for a guest that boots slowly on a busy machine,
  // where a console may stay quiet for tens of seconds before the freeze.
  auto writer = launch("--v2-carrier", "write", {"MORVE_GUEST_SILENCE_SECONDS=120"});
  lendOnceRegistered("write", *writer);
  // Frozen once the guest has bound the target and begun its work (most
  // often while it formats), as the runs that never ended were.
  const auto working = [&] {
    return harness_.onQueue([&] {
      const auto progress = registry_->visualProgress(harness_.operation(), harness_.sessionID(), 1);
      return progress && progress->stage != "PREPARING";
    });
  };
  // A guest under software emulation on a busy machine may take minutes to
  // get there: wait as long as the carrier runs.
  const auto carrierRuns = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(writer->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  while (!working() && carrierRuns()) std::this_thread::sleep_for(20ms);
  if (!working()) {
    const CarrierRun ended = writer->wait();
    FAIL() << "the carrier ended (" << ended.status << ") before its guest bound the target: " << ended.err;
  }
  const std::vector<pid_t> machines = machinesOf(operation_->serial());
  ASSERT_EQ(machines.size(), 1u) << "the machine runs";
  ASSERT_EQ(::kill(machines.front(), SIGSTOP), 0);
  const CarrierRun run = writer->wait();
  EXPECT_EQ(run.status, 82) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_GUEST_SILENT role=write "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" bound=120\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_VM_STOP role=write code=82"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=write"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("V2_CARRIER_VM_NOT_REAPED"), std::string::npos) << run.err;
  EXPECT_TRUE(machinesOf(operation_->serial()).empty());
  EXPECT_TRUE(holdersOf(loop_->path()).empty()) << "nothing holds the disk";
  // The broker sees an ended carrier without the terminal line: no pass.
  waitForExitObserved();
  const bool sealed = harness_.onQueue([&] {
    try {
      return registry_->sealWriterAfterObservedExit(carrierBinding()) != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  });
  EXPECT_FALSE(sealed);
}

// Process ids are reused once a process is gone: a Drisk that comes back
// under the id of the writer that wrote the target is refused as a replay at
// registration and is lent nothing, since the verifier must be another
// process than the writer. Run only by the test below, as the first process
// of a pid namespace of its own, where the next id can be chosen.
constexpr const char* kPidReuseDoneVariable = "MORVE_TEST_PID_REUSE_DONE";

TEST_F(CarrierRendezvousRunTest, DISABLED_AVerifierUnderTheWritersProcessIdIsRefusedAsReplay) {
  ASSERT_EQ(::getpid(), 1) << "runs only in a pid namespace of its own";
  auto writer = launch("--v2-carrier", "write");
  lendOnceRegistered("write", *writer);
  const CarrierRun written = writer->wait();
  ASSERT_EQ(written.status, 0) << written.err;
  waitForExitObserved();
  const auto writerProof = harness_.onQueue([&] { return registry_->sealWriterAfterObservedExit(carrierBinding()); });
  ASSERT_NE(writerProof, nullptr);
  ASSERT_EQ(writerProof->pid(), writer->pid());
  harness_.onQueue([&] {
    registry_->enableVerifierAfterDurableWriterRelease(harness_.operation());
    return 0;
  });

  {
    std::ofstream nextId("/proc/sys/kernel/ns_last_pid");
    nextId << writer->pid() - 1 << std::flush;
    ASSERT_TRUE(nextId.good()) << "the next process id cannot be chosen";
  }
  auto verifier = launch("--v2-carrier", "verify");
  ASSERT_EQ(verifier->pid(), writer->pid()) << "the writer's id was not reused";
  const CarrierRun refused = verifier->wait();
  EXPECT_EQ(refused.status, 79) << refused.err;
  EXPECT_NE(refused.err.find("V2_USER_CARRIER_FAILED rendezvous\n"), std::string::npos) << refused.err;
  EXPECT_TRUE(harness_.onQueue([&] {
    return brokerErrorOf([&] { registry_->registeredPeerPID(carrierBinding(), "verify"); }).has_value();
  })) << "no verifier was registered";
  EXPECT_TRUE(holdersOf(loop_->path()).empty()) << "nothing holds the disk";
  if (const char* done = std::getenv(kPidReuseDoneVariable)) std::ofstream(done) << "done\n";
}

TEST(CarrierPidReuseRun, AVerifierUnderTheWritersProcessIdIsRefusedAsReplay) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: a pid namespace of its own";
  const testing::TemporaryFolder folder("morve-pid-reuse");
  const fs::path done = folder.path() / "done";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string filter =
      "--gtest_filter=CarrierRendezvousRunTest.DISABLED_AVerifierUnderTheWritersProcessIdIsRefusedAsReplay";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The namespaces' first process is the test run itself, with a /proc
    // of its namespace, so that every id the broker sees and reads is one.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(120);
    }
    const pid_t first = ::fork();
    if (first < 0) ::_exit(121);
    if (first == 0) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(122);
      ::setenv(kPidReuseDoneVariable, done.c_str(), 1);
      ::execl(self.c_str(), self.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", nullptr);
      ::_exit(123);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the run in its own pid namespace failed (see its output above)";
  if (!fs::exists(done)) MORVE_SKIP_PRIVILEGED() << "the run in its own pid namespace skipped (see its output above)";
}

// The slot's operation is past its human confirmation: the broker answers
// a peer probe only before it, so the carrier reports no pass. A writer build
// asking to verify is refused by its signature's role.
TEST_F(CarrierRendezvousRunTest, TheBrokerRefusesALatePeerProbeAndAWriterBuildThatAsksToVerify) {
  auto probe = launch("--v2-peer-probe", "verify");
  const CarrierRun probed = probe->wait();
  EXPECT_EQ(probed.status, 79);
  EXPECT_EQ(probed.out, "") << "no pass line";
  EXPECT_NE(probed.err.find("V2_USER_CARRIER_FAILED rendezvous\n"), std::string::npos) << probed.err;

  // The writer build started to verify is refused at registration: its
  // signature admits only the writer's role.
  std::vector<std::string> line = commandLine("--v2-carrier", "verify");
  line[0] = bundle_.helper("Falvane").string();
  LaunchOptions options;
  options.gated = true;
  LaunchedCarrier wrongBuild(line, bundle_.environment(), options);
  const std::uint32_t session = wrongBuild.session();
  harness_.onQueue([&] {
    core_test::stateOf(*harness_.core()).active->requestingUID = kCarrierUser;
    core_test::stateOf(*harness_.core()).active->requestingAuditSessionID = session;
    return 0;
  });
  wrongBuild.release();
  const CarrierRun refused = wrongBuild.wait();
  EXPECT_EQ(refused.status, 79);
  EXPECT_NE(refused.err.find("V2_USER_CARRIER_FAILED rendezvous\n"), std::string::npos) << refused.err;
}

// Before the human confirmation the broker recognises a signed carrier of
// the bound session as a peer of the operation, without authority.
class CarrierPeerProbeRunTest : public CarrierRendezvousRunTest {
 protected:
  bool pendingConfirmation() const override { return true; }
};

TEST_F(CarrierPeerProbeRunTest, ThePeerProbePassesWithoutAnyDescriptor) {
  auto probe = launch("--v2-peer-probe", "verify");
  const CarrierRun probed = probe->wait();
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, "V2_SIGNED_CARRIER_PEER_PROBE_PASS operation=" + harness_.operation().lowercase() +
                            " physical=false\n");
  EXPECT_TRUE(harness_.onQueue([&] {
    return brokerErrorOf([&] { registry_->registeredPeerPID(carrierBinding(), "write"); }).has_value();
  })) << "nothing was registered";
}

}  // namespace
}  // namespace morve
