// A temporary system root for tests: MORVE_SYSROOT points at a fresh folder
// for the fixture's life, and folders and files are made below it with
// exact modes and owners, whatever the umask.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve::testing {

namespace fs = std::filesystem;

inline constexpr uid_t kOtherUser = 65534;

inline bool runningAsRoot() { return ::geteuid() == 0; }

class TemporarySystemRoot {
 public:
  TemporarySystemRoot() : folder_("morve-sysroot-test"), variable_("MORVE_SYSROOT", folder_.string()) {}

  const fs::path& path() const { return folder_.path(); }

  // `location` (absolute, as below "/") inside this root.
  fs::path operator/(std::string_view location) const {
    return path() / fs::path(location).relative_path();
  }

  // Makes every missing folder of `location` with `mode`; the last one is
  // given `mode` even when it existed.
  fs::path makeFolders(std::string_view location, mode_t mode = 0755) const {
    fs::path current = path();
    for (const fs::path& component : fs::path(location).relative_path()) {
      current /= component;
      if (::mkdir(current.c_str(), mode) == 0) setMode(current, mode);
    }
    setMode(current, mode);
    return current;
  }

  static void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    const bool written = ::write(fd, content.data(), content.size()) ==
                         static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + path.string());
    setMode(path, mode);
  }

  static void setMode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
  }

  static void setOwner(const fs::path& path, uid_t owner) {
    if (::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      throw std::runtime_error("chown " + path.string());
    }
  }

 private:
  TemporaryFolder folder_;
  ScopedEnvironmentVariable variable_;
};

}  // namespace morve::testing
