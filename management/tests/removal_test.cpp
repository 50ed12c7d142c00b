// Vindle's removals of a product installed below a temporary system root:
// everything declared goes, anything undeclared stays and is named, the
// console user's data goes with a complete removal (their reports stay), a
// second run is refused, and no tampered installation is touched.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include "management/tests/code_of.h"
#include "management/tests/installed_product_fixture.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::management::testing {
namespace {

// A status other than 0 is recorded together with the error text, but the parse still runs, so
// stdout has to hold a JSON reply for the caller to get anything useful.
Json replyOf(const CommandResult& result) {
  EXPECT_EQ(result.status, 0) << result.stderrBytes;
  return Json::parse(result.stdoutBytes);
}

// The code of a failure, the last line of its standard error; the line
// before says it in words.
std::string failureOf(const CommandResult& result) {
  // A refusal is recognised by three things together: status 78, nothing on stdout, and two lines
  // on stderr. The expectations here do not end the test, so the caller's own comparison of the
  // code is reported as well.
  EXPECT_EQ(result.status, 78) << result.stdoutBytes;
  EXPECT_EQ(result.stdoutBytes, "");
  // Trailing newlines go first, so that the last newline left is the one between sentence and
  // code. For "Refused.\nCODE\n" the text becomes "Refused.\nCODE", the newline is found at 8, and
  // substr(9) gives "CODE".
  std::string text = result.stderrBytes;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t last = text.rfind('\n');
  EXPECT_NE(last, std::string::npos) << "no sentence before the code: " << text;
  if (last == std::string::npos) return text;
  // First and last newline being the same one proves that there are exactly two lines.
  EXPECT_EQ(text.find('\n'), last) << "one sentence, then the code: " << text;
  return text.substr(last + 1);
}

// The lease's comings and goings in its folder, seen through inotify.
class LeaseWatch {
 public:
  // The folder must exist by now, and the watch must be set before the run, because inotify
  // reports only what happens afterwards. IN_NONBLOCK lets events() stop at an empty queue instead
  // of waiting for ever.
  explicit LeaseWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_DELETE);
  }
  // "published" and "cleared" in order, for "maintenance-active.json".
  std::vector<std::string> events() const {
    // Reading takes the events out of the kernel's queue, so a second call would return only what
    // happened since the first.
    std::vector<std::string> seen;
    // The bytes are read in place as inotify_event records, hence the alignment.
    alignas(inotify_event) char buffer[65536];
    for (ssize_t size; (size = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // A record with len 0 carries no name. Names other than the lease's, such as a temporary
        // one later renamed to it, are passed over.
        if (event->len > 0 && std::strcmp(event->name, "maintenance-active.json") == 0) {
          // Creating the file in place and renaming it into place both count as "published"; a
          // deletion alone counts as "cleared".
          seen.push_back((event->mask & IN_DELETE) ? "cleared" : "published");
        }
        // Records vary in size: len covers the name and its padding, so this lands exactly on the
        // next record.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  UniqueFd fd_;
};

TEST_F(ManagedProduct, ANormalRemovalTakesEveryDeclaredItemAndHoldsTheLeaseOnlyWhileItRuns) {
  // Made ahead of the run, since a folder that does not exist cannot be watched.
  root().makeFolders(kMaintenance);
  const LeaseWatch watch(at(kMaintenance));
  const Json reply = replyOf(runVindle({"--uninstall"}));
  EXPECT_EQ(reply, Json::parse(R"({"build":"2026110902r1","message":"Selected removal completed.","remaining":[],)"
                               R"("removalMode":"normal","status":"removed"})"));
  EXPECT_FALSE(fs::exists(at(kProduct)));
  EXPECT_FALSE(fs::exists(at(kSupport)));
  EXPECT_FALSE(fs::exists(at("/var/lib/morve/code-manifest.json")));
  // The whole sequence is compared, so a lease published twice, or one never cleared, fails here
  // even though the folder ends up empty.
  EXPECT_EQ(watch.events(), (std::vector<std::string>{"published", "cleared"}));
  EXPECT_TRUE(fs::is_empty(at(kMaintenance)));
  // What the package's dpkg owns stays for dpkg.
  EXPECT_TRUE(fs::exists(at("/usr/libexec/morve-authopen")));
}

TEST_F(ManagedProduct, AStrayFileLeavesThePartialRemovalWithTheExactRemainingList) {
  TemporarySystemRoot::writeFile(at(kProduct + "/QEL DCP Morve v2.app/Contents/notes.txt"), "mine\n", 0644);
  const Json reply = replyOf(runVindle({"--uninstall"}));
  EXPECT_EQ(reply["status"], "partial");
  EXPECT_EQ(reply["message"], "Unlisted or nonempty items retained. Use Installer to repair.");
  // The stray file keeps Contents from being empty, and Contents in turn keeps the bundle folder.
  // The list therefore names these two folders, outer one first and relative to the product
  // folder, and not notes.txt itself.
  EXPECT_EQ(reply["remaining"], Json::parse(R"(["QEL DCP Morve v2.app","QEL DCP Morve v2.app/Contents"])"));
  EXPECT_TRUE(fs::exists(at(kProduct + "/QEL DCP Morve v2.app/Contents/notes.txt")));
  // Declared items beside the stray file still go: one retained folder does not stop the rest of
  // the removal.
  EXPECT_FALSE(fs::exists(at(kProduct + "/QEL DCP Morve v2.app/Contents/Helpers")));
  EXPECT_FALSE(fs::exists(at(kProduct + "/Docs")));
  // The uninstaller, the management files and the lock stay to repair with.
  EXPECT_TRUE(fs::exists(at(kProduct + "/Uninstall QEL DCP Morve.app/Contents/Resources/ProductComponents.json")));
  EXPECT_TRUE(fs::exists(at(kManagement + "/Vindle")));
  EXPECT_TRUE(fs::exists(at(kSupport + "/.deployment.lock")));
  EXPECT_FALSE(fs::exists(at(kMaintenance + "/maintenance-active.json")));
}

TEST_F(ManagedProduct, ACompleteRemovalCleansTheConsoleUsersDataAndKeepsTheirReports) {
  seedConsoleUser(1500);
  const std::string home = "/home/console1500";
  const auto userFile = [&](const std::string& relative, const std::string& content) {
    const fs::path path = at(home + "/" + relative);
    fs::create_directories(path.parent_path());
    TemporarySystemRoot::writeFile(path, content, 0600);
  };
  userFile(".cache/com.brindlemoss.qel-dcp-morve.roro/thumbnails/a.bin", "a");
  userFile(".local/share/com.brindlemoss.qel-dcp-morve.roro/HTTPStorages/cookies", "c");
  userFile(".local/state/com.brindlemoss.qel-dcp-morve.roro.savedState/window", "w");
  // Two keys, so that the check at the end can tell editing the file from deleting it: the sound
  // setting must go and the report folder setting must stay.
  userFile(".config/com.brindlemoss.qel-dcp-morve.roro.conf",
           "[General]\nroroPlayCompletionSound=true\nroroMorvReportDirectory=/home/console1500/Reports\n");
  userFile("Documents/QEL DCP Morve/Reports/2026_MORV_Report.txt", "report");
  userFile("Reports/kept.txt", "chosen report folder");
  userFile(".cache/other-program/keep", "not ours");
  // The files were created by the user running the test; they are handed to uid 1500 so that they
  // look like the console user's own. lchown changes a link itself, not its target.
  for (auto it = fs::recursive_directory_iterator(at(home)); it != fs::recursive_directory_iterator(); ++it) {
    ::lchown(it->path().c_str(), 1500, 1500);
  }

  const Json reply = replyOf(runVindle({"--uninstall-complete", "--user-uid", "1500"}));
  EXPECT_EQ(reply["status"], "removed") << reply;
  EXPECT_EQ(reply["removalMode"], "complete");
  EXPECT_FALSE(fs::exists(at(kProduct)));
  EXPECT_FALSE(fs::exists(at(home + "/.cache/com.brindlemoss.qel-dcp-morve.roro")));
  EXPECT_FALSE(fs::exists(at(home + "/.local/share/com.brindlemoss.qel-dcp-morve.roro/HTTPStorages")));
  EXPECT_FALSE(fs::exists(at(home + "/.local/state/com.brindlemoss.qel-dcp-morve.roro.savedState")));
  EXPECT_TRUE(fs::exists(at(home + "/.cache/other-program/keep")));
  EXPECT_TRUE(fs::exists(at(home + "/Documents/QEL DCP Morve/Reports/2026_MORV_Report.txt")));
  EXPECT_TRUE(fs::exists(at(home + "/Reports/kept.txt")));
  std::ifstream settings(at(home + "/.config/com.brindlemoss.qel-dcp-morve.roro.conf"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}),
            "[General]\nroroMorvReportDirectory=/home/console1500/Reports\n");
}

TEST_F(ManagedProduct, ACompleteRemovalForAnotherUserThanTheConsoleUserChangesNothing) {
  seedConsoleUser(1500);
  const auto before = treeSnapshot(root().path());
  // The seeded console user is 1500, so asking for 1501 must be refused before the product or any
  // user data is touched.
  EXPECT_EQ(failureOf(runVindle({"--uninstall-complete", "--user-uid", "1501"})), "USER_CONTEXT_CHANGED");
  EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
}

TEST_F(ManagedProduct, ASecondManagementRunWhileOneHoldsTheLockIsRefused) {
  // The first run: the lock as a running Vindle or Gorrin holds it.
  const UniqueFd held(::open(at(kSupport + "/.deployment.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(static_cast<bool>(held));
  // An flock belongs to the open file, so Vindle's own open of the same path conflicts with it for
  // as long as `held` lives. LOCK_NB makes an unexpected holder fail the test rather than hang it.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Taken after the open above, which may itself have created the lock file.
  const auto before = treeSnapshot(root().path());
  EXPECT_EQ(failureOf(runVindle({"--uninstall"})), "ANOTHER_CURRENT_MANAGEMENT_OPERATION");
  EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
}

// A POSIX ACL granting one more user read access: version 2, then the owner,
// user 1500, the group, the mask and other entries.
void addReadAcl(const fs::path& folder) {
  // The fields pack into 8 bytes without padding, as the attribute's format needs: 4 bytes of
  // version and 5 entries make 44 bytes.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // Only the named user entry has a real id; the others carry ~0u. The mask of 5 grants no write,
  // so the folder does not also appear group-writable and the ACL alone is what differs.
  const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 4, 1500}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}};
  std::string value(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(value.data(), &version, 4);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
      << std::strerror(errno);
}

struct Tamper {
  const char* name;
  const char* code;
  // `apply` may point `program` at another executable to run; only the wrong-location case does.
  void (*apply)(ManagedProduct& test, const TemporarySystemRoot& root, std::string& program);
};

TEST_F(ManagedProduct, NoTamperedInstallationIsChanged) {
  // Each case in a root of its own: install, tamper, remove, compare.
  static const Tamper cases[] = {
      {"a linked product folder", "ANCESTOR_LINK_OR_TYPE",
       [](ManagedProduct&, const TemporarySystemRoot& root, std::string&) {
         // The product stays complete and reachable by its usual path; only the type of the folder
         // on the way has changed.
         fs::rename(root / kProduct, root / "/opt/elsewhere");
         fs::create_directory_symlink(root / "/opt/elsewhere", root / kProduct);
       }},
      {"a group-writable product folder", "ANCESTOR_WRITABLE",
       [](ManagedProduct&, const TemporarySystemRoot& root, std::string&) {
         TemporarySystemRoot::setMode(root / kProduct, 0775);
       }},
      {"an ACL on the product folder", "ACL_PRESENT",
       [](ManagedProduct&, const TemporarySystemRoot& root, std::string&) { addReadAcl(root / kProduct); }},
      {"a changed Vindle", "CODE_SIGNATURE",
       [](ManagedProduct&, const TemporarySystemRoot& root, std::string&) {
         // One appended byte changes the content while the path stays the same.
         std::ofstream(root / (kManagement + "/Vindle"), std::ios::app | std::ios::binary) << '\0';
       }},
      {"Vindle in a wrong location", "FIXED_EXECUTABLE_LOCATION_REQUIRED",
       [](ManagedProduct&, const TemporarySystemRoot& root, std::string& program) {
         // The copy's content is unchanged, so its location is the only thing left to refuse.
         fs::copy_file(root / (kManagement + "/Vindle"), root / "/opt/Vindle");
         program = (root / "/opt/Vindle").string();
       }},
  };
  for (const Tamper& tamper : cases) {
    SCOPED_TRACE(tamper.name);
    // The test framework has already called SetUp for the first case; each later case calls it
    // again for a fresh installation.
    if (&tamper != &cases[0]) SetUp();
    std::string program;
    tamper.apply(*this, root(), program);
    // Taken after the tampering, so that only changes made by Vindle can show up as differences.
    const auto before = treeSnapshot(root().path());
    EXPECT_EQ(failureOf(runVindle({"--uninstall"}, program)), tamper.code);
    EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
  }
}

// Whether a program of the product runs is decided by the installed files
// themselves: the source reader Hathel of this root's product, run from a
// link elsewhere, stops the removal and is named; a copy of another program
// under Hathel's name is not the product's and stops nothing.
TEST_F(ManagedProduct, ARunningProductProgramStopsTheRemovalBeforeAnyChange) {
  const fs::path hathel = at(std::string(kProduct) + "/QEL DCP Morve v2.app/Contents/Helpers/Hathel.app/Contents/MacOS/Hathel");
  ASSERT_TRUE(fs::is_regular_file(hathel));
  fs::create_directories(at("/usr/local/bin"));
  const fs::path linked = at("/usr/local/bin/reader");
  // A hard link is the same file under a second path, which a comparison of paths alone would
  // miss.
  fs::create_hard_link(hathel, linked);
  {
    const HeldProgram running(linked);
    const auto before = treeSnapshot(root().path());
    const CommandResult refused = runVindle({"--uninstall"});
    EXPECT_EQ(refused.status, 78);
    // The path expected in the message is the installed one, not the link that was actually
    // started.
    EXPECT_TRUE(namesRunningProcess(refused.stderrBytes, running.pid(), hathel.string(), "MORVE_OR_NATIVE_PROCESS_RUNNING"))
        << refused.stderrBytes;
    EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
  }
  fs::remove(linked);

  const fs::path lookalike = at("/usr/local/bin/Hathel");
  fs::copy_file("/bin/sleep", lookalike);
  // Both the file name and argv[0] say Hathel, while the content is sleep's. The 600 seconds
  // outlast the removal, and the process is killed and reaped afterwards.
  ChildProcess other = ChildProcess::spawn(lookalike.string(), {.arguments = {"Hathel", "600"}});
  EXPECT_EQ(replyOf(runVindle({"--uninstall"}))["status"], "removed");
  other.signal(SIGKILL);
  other.wait();
}

}  // namespace
}  // namespace morve::management::testing
