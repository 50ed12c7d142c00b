// A product installed by `cmake --install` below a temporary system root,
// with the folders a Debian machine has, and Vindle run there as root.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "management/child_command.h"
#include "platform/canonical_json.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"

namespace morve::management::testing {

namespace fs = std::filesystem;
using morve::testing::TemporarySystemRoot;

inline const std::string kProduct = "/opt/QEL DCP Morve v2";
inline const std::string kSupport = "/var/lib/QEL DCP Morve v2";
inline const std::string kManagement = "/var/lib/QEL DCP Morve v2/Management";
inline const std::string kMaintenance = "/var/lib/Brindlemoss/QEL DCP Morve v2";

// Every entry below a folder: its type, mode, owner and, for files, bytes.
std::map<std::string, std::string> treeSnapshot(const fs::path& folder);
// What differs between two snapshots, one line an entry; empty when none.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after);

inline const std::string kRuntime = kProduct + "/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app";

// Starts the installed daemon of `root` and waits until it serves.
std::optional<ChildProcess> startDaemon(const TemporarySystemRoot& root);
// A new operation as the application's runtime client starts one: the
// installed Corvath, as an ordinary user in a login session of its own,
// binds it.
CommandResult bindNewOperation(const TemporarySystemRoot& root);

// A process whose executable is `program`, stopped by its tracer (this
// process) at the exec before it ran any of the program's code, so it runs
// as long as the test needs whatever the program would do; killed and
// reaped when it goes.
class HeldProgram {
 public:
  // As `user` when given (an ordinary user's program), else as root.
  explicit HeldProgram(const fs::path& program, std::optional<uid_t> user = std::nullopt);
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;
  ~HeldProgram();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The chain of an uninstaller that asked for a removal: a process of
// `user` running `uninstaller`, held at its exec as HeldProgram holds one,
// whose child (forked before the exec, root's, as pkexec's would be) runs
// `commandLine` once told to, its output read by run().
class AskingUninstaller {
 public:
  AskingUninstaller(const fs::path& uninstaller, uid_t user, const std::vector<std::string>& commandLine);
  AskingUninstaller(const AskingUninstaller&) = delete;
  AskingUninstaller& operator=(const AskingUninstaller&) = delete;
  ~AskingUninstaller();
  pid_t pid() const { return pid_; }
  // Starts the command line and returns its standard output and error once
  // both are closed (its parent, held, cannot report its status).
  CommandResult run();

 private:
  pid_t pid_ = -1;
  UniqueFd go_, output_, errors_;
};

class ManagedProduct : public ::testing::Test {
 protected:
  void SetUp() override;

  const TemporarySystemRoot& root() const { return *root_; }
  fs::path at(const std::string& location) const { return *root_ / location; }
  std::string vindle() const { return at(kManagement + "/Vindle").string(); }
  // Runs Vindle (or `program`) with `arguments` as root inside the root.
  CommandResult runVindle(const std::vector<std::string>& arguments, const std::string& program = "") const;
  // The user 1500 in the root's own password database, with a home folder,
  // and logind's seat0 file naming them the active user.
  void seedConsoleUser(uid_t uid = 1500) const;
  bool installed_ = false;

 private:
  std::unique_ptr<TemporarySystemRoot> root_;
};

}  // namespace morve::management::testing
