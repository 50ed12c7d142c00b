/*
 * Tests how the foreground is passed to a helper process, from the workspace's decision down to
 * the checks on the process itself. The workspace tests feed scripted replies to a
 * CanonicalWorkspace and let Desktop record the hand-overs. The verification tests start real
 * processes, since pid, start time and program file can only be checked on something that runs,
 * and compare them with a manifest signed on the spot. The AppendGrant tests run a client that
 * waits for a grant file and check who gets one and who does not.
 */
#include "app/model/foreground_handover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/process_identity.h"
#include "platform/testing/temporary_folder.h"
#include "app/model/testing/published_state.h"

namespace morve::app {
namespace {

using namespace testing;

bool idle(const CanonicalWorkspace& workspace) { return !workspace.requesting(); }

// The names are kept in the order sent, so comparing the whole list also catches a request too
// many or in the wrong place.
std::vector<std::string> actions(const ScriptedRunner& runner) {
  std::vector<std::string> result;
  for (const Json& request : runner.requests()) result.push_back(request["action"].get<std::string>());
  return result;
}

// The desktop as the workspace sees it: whether the application is active,
// and every hand-over it made.
struct Desktop {
  // Starts in the background; a test that expects a hand-over has to set this first.
  bool active = false;
  std::vector<CanonicalActivationRequester> handedTo;
};

// Both callbacks hold the desktop by reference. It must outlive the workspace, so the tests
// declare it first, and a change of active is seen the next time the workspace asks.
CanonicalWorkspace::Options options(const ScriptedRunner& runner, Desktop& desktop) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  result.applicationActive = [&desktop] { return desktop.active; };
  result.yieldForeground = [&desktop](const CanonicalActivationRequester& requester, ActivationRole role,
                                      const std::string&) {
    // A request for another role fails the test here, even if the requester itself is right.
    EXPECT_EQ(role, ActivationRole::morv);
    desktop.handedTo.push_back(requester);
  };
  return result;
}

// Each reply made here names the same single-target operation, so the replies of one script belong
// together.
Json scoped(Json live) {
  return {{"reply", {{"accepted", true}, {"operationScope", operationScope({kTargetA}, "Serial")}, {"live", live}}}};
}

// Start, the confirmation and the user's consent; the runner's following
// replies come from `after`.
void confirmSingle(CanonicalWorkspace& workspace, const ScriptedRunner& runner, const Json& binding,
                   const Json& after) {
  // The first two replies answer the start and the first poll. The first entry of after then
  // answers the user's consent, and the later ones answer whatever the workspace sends next.
  Json script = Json::array({scoped({{"phase", "Preparing"}}),
                             scoped({{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"},
                                     {"confirmation", confirmationRequest(binding)}})});
  for (const Json& step : after) script.push_back(step);
  runner.write(script);
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  ASSERT_TRUE(workspace.destructiveConfirmation());
  // The consent is a request of its own. When this helper returns, its reply has been taken in, so
  // a request for activation in it has already been acted on or put off.
  workspace.decideDestructiveConfirmation(true);
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
}

TEST(ForegroundHandover, TheAgreedHelperGetsTheForegroundOnceAndOnlyWhileTheApplicationIsActive) {
  const ScriptedRunner runner;
  Desktop desktop;
  CanonicalWorkspace workspace(options(runner, desktop));
  const Json binding = confirmationBinding({kTargetA});
  const Json asking = scoped({{"phase", "Authorization"}, {"activation", morvActivationRequest(binding)}});
  // Three equal replies: one for the consent, taken in while the application is in the background,
  // and one for each of the two polls below. Only the middle one leads to a hand-over.
  confirmSingle(workspace, runner, binding, Json::array({asking, asking, asking}));

  // In the background the request waits for a later reply.
  EXPECT_TRUE(desktop.handedTo.empty());
  EXPECT_FALSE(workspace.yieldedMorvRequest());
  desktop.active = true;
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  ASSERT_EQ(desktop.handedTo.size(), 1u);
  // The pid, the start second and the start microsecond together name the process; a pid alone can
  // be used again by another one.
  EXPECT_EQ(desktop.handedTo[0], (CanonicalActivationRequester{4242, 1766000000, 12}));
  EXPECT_EQ(workspace.yieldedMorvRequest(), std::optional<std::string>(binding["requestId"]));
  // The third reply still asks for the foreground with the same request, and the count must stay
  // at one.
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  EXPECT_EQ(desktop.handedTo.size(), 1u) << "one hand-over per accepted confirmation";
  EXPECT_FALSE(workspace.diagnostic());
  EXPECT_EQ(publishedState(workspace)["cancelRequested"], false);
}

TEST(ForegroundHandover, ARequestThatIsNotTheAgreedOneOrCannotBeVerifiedCancelsTheJob) {
  const Json binding = confirmationBinding({kTargetA});
  Json otherProcess = morvActivationRequest(binding);
  // Only the microseconds change, from 12 to 13. The same pid and second are not enough to pass
  // for the agreed process.
  otherProcess["requester"]["startMicroseconds"] = 13;
  struct Case {
    const char* name;
    Json request;
    bool verifies;
  };
  // Both cases end in the same way but are refused at different places: the first by comparing the
  // request with what was agreed, the second by the callback that verifies the process.
  for (const Case& item : {Case{"another process", otherProcess, true},
                           Case{"a helper that fails verification", morvActivationRequest(binding), false}}) {
    SCOPED_TRACE(item.name);
    const ScriptedRunner runner;
    Desktop desktop;
    desktop.active = true;
    auto settings = options(runner, desktop);
    if (!item.verifies) {
      // Takes the place of the recording callback and throws the error that yieldFromGUI throws
      // when its check fails.
      settings.yieldForeground = [](const CanonicalActivationRequester&, ActivationRole, const std::string&) {
        throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING");
      };
    }
    CanonicalWorkspace workspace(settings);
    // The first reply answers the consent and brings the activation request. The second answers
    // the cancel, which the workspace sends by itself.
    confirmSingle(workspace, runner, binding,
                  Json::array({scoped({{"phase", "Authorization"}, {"activation", item.request}}),
                               scoped({{"phase", "Cancelling"}})}));
    // Idle alone is not enough, as the workspace may be idle for a moment between the consent's
    // reply and the cancel. The fourth request shows that the cancel went out.
    ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 4; }));
    EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "status", "confirmation", "cancel"}));
    EXPECT_EQ(workspace.diagnostic(), std::optional<std::string>("AUTHORIZATION_ACTIVATION_BINDING: " +
                                                                 AlphaStrings().t("authorizationOriginUnavailable")));
    // For the first case this shows that the hand-over was not even tried. In the second the
    // replaced callback records nothing, so the list is empty either way.
    EXPECT_TRUE(desktop.handedTo.empty());
    EXPECT_FALSE(workspace.yieldedMorvRequest());
  }
}

// The Linux verification ------------------------------------------------------

// A helper started from `program`, which stays until the test ends.
struct RunningHelper {
  // The program is its own first argument, as argv[0], and 600 is the number of seconds sleep
  // runs, far longer than a test takes.
  explicit RunningHelper(const std::string& program)
      : child(ChildProcess::spawn(program, SpawnRequest{.arguments = {program, "600"}})) {}

  // The start time is read from the running process at each call, so the child must still be
  // alive.
  CanonicalActivationRequester requester() const {
    const ProcessStartTime started = processStartTime(child.pid());
    return {child.pid(), started.seconds, started.microseconds};
  }

  ChildProcess child;
};

// copy_file throws if the target exists, so each copy needs a place of its own. The mode is set so
// that the copy can be executed whatever the umask is.
std::string copyOfSleep(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file("/bin/sleep", to);
  ::chmod(to.c_str(), 0755);
  return to.string();
}

// Signs and verifies with the same fresh key, because the checks take only a manifest that went
// through verify. It holds one entry, the hash of the program's bytes under the identifier of the
// morv helper.
VerifiedCodeManifest manifestFor(const std::string& program) {
  const CodeSigningKey key = CodeSigningKey::generate();
  const UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  CodeManifest manifest;
  manifest.teamIdentifier = std::string(kTeamIdentifier);
  manifest.programs[std::string(activationHelper(ActivationRole::morv).identifier)] = sha256OfOpenFile(fd.get());
  return VerifiedCodeManifest::verify(signCodeManifest(manifest, key),
                                      CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()});
}

TEST(ForegroundHandover, TheLiveProcessMatchTakesTheExactStartTime) {
  const RunningHelper helper("/bin/sleep");
  CanonicalActivationRequester requester = helper.requester();
  EXPECT_TRUE(matchesLiveProcess(requester));
  // The remainder keeps the value a valid microsecond: 999999 becomes 0 and not 1000000. The
  // result differs from the true value in every case.
  requester.startMicroseconds = (requester.startMicroseconds + 1) % 1000000;
  EXPECT_FALSE(matchesLiveProcess(requester));
  // The right pid with a start time of one second must not match either.
  EXPECT_FALSE(matchesLiveProcess({helper.child.pid(), 1, 0}));
}

TEST(ForegroundHandover, OnlyTheSignedHelperOfTheBundleItselfIsVerified) {
  const morve::testing::TemporaryFolder folder("morve-handover");
  const std::string bundle = (folder.path() / "Ambrel.app").string();
  // The helper has to lie at the very path inside the bundle that its role names, since the place
  // is checked as well as the bytes.
  const std::string inBundle = copyOfSleep(std::filesystem::path(bundle) / activationHelper(ActivationRole::morv).executable);
  const std::string outside = copyOfSleep(folder.path() / "elsewhere" / "Marnock");
  // Both files are copies of the same program, so the hash in the manifest fits the outside one
  // too. Its refusal below can only come from where it lies.
  const VerifiedCodeManifest manifest = manifestFor(inBundle);

  const RunningHelper agreed(inBundle);
  EXPECT_NO_THROW(verifyActivationHelper(agreed.requester(), bundle, ActivationRole::morv, manifest));
  // The same signed bytes run from outside the bundle.
  const RunningHelper copy(outside);
  EXPECT_THROW(verifyActivationHelper(copy.requester(), bundle, ActivationRole::morv, manifest), BindingRefusal);
  // The helper of the other role's place.
  EXPECT_THROW(verifyActivationHelper(agreed.requester(), bundle, ActivationRole::append, manifest), BindingRefusal);
  // A process whose start time differs from the record.
  CanonicalActivationRequester restarted = agreed.requester();
  // Stands for a pid that has been given to a new process since the request was made.
  restarted.startSeconds += 1;
  EXPECT_THROW(verifyActivationHelper(restarted, bundle, ActivationRole::morv, manifest), BindingRefusal);

  // The hand-over: only from the active application, and a desktop refusal
  // is its own error.
  ForegroundDesktop desktop{[] { return false; }, [](pid_t) { return true; }};
  // Caught by hand and not with EXPECT_THROW, because the domain is what tells a failed check from
  // a refusal by the desktop.
  try {
    yieldFromGUI(agreed.requester(), bundle, ActivationRole::morv, manifest, desktop);
    ADD_FAILURE() << "handed over from the background";
  } catch (const BindingRefusal& refusal) {
    EXPECT_EQ(refusal.domain(), "AUTHORIZATION_ACTIVATION_BINDING");
  }
  // The process passes every check and the application is active, so the only thing left to fail
  // is the desktop's own answer, which gives the DENIED domain.
  desktop = {[] { return true; }, [](pid_t) { return false; }};
  try {
    yieldFromGUI(agreed.requester(), bundle, ActivationRole::morv, manifest, desktop);
    ADD_FAILURE() << "a refused hand-over passed";
  } catch (const BindingRefusal& refusal) {
    EXPECT_EQ(refusal.domain(), "AUTHORIZATION_ACTIVATION_DENIED");
  }
  // Zero is no child's pid, so equality below shows that the callback ran and was given the
  // helper's pid.
  pid_t handed = 0;
  desktop = {[] { return true; }, [&handed](pid_t pid) { handed = pid; return true; }};
  yieldFromGUI(agreed.requester(), bundle, ActivationRole::morv, manifest, desktop);
  EXPECT_EQ(handed, agreed.child.pid());
}

// The runtime client of an append, a real process waiting for its grant:
// the grant beside its configuration names its request and its pid and
// ends the wait. A process not started as the client, or a configuration
// that is a link, or a client asking with another request, gets no grant.
class AppendGrant : public ::testing::Test {
 protected:
  struct Waiter {
    ChildProcess child;
    UniqueFd output;
  };

  // Starts the client with its output on a pipe. The grant call is later given only a pid and a
  // request, so it has to find the configuration through this process.
  Waiter startWaiter(const std::filesystem::path& configuration) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    UniqueFd read(pipe[0]);
    UniqueFd write(pipe[1]);
    ChildProcess child = ChildProcess::spawn(
        MORVE_TEST_GRANT_WAITER, {.arguments = {MORVE_TEST_GRANT_WAITER, "--append-single", configuration.string()},
                                  .descriptors = {{1, write.get()}}});
    // Only the child may keep the write end. If one stayed open here, a client that died would
    // leave line() waiting for ever instead of reaching the end of the output.
    write.reset();
    return {std::move(child), std::move(read)};
  }

  // The next line of the waiter's output, however long it takes.
  static std::string line(const Waiter& waiter) {
    std::string text;
    char c = 0;
    while (::read(waiter.output.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }

  // Waits in steps of a second with no upper limit, so a client that was not granted has to be
  // ended by the test first.
  static ExitStatus ended(Waiter& waiter) {
    for (;;) {
      if (const auto status = waiter.child.waitFor(std::chrono::seconds(1))) return *status;
    }
  }

  std::filesystem::path writeConfiguration(const std::string& name) {
    const std::filesystem::path path = folder_.path() / name;
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before any client reads it.
    std::ofstream(path) << Json{{"schema", "v2_alpha_signed_safe_preflight_v1"},
                                {"gui_activation", {{"requestId", kRequest}}}}
                               .dump();
    return path;
  }

  static constexpr const char* kRequest = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
  const morve::testing::TemporaryFolder folder_{"morve-append-grant"};
};

TEST_F(AppendGrant, TheWaitingClientIsGrantedItsOwnRequest) {
  Waiter waiter = startWaiter(writeConfiguration("APPEND_CONFIG.json"));
  // The grant is tried only after the client has said that it waits; before that, the new process
  // may not be far enough to be recognised.
  ASSERT_EQ(line(waiter), "waiting");
  EXPECT_FALSE(grantAppendActivation(waiter.child.pid(), "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"))
      << "a client asking with another request";
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "APPEND_ACTIVATION_GRANT"));
  ASSERT_TRUE(grantAppendActivation(waiter.child.pid(), kRequest));
  EXPECT_EQ(line(waiter), "granted");
  EXPECT_TRUE(ended(waiter).succeeded());
  struct stat status {};
  ASSERT_EQ(::stat((folder_.path() / "APPEND_ACTIVATION_GRANT").c_str(), &status), 0);
  // The mask drops the file type from st_mode and leaves the permission bits: the owner may read
  // and write the grant, and others have no access.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(AppendGrant, NoGrantForAnotherProcessOrAConfigurationBehindALink) {
  // The test's own process is alive and has a valid pid, but its command line is not the client's.
  EXPECT_FALSE(grantAppendActivation(::getpid(), kRequest)) << "not started as the client";
  // The linked file is in the right form and holds the right request, so the link is the only
  // ground for refusing.
  const std::filesystem::path real = writeConfiguration("real.json");
  const std::filesystem::path link = folder_.path() / "APPEND_CONFIG.json";
  std::filesystem::create_symlink(real, link);
  Waiter waiter = startWaiter(link);
  ASSERT_EQ(line(waiter), "waiting");
  EXPECT_FALSE(grantAppendActivation(waiter.child.pid(), kRequest));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "APPEND_ACTIVATION_GRANT"));
  // No grant comes, so the client would go on waiting and ended() with it. That it ends by this
  // signal also shows it had not left on its own.
  waiter.child.signal(SIGTERM);
  EXPECT_EQ(ended(waiter), ExitStatus::signaled(SIGTERM));
}

}  // namespace
}  // namespace morve::app
