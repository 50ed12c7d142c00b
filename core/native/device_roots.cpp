#include "core/native/device_roots.h"

#include <sys/auxv.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/paths.h"

namespace morve::native {

namespace {

constexpr const char* kKernelSysfs = "/sys";
constexpr const char* kKernelDev = "/dev";
constexpr const char* kKernelBootId = "/proc/sys/kernel/random/boot_id";

DeviceRoots kernelRoots() { return {kKernelSysfs, kKernelDev, kKernelBootId}; }

bool closedToOthers(const struct stat& status) {
  if (status.st_uid != 0) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool rootOwnedPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return false;
  // Every component of the resolved path, from "/" down to the path itself;
  // none of them is a link any more.
  std::string_view rest(resolved.get());
  std::string prefix = "/";
  while (true) {
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0 || S_ISLNK(status.st_mode) || !closedToOthers(status)) return false;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return true;
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    if (prefix.back() != '/') prefix += '/';
    prefix.append(component);
    rest.remove_prefix(component.size());
  }
}

DeviceRoots systemDeviceRoots() {
  if (::getauxval(AT_SECURE) != 0) return kernelRoots();
  std::string root;
  try {
    root = systemRoot();
  } catch (...) {
    return kernelRoots();
  }
  if (root.empty()) return kernelRoots();
  DeviceRoots described{root + kKernelSysfs, root + kKernelDev, root + kKernelBootId};
  struct stat status {};
  if (::stat(described.sysfs.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      ::stat(described.dev.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      ::stat(described.bootIdPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return kernelRoots();
  }
  if (!rootOwnedPath(described.sysfs) || !rootOwnedPath(described.dev) || !rootOwnedPath(described.bootIdPath)) {
    return kernelRoots();
  }
  return described;
}

}  // namespace morve::native
