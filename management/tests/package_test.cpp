// The product's Debian package, installed and removed by dpkg below a
// temporary system root: Gorrin lays out exactly the staged product and
// enables the daemon's unit, holding the maintenance lease only while it
// runs, and Vindle takes it all away again.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "management/tests/installed_product_fixture.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "platform/testing/test_limit.h"
#include "platform/unique_fd.h"

namespace morve::management::testing {
namespace {

using morve::testing::fileText;

// What happens to chosen names in chosen folders, in the order it happens
// (one inotify queue over every folder watched).
class FolderEvents {
 public:
  // Describes an event of a watched folder: its mask and name give a line,
  // or an empty text for an event that does not count.
  using Describe = std::function<std::string(std::uint32_t mask, const std::string& name)>;

  FolderEvents() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void watch(const fs::path& folder, std::uint32_t mask, Describe describe) {
    const int watch = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    ASSERT_GE(watch, 0) << folder << ": " << std::strerror(errno);
    describers_[watch] = std::move(describe);
  }

  // The lines of every event so far, in order.
  std::vector<std::string> lines() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t size; (size = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        EXPECT_FALSE(event->mask & IN_Q_OVERFLOW) << "events were lost";
        const auto describe = describers_.find(event->wd);
        if (event->len > 0 && describe != describers_.end()) {
          std::string line = describe->second(event->mask, event->name);
          if (!line.empty()) lines_.push_back(std::move(line));
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return lines_;
  }

 private:
  UniqueFd fd_;
  std::map<int, Describe> describers_;
  std::vector<std::string> lines_;
};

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
    return command("/usr/bin/dpkg", all, morve::testing::withinTestLimit(std::chrono::seconds(300)));
  }

  // The package of the build's staged product, built once for all tests
  // of this process (the build folder does not change meanwhile); its path.
  static const std::string& buildPackage() {
    static const std::string deb = packageOf(MORVE_TEST_BUILD_FOLDER);
    return deb;
  }

  // scripts/package run on a build folder; the package's path.
  static std::string packageOf(const std::string& buildFolder) {
    const CommandResult package =
        command(MORVE_TEST_PACKAGE_SCRIPT, {"--compression", MORVE_TEST_PACKAGE_COMPRESSION, buildFolder},
                morve::testing::withinTestLimit(std::chrono::seconds(600)));
    EXPECT_EQ(package.status, 0) << package.stderrBytes;
    std::string deb = package.stdoutBytes;
    while (!deb.empty() && deb.back() == '\n') deb.pop_back();
    return deb;
  }

  // Replaces a staged file's bytes, keeping its mode, and notes both
  // digests, so that the code manifest can be signed over the new ones.
  static void replaceFile(const fs::path& file, const std::string& bytes,
                          std::map<std::string, std::string>& digests) {
    const auto digest = [](const fs::path& path) {
      const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      return sha256OfOpenFile(fd.get());
    };
    const std::string before = digest(file);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    TemporarySystemRoot::writeFile(file, bytes, status.st_mode & 07777);
    digests[before] = digest(file);
  }

  // The next build: this build's staged product with the application's
  // version and build number raised, the next release's management tools
  // (whose built-in product manifest names that release) and its product
  // manifest, the code manifest signed afresh with the build's key over the
  // changed files, packaged as scripts/package packages a build folder. Its
  // package's path.
  std::string buildNextPackage() const {
    const fs::path build = next_.path();
    const fs::path product = build / "product";
    const fs::path tools = MORVE_TEST_NEXT_BUILD_FOLDER;
    EXPECT_EQ(command("/bin/cp", {"-a", MORVE_TEST_PRODUCT_STAGE, product.string()}).status, 0);
    fs::create_directories(build / "installer");
    fs::create_directories(build / "management");
    fs::copy_file(tools / "Gorrin", build / "installer/Gorrin");
    fs::copy_file(tools / "ProductComponents.json", build / "management/ProductComponents.json");

    std::map<std::string, std::string> digests;  // this build's digest: the next build's
    const fs::path plist = product / ("opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Info.plist");
    std::string text = fileText(plist);
    for (const auto& [from, to] : {std::pair{"<string>" + std::string(kThisVersion) + "</string>",
                                             "<string>" + std::string(kNextVersion) + "</string>"},
                                   std::pair{"<key>CFBundleVersion</key>\n  <string>" + std::string(kThisBuild) + "</string>",
                                             "<key>CFBundleVersion</key>\n  <string>" + std::string(MORVE_TEST_NEXT_BUILD) +
                                                 "</string>"}}) {
      const std::size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from << " in " << text;
      if (at == std::string::npos) return {};
      text.replace(at, from.size(), to);
    }
    replaceFile(plist, text, digests);
    const std::string nextManifest = fileText(tools / "ProductComponents.json");
    replaceFile(product / "var/lib/QEL DCP Morve v2/Management/Vindle", fileText(tools / "Vindle"), digests);
    replaceFile(product / "var/lib/QEL DCP Morve v2/Management/ProductComponents.json", nextManifest, digests);
    replaceFile(product / "opt/QEL DCP Morve v2/Uninstall QEL DCP Morve.app/Contents/Resources/ProductComponents.json",
                nextManifest, digests);
    {
      const UniqueFd thisGorrin(::open(MORVE_TEST_GORRIN, O_RDONLY | O_CLOEXEC));
      const UniqueFd nextGorrin(::open((build / "installer/Gorrin").c_str(), O_RDONLY | O_CLOEXEC));
      digests[sha256OfOpenFile(thisGorrin.get())] = sha256OfOpenFile(nextGorrin.get());
    }

    const fs::path manifestFile = product / "var/lib/morve/code-manifest.json";
    const Json body = Json::parse(fileText(manifestFile)).at("manifest");
    CodeManifest manifest{.teamIdentifier = body.at("team_identifier").get<std::string>(),
                          .programs = body.at("programs").get<std::map<std::string, std::string>>(),
                          .bundles = body.at("bundles").get<std::map<std::string, std::map<std::string, std::string>>>()};
    std::set<std::string> signedAgain;
    const auto resign = [&](std::string& digest) {
      if (const auto next = digests.find(digest); next != digests.end()) {
        signedAgain.insert(digest);
        digest = next->second;
      }
    };
    for (auto& [identifier, digest] : manifest.programs) resign(digest);
    for (auto& [identifier, files] : manifest.bundles) {
      for (auto& [path, digest] : files) resign(digest);
    }
    EXPECT_EQ(signedAgain.size(), digests.size()) << "every changed file is one the code manifest signs";
    const CodeSigningKey key = CodeSigningKey::fromPrivateKeyPem(fileText(MORVE_TEST_SIGNING_KEY));
    TemporarySystemRoot::writeFile(manifestFile, signCodeManifest(manifest, key), 0644);
    return packageOf(build.string());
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

  static constexpr std::string_view kWants = "/etc/systemd/system/multi-user.target.wants";
  static constexpr std::string_view kThisVersion = "2.0.0";
  static constexpr std::string_view kThisBuild = MORVE_TEST_THIS_BUILD;
  static constexpr std::string_view kNextVersion = "2.0.1";
  static constexpr uid_t kConsoleUser = 1547;

  // The daemon disables its own unit once the application has retired it;
  // where no daemon runs the test stands in for that step.
  void retireTheUnit() const {
    ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root_.path().string(), "disable", "Quenlow.service"}).status,
              0);
  }

  // The installed tree against a staged product: what differs in the
  // staged entries, and the entries besides them that are neither dpkg's
  // records, what deb-systemd-helper records of the unit, the payload
  // archive, nor what a test or a daemon run left (the run folder, the
  // console user, the broker's journal).
  struct TreeComparison {
    std::string differences;
    std::vector<std::string> extra;
  };
  TreeComparison compareWithStaged(const fs::path& stage) const {
    const auto staged = treeSnapshot(stage);
    auto present = treeSnapshot(root_.path());
    std::vector<std::string> extra;
    const auto ignored = [](const std::string& path) {
      for (const char* prefix : {"var/lib/dpkg", "var/lib/systemd", "usr/lib/morve", "usr/share/doc", "usr/share/man",
                                 "usr/share/lintian", "run/", "home", "etc/passwd",
                                 "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker"}) {
        if (path.starts_with(prefix)) return true;
      }
      return path == "usr/lib" || path == "run";
    };
    for (auto it = present.begin(); it != present.end();) {
      if (staged.contains(it->first)) {
        ++it;
        continue;
      }
      if (!ignored(it->first)) extra.push_back(it->first);
      it = present.erase(it);
    }
    return {differences(staged, present), extra};
  }

  // Besides the staged product, an installation leaves the unit's enabling
  // link, the lock file and the lease's (empty) folder.
  static std::vector<std::string> installationExtras() {
    return {"etc", "etc/systemd", "etc/systemd/system", "etc/systemd/system/multi-user.target.wants",
            "etc/systemd/system/multi-user.target.wants/Quenlow.service", "var/lib/Brindlemoss",
            "var/lib/Brindlemoss/QEL DCP Morve v2", "var/lib/QEL DCP Morve v2/.deployment.lock"};
  }

  // The installation's steps as the file system saw them, in their order:
  // the lease published and cleared, the unit disabled and enabled (its
  // link in the wants folder), each component taking its name and the code
  // manifest published.
  void watchInstallationSteps(FolderEvents& events) const {
    events.watch(root_ / kMaintenance, IN_MOVED_TO | IN_DELETE, [](std::uint32_t mask, const std::string& name) {
      return name != "maintenance-active.json" ? "" : (mask & IN_DELETE) ? "lease cleared" : "lease published";
    });
    // Another unit's link keeps the wants folder, whatever systemctl does
    // with one it empties, so the unit's own link is what comes and goes.
    const fs::path wants = root_ / kWants;
    if (!fs::exists(fs::symlink_status(wants / "keeper.service"))) {
      fs::create_symlink("/dev/null", wants / "keeper.service");
    }
    events.watch(wants, IN_CREATE | IN_MOVED_TO | IN_DELETE, [](std::uint32_t mask, const std::string& name) {
      return name != "Quenlow.service" ? "" : (mask & IN_DELETE) ? "unit disabled" : "unit enabled";
    });
    const auto component = [](std::uint32_t, const std::string& name) {
      static const std::set<std::string> components{"QEL DCP Morve v2.app", "Uninstall QEL DCP Morve.app", "Docs",
                                                    ".directory", "Vindle", "ProductComponents.json"};
      return components.contains(name) ? "published " + name : "";
    };
    events.watch(root_ / kProduct, IN_MOVED_TO, component);
    events.watch(root_ / kManagement, IN_MOVED_TO, component);
    events.watch(root_ / "/var/lib/morve", IN_MOVED_TO, [](std::uint32_t, const std::string& name) {
      return name == "code-manifest.json" ? "code manifest published" : "";
    });
  }

  // What dpkg records of the installed package: its version.
  std::string installedVersion() const {
    const CommandResult query = command(
        "/usr/bin/dpkg-query", {"--admindir=" + (root_ / "/var/lib/dpkg").string(), "-W", "-f", "${Version}",
                                "qel-dcp-morve"});
    EXPECT_EQ(query.status, 0) << query.stderrBytes;
    return query.stdoutBytes;
  }

  // The installed daemon, started afresh, serves a new operation; stopped
  // again afterwards.
  void expectTheInstalledDaemonServes() const {
    std::optional<ChildProcess> daemon = startDaemon(root_);
    ASSERT_TRUE(daemon.has_value());
    const CommandResult served = bindNewOperation(root_);
    EXPECT_EQ(served.status, 0) << served.stderrBytes;
    daemon->signal(SIGTERM);
    daemon->waitFor(std::chrono::seconds(30));
  }

  // What dpkg --verify finds changed or missing among the files dpkg
  // installed (the payload archive among them): nothing, once installed.
  std::string verified() const {
    const CommandResult verify =
        command("/usr/bin/dpkg", {"--root=" + root_.path().string(), "--verify", "qel-dcp-morve"});
    return verify.stdoutBytes + verify.stderrBytes + (verify.status == 0 ? "" : "dpkg --verify failed");
  }

  TemporarySystemRoot root_;
  TemporarySystemRoot next_;
};

TEST_F(DebianPackage, InstallsTheStagedProductByteForByteEnablesTheUnitAndRemovesIt) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());

  root_.makeFolders(kMaintenance);
  FolderEvents events;
  events.watch(root_ / kMaintenance, IN_MOVED_TO | IN_DELETE, [](std::uint32_t mask, const std::string& name) {
    return name != "maintenance-active.json" ? "" : (mask & IN_DELETE) ? "cleared" : "published";
  });
  const CommandResult installed = dpkg({"-i", deb});
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  EXPECT_NE(installed.stdoutBytes.find(R"("status":"installed")"), std::string::npos) << installed.stdoutBytes;

  // Every staged file, folder and mode is there as staged; besides it only
  // dpkg's own records, the payload archive, the unit's enabling link, the
  // lock file and the lease's (empty) folder.
  const TreeComparison tree = compareWithStaged(MORVE_TEST_PRODUCT_STAGE);
  EXPECT_EQ(tree.differences, "");
  EXPECT_EQ(tree.extra, installationExtras());
  EXPECT_EQ(fs::read_symlink(root_ / "/etc/systemd/system/multi-user.target.wants/Quenlow.service"),
            "/lib/systemd/system/Quenlow.service");
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"published", "cleared"}));

  // dpkg owns every staged file outside /opt and /var (the desktop entries
  // and polkit actions among them; the code manifest, which Gorrin
  // publishes, is below /var/lib).
  std::vector<std::string> outside;
  for (const auto& [path, description] : treeSnapshot(MORVE_TEST_PRODUCT_STAGE)) {
    if (!fs::is_regular_file(fs::symlink_status(fs::path(MORVE_TEST_PRODUCT_STAGE) / path)) ||
        path.starts_with("opt/") || path.starts_with("var/")) {
      continue;
    }
    outside.push_back("/" + path);
  }
  for (const char* entry : {"/usr/share/applications/qel-dcp-morve.desktop",
                            "/usr/share/applications/qel-dcp-morve-uninstall.desktop"}) {
    EXPECT_NE(std::find(outside.begin(), outside.end(), entry), outside.end()) << entry;
  }
  std::vector<std::string> query{"--admindir=" + (root_ / "/var/lib/dpkg").string(), "-S"};
  query.insert(query.end(), outside.begin(), outside.end());
  const CommandResult owners = command("/usr/bin/dpkg-query", query);
  EXPECT_EQ(owners.status, 0) << owners.stderrBytes;
  for (const std::string& path : outside) {
    EXPECT_NE(owners.stdoutBytes.find("qel-dcp-morve: " + path + "\n"), std::string::npos) << path;
  }

  retireTheUnit();
  // Removed, nothing of the product is left, the verifying key (no
  // conffile) among it; purged, nothing of the package either.
  const CommandResult removed = dpkg({"-r", "qel-dcp-morve"});
  ASSERT_EQ(removed.status, 0) << removed.stdoutBytes << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  for (const char* gone : {"/opt/QEL DCP Morve v2", "/var/lib/QEL DCP Morve v2", "/etc/morve", "/var/lib/morve", "/usr/share/morve",
                           "/usr/libexec/morve-authopen", "/lib/systemd/system/Quenlow.service", "/usr/lib/morve",
                           "/var/lib/qel-dcp-morve"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / gone))) << gone;
  }
  ASSERT_EQ(dpkg({"--purge", "qel-dcp-morve"}).status, 0);
  for (const std::string& path : outside) EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / path))) << path;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "/etc/morve")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "/var/lib/morve")));
}

// A package whose code verifying key is not the installed build's would,
// once dpkg had put its key in place, leave the installed build verifying
// under nothing: it is refused before anything changes. The fixture is a
// package of that other key alone (were it unpacked, dpkg would also take
// away every file of the installed package it lacks).
TEST_F(DebianPackage, APackageSignedWithAnotherKeyIsRefusedBeforeAnythingChanges) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  ASSERT_EQ(dpkg({"-i", deb}).status, 0);
  const std::string version = installedVersion();
  const auto outsideDpkg = [&] {
    auto tree = treeSnapshot(root_.path());
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("var/lib/dpkg"); });
    return tree;
  };
  const auto before = outsideDpkg();

  const fs::path build = next_.path();
  for (const char* folder : {"product/var/lib/morve", "product/usr/share/morve", "product/opt", "product/var/lib/QEL DCP Morve v2", "installer",
                             "management"}) {
    fs::create_directories(build / folder);
  }
  const CodeVerifyingKey otherKey{.trustClass = CodeTrustClass::developmentTest,
                                  .publicKey = CodeSigningKey::generate().publicKey()};
  TemporarySystemRoot::writeFile(build / "product/usr/share/morve/code-verifying-key.json",
                                 codeVerifyingKeyText(otherKey), 0644);
  fs::copy_file(fs::path(MORVE_TEST_PRODUCT_STAGE) / "var/lib/morve/code-manifest.json",
                build / "product/var/lib/morve/code-manifest.json");
  fs::copy_file(MORVE_TEST_GORRIN, build / "installer/Gorrin");
  fs::copy_file(fs::path(MORVE_TEST_BUILD_FOLDER) / "management/ProductComponents.json",
                build / "management/ProductComponents.json");
  const std::string other = packageOf(build.string());
  ASSERT_FALSE(other.empty());

  const CommandResult refused = dpkg({"-i", other});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.stderrBytes.find("the installed product is signed with another code signing key"),
            std::string::npos)
      << refused.stderrBytes;
  EXPECT_EQ(differences(before, outsideDpkg()), "");
  EXPECT_EQ(installedVersion(), version);
  const CommandResult state = command(
      "/usr/bin/dpkg-query",
      {"--admindir=" + (root_ / "/var/lib/dpkg").string(), "-W", "-f", "${Status}", "qel-dcp-morve"});
  EXPECT_EQ(state.stdoutBytes, "install ok installed");
}

// The package's scripts run as root: a Gorrin already lying in the staging
// folder (a stopped run's, or anyone's) is never run before it is checked
// to be this package's, and a variable of the caller's environment that
// moves the tools' paths (a system root of root's own session) never
// reaches them: below dpkg's root they work under that root alone.
TEST_F(DebianPackage, TheScriptsRunNoUncheckedToolAndNoVariableOfTheCallersEnvironment) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  const std::string stage = "/var/lib/QEL DCP Morve v2/InstallPayload/" + std::string(kThisBuild) + "/x86_64";
  root_.makeFolders(stage);
  const fs::path marker = root_ / "/run/staged-gorrin-ran";
  TemporarySystemRoot::writeFile(root_ / (stage + "/Gorrin"), "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
  const fs::path elsewhere = next_.path();
  std::vector<std::string> arguments{"MORVE_SYSROOT=" + elsewhere.string(), "/usr/bin/dpkg",
                                     "--root=" + root_.path().string(), "--force-script-chrootless",
                                     "--force-depends", "--log=/dev/null", "-i", deb};
  const CommandResult installed = command("/usr/bin/env", arguments, std::chrono::seconds(300));
  EXPECT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  EXPECT_FALSE(fs::exists(marker)) << "the staged program ran unchecked";
  EXPECT_EQ(compareWithStaged(MORVE_TEST_PRODUCT_STAGE).differences, "");
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the caller's MORVE_SYSROOT reached the tools";
}

// Root's TMPDIR may name a folder an ordinary user owns and watches: an
// installation, and a reinstallation over the stage a stopped run left,
// make nothing there, open nothing there and run nothing from it (not the
// user's own Gorrin lying in wait).
TEST_F(DebianPackage, AnInstallAndAReinstallLeaveTheFolderTheCallersTmpdirNamesUntouched) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  const morve::testing::TemporaryFolder users("morve-users-tmp");
  const fs::path marker = next_.path() / "users-gorrin-ran";
  TemporarySystemRoot::writeFile(users.path() / "Gorrin", "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
  for (const fs::path& path : {users.path(), users.path() / "Gorrin"}) {
    ASSERT_EQ(::chown(path.c_str(), kConsoleUser, kConsoleUser), 0) << path;
  }
  ASSERT_EQ(::chmod(users.path().c_str(), 0755), 0);
  const auto before = treeSnapshot(users.path());
  FolderEvents events;
  events.watch(users.path(), IN_ALL_EVENTS, [](std::uint32_t mask, const std::string& name) {
    return name + " (event mask " + std::to_string(mask) + ")";
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto installAsRoot = [&] {
    return command("/usr/bin/env",
                   {"TMPDIR=" + users.path().string(), "TMP=" + users.path().string(), "/usr/bin/dpkg",
                    "--root=" + root_.path().string(), "--force-script-chrootless", "--force-depends",
                    "--log=/dev/null", "-i", deb},
                   morve::testing::withinTestLimit(std::chrono::seconds(300)));
  };

  const CommandResult installed = installAsRoot();
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  root_.makeFolders("/var/lib/QEL DCP Morve v2/InstallPayload/" + std::string(kThisBuild) + "/x86_64");
  const CommandResult reinstalled = installAsRoot();
  ASSERT_EQ(reinstalled.status, 0) << reinstalled.stdoutBytes << reinstalled.stderrBytes;
  EXPECT_NE(reinstalled.stdoutBytes.find(R"("status":"installed")"), std::string::npos) << reinstalled.stdoutBytes;

  EXPECT_EQ(events.lines(), std::vector<std::string>{}) << "what happened in the user's folder";
  EXPECT_EQ(differences(before, treeSnapshot(users.path())), "");
  EXPECT_FALSE(fs::exists(marker)) << "the user's Gorrin ran as root";
  EXPECT_EQ(compareWithStaged(MORVE_TEST_PRODUCT_STAGE).differences, "");
  EXPECT_EQ(verified(), "");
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

  expectTheInstalledDaemonServes();
}

// An upgrade from this build to the next (another release, version, build
// number, removal tool and product manifest) while the daemon serves, first
// refused while a program of the product runs and then done. The
// old application, still verified under the old build's code manifest,
// retires the daemon as the console user and the daemon disables its own
// unit before anything changes; the daemon is stopped, every component
// takes its new content under its own name, and only then does the next
// build's code manifest replace the old one; the lease is cleared, and the
// package's script enables the unit again (it was enabled before). Afterwards the tree is the next build's staged
// product byte for byte, dpkg records the next version, the broker's
// journal of an earlier operation stays, the next build's daemon serves,
// and the next build's removal tool takes it all away.
TEST_F(DebianPackage, AnUpgradeToTheNextBuildRetiresTheServingDaemonAndKeepsTheJournal) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  const std::string nextDeb = buildNextPackage();
  ASSERT_FALSE(nextDeb.empty());
  ASSERT_NE(nextDeb, deb);
  ASSERT_EQ(dpkg({"-i", deb}).status, 0);
  const std::string thisVersion = installedVersion();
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
  const fs::path installedManifest = root_ / "/var/lib/morve/code-manifest.json";
  const std::string thisManifest = fileText(installedManifest);

  FolderEvents events;
  watchInstallationSteps(events);
  ASSERT_FALSE(HasFatalFailure());

  // While a program of the product runs (the runtime client Corvath of
  // the installed tree) the upgrade is refused in the package's preinst,
  // naming it, before anything is unpacked: the tree and its code manifest
  // are still this build's, no lease was published, the daemon serves and
  // dpkg still has this build installed and configured. Once the program
  // has gone, the same upgrade goes through.
  const fs::path corvath = root_ / (kRuntime + "/Contents/MacOS/Corvath");
  std::optional<HeldProgram> running(std::in_place, corvath);
  const CommandResult refused = dpkg({"-i", nextDeb});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.stderrBytes.find("process " + std::to_string(running->pid()) + " runs " + corvath.string()),
            std::string::npos)
      << refused.stderrBytes;
  EXPECT_NE(refused.stderrBytes.find("(sudo kill " + std::to_string(running->pid()) +
                                     "), then try again\nMORVE_OR_NATIVE_PROCESS_RUNNING"),
            std::string::npos)
      << refused.stderrBytes;
  EXPECT_EQ(events.lines(), std::vector<std::string>{});
  EXPECT_EQ(compareWithStaged(MORVE_TEST_PRODUCT_STAGE).differences, "");
  EXPECT_EQ(fileText(installedManifest), thisManifest);
  const CommandResult servedMeanwhile = bindNewOperation(root_);
  EXPECT_EQ(servedMeanwhile.status, 0) << servedMeanwhile.stderrBytes;
  running.reset();  // killed and reaped

  EXPECT_EQ(installedVersion(), thisVersion) << "nothing was unpacked";
  const CommandResult state = command(
      "/usr/bin/dpkg-query",
      {"--admindir=" + (root_ / "/var/lib/dpkg").string(), "-W", "-f", "${Status}", "qel-dcp-morve"});
  EXPECT_EQ(state.stdoutBytes, "install ok installed") << "the installed build stays whole and configured";
  const CommandResult upgraded = dpkg({"-i", nextDeb});
  ASSERT_EQ(upgraded.status, 0) << upgraded.stdoutBytes << upgraded.stderrBytes;
  EXPECT_NE(upgraded.stdoutBytes.find(R"("build":")" + std::string(MORVE_TEST_NEXT_BUILD) +
                                      R"(","message":"Software installed; live Morve QA pending.","remaining":[],)"
                                      R"("status":"installed")"),
            std::string::npos)
      << upgraded.stdoutBytes;
  const std::optional<ExitStatus> ended = daemon->waitFor(std::chrono::seconds(60));
  EXPECT_TRUE(ended.has_value()) << "the retired daemon was stopped";
  daemon.reset();
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"lease published", "unit disabled", "published QEL DCP Morve v2.app",
                                      "published Uninstall QEL DCP Morve.app", "published Docs", "published .directory",
                                      "published Vindle", "published ProductComponents.json",
                                      "code manifest published", "lease cleared", "unit enabled"}));
  fs::remove(root_ / kWants / "keeper.service");

  // No two halves: every staged file of the next build, and nothing of
  // this one, is installed; the next build's manifest is the one in force.
  const TreeComparison tree = compareWithStaged(next_ / "product");
  EXPECT_EQ(tree.differences, "");
  EXPECT_EQ(tree.extra, installationExtras());
  EXPECT_NE(fileText(installedManifest), thisManifest);
  const std::string nextVersion = installedVersion();
  EXPECT_NE(nextVersion, thisVersion);
  EXPECT_NE(nextDeb.find("_" + nextVersion + "_"), std::string::npos) << nextDeb;
  EXPECT_EQ(verified(), "") << "the payload archive is where dpkg put it";
  const CommandResult described = command((root_ / (kManagement + "/Vindle")).string(), {"--describe"});
  EXPECT_NE(described.stdoutBytes.find(R"("build":")" + std::string(MORVE_TEST_NEXT_BUILD) + "\""), std::string::npos);

  // Every row written before is kept as it was; the daemon may still have
  // closed the ended client's operation with a row of its own meanwhile (when
  // it noticed the client gone, or at its retirement).
  const std::string journalAfter = fileText(journal);
  EXPECT_TRUE(journalAfter.starts_with(journalBefore)) << journalBefore << "\n---\n" << journalAfter;
  for (const char* leftover : {"/opt/QEL DCP Morve v2/.QEL DCP Morve v2.app.replacement", "/var/lib/QEL DCP Morve v2/InstallPayload"}) {
    EXPECT_FALSE(fs::exists(root_ / leftover)) << leftover;
  }

  daemon = startDaemon(root_);
  ASSERT_TRUE(daemon.has_value());
  const CommandResult served = bindNewOperation(root_);
  EXPECT_EQ(served.status, 0) << served.stderrBytes;

  // The next build's removal tool retires the serving daemon through the
  // next build's application and removes everything.
  const CommandResult removed = dpkg({"--purge", "qel-dcp-morve"});
  ASSERT_EQ(removed.status, 0) << removed.stdoutBytes << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("build":")" + std::string(MORVE_TEST_NEXT_BUILD) + "\""), std::string::npos)
      << removed.stdoutBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  EXPECT_TRUE(daemon->waitFor(std::chrono::seconds(60)).has_value()) << "the retired daemon was stopped";
  daemon.reset();
  for (const char* gone : {"/opt/QEL DCP Morve v2", "/var/lib/QEL DCP Morve v2", "/etc/morve", "/var/lib/morve",
                           "/usr/libexec/morve-authopen", "/lib/systemd/system/Quenlow.service", "/usr/lib/morve"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / gone))) << gone;
  }
}

// A product program that starts while an upgrade unpacks, once the
// preinst has found none, stops the installation before it changes
// anything: dpkg leaves the package half-configured with the next build's
// stage in place, the installed build stays whole under its own code
// manifest and its daemon serves. Once the program has ended, dpkg
// --configure -a finishes the upgrade. (dpkg --unpack and --configure are
// the two halves of dpkg -i, with the program started between them.)
TEST_F(DebianPackage, AProgramStartedWhileAnUpgradeUnpacksKeepsTheOldBuildServingUntilTheUpgradeEnds) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  const std::string nextDeb = buildNextPackage();
  ASSERT_FALSE(nextDeb.empty());
  ASSERT_EQ(dpkg({"-i", deb}).status, 0);
  const std::string thisVersion = installedVersion();
  seedConsoleUser();
  std::optional<ChildProcess> daemon = startDaemon(root_);
  ASSERT_TRUE(daemon.has_value());
  const fs::path installedManifest = root_ / "/var/lib/morve/code-manifest.json";
  const std::string thisManifest = fileText(installedManifest);
  const auto packageState = [&] {
    return command("/usr/bin/dpkg-query", {"--admindir=" + (root_ / "/var/lib/dpkg").string(), "-W", "-f",
                                           "${Status}", "qel-dcp-morve"})
        .stdoutBytes;
  };

  const CommandResult unpacked = dpkg({"--unpack", nextDeb});
  ASSERT_EQ(unpacked.status, 0) << unpacked.stdoutBytes << unpacked.stderrBytes;
  const fs::path corvath = root_ / (kRuntime + "/Contents/MacOS/Corvath");
  std::optional<HeldProgram> running(std::in_place, corvath);
  const CommandResult stopped = dpkg({"--configure", "qel-dcp-morve"});
  EXPECT_NE(stopped.status, 0);
  EXPECT_NE(stopped.stderrBytes.find("process " + std::to_string(running->pid()) + " runs " + corvath.string()),
            std::string::npos)
      << stopped.stdoutBytes << stopped.stderrBytes;
  EXPECT_EQ(packageState(), "install ok half-configured");
  EXPECT_TRUE(fs::exists(root_ / ("/var/lib/QEL DCP Morve v2/InstallPayload/" + std::string(MORVE_TEST_NEXT_BUILD) +
                                  "/x86_64")));
  EXPECT_EQ(compareWithStaged(MORVE_TEST_PRODUCT_STAGE).differences, "") << "the installed build is whole";
  EXPECT_EQ(fileText(installedManifest), thisManifest);
  EXPECT_TRUE(fs::is_symlink(root_ / kWants / "Quenlow.service"));
  const CommandResult servedMeanwhile = bindNewOperation(root_);
  EXPECT_EQ(servedMeanwhile.status, 0) << servedMeanwhile.stderrBytes;
  // A second try while it still runs changes nothing either.
  EXPECT_NE(dpkg({"--configure", "-a"}).status, 0);
  EXPECT_EQ(compareWithStaged(MORVE_TEST_PRODUCT_STAGE).differences, "");
  EXPECT_EQ(fileText(installedManifest), thisManifest);
  running.reset();  // killed and reaped

  const CommandResult finished = dpkg({"--configure", "-a"});
  ASSERT_EQ(finished.status, 0) << finished.stdoutBytes << finished.stderrBytes;
  EXPECT_NE(finished.stdoutBytes.find(R"("build":")" + std::string(MORVE_TEST_NEXT_BUILD) + "\""), std::string::npos)
      << finished.stdoutBytes;
  EXPECT_TRUE(daemon->waitFor(std::chrono::seconds(60)).has_value()) << "the retired daemon was stopped";
  daemon.reset();
  EXPECT_EQ(packageState(), "install ok installed");
  EXPECT_NE(installedVersion(), thisVersion);
  const TreeComparison tree = compareWithStaged(next_ / "product");
  EXPECT_EQ(tree.differences, "");
  EXPECT_EQ(tree.extra, installationExtras());
  EXPECT_FALSE(fs::exists(root_ / "/var/lib/QEL DCP Morve v2/InstallPayload"));
  EXPECT_EQ(verified(), "");
  expectTheInstalledDaemonServes();
}

// The package as a Debian user meets it: in a clean Debian 12 root made by
// mmdebstrap from the machine's configured apt sources, installed by apt
// with its dependencies, its windows shown, its daemon observed by the
// runtime client, upgraded with nobody at the console and purged. The root
// runs in a mount namespace of its own (proc, dev, the X server's socket
// and apt's download cache mounted there alone), so nothing it mounts
// outlives it.
// pkexec as it acts once an administrator has said yes, where no polkit
// agent can answer: set-user-ID root, it notes who asked for what, then runs
// the absolute program with its arguments as root, in the clean
// environment pkexec gives it (PKEXEC_UID naming the caller), in the same
// process, as pkexec does.
constexpr const char* kPkexecStandIn = R"(#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    fputs("pkexec stand-in: an absolute program is needed\n", stderr);
    return 127;
  }
  const unsigned caller = (unsigned)getuid();
  const int log = open("/run/pkexec-stand-in.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    dprintf(log, "%u", caller);
    for (int i = 1; i < argc; ++i) dprintf(log, " %s", argv[i]);
    dprintf(log, "\n");
    close(log);
  }
  char uid[32];
  snprintf(uid, sizeof uid, "PKEXEC_UID=%u", caller);
  char* environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", uid, NULL};
  if (setgid(0) != 0 || setuid(0) != 0) return 127;
  execve(argv[1], argv + 1, environment);
  perror("pkexec stand-in: execve");
  return 127;
}
)";

class DebianSystem : public DebianPackage {
 protected:
  void SetUp() override {
    DebianPackage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists("/usr/bin/mmdebstrap")) << "scripts/bootstrap installs mmdebstrap";
    cache_ = fs::path(MORVE_TEST_BUILD_FOLDER) / "package-test";
    fs::create_directories(cache_ / "apt-archives/partial");
    // The clean root is made once per build folder and kept as a tarball.
    const fs::path tarball = cache_ / "bookworm-apt.tar";
    if (!fs::exists(tarball)) {
      const CommandResult made =
          command("/usr/bin/mmdebstrap", {"--quiet", "--variant=apt", "--format=tar", "--skip=cleanup/apt/lists", "bookworm",
                                          (cache_ / "bookworm-apt.tar.new").string(),
                                          "/etc/apt/sources.list.d/debian.sources"},
                  std::chrono::seconds(600));
      ASSERT_EQ(made.status, 0) << made.stderrBytes;
      fs::rename(cache_ / "bookworm-apt.tar.new", tarball);
    }
    system_ = system_folder_.path() / "root";
    fs::create_directories(system_);
    const CommandResult unpacked = command("/bin/tar", {"-x", "-f", tarball.string(), "-C", system_.string()},
                                           std::chrono::seconds(300));
    ASSERT_EQ(unpacked.status, 0) << unpacked.stderrBytes;
    if (fs::exists("/etc/resolv.conf")) {
      fs::copy_file("/etc/resolv.conf", system_ / "etc/resolv.conf", fs::copy_options::overwrite_existing);
    }
    fs::create_directories(system_ / "tmp/.X11-unix");
    fs::create_directories(system_ / "var/cache/apt/archives");
    baseline_ = pathsOf(system_);
    holdTheRootsNamespace();
  }

  // The root's mount namespace, held by a process of its own for the whole
  // test: proc, dev, the X server's socket folder and apt's download cache
  // are mounted there alone, so nothing outlives the test, and every program
  // of the root sees the same files by the same paths.
  void holdTheRootsNamespace() {
    // An X server makes its socket folder when it first starts: on a
    // machine where none has run yet it is not there to be bound.
    fs::create_directories("/tmp/.X11-unix");
    fs::permissions("/tmp/.X11-unix", fs::perms::all | fs::perms::sticky_bit);
    holder_.emplace(ChildProcess::spawn(
        "/usr/bin/unshare",
        {.arguments = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       R"(set -e
mount -t proc proc "$1/proc"
mount --rbind /dev "$1/dev"
mount --bind /tmp/.X11-unix "$1/tmp/.X11-unix"
mount --bind "$2" "$1/var/cache/apt/archives"
exec chroot "$1" /bin/sleep infinity)",
                       "sh", system_.string(), (cache_ / "apt-archives").string()},
         .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}));
    const fs::path holderRoot = "/proc/" + std::to_string(holder_->pid()) + "/root";
    std::error_code error;
    while (!holder_->poll() && fs::read_symlink(holderRoot, error) != system_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(fs::read_symlink(holderRoot, error), system_) << "the root's namespace was not made";
  }

  // The wrapper that runs `script` with /bin/sh inside the root, as root.
  std::vector<std::string> inRootArguments(const std::string& script) const {
    return {"/usr/bin/nsenter", "--target", std::to_string(holder_->pid()), "--mount", "--root", "--wd",
            "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "/bin/sh", "-c", script};
  }

  CommandResult inRoot(const std::string& script, std::chrono::seconds deadline = std::chrono::seconds(600)) const {
    const std::vector<std::string> arguments = inRootArguments(script);
    return command(arguments.front(), {arguments.begin() + 1, arguments.end()}, deadline);
  }

  ChildProcess startInRoot(const std::string& script, int logFd) const {
    const std::vector<std::string> arguments = inRootArguments(script);
    return ChildProcess::spawn(arguments.front(), {.arguments = arguments,
                                                   .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                                   .descriptors = {{1, logFd}, {2, logFd}}});
  }

  // A script line that runs what follows as the viewer, an ordinary user in
  // a login session of their own.
  static std::string asViewer(const std::string& environment) {
    return "echo 1500 > /proc/self/loginuid && exec setpriv --reuid=1500 --regid=1500 --init-groups env -i "
           "PATH=/usr/bin:/bin HOME=/home/viewer LANG=C.UTF-8 " + environment + " ";
  }

  // apt installing a package file of /root, with what it depends on.
  CommandResult aptInstall(const std::string& file) const {
    return inRoot("cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./" + file,
                  std::chrono::seconds(900));
  }

  // apt's upgrade to the next build, refused before anything was unpacked
  // with a reason `reason` matches and its code: the installed build stays
  // configured (its status `before`). (apt shows what the package's scripts
  // print on its standard output.)
  void expectTheUpgradeRefused(const std::string& reason, const std::string& code, const std::string& before) const {
    const CommandResult refused = aptInstall("next.deb");
    EXPECT_NE(refused.status, 0);
    const std::string said = refused.stdoutBytes + refused.stderrBytes;
    EXPECT_TRUE(std::regex_search(said, std::regex(reason))) << said;
    EXPECT_NE(said.find(code), std::string::npos) << said;
    EXPECT_NE(said.find("nothing was unpacked"), std::string::npos) << said;
    EXPECT_EQ(packageStatus(), before) << "the installed build stays whole and configured";
  }

  // The viewer as logind's active user of seat0, or nobody at the console.
  void viewerAtTheConsole(bool present) const {
    if (!present) {
      fs::remove(system_ / "run/systemd/seats/seat0");
      return;
    }
    fs::create_directories(system_ / "run/systemd/seats");
    TemporarySystemRoot::writeFile(system_ / "run/systemd/seats/seat0", "ACTIVE=c1\nACTIVE_UID=1500\nUIDS=1500\n",
                                   0644);
  }

  std::string packageStatus() const {
    return inRoot("dpkg-query -W -f '${Status} ${Version}' qel-dcp-morve").stdoutBytes;
  }

  // Every path below `folder` but what the system changes by itself.
  static std::set<std::string> pathsOf(const fs::path& folder) {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = "/" + it->path().lexically_relative(folder).string();
      static const char* const kVolatile[] = {"/proc", "/dev", "/tmp", "/run", "/var/cache", "/var/lib/apt",
                                              "/var/lib/dpkg", "/var/log", "/var/lib/systemd/deb-systemd"};
      bool skipped = false;
      for (const char* prefix : kVolatile) {
        if (path == prefix || path.starts_with(std::string(prefix) + "/") ||
            (std::string_view(prefix).ends_with("deb-systemd") && path.starts_with(prefix))) {
          skipped = true;
        }
      }
      if (skipped) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      paths.insert(path);
    }
    return paths;
  }

  // Shows `program` (a script line run as the viewer) on the display until
  // a window of it is mapped, and keeps a screenshot of the screen.
  void showWindow(const std::string& name, const std::string& program) {
    std::optional<ChildProcess> shown = openWindow(name, program);
    if (!shown) return;
    shown->signal(SIGKILL);
    shown->waitFor(std::chrono::seconds(30));
  }

  // Starts `program` (a script line run as the viewer) on the display and
  // waits until a window of it is mapped; keeps a screenshot of the screen.
  // The program, still showing its window (none when it showed none).
  std::optional<ChildProcess> openWindow(const std::string& name, const std::string& program) {
    SCOPED_TRACE(name);
    const fs::path log = system_folder_.path() / (name + ".log");
    const UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ChildProcess shown = startInRoot(asViewer("DISPLAY=" + display_ + " QT_QPA_PLATFORM=xcb") + program, logFd.get());
    if (!windowMapped(shown)) {
      ADD_FAILURE() << name << " showed no window:\n" << fileText(log);
      shown.signal(SIGKILL);
      shown.waitFor(std::chrono::seconds(30));
      return std::nullopt;
    }
    screenshot(name);
    return shown;
  }

  // Whether a window of `shown` is mapped, waited for while it runs. A
  // window is there once the root window has a mapped child with a name;
  // the bound only turns a program that never shows one into a failure,
  // well before the test's own limit.
  bool windowMapped(ChildProcess& shown) const {
    bool mapped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!mapped && !shown.poll() && std::chrono::steady_clock::now() < deadline) {
      const CommandResult tree = command("/usr/bin/xwininfo", {"-display", display_, "-root", "-tree"});
      for (std::size_t at = 0; (at = tree.stdoutBytes.find("\n", at)) != std::string::npos; ++at) {
        const std::size_t end = tree.stdoutBytes.find('\n', at + 1);
        const std::string line = tree.stdoutBytes.substr(at + 1, end - at - 1);
        if (line.find("\"") != std::string::npos && line.find("has no name") == std::string::npos) {
          const CommandResult attributes = command(
              "/usr/bin/xwininfo", {"-display", display_, "-id", line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"))});
          mapped = mapped || attributes.stdoutBytes.find("Map State: IsViewable") != std::string::npos;
        }
      }
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return mapped;
  }

  // A screenshot of the screen as "package-<name>.png" in the build's
  // screenshots, once what is drawn has settled (a second frame the same
  // as the first).
  void screenshot(const std::string& name) const {
    std::string frame, before;
    for (int tries = 0; tries < 40 && (frame.empty() || frame != before); ++tries) {
      before = frame;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      frame = fileText(frames_.path() / "Xvfb_screen0");
    }
    const fs::path screenshots = fs::path(MORVE_TEST_BUILD_FOLDER) / "screenshots";
    fs::create_directories(screenshots);
    const CommandResult png = command(
        "/bin/sh", {"-c", "xwdtopnm \"$1\" 2>/dev/null | pnmtopng > \"$2\"", "sh", (frames_.path() / "Xvfb_screen0").string(),
                    (screenshots / ("package-" + name + ".png")).string()});
    EXPECT_EQ(png.status, 0) << png.stderrBytes;
  }

  // An X server of the test's own whose screen is a file (for screenshots).
  void startDisplay() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    display_server_.emplace(ChildProcess::spawn(
        "/usr/bin/Xvfb", {.arguments = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-dpi", "96",
                                        "-nolisten", "tcp", "-fbdir", frames_.path().string()},
                          .environment = {"PATH=/usr/bin:/bin"},
                          .descriptors = {{3, writeEnd.get()}}}));
    writeEnd.reset();
    std::string number;
    char c = 0;
    while (::read(readEnd.get(), &c, 1) == 1 && c != '\n') number.push_back(c);
    ASSERT_FALSE(number.empty()) << "Xvfb started no display";
    display_ = ":" + number;
  }

  // The setuid stand-in takes pkexec's place in the root, which dpkg is
  // told of.
  void standInForPkexec() {
    const fs::path source = system_folder_.path() / "pkexec-stand-in.c";
    TemporarySystemRoot::writeFile(source, kPkexecStandIn, 0644);
    const fs::path built = system_folder_.path() / "pkexec-stand-in";
    const CommandResult compiled =
        command("/usr/bin/cc", {"-static", "-O2", "-o", built.string(), source.string()}, std::chrono::seconds(120));
    ASSERT_EQ(compiled.status, 0) << compiled.stderrBytes;
    ASSERT_EQ(inRoot("dpkg-divert --local --rename --add /usr/bin/pkexec").status, 0);
    fs::copy_file(built, system_ / "usr/bin/pkexec");
    ASSERT_EQ(::chown((system_ / "usr/bin/pkexec").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((system_ / "usr/bin/pkexec").c_str(), 04755), 0);
  }

  // The viewer opens the uninstaller from the product folder on the
  // display and presses Return twice (the removal's selection, then its
  // review). The uninstaller, still showing its window.
  std::optional<ChildProcess> removeWithTheUninstaller(const std::string& name) {
    std::optional<ChildProcess> klevin =
        openWindow(name, "'/opt/QEL DCP Morve v2/Uninstall QEL DCP Morve.app/Contents/MacOS/Klevin'");
    if (!klevin) return std::nullopt;
    // The window of the uninstaller's process (the viewer's shell became
    // it) takes the keyboard, and the two presses go in order.
    const std::string display = "DISPLAY=" + display_;
    const CommandResult found = command(
        "/usr/bin/env", {display, "/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(klevin->pid())});
    EXPECT_EQ(found.status, 0) << found.stderrBytes;
    const std::string window = found.stdoutBytes.substr(0, found.stdoutBytes.find('\n'));
    const CommandResult pressed = command(
        "/usr/bin/env", {display, "/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "--delay", "200", "Return",
                         "Return"});
    EXPECT_EQ(pressed.status, 0) << pressed.stderrBytes;
    return klevin;
  }

  // Whether a process of this root runs the removal tool (the one pkexec
  // started, or the one the package's script started below dpkg), by its
  // command line: its file may be gone already. Other roots on the machine
  // run tools of the same name.
  bool removalToolRuns() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "root", error) != system_) continue;
      const std::string line = fileText(entry.path() / "cmdline");
      if (line.starts_with("/var/lib/QEL DCP Morve v2/Management/Vindle")) return true;
    }
    return false;
  }

  // Waits until the removal that `klevin` asked for has ended: pkexec
  // started the removal tool and no removal tool runs any more.
  void waitForTheRemoval(ChildProcess& klevin) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);
    const auto started = [&] { return fs::exists(system_ / "run/pkexec-stand-in.log"); };
    while ((!started() || removalToolRuns()) && !klevin.poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(started()) << "the uninstaller never asked pkexec";
    EXPECT_FALSE(removalToolRuns()) << "the removal did not end";
  }

  // The daemon of the installed product, started as root, once it serves
  // its sockets; its output goes to `log`.
  std::optional<ChildProcess> startTheDaemon(const fs::path& log) const {
    const UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::optional<ChildProcess> daemon(startInRoot("exec '/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/"
                                                   "MorveRuntime.app/Contents/Library/PrivilegedHelperTools/Quenlow' "
                                                   "--xpc-service",
                                                   logFd.get()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!fs::exists(system_ / "run/morve/Quenlow.Slot3.SourceXPC") && !daemon->poll() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::exists(system_ / "run/morve/Quenlow.Slot3.SourceXPC")) << fileText(log);
    return daemon;
  }

  // The package is removed in dpkg's record (its conffile's record may
  // stay), and with it everything of the product: the menu entries, the
  // unit and its link, the polkit actions, the product's folders and its
  // code manifest.
  void expectThePackageRemoved(const std::string& said) const {
    const std::string status = packageStatus();
    EXPECT_TRUE(status.empty() || status.starts_with("deinstall ok config-files") ||
                status.starts_with("deinstall ok not-installed"))
        << status << "\n" << said;
    for (const char* gone :
         {"opt/QEL DCP Morve v2", "var/lib/QEL DCP Morve v2", "var/lib/morve/code-manifest.json",
          "usr/share/applications/qel-dcp-morve.desktop", "usr/share/applications/qel-dcp-morve-uninstall.desktop",
          "lib/systemd/system/Quenlow.service", "etc/systemd/system/multi-user.target.wants/Quenlow.service",
          "usr/libexec/morve-authopen"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(system_ / gone))) << gone << "\n" << said;
    }
    std::error_code none;
    for (const auto& action : fs::directory_iterator(system_ / "usr/share/polkit-1/actions", none)) {
      EXPECT_EQ(action.path().filename().string().find("brindlemoss"), std::string::npos) << action.path();
    }
  }

  // This build's package and the next build's, as /root/this.deb and
  // /root/next.deb of the root.
  void placeThisAndTheNextPackage() const {
    const std::string deb = buildPackage();
    ASSERT_FALSE(deb.empty());
    const std::string nextDeb = buildNextPackage();
    ASSERT_FALSE(nextDeb.empty());
    fs::copy_file(deb, system_ / "root/this.deb");
    fs::copy_file(nextDeb, system_ / "root/next.deb");
  }

  // What of the product is in the root but was not in the clean root.
  std::vector<std::string> productPathsLeft() const {
    std::vector<std::string> left;
    for (const std::string& path : pathsOf(system_)) {
      if (!baseline_.contains(path) && std::regex_search(path, productNames())) left.push_back(path);
    }
    return left;
  }

  static const std::regex& productNames() {
    static const std::regex names("morve|quenlow|brindlemoss|marnock|vindle|klevin|ambrel|corvath", std::regex::icase);
    return names;
  }

  // The same build installed again by apt is a fresh install: the product
  // installed and its unit enabled, dpkg's files as it put them.
  void expectAFreshInstall() const {
    const CommandResult installed = aptInstall("this.deb");
    ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
    EXPECT_NE(installed.stdoutBytes.find(R"("status":"installed")"), std::string::npos) << installed.stdoutBytes;
    EXPECT_TRUE(packageStatus().starts_with("install ok installed ")) << packageStatus();
    EXPECT_TRUE(fs::is_symlink(system_ / "etc/systemd/system/multi-user.target.wants/Quenlow.service"));
    EXPECT_TRUE(fs::exists(system_ / "opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel"));
    EXPECT_TRUE(fs::exists(system_ / "usr/share/applications/qel-dcp-morve-uninstall.desktop"));
    const CommandResult verified = inRoot("dpkg --verify qel-dcp-morve");
    EXPECT_EQ(verified.stdoutBytes + verified.stderrBytes, "");
  }

  void TearDown() override {
    if (holder_) {
      holder_->signal(SIGKILL);
      holder_->waitFor(std::chrono::seconds(30));
    }
    if (display_server_) {
      display_server_->signal(SIGTERM);
      display_server_->waitFor(std::chrono::seconds(30));
    }
  }

  fs::path cache_;
  TemporarySystemRoot system_folder_;
  TemporarySystemRoot frames_;
  fs::path system_;
  std::set<std::string> baseline_;
  std::optional<ChildProcess> holder_;
  std::optional<ChildProcess> display_server_;
  std::string display_;
};

// The uninstaller's whole road as a user meets it in a clean Debian 12
// root: the package installed by apt, the viewer (an ordinary user in a
// login session) opens the uninstaller from the product folder on the
// display and presses Return twice (the removal's selection, then its
// review), the uninstaller asks pkexec to run Vindle --uninstall, and the
// process guard lets the asking uninstaller be: the product is gone, its
// daemon's unit disabled, and the uninstaller shows the outcome.
TEST_F(DebianSystem, TheUninstallerOpenAsAUserRemovesTheProductThroughPkexec) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  fs::copy_file(deb, system_ / "root/this.deb");
  const CommandResult installed =
      inRoot("cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./this.deb && rm this.deb",
             std::chrono::seconds(900));
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  ASSERT_EQ(inRoot("useradd --create-home --uid 1500 viewer").status, 0);
  ASSERT_TRUE(fs::is_symlink(system_ / "etc/systemd/system/multi-user.target.wants/Quenlow.service"));

  standInForPkexec();
  ASSERT_FALSE(HasFatalFailure());

  startDisplay();
  ASSERT_FALSE(HasFatalFailure());
  std::optional<ChildProcess> klevin = removeWithTheUninstaller("klevin-selection");
  ASSERT_TRUE(klevin.has_value());
  ASSERT_FALSE(HasFailure());
  const fs::path log = system_folder_.path() / "klevin-selection.log";

  // The removal runs while the uninstaller waits on it, and ends with
  // dpkg's removal of the package.
  waitForTheRemoval(*klevin);
  expectThePackageRemoved(fileText(log));
  EXPECT_EQ(fileText(system_ / "run/pkexec-stand-in.log"),
            "1500 /var/lib/QEL DCP Morve v2/Management/Vindle --uninstall\n");
  for (const char* gone : {"opt/QEL DCP Morve v2", "var/lib/QEL DCP Morve v2", "var/lib/morve/code-manifest.json",
                           "etc/systemd/system/multi-user.target.wants/Quenlow.service"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(system_ / gone))) << gone << "\n" << fileText(log);
  }
  EXPECT_FALSE(klevin->poll().has_value()) << "the uninstaller stays open with the outcome:\n" << fileText(log);
  screenshot("klevin-removed");
  klevin->signal(SIGKILL);
  klevin->waitFor(std::chrono::seconds(30));
}

// The normal desktop: the viewer is logind's active user of seat0, the
// user polkit asks. The uninstaller's road (Klevin, pkexec, Vindle) asks
// dpkg to remove the package, whose pre-removal script removes the
// product: with the daemon stopped (nothing to ask, its unit disabled as
// root) and with the daemon serving (retired through the viewer's
// application, then stopped), dpkg's record, the menu entries, the unit
// and the disk end in one state, the uninstaller shows the outcome, and
// the next apt-get install of the same build is a fresh install.
TEST_F(DebianSystem, WithAUserAtTheConsoleTheUninstallerRemovesThePackageWhetherTheDaemonIsStoppedOrServing) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  fs::copy_file(deb, system_ / "root/this.deb");
  const CommandResult installed = aptInstall("this.deb");
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  ASSERT_EQ(inRoot("useradd --create-home --uid 1500 viewer").status, 0);
  standInForPkexec();
  ASSERT_FALSE(HasFatalFailure());
  viewerAtTheConsole(true);
  startDisplay();
  ASSERT_FALSE(HasFatalFailure());

  for (const bool serving : {false, true}) {
    const std::string name = serving ? "klevin-daemon-serving" : "klevin-daemon-stopped";
    SCOPED_TRACE(name);
    fs::remove(system_ / "run/pkexec-stand-in.log");
    std::optional<ChildProcess> daemon;
    const fs::path daemonLog = system_folder_.path() / (name + "-quenlow.log");
    if (serving) {
      daemon = startTheDaemon(daemonLog);
      ASSERT_FALSE(HasFailure());
    }
    std::optional<ChildProcess> klevin = removeWithTheUninstaller(name);
    ASSERT_TRUE(klevin.has_value());
    ASSERT_FALSE(HasFailure());
    waitForTheRemoval(*klevin);
    const std::string said = fileText(system_folder_.path() / (name + ".log")) + fileText(daemonLog);
    EXPECT_EQ(fileText(system_ / "run/pkexec-stand-in.log"),
              "1500 /var/lib/QEL DCP Morve v2/Management/Vindle --uninstall\n");
    expectThePackageRemoved(said);
    if (daemon) {
      EXPECT_TRUE(daemon->waitFor(std::chrono::seconds(60)).has_value()) << "the retired daemon was stopped";
      daemon.reset();
    }
    EXPECT_FALSE(klevin->poll().has_value()) << "the uninstaller stays open with the outcome:\n" << said;
    screenshot(name + "-removed");
    klevin->signal(SIGKILL);
    klevin->waitFor(std::chrono::seconds(30));
    expectAFreshInstall();
    ASSERT_FALSE(HasFatalFailure());
  }
}

// dpkg's record, the administrator's choices and root's own environment,
// as a Debian administrator meets them in a clean Debian 12 root, in one
// road (each step starts from where the one before left the package):
// - the administrator's `systemctl disable` stays through a reinstallation;
// - with the verifying key deleted, an upgrade is refused in a sentence
//   before anything is unpacked, and a reinstallation of the installed build
//   puts the key back;
// - that reinstallation, and the purge at the end, run with a variable that
//   once switched the scripts' clean restart off and with a user's folder
//   first on root's search path, whose stand-ins of the tools the scripts
//   use note every run from a maintainer script: none runs;
// - an upgrade unpacked, then stopped by the application a user opened:
//   dpkg --configure -a and a second dpkg -i are refused, and dpkg never
//   records the next build installed while this one is on disk; once the
//   application has closed, going back to this build goes through and takes
//   the next build's stage away;
// - a removal tool others could have changed is refused before it runs;
// - the purge leaves nothing of the product (no removal tool, no code
//   manifest, no stage, nothing deb-systemd-helper recorded).
TEST_F(DebianSystem, DpkgsRecordTheAdministratorsChoicesAndRootsEnvironmentHoldThroughEveryRoad) {
  placeThisAndTheNextPackage();
  ASSERT_FALSE(HasFatalFailure());
  const CommandResult installed = aptInstall("this.deb");
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  const std::string thisBuild = packageStatus();
  ASSERT_TRUE(thisBuild.starts_with("install ok installed ")) << thisBuild;
  ASSERT_EQ(inRoot("useradd --create-home --uid 1500 viewer").status, 0);
  const fs::path link = system_ / "etc/systemd/system/multi-user.target.wants/Quenlow.service";
  ASSERT_TRUE(fs::is_symlink(link));
  const auto said = [](const CommandResult& result) { return result.stdoutBytes + result.stderrBytes; };

  // The user's folder of stand-ins: each notes a run from a maintainer
  // script (dpkg names the script in the environment of its scripts alone)
  // and runs the real tool.
  const fs::path tools = system_ / "home/viewer/bin";
  fs::create_directories(tools);
  const fs::path toolLog = system_ / "home/viewer/tools.log";
  TemporarySystemRoot::writeFile(toolLog, "", 0666);
  for (const char* tool : {"stat", "dirname", "sha256sum", "tar", "mktemp", "rm", "cmp", "cat", "rmdir", "mkdir",
                           "cut", "env", "dpkg-query", "deb-systemd-helper", "systemctl"}) {
    TemporarySystemRoot::writeFile(tools / tool,
                                   std::string("#!/bin/sh\n[ -z \"$DPKG_MAINTSCRIPT_NAME\" ] || echo \"$DPKG_MAINTSCRIPT_NAME ") +
                                       tool + " $*\" >> /home/viewer/tools.log\nexec /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin " +
                                       tool + " \"$@\"\n",
                                   0755);
  }
  ASSERT_EQ(inRoot("chown -R viewer:viewer /home/viewer/bin /home/viewer/tools.log").status, 0);
  const std::string usersEnvironment =
      "env MORVE_PACKAGE_ENVIRONMENT=fixed PATH=/home/viewer/bin:/usr/sbin:/usr/bin:/sbin:/bin ";

  // The administrator disables the unit and deletes the verifying key; the
  // upgrade is refused, saying why and what to do, and nothing changes.
  ASSERT_EQ(inRoot("systemctl disable Quenlow.service").status, 0);
  ASSERT_EQ(inRoot("rm /usr/share/morve/code-verifying-key.json").status, 0);
  const CommandResult refusedWithoutKey = inRoot("dpkg -i /root/next.deb");
  EXPECT_NE(refusedWithoutKey.status, 0);
  EXPECT_NE(said(refusedWithoutKey).find("qel-dcp-morve: the installed product's code verifying key "
                                         "(/usr/share/morve/code-verifying-key.json) is missing, so nothing can check "
                                         "the installed build before it is replaced; the installed product was left as "
                                         "it was and nothing was unpacked. Put the key back by reinstalling the "
                                         "installed build (apt-get install --reinstall qel-dcp-morve="),
            std::string::npos)
      << said(refusedWithoutKey);
  EXPECT_EQ(packageStatus(), thisBuild);

  // Reinstalled with the user's search path and the variable: the key is
  // back, the unit still disabled, and no stand-in ran.
  const CommandResult reinstalled = inRoot(usersEnvironment + "dpkg -i /root/this.deb");
  ASSERT_EQ(reinstalled.status, 0) << said(reinstalled);
  EXPECT_EQ(packageStatus(), thisBuild);
  EXPECT_EQ(said(inRoot("dpkg --verify qel-dcp-morve")), "") << "the key is back";
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the administrator disabled the unit";
  EXPECT_EQ(inRoot("systemctl is-enabled Quenlow.service").stdoutBytes, "disabled\n");
  EXPECT_EQ(fileText(toolLog), "") << "tools of the user's folder ran as root";
  ASSERT_EQ(inRoot("systemctl enable Quenlow.service").status, 0);

  // The next build unpacked; the viewer at the console opens the
  // application: the upgrade cannot end, and dpkg says so every time.
  const CommandResult unpacked = inRoot("dpkg --unpack /root/next.deb");
  ASSERT_EQ(unpacked.status, 0) << said(unpacked);
  startDisplay();
  ASSERT_FALSE(HasFatalFailure());
  viewerAtTheConsole(true);
  const std::string app = "'/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents";
  {
    std::optional<ChildProcess> open = openWindow("ambrel-half-configured", app + "/MacOS/Ambrel'");
    ASSERT_TRUE(open.has_value());
    const CommandResult configured = inRoot("dpkg --configure -a");
    EXPECT_NE(configured.status, 0);
    EXPECT_NE(said(configured).find("MORVE_OR_NATIVE_PROCESS_RUNNING"), std::string::npos) << said(configured);
    const CommandResult again = inRoot("dpkg -i /root/next.deb");
    EXPECT_NE(again.status, 0);
    EXPECT_NE(said(again).find("nothing was unpacked"), std::string::npos) << said(again);
    const std::string status = packageStatus();
    EXPECT_FALSE(status.starts_with("install ok installed ")) << status;
    EXPECT_NE(inRoot("dpkg --audit").stdoutBytes, "") << "dpkg knows the package is not configured";
    EXPECT_EQ(fileText(system_ / "var/lib/morve/code-manifest.json"),
              fileText(fs::path(MORVE_TEST_PRODUCT_STAGE) / "var/lib/morve/code-manifest.json"))
        << "this build is still the one on disk";
    open->signal(SIGTERM);
    EXPECT_TRUE(open->waitFor(std::chrono::seconds(60)).has_value()) << "the application closed";
  }
  viewerAtTheConsole(false);

  // Back to this build: dpkg's record and the disk agree again, and the
  // next build's stage is gone.
  const CommandResult back = inRoot("dpkg -i /root/this.deb");
  ASSERT_EQ(back.status, 0) << said(back);
  EXPECT_EQ(packageStatus(), thisBuild);
  EXPECT_NE(back.stdoutBytes.find(R"("remaining":[],"status":"installed")"), std::string::npos) << back.stdoutBytes;
  const fs::path stage = MORVE_TEST_PRODUCT_STAGE;
  for (const std::string& folder : {kProduct, kManagement}) {
    EXPECT_EQ(differences(treeSnapshot(stage / fs::path(folder).relative_path()),
                          treeSnapshot(system_ / fs::path(folder).relative_path())),
              "")
        << folder;
  }
  EXPECT_FALSE(fs::exists(system_ / "var/lib/QEL DCP Morve v2/InstallPayload"));
  EXPECT_TRUE(fs::is_symlink(link)) << "enabled again, as it was before the upgrade";
  EXPECT_EQ(inRoot("dpkg --audit").stdoutBytes, "");

  // A removal tool others could have replaced is refused before it runs;
  // the product stays installed and configured (dpkg records that its
  // removal was asked for).
  const fs::path vindle = system_ / fs::path(kManagement).relative_path() / "Vindle";
  fs::rename(vindle, vindle.string() + ".real");
  TemporarySystemRoot::writeFile(vindle, "#!/bin/sh\ntouch /run/planted-vindle-ran\nexec \"$0.real\" \"$@\"\n", 0777);
  const CommandResult removal = inRoot("dpkg -r qel-dcp-morve");
  EXPECT_NE(removal.status, 0);
  EXPECT_NE(said(removal).find("qel-dcp-morve: /var/lib/QEL DCP Morve v2/Management/Vindle is not a file of root's "
                               "alone"),
            std::string::npos)
      << said(removal);
  EXPECT_FALSE(fs::exists(system_ / "run/planted-vindle-ran")) << "the planted removal tool ran";
  EXPECT_EQ(packageStatus(), "de" + thisBuild);
  fs::rename(vindle.string() + ".real", vindle);

  // Purged with the user's search path and the variable: nothing of the
  // product is left and no stand-in ran.
  const CommandResult purged = inRoot(usersEnvironment + "dpkg --purge qel-dcp-morve");
  ASSERT_EQ(purged.status, 0) << said(purged);
  EXPECT_EQ(fileText(toolLog), "") << "tools of the user's folder ran as root";
  ASSERT_EQ(inRoot("userdel --remove viewer && rm /root/this.deb /root/next.deb").status, 0);
  std::vector<std::string> left = productPathsLeft();
  for (const fs::path& recorded : {system_ / "var/lib/systemd/deb-systemd-helper-enabled",
                                   system_ / "var/lib/systemd/deb-systemd-helper-masked"}) {
    if (!fs::exists(recorded)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(recorded)) {
      const std::string path = entry.path().lexically_relative(system_).string();
      if (std::regex_search(path, productNames())) left.push_back(path);
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// What an administrator's machine holds besides the package, in one road
// through a clean Debian 12 root (each step starts where the one before
// left it, and ends with dpkg's record checked against the disk):
// - an upgrade from a build that shipped its verifying key as a conffile
//   in /etc leaves dpkg nothing to verify as missing, no conffile recorded
//   and no empty /etc/morve;
// - the administrator's mask of the unit stays through a reinstallation,
//   an upgrade and the removal;
// - with too little room in /var/lib an upgrade is refused before anything
//   is unpacked, in one sentence with the sizes, and leaves no stage;
// - a removal the removal tool refuses before it changes anything leaves
//   the package installed, and nothing is installed again;
// - an administrator's note in the product folder stays, with its folder,
//   and the package is removed and purged;
// - a code manifest an older build's purge left is no reason to refuse a
//   fresh installation.
TEST_F(DebianSystem, AnAdministratorsFilesChoicesAndFullDisksLeaveDpkgsRecordEqualToTheDisk) {
  placeThisAndTheNextPackage();
  ASSERT_FALSE(HasFatalFailure());
  const auto said = [](const CommandResult& result) { return result.stdoutBytes + result.stderrBytes; };
  const auto verifiedInRoot = [&] { return said(inRoot("dpkg --verify qel-dcp-morve")); };
  const auto unitState = [&] { return inRoot("systemctl is-enabled Quenlow.service").stdoutBytes; };
  const fs::path stage = MORVE_TEST_PRODUCT_STAGE;
  const fs::path manifest = system_ / "var/lib/morve/code-manifest.json";

  // The build before, as far as dpkg saw it: the same key, kept in /etc
  // as a conffile.
  const fs::path before = system_folder_.path() / "before";
  fs::create_directories(before / "DEBIAN");
  fs::create_directories(before / "etc/morve");
  TemporarySystemRoot::writeFile(before / "DEBIAN/control",
                                 "Package: qel-dcp-morve\nVersion: 2.2026110901.1\nArchitecture: amd64\n"
                                 "Maintainer: QEL DCP Morve maintainers <maintainers@example.invalid>\n"
                                 "Description: the build before\n",
                                 0644);
  TemporarySystemRoot::writeFile(before / "DEBIAN/conffiles", "/etc/morve/code-verifying-key.json\n", 0644);
  TemporarySystemRoot::writeFile(before / "etc/morve/code-verifying-key.json",
                                 fileText(stage / "usr/share/morve/code-verifying-key.json"), 0644);
  const CommandResult packed = command(
      "/usr/bin/dpkg-deb", {"--root-owner-group", "--build", before.string(), (system_ / "root/before.deb").string()});
  ASSERT_EQ(packed.status, 0) << said(packed);
  ASSERT_EQ(inRoot("dpkg -i /root/before.deb").status, 0);
  const CommandResult upgraded = aptInstall("this.deb");
  ASSERT_EQ(upgraded.status, 0) << said(upgraded);
  const std::string thisBuild = packageStatus();
  EXPECT_TRUE(thisBuild.starts_with("install ok installed ")) << thisBuild;
  EXPECT_EQ(verifiedInRoot(), "");
  EXPECT_EQ(inRoot("dpkg-query -W -f '${Conffiles}' qel-dcp-morve").stdoutBytes, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(system_ / "etc/morve"))) << "an empty /etc/morve is left";

  // Masked, reinstalled: still masked.
  ASSERT_EQ(inRoot("systemctl mask Quenlow.service").status, 0);
  const CommandResult reinstalled = inRoot("dpkg -i /root/this.deb");
  EXPECT_EQ(reinstalled.status, 0) << said(reinstalled);
  EXPECT_EQ(packageStatus(), thisBuild);
  EXPECT_EQ(unitState(), "masked\n");
  EXPECT_EQ(verifiedInRoot(), "");

  // /var/lib on a file system of its own with room for half a stage: the
  // upgrade is refused before anything is unpacked.
  const CommandResult used = inRoot("du -sk /var/lib | cut -f1");
  const long long usedKb = std::stoll(used.stdoutBytes);
  const long long archiveKb =
      static_cast<long long>(fs::file_size(system_ / ("usr/lib/morve/payload-" + std::string(kThisBuild) + "-x86_64.tar")) / 1024);
  ASSERT_EQ(inRoot("cp -a /var/lib /run/var-lib && mount -t tmpfs -o size=" + std::to_string(usedKb + archiveKb / 2) +
                   "k tmpfs /var/lib && cp -a /run/var-lib/. /var/lib/ && rm -rf /run/var-lib")
                .status,
            0);
  const CommandResult full = inRoot("dpkg -i /root/next.deb");
  EXPECT_NE(full.status, 0);
  EXPECT_TRUE(std::regex_search(
      said(full), std::regex("qel-dcp-morve: the installation needs ([0-9]+) MB free on the file system of /var/lib/QEL "
                             "DCP Morve v2 \\([0-9]+ MB to unpack the build into /var/lib/QEL DCP Morve "
                             "v2/InstallPayload, [0-9]+ MB to copy its management tools into /var/lib/QEL DCP Morve "
                             "v2/Management\\) and [0-9]+ MB are free there, so nothing was unpacked and nothing was "
                             "changed; free some room there and try again\n")))
      << said(full);
  EXPECT_EQ(packageStatus(), thisBuild);
  EXPECT_FALSE(fs::exists(system_ / "var/lib/QEL DCP Morve v2/InstallPayload"));
  EXPECT_EQ(inRoot("dpkg --audit").stdoutBytes, "");
  EXPECT_EQ(verifiedInRoot(), "");
  ASSERT_EQ(inRoot("cp -a /var/lib /run/var-lib && umount /var/lib && rm -rf /var/lib && mv /run/var-lib /var/lib").status,
            0);

  // With room, the upgrade goes; the mask stays.
  const CommandResult next = inRoot("dpkg -i /root/next.deb");
  ASSERT_EQ(next.status, 0) << said(next);
  const std::string nextBuild = packageStatus();
  EXPECT_TRUE(nextBuild.starts_with("install ok installed ") && nextBuild != thisBuild) << nextBuild;
  EXPECT_EQ(unitState(), "masked\n");
  EXPECT_EQ(verifiedInRoot(), "");
  const std::string nextManifest = fileText(manifest);

  // A lease the removal tool cannot publish: the removal is refused before
  // anything changed, the package stays installed, and nothing more runs.
  const fs::path lease = system_ / "var/lib/Brindlemoss/QEL DCP Morve v2/maintenance-active.json";
  fs::create_directories(lease);
  const CommandResult refused = inRoot("dpkg -r qel-dcp-morve");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(said(refused).find("LEGACY_INTERLOCK_TYPE_OR_PROTECTION"), std::string::npos) << said(refused);
  EXPECT_NE(said(refused).find("qel-dcp-morve: the removal was refused before anything was changed (the reason is "
                               "above); the product stays installed as it was"),
            std::string::npos)
      << said(refused);
  EXPECT_EQ(said(refused).find(R"("status":"installed")"), std::string::npos) << "installed again:\n" << said(refused);
  EXPECT_EQ(packageStatus(), "de" + nextBuild);
  EXPECT_EQ(inRoot("dpkg --audit").stdoutBytes, "");
  EXPECT_EQ(verifiedInRoot(), "");
  EXPECT_EQ(fileText(manifest), nextManifest);
  EXPECT_FALSE(fs::exists(system_ / "var/lib/QEL DCP Morve v2/InstallPayload"));
  EXPECT_EQ(unitState(), "masked\n");
  fs::remove(lease);

  // The administrator's note stays in the product folder; the rest goes.
  const fs::path note = system_ / "opt/QEL DCP Morve v2/administrator-note.txt";
  TemporarySystemRoot::writeFile(note, "drive 3 goes to screen 2\n", 0644);
  const CommandResult removed = inRoot("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q qel-dcp-morve");
  ASSERT_EQ(removed.status, 0) << said(removed);
  EXPECT_NE(said(removed).find("qel-dcp-morve: the product was removed, but what its folders hold that it does not own "
                               "was left in place, with the folders that hold it: /opt/QEL DCP Morve v2"),
            std::string::npos)
      << said(removed);
  const std::string removedStatus = packageStatus();
  EXPECT_TRUE(removedStatus.empty() || removedStatus.starts_with("deinstall ok config-files") ||
              removedStatus.starts_with("deinstall ok not-installed"))
      << removedStatus;
  std::vector<std::string> inFolder;
  for (const auto& entry : fs::recursive_directory_iterator(system_ / "opt/QEL DCP Morve v2")) {
    inFolder.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(inFolder, std::vector<std::string>{"administrator-note.txt"});
  EXPECT_EQ(fileText(note), "drive 3 goes to screen 2\n");
  for (const char* gone : {"var/lib/QEL DCP Morve v2", "var/lib/morve", "lib/systemd/system/Quenlow.service",
                           "usr/share/applications/qel-dcp-morve.desktop", "usr/libexec/morve-authopen"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(system_ / gone))) << gone;
  }
  EXPECT_EQ(fs::read_symlink(system_ / "etc/systemd/system/Quenlow.service"), "/dev/null") << "the mask stays";
  const CommandResult purged = inRoot("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qel-dcp-morve");
  ASSERT_EQ(purged.status, 0) << said(purged);
  EXPECT_EQ(packageStatus().find("installed"), std::string::npos) << packageStatus();
  EXPECT_EQ(fileText(note), "drive 3 goes to screen 2\n");
  fs::remove_all(system_ / "opt/QEL DCP Morve v2");
  ASSERT_EQ(inRoot("systemctl unmask Quenlow.service").status, 0);

  // The code manifest an older build's purge leaves behind, of no product.
  fs::create_directories(manifest.parent_path());
  TemporarySystemRoot::writeFile(manifest, nextManifest, 0644);
  expectAFreshInstall();
  ASSERT_FALSE(HasFatalFailure());

  const CommandResult last = inRoot("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qel-dcp-morve && "
                                    "rm /root/this.deb /root/next.deb /root/before.deb");
  ASSERT_EQ(last.status, 0) << said(last);
  EXPECT_EQ(productPathsLeft(), std::vector<std::string>{});
}

// The release before this one, built from its own commit and packed by its
// own scripts (scripts/tests/previous-release-package, the CTest fixture
// "previous_release"), and this build, each over the other in one clean
// Debian 12 root. The previous release keeps its verifying key as a
// conffile in /etc and its code manifest beside it; this build keeps
// neither there. Every step ends with dpkg's record checked against the
// disk: installed as dpkg says, nothing to verify as missing or changed,
// nothing for --audit, the code manifest in force the installed build's.
class PreviousRelease : public DebianSystem {
 protected:
  void SetUp() override {
    DebianSystem::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(MORVE_TEST_PREVIOUS_PACKAGE)) {
      GTEST_SKIP() << "the previous release's package was not built (this clone holds no history of it): "
                   << MORVE_TEST_PREVIOUS_PACKAGE;
    }
    placeThisAndTheNextPackage();
    ASSERT_FALSE(HasFatalFailure());
    fs::copy_file(MORVE_TEST_PREVIOUS_PACKAGE, system_ / "root/previous.deb");
    // The previous release's own code manifest, as its payload holds it.
    const CommandResult manifest = inRoot(
        "dpkg-deb --fsys-tarfile /root/previous.deb | tar -x -O --wildcards './usr/lib/morve/payload-*.tar' | "
        "tar -x -O ./code-manifest.json");
    ASSERT_EQ(manifest.status, 0) << manifest.stderrBytes;
    previousManifest_ = manifest.stdoutBytes;
    ASSERT_FALSE(previousManifest_.empty());
    thisManifest_ = fileText(fs::path(MORVE_TEST_PRODUCT_STAGE) / "var/lib/morve/code-manifest.json");
  }

  static std::string said(const CommandResult& result) { return result.stdoutBytes + result.stderrBytes; }

  // dpkg's record against the disk, once `result` (the step `step`) ended
  // with the previous release installed (`previous`) or this build.
  void expectInstalled(const CommandResult& result, bool previous, const std::string& step) const {
    SCOPED_TRACE(step);
    EXPECT_EQ(result.status, 0) << said(result);
    const std::string status = packageStatus();
    EXPECT_EQ(status, "install ok installed " + std::string(previous ? kPreviousVersion : kThisDebianVersion)) << said(result);
    EXPECT_EQ(said(inRoot("dpkg --verify qel-dcp-morve")), "");
    EXPECT_EQ(inRoot("dpkg --audit").stdoutBytes, "");
    const fs::path etcKey = system_ / "etc/morve/code-verifying-key.json";
    const fs::path etcManifest = system_ / "etc/morve/code-manifest.json";
    const fs::path manifest = system_ / "var/lib/morve/code-manifest.json";
    if (previous) {
      EXPECT_TRUE(fs::is_regular_file(etcKey)) << "the previous release's conffile";
      EXPECT_EQ(fileText(etcManifest), previousManifest_) << "the previous release's code manifest is in force";
      EXPECT_FALSE(fs::exists(fs::symlink_status(manifest))) << "this build's code manifest stayed";
      EXPECT_EQ(inRoot("dpkg-query -W -f '${Conffiles}' qel-dcp-morve").stdoutBytes.find("/etc/morve/code-verifying-key.json"),
                1u);
    } else {
      EXPECT_EQ(fileText(manifest), thisManifest_) << "this build's code manifest is in force";
      EXPECT_FALSE(fs::exists(fs::symlink_status(system_ / "etc/morve"))) << "the previous release's /etc/morve stayed";
      EXPECT_EQ(inRoot("dpkg-query -W -f '${Conffiles}' qel-dcp-morve").stdoutBytes, "");
    }
    EXPECT_FALSE(fs::exists(system_ / "var/lib/QEL DCP Morve v2/InstallPayload")) << "a stage was left";
    EXPECT_TRUE(fs::exists(system_ / "opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel"));
    // The installed removal tool is the installed build's, and finds the
    // product it would remove whole.
    const CommandResult described = inRoot("'/var/lib/QEL DCP Morve v2/Management/Vindle' --describe");
    EXPECT_EQ(described.status, 0) << said(described);
    EXPECT_NE(described.stdoutBytes.find(std::string(R"("build":")") + (previous ? std::string(kPreviousBuild) : std::string(kThisBuild)) + "\""),
              std::string::npos)
        << described.stdoutBytes;
  }

  // Purged: nothing of the product left, whichever build came before.
  void expectPurged(const std::string& step) const {
    SCOPED_TRACE(step);
    const CommandResult purged = inRoot("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qel-dcp-morve");
    EXPECT_EQ(purged.status, 0) << said(purged);
    EXPECT_EQ(packageStatus().find("installed"), std::string::npos) << packageStatus();
    EXPECT_EQ(productPathsLeft(), std::vector<std::string>{});
  }

  static constexpr const char* kPreviousBuild = "2026110901r1";
  static constexpr const char* kPreviousVersion = "2.2026110901.1";
  static inline const std::string kThisDebianVersion = [] {
    const std::string build = MORVE_TEST_THIS_BUILD;
    return "2." + build.substr(0, build.find('r')) + "." + build.substr(build.find('r') + 1);
  }();
  std::string previousManifest_;
  std::string thisManifest_;
};

TEST_F(PreviousRelease, ThisBuildAndThePreviousReleaseEachGoOverTheOtherAndPurgeLeavesNothing) {
  // Installed, upgraded, back, forward again, back again, purged.
  expectInstalled(aptInstall("previous.deb"), true, "the previous release installed");
  expectInstalled(inRoot("dpkg -i /root/this.deb"), false, "upgraded to this build");
  expectInstalled(inRoot("dpkg -i /root/previous.deb"), true, "back to the previous release");
  expectInstalled(inRoot("dpkg -i /root/this.deb"), false, "forward to this build again");
  expectInstalled(inRoot("dpkg -i /root/previous.deb"), true, "back to the previous release again");
  expectPurged("the previous release purged after going back to it");

  // A fresh installation of this build, back to the previous release,
  // purged: nothing is left to refuse the next installation of this build.
  expectInstalled(aptInstall("this.deb"), false, "this build installed afresh");
  expectInstalled(inRoot("dpkg -i /root/previous.deb"), true, "back from a fresh installation");
  expectPurged("the previous release purged after going back from a fresh installation");
  expectAFreshInstall();
  ASSERT_FALSE(HasFatalFailure());
  expectPurged("this build purged");
  ASSERT_EQ(inRoot("rm /root/this.deb /root/next.deb /root/previous.deb").status, 0);
}

TEST_F(DebianSystem, InstallsWithAptShowsTheWindowsServesUpgradesWithNobodyAtTheConsoleAndPurgesClean) {
  const std::string deb = buildPackage();
  ASSERT_FALSE(deb.empty());
  const std::string nextDeb = buildNextPackage();
  ASSERT_FALSE(nextDeb.empty());
  // lintian finds no error, and every warning left has its reason in the
  // package's overrides.
  const CommandResult checked = command("/usr/bin/lintian", {"--no-tag-display-limit", deb}, std::chrono::seconds(600));
  EXPECT_EQ(checked.status, 0) << checked.stdoutBytes << checked.stderrBytes;
  EXPECT_EQ(checked.stdoutBytes, "") << "lintian's errors and warnings";
  fs::copy_file(deb, system_ / "root/this.deb");
  fs::copy_file(nextDeb, system_ / "root/next.deb");

  // apt resolves every dependency from the registry; systemd does not run
  // in the root, so the unit is enabled to start at the next boot.
  const CommandResult installed = aptInstall("this.deb");
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  EXPECT_TRUE(packageStatus().starts_with("install ok installed ")) << packageStatus();
  EXPECT_TRUE(fs::is_symlink(system_ / "etc/systemd/system/multi-user.target.wants/Quenlow.service"));
  const CommandResult verified = inRoot("dpkg --verify qel-dcp-morve");
  EXPECT_EQ(verified.stdoutBytes + verified.stderrBytes, "") << "no file dpkg installed was removed or changed";
  ASSERT_EQ(inRoot("useradd --create-home --uid 1500 viewer").status, 0);
  // The product folder's icon is the entry Linux file managers read; no
  // installed name holds a carriage return.
  EXPECT_EQ(fileText(system_ / "opt/QEL DCP Morve v2/.directory"), "[Desktop Entry]\nIcon=qel-dcp-morve\n");
  for (const std::string& path : pathsOf(system_)) EXPECT_EQ(path.find('\r'), std::string::npos) << path;
  // dpkg does not own the product's files; its removal tool says what is
  // installed, and its manual page says why.
  const std::string ambrel = "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel";
  EXPECT_NE(inRoot("dpkg -S '" + ambrel + "'").status, 0);
  const CommandResult described = inRoot("'/var/lib/QEL DCP Morve v2/Management/Vindle' --describe");
  const std::string ambrelNode = R"({"kind":"file","path":"QEL DCP Morve v2.app/Contents/MacOS/Ambrel","root":"product"})";
  EXPECT_NE(described.stdoutBytes.find(ambrelNode), std::string::npos)
      << described.stdoutBytes.substr(0, 400) << described.stderrBytes;
  EXPECT_NE(inRoot("zcat /usr/share/man/man8/Vindle.8.gz").stdoutBytes.find("dpkg does not own the product's files"),
            std::string::npos);

  // The application, the append confirmation and the uninstaller each
  // start and show a window.
  startDisplay();
  ASSERT_FALSE(HasFatalFailure());
  const std::string app = "'/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents";
  showWindow("ambrel", app + "/MacOS/Ambrel'");
  showWindow("tozzle", app + "/Helpers/Tozzle' 'A DCP is appended to the drive.'");
  showWindow("klevin", "'/opt/QEL DCP Morve v2/Uninstall QEL DCP Morve.app/Contents/MacOS/Klevin'");

  // The daemon serves the runtime client.
  const fs::path daemonLog = system_folder_.path() / "quenlow.log";
  const UniqueFd daemonLogFd(::open(daemonLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::optional<ChildProcess> daemon(startInRoot(
      "exec " + app + "/Helpers/MorveRuntime.app/Contents/Library/PrivilegedHelperTools/Quenlow' --xpc-service",
      daemonLogFd.get()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!fs::exists(system_ / "run/morve/Quenlow.Slot3.SourceXPC") && !daemon->poll() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const CommandResult observed =
      inRoot(asViewer("") + app + "/Helpers/MorveRuntime.app/Contents/MacOS/Corvath' --signed-handshake",
             std::chrono::seconds(120));
  EXPECT_EQ(observed.status, 0) << observed.stdoutBytes << observed.stderrBytes << fileText(daemonLog);
  EXPECT_NE(observed.stdoutBytes.find("operation="), std::string::npos) << observed.stdoutBytes;

  // The viewer at the console with the application open: the upgrade is
  // refused before anything is unpacked, naming it; the installed build is
  // whole (its product, its management tools and its code manifest as
  // staged) and its daemon serves. Once the application is closed, the
  // upgrade is held only by what follows.
  const std::string before = packageStatus();
  viewerAtTheConsole(true);
  {
    std::optional<ChildProcess> open = openWindow("ambrel-open", app + "/MacOS/Ambrel'");
    ASSERT_TRUE(open.has_value());
    // Another user's window: the refusal names whose it is and that root
    // may end it.
    expectTheUpgradeRefused("process ([0-9]+) runs /opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel for "
                            "the user viewer: close it there \\(or ask viewer to close it\\), or end it as root "
                            "\\(sudo kill \\1\\), then try again",
                            "MORVE_OR_NATIVE_PROCESS_RUNNING", before);
    const fs::path stage = MORVE_TEST_PRODUCT_STAGE;
    for (const std::string& folder : {kProduct, kManagement}) {
      EXPECT_EQ(differences(treeSnapshot(stage / fs::path(folder).relative_path()),
                            treeSnapshot(system_ / fs::path(folder).relative_path())),
                "")
          << folder;
    }
    EXPECT_EQ(fileText(system_ / "var/lib/morve/code-manifest.json"), fileText(stage / "var/lib/morve/code-manifest.json"));
    EXPECT_EQ(inRoot("dpkg --verify qel-dcp-morve").stdoutBytes, "");
    const CommandResult servedMeanwhile =
        inRoot(asViewer("") + app + "/Helpers/MorveRuntime.app/Contents/MacOS/Corvath' --signed-handshake",
               std::chrono::seconds(120));
    EXPECT_EQ(servedMeanwhile.status, 0) << servedMeanwhile.stdoutBytes << servedMeanwhile.stderrBytes;
    EXPECT_FALSE(open->poll().has_value()) << "the application stays open";
    open->signal(SIGTERM);
    EXPECT_TRUE(open->waitFor(std::chrono::seconds(60)).has_value()) << "the application closed";
  }
  viewerAtTheConsole(false);

  // The viewer at the console, and a slot of the daemon holding an
  // operation though no program of the product's files runs (its client
  // runs from a file since replaced, as an interrupted installation leaves
  // it, held stopped while the operation is open): the upgrade is refused
  // before anything is unpacked, naming the slot and its work.
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    ChildProcess held =
        startInRoot(asViewer("") + app + "/Helpers/MorveRuntime.app/Contents/MacOS/Corvath' --signed-lifecycle-hold",
                    writeEnd.get());
    writeEnd.reset();
    std::string said;
    char c = 0;
    while (said.find("v2_signed_xpc=PASS") == std::string::npos && ::read(readEnd.get(), &c, 1) == 1) said.push_back(c);
    ASSERT_NE(said.find("v2_signed_xpc=PASS"), std::string::npos) << said << fileText(daemonLog);
    ASSERT_TRUE(held.signal(SIGSTOP));
    const fs::path client =
        system_ / "opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath";
    fs::copy_file(client, client.string() + ".copy");
    fs::permissions(client.string() + ".copy", fs::status(client).permissions());
    fs::rename(client.string() + ".copy", client);
    viewerAtTheConsole(true);
    expectTheUpgradeRefused("slot [0-3] of the daemon Quenlow holds an operation of a program that still has it "
                            "open: let it finish",
                            "NATIVE_RETIREMENT_NOT_CONFIRMED", before);
    viewerAtTheConsole(false);
    held.signal(SIGKILL);
    held.waitFor(std::chrono::seconds(30));
  }

  // Nobody is at the console: while the daemon runs (it may hold a job)
  // the upgrade is refused before anything is unpacked, naming the daemon;
  // once it is stopped, the upgrade retires its unit as root and goes on.
  expectTheUpgradeRefused("", "NATIVE_RETIREMENT_NEEDS_CONSOLE_USER", before);
  daemon->signal(SIGTERM);
  EXPECT_TRUE(daemon->waitFor(std::chrono::seconds(60)).has_value());
  daemon.reset();
  const CommandResult upgraded = aptInstall("next.deb");
  ASSERT_EQ(upgraded.status, 0) << upgraded.stdoutBytes << upgraded.stderrBytes;
  EXPECT_NE(upgraded.stdoutBytes.find(R"("status":"installed")"), std::string::npos) << upgraded.stdoutBytes;
  EXPECT_NE(packageStatus(), before);
  EXPECT_TRUE(packageStatus().starts_with("install ok installed ")) << packageStatus();
  EXPECT_TRUE(fs::is_symlink(system_ / "etc/systemd/system/multi-user.target.wants/Quenlow.service"));
  EXPECT_EQ(inRoot("dpkg --verify qel-dcp-morve").stdoutBytes, "");

  // Purged, and its dependencies with it: nothing of the product is left,
  // neither the daemon's journal nor the lease's folders. The viewer goes
  // first.
  const CommandResult purged = inRoot(
      "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qel-dcp-morve && "
      "DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -q",
      std::chrono::seconds(900));
  ASSERT_EQ(purged.status, 0) << purged.stdoutBytes << purged.stderrBytes;
  ASSERT_EQ(inRoot("userdel --remove viewer && rm /root/this.deb /root/next.deb").status, 0);
  EXPECT_EQ(productPathsLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morve::management::testing
