// The product's Debian package, installed and removed by dpkg below a
// temporary system root: Gorrin lays out exactly the staged product and
// enables the daemon's unit, holding the maintenance lease only while it
// runs, and Vindle takes it all away again.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "management/tests/installed_product_fixture.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"

namespace morve::management::testing {
namespace {

using morve::testing::fileText;

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "dpkg installs as root";
    ::chmod(root_.path().c_str(), 0755);
    for (const char* folder : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/opt", "/run", "/etc"}) {
      root_.makeFolders(folder);
    }
    TemporarySystemRoot::writeFile(root_ / "/var/lib/dpkg/status", "", 0644);
  }

  CommandResult dpkg(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"--root=" + root_.path().string(), "--force-script-chrootless", "--force-depends",
                                 "--log=/dev/null"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return command("/usr/bin/dpkg", all, std::chrono::seconds(300));
  }

  // Builds the package from the build's staged product; its path.
  static std::string buildPackage() {
    const CommandResult package =
        command(MORVE_TEST_PACKAGE_SCRIPT, {MORVE_TEST_BUILD_FOLDER}, std::chrono::seconds(600));
    EXPECT_EQ(package.status, 0) << package.stderrBytes;
    std::string deb = package.stdoutBytes;
    while (!deb.empty() && deb.back() == '\n') deb.pop_back();
    return deb;
  }

  // The next build: the staged product of this build with the
  // application's version raised, its code manifest signed afresh with the
  // build's key, packaged as scripts/package packages a build folder. Its
  // package's path.
  std::string buildNextPackage() const {
    const fs::path build = next_.path();
    const fs::path product = build / "product";
    EXPECT_EQ(command("/bin/cp", {"-a", MORVE_TEST_PRODUCT_STAGE, product.string()}).status, 0);
    fs::create_directories(build / "installer");
    fs::create_directories(build / "management");
    fs::copy_file(MORVE_TEST_GORRIN, build / "installer/Gorrin");
    fs::copy_file(fs::path(MORVE_TEST_BUILD_FOLDER) / "management/ProductComponents.json",
                  build / "management/ProductComponents.json");

    const fs::path plist = product / ("opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Info.plist");
    std::string text = fileText(plist);
    const std::string from = "<string>" + std::string(kThisVersion) + "</string>";
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return {};
    text.replace(at, from.size(), "<string>" + std::string(kNextVersion) + "</string>");
    TemporarySystemRoot::writeFile(plist, text, 0644);

    const fs::path manifestFile = product / "etc/morve/code-manifest.json";
    const Json body = Json::parse(fileText(manifestFile)).at("manifest");
    CodeManifest manifest{.teamIdentifier = body.at("team_identifier").get<std::string>(),
                          .programs = body.at("programs").get<std::map<std::string, std::string>>(),
                          .bundles = body.at("bundles").get<std::map<std::string, std::map<std::string, std::string>>>()};
    const UniqueFd plistFd(::open(plist.c_str(), O_RDONLY | O_CLOEXEC));
    manifest.bundles.at("com.brindlemoss.qel-dcp-morve.roro").at("Contents/Info.plist") = sha256OfOpenFile(plistFd.get());
    const CodeSigningKey key = CodeSigningKey::fromPrivateKeyPem(fileText(MORVE_TEST_SIGNING_KEY));
    TemporarySystemRoot::writeFile(manifestFile, signCodeManifest(manifest, key), 0644);

    const CommandResult package = command(MORVE_TEST_PACKAGE_SCRIPT, {build.string()}, std::chrono::seconds(600));
    EXPECT_EQ(package.status, 0) << package.stderrBytes;
    std::string deb = package.stdoutBytes;
    while (!deb.empty() && deb.back() == '\n') deb.pop_back();
    return deb;
  }

  // The console user of the root (logind's active user of seat0), with a
  // home folder, as whom the application retires the daemon.
  void seedConsoleUser() const {
    const std::string name = "console" + std::to_string(kConsoleUser);
    const std::string id = std::to_string(kConsoleUser);
    TemporarySystemRoot::writeFile(root_ / "/etc/passwd",
                                   "root:x:0:0:root:/root:/bin/sh\n" + name + ":x:" + id + ":" + id + "::/home/" +
                                       name + ":/bin/sh\n",
                                   0644);
    root_.makeFolders("/run/systemd/seats");
    TemporarySystemRoot::writeFile(root_ / "/run/systemd/seats/seat0",
                                   "ACTIVE=c1\nACTIVE_UID=" + id + "\nUIDS=" + id + "\n", 0644);
    const fs::path home = root_.makeFolders("/home/" + name, 0700);
    ::chown(home.c_str(), kConsoleUser, kConsoleUser);
  }

  static constexpr std::string_view kThisVersion = "2.0.0";
  static constexpr std::string_view kNextVersion = "2.0.1";
  static constexpr uid_t kConsoleUser = 1547;

  // The daemon disables its own unit once the application has retired it;
  // where no daemon runs the test stands in for that step.
  void retireTheUnit() const {
    ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root_.path().string(), "disable", "Quenlow.service"}).status,
              0);
  }

  TemporarySystemRoot root_;
  TemporarySystemRoot next_;
};

TEST_F(DebianPackage, InstallsTheStagedProductByteForByteEnablesTheUnitAndRemovesIt) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());

  root_.makeFolders(kMaintenance);
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ::inotify_add_watch(watch.get(), (root_ / kMaintenance).c_str(), IN_MOVED_TO | IN_DELETE);
  const CommandResult installed = dpkg({"-i", deb});
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  EXPECT_NE(installed.stdoutBytes.find(R"("status":"installed")"), std::string::npos) << installed.stdoutBytes;

  // Every staged file, folder and mode is there as staged; besides it only
  // dpkg's own records, the payload archive, the unit's enabling link, the
  // lock file and the lease's (empty) folder.
  const auto staged = treeSnapshot(MORVE_TEST_PRODUCT_STAGE);
  auto present = treeSnapshot(root_.path());
  std::vector<std::string> extra;
  for (auto it = present.begin(); it != present.end();) {
    if (staged.contains(it->first)) {
      ++it;
      continue;
    }
    const std::string& path = it->first;
    if (!path.starts_with("var/lib/dpkg") && !path.starts_with("usr/lib/morve") && path != "usr/lib" &&
        path != "run") {
      extra.push_back(path);
    }
    it = present.erase(it);
  }
  EXPECT_EQ(differences(staged, present), "");
  EXPECT_EQ(extra, (std::vector<std::string>{
                       "etc/systemd", "etc/systemd/system", "etc/systemd/system/multi-user.target.wants",
                       "etc/systemd/system/multi-user.target.wants/Quenlow.service", "var/lib/Brindlemoss",
                       "var/lib/Brindlemoss/QEL DCP Morve v2", "var/lib/QEL DCP Morve v2/.deployment.lock"}));
  EXPECT_EQ(fs::read_symlink(root_ / "/etc/systemd/system/multi-user.target.wants/Quenlow.service"),
            "/lib/systemd/system/Quenlow.service");

  std::vector<std::string> lease;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t size; (size = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::strcmp(event->name, "maintenance-active.json") == 0) {
        lease.push_back((event->mask & IN_DELETE) ? "cleared" : "published");
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(lease, (std::vector<std::string>{"published", "cleared"}));

  retireTheUnit();
  const CommandResult removed = dpkg({"-r", "qel-dcp-morve"});
  ASSERT_EQ(removed.status, 0) << removed.stdoutBytes << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  for (const char* gone : {"/opt/QEL DCP Morve v2", "/var/lib/QEL DCP Morve v2", "/etc/morve",
                           "/usr/libexec/morve-authopen", "/lib/systemd/system/Quenlow.service", "/usr/lib/morve"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / gone))) << gone;
  }
}

// The package installed over an installation swaps every component in
// place: the broker's journal of an earlier operation stays, and the daemon
// of the new tree serves.
TEST_F(DebianPackage, AnUpgradeKeepsTheBrokersJournalAndTheDaemonServesAfterwards) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  ASSERT_EQ(dpkg({"-i", deb}).status, 0);
  std::optional<ChildProcess> daemon = startDaemon(root_);
  ASSERT_TRUE(daemon.has_value());
  const CommandResult first = bindNewOperation(root_);
  ASSERT_EQ(first.status, 0) << first.stderrBytes;
  const std::string operation = first.stdoutBytes.substr(first.stdoutBytes.find("operation=") + 10, 36);
  const fs::path journal =
      root_ / ("/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot0/" + operation + ".jsonl");
  ASSERT_TRUE(fs::exists(journal)) << first.stdoutBytes;
  daemon->signal(SIGTERM);
  daemon->waitFor(std::chrono::seconds(30));
  daemon.reset();
  retireTheUnit();
  const auto journalBefore = treeSnapshot(journal.parent_path());

  const CommandResult upgraded = dpkg({"-i", deb});
  ASSERT_EQ(upgraded.status, 0) << upgraded.stdoutBytes << upgraded.stderrBytes;
  EXPECT_NE(upgraded.stdoutBytes.find(R"("remaining":[],"status":"installed")"), std::string::npos)
      << upgraded.stdoutBytes;
  EXPECT_EQ(differences(journalBefore, treeSnapshot(journal.parent_path())), "");
  EXPECT_TRUE(fs::is_symlink(root_ / "/etc/systemd/system/multi-user.target.wants/Quenlow.service"));
  for (const char* leftover : {"/opt/QEL DCP Morve v2/.QEL DCP Morve v2.app.replacement", "/var/lib/QEL DCP Morve v2/InstallPayload"}) {
    EXPECT_FALSE(fs::exists(root_ / leftover)) << leftover;
  }

  daemon = startDaemon(root_);
  ASSERT_TRUE(daemon.has_value());
  const CommandResult served = bindNewOperation(root_);
  EXPECT_EQ(served.status, 0) << served.stderrBytes;
  daemon->signal(SIGTERM);
  daemon->waitFor(std::chrono::seconds(30));
}

// An upgrade from this build to the next while the daemon serves: the old
// application, still verified under the old build's code manifest, retires
// the daemon as the console user (the daemon disables its own unit), the
// daemon is stopped, every component is swapped for the next build's, whose
// code manifest replaces the old one at the end; the broker's journal of an
// earlier operation stays, and the next build's daemon serves.
TEST_F(DebianPackage, AnUpgradeToTheNextBuildRetiresTheServingDaemonAndKeepsTheJournal) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  const std::string nextDeb = buildNextPackage();
  ASSERT_FALSE(nextDeb.empty());
  ASSERT_EQ(dpkg({"-i", deb}).status, 0);
  seedConsoleUser();
  std::optional<ChildProcess> daemon = startDaemon(root_);
  ASSERT_TRUE(daemon.has_value());
  const CommandResult first = bindNewOperation(root_);
  ASSERT_EQ(first.status, 0) << first.stderrBytes;
  const std::string operation = first.stdoutBytes.substr(first.stdoutBytes.find("operation=") + 10, 36);
  const fs::path journal =
      root_ / ("/var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker/slot0/" + operation + ".jsonl");
  ASSERT_TRUE(fs::exists(journal)) << first.stdoutBytes;
  const std::string journalBefore = fileText(journal);
  const fs::path installedManifest = root_ / "/etc/morve/code-manifest.json";
  const std::string thisManifest = fileText(installedManifest);

  const CommandResult upgraded = dpkg({"-i", nextDeb});
  ASSERT_EQ(upgraded.status, 0) << upgraded.stdoutBytes << upgraded.stderrBytes;
  EXPECT_NE(upgraded.stdoutBytes.find(R"("remaining":[],"status":"installed")"), std::string::npos)
      << upgraded.stdoutBytes;
  const std::optional<ExitStatus> ended = daemon->waitFor(std::chrono::seconds(60));
  EXPECT_TRUE(ended.has_value()) << "the retired daemon was stopped";
  daemon.reset();

  const std::string plist = fileText(root_ / "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Info.plist");
  EXPECT_NE(plist.find("<string>" + std::string(kNextVersion) + "</string>"), std::string::npos) << plist;
  EXPECT_NE(fileText(installedManifest), thisManifest);
  EXPECT_EQ(fileText(installedManifest), fileText(next_ / "product/etc/morve/code-manifest.json"));
  // Every row written before is kept as it was; the daemon may still have
  // closed the ended client's operation with a row of its own meanwhile (when
  // it noticed the client gone, or at its retirement).
  const std::string journalAfter = fileText(journal);
  EXPECT_TRUE(journalAfter.starts_with(journalBefore)) << journalBefore << "\n---\n" << journalAfter;
  EXPECT_TRUE(fs::is_symlink(root_ / "/etc/systemd/system/multi-user.target.wants/Quenlow.service"));
  for (const char* leftover : {"/opt/QEL DCP Morve v2/.QEL DCP Morve v2.app.replacement", "/var/lib/QEL DCP Morve v2/InstallPayload"}) {
    EXPECT_FALSE(fs::exists(root_ / leftover)) << leftover;
  }

  daemon = startDaemon(root_);
  ASSERT_TRUE(daemon.has_value());
  const CommandResult served = bindNewOperation(root_);
  EXPECT_EQ(served.status, 0) << served.stderrBytes;
  daemon->signal(SIGTERM);
  daemon->waitFor(std::chrono::seconds(30));
}

}  // namespace
}  // namespace morve::management::testing
