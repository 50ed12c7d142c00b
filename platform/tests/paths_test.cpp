#include "platform/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/scoped_guards.h"

namespace morve {
namespace {

using testing::ScopedEnvironmentVariable;

TEST(PathText, SplitKeepsEveryPieceAndComponentsDropTheEmptyOnes) {
  struct Case {
    std::string_view path;
    std::vector<std::string> pieces;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a/b", {"a", "b"}, {"a", "b"}},
      {"/a//b/", {"", "a", "", "b", ""}, {"a", "b"}},
      {"./..", {".", ".."}, {".", ".."}},
      {"/", {"", ""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitPath(c.path), c.pieces) << c.path;
    EXPECT_EQ(pathComponents(c.path), c.components) << c.path;
  }
}

TEST(LinuxPathFor, MapsEachKnownPrefixOnWholeComponents) {
  struct Case {
    const char* macPath;
    const char* linuxPath;
  };
  const Case cases[] = {
      {"/var/db/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot0",
       "/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot0"},
      {"/private/var/db/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker",
       "/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker"},
      {"/var/db", "/var/lib"},
      {"/var/dbx/a", "/var/dbx/a"},
      {"/Library/Application Support/QEL DCP Morve v2/Management/Vindle",
       "/var/lib/QEL DCP Morve v2/Management/Vindle"},
      {"/Library/Application Support/Brindlemoss/QEL DCP Morve v2/maintenance-active.json",
       "/var/lib/Brindlemoss/QEL DCP Morve v2/maintenance-active.json"},
      {"/Library/Application Supportive/x", "/Library/Application Supportive/x"},
      {"/private/tmp/morve-source-borrow-1", "/tmp/morve-source-borrow-1"},
      {"/private/tmp", "/tmp"},
      {"/private/var/folders/x", "/var/folders/x"},
      {"/private/etc/hosts", "/etc/hosts"},
      {"/private", "/private"},
      {"/Applications/QEL DCP Morve v2.app/Contents/MacOS/Corvath",
       "/opt/QEL DCP Morve v2.app/Contents/MacOS/Corvath"},
      {"/Applications/QEL DCP Morve v2", "/opt/QEL DCP Morve v2"},
      {"/Applications/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel",
       "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel"},
      {"/Users", "/home"},
      {"/Users/ana/DCP/Feature", "/home/ana/DCP/Feature"},
      {"/Users/ana/Library/Logs/corvath.log", "/home/ana/.local/state/corvath.log"},
      {"/Volumes/CINEMA/DCP", "/Volumes/CINEMA/DCP"},
      {"/dev/rdisk4", "/dev/rdisk4"},
      {"relative/var/db", "relative/var/db"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linuxPathFor(c.macPath, "/home/ana"), c.linuxPath) << c.macPath;
  }
}

TEST(LinuxPathFor, MapsHomeFormsWithTheGivenHome) {
  struct Case {
    const char* macPath;
    const char* home;
    const char* linuxPath;
  };
  const Case cases[] = {
      {"~/Library/Application Support/Corvath/settings.json", "/home/ana",
       "/home/ana/.local/share/Corvath/settings.json"},
      {"~/Library/Logs", "/home/ana", "/home/ana/.local/state"},
      {"~/Library/Logs/Corvath", "/home/ana/", "/home/ana/.local/state/Corvath"},
      {"~/Library/Caches/x", "/home/ana", "/home/ana/.cache/x"},
      {"~/Library/Preferences", "/home/ana", "/home/ana/Library/Preferences"},
      {"~/Movies/DCP", "/home/ana", "/home/ana/Movies/DCP"},
      {"~", "/home/ana", "/home/ana"},
      {"~", "/", "/"},
      {"~/Library/Logs", "", "~/Library/Logs"},
      {"~ana/x", "/home/ana", "~ana/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linuxPathFor(c.macPath, c.home), c.linuxPath) << c.macPath << " home " << c.home;
  }
}

TEST(SystemRoot, PrefixesEveryFixedLocationAndIsReadAtEachCall) {
  {
    const ScopedEnvironmentVariable root("MORVE_SYSROOT", std::nullopt);
    EXPECT_EQ(brokerStateRoot(), "/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker");
    EXPECT_EQ(serviceRunDirectory(), "/run/morve");
    EXPECT_EQ(productFolder(), "/opt/QEL DCP Morve v2");
    EXPECT_EQ(productSupportFolder(), "/var/lib/QEL DCP Morve v2");
    EXPECT_EQ(managementFolder(), "/var/lib/QEL DCP Morve v2/Management");
    EXPECT_EQ(maintenanceFolder(), "/var/lib/Brindlemoss/QEL DCP Morve v2");
    EXPECT_EQ(temporaryFolder(), "/tmp");
    EXPECT_EQ(volumeRoots(), (std::vector<std::string>{"/media", "/run/media", "/mnt"}));
    EXPECT_EQ(usersRoot(), "/home");
  }
  {
    const ScopedEnvironmentVariable root("MORVE_SYSROOT", "/tmp/morve-root/");
    EXPECT_EQ(systemRoot(), "/tmp/morve-root");
    EXPECT_EQ(brokerStateRoot(),
              "/tmp/morve-root/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker");
    EXPECT_EQ(serviceRunDirectory(), "/tmp/morve-root/run/morve");
    EXPECT_EQ(productFolder(), "/tmp/morve-root/opt/QEL DCP Morve v2");
    EXPECT_EQ(maintenanceFolder(), "/tmp/morve-root/var/lib/Brindlemoss/QEL DCP Morve v2");
    EXPECT_EQ(temporaryFolder(), "/tmp/morve-root/tmp");
    EXPECT_EQ(volumeRoots(), (std::vector<std::string>{"/tmp/morve-root/media",
                                                       "/tmp/morve-root/run/media",
                                                       "/tmp/morve-root/mnt"}));
    EXPECT_EQ(usersRoot(), "/tmp/morve-root/home");
    EXPECT_EQ(underSystemRoot("/dev/sdb"), "/tmp/morve-root/dev/sdb");
  }
  {
    const ScopedEnvironmentVariable root("MORVE_SYSROOT", "");
    EXPECT_EQ(underSystemRoot("/run/morve"), "/run/morve");
  }
}

TEST(SystemRoot, RefusesARelativeRoot) {
  const ScopedEnvironmentVariable root("MORVE_SYSROOT", "morve-root");
  try {
    brokerStateRoot();
    FAIL() << "a relative system root was accepted";
  } catch (const SystemPathError& error) {
    EXPECT_EQ(error.code(), SystemPathErrorCode::invalidSystemRoot);
  }
}

TEST(CurrentExecutable, IsThisTestProgramAndIgnoresTheSystemRoot) {
  const ScopedEnvironmentVariable root("MORVE_SYSROOT", "/tmp/morve-root");
  const std::string path = currentExecutablePath();
  ASSERT_TRUE(path.starts_with("/")) << path;
  EXPECT_TRUE(path.ends_with("/platform_tests")) << path;
  struct stat named {};
  struct stat running {};
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
  EXPECT_EQ(named.st_ino, running.st_ino);
  EXPECT_EQ(currentBundleContentsFolder(), bundleContentsFolder(path));
}

TEST(BundleContentsFolder, FindsTheInnermostEnclosingBundle) {
  struct Case {
    const char* executable;
    std::optional<std::string> contents;
  };
  const Case cases[] = {
      {"/opt/QEL DCP Morve v2.app/Contents/MacOS/Corvath", "/opt/QEL DCP Morve v2.app/Contents"},
      {"/opt/A.app/Contents/Library/LoginItems/B.app/Contents/MacOS/B",
       "/opt/A.app/Contents/Library/LoginItems/B.app/Contents"},
      {"/opt/A.app/Contents/Resources/helper", "/opt/A.app/Contents"},
      {"/opt/A.app/Contents/", std::nullopt},
      {"/opt/A.app/Contents", std::nullopt},
      {"/opt/.app/Contents/MacOS/x", std::nullopt},
      {"/opt/Aapp/Contents/MacOS/x", std::nullopt},
      {"/opt/A.app.old/Contents/MacOS/x", std::nullopt},
      {"/opt/A.app/contents/MacOS/x", std::nullopt},
      {"/usr/bin/morve-broker", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bundleContentsFolder(c.executable), c.contents) << c.executable;
  }
}

}  // namespace
}  // namespace morve
