// The broker's read of the frozen reference manifest from a control folder
// the requesting user owns: root must never follow a path that user
// controls, never block on what the user planted, and never read more than
// the bound.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using core_test::brokerErrorOf;

// 16 * 1024 * 1024 bytes, the largest manifest accepted.
constexpr std::size_t kLimit = 16777216;

// Each test gets its own temporary folder with a private control folder inside. The tests call
// readControlManifest directly with a contract made here, after placing in or beside the control
// folder what its owner could put there.
class ControlManifestReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = folder_.path() / "control";
    fs::create_directory(control_);
    ::chmod(control_.c_str(), 0700);
  }

  // The identity is read at the time of the call, so a contract taken before the folder is swapped
  // keeps the old inode. EXPECT is used because ASSERT needs a function that returns void.
  V2SourceShareContract contract() const {
    struct stat status {};
    EXPECT_EQ(::stat(control_.c_str(), &status), 0);
    V2SourceShareContract contract;
    contract.controlPath = control_.string();
    contract.requestingUID = static_cast<std::uint32_t>(::geteuid());
    contract.controlDevice = status.st_dev;
    contract.controlInode = status.st_ino;
    return contract;
  }

  fs::path manifest() const { return control_ / "REFERENCE_MANIFEST.json"; }

  void writeManifest(std::size_t bytes) const {
    // A run of 'm' is not JSON and is still read successfully at a permitted size, so the read
    // does not depend on the content.
    testing::TemporarySystemRoot::writeFile(manifest(), std::string(bytes, 'm'), 0600);
  }

  testing::TemporaryFolder folder_{"morve-control-read"};
  fs::path control_;
};

TEST_F(ControlManifestReadTest, ReadsBetweenThreeBytesAndSixteenMebibytes) {
  // Both ends are inclusive; 2 and 16777217 bytes are refused in the next test.
  for (const std::size_t bytes : {std::size_t{3}, kLimit}) {
    writeManifest(bytes);
    EXPECT_EQ(V2BrokerCore::readControlManifest(contract()).size(), bytes);
  }
}

TEST_F(ControlManifestReadTest, RefusesEverythingButTheUsersOwnPlainFile) {
  struct Case {
    std::string label;
    // Builds the situation on disk and returns the contract to read it with.
    std::function<V2SourceShareContract()> make;
  };
  const std::vector<Case> cases = {
      {"two bytes", [&] { writeManifest(2); return contract(); }},
      {"one byte over the bound", [&] { writeManifest(kLimit + 1); return contract(); }},
      {"a second hard link",
       [&] {
         writeManifest(10);
         // The manifest now has a link count of 2, while its path, size and owner are all
         // acceptable.
         fs::create_hard_link(manifest(), folder_.path() / "elsewhere.json");
         return contract();
       }},
      {"a symbolic link as the manifest",
       [&] {
         // The target is a plain file of the right owner and 3 bytes long, within the bounds, so
         // the link itself is the reason for the refusal.
         testing::TemporarySystemRoot::writeFile(folder_.path() / "real.json", "{}\n", 0600);
         fs::create_symlink(folder_.path() / "real.json", manifest());
         return contract();
       }},
      {"a FIFO as the manifest (must not block)",
       [&] {
         // Opening a FIFO for reading normally waits for a writer. None comes here, so a blocking
         // open would hang the test instead of failing it.
         EXPECT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
         return contract();
       }},
      {"a folder as the manifest", [&] { fs::create_directory(manifest()); return contract(); }},
      {"no manifest", [&] { return contract(); }},
      {"a control path whose last component is a link",
       [&] {
         writeManifest(10);
         // Device and inode describe the real folder and would match if the link were followed, so
         // only refusing the link gives the expected error.
         V2SourceShareContract linked = contract();
         const fs::path link = folder_.path() / "control-link";
         fs::create_symlink(control_, link);
         linked.controlPath = link.string();
         return linked;
       }},
      {"a control folder replaced since the contract",
       [&] {
         const V2SourceShareContract before = contract();
         // Renamed and not deleted, so the old inode stays in use and the new folder must get
         // another one.
         fs::rename(control_, folder_.path() / "old-control");
         fs::create_directory(control_);
         ::chmod(control_.c_str(), 0700);
         writeManifest(10);
         return before;
       }},
      {"a manifest of another user than the contract's",
       [&] {
         writeManifest(10);
         V2SourceShareContract other = contract();
         other.requestingUID += 1;
         return other;
       }},
  };
  for (const Case& c : cases) {
    // Clears the last row's links, FIFO or renamed folder; remove_all deletes symbolic links
    // without following them. The temporary root goes too, so create_directories has to rebuild
    // both levels.
    fs::remove_all(folder_.path());
    fs::create_directories(control_);
    ::chmod(control_.c_str(), 0700);
    // Called outside the checked lambda, so an error while preparing is not taken for the refusal.
    const V2SourceShareContract subject = c.make();
    EXPECT_EQ(brokerErrorOf([&] { V2BrokerCore::readControlManifest(subject); }), V2BrokerErrorCode::bindingDrift)
        << c.label;
  }
}

TEST_F(ControlManifestReadTest, RefusesAManifestTheUserDoesNotOwn) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "giving the manifest to another user needs root";
  writeManifest(10);
  // Group -1 leaves the group as it is. The control folder still belongs to the caller, so only
  // the file's owner departs from the contract, unlike the changed uid above, which matches
  // neither folder nor file.
  ASSERT_EQ(::chown(manifest().c_str(), 4343, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(brokerErrorOf([&] { V2BrokerCore::readControlManifest(contract()); }), V2BrokerErrorCode::bindingDrift);
}

}  // namespace
}  // namespace morve
