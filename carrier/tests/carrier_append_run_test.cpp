// Real carrier runs of append phases: Falvane and Drisk started as an
// ordinary user in a login session, fetching a loop-device target from a
// root consumer socket, booting the reference guest and streaming its
// console back; the transcripts are judged by the broker's parsers. Then the
// ways a run is cut short: a cancel byte to a verifier, a broker that goes
// away, a carrier that is killed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "carrier/testing/append_consumer_peer.h"
#include "carrier/carrier_options.h"
#include "carrier/testing/carrier_runs.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/rendezvous/guest_transcript.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "guest/tests/guest_machine.h"
#include "platform/clock.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_files.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace carrier_testing;
using namespace std::chrono_literals;

// A small generated SMPTE package.
const std::map<std::string, std::string>& payload() {
  static const std::map<std::string, std::string> files = generatedDcp("Film_FTR", 200'000, 50'000);
  return files;
}

class CarrierAppendRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    loop_ = carrierRunTarget(2147483648ull, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    operation_ = std::make_unique<guest::testing::Operation>(payload(), true);
    openToEveryone(operation_->folder());
    manifest_ = VerifiedCodeManifest::load(bundle_.root() / "var/lib/morve/code-manifest.json",
                                           loadCodeVerifyingKey(bundle_.root() / "usr/share/morve/code-verifying-key.json"));
  }

  // Whether the operation's machine came up; the wait is a safety limit
  // only, for a carrier that never starts one.
  bool machineRuns() const {
    const std::uint64_t giveUp = uptimeMilliseconds() + 120'000;
    while (machinesOf(operation_->serial()).empty() && uptimeMilliseconds() < giveUp) {
      std::this_thread::sleep_for(50ms);
    }
    return !machinesOf(operation_->serial()).empty();
  }

  // One phase's carrier, its consumer socket and the descriptor it is lent.
  struct Phase {
    std::unique_ptr<AppendConsumerPeer> peer;
    std::unique_ptr<LaunchedCarrier> carrier;
    std::string identifier;
  };

  v2_user_carrier_fd_binding binding(const std::string& mode, const Uuid& nonce) const {
    v2_user_carrier_fd_binding record{};
    const bool verify = mode == "verify";
    record.role = verify ? V2_USER_FD_ROLE_VERIFIER : V2_USER_FD_ROLE_BORROWER;
    copyBindingText(operation_->operation(), record.operation_uuid, sizeof record.operation_uuid);
    copyBindingText(kTargetDigest, record.target_digest, sizeof record.target_digest);
    copyBindingText(kGeneration, record.generation_digest, sizeof record.generation_digest);
    copyBindingText(operation_->profileDigest(), record.profile_digest, sizeof record.profile_digest);
    copyBindingText(operation_->manifestDigest(), record.manifest_digest, sizeof record.manifest_digest);
    copyBindingText(nonce.lowercase(), record.nonce, sizeof record.nonce);
    record.expected_rdev = loop_->device();
    record.expected_bytes = loop_->bytes();
    record.logical_sector_bytes = 512;
    record.access = verify ? V2_USER_FD_ACCESS_READ_ONLY : V2_USER_FD_ACCESS_READ_WRITE;
    return record;
  }

  // Starts the phase's carrier and lends it the target; `kernel` replaces
  // the guest kernel when not empty.
  // How the phase's consumer lends the target.
  enum class Lending { asItsRoleAllows, readOnlyUnchecked, readWriteUnchecked };

  // Starts the phase's carrier on `peer`'s socket (a fresh root consumer
  // when none is given).
  Phase launch(const std::string& mode, const Uuid& nonce, std::unique_ptr<AppendConsumerPeer> peer = nullptr,
               const std::string& kernel = "") {
    Phase phase;
    phase.identifier = mode == "verify" ? "Drisk" : "Falvane";
    phase.peer = peer ? std::move(peer) : std::make_unique<AppendConsumerPeer>(bundle_.root() / "tmp");
    CarrierIdentity identity{.operation = operation_->operation(), .session = Uuid::random().lowercase()};
    identity.targetDigest = kTargetDigest;
    identity.generation = kGeneration;
    identity.profileDigest = operation_->profileDigest();
    identity.manifestDigest = operation_->manifestDigest();
    identity.rdev = loop_->device();
    identity.bytes = loop_->bytes();
    identity.kernel = kernel.empty() ? bundle_.kernel().string() : kernel;
    identity.initrd = initrd_.empty() ? bundle_.initrd(mode == "verify" ? "verifier" : "writer").string() : initrd_;
    identity.mode = mode;
    std::vector<std::string> arguments = {bundle_.helper(phase.identifier).string(), "--append-captured-vz"};
    for (const std::string& part : identityPairs(identity)) arguments.push_back(part);
    for (const std::string& part : std::vector<std::string>{
             "--payload-share", (operation_->payload() / "dcp_0000").string(), "--control-share",
             operation_->control().string(), "--test-socket", phase.peer->socketPath(), "--test-nonce",
             nonce.lowercase(), "--test-delay-ms", "0", "--test-forbid-dev", "0", "--test-forbid-ino", "0",
             "--test-image-path", "/unused"}) {
      arguments.push_back(part);
    }
    std::vector<std::string> environment = bundle_.environment();
    environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    phase.carrier = std::make_unique<LaunchedCarrier>(arguments, environment);
    return phase;
  }

  Phase start(const std::string& mode, const std::string& kernel = "", Lending lending = Lending::asItsRoleAllows) {
    const Uuid nonce = Uuid::random();
    Phase phase = launch(mode, nonce, nullptr, kernel);
    EXPECT_TRUE(phase.peer->acceptSignedConsumer(bundle_.helper(phase.identifier), phase.identifier, *manifest_, 30s));
    if (lending == Lending::asItsRoleAllows) {
      const UniqueFd target(::open(loop_->path().c_str(), (mode == "verify" ? O_RDONLY : O_RDWR) | O_CLOEXEC));
      EXPECT_EQ(phase.peer->sendBorrower(binding(mode, nonce), target.get(), true), V2_USER_FD_SENT);
    } else {
      const int access = lending == Lending::readOnlyUnchecked ? O_RDONLY : O_RDWR;
      const UniqueFd target(::open(loop_->path().c_str(), access | O_CLOEXEC));
      EXPECT_TRUE(phase.peer->sendUnchecked(binding(mode, nonce), target.get()));
    }
    return phase;
  }

  Uuid uuid() const { return *Uuid::parse(operation_->operation()); }

  static constexpr const char* kTargetDigest = "1111111111111111111111111111111111111111111111111111111111111111";
  static constexpr const char* kGeneration = "2222222222222222222222222222222222222222222222222222222222222222";

  RuntimeBundle bundle_;
  // The initial RAM disk the phases boot when not empty, in place of the
  // bundle's of their role.
  std::string initrd_;
  // Added to the carriers' environment.
  std::vector<std::string> extraEnvironment_;
  std::unique_ptr<testing::LoopDevice> loop_;
  std::unique_ptr<guest::testing::Operation> operation_;
  std::optional<VerifiedCodeManifest> manifest_;
};

TEST_F(CarrierAppendRunTest, FalvaneWritesAndDriskVerifiesTheTargetAndTheBrokerAcceptsBoth) {
  Phase writer = start("write");
  const std::optional<std::string> written = writer.peer->collectBoundedTranscript(240s);
  const CarrierRun writerRun = writer.carrier->wait();
  ASSERT_EQ(writerRun.status, 0) << writerRun.err;
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->ends_with("CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=write\n")) << *written;
  const std::size_t started = written->find("CARRIER_TIMING event=vm_started ");
  const std::size_t stopped = written->find("CARRIER_TIMING event=vm_stopped_callback ");
  const std::size_t closed = written->find("CARRIER_TIMING event=target_fd_closed ");
  EXPECT_TRUE(started != std::string::npos && stopped != std::string::npos && closed != std::string::npos &&
              started < written->find("MORVE_GUEST_TIMING step=init ") && stopped < closed)
      << *written;
  EXPECT_NE(writerRun.err.find("V2_CARRIER_VM_STOP role=write code=0"), std::string::npos) << writerRun.err;
  EXPECT_NE(writerRun.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=write"), std::string::npos);
  EXPECT_NO_THROW(V2GuestTranscriptParser::writerDigest(asBytes(*written), uuid(), operation_->serial(),
                                                        operation_->profileDigest(), operation_->manifestDigest()))
      << *written;

  Phase verifier = start("verify");
  const std::optional<std::string> verified = verifier.peer->collectBoundedTranscript(240s);
  const CarrierRun verifierRun = verifier.carrier->wait();
  ASSERT_EQ(verifierRun.status, 0) << verifierRun.err;
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->starts_with("TEST_EVENT HYBRID_HOST_RW_NO_WRITE_PROBE=1\n"));
  EXPECT_TRUE(verified->ends_with("CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=verify\n")) << *verified;
  EXPECT_NO_THROW(V2GuestTranscriptParser::verifierDigest(asBytes(*verified), uuid(), operation_->serial(),
                                                          operation_->profileDigest(), operation_->manifestDigest()))
      << *verified;
  EXPECT_NO_THROW(V2DetailedVerifierTranscript::assess(
      asBytes(*verified), asBytes(operation_->manifestBytes()), uuid(), operation_->serial(),
      operation_->profileDigest(), operation_->manifestDigest(),
      V2BrokerPinnedVerifierProfile::features(operation_->profileID(), operation_->profileDigest()),
      operation_->profileID(), "", std::nullopt))
      << *verified;
  EXPECT_TRUE(holdersOf(loop_->path()).empty()) << "no process keeps the disk open";
}

TEST_F(CarrierAppendRunTest, AWriterBootsItsCompressedPhaseImageUnpackedOnTheHost) {
  // A phase image compressed as the product ships them.
  const fs::path compressed = bundle_.root() / "opt/guest/initrd-writer.cpio.gz";
  testing::TemporarySystemRoot::writeFile(compressed, testing::gzipMember(testing::fileText(bundle_.initrd("writer"))),
                                          0644);
  initrd_ = compressed.string();
  Phase writer = start("write");
  ASSERT_TRUE(machineRuns());
  // The machine is held while its command line is read.
  const pid_t machine = machinesOf(operation_->serial()).front();
  ::kill(machine, SIGSTOP);
  const std::string commandLine = testing::fileText("/proc/" + std::to_string(machine) + "/cmdline");
  ::kill(machine, SIGCONT);
  EXPECT_NE(commandLine.find(std::string("\0-initrd\0/proc/self/fd/4\0", 25)), std::string::npos) << commandLine;
  EXPECT_EQ(commandLine.find(compressed.string()), std::string::npos) << commandLine;

  const std::optional<std::string> written = writer.peer->collectBoundedTranscript(240s);
  const CarrierRun run = writer.carrier->wait();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(written.has_value());
  EXPECT_NO_THROW(V2GuestTranscriptParser::writerDigest(asBytes(*written), uuid(), operation_->serial(),
                                                        operation_->profileDigest(), operation_->manifestDigest()))
      << *written;
}

TEST_F(CarrierAppendRunTest, ACancelByteStopsAVerifierReadOnlyWithTheCancelLines) {
  Phase verifier = start("verify");
  char ready = 0;
  ASSERT_EQ(::recv(verifier.peer->connection().get(), &ready, 1, 0), 1);
  ASSERT_EQ(ready, 'R');
  // The verifier's machine opens the disk read-only and its console reads
  // nothing of the carrier's standard input.
  ASSERT_TRUE(machineRuns());
  const std::vector<pid_t> machines = machinesOf(operation_->serial());
  ASSERT_EQ(machines.size(), 1u) << "the machine runs";
  const fs::path qemu = fs::path("/proc") / std::to_string(machines[0]);
  std::string commandLine = testing::fileText(qemu / "cmdline");
  std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
  EXPECT_NE(commandLine.find(",id=disk0,cache=none,auto-read-only=off,readonly=on,"), std::string::npos)
      << commandLine;
  EXPECT_EQ(fs::read_symlink(qemu / "fd/0"), "/dev/null");
  // Every descriptor QEMU holds of the disk is open read-only.
  int held = 0;
  for (const auto& fd : fs::directory_iterator(qemu / "fd")) {
    std::error_code error;
    if (fs::read_symlink(fd.path(), error).string() != loop_->path()) continue;
    const std::string info = testing::fileText(qemu / "fdinfo" / fd.path().filename());
    const std::size_t flags = info.find("flags:");
    ASSERT_NE(flags, std::string::npos) << info;
    EXPECT_EQ(std::stoul(info.substr(flags + 6), nullptr, 8) & O_ACCMODE, static_cast<unsigned long>(O_RDONLY))
        << info;
    ++held;
  }
  EXPECT_GT(held, 0) << "QEMU holds the disk";
  const char cancel[] = {'C', 'C'};
  ASSERT_EQ(::send(verifier.peer->connection().get(), cancel, 2, MSG_NOSIGNAL), 2);
  std::string transcript;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(verifier.peer->connection().get(), buffer, sizeof buffer, 0)) > 0;) {
    transcript.append(buffer, static_cast<std::size_t>(n));
  }
  const CarrierRun run = verifier.carrier->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string expected = "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" + operation_->operation() +
                               " PROFILE=" + operation_->profileDigest() + " MANIFEST=" +
                               operation_->manifestDigest() + "\nCARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=verify\n";
  EXPECT_TRUE(transcript.ends_with(expected)) << transcript;
  EXPECT_NE(transcript.find("CARRIER_TIMING event=vm_stop_requested_read_only_cancel "), std::string::npos);
  EXPECT_TRUE(machinesOf(operation_->serial()).empty());
}

// The consumer socket of a physical append phase must be the root broker's:
// one listened on by another user is refused before anything is received.
TEST_F(CarrierAppendRunTest, APhaseWhoseConsumerIsNotRootIsRefusedAsSignature) {
  std::unique_ptr<AppendConsumerPeer> impostor;
  {
    // Listened on with another effective user: that is the socket's peer.
    ASSERT_EQ(::seteuid(kCarrierLogin), 0);
    try {
      impostor = std::make_unique<AppendConsumerPeer>(bundle_.root() / "tmp");
    } catch (...) {
    }
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_NE(impostor, nullptr);
  Phase phase = launch("write", Uuid::random(), std::move(impostor));
  const CarrierRun run = phase.carrier->wait();
  EXPECT_EQ(run.status, 79) << run.err;
  EXPECT_NE(run.err.find("V2_USER_CARRIER_FAILED signature\n"), std::string::npos) << run.err;
}

// A phase takes the target only opened as its role allows: read-only for a
// verifier, read-write for a writer; anything else is refused before the
// ready byte, and the carrier holds nothing of it.
TEST_F(CarrierAppendRunTest, APhaseRefusesATargetOpenedOtherwiseThanItsRoleAllows) {
  for (const auto& [mode, lending] : std::vector<std::pair<std::string, Lending>>{
           {"verify", Lending::readWriteUnchecked}, {"write", Lending::readOnlyUnchecked}}) {
    Phase phase = start(mode, "", lending);
    const CarrierRun run = phase.carrier->wait();
    EXPECT_EQ(run.status, 79) << mode << ": " << run.err;
    EXPECT_NE(run.err.find("V2_USER_CARRIER_FAILED fd\n"), std::string::npos) << mode << ": " << run.err;
    char ready = 0;
    EXPECT_LE(::recv(phase.peer->connection().get(), &ready, 1, 0), 0) << mode << ": no ready byte";
    EXPECT_TRUE(machinesOf(operation_->serial()).empty()) << mode;
  }
}

// A verifier cancelled read-only whose broker no longer reads: its terminal
// text cannot be written, which it says on standard error, and it ends 77.
TEST_F(CarrierAppendRunTest, ATerminalTextThatCannotBeWrittenEndsIn77WithItsDiagnostic) {
  Phase verifier = start("verify");
  // The ready byte and the verifier's test-event line, then nothing more is read.
  std::string received;
  while (!received.ends_with("\n")) {
    char byte = 0;
    ASSERT_EQ(::recv(verifier.peer->connection().get(), &byte, 1, 0), 1) << received;
    received.push_back(byte);
  }
  ASSERT_EQ(received, "RTEST_EVENT HYBRID_HOST_RW_NO_WRITE_PROBE=1\n");
  ASSERT_EQ(::shutdown(verifier.peer->connection().get(), SHUT_RD), 0);
  const char cancel = 'C';
  ASSERT_EQ(::send(verifier.peer->connection().get(), &cancel, 1, MSG_NOSIGNAL), 1);
  const CarrierRun run = verifier.carrier->wait();
  EXPECT_EQ(run.status, 77) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=verify"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_TERMINAL_SEND_FAIL written=-1 errno=" + std::to_string(EPIPE) + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(machinesOf(operation_->serial()).empty());
}

// The owner is lost, and the guest stopped within a check period, when the
// broker closes its end, when a writer is sent the cancel byte (only a
// verifier may stop read-only) and when any other byte arrives.
TEST_F(CarrierAppendRunTest, ABrokerThatGoesAwayOrSendsAnythingButAVerifiersCancelStopsTheGuest) {
  struct Case {
    const char* what;
    std::string mode;
    std::optional<char> byte;  // nothing: the broker closes its end
  };
  for (const Case& c : std::vector<Case>{{"the broker closes its end", "write", std::nullopt},
                                         {"a cancel byte to a writer", "write", 'C'},
                                         {"another byte to a verifier", "verify", 'X'}}) {
    Phase phase = start(c.mode);
    char ready = 0;
    ASSERT_EQ(::recv(phase.peer->connection().get(), &ready, 1, 0), 1) << c.what;
    ASSERT_TRUE(machineRuns()) << c.what;
    if (c.byte) {
      ASSERT_EQ(::send(phase.peer->connection().get(), &*c.byte, 1, MSG_NOSIGNAL), 1) << c.what;
    } else {
      phase.peer->connection().reset();
    }
    const CarrierRun run = phase.carrier->wait();
    // 80 is the owner monitor's own stop: its check found the owner gone.
    EXPECT_EQ(run.status, 80) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("V2_CARRIER_VM_STOP role=" + c.mode + " code=80"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=" + c.mode), std::string::npos) << run.err;
    EXPECT_TRUE(machinesOf(operation_->serial()).empty()) << c.what;
    if (c.byte) {
      // What the carrier still sent: the owner-lost timing, never a CARRIER_EVENT line.
      std::string rest;
      char buffer[65536];
      for (ssize_t n; (n = ::recv(phase.peer->connection().get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        rest.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_NE(rest.find("CARRIER_TIMING event=vm_stop_requested_owner_lost "), std::string::npos) << c.what;
      EXPECT_EQ(rest.find("CARRIER_EVENT"), std::string::npos) << c.what;
    }
  }
}

// A guest quiet for longer than the broker waits for a consumer's bytes
// (a slow boot on a busy host) keeps its broker waiting: the carrier sends a
// timing line for every quarter of its silence bound (shortened here) until
// the bound stops the machine as silent.
TEST_F(CarrierAppendRunTest, AQuietGuestKeepsItsBrokerWaitingUntilTheSilenceBoundStopsIt) {
  extraEnvironment_ = {"MORVE_GUEST_SILENCE_SECONDS=40"};
  Phase writer = start("write");
  char ready = 0;
  ASSERT_EQ(::recv(writer.peer->connection().get(), &ready, 1, 0), 1);
  ASSERT_TRUE(machineRuns());
  const std::vector<pid_t> machines = machinesOf(operation_->serial());
  ASSERT_EQ(machines.size(), 1u);
  ASSERT_EQ(::kill(machines.front(), SIGSTOP), 0);
  std::string transcript;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(writer.peer->connection().get(), buffer, sizeof buffer, 0)) > 0;) {
    transcript.append(buffer, static_cast<std::size_t>(n));
  }
  const CarrierRun run = writer.carrier->wait();
  EXPECT_EQ(run.status, 82) << run.err;
  std::size_t notices = 0;
  for (std::size_t at = 0; (at = transcript.find("CARRIER_TIMING event=guest_quiet ", at)) != std::string::npos; ++at) {
    ++notices;
  }
  // Due at 10, 20 and 30 s of quiet; one may be overtaken by the bound on a busy host.
  EXPECT_GE(notices, 2u) << transcript;
  EXPECT_EQ(transcript.find("CARRIER_EVENT"), std::string::npos) << transcript;
  const std::size_t quiet = run.err.find("V2_CARRIER_GUEST_QUIET role=write seconds=");
  ASSERT_NE(quiet, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("V2_CARRIER_GUEST_QUIET", quiet + 1), std::string::npos) << "the log is told once";
  EXPECT_NE(run.err.find("V2_CARRIER_GUEST_SILENT role=write "), std::string::npos) << run.err;
  EXPECT_TRUE(machinesOf(operation_->serial()).empty());
}

TEST_F(CarrierAppendRunTest, AKilledCarrierLeavesNoMachineAndTheDiskFree) {
  Phase writer = start("write");
  char ready = 0;
  ASSERT_EQ(::recv(writer.peer->connection().get(), &ready, 1, 0), 1);
  ASSERT_TRUE(machineRuns());
  writer.carrier->kill(SIGKILL);
  writer.carrier->wait();
  const std::uint64_t gone = uptimeMilliseconds() + 10000;
  while ((!machinesOf(operation_->serial()).empty() || !holdersOf(loop_->path()).empty()) &&
         uptimeMilliseconds() < gone) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(machinesOf(operation_->serial()).empty()) << "QEMU dies with its carrier";
  EXPECT_TRUE(holdersOf(loop_->path()).empty()) << "nothing holds the disk";

  // Its staging folder stays until the next carrier of the user starts.
  const auto staged = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(bundle_.root() / "tmp")) {
      if (entry.path().filename().string().starts_with("morve-carrier-view-" + std::to_string(writer.carrier->pid()) + "-")) ++count;
    }
    return count;
  };
  EXPECT_EQ(staged(), 1);
  Phase next = start("write");
  char nextReady = 0;
  ASSERT_EQ(::recv(next.peer->connection().get(), &nextReady, 1, 0), 1);
  const std::uint64_t cleaned = uptimeMilliseconds() + 10000;
  while (staged() != 0 && uptimeMilliseconds() < cleaned) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(staged(), 0) << "the next carrier removed the killed one's folder";
  next.peer->connection().reset();
  next.carrier->wait();
}

TEST_F(CarrierAppendRunTest, AMachineThatStopsWithAnErrorEndsWith76AndNoTerminalLine) {
  // A kernel file QEMU cannot boot: the machine ends at once with an error.
  const fs::path junk = bundle_.root() / "opt/guest/not-a-kernel";
  testing::TemporarySystemRoot::writeFile(junk, std::string(4096, 'x'), 0644);
  Phase writer = start("write", junk.string());
  const std::optional<std::string> transcript = writer.peer->collectBoundedTranscript(60s);
  const CarrierRun run = writer.carrier->wait();
  EXPECT_EQ(run.status, 76) << run.err;
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->find("CARRIER_EVENT"), std::string::npos) << *transcript;
  EXPECT_NE(run.err.find("V2_CARRIER_VM_STOP_ERROR "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_VM_STOP role=write code=76"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("V2_CARRIER_TARGET_FD_CLOSE_PASS role=write"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace morve
