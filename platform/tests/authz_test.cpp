/*
 * Tests the rights registry, the socket service in front of it and the wire protocol between them.
 * Registry tests call it directly on a clock they move by hand. Service tests start a listener
 * below a temporary root and reach it through AuthorizationClient, often from a child that was
 * forked first and has become an unprivileged user; its exit status carries the answer back, since
 * nothing else in its memory reaches the test. Service and fixture share one registry, so a test
 * can mint or check behind the socket. Protocol tests skip the listener and serve one end of a
 * socket pair with raw frames.
 */
#include "platform/authz.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/authz_service.h"
#include "platform/log.h"
#include "platform/notice_tally.h"
#include "platform/testing/privileged.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/user_child.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The names are close on purpose: "/dev/sdb" is a prefix of "/dev/sdb1", so a check that compared
// prefixes instead of whole rights would be caught.
const std::string kReadSdb = "sys.openfile.readonly./dev/sdb";
const std::string kWriteSdb = "sys.openfile.readwrite./dev/sdb";
const std::string kReadSdb1 = "sys.openfile.readonly./dev/sdb1";
const std::string kReadSdc = "sys.openfile.readonly./dev/sdc";

// Serves as user id and group id alike, and reappears as the literal 65534 in the expected pkcheck
// arguments.
constexpr uid_t kNobody = 65534;

// The session is part of the owner: uid 1000 in session 8 counts as somebody else.
const AuthorizationOwner kAlice{.uid = 1000, .auditSession = 7};

// A registry on a clock the test moves.
class RegistryTest : public ::testing::Test {
 protected:
  // Must stay above registry_, whose clock reads it through `this`. It counts milliseconds: a form
  // minted at 1000 for 500 ms ends when this reaches 1500.
  std::atomic<std::uint64_t> now_{1000};
  AuthorizationRegistry registry_{[this] { return now_.load(); }};

  // A refused mint is recorded as a failure but does not stop the test, so the form is returned
  // either way and later checks on it may fail as well.
  AuthorizationForm mintFor(const AuthorizationOwner& owner, const std::vector<std::string>& rights,
                            milliseconds lifetime = milliseconds(500)) {
    const AuthorizationGrant grant = registry_.mint(owner, rights, lifetime);
    EXPECT_EQ(grant.verdict, AuthorizationVerdict::granted);
    return grant.form;
  }
};

TEST_F(RegistryTest, FormGrantsExactlyItsRights) {
  const AuthorizationForm form = mintFor(kAlice, {kReadSdb, kWriteSdb});
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb), AuthorizationVerdict::granted);
  EXPECT_EQ(registry_.check(form, kAlice, kWriteSdb), AuthorizationVerdict::granted);
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb1), AuthorizationVerdict::rightNotHeld);
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdc), AuthorizationVerdict::rightNotHeld);
  AuthorizationForm never{};
  EXPECT_EQ(registry_.check(never, kAlice, kReadSdb), AuthorizationVerdict::unknownForm);
  // The same owner asking for a right already granted gets a new form, not the earlier one.
  EXPECT_NE(mintFor(kAlice, {kReadSdb}), form) << "every form is fresh";
}

TEST_F(RegistryTest, RefusesMalformedRightsAndLifetimes) {
  // 34 different rights, one more than the 33 that DuplicateRightsCountOnce gets accepted. They
  // must differ, because repeats are not counted towards the limit.
  const std::vector<std::string> tooMany = [] {
    std::vector<std::string> rights;
    for (int index = 1; index <= 34; ++index) rights.push_back(readOnlyRight("/dev/sdb" + std::to_string(index)));
    return rights;
  }();
  // Each entry breaks one rule, so its label names the reason for the refusal. In "one good, one
  // bad" the valid right does not save the request: a mint grants the whole list or nothing.
  const struct {
    const char* label;
    std::vector<std::string> rights;
  } cases[] = {
      {"no rights", {}},
      {"another right family", {"sys.openfile.execute./dev/sdb"}},
      {"path outside /dev", {"sys.openfile.readonly./tmp/disk.img"}},
      {"path climbing out", {"sys.openfile.readonly./dev/../etc/shadow"}},
      {"nested path", {"sys.openfile.readonly./dev/disk/by-id/usb"}},
      {"upper case", {"sys.openfile.readonly./dev/SDB"}},
      {"empty name", {"sys.openfile.readonly./dev/"}},
      {"name beginning with a digit", {"sys.openfile.readonly./dev/0"}},
      {"name too long", {readOnlyRight("/dev/" + std::string(32, 'a'))}},
      {"one good, one bad", {kReadSdb, "sys.openfile.readonly./dev/sd b"}},
      {"34 rights", tooMany},
  };
  for (const auto& [label, rights] : cases) {
    EXPECT_EQ(registry_.mint(kAlice, rights, milliseconds(500)).verdict, AuthorizationVerdict::invalidRequest)
        << label;
  }
  EXPECT_EQ(registry_.mint(kAlice, std::vector<std::string>{kReadSdb}, milliseconds(0)).verdict, AuthorizationVerdict::invalidRequest);
  // Looked at after the refusals above, to show that a refused mint leaves no form behind.
  EXPECT_EQ(registry_.liveForms(), 0u);
}

TEST_F(RegistryTest, DuplicateRightsCountOnce) {
  // 33 different rights plus two repeats make 35 entries, which pass because repeats go before the
  // limit is applied. By the second push, rights.back() is the copy just appended, so the right
  // for sdb1 stands in the list three times.
  std::vector<std::string> rights;
  for (int index = 1; index <= 33; ++index) rights.push_back(readOnlyRight("/dev/sdb" + std::to_string(index)));
  rights.push_back(rights.front());
  rights.push_back(rights.back());
  const AuthorizationForm form = mintFor(kAlice, rights);
  EXPECT_EQ(registry_.check(form, kAlice, rights.front()), AuthorizationVerdict::granted);
  // The first occurrence of a right keeps its place: write, read, write, read becomes write, read,
  // not a sorted list.
  EXPECT_EQ(withoutDuplicateRights(std::vector<std::string>{kWriteSdb, kReadSdb, kWriteSdb, kReadSdb}),
            (std::vector<std::string>{kWriteSdb, kReadSdb}));
}

TEST_F(RegistryTest, ExpiredFormIsRefusedThenForgotten) {
  const AuthorizationForm form = mintFor(kAlice, {kReadSdb}, milliseconds(500));
  // The lifetime's end is exclusive. Minted at 1000 for 500 ms, the form is still good at 1499 and
  // expired at 1500.
  now_ += 499;
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb), AuthorizationVerdict::granted);
  now_ += 1;
  // The first check after the end says "expired" and drops the form, so the same question asked
  // again finds nothing. The order of these two lines therefore matters.
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb), AuthorizationVerdict::expired);
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb), AuthorizationVerdict::unknownForm);
  EXPECT_EQ(registry_.liveForms(), 0u);
}

TEST_F(RegistryTest, FormServesOnlyItsOwnerInItsOwnSession) {
  // No session is a value of its own here: it matches another owner without a session, but not one
  // in session 7.
  const AuthorizationOwner sessionless{.uid = 1000, .auditSession = std::nullopt};
  const struct {
    const char* label;
    AuthorizationOwner minter;
    AuthorizationOwner user;
    AuthorizationVerdict verdict;
  } cases[] = {
      {"owner in the same session", kAlice, kAlice, AuthorizationVerdict::granted},
      {"another user in the same session", kAlice, {.uid = 1001, .auditSession = 7}, AuthorizationVerdict::foreignForm},
      {"root is no owner", kAlice, {.uid = 0, .auditSession = 7}, AuthorizationVerdict::foreignForm},
      {"the owner in another session", kAlice, {.uid = 1000, .auditSession = 8}, AuthorizationVerdict::foreignForm},
      {"the owner outside any session", kAlice, sessionless, AuthorizationVerdict::foreignForm},
      {"a sessionless form in a session", sessionless, kAlice, AuthorizationVerdict::foreignForm},
      {"a sessionless form outside any session", sessionless, sessionless, AuthorizationVerdict::granted},
  };
  for (const auto& [label, minter, user, verdict] : cases) {
    // A fresh form for each case keeps the cases independent. The clock stands still, so none of
    // them can expire in between.
    const AuthorizationForm form = mintFor(minter, {kReadSdb});
    EXPECT_EQ(registry_.check(form, user, kReadSdb), verdict) << label;
  }
}

TEST_F(RegistryTest, HoldsAllNeedsEveryRight) {
  const AuthorizationForm form = mintFor(kAlice, {kReadSdb, kReadSdb1, kWriteSdb});
  // holdsAll is given no owner, unlike check, so it answers for the form alone. The rights are
  // asked in another order than they were minted in, which must not matter.
  EXPECT_EQ(registry_.holdsAll(form, std::vector<std::string>{kWriteSdb, kReadSdb}), AuthorizationVerdict::granted);
  EXPECT_EQ(registry_.holdsAll(form, std::vector<std::string>{kReadSdb, kReadSdc}), AuthorizationVerdict::rightNotHeld);
  // An empty list is refused as a bad request rather than granted because nothing in it is
  // missing.
  EXPECT_EQ(registry_.holdsAll(form, std::vector<std::string>{}), AuthorizationVerdict::invalidRequest);
  now_ += 500;
  EXPECT_EQ(registry_.holdsAll(form, std::vector<std::string>{kReadSdb}), AuthorizationVerdict::expired);
}

TEST_F(RegistryTest, DestroyForgetsTheFormForEveryone) {
  const AuthorizationForm form = mintFor(kAlice, {kReadSdb});
  // destroyOwned compares the uid and takes no session. A refused attempt must leave the form
  // usable, which the next check confirms.
  EXPECT_EQ(registry_.destroyOwned(form, 1001), AuthorizationVerdict::foreignForm);
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb), AuthorizationVerdict::granted) << "kept for its owner";
  EXPECT_EQ(registry_.destroyOwned(form, kAlice.uid), AuthorizationVerdict::granted);
  EXPECT_EQ(registry_.check(form, kAlice, kReadSdb), AuthorizationVerdict::unknownForm);
  // The variant without an owner finds nothing either, so the owner's destroy removed the form
  // itself and did not just mark it for that owner.
  EXPECT_EQ(registry_.destroy(form), AuthorizationVerdict::unknownForm);
}

TEST_F(RegistryTest, RefusesNewFormsBeyondItsLimitUntilOldOnesExpire) {
  // Equal requests do not share a form, so each round takes one place. mintFor expects a grant
  // each time, which shows that the limit itself can still be reached.
  for (std::size_t index = 0; index < kMaxLiveAuthorizationForms; ++index) mintFor(kAlice, {kReadSdb});
  EXPECT_EQ(registry_.mint(kAlice, std::vector<std::string>{kReadSdb}, milliseconds(500)).verdict, AuthorizationVerdict::registryFull);
  // Moves the clock to the exact end of every form minted above. The next mint then finds room
  // without anyone destroying a form, and the count of 1 shows that the expired ones are gone.
  now_ += 500;
  EXPECT_EQ(registry_.mint(kAlice, std::vector<std::string>{kReadSdb}, milliseconds(500)).verdict, AuthorizationVerdict::granted);
  EXPECT_EQ(registry_.liveForms(), 1u);
}

// ---------------------------------------------------------------------------
// The service

// A temporary system root with the run directory, and a service listening
// in it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes are set explicitly because those of new folders depend on the umask. A client
    // running as another user has to pass through these folders, and the client refuses a run
    // folder that anyone may write to.
    fs::create_directories(root_ + "/run/morve");
    for (const std::string folder : {root_, root_ + "/run", root_ + "/run/morve"}) ::chmod(folder.c_str(), 0755);
    // By default no checker exists, so a test does not depend on the polkit of the machine it runs
    // on. Tests that want an answer from polkit put a fake checker here.
    policy_.pkcheckPath = root_ + "/no-such-pkcheck";
  }
  // Stops the service while the folder, the registry and the policy it was started with still
  // exist.
  void TearDown() override { service_.reset(); }

  void startService() {
    // Set policy_ before calling this. Tests that change the policy in a loop drop the old service
    // and start a new one for each case.
    service_ = AuthorizationService::start(registry_, policy_, authorizationServicePath(root_));
  }

  // A script standing in for pkcheck: records its arguments, exits `status`.
  std::string fakePkcheck(int status) {
    // The status is part of the name, so scripts with different statuses keep separate argument
    // files within a test.
    const std::string path = root_ + "/pkcheck-" + std::to_string(status);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it. The argument file's path is written into the script, so a copy placed
    // elsewhere still records beside the original. "$@" goes through echo and so lands on one
    // line, which the tests read with a single getline.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << path << ".arguments\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
    // Calling this again for the same status rewrites the script but leaves an earlier .arguments
    // file alone.
    return path;
  }

  // Starts the service and runs `body` in a child that became the
  // unprivileged user (group "nogroup" only); its exit status. The child is
  // forked before the service's thread starts.
  int asNobodyBesideTheService(std::function<int()> body) {
    // The order is the point: the constructor forks, the service starts, and finish() lets the
    // body run against it. No earlier service may still be running here. The body sees the test's
    // variables as they were at the fork, and what it changes stays in the child. If the start
    // throws, the child is ended unreleased.
    testing::PendingUserChild child(kNobody, kNobody, std::move(body));
    startService();
    return child.finish().status;
  }

  // The order of these members matters: root_ is built from folder_, and service_ comes last so
  // that it is destroyed before the registry it serves from.
  const testing::TemporaryFolder folder_{"morve-authz"};
  const std::string root_ = folder_.string();
  AuthorizationRegistry registry_;
  AuthorizationServicePolicy policy_;
  std::unique_ptr<AuthorizationService> service_;
};

TEST_F(ServiceTest, MintsCheckableFormsForRootAndConfirmsThemForTheBroker) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: forms are minted for root or the disk group";
  startService();
  const AuthorizationClient client(root_);
  const AuthorizationGrant grant = client.requestForm(std::vector<std::string>{kReadSdb, kWriteSdb});
  ASSERT_EQ(grant.verdict, AuthorizationVerdict::granted);
  // Asks the fixture's registry directly, past the socket. The client runs in this very process,
  // so the recorded owner must be uid 0 in this process's own audit session.
  EXPECT_EQ(registry_.check(grant.form, {.uid = 0, .auditSession = auditSession(::getpid())}, kWriteSdb),
            AuthorizationVerdict::granted);
  EXPECT_EQ(client.confirmRights(grant.form, std::vector<std::string>{kWriteSdb}), AuthorizationVerdict::granted);
  EXPECT_EQ(client.confirmRights(grant.form, std::vector<std::string>{kReadSdc}), AuthorizationVerdict::rightNotHeld);
  // Only the installed authorized-open tool may ask what a form grants.
  EXPECT_EQ(client.checkRight(grant.form, kWriteSdb), AuthorizationVerdict::notPermitted);
  EXPECT_EQ(client.destroyForm(grant.form), AuthorizationVerdict::granted);
  // Confirming again after the destroy shows that the request reached the shared registry and did
  // not merely get a friendly answer.
  EXPECT_EQ(client.confirmRights(grant.form, std::vector<std::string>{kWriteSdb}), AuthorizationVerdict::unknownForm);
}

TEST_F(ServiceTest, MintsForDiskGroupMembersAsPolkitDecides) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to run a client as another user";
  // The child belongs to group 65534 and no other, so naming "nogroup" as the disk group makes it
  // a member and naming "disk" does not. Membership comes first: without it the answer is
  // notPermitted, whatever polkit might say.
  const struct {
    const char* label;
    std::string group;
    int pkcheckStatus;  // -1: polkit not installed
    AuthorizationVerdict verdict;
  } cases[] = {
      {"not in the group", "disk", -1, AuthorizationVerdict::notPermitted},
      {"in the group, polkit not installed", "nogroup", -1, AuthorizationVerdict::granted},
      {"in the group, polkit says yes", "nogroup", 0, AuthorizationVerdict::granted},
      {"in the group, polkit says no", "nogroup", 1, AuthorizationVerdict::denied},
      {"in the group, no agent to ask", "nogroup", 2, AuthorizationVerdict::denied},
      {"in the group, prompt dismissed", "nogroup", 3, AuthorizationVerdict::cancelled},
      {"in the group, polkit failing", "nogroup", 126, AuthorizationVerdict::denied},
  };
  for (const auto& [label, group, pkcheckStatus, verdict] : cases) {
    policy_.diskGroup = group;
    // A path to a missing file stands for a machine without polkit, where membership of the group
    // alone decides.
    policy_.pkcheckPath = pkcheckStatus < 0 ? root_ + "/no-such-pkcheck" : fakePkcheck(pkcheckStatus);
    // The verdict travels as the child's exit status, so it is compared as a number. A failure of
    // the child itself shows up as 124 to 126 or 128.
    const int answered = asNobodyBesideTheService([&] {
      return static_cast<int>(AuthorizationClient(root_).requestForm(std::vector<std::string>{kReadSdb}).verdict);
    });
    EXPECT_EQ(answered, static_cast<int>(verdict)) << label;
    // The next round forks again, and by then the service's thread must be gone.
    service_.reset();
  }
  // Called just for its path: the argument file is the one left by the status 0 case in the loop
  // above.
  std::ifstream arguments(fakePkcheck(0) + ".arguments");
  std::string text;
  std::getline(arguments, text);
  EXPECT_NE(text.find(std::string("--action-id ") + std::string(kOpenDiskPolkitAction)), std::string::npos) << text;
  // The number after the comma ends pkcheck's process subject. It is the uid of the client that
  // asked, not that of the service, which runs as root here.
  EXPECT_NE(text.find(",65534 --allow-user-interaction"), std::string::npos) << text;
}

// A mint that must not prompt asks polkit without letting it interact: a
// right that would need the user's answer is denied.
TEST_F(ServiceTest, AMintWithoutInteractionNeverLetsPolkitPrompt) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to run a client as another user";
  policy_.diskGroup = "nogroup";
  // Status 2 stands for a right that would need an answer from the user: with no prompt allowed it
  // must come back as a plain denial.
  for (const auto& [pkcheckStatus, verdict] : std::vector<std::pair<int, AuthorizationVerdict>>{
           {0, AuthorizationVerdict::granted}, {2, AuthorizationVerdict::denied}}) {
    policy_.pkcheckPath = fakePkcheck(pkcheckStatus);
    const int answered = asNobodyBesideTheService([&] {
      // The `false` forbids interaction; the mints in the other tests leave that argument at its
      // default, which allows it.
      return static_cast<int>(
          AuthorizationClient(root_).requestForm(std::vector<std::string>{kReadSdb}, false).verdict);
    });
    EXPECT_EQ(answered, static_cast<int>(verdict)) << "pkcheck " << pkcheckStatus;
    service_.reset();
    std::ifstream arguments(policy_.pkcheckPath + ".arguments");
    std::string text;
    std::getline(arguments, text);
    // Proves that the checker ran and its arguments were read. Without this line an empty text
    // would satisfy the check below that the flag is absent.
    EXPECT_NE(text.find(std::string("--action-id ") + std::string(kOpenDiskPolkitAction)), std::string::npos) << text;
    EXPECT_EQ(text.find("--allow-user-interaction"), std::string::npos) << text;
  }
}

// Inside a system root the service asks that root's polkit checker, not the
// host's: a root without one leaves the decision to the disk group (the
// host's own pkcheck, which may have no polkit daemon to ask, is never run),
// and one placed there is the one asked.
TEST_F(ServiceTest, BelowASystemRootItsOwnPolkitCheckerDecides) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to run a client as another user";
  // Has to be in force before the policies below are constructed, since a policy takes its default
  // checker path from this variable. The fixture's own policy_ was built earlier and so is
  // replaced in each round.
  const testing::ScopedEnvironmentVariable systemRoot("MORVE_SYSROOT", root_);
  const struct {
    const char* label;
    int pkcheckStatus;  // -1: none below the root
    AuthorizationVerdict verdict;
  } cases[] = {
      {"no checker below the root", -1, AuthorizationVerdict::granted},
      {"the root's checker says no", 1, AuthorizationVerdict::denied},
  };
  for (const auto& [label, pkcheckStatus, verdict] : cases) {
    // Clears the checker of the previous round, because copy_file fails when its target exists.
    // Removing a file that is not there is no error, which the first round relies on.
    fs::remove(root_ + "/usr/bin/pkcheck");
    if (pkcheckStatus >= 0) {
      fs::create_directories(root_ + "/usr/bin");
      // The copy keeps the script's mode, so it stays executable.
      fs::copy_file(fakePkcheck(pkcheckStatus), root_ + "/usr/bin/pkcheck");
    }
    // A new object, so that the default path is worked out under the variable set above. The next
    // check pins that default before the service uses it.
    AuthorizationServicePolicy policy;
    policy.diskGroup = "nogroup";
    EXPECT_EQ(policy.pkcheckPath, root_ + "/usr/bin/pkcheck") << label;
    policy_ = policy;
    const int answered = asNobodyBesideTheService([&] {
      return static_cast<int>(AuthorizationClient(root_).requestForm(std::vector<std::string>{kReadSdb}).verdict);
    });
    EXPECT_EQ(answered, static_cast<int>(verdict)) << label;
    service_.reset();
  }
}

TEST_F(ServiceTest, OnlyRootConfirmsAndOnlyOwnersDestroy) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to run a client as another user";
  // Both forms are minted straight into the registry before the fork, so the child knows them
  // without asking the service. The fixture's registry runs on its own clock, hence a lifetime of
  // a minute instead of 500 ms.
  const AuthorizationForm rootForm = registry_.mint({.uid = 0}, std::vector<std::string>{kReadSdb},
                                                    milliseconds(60000)).form;
  const AuthorizationForm nobodyForm = registry_.mint({.uid = kNobody}, std::vector<std::string>{kReadSdb},
                                                      milliseconds(60000)).form;
  const int answered = asNobodyBesideTheService([&] {
    const AuthorizationClient client(root_);
    const bool confirmRefused =
        client.confirmRights(nobodyForm, std::vector<std::string>{kReadSdb}) == AuthorizationVerdict::notPermitted;
    // Over the socket a foreign form is answered with notPermitted, where the registry's own
    // destroyOwned says foreignForm.
    const bool foreignRefused = client.destroyForm(rootForm) == AuthorizationVerdict::notPermitted;
    const bool ownDestroyed = client.destroyForm(nobodyForm) == AuthorizationVerdict::granted;
    // An expectation that failed in the child would not reach the test's result, so the three
    // answers are folded into one exit status.
    return confirmRefused && foreignRefused && ownDestroyed ? 0 : 1;
  });
  EXPECT_EQ(answered, 0);
  // Root's form is the one left: the refused destroy did not touch it, and the child's own form is
  // gone.
  EXPECT_EQ(registry_.liveForms(), 1u);
}

// Returns an empty descriptor when the connection fails. The path is taken by reference, so the
// forked child below can call this without building a string.
UniqueFd connectTo(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The address starts zeroed, so the path
  // stays terminated.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  // A safety limit only: a passing run never waits this long.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// Another user holds silent connections to the service, more than it takes
// in all, for as long as the test needs them: it opens them, says so on a
// pipe, and waits for the test to close the other pipe.
class SilentConnections {
 public:
  // A fixed bound lets the child keep its descriptors in an array on the stack; a larger count is
  // cut to this.
  static constexpr int kMaxHeld = 64;

  SilentConnections(const std::string& path, int count) {
    int said[2];
    int release[2];
    EXPECT_EQ(::pipe2(said, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // Here the fork happens beside the service's running thread, unlike in PendingUserChild, so
    // the child must keep to plain system calls and stack memory.
    child_ = ::fork();
    // The child closes the pipe ends it does not use. If it kept the write end of `release`, its
    // own copy would hold that pipe open and its final read would never end.
    if (child_ == 0) {
      ::close(said[0]);
      ::close(release[1]);
      // Groups go first and the user last, because once the user id is given up the process may no
      // longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(125);
      }
      // No allocation after the fork: another thread may have held the heap's lock.
      UniqueFd held[kMaxHeld];
      for (int index = 0; index < count && index < kMaxHeld; ++index) held[index] = connectTo(path);
      const char byte = 'h';
      (void)::write(said[1], &byte, 1);
      // Blocks until the test closes the other end; no byte is ever sent. The _exit that follows
      // runs no destructors, and the kernel closes the held connections.
      char ignored;
      (void)::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(release[0]);
    // If the fork failed, no process holds the writing end of `said` any more, so holding() reads
    // the end of the pipe and returns false.
    said_ = UniqueFd(said[0]);
    release_ = UniqueFd(release[1]);
  }
  ~SilentConnections() { release(); }

  // Waits until the child has spoken. A child that could not change its user ends without a byte,
  // which reads as false. The byte is consumed, so a second call would block for as long as the
  // child lives.
  bool holding() const {
    char byte = 0;
    return ::read(said_.get(), &byte, 1) == 1 && byte == 'h';
  }

  void release() {
    if (child_ <= 0) return;
    // Must come before the wait, since closing this end is what lets the child finish. Once
    // waitpid returns, the child's connections are closed too.
    release_.reset();
    int status = 0;
    ::waitpid(child_, &status, 0);
    // Makes a second call harmless, so the destructor may follow an explicit release.
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  UniqueFd said_;
  UniqueFd release_;
};

// Sends one raw frame to a connection served on another thread; the reply's
// text, or "<none>" when the connection closed unanswered.
std::string exchangeRaw(AuthorizationRegistry& registry, const AuthorizationServicePolicy& policy,
                        const std::string& frame) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return "<socketpair failed>";
  UniqueFd client(ends[0]);
  UniqueFd server(ends[1]);
  // Calls the service's connection handler directly, without a listener. Both ends belong to this
  // process, so the peer the handler sees is the user running the test.
  std::thread serving([&] { serveAuthorizationConnection(server.get(), registry, policy); });
  ::send(client.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  ::shutdown(client.get(), SHUT_WR);
  // The reply is read after the handler has returned, which works because replies are short enough
  // to wait in the socket's buffer.
  serving.join();
  // The handler leaves its descriptor open. Without this close the loop below would wait for ever
  // for the end of the stream.
  server.reset();
  std::string reply;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
  // Drops the four bytes of the length prefix. Fewer than four bytes means that no reply was sent.
  return reply.size() < 4 ? "<none>" : reply.substr(4);
}

// `declared` lets a test announce a length that does not match the text. For instance, 100 becomes
// the prefix bytes 0, 0, 0, 100 although `{"method":"mint"}` has just 17 bytes, so the reader
// waits for 83 that never come.
std::string framed(const std::string& text, std::size_t declared = std::string::npos) {
  const std::size_t length = declared == std::string::npos ? text.size() : declared;
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  return frame + text;
}

// Silent connections of another user take only that user's share: root's
// requests are answered while they are held, each connection is closed as
// soon as it is answered, and once the silent ones are gone the service
// holds no more descriptors or threads than before.
TEST_F(ServiceTest, AnotherUsersSilentConnectionsLeaveTheServiceToOthers) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to hold connections as another user";
  startService();
  const std::string path = authorizationServicePath(root_);
  // Taken after the start, so that the service's own thread and listening socket belong to the
  // idle state compared with at the end.
  const testing::ProcessResources idle = testing::currentResources();
  const AuthorizationForm unknown{};
  {
    SilentConnections silent(path, 48);
    // Returns once the child has gone through its 48 connects, so the requests below really
    // compete with them.
    ASSERT_TRUE(silent.holding());
    const AuthorizationClient client(root_);
    for (int request = 0; request < 10; ++request) {
      EXPECT_EQ(client.destroyForm(unknown), AuthorizationVerdict::unknownForm) << "request " << request;
    }
    // The client class hides when the connection closes, so a bare socket is used to watch for it.
    const UniqueFd raw = connectTo(path);
    const std::string frame = framed(R"({"form":")" + std::string(64, '0') + R"(","method":"destroy"})");
    ASSERT_EQ(::send(raw.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    char reply[256];
    std::size_t got = 0;
    ssize_t count;
    while ((count = ::recv(raw.get(), reply + got, sizeof reply - got, 0)) > 0) got += static_cast<std::size_t>(count);
    // Zero is the service's close. Had it kept the connection open, the receive limit set in
    // connectTo would have ended the loop with -1 instead.
    EXPECT_EQ(count, 0) << "the service closes an answered connection by itself";
    EXPECT_EQ(std::string(reply + 4, got - 4), R"({"verdict":"unknownForm"})");
  }
  // By now the block's end has closed `raw` and waited for the silent child. The service still
  // needs a moment to notice the closed connections, hence a wait rather than a single comparison.
  EXPECT_TRUE(testing::waitForResources(idle, std::chrono::milliseconds(20'000)))
      << testing::currentResources().text() << ", idle " << idle.text();
}

// A connection that says nothing is closed at the request's deadline.
TEST_F(ServiceTest, ASilentConnectionIsClosedAtTheRequestDeadline) {
  // Far below the 20 seconds of connectTo's receive limit, so the two cannot be confused: a close
  // by the service gives 0, the test's own limit gives -1.
  policy_.requestWithin = milliseconds(200);
  startService();
  const UniqueFd silent = connectTo(authorizationServicePath(root_));
  char byte;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "closed unanswered, before the test's own safety limit";
}


TEST(AuthorizationProtocolTest, DecodesRequestsStrictly) {
  AuthorizationRegistry registry;
  AuthorizationServicePolicy policy;
  policy.pkcheckPath = "/nonexistent/pkcheck";
  const std::string form(64, 'a');
  const std::string invalid = R"({"verdict":"invalidRequest"})";
  // Two kinds of trouble are told apart: a frame that arrives whole but makes no valid request is
  // answered with invalidRequest, while one that is empty, too long or cut short is closed without
  // a reply. The padded "check" is the same request as the one after it plus 1024 spaces, so its
  // size alone turns notPermitted into invalidRequest.
  const struct {
    const char* label;
    std::string frame;
    std::string reply;
  } cases[] = {
      {"not JSON", framed("mint"), invalid},
      {"not an object", framed(R"(["mint"])"), invalid},
      {"unknown method", framed(R"({"method":"grant","rights":["sys.openfile.readonly./dev/sdb"]})"), invalid},
      {"duplicate key", framed(R"({"method":"mint","method":"mint","rights":["sys.openfile.readonly./dev/sdb"]})"),
       invalid},
      {"extra key", framed(R"({"lifetime":1,"method":"mint","rights":["sys.openfile.readonly./dev/sdb"]})"), invalid},
      {"rights not a list", framed(R"({"method":"mint","rights":"sys.openfile.readonly./dev/sdb"})"), invalid},
      {"right not a text", framed(R"({"method":"mint","rights":[7]})"), invalid},
      {"interaction not a boolean",
       framed(R"({"interaction":"no","method":"mint","rights":["sys.openfile.readonly./dev/sdb"]})"), invalid},
      {"interaction on another method",
       framed(R"({"form":")" + form + R"(","interaction":false,"method":"destroy"})"), invalid},
      {"malformed right", framed(R"({"method":"mint","rights":["sys.openfile.readonly./dev/../x"]})"), invalid},
      {"form in upper case", framed(R"({"form":")" + std::string(64, 'A') + R"(","method":"destroy"})"), invalid},
      {"form too short", framed(R"({"form":")" + std::string(63, 'a') + R"(","method":"destroy"})"), invalid},
      {"form as a number", framed(R"({"form":7,"method":"destroy"})"), invalid},
      {"check without right", framed(R"({"form":")" + form + R"(","method":"check"})"), invalid},
      {"check over its own cap",
       framed(R"({"form":")" + form + R"(","method":"check","right":"sys.openfile.readonly./dev/sdb")" +
              std::string(1024, ' ') + "}"),
       invalid},
      {"check by a program that is not the tool",
       framed(R"({"form":")" + form + R"(","method":"check","right":"sys.openfile.readonly./dev/sdb"})"),
       R"({"verdict":"notPermitted"})"},
      {"empty frame", framed(""), "<none>"},
      {"frame over the cap", framed(std::string(10, ' '), kAuthorizationRequestCap + 1), "<none>"},
      {"frame cut short", framed(R"({"method":"mint"})", 100), "<none>"},
  };
  for (const auto& [label, frame, reply] : cases) EXPECT_EQ(exchangeRaw(registry, policy, frame), reply) << label;
}

// Any local user may connect: a flood of requests that cannot be read or
// are refused puts one line an interval into the log, the next one telling
// how many were left out.
TEST(AuthorizationProtocolTest, TellsOneUsersFloodOfBadRequestsOnceAnInterval) {
  AuthorizationRegistry registry;
  AuthorizationServicePolicy policy;
  policy.pkcheckPath = "/nonexistent/pkcheck";
  // The tally reads this variable by reference, so the interval passes when the test says so and
  // not by real time.
  std::uint64_t now = 5000;
  // The tally is shared through the policy, so its count carries over from one connection to the
  // next.
  policy.peerNotices = std::make_shared<NoticeTally>(Logger("com.brindlemoss.qel-dcp-morve", "authorization"),
                                                     std::chrono::minutes(1), [&now] { return now; });
  const std::string cut = framed(R"({"method":"mint"})", 100);
  // A well-formed request that is refused because this program is not the authorized-open tool.
  // Together with the cut frame it covers both kinds of notice, unreadable and refused.
  const std::string notTheTool =
      framed(R"({"form":")" + std::string(64, 'a') + R"(","method":"check","right":"sys.openfile.readonly./dev/sdb"})");
  LogCapture log;
  const auto told = [&log] {
    std::vector<std::string> lines;
    for (const LogRecord& record : log.records()) {
      // Keeps to the category given to the tally's logger, so lines from elsewhere do not disturb
      // the counts.
      if (record.category == "authorization") lines.push_back(record.message);
    }
    return lines;
  };
  // 100 rounds of two bad requests give 200 notices from one user. The first is logged and 199 are
  // left out, the refused requests counting together with the unreadable ones.
  for (int request = 0; request < 100; ++request) {
    EXPECT_EQ(exchangeRaw(registry, policy, cut), "<none>");
    EXPECT_EQ(exchangeRaw(registry, policy, notTheTool), R"({"verdict":"notPermitted"})");
  }
  // The closing bracket is left off because the second line goes on after the user number with the
  // count of notices left out.
  const std::string user = "(user " + std::to_string(::geteuid());
  ASSERT_EQ(told().size(), 1u) << told().back();
  EXPECT_TRUE(told()[0].starts_with("authorization request not read: ")) << told()[0];
  EXPECT_NE(told()[0].find(user + ")"), std::string::npos) << told()[0];
  // Brings the clock to 64,999, one millisecond short of a minute after the first line at 5,000.
  // This request is left out too, which makes 200.
  now += 59'999;
  exchangeRaw(registry, policy, cut);
  EXPECT_EQ(told().size(), 1u) << "still inside the interval";
  // At 65,000 the minute is full: the next notice is logged and reports the 200 before it, 199
  // from the loop and one from just now.
  now += 1;
  exchangeRaw(registry, policy, cut);
  ASSERT_EQ(told().size(), 2u);
  EXPECT_NE(told()[1].find(user + "; 200 more of this user's notices left out"), std::string::npos) << told()[1];
}

TEST_F(ServiceTest, ClientRefusesAServiceItCannotTrust) {
  EXPECT_THROW(AuthorizationClient(root_).destroyForm(AuthorizationForm{}), AuthorizationServiceError)
      << "nothing listens";
  // Repeats the call because EXPECT_THROW checks the exception's type but does not hand over its
  // code.
  try {
    AuthorizationClient(root_).destroyForm(AuthorizationForm{});
  } catch (const AuthorizationServiceError& error) {
    EXPECT_EQ(error.code(), AuthorizationServiceErrorCode::serviceUnavailable);
  }
  // The service is running and would answer, so the refusal below comes from the client's look at
  // the folder's mode and not from a missing listener.
  startService();
  ::chmod((root_ + "/run/morve").c_str(), 0777);
  try {
    AuthorizationClient(root_).destroyForm(AuthorizationForm{});
    ADD_FAILURE() << "a folder anyone may change was trusted";
  } catch (const AuthorizationServiceError& error) {
    EXPECT_EQ(error.code(), AuthorizationServiceErrorCode::untrustedService);
  }
  ::chmod((root_ + "/run/morve").c_str(), 0755);
  // With the mode restored the same service is accepted, so the folder's mode was the sole cause
  // of the refusal.
  EXPECT_EQ(AuthorizationClient(root_).destroyForm(AuthorizationForm{}), AuthorizationVerdict::unknownForm);
}

TEST(InteractiveAuthorizationTest, PolkitNotInstalledIsUnavailable) {
  // The subject is this test process itself, a live process that can be pinned without starting
  // another.
  const PinnedProcess self = PinnedProcess::pin(::getpid());
  // A checker that does not exist must be told apart from one that refuses: the service grants
  // disk group members in the first case and denies them in the second.
  EXPECT_EQ(authorizeInteractively("/nonexistent/bin/pkcheck", kOpenDiskPolkitAction, self, ::getuid(),
                                   milliseconds(1000)),
            InteractiveAuthorization::unavailable);
}

}  // namespace
}  // namespace morve
