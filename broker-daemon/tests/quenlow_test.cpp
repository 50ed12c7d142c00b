// Quenlow as a real root process under a temporary system root: installed
// in a test bundle with a signed code manifest, serving real clients that
// run as another user inside an audit session.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_files.h"
#include "broker-daemon/quenlow.h"
#include "core/append/append_records.h"
#include "core/tests/append/append_test_support.h"
#include "core/model/broker_constants.h"
#include "core/protocol/append_status_wait.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_step_records.h"
#include "core/protocol/carrier_xpc_records.h"
#include "core/tests/broker/ledger_test_support.h"
#include "core/tests/service/broker_step_fixture.h"
#include "core/tests/service/installed_daemon.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using testing::TemporarySystemRoot;

// Both paths come in as build macros. The daemon goes to the base fixture's constructor; the probe
// is one binary that SetUp installs under five names, so what sets the clients apart is the name
// and the signed identity, not what the program can do.
const std::string kQuenlow = MORVE_TEST_QUENLOW;
const std::string kProbe = MORVE_TEST_CLIENT_PROBE;
// The stand-in user of the clients; any audit session id will do.
constexpr uid_t kClientUser = testing::kOtherUser;
constexpr uid_t kClientLogin = 4242;
// Another user, who floods the services.
constexpr uid_t kFloodUser = 4321;

// In a forked child: a login session of `loginText` (the login uid as text,
// made before the fork), then `user` when given. Ends the child with 125 or
// 126 when either is refused.
void enterSessionAs(const std::string& loginText, std::optional<uid_t> user) {
  // The login uid is written while the child is still root: replacing or clearing one that is
  // already set can need a privilege that the change of user below gives up. The child then passes
  // it on to whatever it executes.
  const int login = ::open("/proc/self/loginuid", O_WRONLY);
  // 125 is kept for this step alone. The probe itself ends with 0, 64 or 70, so runClient can read
  // 125 as "the kernel refused the login uid" and let the test skip instead of fail.
  if (login < 0 || ::write(login, loginText.data(), loginText.size()) < 0) ::_exit(125);
  // The order matters: groups first, then the group ids, then the user ids, because after
  // setresuid the process no longer has the right to do the other two. Real, effective and saved
  // ids are set together, so no saved root id is left to return to. Without a user the child stays
  // root.
  if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
               ::setresuid(*user, *user, *user) != 0)) {
    ::_exit(126);
  }
}

// What a program run in a login session printed, and how it ended.
struct SessionOutput {
  std::string text;
  // Decode it with WIFEXITED and WEXITSTATUS. Three exit values come from the forked child before
  // the program runs: 125 for the login uid, 126 for the user change and 127 for a failed execve.
  int status = 0;  // as waitpid gives it
};

// Runs `arguments` (the program first) with `environment` in a login session
// of `loginText`, as `user` when given (see enterSessionAs).
SessionOutput runInSession(std::vector<std::string> arguments, std::vector<std::string> environment,
                           const std::string& loginText, std::optional<uid_t> user) {
  // Both pointer arrays are built before the fork, so the child has nothing to allocate before
  // execve. They point into the strings of the two by-value parameters, which must stay unchanged
  // until then.
  std::vector<char*> argv;
  for (std::string& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  // Both ends close on exec. dup2 gives the child a copy as standard output without that flag, so
  // the program keeps just that one, and the parent sees the end of the output once the program
  // and its children are gone.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Runs after standard output is in place and right before execve, so the program starts with
    // its final user and login uid.
    enterSessionAs(loginText, user);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  SessionOutput output;
  char buffer[4096];
  // Reads to the end of the output before waiting for the child; the other way round, a program
  // that prints more than the pipe holds would block for ever. There is no time limit here, so a
  // client that holds its connection has to run in a thread of its own.
  for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) output.text.append(buffer, count);
  ::close(out[0]);
  ::waitpid(pid, &output.status, 0);
  return output;
}

// A request every ".XPC" step method reads, shaped for `phase` and `state`.
Json stepRecord(const std::string& phase, const std::string& state, bool withSession = true) {
  // The session is dropped on request because some methods refuse a request that carries one:
  // readDurableTerminal answers invalidRequest with a session and passes the request on to the
  // core without it.
  V2AlphaBrokerRequest request = testing::stepRequest(phase, state);
  if (!withSession) request.sessionID.reset();
  return request.record();
}

// A binding the production core binds: the sample with its source digests.
V2BrokerBinding boundBinding() {
  V2BrokerBinding binding = ledger_test::sampleBinding();
  binding.sourceIdentityDigest = ledger_test::digestOf('1');
  binding.payloadPolicyDigest = ledger_test::digestOf('2');
  binding.sourceShareDigest = ledger_test::digestOf('3');
  return binding;
}

// The first step of `binding`'s operation: bind it at its source anchor.
V2AlphaBrokerRequest bindRequest(const V2BrokerBinding& binding) {
  // A first step has no earlier journal row to name, so its journal digest is the binding's source
  // anchor and its sequence is 1. It carries no session either: the session id comes back in the
  // reply to an accepted bind.
  V2AlphaBrokerRequest bind = testing::stepRequest(binding, "BIND", "SOURCE_FROZEN");
  bind.journalDigest = binding.sourceJournalAnchor;
  bind.sequence = 1;
  bind.sessionID.reset();
  return bind;
}

// The frame body a client sends for `record`, keys sorted as on the wire.
std::string requestBody(const std::string& method, const Json& record, int id = 1) {
  // This is the body alone; the probe's raw and forged modes put the four length bytes in front.
  // The answer repeats the id, which is why expected frames in these tests begin with {"id":1.
  return Json{{"id", id}, {"method", method}, {"record", record}}.dump();
}

// Who the client process is. The default is an ordinary user in a session; an empty user leaves
// the client root, and an empty login leaves it without a session. A test changes one of the two
// to show that this alone gets a client refused.
struct ClientRun {
  std::optional<uid_t> user = kClientUser;
  // Without a login uid the client's is cleared, which leaves it in no audit
  // session whatever session the test runs in.
  std::optional<uid_t> login = kClientLogin;
};

// The fixture of the tests that need a running daemon. SetUp installs and signs the bundle,
// startDaemon brings the daemon up, and call or runClient starts one client process and hands back
// its printed line. Whether the kernel lets a login uid be set is known only after a client has
// tried, so tests call requireSessions right after their first client and before they judge its
// answer.
class QuenlowTest : public testing::InstalledDaemonTest {
 protected:
  QuenlowTest() : InstalledDaemonTest(kQuenlow) {}

  void SetUp() override {
    InstalledDaemonTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // looked at here; otherwise the installation would go on without the set-up it builds on.
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path probe = installProgram(kProbe, "Contents/MacOS/Corvath");
    for (const char* helper : {"Tessmoor", "Stranger", "Falvane", "Drisk"}) {
      installProgram(kProbe, fs::path("Contents/Library/Helpers") / helper);
    }
    // Four identities are signed into the bundle beside the daemon's own. Stranger is installed
    // like the others but gets no identity here, and the "unsigned program" cases rest on that.
    signBundle(V2BrokerConstants::serviceID, {{V2BrokerConstants::appID, probe},
                                              {V2BrokerConstants::sourceProducerID, probe},
                                              {V2BrokerConstants::carrierID, probe},
                                              {V2BrokerConstants::verifierID, probe}});
  }

  // Starts the daemon and waits until every slot's services listen.
  void startDaemon() {
    // Two names are enough to wait for. The slots are built in order from 0 to 3, so slot 3 comes
    // last, and QuenlowMain::run starts the authorization service only after QuenlowDaemon::start
    // has returned, when the services of all four slots exist.
    InstalledDaemonTest::startDaemon({brokerServiceName(3, V2AlphaSourceProducerXPC::serviceSuffix),
                                      std::string(kAuthorizationServiceName)});
  }

  // Runs an installed program of the bundle as a client and returns its line.
  std::string runClient(const fs::path& program, const std::vector<std::string>& arguments, ClientRun run = {}) {
    // The program path goes first: runInSession passes the first entry to execve as the file to
    // run and as the program's own name.
    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    // 4294967295 is 2^32 - 1, the uid value -1, which the kernel uses for "no login uid". Writing
    // it clears whatever login uid the child inherited from the test run.
    const std::string loginText = run.login ? std::to_string(*run.login) : "4294967295";
    SessionOutput output = runInSession(std::move(argumentTexts), daemonEnvironment(), loginText, run.user);
    // The flag is set and never cleared: one refused client is enough to know that the kernel will
    // not do it for the others.
    if (WIFEXITED(output.status) && WEXITSTATUS(output.status) == 125) loginRefused_ = true;
    while (!output.text.empty() && output.text.back() == '\n') output.text.pop_back();
    // Trailing newlines are gone, so a test can compare a whole line such as "closed" exactly. A
    // client that could not start or found its arguments wrong prints nothing and gives an empty
    // text, which matches neither "reply " nor "error ".
    return output.text;
  }

  // The tests use the five programs in fixed parts: Corvath is the runtime client, Tessmoor the
  // source producer, Falvane the writer build and Drisk the verifier build of the carrier, and
  // Stranger the one without an identity.
  fs::path corvath() const { return app_ / "Contents/MacOS/Corvath"; }
  fs::path tessmoor() const { return app_ / "Contents/Library/Helpers/Tessmoor"; }
  fs::path stranger() const { return app_ / "Contents/Library/Helpers/Stranger"; }
  fs::path falvane() const { return app_ / "Contents/Library/Helpers/Falvane"; }
  fs::path drisk() const { return app_ / "Contents/Library/Helpers/Drisk"; }

  // The record travels as an argument in its wire form, so bytes must be given as {"$data":
  // base64}. The probe decodes it against the method's schema before sending; to send a record
  // that breaks the schema, use the raw mode instead.
  std::string call(const fs::path& program, const std::string& service, std::string_view method, const Json& record,
                   ClientRun run = {}) {
    return runClient(program, {"call", service, std::string(method), record.dump()}, run);
  }

  // Skips when this kernel keeps login uids from being set (no audit support).
  void requireSessions() {
    if (loginRefused_) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  }

  bool loginRefused_ = false;
};

TEST_F(QuenlowTest, RefusesEveryCommandLineButTheServiceOptionBeforeAnythingHappens) {
  // The daemon takes exactly two entries, its path and the option, compared letter by letter. The
  // empty list leaves one entry and the doubled option makes three; the other four have the right
  // count but the wrong text, for example "--xpc-service=1".
  const std::vector<std::vector<std::string>> refused = {
      {}, {"--xpc-service", "--xpc-service"}, {"--xpc-service=1"}, {"--XPC-SERVICE"}, {"xpc-service"}, {"-x"}};
  for (const std::vector<std::string>& arguments : refused) {
    ChildProcess child = spawnDaemon(arguments);
    // The limit turns a daemon that accepted the command line and went on serving into a failed
    // assertion instead of a test that hangs.
    const std::optional<ExitStatus> status = child.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->value, QuenlowMain::wrongCommandLine) << ::testing::PrintToString(arguments);
    // Neither the state root nor the socket folder may appear, which shows that the refusal came
    // before start() and not from a step inside it.
    EXPECT_FALSE(fs::exists(root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker"));
    EXPECT_FALSE(fs::exists(root_ / "run/morve"));
  }
}

TEST_F(QuenlowTest, StopsWithStatusThreeWhenItsOwnFileIsNotTheSignedDaemon) {
  // The bytes go behind the end of the program, which the loader does not need, so the changed
  // file still runs and gets as far as checking itself. Its contents no longer match what was
  // signed.
  std::ofstream(daemon_, std::ios::app) << "tampered";
  ChildProcess child = spawnDaemon({QuenlowMain::serviceOption});
  const std::optional<ExitStatus> status = child.waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->value, QuenlowMain::startupFailed);
  // The own code check comes before the state root is made, so a refused daemon must leave no
  // folder behind.
  EXPECT_FALSE(fs::exists(root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker"));
}

TEST_F(QuenlowTest, RefusesAnUnsafeStateRootWithAClearMessage) {
  const fs::path stateRoot = root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // Each case spoils one property of an otherwise acceptable folder. 0707 gives bits to others and
  // 0740 one bit to the group. The link points to a folder that is itself 0700, so what is refused
  // there is the link and not its target.
  const std::vector<Case> cases = {
      {"open to others", [&] { root_.makeFolders("/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker", 0707); }},
      {"readable by the group", [&] { root_.makeFolders("/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker", 0740); }},
      {"a link to a good folder",
       [&] {
         root_.makeFolders("/var/lib/elsewhere", 0700);
         fs::create_directory_symlink(root_ / "var/lib/elsewhere", stateRoot);
       }},
      {"owned by another user",
       [&] {
         root_.makeFolders("/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker", 0700);
         TemporarySystemRoot::setOwner(stateRoot, testing::kOtherUser);
       }},
      {"an ordinary file", [&] { TemporarySystemRoot::writeFile(stateRoot, "x", 0600); }},
  };
  for (const Case& test : cases) {
    test.make();
    ChildProcess child = spawnDaemon({QuenlowMain::serviceOption});
    const std::optional<ExitStatus> status = child.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << test.what;
    EXPECT_EQ(status->value, QuenlowMain::startupFailed) << test.what;
    // Status 3 stands for any failed start-up step; the log text is what ties the failure to the
    // state root.
    EXPECT_NE(fileText(root_ / "quenlow.log").find("broker state root"), std::string::npos) << test.what;
    // In the link case this path leads through the link, so it also shows that nothing was built
    // in the folder the link points to.
    EXPECT_FALSE(fs::exists(stateRoot / "slot0")) << test.what;
    // The next case needs an empty place. remove_all takes away the link but not its target, hence
    // the second call, and the log goes too, so that an earlier case's message cannot satisfy the
    // next case.
    fs::remove_all(stateRoot);
    fs::remove_all(root_ / "var/lib/elsewhere");
    fs::remove(root_ / "quenlow.log");
  }
}

TEST_F(QuenlowTest, AnUnsafeSlotFolderEndsStartUpAtThatSlot) {
  const std::string stateRoot = "/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // Slot 2 is spoiled because it has neighbours on both sides: slots 0 and 1 must already be built
  // when start-up stops, and slot 3 must not be touched. In the third case slot 2's own folder is
  // good, and the refusal has to come from the receipt folder inside it.
  const std::vector<Case> cases = {
      {"a slot folder open to the group", [&] { root_.makeFolders(stateRoot + "/slot2", 0750); }},
      {"a slot folder of another user",
       [&] { TemporarySystemRoot::setOwner(root_.makeFolders(stateRoot + "/slot2", 0700), testing::kOtherUser); }},
      {"a receipt folder that is a link to a good folder",
       [&] {
         root_.makeFolders(stateRoot + "/slot2", 0700);
         root_.makeFolders(stateRoot + "/elsewhere", 0700);
         fs::create_directory_symlink(root_ / (stateRoot + "/elsewhere"), root_ / (stateRoot + "/slot2/returns"));
       }},
  };
  for (const Case& test : cases) {
    // The state root is made with acceptable permissions first, so start-up gets past that check
    // and the failure can only come later, from the slots.
    root_.makeFolders(stateRoot, 0700);
    test.make();
    ChildProcess child = spawnDaemon({QuenlowMain::serviceOption});
    const std::optional<ExitStatus> status = child.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << test.what;
    EXPECT_EQ(status->value, QuenlowMain::startupFailed) << test.what;
    // The receipt folder is made after the slot folder and the journal, so finding slot 1's shows
    // that slot 1 got that far and that the failure did not undo it.
    EXPECT_TRUE(fs::is_directory(root_ / (stateRoot + "/slot1/returns"))) << test.what;
    EXPECT_FALSE(fs::exists(root_ / (stateRoot + "/slot3"))) << test.what;
    // Everything goes, slots 0 and 1 included, so that in the next case slot1/returns has to be
    // made afresh to be found.
    fs::remove_all(root_ / stateRoot);
  }
}

TEST_F(QuenlowTest, BuildsFourSlotsAndAnswersTheRightProgramOnEachService) {
  startDaemon();
  const fs::path stateRoot = root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
  struct stat status {};
  // lstat does not follow links, so a link in place of the folder would not pass for it. The mask
  // 07777 drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0700.
  ASSERT_EQ(::lstat(stateRoot.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (int slot = 0; slot < 4; ++slot) {
    const fs::path slotFolder = stateRoot / ("slot" + std::to_string(slot));
    ASSERT_EQ(::lstat(slotFolder.c_str(), &status), 0) << slot;
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_directory(slotFolder / "returns"));

    // A well-formed step the core cannot serve yet, and a malformed one the
    // service refuses before the core: both answered, both refused.
    const std::string xpc = brokerServiceName(slot, V2AlphaBrokerXPC::serviceSuffix);
    // Sent without a session, so the service lets it through and the refusal comes from the core,
    // as phase REJECTED. The call below differs only in carrying a session and is stopped earlier,
    // with invalidRequest.
    const std::string terminal = call(corvath(), xpc, V2AlphaBrokerXPC::readDurableTerminal,
                                      stepRecord("READ_DURABLE_TERMINAL", "LIVE_SUCCESS_TERMINAL", false));
    requireSessions();
    EXPECT_NE(terminal.find("\"phase\":\"REJECTED\""), std::string::npos) << terminal;
    const std::string withSession = call(corvath(), xpc, V2AlphaBrokerXPC::readDurableTerminal,
                                         stepRecord("READ_DURABLE_TERMINAL", "LIVE_SUCCESS_TERMINAL"));
    EXPECT_NE(withSession.find("\"reason\":\"invalidRequest\""), std::string::npos) << withSession;

    const std::string source = brokerServiceName(slot, V2AlphaSourceProducerXPC::serviceSuffix);
    // The keys and value types fit the schema while the values mean nothing ("x" is no UUID and no
    // digest). The record therefore reaches the service, which has to answer with a refusal in its
    // reply, not with an error.
    const Json evidence{{"operationUUID", "x"},        {"purpose", "SOURCE_BEFORE"},
                        {"brokerSession", "x"},        {"producerNonce", "x"},
                        {"journalDigest", "x"},        {"sourceClass", "LOCAL_APFS"},
                        {"sourceBase", "/x"},          {"selectedNames", Json::array()},
                        {"controlPath", "/x"},         {"sourceIdentityDigest", "x"},
                        {"sourceShareDigest", "x"},    {"inspectionDigest", "x"},
                        {"manifestBytes", {{"$data", ""}}}, {"sourceObservationBytes", {{"$data", ""}}},
                        {"anchorObservationBytes", {{"$data", ""}}}};
    const std::string answered = call(tessmoor(), source, V2AlphaSourceProducerXPC::submitSourceEvidence, evidence);
    EXPECT_NE(answered.find("\"accepted\":false"), std::string::npos) << answered;

    // The carriers' service answers its build with a refusal that grants nothing.
    const std::string carriers = brokerServiceName(slot, V2AlphaCarrierRendezvousXPC::serviceSuffix);
    const Json probe{{"schema", 1},         {"operation_uuid", "x"}, {"broker_session_uuid", "x"},
                     {"target_digest", "x"}, {"target_generation", "x"}, {"profile_digest", "x"},
                     {"manifest_digest", "x"}};
    // The whole line is compared, so a member added to the refusal, or a physical_authority that
    // is not false, would fail here.
    EXPECT_EQ(call(falvane(), carriers, V2AlphaCarrierRendezvousXPC::probeCarrier, probe),
              R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
  }
}

TEST_F(QuenlowTest, AdmitsOnlyTheExpectedProgramOfANonRootUserInASession) {
  startDaemon();
  const std::string xpc = brokerServiceName(1, V2AlphaBrokerXPC::serviceSuffix);
  const std::string source = brokerServiceName(1, V2AlphaSourceProducerXPC::serviceSuffix);
  const Json live{{"operationUUID", "not-a-uuid"}, {"brokerSession", "not-a-uuid"}};
  // First the case that must work. The ids are no UUIDs, yet this method answers with WAITING and
  // zero counts, so a refusal in the cases below is not owed to the ids on this service.
  ASSERT_EQ(call(corvath(), xpc, V2AlphaBrokerXPC::readGuestVisualProgress, live),
            R"(reply {"completedBytes":"0","stage":"WAITING","totalBytes":"0"})");
  requireSessions();

  struct Case {
    const char* what;
    fs::path program;
    std::string service;
    ClientRun run;
  };
  // Each case changes one thing against the client that was answered: the program, the service it
  // goes to, or the user. The root client keeps its login session, so root alone is the reason it
  // is refused.
  const std::vector<Case> refused = {
      {"an unsigned program", stranger(), xpc, {}},
      {"the source producer on the client's service", tessmoor(), xpc, {}},
      {"the client on the source producer's service", corvath(), source, {}},
      {"a root client", corvath(), xpc, {.user = std::nullopt, .login = kClientLogin}},
  };
  for (const Case& test : refused) {
    // The method has to belong to the service's interface: for a name the interface does not know,
    // the probe ends without printing, and an empty line would not count as an error.
    const std::string method = test.service == source ? std::string(V2AlphaSourceProducerXPC::submitSourceEvidence)
                                                       : std::string(V2AlphaBrokerXPC::readGuestVisualProgress);
    const std::string outcome = runClient(test.program, {"call", test.service, method, live.dump()}, test.run);
    EXPECT_TRUE(outcome.starts_with("error ")) << test.what << ": " << outcome;
  }
  const std::string outcome = call(corvath(), xpc, V2AlphaBrokerXPC::readGuestVisualProgress, live,
                                   {.user = kClientUser, .login = std::nullopt});
  EXPECT_TRUE(outcome.starts_with("error ")) << "a client without a session: " << outcome;
}

TEST_F(QuenlowTest, RefusesOversizedFramesAndRecordsOutOfTheirSchema) {
  startDaemon();
  const std::string xpc = brokerServiceName(0, V2AlphaBrokerXPC::serviceSuffix);
  const Json good = stepRecord("ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE");
  // Sent raw because the call mode decodes the record in the client first, and the broken records
  // below might then never reach the daemon. This unbroken one must get a reply, so that each
  // refusal below is owed to the single change made to it.
  const std::string accepted = runClient(corvath(), {"raw", xpc, requestBody("requestBoundAdvance", good)});
  requireSessions();
  ASSERT_TRUE(accepted.starts_with("frame ")) << accepted;
  EXPECT_NE(accepted.find("\"reply\""), std::string::npos) << accepted;

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"an unknown key", [](Json& r) { r["grantAuthority"] = true; }},
      {"a missing key", [](Json& r) { r.erase("journalDigest"); }},
      {"a text as number", [](Json& r) { r["phase"] = 5; }},
      {"a number as text", [](Json& r) { r["sequence"] = "2"; }},
      {"a fraction", [](Json& r) { r["sequence"] = 2.5; }},
      {"a boolean for a number", [](Json& r) { r["profileVersion"] = true; }},
      {"a text over its bound", [](Json& r) { r["profileID"] = std::string(300, 'p'); }},
  };
  // Each case changes a fresh copy of the good record, so the changes do not add up and every
  // refusal belongs to one broken rule.
  for (const Case& test : cases) {
    Json record = good;
    test.change(record);
    const std::string outcome = runClient(corvath(), {"raw", xpc, requestBody("requestBoundAdvance", record)});
    EXPECT_NE(outcome.find("malformedRecord"), std::string::npos) << test.what << ": " << outcome;
  }
  Json huge = good;
  // 40 * 1024 makes 40960 letters. The 300 letters above already broke the text's bound and gave
  // malformedRecord; for this one the answer must be frameTooLarge or a closed connection, so the
  // frame's size is judged before its record is.
  huge["profileID"] = std::string(40 * 1024, 'p');
  const std::string oversized = runClient(corvath(), {"raw", xpc, requestBody("requestBoundAdvance", huge)});
  EXPECT_TRUE(oversized.find("frameTooLarge") != std::string::npos || oversized == "closed") << oversized;
  const std::string unknown = runClient(corvath(), {"raw", xpc, requestBody("grantEverything", good)});
  EXPECT_NE(unknown.find("unknownMethod"), std::string::npos) << unknown;
}

// A client is served while another holds a frame half sent and a third
// floods the service without reading its replies. A call shows it only when
// it is answered while both still hold their connections. The daemon may
// drop them at deadlines of its own (the stalled frame at the frame
// deadline), so a round whose noise was dropped before the answer came
// proves nothing and is run again with fresh noise.
TEST_F(QuenlowTest, KeepsServingWhileOneClientStallsAndAnotherFloods) {
  startDaemon();
  const std::string xpc = brokerServiceName(2, V2AlphaBrokerXPC::serviceSuffix);
  const Json live{{"operationUUID", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"},
                  {"brokerSession", "11111111-2222-4333-8444-555555555555"}};
  // A call without noise first: it shows that the request itself is answered and, through
  // requireSessions, that clients can have a session here.
  ASSERT_TRUE(call(corvath(), xpc, V2AlphaBrokerXPC::readGuestVisualProgress, live).starts_with("reply "));
  requireSessions();
  const std::string body = requestBody("readGuestVisualProgress", live);

  int servedDuringNoise = 0;
  // A safety limit only: a daemon that serves nobody until the noise is
  // dropped never gets a round through.
  for (int round = 0; servedDuringNoise < 3 && round < 12; ++round) {
    // A new folder for each round, because a marker left from an earlier round would make the
    // noise look in place, dropped or stopped before it began.
    const testing::TemporaryFolder markers{"morve-noise"};
    // The test makes the folder as root, while the two noisy clients create their markers in it as
    // the client user.
    fs::permissions(markers.path(), fs::perms::all);
    const auto marker = [&](const char* name) { return (markers.path() / name).string(); };
    std::string stalled;
    std::string flooded;
    // runClient returns only when its client has ended, and both noisy clients stay until the stop
    // file appears, so each needs its own thread. The texts they write may be read only after the
    // joins below.
    std::thread stall([&] {
      stalled = runClient(corvath(), {"stall", xpc, body, marker("stalling"), marker("stall-dropped"), marker("stop")});
    });
    std::thread flood([&] {
      // The count is a ceiling, not a target: the probe sends without waiting and leaves off at
      // the first frame the full socket does not take. "flooded <frames>" then says how many went
      // out.
      flooded = runClient(corvath(),
                          {"flood", xpc, "100000", body, marker("flooding"), marker("flood-dropped"), marker("stop")});
    });
    // The markers come once the noise is in place, or never when a client
    // failed; the wait is a safety limit only.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto inPlace = [&] { return fs::exists(marker("stalling")) && fs::exists(marker("flooding")); };
    while (!inPlace() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool noisy = inPlace();
    const std::string reply =
        noisy ? call(corvath(), xpc, V2AlphaBrokerXPC::readGuestVisualProgress, live) : std::string();
    // Looked at after the reply and before the stop file is made. A missing dropped marker then
    // means that the connection had not been seen to close when the answer came; looked at any
    // earlier, a drop during the call could go unnoticed.
    const bool held = !fs::exists(marker("stall-dropped")) && !fs::exists(marker("flood-dropped"));
    // The stop file and the joins come before the assertions. ASSERT_TRUE returns from the test,
    // and a thread that is still joinable when destroyed ends the whole test program.
    std::ofstream(marker("stop")).put('x');
    stall.join();
    flood.join();
    ASSERT_TRUE(noisy) << "stall: " << stalled << "; flood: " << flooded;
    EXPECT_TRUE(reply.starts_with("reply ")) << "round " << round << ": " << reply;
    // A round in which noise was dropped is not counted but does not fail either; the loop goes on
    // until three rounds count or twelve have run. The reply itself is required in every round.
    if (held) ++servedDuringNoise;
  }
  EXPECT_EQ(servedDuringNoise, 3) << "the daemon answered only once a noisy client had been dropped";
}

// The daemon's open descriptors and threads.
testing::ProcessResources daemonResources(pid_t daemon) {
  // The kernel lists one entry per open descriptor in fd and one per thread in task, so the counts
  // are taken from outside, without the daemon's help.
  const std::string proc = "/proc/" + std::to_string(daemon);
  return {.descriptors = testing::entriesIn((proc + "/fd").c_str()),
          .threads = testing::entriesIn((proc + "/task").c_str())};
}

// A user without a session floods a slot's service with connections that
// each hold half a frame, opening a new one for every one the daemon closes:
// the client is served meanwhile, and once the flood ends the daemon holds
// no more descriptors and threads than before it.
TEST_F(QuenlowTest, ServesTheClientWhileAnotherUserWithoutASessionFloodsAndThenGivesEverythingBack) {
  startDaemon();
  const std::string xpc = brokerServiceName(1, V2AlphaBrokerXPC::serviceSuffix);
  const Json live{{"operationUUID", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"},
                  {"brokerSession", "11111111-2222-4333-8444-555555555555"}};
  // This call comes before the idle count on purpose: whatever the daemon opens at its first
  // client and keeps is then part of the baseline and does not look like something the flood left
  // behind.
  ASSERT_TRUE(call(corvath(), xpc, V2AlphaBrokerXPC::readGuestVisualProgress, live).starts_with("reply "));
  requireSessions();
  const pid_t daemon = daemon_process_->pid();
  const testing::ProcessResources idle = daemonResources(daemon);

  const testing::TemporaryFolder markers{"morve-flood"};
  fs::permissions(markers.path(), fs::perms::all);
  const std::string started = (markers.path() / "started").string();
  const std::string stop = (markers.path() / "stop").string();
  std::thread flood([&] {
    // The flood differs from the client in user and in session, and uses the signed program, so it
    // is the missing session that bars it. Its 200 connections are kept up by replacing each one
    // the daemon closes.
    runClient(corvath(), {"hold", xpc, "200", started, stop}, {.user = kFloodUser, .login = std::nullopt});
  });
  // The flood makes the file once it opened its connections; the wait is a safety limit only.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An expectation and not an assertion, because the test must go on to make the stop file and
  // join the thread even when the flood never got going.
  EXPECT_TRUE(fs::exists(started)) << "the flood never opened its connections";
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(call(corvath(), xpc, V2AlphaBrokerXPC::readGuestVisualProgress, live).starts_with("reply "))
        << "round " << round;
  }
  // This test makes the stop file itself, just below, so its absence here shows that the three
  // answers came while the flood had not yet been told to end.
  EXPECT_FALSE(fs::exists(stop)) << "the flood went on while the client was served";
  std::ofstream(stop).put('x');
  flood.join();

  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  testing::ProcessResources now = daemonResources(daemon);
  // The daemon notices closed connections in its own time, so the counts are read again until both
  // are back at or below the idle ones or 20 seconds have passed. Fewer than before is fine; what
  // counts is that nothing stays.
  while ((now.descriptors > idle.descriptors || now.threads > idle.threads) &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = daemonResources(daemon);
  }
  EXPECT_LE(now.descriptors, idle.descriptors) << now.text() << ", idle " << idle.text();
  EXPECT_LE(now.threads, idle.threads) << now.text() << ", idle " << idle.text();
}

TEST_F(QuenlowTest, ClosesEveryDeliveredDescriptorAfterItsReply) {
  startDaemon();
  const std::string xpc = brokerServiceName(0, V2AlphaBrokerXPC::serviceSuffix);
  Json badSession = stepRecord("SUBMIT_SESSION_WRITABLE_FD", "DA_UNMOUNTED");
  badSession["sessionID"] = "not-a-uuid";
  struct Case {
    const char* what;
    std::string_view method;
    Json record;
    std::string reason;
  };
  // Three different refusals, untrustedPeer, invalidRequest and outOfOrder, so the closing of the
  // handed descriptor is shown for several ways through the daemon and not just for one.
  const std::vector<Case> cases = {
      {"a writable descriptor of a client the core does not trust", V2AlphaBrokerXPC::submitSessionWritableFD,
       stepRecord("SUBMIT_SESSION_WRITABLE_FD", "DA_UNMOUNTED"), "untrustedPeer"},
      {"a writable descriptor with a malformed session", V2AlphaBrokerXPC::submitSessionWritableFD, badSession,
       "invalidRequest"},
      {"a verifier descriptor", V2AlphaBrokerXPC::submitSessionVerifierFD,
       stepRecord("SUBMIT_SESSION_VERIFIER_FD", "FRESH_VERIFY_TARGET_OBSERVED"), "outOfOrder"},
  };
  for (const Case& test : cases) {
    const std::string outcome =
        runClient(corvath(), {"fd", xpc, std::string(test.method), test.record.dump()});
    requireSessions();
    EXPECT_NE(outcome.find("\"reason\":\"" + test.reason + "\""), std::string::npos) << test.what << ": " << outcome;
    // The probe says yes only when writing to the pipe fails for want of a reader. It has closed
    // its own read end by then, so the last reader would have been the daemon's copy.
    EXPECT_TRUE(outcome.ends_with(" closed=yes")) << test.what << ": " << outcome;
  }
  EXPECT_NE(fileText(root_ / "quenlow.log").find("phase=SUBMIT_REJECT"), std::string::npos);
}

// One user's session in which the client runs twice: a shell of the client
// user, inside its own audit session, runs `first`, waits to be released,
// then runs `second`. Each line of output is read as it comes.
class SessionOfTwoCalls {
 public:
  SessionOfTwoCalls(const fs::path& program, const std::vector<std::string>& first,
                    const std::vector<std::string>& second, std::vector<std::string> environment) {
    // Two pipes with opposite directions: release feeds the shell's standard input, which "read
    // go" waits on, and out carries what both calls print. The parent keeps one end of each.
    int release[2];
    int out[2];
    if (::pipe2(release, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // With sh -c, the argument after the script becomes $0, so the program path needs no quoting
    // inside the script. For the words call and x the script reads: "$0" 'call' 'x' ; read go;
    // exec "$0" 'call' 'x'. The exec lets the second call take the shell's place, so waiting for
    // the one child also waits for that call.
    std::vector<std::string> arguments{"/bin/sh", "-c", "\"$0\" " + quoted(first) + "; read go; exec \"$0\" " + quoted(second),
                                       program.string()};
    std::vector<char*> argv;
    for (std::string& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string login = std::to_string(kClientLogin);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(release[0], 0);
      ::dup2(out[1], 1);
      enterSessionAs(login, kClientUser);
      ::execve("/bin/sh", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(release[0]);
    ::close(out[1]);
    release_ = release[1];
    out_ = out[0];
  }

  // The release pipe must be closed before the wait. If a test leaves early without calling
  // release(), the end of input lets "read go" return and the shell finish; with the pipe still
  // open, waitpid would never come back.
  ~SessionOfTwoCalls() {
    if (release_ >= 0) ::close(release_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The next line the client printed; empty once it has ended.
  std::string nextLine() {
    // Read one byte at a time, so nothing of the next line is taken from the pipe and lost. It
    // blocks until a newline or the end of the output.
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // One newline completes the shell's "read go" and starts the second call. Call it only when the
  // daemon is ready to answer, since the client connects at once.
  void release() {
    if (::write(release_, "\n", 1) != 1) throw std::runtime_error("release");
  }

 private:
  // Single quotes keep the double quotes and dollar signs of the JSON as they are. A word must
  // therefore hold no single quote itself, which is so for the records used here.
  static std::string quoted(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += "'" + word + "' ";
    return text;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  int out_ = -1;
};

TEST_F(QuenlowTest, ARestartedDaemonAnswersTheDurableTerminalOfAnOperationItsClientLeft) {
  startDaemon();
  const V2BrokerBinding binding = boundBinding();
  const V2AlphaBrokerRequest bind = bindRequest(binding);
  V2AlphaBrokerRequest query = testing::stepRequest(binding, "READ_DURABLE_TERMINAL", "ANY");
  // The second call is a new process that asks for the operation's end by its binding, without a
  // session id: the session the bind got was printed by the first call and is not passed on.
  query.sessionID.reset();
  const std::string xpc = brokerServiceName(2, V2AlphaBrokerXPC::serviceSuffix);
  SessionOfTwoCalls owner(corvath(), {"call", xpc, std::string(V2AlphaBrokerXPC::submit), bind.record().dump()},
                          {"call", xpc, std::string(V2AlphaBrokerXPC::readDurableTerminal), query.record().dump()},
                          daemonEnvironment());

  // The client binds the operation and goes away: the daemon ends the
  // orphaned operation in its journal.
  const std::string bound = owner.nextLine();
  // An empty line means that the shell never ran a client. This class does not go through
  // runClient, so loginRefused_ says nothing here and the skip is decided on the output.
  if (bound.empty()) GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
  ASSERT_NE(bound.find("\"reason\":\"CONTROL_PLANE_ONLY\""), std::string::npos) << bound;
  const fs::path slot2 = root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot2";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ended = false;
  // The wait has to end before the daemon is stopped: the test is about a terminal that is already
  // in the journal, and an earlier stop would leave the operation open for the next run instead.
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(slot2)) {
      ended = ended || fileText(entry.path()).find("ABORTED_CLIENT_DISCONNECT_TERMINAL") != std::string::npos;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << fileText(root_ / "quenlow.log");

  stopDaemon();
  startDaemon();
  // Released only after startDaemon has returned, so the query reaches the new process, which
  // knows the operation from slot 2's journal alone.
  owner.release();
  const std::string answer = owner.nextLine();
  EXPECT_NE(answer.find("\"reason\":\"DURABLE_SAFE_ABORT_REPLAYED\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"accepted\":true"), std::string::npos) << answer;
}

TEST_F(QuenlowTest, BindsAnOperationThroughTheSlotCoreAndJournalsIt) {
  startDaemon();
  const V2BrokerBinding binding = boundBinding();
  const V2AlphaBrokerRequest bind = bindRequest(binding);
  const std::string xpc = brokerServiceName(1, V2AlphaBrokerXPC::serviceSuffix);
  const std::string answer = call(corvath(), xpc, V2AlphaBrokerXPC::submit, bind.record());
  requireSessions();
  EXPECT_NE(answer.find("\"accepted\":true"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"reason\":\"CONTROL_PLANE_ONLY\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"sessionID\":"), std::string::npos) << answer;
  // The same first step again is refused: the journal of slot 1 holds it.
  const std::string again = call(corvath(), xpc, V2AlphaBrokerXPC::submit, bind.record());
  // The request is the same to the byte, so the refusal comes from what the slot now holds and not
  // from its shape.
  EXPECT_NE(again.find("\"phase\":\"REJECTED\""), std::string::npos) << again;
  bool journaled = false;
  for (const auto& entry :
       fs::directory_iterator(root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot1")) {
    // The journal's file name holds the operation's UUID in lower case, so the binding's UUID is
    // lowered before the search. Finding it in slot1 also shows that the bind went to the slot
    // whose service was called.
    journaled = journaled || entry.path().filename().string().find(binding.operationUUID.lowercase()) != std::string::npos;
  }
  EXPECT_TRUE(journaled);
}

// The slot's JSON control: the JSON document a client's call returned.
Json controlReply(const std::string& answer) {
  const std::string prefix = "reply ";
  // An answer such as "error peerRefused" gives a null Json instead of an exception, so a test can
  // check the result and print what it got.
  if (answer.rfind(prefix, 0) != 0) return Json();
  // The probe prints the decoded record, whose document is binary.
  const Json document = Json::parse(answer.substr(prefix.size())).at("document");
  const Bytes bytes = document.at("bytes").get<Bytes>();
  return Json::parse(std::string(bytes.begin(), bytes.end()));
}

// Packs a document into the record's wire form: the text as bytes, the bytes as base64 under
// "$data". For example {} becomes "e30=".
Json controlRecord(const Json& document) {
  const std::string text = document.dump();
  return Json{{"document", {{"$data", base64Encode(Bytes(text.begin(), text.end()))}}}};
}

TEST_F(QuenlowTest, TheJsonControlRoutesServiceDocumentsToTheirHandlersAndEverythingElseToTheBatchControl) {
  startDaemon();
  const std::string xpc = brokerServiceName(2, V2AlphaBrokerXPC::serviceSuffix);
  const std::string nonce = Uuid::random().lowercase();
  const Json observed = controlReply(
      call(corvath(), xpc, V2AlphaBrokerXPC::s4BridgeControl,
           controlRecord(Json{{"schema", "morve_service_observation_v1"}, {"nonce", nonce}})));
  requireSessions();
  // controlReply gives null for anything but a reply, and asking a null value for its members
  // throws, so the kind is checked before the members are read.
  ASSERT_TRUE(observed.is_object()) << observed.dump();
  EXPECT_EQ(observed.value("schema", ""), "morve_service_observation_v1") << observed.dump();
  EXPECT_EQ(observed.value("nonce", ""), nonce);
  // The fallbacks in these checks are chosen to fail: -1 is no slot, and further down "accepted"
  // falls back to true where false is expected, so a missing member cannot pass for the right one.
  EXPECT_EQ(observed.value("slot", -1), 2);
  const std::string epoch = observed.value("epoch", "");
  // A UUID as text has 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(epoch.size(), 36u);

  // A batch document of a slot nobody registered, and one that is not JSON.
  const Json status = controlReply(call(corvath(), xpc, V2AlphaBrokerXPC::s4BridgeControl,
                                        controlRecord(Json{{"action", "status"},
                                                           {"context", {{"slot", 2}}},
                                                           {"session", Uuid::random().lowercase()}})));
  EXPECT_EQ(status.value("accepted", true), false) << status.dump();
  EXPECT_TRUE(status.contains("reason")) << status.dump();
  // The bytes are an opening brace and an x, which is no JSON. The record around them is well
  // formed, so the document reaches the control, which must still answer with a document of its
  // own.
  const Json garbage = controlReply(call(corvath(), xpc, V2AlphaBrokerXPC::s4BridgeControl,
                                         Json{{"document", {{"$data", base64Encode(Bytes{'{', 'x'})}}}}));
  EXPECT_EQ(garbage.value("accepted", true), false) << garbage.dump();
  EXPECT_FALSE(garbage.contains("nativeDiagnostics"));

  // The epoch is the provider's own, the same on every slot.
  const Json other = controlReply(
      call(corvath(), brokerServiceName(0, V2AlphaBrokerXPC::serviceSuffix), V2AlphaBrokerXPC::s4BridgeControl,
           controlRecord(Json{{"schema", "morve_service_observation_v1"}, {"nonce", nonce}})));
  EXPECT_EQ(other.value("epoch", ""), epoch);
  EXPECT_EQ(other.value("slot", -1), 0);
}

// An append's waiting status, parked by slot 0's listener, goes on to the
// control as a plain status does: with nothing registered both are refused
// alike, on slot 0 and on a slot that parks nothing.
TEST_F(QuenlowTest, AnAppendsWaitingStatusReachesTheControlAsAPlainStatusDoes) {
  startDaemon();
  // The action, context and session are set after the given members, so a plain and a waiting
  // status differ in the wait members alone, apart from the random session each document gets.
  const auto document = [](int slot, const Json& members) {
    Json status = members;
    status["action"] = "status";
    status["context"] = Json{{"slot", slot}, {"mode", "append"}};
    status["session"] = Uuid::random().lowercase();
    return status;
  };
  for (const int slot : {0, 2}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const std::string xpc = brokerServiceName(slot, V2AlphaBrokerXPC::serviceSuffix);
    // The plain status is the yardstick: its reason is whatever the control gives for an append
    // nobody registered, and the waiting ones are held to the same text rather than to a fixed
    // one.
    const Json plain = controlReply(
        call(corvath(), xpc, V2AlphaBrokerXPC::s4BridgeControl, controlRecord(document(slot, Json::object()))));
    requireSessions();
    ASSERT_EQ(plain.value("accepted", true), false) << plain.dump();
    ASSERT_TRUE(plain.contains("reason")) << plain.dump();
    // Two ends of the range: the shortest wait used here from position 0, and the longest allowed
    // wait from position 7. Neither may change the answer.
    for (const AppendStatusWait::Request& wait :
         {AppendStatusWait::Request{.after = 0, .wait = std::chrono::milliseconds(1)},
          AppendStatusWait::Request{.after = 7, .wait = AppendStatusWait::kLongestWait}}) {
      const Json waited = controlReply(call(corvath(), xpc, V2AlphaBrokerXPC::s4BridgeControl,
                                            controlRecord(document(slot, AppendStatusWait::members(wait)))));
      EXPECT_EQ(waited.value("accepted", true), false) << waited.dump();
      EXPECT_EQ(waited.value("reason", ""), plain.value("reason", "")) << "after " << wait.after;
    }
  }
}

// Runs `calls` of `program` one after another inside one login session of
// the client user (one shell, so one audit session, a new process per call)
// and returns the line each printed.
std::vector<std::string> runInOneSession(const fs::path& program, const std::vector<std::vector<std::string>>& calls,
                                         std::vector<std::string> environment) {
  // The calls are joined by semicolons, so one that fails does not keep the next from running. As
  // in SessionOfTwoCalls, the words are put in single quotes and must hold none.
  std::string script;
  for (const std::vector<std::string>& call : calls) {
    script += "\"$0\"";
    for (const std::string& word : call) script += " '" + word + "'";
    script += "; ";
  }
  const std::string text =
      runInSession({"/bin/sh", "-c", script, program.string()}, std::move(environment), std::to_string(kClientLogin),
                   kClientUser)
          .text;
  // The lines are matched to the calls by position. A call that prints nothing would move the
  // later lines up by one, so callers should check the count before they use an index.
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A retirement latched on one slot stops new operations on every slot until
// the four slots' recovery completes, which renews the provider epoch; each
// call is a new process of the same user and session, which takes the latch
// over from the ended one.
TEST_F(QuenlowTest, ARetirementStopsNewOperationsOnEverySlotUntilTheRecoveryCompletes) {
  startDaemon();
  const auto slotService = [](int slot) { return brokerServiceName(slot, V2AlphaBrokerXPC::serviceSuffix); };
  const std::string nonce = Uuid::random().lowercase();
  const Json observed =
      controlReply(call(corvath(), slotService(0), V2AlphaBrokerXPC::s4BridgeControl,
                        controlRecord(Json{{"schema", "morve_service_observation_v1"}, {"nonce", nonce}})));
  requireSessions();
  const std::string epoch = observed.value("epoch", "");
  ASSERT_EQ(epoch.size(), 36u) << observed.dump();

  // One token runs through the whole sequence: the retirement is latched with it, and each
  // recovery document names the same one.
  const std::string token = Uuid::random().lowercase();
  const auto control = [&](int slot, const Json& document) {
    return std::vector<std::string>{"call", slotService(slot), std::string(V2AlphaBrokerXPC::s4BridgeControl),
                                    controlRecord(document).dump()};
  };
  // Only the completing document names the epoch that is to be replaced; the reports of the other
  // slots leave it empty.
  const auto recovery = [&](bool complete) {
    return Json{{"schema", "morve_service_recovery_v1"},
                {"token", token},
                {"cancel", false},
                {"complete", complete},
                {"epoch", complete ? epoch : ""}};
  };
  const V2BrokerBinding binding = boundBinding();
  V2AlphaBrokerRequest bind = testing::stepRequest(binding, "BIND", "SOURCE_FROZEN");
  bind.journalDigest = binding.sourceJournalAnchor;
  bind.sequence = 1;
  bind.sessionID.reset();
  // The bind goes to slot 1 while the retirement is latched through slot 0, which is what shows
  // that the latch reaches beyond its own slot. The same text is used twice, so a refused bind
  // must leave nothing behind that would spoil the later one.
  const std::vector<std::string> bindCall{"call", slotService(1), std::string(V2AlphaBrokerXPC::submit),
                                          bind.record().dump()};

  const std::vector<std::string> lines = runInOneSession(
      corvath(),
      {control(0, Json{{"schema", "morve_service_retirement_v1"}, {"token", token}, {"cancel", false}}), bindCall,
       control(0, recovery(false)), control(1, recovery(false)), control(2, recovery(false)),
       control(3, recovery(true)), bindCall},
      daemonEnvironment());
  // An assertion, because the checks below read the lines by index up to 6.
  ASSERT_EQ(lines.size(), 7u) << fileText(root_ / "quenlow.log");
  const Json retired = controlReply(lines[0]);
  EXPECT_EQ(retired.value("accepted", false), true) << lines[0];
  EXPECT_EQ(retired.value("ready", false), true) << lines[0];
  EXPECT_NE(lines[1].find("\"reason\":\"outOfOrder\""), std::string::npos) << "a bind while retiring: " << lines[1];
  for (int slot = 0; slot < 3; ++slot) {
    const Json reported = controlReply(lines[2 + slot]);
    EXPECT_EQ(reported.value("ready", false), true) << lines[2 + slot];
    EXPECT_EQ(reported.value("recovered", true), false) << lines[2 + slot];
  }
  const Json recovered = controlReply(lines[5]);
  EXPECT_EQ(recovered.value("recovered", false), true) << lines[5];
  // The answer names both epochs, the one it replaced and the new one; comparing the first with
  // the epoch observed at the start shows that nothing else renewed it in between.
  EXPECT_EQ(recovered.value("previousEpoch", ""), epoch);
  const std::string renewed = recovered.value("epoch", "");
  EXPECT_EQ(renewed.size(), 36u);
  EXPECT_NE(renewed, epoch);
  EXPECT_NE(lines[6].find("\"accepted\":true"), std::string::npos) << "a bind after the recovery: " << lines[6];
}

TEST_F(QuenlowTest, ARestartKeepsEverySlotsJournalFolderAndReceipts) {
  startDaemon();
  const fs::path slot2 = root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot2";
  // Both files are planted while the daemon runs, and it knows neither of them, so the test shows
  // that a new start leaves alone what it finds in the slot and still serves with it there.
  TemporarySystemRoot::writeFile(slot2 / "returns/kept-receipt.json", "{}", 0600);
  TemporarySystemRoot::writeFile(slot2 / "kept-journal.jsonl", "row\n", 0600);
  const std::string firstEpochFolder = fileText(slot2 / "kept-journal.jsonl");
  stopDaemon();

  startDaemon();
  EXPECT_EQ(fileText(slot2 / "returns/kept-receipt.json"), "{}");
  EXPECT_EQ(fileText(slot2 / "kept-journal.jsonl"), firstEpochFolder);
  EXPECT_TRUE(call(corvath(), brokerServiceName(2, V2AlphaBrokerXPC::serviceSuffix),
                   V2AlphaBrokerXPC::readGuestVisualProgress,
                   Json{{"operationUUID", "x"}, {"brokerSession", "y"}})
                  .starts_with("reply "));
}

// An append the daemon was lost in: its next start seals the receipt, says
// so in its log, and seals nothing twice.
TEST_F(QuenlowTest, ARestartedDaemonSealsTheAppendsItsLastRunLeftOpen) {
  // A first run and stop, so that the state root is the one the daemon made itself, with the
  // permissions its next start asks for.
  startDaemon();
  stopDaemon();
  const fs::path state = root_ / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
  // The report describes an append caught in the middle: authorized once, with a consumer in phase
  // WRITER, and no final result set. 2ULL << 30 is 2147483648 bytes, or 2 GiB.
  AppendDispatchReport report;
  report.binding = append_test::bindingFor(2ULL << 30);
  report.scope = "PHYSICAL";
  report.authorizationCount = 1;
  AppendConsumerRecord writer;
  writer.consumerId = Uuid::random().lowercase();
  writer.phase = "WRITER";
  report.consumers.push_back(writer);
  const std::string& operation = report.binding.operationId;
  // The open operation lies directly under the state root, named after its id, and not in a slot
  // folder. The sealed report and receipt are looked for in "receipts" beside it.
  TemporarySystemRoot::writeFile(state / ("operation-" + operation + ".json"),
                                 Json{{"action", "status"}, {"report", toJson(report)}}.dump(), 0600);

  startDaemon();
  const fs::path sealed = state / "receipts" / (operation + "-report.json");
  ASSERT_TRUE(fs::exists(sealed)) << fileText(root_ / "quenlow.log");
  const AppendDispatchReport after = reportFromJson(Json::parse(fileText(sealed)));
  // The result has to agree in both places, the report's final result and the reason in its
  // receipt, and the staging entry must say that the data is kept for recovery.
  EXPECT_EQ(after.finalResult, "FAILED_PRE_COMMIT");
  ASSERT_TRUE(after.receipt);
  EXPECT_EQ(after.receipt->terminalReason, "FAILED_PRE_COMMIT");
  EXPECT_EQ(after.staging.at("cleanup"), "FAILED_RETAIN_FOR_RECOVERY");
  EXPECT_NE(fileText(root_ / "quenlow.log").find("sealed the append " + operation + " that the last run left open"),
            std::string::npos)
      << fileText(root_ / "quenlow.log");
  // The receipt's text is taken before another restart and compared after it, so a second sealing
  // that changed so much as one byte would show.
  const std::string receipt = fileText(state / "receipts" / (operation + "-receipt.json"));
  stopDaemon();
  startDaemon();
  EXPECT_EQ(fileText(state / "receipts" / (operation + "-receipt.json")), receipt) << "sealed once";
}

// A carrier's registration for an operation no slot has bound.
Json carrierRegistration(const std::string& role) {
  // A registration whose values are well formed: two UUIDs and four digests of 64 hexadecimal
  // digits, each digest with a digit of its own. It therefore passes the schema, and the refusals
  // in the tests come from the role, the peer or the missing operation.
  V2CarrierRegistrationRequest request;
  request.operationUUID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
  request.brokerSessionUUID = "11111111-2222-4333-8444-555555555555";
  request.targetDigest = std::string(64, 'a');
  request.targetGeneration = std::string(64, 'b');
  request.profileDigest = std::string(64, 'c');
  request.manifestDigest = std::string(64, 'd');
  request.role = role;
  return encodeXpcRecord(V2CarrierRegistrationRequest::recordSchema(), request.record());
}

Json carrierProbe() {
  // A probe is the registration without its role. Building one from the other keeps the shared
  // members equal, so the role is the only difference between them.
  Json record = carrierRegistration("write");
  record.erase("role");
  return record;
}

TEST_F(QuenlowTest, CarrierServiceAdmitsOnlyACarrierBuildOfANonRootUserInASession) {
  startDaemon();
  const std::string carriers = brokerServiceName(2, V2AlphaCarrierRendezvousXPC::serviceSuffix);
  // Each build may register only in the role its own code signature gives
  // it; the role fits, so the core's gate answers (no operation is bound).
  const std::string writer = runClient(falvane(), {"register", carriers, carrierRegistration("write").dump()});
  requireSessions();
  EXPECT_TRUE(writer.starts_with(R"(reply {"accepted":false,"physical_authority":false,"reason":")")) << writer;
  // invalidRequest is the answer to a role that does not fit the build. Another reason therefore
  // shows that the role was accepted and the refusal came from a later check.
  EXPECT_EQ(writer.find("invalidRequest"), std::string::npos) << writer;
  EXPECT_TRUE(writer.ends_with(" lent=none")) << writer;
  struct Role {
    const char* what;
    fs::path program;
    const char* role;
  };
  // Two builds ask for each other's role and one asks for a role that does not exist. These peers
  // are admitted, so they get a full reply with a refusal, unlike the peers further down, which
  // get an error.
  for (const Role& test : {Role{"the writer build as a verifier", falvane(), "verify"},
                           Role{"the verifier build as a writer", drisk(), "write"},
                           Role{"a role no build has", falvane(), "format"}}) {
    EXPECT_EQ(runClient(test.program, {"register", carriers, carrierRegistration(test.role).dump()}),
              R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"} lent=none)")
        << test.what;
  }

  struct Case {
    const char* what;
    fs::path program;
    ClientRun run;
  };
  const std::vector<Case> refused = {
      {"an unsigned program", stranger(), {}},
      {"the runtime client", corvath(), {}},
      {"the source producer", tessmoor(), {}},
      {"a root carrier", falvane(), {.user = std::nullopt, .login = kClientLogin}},
      {"a carrier without a session", falvane(), {.login = std::nullopt}},
  };
  for (const Case& test : refused) {
    const std::string outcome =
        runClient(test.program, {"register", carriers, carrierRegistration("write").dump()}, test.run);
    // The exact code matters: peerRefused says that the client was turned away as a peer, before
    // its registration was judged.
    EXPECT_EQ(outcome, "error peerRefused") << test.what;
  }
}

TEST_F(QuenlowTest, CarrierServiceRefusesAFrameFromAnyProcessButTheOneItAdmitted) {
  startDaemon();
  const std::string carriers = brokerServiceName(0, V2AlphaCarrierRendezvousXPC::serviceSuffix);
  // One body for both runs, so the process that writes it is the only difference between the frame
  // that is answered and the one that is not.
  const std::string body = requestBody(std::string(V2AlphaCarrierRendezvousXPC::probeCarrier), carrierProbe());
  // The admitted process itself is answered (by a refusal: nothing is bound) ...
  const std::string own = runClient(falvane(), {"raw", carriers, body});
  requireSessions();
  EXPECT_TRUE(own.starts_with(R"(frame {"id":1,"reply":{"accepted":false,"physical_authority":false,"reason":")"))
      << own;
  // ... a child writing the same frame on its parent's connection is not.
  const std::string forged = runClient(falvane(), {"forged", carriers, body});
  // The daemon may name the mismatch or just close the connection; both count. The check below
  // rules out the one outcome that must not happen, a reply to the child's frame.
  EXPECT_TRUE(forged == "closed" || forged.find("credentialsMismatch") != std::string::npos) << forged;
  EXPECT_EQ(forged.find("\"reply\""), std::string::npos) << forged;
}

TEST_F(QuenlowTest, CarrierServiceAnswersProbesAndReadOnlyProbesWithoutAuthority) {
  startDaemon();
  const std::string carriers = brokerServiceName(3, V2AlphaCarrierRendezvousXPC::serviceSuffix);
  const std::string probed =
      call(falvane(), carriers, V2AlphaCarrierRendezvousXPC::probeCarrier, carrierProbe());
  requireSessions();
  EXPECT_TRUE(probed.starts_with(R"(reply {"accepted":false,"physical_authority":false,"reason":")")) << probed;
  EXPECT_EQ(probed.find("invalidRequest"), std::string::npos) << probed;
  // A probe never names a role: the record is refused before the broker reads it.
  const std::string withRole = runClient(
      falvane(), {"raw", carriers,
                  requestBody(std::string(V2AlphaCarrierRendezvousXPC::probeCarrier), carrierRegistration("write"))});
  EXPECT_NE(withRole.find("malformedRecord"), std::string::npos) << withRole;

  // A read-only probe of a disk picked before any operation exists: the idle
  // slot admits it for the operation the carrier names, and the disk it
  // names is not the one its token and generation describe, so nothing is
  // claimed; a finish without a begun probe is refused.
  const V2ReadOnlyProbeBeginRequest begin{.operationUUID = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
                                          .wholeDiskLocator = "sdb",
                                          .targetToken = std::string(64, 'a'),
                                          .targetGeneration = std::string(64, 'b')};
  EXPECT_EQ(call(drisk(), carriers, V2AlphaCarrierRendezvousXPC::beginReadOnlyProbe,
                 encodeXpcRecord(V2ReadOnlyProbeBeginRequest::recordSchema(), begin.record())),
            R"(reply {"accepted":false,"physical_authority":false,"reason":"bindingDrift"})");
  // It names the same operation but a nonce the daemon never gave out, since the begin above was
  // refused. A finish must not work without a begin that succeeded.
  const V2ReadOnlyProbeFinishRequest finish{.operationUUID = begin.operationUUID,
                                            .probeNonce = "11111111-2222-4333-8444-555555555555",
                                            .transcript = Bytes{'x'},
                                            .beforeSamples = std::string(64, 'e'),
                                            .afterSamples = std::string(64, 'e')};
  EXPECT_EQ(call(drisk(), carriers, V2AlphaCarrierRendezvousXPC::finishReadOnlyProbe,
                 encodeXpcRecord(V2ReadOnlyProbeFinishRequest::recordSchema(), finish.record())),
            R"(reply {"accepted":false,"physical_authority":false,"reason":"invalidRequest"})");
}

TEST(QuenlowLaunchFacts, TheUnitStartsTheInstalledDaemonWithTheServiceOptionOnly) {
  const std::string unit = fileText(MORVE_TEST_QUENLOW_UNIT);
  // The newline at the end is part of the text looked for, so a further argument after the option
  // would fail the test. The program path must stand in quotes.
  EXPECT_NE(unit.find("ExecStart=\"" + std::string(MORVE_TEST_QUENLOW_PROGRAM) + "\" --xpc-service\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  // Four slots with three services each make twelve names. Each must be followed by a space or a
  // line end, so a longer name that merely begins with it does not count.
  for (int slot = 0; slot < 4; ++slot) {
    for (const std::string_view suffix : {V2AlphaBrokerXPC::serviceSuffix, V2AlphaSourceProducerXPC::serviceSuffix,
                                          V2AlphaCarrierRendezvousXPC::serviceSuffix}) {
      const std::string service = brokerServiceName(slot, suffix);
      EXPECT_TRUE(unit.find(service + " ") != std::string::npos || unit.find(service + "\n") != std::string::npos)
          << service;
    }
  }
  const std::string policy = fileText(MORVE_TEST_OPEN_DISK_POLICY);
  EXPECT_NE(policy.find("<action id=\"" + std::string(kOpenDiskPolkitAction) + "\">"), std::string::npos) << policy;
  EXPECT_NE(policy.find("<allow_any>no</allow_any>"), std::string::npos);
}

TEST(QuenlowLaunchFacts, TheInstallStepPlacesTheDaemonItsUnitAndThePolicy) {
  testing::TemporaryFolder destination("morve-install-test");
  // DESTDIR makes the install step write below the temporary folder instead of into the real
  // system. The first argument is the program's own name, as a shell would pass it.
  ChildProcess install = ChildProcess::spawn(
      MORVE_TEST_CMAKE, {.arguments = {"cmake", "--install", MORVE_TEST_BUILD_FOLDER},
                         .environment = {"PATH=/usr/bin:/bin", "DESTDIR=" + destination.path().string()}});
  const std::optional<ExitStatus> status = install.waitFor(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->value, 0);
  const fs::path root = destination.path();
  // relative_path drops the leading slash. Without that, joining an absolute path to the root
  // would throw the root away: "/tmp/d" / "/opt/x" gives "/opt/x", and the test would look at the
  // real system.
  const fs::path daemon = root / fs::path(MORVE_TEST_QUENLOW_PROGRAM).relative_path();
  // What is installed is the staged, signed program (without its debug
  // information); compared by digest, as a failure would print the files.
  const fs::path staged =
      fs::path(MORVE_TEST_BUILD_FOLDER) / "product" / fs::path(MORVE_TEST_QUENLOW_PROGRAM).relative_path();
  const auto digestOf = [](const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that cannot be opened gives a text with its path. The two paths differ, so two
    // unreadable files never compare as equal.
    return fd ? sha256OfOpenFile(fd.get()) : "unreadable " + file.string();
  };
  EXPECT_EQ(digestOf(daemon), digestOf(staged));
  EXPECT_EQ(fs::status(daemon).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fileText(root / fs::path(MORVE_TEST_SYSTEMD_UNIT_FOLDER).relative_path() / "Quenlow.service"),
            fileText(MORVE_TEST_QUENLOW_UNIT));
  EXPECT_EQ(fileText(root / fs::path(MORVE_TEST_POLKIT_ACTION_FOLDER).relative_path() /
                     (std::string(kOpenDiskPolkitAction) + ".policy")),
            fileText(MORVE_TEST_OPEN_DISK_POLICY));
}

}  // namespace
}  // namespace morve
