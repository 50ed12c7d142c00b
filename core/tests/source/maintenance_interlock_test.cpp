/*
 * Checks the maintenance interlock's two questions against folders and leases laid out on disk:
 * whether maintenance blocks other work, and whether the lease present names a given transaction.
 * The tables pair an arrangement with the expected answers, and each row gets a new LeaseTree that
 * is arranged first and then asked about. Both questions take no folder but look below the system
 * root, so the tree has to exist while they are asked. They lean opposite ways in doubt: an
 * unclear state blocks, yet matches nothing. Tests that need the chain owned by root are skipped
 * for other users, while those about the system root alone run for anyone.
 */
#include "core/source/maintenance_interlock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

using testing::kOtherUser;
using testing::TemporarySystemRoot;
namespace fs = std::filesystem;

constexpr std::string_view kTransaction = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The same UUID in capitals, to show that transactions are compared letter for letter.
constexpr std::string_view kTransactionUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// `extraMembers` is pasted in unescaped and must bring its own leading comma: `,"pid":42` ends the
// text with `"writer":"Vindle","pid":42}`. That also lets a case slip in bytes that are not valid
// UTF-8.
std::string leaseText(std::string_view transaction, std::string_view extraMembers = "") {
  return R"({"schema":"morve_maintenance_lease_v4","transaction":")" + std::string(transaction) +
         R"(","writer":"Vindle")" + std::string(extraMembers) + "}";
}

// `text` widened with blanks before its closing brace to exactly `size` bytes.
std::string paddedTo(std::string text, std::size_t size) {
  // Blanks before the closing brace are plain JSON whitespace, so only the length changes: a text
  // of 100 bytes widened to 8192 gains 8092 blanks. `text` must not be empty or longer than
  // `size`, since the subtraction is unsigned.
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

// A system root holding the lease folder's chain, as the installer leaves
// it: every folder root-owned, mode 0755.
class LeaseTree {
 public:
  // The lease folder's Linux location below the system root.
  static std::string location() { return linuxPathFor(R4MaintenanceInterlock::directory, ""); }

  fs::path folder() const { return root_ / location(); }
  fs::path supportFolder() const { return folder().parent_path(); }
  fs::path lease() const { return folder() / R4MaintenanceInterlock::name; }
  const TemporarySystemRoot& root() const { return root_; }

  void makeSoundChain() const { root_.makeFolders(location()); }
  // Leaves out only the last folder of the chain, so the folders above it can still be judged.
  void makeChainWithoutProductFolder() const {
    root_.makeFolders(fs::path(location()).parent_path().string());
  }
  // 0644 is the one mode a matching lease may have; the other modes are passed by cases that
  // expect a refusal.
  void writeLease(std::string_view content, mode_t mode = 0644) const {
    TemporarySystemRoot::writeFile(lease(), content, mode);
  }

 private:
  TemporarySystemRoot root_;
};

class MaintenanceInterlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The bodies also hand files to another
    // user, which only root may do.
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the lease folder chain must be owned by root";
  }
};

TEST_F(MaintenanceInterlockTest, LeaseFolderIsTheMaintenanceFolder) {
  const LeaseTree tree;
  EXPECT_EQ(fs::path(maintenanceFolder()), tree.folder());
}

// `matches` defaults to false because a blocked chain seldom holds a lease that matches; only the
// well-formed lease sets it.
struct ChainCase {
  std::string label;
  std::function<void(const LeaseTree&)> arrange;
  bool blocked;
  bool matches = false;
};

// A missing folder or lease counts as absent only while every folder above it is a real one, owned
// by root and writable by root alone. Otherwise the absence proves nothing and the answer is
// blocked, even with no lease there.
TEST_F(MaintenanceInterlockTest, BlockedUnlessTheLeaseIsShownAbsent) {
  const std::vector<ChainCase> cases = {
      {"no folder of the chain", [](const LeaseTree&) {}, false},
      {"product folder missing", [](const LeaseTree& t) { t.makeChainWithoutProductFolder(); },
       false},
      {"sound chain without lease", [](const LeaseTree& t) { t.makeSoundChain(); }, false},
      {"well-formed lease",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         t.writeLease(leaseText(kTransaction));
       },
       true, true},
      {"malformed lease of the wrong mode",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         // Neither the content nor the mode matters for blocking: something stands at the lease's
         // name, and that is enough.
         t.writeLease("not JSON", 0600);
       },
       true},
      {"lease is a folder",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         fs::create_directory(t.lease());
       },
       true},
      {"lease is a FIFO",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         // A failed ASSERT leaves only this lambda, not the test, so the checks for the case still
         // run after it.
         ASSERT_EQ(::mkfifo(t.lease().c_str(), 0644), 0);
       },
       true},
      {"lease is a dangling link",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         // A lookup that followed the link would find nothing and report no lease, though the name
         // itself is taken.
         fs::create_symlink("nowhere", t.lease());
       },
       true},
      {"support folder is a link to a sound folder",
       [](const LeaseTree& t) {
         const fs::path location(LeaseTree::location());
         // The real folders are built under "elsewhere" and the support folder becomes a link to
         // it. The full path then resolves to a sound chain, which leaves the link as the only
         // reason to block.
         t.root().makeFolders(
             (location.parent_path().parent_path() / "elsewhere" / location.filename()).string());
         fs::create_symlink("elsewhere", t.supportFolder());
       },
       true},
      {"product folder is a file",
       [](const LeaseTree& t) {
         t.makeChainWithoutProductFolder();
         // A file at the folder's name is not the same as a missing folder, which would not block.
         TemporarySystemRoot::writeFile(t.folder(), "", 0644);
       },
       true},
      {"product folder writable by its group",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         TemporarySystemRoot::setMode(t.folder(), 0775);
       },
       true},
      {"folder above writable by others, sticky bit or not",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         // The sticky bit only keeps users from removing or renaming each other's entries; anyone
         // may still create new ones, so the folder counts as writable.
         TemporarySystemRoot::setMode(t.supportFolder().parent_path(), 01777);
       },
       true},
      {"support folder owned by another user",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         TemporarySystemRoot::setOwner(t.supportFolder(), kOtherUser);
       },
       true},
      {"product folder owned by another user",
       [](const LeaseTree& t) {
         t.makeSoundChain();
         TemporarySystemRoot::setOwner(t.folder(), kOtherUser);
       },
       true},
      {"writable support folder above a missing product folder",
       [](const LeaseTree& t) {
         t.makeChainWithoutProductFolder();
         // The counterpart of the unblocked case with a missing product folder: here any user
         // could create that folder, so its absence is no proof.
         TemporarySystemRoot::setMode(t.supportFolder(), 0777);
       },
       true},
  };
  for (const ChainCase& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    // Built anew for each case, so nothing arranged for one is left for the next.
    const LeaseTree tree;
    testCase.arrange(tree);
    EXPECT_EQ(R4MaintenanceInterlock::blocked(), testCase.blocked);
    EXPECT_EQ(R4MaintenanceInterlock::matches(kTransaction), testCase.matches);
  }
}

TEST(MaintenanceInterlockSystemRoot, UnusableSystemRootBlocksAndMatchesNothing) {
  const TemporarySystemRoot root;
  ::setenv("MORVE_SYSROOT", "relative/root", 1);
  EXPECT_TRUE(R4MaintenanceInterlock::blocked());
  EXPECT_FALSE(R4MaintenanceInterlock::matches(kTransaction));
  ::setenv("MORVE_SYSROOT", (root.path() / "missing").c_str(), 1);
  // An absolute root that does not exist blocks too, unlike an existing root with no chain below
  // it, which the next test shows to be free.
  EXPECT_TRUE(R4MaintenanceInterlock::blocked());
}

// Nothing is created below the root, so no owner has to be set and the test needs no privilege.
TEST(MaintenanceInterlockSystemRoot, MissingChainIsNoLeaseForAnyUser) {
  const TemporarySystemRoot root;
  EXPECT_FALSE(R4MaintenanceInterlock::blocked());
  EXPECT_FALSE(R4MaintenanceInterlock::matches(kTransaction));
}

// `alsoArrange` runs after the lease is written, because a hard link or a change of owner needs
// the file to exist. Its default does nothing, so the loop can call it without a check.
struct LeaseCase {
  std::string label;
  std::string content;
  mode_t mode;
  std::string_view transaction;
  bool matches;
  std::function<void(const LeaseTree&)> alsoArrange = [](const LeaseTree&) {};
};

TEST_F(MaintenanceInterlockTest, MatchesOnlyAWellFormedLeaseNamingTheTransaction) {
  // Most cases keep this text and vary the mode, the request or the surroundings, so a refusal
  // there cannot be due to the content.
  const std::string good = leaseText(kTransaction);
  // Capitals are not refused as such: an upper-case request matches an upper-case lease, and only
  // mixed case fails. "maintenance-1" stands in both request and lease and still fails, as it is
  // no UUID. The mode must be exactly 0644, so the stricter 0444 fails as well, and 8192 bytes is
  // the largest size read. A member that is not a string spoils the lease under any key. Of the
  // two transactions given, the second is the right one, so a reader that kept the last would
  // wrongly match.
  const std::vector<LeaseCase> cases = {
      {"well-formed lease", good, 0644, kTransaction, true},
      {"upper-case request for a lower-case lease", good, 0644, kTransactionUpper, false},
      {"upper-case lease for a lower-case request", leaseText(kTransactionUpper), 0644,
       kTransaction, false},
      {"upper-case request for an upper-case lease", leaseText(kTransactionUpper), 0644,
       kTransactionUpper, true},
      {"another transaction", good, 0644, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e", false},
      {"request that is not a UUID", leaseText("maintenance-1"), 0644, "maintenance-1", false},
      {"mode 0600", good, 0600, kTransaction, false},
      {"mode 0444", good, 0444, kTransaction, false},
      {"mode 0664", good, 0664, kTransaction, false},
      {"empty", "", 0644, kTransaction, false},
      {"8192 bytes", paddedTo(good, 8192), 0644, kTransaction, true},
      {"8193 bytes", paddedTo(good, 8193), 0644, kTransaction, false},
      {"number under another key", leaseText(kTransaction, R"(,"pid":42)"), 0644, kTransaction,
       false},
      {"null under another key", leaseText(kTransaction, R"(,"note":null)"), 0644, kTransaction,
       false},
      {"object under another key", leaseText(kTransaction, R"(,"note":{})"), 0644, kTransaction,
       false},
      {"wrong schema",
       R"({"schema":"morve_maintenance_lease_v3","transaction":")" + std::string(kTransaction) +
           R"("})",
       0644, kTransaction, false},
      {"no schema", R"({"transaction":")" + std::string(kTransaction) + R"("})", 0644,
       kTransaction, false},
      {"no transaction", R"({"schema":"morve_maintenance_lease_v4"})", 0644, kTransaction, false},
      {"transaction given twice",
       R"({"schema":"morve_maintenance_lease_v4","transaction":"x","transaction":")" +
           std::string(kTransaction) + R"("})",
       0644, kTransaction, false},
      {"not an object", "[\"" + std::string(kTransaction) + "\"]", 0644, kTransaction, false},
      {"not JSON", good.substr(0, good.size() - 1), 0644, kTransaction, false},
      {"invalid UTF-8", leaseText(kTransaction, ",\"note\":\"\xff\""), 0644, kTransaction, false},
      {"second hard link", good, 0644, kTransaction, false,
       [](const LeaseTree& t) { fs::create_hard_link(t.lease(), t.folder() / "copy.json"); }},
      {"owned by another user", good, 0644, kTransaction, false,
       [](const LeaseTree& t) { TemporarySystemRoot::setOwner(t.lease(), kOtherUser); }},
      {"chain writable by group", good, 0644, kTransaction, false,
       [](const LeaseTree& t) { TemporarySystemRoot::setMode(t.folder(), 0775); }},
  };
  for (const LeaseCase& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    const LeaseTree tree;
    tree.makeSoundChain();
    tree.writeLease(testCase.content, testCase.mode);
    testCase.alsoArrange(tree);
    // Blocking holds for every row, matching or not: a lease that is damaged or names another
    // transaction must not pass for no lease.
    EXPECT_TRUE(R4MaintenanceInterlock::blocked());
    EXPECT_EQ(R4MaintenanceInterlock::matches(testCase.transaction), testCase.matches);
  }
}

struct EntryCase {
  std::string label;
  std::function<void(const LeaseTree&)> placeEntry;
};

TEST_F(MaintenanceInterlockTest, LeaseThatIsNoRegularFileBlocksButNeverMatches) {
  // Opening a FIFO for reading normally waits for a writer, so the first case also shows that
  // matches returns without one.
  const std::vector<EntryCase> cases = {
      {"FIFO without writer",
       [](const LeaseTree& t) { ASSERT_EQ(::mkfifo(t.lease().c_str(), 0644), 0); }},
      {"folder", [](const LeaseTree& t) { fs::create_directory(t.lease()); }},
      {"link to a well-formed lease",
       [](const LeaseTree& t) {
         // The link's target has the right content and mode, so the link alone must account for
         // the refusal.
         TemporarySystemRoot::writeFile(t.folder() / "real.json", leaseText(kTransaction), 0644);
         fs::create_symlink("real.json", t.lease());
       }},
  };
  for (const EntryCase& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    const LeaseTree tree;
    tree.makeSoundChain();
    testCase.placeEntry(tree);
    EXPECT_TRUE(R4MaintenanceInterlock::blocked());
    EXPECT_FALSE(R4MaintenanceInterlock::matches(kTransaction));
  }
}

TEST_F(MaintenanceInterlockTest, RemovedLeaseEndsTheBlock) {
  const LeaseTree tree;
  tree.makeSoundChain();
  tree.writeLease(leaseText(kTransaction));
  // Without this, the two answers after the removal would prove nothing, as a lease that never
  // counted gives the same ones for matches.
  ASSERT_TRUE(R4MaintenanceInterlock::matches(kTransaction));
  fs::remove(tree.lease());
  // The answer follows the disk at each call; the match found above is not remembered.
  EXPECT_FALSE(R4MaintenanceInterlock::blocked());
  EXPECT_FALSE(R4MaintenanceInterlock::matches(kTransaction));
}

}  // namespace
}  // namespace morve
