/*
 * Checks how the carrier program is found and what an installed one must look like. The path tests
 * work on names alone; the file tests create real files in a temporary folder and compare the
 * verdict and the refusal text. The last test asks for the installed carrier from the running test
 * program, which lies in no bundle, and reads both the error and the log.
 */
#include "core/broker/pinned_carrier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/model/broker_error.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

TEST(PinnedCarrierPathTest, LiesInTheHelpersFolderOfTheBundleFourLevelsUp) {
  // The last four components are counted off: dropping Quenlow, Helpers, Library and Contents from
  // the first path leaves /opt/Ambrel.app. That folder must end in ".app" with a name before it,
  // and the path must be absolute and free of "..". The result is in Library/Helpers even when the
  // caller sits in PrivilegedHelperTools, and in nested bundles the inner one counts.
  const struct {
    const char* executable;
    std::optional<std::string> carrier;
  } cases[] = {
      {"/opt/Ambrel.app/Contents/Library/Helpers/Quenlow",
       "/opt/Ambrel.app/Contents/Library/Helpers/Falvane"},
      {"/opt/Ambrel.app/Contents/Library/PrivilegedHelperTools/Quenlow",
       "/opt/Ambrel.app/Contents/Library/Helpers/Falvane"},
      {"/Ambrel.app/Contents/Library/Helpers/Quenlow",
       "/Ambrel.app/Contents/Library/Helpers/Falvane"},
      {"/opt/Outer.app/Contents/Inner.app/Contents/Library/Helpers/Quenlow",
       "/opt/Outer.app/Contents/Inner.app/Contents/Library/Helpers/Falvane"},
      // Three levels below the bundle, as an application's own program is.
      {"/opt/Ambrel.app/Contents/MacOS/Ambrel", std::nullopt},
      // Five levels below.
      {"/opt/Ambrel.app/Contents/Library/Helpers/bin/Quenlow", std::nullopt},
      {"/usr/sbin/quenlow", std::nullopt},
      {"/a/b/c/d", std::nullopt},
      {"/opt/.app/Contents/Library/Helpers/Quenlow", std::nullopt},
      {"/opt/Ambrel.apps/Contents/Library/Helpers/Quenlow", std::nullopt},
      {"opt/Ambrel.app/Contents/Library/Helpers/Quenlow", std::nullopt},
      {"/opt/Ambrel.app/Contents/Library/../Helpers/Quenlow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pinnedCarrierPathFor(c.executable), c.carrier) << c.executable;
  }
}

class CarrierProgramCheckTest : public ::testing::Test {
 protected:
  // A carrier program as an installation leaves it.
  std::string installedProgram(const std::string& name, mode_t mode = 0755) {
    const std::string path = folder_ / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF"
    // would read 7fE as one number.
    EXPECT_EQ(::write(fd, "\x7f" "ELF", 4), 4);
    ::close(fd);
    // The mode is set by chmod because the one given to open is cut by the umask. Under umask 022
    // a requested 0775 would become 0755, and the group-writable case would test nothing.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  const testing::TemporaryFolder folder_{"carrier-check"};
};

TEST_F(CarrierProgramCheckTest, AcceptsAProgramOnlyItsOwnerMayChange) {
  for (const mode_t mode : {0755, 0700, 0555}) {
    const std::string path = installedProgram("Falvane", mode);
    const V2CarrierProgramCheck check = verifyInstalledCarrierProgram(path, "Falvane");
    EXPECT_TRUE(check.accepted) << std::oct << mode << ": " << check.refusal;
    EXPECT_EQ(check.refusal, "");
    // The next round opens the same path for writing, which an ordinary user could not do on the
    // 0555 file, for instance.
    fs::remove(path);
  }
}

TEST_F(CarrierProgramCheckTest, RefusesWhatIsNotASafelyInstalledProgram) {
  const struct {
    const char* label;
    // Creates the case's file and returns the path to check. It must run after the folder has been
    // emptied, so the loop calls it inside the check itself.
    std::function<std::string()> make;
    const char* reason;
  } cases[] = {
      {"missing", [&] { return (folder_ / "Falvane").string(); }, "No such file"},
      {"a directory",
       [&] {
         fs::create_directory(folder_ / "Falvane");
         return (folder_ / "Falvane").string();
       },
       "a directory"},
      {"group-writable", [&] { return installedProgram("Falvane", 0775); },
       "writable by group or others"},
      {"world-writable", [&] { return installedProgram("Falvane", 0757); },
       "writable by group or others"},
      {"a link to a sound program",
       [&] {
         // The target is sound in every respect, so the refusal is about the link itself and not
         // about what it points to.
         const std::string target = installedProgram("real", 0755);
         fs::create_symlink(target, folder_ / "Falvane");
         return (folder_ / "Falvane").string();
       },
       "a symbolic link"},
      {"a pipe",
       [&] {
         const std::string path = folder_ / "Falvane";
         // The owner-only mode leaves the file type as the one thing wrong.
         EXPECT_EQ(::mkfifo(path.c_str(), 0700), 0);
         return path;
       },
       "a pipe"},
      {"named for another identifier", [&] { return installedProgram("Drisk", 0755); },
       "not named for the identifier"},
      {"a relative path",
       [&] {
         // The file does exist in the temporary folder; the path is refused for its form.
         installedProgram("Falvane", 0755);
         return std::string("Falvane");
       },
       "not an absolute path"},
  };
  for (const auto& c : cases) {
    // Most cases use the name Falvane, so leftovers must go first: making a directory, link or
    // pipe over an existing file would fail.
    fs::remove_all(folder_.path());
    fs::create_directory(folder_.path());
    const V2CarrierProgramCheck check = verifyInstalledCarrierProgram(c.make(), "Falvane");
    EXPECT_FALSE(check.accepted) << c.label;
    EXPECT_NE(check.refusal.find(c.reason), std::string::npos) << c.label << ": " << check.refusal;
  }
}

TEST_F(CarrierProgramCheckTest, RefusesAProgramOwnedBySomeoneElse) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "giving a file to another user needs root";
  const std::string path = installedProgram("Falvane", 0755);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  const V2CarrierProgramCheck check = verifyInstalledCarrierProgram(path, "Falvane");
  EXPECT_FALSE(check.accepted);
  EXPECT_NE(check.refusal.find("owned by uid 4242"), std::string::npos) << check.refusal;
}

TEST(PinnedCarrierTest, IsUnavailableToAProgramOutsideABundle) {
  // Must exist before the call below, whose messages it collects.
  const LogCapture capture;
  try {
    V2BrokerPinnedCarrier::installed();
    ADD_FAILURE() << "a carrier was pinned for a program outside any bundle";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::productionUnavailable);
  }
  bool logged = false;
  for (const std::string& message : capture.messages()) {
    // Both texts must stand in the same message, so the refusal also says that a ".app" folder was
    // expected.
    logged = logged || (message.find("PINNED_CARRIER_REFUSED") != std::string::npos &&
                        message.find("\".app\"") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace morve
