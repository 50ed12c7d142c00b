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
#include <set>

#include "management/tests/installed_product_fixture.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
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
        command(MORVE_TEST_PACKAGE_SCRIPT, {buildFolder}, morve::testing::withinTestLimit(std::chrono::seconds(600)));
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
                                   std::pair{std::string("<key>CFBundleVersion</key>\n  <string>1</string>"),
                                             std::string("<key>CFBundleVersion</key>\n  <string>2</string>")}}) {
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

    const fs::path manifestFile = product / "etc/morve/code-manifest.json";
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
  // records, the payload archive, nor what a test or a daemon run left
  // (the run folder, the console user, the broker's journal).
  struct TreeComparison {
    std::string differences;
    std::vector<std::string> extra;
  };
  TreeComparison compareWithStaged(const fs::path& stage) const {
    const auto staged = treeSnapshot(stage);
    auto present = treeSnapshot(root_.path());
    std::vector<std::string> extra;
    const auto ignored = [](const std::string& path) {
      for (const char* prefix : {"var/lib/dpkg", "usr/lib/morve", "run/", "home", "etc/passwd",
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
    return {"etc/systemd", "etc/systemd/system", "etc/systemd/system/multi-user.target.wants",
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
                                                    "Icon\r", "Vindle", "ProductComponents.json"};
      return components.contains(name) ? "published " + name : "";
    };
    events.watch(root_ / kProduct, IN_MOVED_TO, component);
    events.watch(root_ / kManagement, IN_MOVED_TO, component);
    events.watch(root_ / "/etc/morve", IN_MOVED_TO, [](std::uint32_t, const std::string& name) {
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

  // dpkg owns every staged file outside the product's two roots (the
  // desktop entries and polkit actions among them) but the code manifest,
  // which Gorrin publishes.
  std::vector<std::string> outside;
  for (const auto& [path, description] : treeSnapshot(MORVE_TEST_PRODUCT_STAGE)) {
    if (!fs::is_regular_file(fs::symlink_status(fs::path(MORVE_TEST_PRODUCT_STAGE) / path)) ||
        path.starts_with("opt/") || path.starts_with("var/") ||
        path == "etc/morve/code-manifest.json") {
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
  const CommandResult removed = dpkg({"-r", "qel-dcp-morve"});
  ASSERT_EQ(removed.status, 0) << removed.stdoutBytes << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  for (const char* gone : {"/opt/QEL DCP Morve v2", "/var/lib/QEL DCP Morve v2", "/etc/morve",
                           "/usr/libexec/morve-authopen", "/lib/systemd/system/Quenlow.service", "/usr/lib/morve"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / gone))) << gone;
  }
  for (const std::string& path : outside) EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / path))) << path;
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
  for (const char* folder : {"product/etc/morve", "product/opt", "product/var", "installer", "management"}) {
    fs::create_directories(build / folder);
  }
  const CodeVerifyingKey otherKey{.trustClass = CodeTrustClass::developmentTest,
                                  .publicKey = CodeSigningKey::generate().publicKey()};
  TemporarySystemRoot::writeFile(build / "product/etc/morve/code-verifying-key.json", codeVerifyingKeyText(otherKey),
                                 0644);
  fs::copy_file(fs::path(MORVE_TEST_PRODUCT_STAGE) / "etc/morve/code-manifest.json",
                build / "product/etc/morve/code-manifest.json");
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

// An upgrade from this build to the next (another release, version, build
// number, removal tool and product manifest) while the daemon serves, first
// refused while a program of the product runs and then finished. The
// old application, still verified under the old build's code manifest,
// retires the daemon as the console user and the daemon disables its own
// unit before anything changes; the daemon is stopped, every component
// takes its new content under its own name, and only then does the next
// build's code manifest replace the old one; the unit is enabled again and
// the lease cleared last. Afterwards the tree is the next build's staged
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
  const fs::path installedManifest = root_ / "/etc/morve/code-manifest.json";
  const std::string thisManifest = fileText(installedManifest);

  FolderEvents events;
  watchInstallationSteps(events);
  ASSERT_FALSE(HasFatalFailure());

  // While a program of the product runs (a stray Corvath below the root)
  // the upgrade is refused before anything of the product changes: the
  // tree and its code manifest are still this build's, no lease was
  // published and the daemon serves. Once the program has gone, dpkg
  // finishes configuring the unpacked package.
  const fs::path stray = root_.makeFolders("/run/stray") / "Corvath";
  fs::copy_file("/bin/sleep", stray);
  fs::permissions(stray, fs::perms(0755));
  std::optional<ChildProcess> running(ChildProcess::spawn(
      stray.string(), {.arguments = {stray.string(), "100000"}, .environment = {"PATH=/usr/bin:/bin"}}));
  const CommandResult refused = dpkg({"-i", nextDeb});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.stderrBytes.find("MORVE_OR_NATIVE_PROCESS_RUNNING"), std::string::npos) << refused.stderrBytes;
  EXPECT_EQ(events.lines(), std::vector<std::string>{});
  EXPECT_EQ(compareWithStaged(MORVE_TEST_PRODUCT_STAGE).differences, "");
  EXPECT_EQ(fileText(installedManifest), thisManifest);
  const CommandResult servedMeanwhile = bindNewOperation(root_);
  EXPECT_EQ(servedMeanwhile.status, 0) << servedMeanwhile.stderrBytes;
  running.reset();  // killed and reaped

  const CommandResult upgraded = dpkg({"--configure", "-a"});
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
                                      "published Uninstall QEL DCP Morve.app", "published Docs", "published Icon\r",
                                      "published Vindle", "published ProductComponents.json",
                                      "code manifest published", "unit enabled", "lease cleared"}));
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
  std::vector<fs::path> archives;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "/usr/lib/morve")) {
    archives.push_back(entry.path());
  }
  const std::string nextArchive = "/usr/lib/morve/payload-" + std::string(MORVE_TEST_NEXT_BUILD) + "-x86_64.tar";
  EXPECT_EQ(archives, std::vector<fs::path>{root_ / nextArchive}) << "one payload archive, the next build's";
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
  const CommandResult removed = dpkg({"-r", "qel-dcp-morve"});
  ASSERT_EQ(removed.status, 0) << removed.stdoutBytes << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("build":")" + std::string(MORVE_TEST_NEXT_BUILD) + "\""), std::string::npos)
      << removed.stdoutBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  EXPECT_TRUE(daemon->waitFor(std::chrono::seconds(60)).has_value()) << "the retired daemon was stopped";
  daemon.reset();
  for (const char* gone : {"/opt/QEL DCP Morve v2", "/var/lib/QEL DCP Morve v2", "/etc/morve",
                           "/usr/libexec/morve-authopen", "/lib/systemd/system/Quenlow.service", "/usr/lib/morve"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / gone))) << gone;
  }
}

}  // namespace
}  // namespace morve::management::testing
