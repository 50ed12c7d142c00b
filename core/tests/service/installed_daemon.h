// A test over Quenlow installed in a test bundle below a temporary system
// root, as the daemon's own tests and the runtime client's tests against the
// real daemon run it: the root's folders, the bundle with the daemon and the
// programs a test puts beside it, a code manifest signed with a key made for
// the test, the daemon started as the service manager starts it (as root,
// its standard error appended to "quenlow.log" in the root) and stopped with
// SIGTERM when the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"

namespace morve::testing {

class InstalledDaemonTest : public ::testing::Test {
 protected:
  // `quenlow` is the built daemon program.
  explicit InstalledDaemonTest(std::string quenlow) : quenlow_(std::move(quenlow)) {}

  // Lays out the root and the bundle with the daemon; skips, saying why,
  // when the test does not run as root. A fixture that goes on in its own
  // SetUp() checks IsSkipped() and HasFatalFailure() first.
  void SetUp() override {
    if (!runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the daemon runs as root; these tests need root";
    TemporarySystemRoot::setMode(root_.path(), 0755);
    root_.makeFolders("/var/lib", 0755);
    root_.makeFolders("/run", 0755);
    root_.makeFolders("/var/lib/morve", 0755);
    root_.makeFolders("/usr/share/morve", 0755);
    app_ = root_ / kRuntimeBundleLocation;
    daemon_ = installProgram(quenlow_, "Contents/Library/PrivilegedHelperTools/Quenlow");
  }

  void TearDown() override { stopDaemon(); }

  // Copies the built `program` into the bundle at `relative`, every folder
  // of the way open to others for reading, as an installation leaves it.
  std::filesystem::path installProgram(const std::string& program, const std::filesystem::path& relative) {
    const std::filesystem::path installed = app_ / relative;
    copyProgram(program, installed);
    for (std::filesystem::path folder = installed.parent_path(); folder != root_.path();
         folder = folder.parent_path()) {
      ::chmod(folder.c_str(), 0755);
    }
    return installed;
  }

  // Signs the daemon (as `serviceID`) and each of `programs` (identifier,
  // installed file) into the root's code manifest, with a development key
  // made for this test as the root's verifying key.
  void signBundle(std::string_view serviceID,
                  const std::vector<std::pair<std::string_view, std::filesystem::path>>& programs) {
    const CodeSigningKey key = CodeSigningKey::generate();
    CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier),
                          .programs = {{std::string(serviceID), fileHash(daemon_)}}};
    for (const auto& [identifier, file] : programs) manifest.programs[std::string(identifier)] = fileHash(file);
    TemporarySystemRoot::writeFile(root_ / "var/lib/morve/code-manifest.json", signCodeManifest(manifest, key), 0644);
    TemporarySystemRoot::writeFile(
        root_ / "usr/share/morve/code-verifying-key.json",
        codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()}), 0644);
  }

  static std::string fileHash(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return sha256OfOpenFile(fd.get());
  }

  // What the daemon and the clients run with: a plain PATH, the system root
  // and the sanitizers' settings of this test.
  std::vector<std::string> daemonEnvironment() const {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
  }

  // The daemon started with `arguments` after its own path.
  ChildProcess spawnDaemon(std::vector<std::string> arguments) {
    log_ = UniqueFd(::open((root_.path() / "quenlow.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    arguments.insert(arguments.begin(), daemon_.string());
    return ChildProcess::spawn(daemon_.string(), {.arguments = arguments,
                                                  .environment = daemonEnvironment(),
                                                  .descriptors = {{2, log_.get()}}});
  }

  std::filesystem::path socketOf(const std::string& service) const { return root_ / ("run/morve/" + service); }

  // Starts the daemon with its service option and waits until every one of
  // `services` listens.
  void startDaemon(const std::vector<std::string>& services) {
    daemon_process_.emplace(spawnDaemon({"--xpc-service"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (const std::string& service : services) all = all && listening(socketOf(service));
      if (all) return;
      if (daemon_process_->poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the daemon did not come up: " << fileText(root_ / "quenlow.log");
  }

  // A socket left by an earlier daemon refuses connections.
  static bool listening(const std::filesystem::path& socketPath) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  void stopDaemon() {
    if (!daemon_process_) return;
    daemon_process_->signal(SIGTERM);
    daemon_process_->waitFor(std::chrono::seconds(10));
    daemon_process_.reset();
  }

  TemporarySystemRoot root_;
  std::filesystem::path app_;
  std::filesystem::path daemon_;
  UniqueFd log_;
  std::optional<ChildProcess> daemon_process_;

 private:
  std::string quenlow_;
};

}  // namespace morve::testing
