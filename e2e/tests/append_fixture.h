// The start every end-to-end append shares: the product installed below a
// temporary system root, its daemon started there as root, the DCPs the
// append works with, and the sticks (image files presented as USB sticks),
// the first of them holding DCP A on ext3 when the test wants a drive that
// already holds one. A test names what differs in its `AppendSetting`;
// when a run fails, the daemon's log is printed.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/morv_road.h"

namespace morve::e2e {

// A generated DCP: `name` in the shared folder `folder`, its title, its
// track sizes and the prefix of its asset files. No name: no DCP.
struct AppendDcp {
  std::string folder;
  std::string name;
  std::string title;
  std::uint64_t pictureBytes = 0;
  std::uint64_t soundBytes = 0;
  std::string prefix;
};

struct AppendSetting {
  AppendDcp held;   // DCP A
  AppendDcp added;  // DCP B
  // Sticks made at the start (none: the test makes its own), of `stickBytes`.
  std::size_t sticks = 1;
  std::uint64_t stickBytes = 2ULL << 30;  // the smallest drive the daemon takes
  // The first stick holds DCP A on ext3.
  bool firstStickHoldsA = true;
  // Skipped when the product carries no append guest images.
  bool needsAppendImages = true;
  // Host programs the test runs itself; skipped when one is missing.
  std::vector<std::string> hostTools;
};

// The usual pair: DCP A held on the drive, DCP B added.
AppendDcp heldDcp(std::uint64_t pictureBytes, std::uint64_t soundBytes, std::string prefix = {});
AppendDcp addedDcp(std::uint64_t pictureBytes, std::uint64_t soundBytes, std::string prefix = {});

class AppendRoad : public ::testing::Test {
 protected:
  explicit AppendRoad(AppendSetting setting) : setting_(std::move(setting)) {}

  void SetUp() override;
  void TearDown() override;

  // Marnock's append of `dcp` onto the first stick, with Sabrette's report
  // `inspection`, in a fresh work folder `work` of the session user.
  AppendJob appendJob(const fs::path& dcp, const fs::path& inspection, const std::string& work) const;

  // A completed append of `dcp` onto the first stick, proven on the host:
  // e2fsck -fn clean and `dcp` byte for byte under its own name, every entry
  // of A (path, inode, size, mtime, SHA-256) as it was, the only new
  // entries `dcp`'s, nothing staged left.
  void expectAppendedOntoFirstStick(const fs::path& dcp) const;

  // The daemon's state folder below the system root (a folder that does
  // not exist when it has none yet).
  fs::path stateFolder() const;
  // The append carriers' staging folders directly below `tmp`.
  static std::set<std::string> stagingFolders(const fs::path& tmp);

  AppendSetting setting_;
  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
  std::unique_ptr<ImageSticks> sticks_;
  fs::path dcpA_;
  fs::path dcpB_;
  // Every entry of the first stick once it holds DCP A.
  std::vector<std::string> held_;
};

// MORVE_SYSROOT set to the installed root while it lives, as the product's
// own planning code runs inside the root.
class SystemRootScope {
 public:
  explicit SystemRootScope(const fs::path& root) { ::setenv("MORVE_SYSROOT", root.c_str(), 1); }
  ~SystemRootScope() { ::unsetenv("MORVE_SYSROOT"); }
  SystemRootScope(const SystemRootScope&) = delete;
  SystemRootScope& operator=(const SystemRootScope&) = delete;
};

// The entries of `first` that `second` does not hold (both in path order,
// as entriesOn lists them).
std::vector<std::string> onlyInFirst(const std::vector<std::string>& first, const std::vector<std::string>& second);

// The operation Marnock names when it starts the runtime client of its
// append ("APPEND operation <id>: ..."), or nothing.
std::string appendOperationOf(const MarnockRun& run);

// The runtime client Marnock started for its append in the work folder
// `work` (its configuration lies in <work>/append-<operation>/).
std::optional<pid_t> appendClientOf(const fs::path& work);

// The whole content of the file `path` (empty when it cannot be read).
std::string fileText(const fs::path& path);

}  // namespace morve::e2e
