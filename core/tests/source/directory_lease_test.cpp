/*
 * Tests that a directory lease proves one folder unchanged for as long as it is held. The fixture
 * builds a source tree with one folder, take() observes that folder and leases it at once, and a
 * test then alters the disk and asks check() again. failureOf turns the outcome into a code that
 * can be compared, and openDescriptorCount shows whether a refused or closed lease gave its
 * descriptors back.
 */
#include "core/source/directory_lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/source/source_tree.h"

namespace morve {
namespace {

using testing::SourceTree;
using Code = V2SourceIdentityErrorCode;
using Identity = V2SourceFilesystemIdentity;
namespace fs = std::filesystem;

// An empty result means the operation succeeded. Exceptions of other types pass through, so gtest
// fails the test instead of reading them as a code.
std::optional<Code> failureOf(const std::function<void()>& operation) {
  try {
    operation();
    return std::nullopt;
  } catch (const V2SourceIdentityError& error) {
    return error.code();
  }
}

// The iterator's own descriptor is part of the count, so only the difference between two counts
// means something.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class DirectoryLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.usable()) GTEST_SKIP() << "no temporary folder on an accepted source filesystem";
    folder_ = tree_.makeFolder("source/DCP");
    tree_.makeFile("source/DCP/present.mxf");
  }

  std::shared_ptr<V2SourceDirectoryLease> take() {
    return V2SourceDirectoryLease::take(folder_, Identity::observe(folder_));
  }

  SourceTree tree_;
  std::string folder_;
};

TEST_F(DirectoryLeaseTest, ProvesAnUntouchedFolderUnchangedAgainAndAgain) {
  const auto lease = take();
  EXPECT_NO_THROW(lease->check());
  EXPECT_NO_THROW(lease->check());
  EXPECT_EQ(lease->path(), folder_);
  EXPECT_EQ(lease->expected(), Identity::observe(folder_));
}

// Entries coming and going change the folder's own modification time, so the lease may not count
// that as a change of the folder.
TEST_F(DirectoryLeaseTest, AcceptsEntriesChangingInsideTheFolder) {
  tree_.makeFile("source/DCP/present.mxf");
  const auto lease = take();
  tree_.makeFile("source/DCP/new.mxf");
  fs::remove(folder_ + "/present.mxf");
  fs::rename(folder_ + "/new.mxf", folder_ + "/renamed.mxf");
  fs::create_directory(folder_ + "/sub");
  fs::permissions(folder_ + "/renamed.mxf", fs::perms::owner_read);
  EXPECT_EQ(failureOf([&] { lease->check(); }), std::nullopt);
}

TEST_F(DirectoryLeaseTest, RefusesEveryChangeOfTheFolderForGood) {
  const std::string moved = tree_.at("source/elsewhere");
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"folder renamed", [&] { fs::rename(folder_, moved); }},
      {"folder moved away and back",
       [&] {
         // At check time the same inode is back at the same path, so comparing identities alone
         // would miss this change.
         fs::rename(folder_, moved);
         fs::rename(moved, folder_);
       }},
      {"folder replaced",
       [&] {
         fs::rename(folder_, moved);
         fs::create_directory(folder_);
       }},
      {"folder deleted", [&] { fs::remove_all(folder_); }},
      {"folder mode changed", [&] { fs::permissions(folder_, fs::perms::owner_all); }},
  };
  for (const auto& [label, change] : changes) {
    fs::remove_all(folder_);
    fs::remove_all(moved);
    tree_.makeFolder("source/DCP");
    tree_.makeFile("source/DCP/present.mxf");
    const auto lease = take();
    // Passing here first ties the later refusal to the change.
    ASSERT_EQ(failureOf([&] { lease->check(); }), std::nullopt) << label;
    change();
    EXPECT_EQ(failureOf([&] { lease->check(); }), Code::changed) << label;
    // Put back as it was: the lease stays invalid.
    fs::remove_all(folder_);
    fs::remove_all(moved);
    tree_.makeFolder("source/DCP");
    EXPECT_EQ(failureOf([&] { lease->check(); }), Code::changed) << label;
  }
}

TEST_F(DirectoryLeaseTest, RefusesWhatCannotBeHeldAsAFolderWithoutWaiting) {
  fs::create_directory_symlink(folder_, tree_.at("source/link"));
  const std::string file = tree_.makeFile("source/file");
  const std::string fifo = tree_.at("source/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Identity identity = Identity::observe(folder_);
  const std::size_t before = openDescriptorCount();
  // The link leads to the very folder the identity describes, so it is refused for being a link.
  // Opening a fifo for reading normally blocks until a writer comes, so a take() that waited would
  // hang the test.
  for (const std::string& path :
       {tree_.at("source/link"), file, fifo, tree_.at("source/missing")}) {
    EXPECT_EQ(failureOf([&] { V2SourceDirectoryLease::take(path, identity); }), Code::continuity)
        << path;
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(DirectoryLeaseTest, RefusesAFolderReplacedSinceItWasObserved) {
  const Identity observed = Identity::observe(folder_);
  // Renaming instead of deleting keeps the old inode in use, so the new folder cannot be given the
  // same number.
  fs::rename(folder_, tree_.at("source/old"));
  tree_.makeFolder("source/DCP");
  const std::size_t before = openDescriptorCount();
  EXPECT_EQ(failureOf([&] { V2SourceDirectoryLease::take(folder_, observed); }), Code::changed);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(DirectoryLeaseTest, PassesTheObservationErrorOfAFreshLeaseUnchanged) {
  const std::string tmpfs = testing::tmpfsFolder();
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs mount on this host";
  // An identity that the open folder itself matches, so that only the fresh
  // observation of its path can fail.
  struct stat status {};
  struct statfs volume {};
  ASSERT_EQ(::stat(tmpfs.c_str(), &status), 0);
  ASSERT_EQ(::statfs(tmpfs.c_str(), &volume), 0);
  // Built by hand from stat and statfs, since observing this path is the step expected to fail.
  Identity identity;
  identity.device = sourceDeviceNumber(status.st_dev);
  identity.inode = status.st_ino;
  const auto* fsid = reinterpret_cast<const std::uint8_t*>(&volume.f_fsid);
  identity.fsid.assign(fsid, fsid + sizeof volume.f_fsid);
  const std::size_t before = openDescriptorCount();
  EXPECT_EQ(failureOf([&] { V2SourceDirectoryLease::take(tmpfs, identity); }),
            Code::unknownFilesystem);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(DirectoryLeaseTest, ReportsAChangeOnceItsHandlesAreClosed) {
  const auto lease = take();
  const std::size_t held = openDescriptorCount();
  lease->closeHandles();
  lease->closeHandles();
  // A lease holds two descriptors; the second close must release nothing more, or the count would
  // fall further.
  EXPECT_EQ(openDescriptorCount(), held - 2);
  EXPECT_EQ(failureOf([&] { lease->check(); }), Code::changed);
}

TEST_F(DirectoryLeaseTest, ServesConcurrentChecksWithOneLatchedAnswer) {
  const auto lease = take();
  std::atomic<int> changed{0};
  std::atomic<int> passed{0};
  const auto checkMany = [&] {
    // Both phases share the two counters: 2 threads times 50 checks give 100 passes before the
    // rename and 100 refusals after it.
    for (int i = 0; i < 50; ++i) {
      failureOf([&] { lease->check(); }) == Code::changed ? ++changed : ++passed;
    }
  };
  std::thread first(checkMany);
  std::thread second(checkMany);
  first.join();
  second.join();
  EXPECT_EQ(passed.load(), 100);
  // Renamed only after the first two threads have joined, so no check runs beside the change.
  fs::rename(folder_, tree_.at("source/elsewhere"));
  std::thread third(checkMany);
  std::thread fourth(checkMany);
  third.join();
  fourth.join();
  EXPECT_EQ(changed.load(), 100);
}

}  // namespace
}  // namespace morve
