// A small file system in memory mounted on a folder for one test (root
// only), and unmounted again however the test ends. Declare it after the
// folder it lies on, so that it goes first.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace morve::testing {

class ScopedTmpfsMount {
 public:
  // `options` are tmpfs's own ("nr_inodes=5" gives a file system that is
  // full after five files and folders, its root among them).
  explicit ScopedTmpfsMount(std::string mountPoint, const std::string& options = "size=1m,mode=0700")
      : mountPoint_(std::move(mountPoint)) {
    mounted_ =
        ::mount("morve-test", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~ScopedTmpfsMount() { unmount(); }
  ScopedTmpfsMount(const ScopedTmpfsMount&) = delete;
  ScopedTmpfsMount& operator=(const ScopedTmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed, when it did.
  const std::string& error() const { return error_; }
  bool unmount() {
    if (!mounted_) return true;
    mounted_ = ::umount2(mountPoint_.c_str(), MNT_DETACH) != 0;
    return !mounted_;
  }

 private:
  std::string mountPoint_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace morve::testing
