// The carriers' service of one slot over its real socket, with a slot core
// bound up to the destructive intent and a real carrier process: this very
// test program started again as another user inside its own audit session,
// admitted as the writer build by a signed manifest naming this program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "core/model/broker_constants.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/model/broker_error.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/service/carrier_rendezvous_service.h"
#include "core/target/target_token.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace core_test;
using Code = V2BrokerErrorCode;
namespace fx = transcript_fixture;

// The conventional unprivileged "nobody" user on Linux. The child takes this uid and gid in
// CarrierProgram, and startCarrier writes the same uid into the bound session, so both uses must
// agree.
constexpr uid_t kCarrierUser = 65534;
// Shared by the listener in SetUp and by the child's connect calls; together with the run
// directory it forms the address at which the two meet.
constexpr const char* kService = "Quenlow.Slot0.CarrierXPC";

// Loops because a pipe or socket may take only part of the text. An error ends it silently, so a
// dead reader shows up in the tests as a missing line, not as a failure here.
void writeText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

// One line from `fd`, waiting at most 20 seconds; "" when none came.
std::string readLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls in steps of 200 ms so that the deadline is checked again even when nothing arrives.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&watch, 1, 200) <= 0) continue;
    char byte = 0;
    // Reads a single byte at a time so that nothing behind the newline is consumed: the tests
    // often have two lines queued, a "reply" and a "lent", and the second must stay in the pipe
    // for the next call.
    if (::read(fd, &byte, 1) != 1) break;
    if (byte == '\n') return line;
    line += byte;
  }
  return line;
}

// The descriptor lent on `channel`, when one comes within ten seconds.
UniqueFd lentDescriptor(int channel) {
  pollfd watch{.fd = channel, .events = POLLIN, .revents = 0};
  if (::poll(&watch, 1, 10'000) <= 0) return {};
  std::uint8_t record[512];
  std::optional<ReceivedMessage> message = receiveMessage(channel, std::span(record), 1);
  // Timeout, a failed receive, an empty message and a message without a descriptor give the same
  // empty UniqueFd, which the caller reports as "lent none".
  if (!message || message->byteCount == 0 || message->descriptors.empty()) return {};
  return std::move(message->descriptors.front());
}

// Not a test: the body of the carrier process that the tests below start
// from this very program. It opens an audit session, becomes the carrier
// user and says "session <id>" on descriptor 3; then, for each line
// "register <record JSON>" on descriptor 4, it registers with a new channel
// and says "reply <JSON>" (or "error <code>"), then "lent <rdonly|rdwr>
// <rdev>" or "lent none"; "call <method> <record>" answers "reply <JSON>";
// "stream <base64>" writes its console on the lent channel and ends;
// "close" ends its connection ("closed"). It ends
// at the end of its input.
TEST(CarrierProgram, DISABLED_Run) {
  const char* runDirectory = std::getenv("MORVE_CARRIER_RUN_DIRECTORY");
  // startCarrier sets this variable for the child. When someone runs the disabled tests by hand it
  // is absent, and the body is skipped before it touches any user id.
  if (runDirectory == nullptr) GTEST_SKIP() << "runs only as the carrier process of other tests";
  {
    // On Linux, setting the login uid is what gives the process an audit session of its own. It
    // has to happen while the process is still root. The result is not checked here: a refusal
    // shows in the session id sent below, which startCarrier turns into a skip.
    std::ofstream login("/proc/self/loginuid");
    login << 4243;
    login.flush();
  }
  // Groups go first, then the gid, then the uid, because after setresuid the process no longer has
  // the right to change the others. Setting the real, effective and saved ids together leaves no
  // way back to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kCarrierUser, kCarrierUser, kCarrierUser) != 0 ||
      ::setresuid(kCarrierUser, kCarrierUser, kCarrierUser) != 0) {
    writeText(3, "setup-failed\n");
    return;
  }
  std::string session;
  // Read only after the login uid was written, since that write is what changes the session id.
  std::ifstream("/proc/self/sessionid") >> session;
  writeText(3, "session " + session + "\n");
  std::optional<XpcConnection> connection;
  // The channel of the registration that was lent the target.
  UniqueFd kept;
  // An empty line ends the loop. readLine returns one at end of input but also after 20 seconds of
  // silence, so a test that leaves longer gaps between commands finds the process gone.
  for (std::string line = readLine(4); !line.empty(); line = readLine(4)) {
    if (line.starts_with("stream ")) {
      // "stream <base64>": the console on the lent channel, then the end.
      const std::optional<Bytes> console = base64DecodeStrict(line.substr(7));
      // Writes to the channel kept from the last registration that was lent a target. The return
      // that follows closes that channel and ends the process, which is the exit the registry
      // waits to observe.
      if (console) writeText(kept.get(), std::string(console->begin(), console->end()));
      return;
    }
    if (line == "close") {
      // Only the connection ends; the process and the kept channel live on. A later "call" or
      // "register" would open a new connection.
      connection.reset();
      writeText(3, "closed\n");
      continue;
    }
    if (line.starts_with("call ")) {
      // "call <method> <record in its wire form>": one request without a descriptor.
      const std::size_t space = line.find(' ', 5);
      const std::string method = line.substr(5, space - 5);
      try {
        // Connects on first use and then shares the connection between "call" and "register", so
        // successive commands reach the service as the same peer.
        if (!connection) {
          connection = XpcConnection::connect(XpcServiceAddress{runDirectory, kService},
                                              V2AlphaCarrierRendezvousXPC::interface(), XpcServerOwnerCheck{0});
        }
        const XpcMethod* schema = V2AlphaCarrierRendezvousXPC::interface()->method(method);
        // The line holds the record in wire form while call() takes the decoded record, so the
        // request schema is applied here and the reply schema does the reverse for the answer.
        const Json record = decodeXpcRecord(schema->request, Json::parse(line.substr(space + 1))).json();
        const XpcReplyMessage reply = connection->call(method, record, {}, std::chrono::seconds(20));
        writeText(3, "reply " + encodeXpcRecord(schema->reply, reply.record.json()).dump() + "\n");
      } catch (const XpcError& error) {
        writeText(3, std::string("error ") + name(error.code()) + "\n");
      }
      continue;
    }
    // An unknown command ends the process instead of being skipped; the test then sees no further
    // lines.
    if (!line.starts_with("register ")) break;
    // A new channel for each registration: one end goes to the service with the request, and the
    // target descriptor comes back over the other.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    try {
      if (!connection) {
        connection = XpcConnection::connect(XpcServiceAddress{runDirectory, kService},
                                            V2AlphaCarrierRendezvousXPC::interface(), XpcServerOwnerCheck{0});
      }
      const int handed[] = {theirs.get()};
      const XpcReplyMessage reply = connection->call(V2AlphaCarrierRendezvousXPC::registerCarrier,
                                                     Json::parse(line.substr(9)), handed, std::chrono::seconds(20));
      // Closes this process's copy of the service's end. While it stayed open, poll on the other
      // end could not report a hangup after the service drops its copy, and a refusal would cost
      // the full ten second wait.
      theirs.reset();
      writeText(3, "reply " + reply.record.json().dump() + "\n");
    } catch (const XpcError& error) {
      // An XpcError yields this one line and no "lent" line. A reply, accepted or refused, is
      // followed by a "lent" line, so a test has to read two lines to stay in step.
      writeText(3, std::string("error ") + name(error.code()) + "\n");
      continue;
    }
    const UniqueFd lent = lentDescriptor(mine.get());
    struct stat status {};
    if (!lent || ::fstat(lent.get(), &status) != 0) {
      writeText(3, "lent none\n");
      continue;
    }
    // The access mode comes from the descriptor itself, not from the role asked for, so the tests
    // see what was really lent. Whatever is not O_RDONLY is reported as "rdwr".
    const bool readOnly = (::fcntl(lent.get(), F_GETFL) & O_ACCMODE) == O_RDONLY;
    // For a device node st_rdev is the number of the device itself, which the tests compare with
    // the loop device's number.
    writeText(3, std::string("lent ") + (readOnly ? "rdonly " : "rdwr ") + std::to_string(status.st_rdev) + "\n");
    // Replaced only after a successful lending, so a later refused registration leaves the
    // writer's channel open for "stream".
    kept = std::move(mine);
  }
}

// A started carrier process and the two pipes to it.
struct Carrier {
  // Declared before the pipe ends and therefore destroyed after them: the input pipe closes first,
  // and the child can read end of input before its process object goes away.
  std::optional<ChildProcess> process;
  UniqueFd output;
  UniqueFd input;

  std::string line() { return readLine(output.get()); }
  void say(const std::string& text) { writeText(input.get(), text + "\n"); }
};

// Each test drives three parties. SetUp builds the core, the two registries and the listener in
// this process; startCarrier starts the child and ties the bound session to it; the test then
// sends commands over a pipe, the child turns them into requests on the socket, and its answers
// come back over the second pipe. Tests read or change core state and the carrier registry through
// harness_.onQueue, because the listener's requests work on the same state.
class CarrierRendezvousServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "carriers run as another user in a session: needs root";
    std::string whyNot;
    // 8 << 20 is 8388608 bytes, with 512-byte sectors; lend() passes the same 512 along with the
    // descriptor.
    loop_ = testing::LoopDevice::create(8 << 20, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    // The descriptor that lend() hands out. It is opened read-write, which is why the writer's
    // child reports "lent rdwr".
    target_ = UniqueFd(::open(loop_->path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(target_.valid());
    // The same loop device, described as a USB stick with one partition,
    // for the read-only probe; its mount table and swap list are empty.
    disk_ = std::make_unique<testing::FakeUsbDisk>(*loop_);
    fs::remove_all(disk_->diskDirectory() / "sdb2");
    testing::FakeUsbDisk::write(disk_->diskDirectory() / "sdb1" / "dev", "7:250\n");
    const fs::path places = disk_->nodePath().parent_path();
    mountinfo_ = (places / "mountinfo").string();
    swaps_ = (places / "swaps").string();
    // Only a path: this fixture puts nothing there, unlike the two files next to it.
    noSystemd_ = (places / "no-systemd").string();
    std::ofstream(mountinfo_).flush();
    std::ofstream(swaps_) << "Filename\tType\tSize\tUsed\tPriority\n";
    roots_ = disk_->roots();

    std::string pattern = "/tmp/morve-carrier-xpc-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // mkdtemp creates the directory with mode 0700. Without the wider mode the carrier, running as
    // another user, could not reach the socket below it.
    fs::permissions(base_, fs::perms(0755));
    runDirectory_ = (base_ / "run").string();

    // The lending record carries the target's digests as they are.
    harness_.bindTarget(digestOf('a'), digestOf('e'));
    // These digests have to be set before the session is bound below. The manifest and the
    // expected registration reply later take the source share digest from the bound copy.
    V2BrokerBinding& binding = harness_.bindingToBind();
    binding.sourceIdentityDigest = digestOf('1');
    binding.payloadPolicyDigest = digestOf('2');
    binding.sourceShareDigest = digestOf('3');
    anchor_ = harness_.bindSessionWithAnchor();
    auto coordinator = harness_.eligibleCoordinator(*anchor_, true);
    V2FrozenManifestInspection inspection;
    // The fixture text names another operation, so its UUID, serial and digests are rewritten
    // first. That uses the bound binding, which is why it follows bindSessionWithAnchor.
    inspection.canonicalBytes = toBytes(asThisOperation(fx::frozenManifest(4)));
    inspection.profileDigest = harness_.binding().profileDigest;
    inspection.operation = harness_.operation();
    inspection.digest = harness_.binding().manifestDigest;
    inspection.sourceShareDigest = harness_.binding().sourceShareDigest;
    inspection.inspectionDigest = digestOf('6');
    V2NativeSourceVolumeAnchor sourceAnchor;
    sourceAnchor.operation = harness_.operation();
    sourceAnchor.digest = digestOf('5');
    sourceAnchor.authorityDigest = digestOf('7');
    // Ties the manifest to this very session: the nonce comes from the coordinator, the ledger
    // digest and sequence from the anchor. Both must therefore exist first, and the same
    // coordinator is installed in the core below.
    auto manifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, sourceAnchor, harness_.sessionID(), coordinator->nonce(), anchor_->ledgerDigest(),
        anchor_->sequence(), true);
    registry_ = std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
    V2ProductReadOnlyProbeRegistry::Options probeOptions;
    // Holds raw pointers into the member strings, so mountinfo_, swaps_ and noSystemd_ must not be
    // changed or destroyed while probes_ is in use.
    probeOptions.native = {roots_, mountinfo_.c_str(), swaps_.c_str(), noSystemd_.c_str(), 0};
    probeOptions.retiring = [] { return false; };
    // Checks the peer against the session bound in the core, so a test can turn a refusal into an
    // acceptance by changing the active session.
    probeOptions.boundToPeerSession = V2ProductReadOnlyProbeRegistry::coreSessionCheck(harness_.core());
    probes_ = std::make_shared<V2ProductReadOnlyProbeRegistry>(harness_.core()->stateQueue(), probeOptions);
    harness_.onQueue([&] {
      V2BrokerCore& core = *harness_.core();
      core.installCarrierRegistry(registry_);
      // Puts the coordinator and the manifest straight into the core's state, which stands in for
      // the broker steps that would lead there.
      core_test::stateOf(core).coordinator = coordinator;
      core_test::stateOf(core).qualifiedManifest = manifest;
      // The producer context needs the live write; the lending needs only
      // one for the registered binding.
      registry_->setProducerContextSource([this, manifest](const V2CarrierOperationBinding& asked) {
        // Compares with the binding as it is at the time of the call, so a request for any other
        // binding is turned away with bindingDrift. The context filled in below is a copy, and its
        // changed profileID does not reach the harness.
        if (!(asked == carrierBinding())) throw V2BrokerError(Code::bindingDrift);
        V2BrokerProducerContext context;
        context.binding = asked;
        context.brokerBinding = harness_.binding();
        context.brokerBinding.profileID = "PROFILE_7_FEATURE";
        context.sourceShareDigest = harness_.binding().sourceShareDigest;
        context.qualifiedManifest = manifest;
        return context;
      });
    });

    // This very program is the writer build; the verifier build is a file
    // nobody runs.
    const std::string self = currentExecutablePath();
    const std::string hash = hashOf(self);
    const fs::path verifierFile = base_ / "Drisk";
    // A byte for byte copy has the same hash, which is why the manifest below can list one hash
    // for both programs. What separates the roles for the running program is the installedProgram
    // path.
    fs::copy_file(self, verifierFile);
    // A fresh key for each test signs the manifest and verifies it at once, so no stored key is
    // needed.
    const CodeSigningKey key = CodeSigningKey::generate();
    const CodeManifest signedManifest{.teamIdentifier = std::string(kTeamIdentifier),
                                      .programs = {{std::string(V2BrokerConstants::carrierID), hash},
                                                   {std::string(V2BrokerConstants::verifierID), hash}}};
    const VerifiedCodeManifest verified = VerifiedCodeManifest::verify(
        signCodeManifest(signedManifest, key),
        CodeVerifyingKey{.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()});
    // The listener gets these through a callback that copies the current value, so swapping the
    // two installedProgram paths later turns this program from the writer build into the verifier
    // build. The tests swap only while no carrier is running, since nothing guards the value
    // against a concurrent read.
    requirements_ = V2BrokerSignaturePolicy::CarrierRequirements{
        .write = {.installedProgram = self, .manifest = verified,
                  .requirement = V2BrokerSignaturePolicy::carrierRequirement()},
        .verify = {.installedProgram = verifierFile.string(), .manifest = verified,
                   .requirement = V2BrokerSignaturePolicy::verifierRequirement()}};
    // Started last, because requests can arrive from here on and need the registries, the
    // installed state and the requirements.
    listener_ = XpcListener::start(
        V2CarrierRendezvousListener(registry_, probes_, [this] { return *requirements_; })
            .configuration(XpcServiceAddress{runDirectory_, kService}));
  }

  void TearDown() override {
    // The listener goes first so that it stops before its collaborators are dropped. GoogleTest
    // also runs TearDown after a skipped SetUp, when these pointers are null and base_ is still
    // empty.
    listener_.reset();
    probes_.reset();
    if (!base_.empty()) fs::remove_all(base_);
  }

  // A documented transcript (or manifest) of the fixtures, made this
  // operation's: its UUID, target serial, profile and manifest digests.
  std::string asThisOperation(std::string text) const {
    const V2BrokerBinding& binding = harness_.binding();
    const auto replace = [&text](const std::string& from, const std::string& to) {
      // Continues behind the inserted text, so a replacement that contains the search text is not
      // replaced again. With "ab" to "cabd", "ab-ab" becomes "cabd-ab"; the search resumes at 4
      // and finds the second "ab" at 5, not the new one at 1.
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    };
    replace(fx::operation().lowercase(), binding.operationUUID.lowercase());
    replace(fx::serial(), v2TargetSerial(binding.operationUUID));
    replace(fx::profileDigest, binding.profileDigest);
    replace(fx::manifestDigest, binding.manifestDigest);
    return text;
  }

  static std::string hashOf(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return sha256OfOpenFile(fd.get());
  }

  // Built anew from the harness on each call. The producer context source compares against this
  // same value, so a registration made from it matches unless a test alters a field.
  V2CarrierOperationBinding carrierBinding() const {
    const V2BrokerBinding& binding = harness_.binding();
    return {binding.operationUUID, harness_.sessionID(), binding.targetTokenDigest, binding.targetGeneration,
            binding.profileDigest, binding.manifestDigest};
  }

  // Starts the carrier; once it says its session, the slot's bound session
  // is made that user's, as if that user's client had bound it.
  Carrier startCarrier(bool sameSession = true) {
    // The first pipe carries the child's lines to the test, the second the test's commands to the
    // child.
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    Carrier carrier{.process = std::nullopt, .output = UniqueFd(out[0]), .input = UniqueFd(in[1])};
    // The child's ends are closed here when the function returns. Afterwards the child alone holds
    // them, so its exit ends the output pipe and readLine need not wait for its deadline.
    UniqueFd outWrite(out[1]);
    UniqueFd inRead(in[0]);
    // Starts this program again with a filter that selects only the carrier body; the extra flag
    // is needed because that test is disabled. Descriptors 3 and 4 keep the protocol apart from
    // GoogleTest's own output on stdout.
    carrier.process.emplace(ChildProcess::spawn(
        currentExecutablePath(),
        {.arguments = {"core_tests", "--gtest_filter=CarrierProgram.DISABLED_Run", "--gtest_also_run_disabled_tests"},
         .environment = {"PATH=/usr/bin:/bin", "MORVE_CARRIER_RUN_DIRECTORY=" + runDirectory_},
         .descriptors = {{3, outWrite.get()}, {4, inRead.get()}}}));
    const std::string said = carrier.line();
    EXPECT_TRUE(said.starts_with("session ")) << said;
    // Skips the eight characters of "session ", so "session 17" gives 17.
    const auto session = static_cast<std::uint32_t>(std::stoul(said.substr(8)));
    // The largest 32-bit value is how Linux reports an unset audit session, here the sign that the
    // login uid could not be written. Each test checks the flag right after its first startCarrier
    // and skips.
    if (session == 4294967295u) loginRefused_ = true;
    harness_.onQueue([&] {
      auto& active = *core_test::stateOf(*harness_.core()).active;
      active.requestingUID = kCarrierUser;
      // For a foreign session the bound one is set one higher: a child in session 17 meets an
      // operation bound to 18. Tests undo this by subtracting 1.
      active.requestingAuditSessionID = sameSession ? session : session + 1;
      return 0;
    });
    return carrier;
  }

  // The UUID text is passed separately so that a test can choose its spelling; the other fields
  // come from the current binding.
  std::string registration(const std::string& role, const std::string& operationText) const {
    V2CarrierRegistrationRequest request = V2CarrierRegistrationRequest::forBinding(carrierBinding(), role);
    request.operationUUID = operationText;
    return request.record().dump();
  }

  // Returns nullopt when the lending succeeds, otherwise the broker's error code; Code::replay
  // means that no carrier is waiting for the target. It covers the "write" role only.
  std::optional<Code> lend() {
    return harness_.onQueue([&] {
      return brokerErrorOf(
          [&] { registry_->handoffRetainedFD(target_.get(), loop_->device(), loop_->bytes(), 512, "write"); });
    });
  }

  CoreHarness harness_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::unique_ptr<testing::LoopDevice> loop_;
  UniqueFd target_;
  std::unique_ptr<testing::FakeUsbDisk> disk_;
  std::string mountinfo_;
  std::string swaps_;
  std::string noSystemd_;
  v2_phaseb_roots roots_{};
  fs::path base_;
  std::string runDirectory_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_;
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> probes_;
  // Declared before listener_, and so still alive when the listener that reads it is destroyed.
  std::optional<V2BrokerSignaturePolicy::CarrierRequirements> requirements_;
  std::unique_ptr<XpcListener> listener_;
  bool loginRefused_ = false;
};

TEST_F(CarrierRendezvousServiceTest, ACarrierRegistersOverItsSocketAndIsLentTheTargetExactlyOnce) {
  Carrier carrier = startCarrier();
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  // Uppercase UUID texts are echoed as the carrier wrote them; the nonce is lowercase.
  const std::string upper = harness_.operation().uppercase();
  carrier.say("register " + registration("write", upper));
  const std::string reply = carrier.line();
  EXPECT_NE(reply.find("\"accepted\":true"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"reason\":\"CARRIER_BOUND_NO_FD_AUTHORITY\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"operation_uuid\":\"" + upper + "\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"payload_tag\":\"morve_payload\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"physical_authority\":false"), std::string::npos) << reply;
  // Drops the six characters of "reply " and parses the rest as JSON.
  const Json record = Json::parse(reply.substr(6));
  const std::string nonce = record.at("rendezvous_nonce").get<std::string>();
  EXPECT_EQ(nonce, Uuid::parse(nonce)->lowercase());
  EXPECT_EQ(record.at("source_share_digest"), harness_.binding().sourceShareDigest);

  // The pid recorded by the registry must be that of the child itself, which shows that the peer
  // was identified from its connection.
  const std::int32_t pid = harness_.onQueue([&] { return registry_->registeredPeerPID(carrierBinding()); });
  EXPECT_EQ(pid, static_cast<std::int32_t>(carrier.process->pid()));
  // The child starts its ten second wait for the descriptor once it has the reply, so the lending
  // has to follow promptly.
  EXPECT_EQ(lend(), std::nullopt);
  EXPECT_EQ(carrier.line(), "lent rdwr " + std::to_string(loop_->device()));
  // Lent once: a second lending finds no carrier waiting for the target.
  EXPECT_EQ(lend(), Code::replay);

  // A second registration while this carrier is registered is refused and
  // lends nothing.
  carrier.say("register " + registration("write", harness_.operation().lowercase()));
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
  EXPECT_EQ(carrier.line(), "lent none");

  // The carrier's connection ends while its process runs: it stays
  // registered, no longer connected.
  const auto role = [&] {
    return harness_.onQueue([&] {
      std::optional<std::string> running;
      // Folds three outcomes into one text: the role, "none" when there is none, or the name of
      // the broker error.
      const std::optional<Code> error = brokerErrorOf([&] { running = registry_->abandonedCycleRole(carrierBinding()); });
      return error ? std::string(name(*error)) : running.value_or("none");
    });
  };
  EXPECT_EQ(role(), "write");
  carrier.say("close");
  EXPECT_EQ(carrier.line(), "closed");
  // "closed" only says that the child has let go. The service notices at its own pace, so the role
  // is polled every 20 ms, and the check after the loop decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (role() == "write" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(role(), "productionUnavailable");
}

TEST_F(CarrierRendezvousServiceTest, RefusesACarrierOfAnotherSessionOrRoleAndKeepsNothing) {
  Carrier carrier = startCarrier(/*sameSession=*/false);
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  const std::string operation = harness_.operation().lowercase();
  carrier.say("register " + registration("write", operation));
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"wrongUserSession"})");
  EXPECT_EQ(carrier.line(), "lent none");
  // This program is the writer build: it may not register as the verifier.
  carrier.say("register " + registration("verify", operation));
  // The session is still the wrong one here, yet the reason is not "wrongUserSession": a role that
  // does not fit the program is refused before the session counts.
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
  EXPECT_EQ(carrier.line(), "lent none");
  // Neither refusal left a carrier behind that a target could be lent to.
  EXPECT_EQ(lend(), Code::replay);

  // After refusals the same connection registers once its session is the
  // operation's.
  harness_.onQueue([&] {
    auto& active = *core_test::stateOf(*harness_.core()).active;
    // Takes back the 1 that startCarrier added, so the bound session is now the child's own.
    active.requestingAuditSessionID = *active.requestingAuditSessionID - 1;
    return 0;
  });
  // A carrier of another binding of the same operation and session.
  V2CarrierRegistrationRequest other = V2CarrierRegistrationRequest::forBinding(carrierBinding(), "write");
  // Operation and session now match and the target digest alone differs, which is enough for
  // "wrongOperation".
  other.targetDigest = digestOf('f');
  carrier.say("register " + other.record().dump());
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"wrongOperation"})");
  EXPECT_EQ(carrier.line(), "lent none");
  carrier.say("register " + registration("write", operation));
  EXPECT_NE(carrier.line().find("\"accepted\":true"), std::string::npos);
  EXPECT_EQ(lend(), std::nullopt);
  EXPECT_TRUE(carrier.line().starts_with("lent rdwr "));
}

TEST_F(CarrierRendezvousServiceTest, TheVerifierBuildCannotRegisterBeforeTheWritersReleaseIsDurable) {
  // This very program is now the verifier build.
  std::swap(requirements_->write.installedProgram, requirements_->verify.installedProgram);
  Carrier carrier = startCarrier();
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  const std::string operation = harness_.operation().lowercase();
  carrier.say("register " + registration("verify", operation));
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
  EXPECT_EQ(carrier.line(), "lent none");
  carrier.say("register " + registration("write", operation));
  // Refused for another reason than the line before: the running program now counts as the
  // verifier build, so it may not take the writer's role.
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
  EXPECT_EQ(carrier.line(), "lent none");
  // Asks for the verifier role by name, to show that the refused registration left no peer under
  // it.
  EXPECT_EQ(harness_.onQueue([&] { return brokerErrorOf([&] { registry_->registeredPeerPID(carrierBinding(), "verify"); }); }),
            Code::replay);
}

TEST_F(CarrierRendezvousServiceTest, AfterTheWritersReleaseTheVerifierBuildRegistersAndIsLentTheTargetReadOnly) {
  Carrier writer = startCarrier();
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  const std::string operation = harness_.operation().lowercase();
  writer.say("register " + registration("write", operation));
  ASSERT_NE(writer.line().find("\"accepted\":true"), std::string::npos);
  ASSERT_EQ(lend(), std::nullopt);
  ASSERT_TRUE(writer.line().starts_with("lent rdwr "));
  const std::string console = asThisOperation(fx::join(fx::writerLines()));
  // The console has many lines while a command is a single one, so it travels as base64. The child
  // decodes it, writes it to the lent channel and exits.
  writer.say("stream " + base64Encode(toBytes(console)));
  ASSERT_TRUE(writer.process->waitFor(std::chrono::seconds(20)).has_value());

  // Sealed once its exit is seen; then its release is durable.
  std::shared_ptr<const V2SealedCarrierProof> proof;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!proof && std::chrono::steady_clock::now() < deadline) {
    proof = harness_.onQueue([&]() -> std::shared_ptr<const V2SealedCarrierProof> {
      // Sealing is tried only once the exit has been observed. waitFor returning in the test does
      // not mean the registry has seen it yet, hence the null result and the retry.
      if (!registry_->peerExitObserved()) return nullptr;
      return registry_->sealWriterAfterObservedExit(carrierBinding());
    });
    if (!proof) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->pid(), static_cast<std::int32_t>(writer.process->pid()));
  // Without this step the verifier's registration would be refused, as the previous test shows.
  harness_.onQueue([&] { registry_->enableVerifierAfterDurableWriterRelease(harness_.operation()); });

  // This very program is now the verifier build, in another process.
  std::swap(requirements_->write.installedProgram, requirements_->verify.installedProgram);
  // The new process has its own audit session, and startCarrier binds the operation to that one.
  Carrier verifier = startCarrier();
  verifier.say("register " + registration("verify", operation));
  const std::string reply = verifier.line();
  EXPECT_NE(reply.find("\"accepted\":true"), std::string::npos) << reply;
  // A separate descriptor is needed because target_ is read-write and lend() asks for the "write"
  // role, so the handoff below is called directly.
  const UniqueFd readOnly(::open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  EXPECT_EQ(harness_.onQueue([&] {
              return brokerErrorOf([&] {
                registry_->handoffRetainedFD(readOnly.get(), loop_->device(), loop_->bytes(), 512, "verify");
              });
            }),
            std::nullopt);
  EXPECT_EQ(verifier.line(), "lent rdonly " + std::to_string(loop_->device()));
}

TEST_F(CarrierRendezvousServiceTest, AReadOnlyProbeClaimsTheDiskOnlyForTheBoundSessionsCarrier) {
  Carrier carrier = startCarrier(/*sameSession=*/false);
  if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  v2_phaseb_target_observation observation{};
  // Observes the fake disk through the same roots the service uses, so the token and generation
  // computed here agree with what the probe finds.
  ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &observation), V2_PHASEB_OK);
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
  const V2ReadOnlyProbeBeginRequest begin{.operationUUID = harness_.operation().uppercase(),
                                          .wholeDiskLocator = "sdb",
                                          .targetToken = identity.operationToken(harness_.operation()),
                                          .targetGeneration = identity.generationDigest()};
  const std::string beginLine =
      "call beginReadOnlyProbe " + encodeXpcRecord(V2ReadOnlyProbeBeginRequest::recordSchema(), begin.record()).dump();
  const auto exclusiveOpenError = [&] {
    // On Linux, O_EXCL without O_CREAT on a block device fails with EBUSY while another holder has
    // claimed it. A successful open is closed again on return, so the check leaves no claim of its
    // own.
    const UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd ? 0 : errno;
  };
  // Closes the fixture's own read-write descriptor before the probe; lend() can no longer be used
  // in this test.
  target_.reset();

  // Another audit session than the bound operation's: nothing is claimed.
  carrier.say(beginLine);
  EXPECT_EQ(carrier.line(), R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
  EXPECT_EQ(exclusiveOpenError(), 0);

  harness_.onQueue([&] {
    auto& active = *core_test::stateOf(*harness_.core()).active;
    active.requestingAuditSessionID = *active.requestingAuditSessionID - 1;
    return 0;
  });
  // The same request again: the earlier refusal has not used it up, and only the bound session has
  // changed.
  carrier.say(beginLine);
  const std::string begun = carrier.line();
  ASSERT_NE(begun.find("\"accepted\":true"), std::string::npos) << begun;
  EXPECT_NE(begun.find("\"exact_bytes\":\"" + std::to_string(loop_->bytes()) + "\""), std::string::npos) << begun;
  EXPECT_NE(begun.find("\"physical_authority\":false"), std::string::npos) << begun;
  EXPECT_EQ(exclusiveOpenError(), EBUSY) << "claimed while the carrier probes";

  const Json begunRecord = Json::parse(begun.substr(6));
  // The sizes have to agree with the block counts: 1000 * 4096 = 4096000 in total, (1000 - 100) *
  // 4096 = 3686400 used, 100 * 4096 = 409600 free, and (100 - 50) * 4096 = 204800 available once
  // the reserved blocks are taken off.
  const std::string transcript = "MORVE_PROBE_V1 DEVICE_BYTES=" + std::to_string(loop_->bytes()) +
                                 "\nMORVE_PROBE_V1 FS_BLOCKS=1000 FREE_BLOCKS=100 RESERVED_BLOCKS=50 BLOCK_SIZE=4096\n"
                                 "MORVE_PROBE_V1 FILESYSTEM=EXT3 TOTAL_BYTES=4096000 USED_BYTES=3686400 "
                                 "FREE_BYTES=409600 AVAILABLE_BYTES=204800\n"
                                 "MORVE_PROBE_V1 ENTRY_HEX=41 KIND=DIR DCP_LIKE=1\n"
                                 "MORVE_PROBE_V1 STATUS=PASS ERROR=NONE\n";
  // The operation UUID and the probe nonce are taken from the begin reply, which ties this finish
  // to the probe that is open.
  const V2ReadOnlyProbeFinishRequest finish{.operationUUID = begunRecord.at("operation_uuid"),
                                            .probeNonce = begunRecord.at("probe_nonce"),
                                            .transcript = Bytes(transcript.begin(), transcript.end()),
                                            .beforeSamples = std::string(64, 'f'),
                                            .afterSamples = std::string(64, 'f')};
  carrier.say("call finishReadOnlyProbe " +
              encodeXpcRecord(V2ReadOnlyProbeFinishRequest::recordSchema(), finish.record()).dump());
  const std::string finished = carrier.line();
  ASSERT_NE(finished.find("\"accepted\":true"), std::string::npos) << finished;
  const V2ReadOnlyProbeFinishReply reply = V2ReadOnlyProbeFinishReply::fromRecord(
      decodeXpcRecord(V2ReadOnlyProbeFinishReply::recordSchema(), Json::parse(finished.substr(6))));
  ASSERT_TRUE(reply.found.has_value());
  EXPECT_EQ(reply.found->filesystem, "EXT3");
  // Follows from the transcript's ENTRY_HEX line: the name stays in hex ("41" is the letter A),
  // and DCP_LIKE=1 becomes true.
  EXPECT_EQ(reply.found->entries, (std::vector<V2ReadOnlyProbeFinishReply::Entry>{{"41", "DIR", true}}));
  // The carrier sent two equal sample values, yet the flag is false: its word alone does not make
  // the samples count as unchanged.
  EXPECT_FALSE(reply.found->boundedSamplesUnchanged);
  // The carrier is still connected, so it is the finish, not a disconnect, that gives up the
  // claim.
  EXPECT_EQ(exclusiveOpenError(), 0) << "released at finish";
}

}  // namespace
}  // namespace morve
