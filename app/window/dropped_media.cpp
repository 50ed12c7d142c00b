/*
 * Turns a dropped path into a disk name in steps: resolve the path, find its mount, go from the
 * mounted device to its whole disk, and read that disk's name from the device tree. A failure at
 * any step gives no disk, and one such location empties the whole drop.
 */
#include "app/window/dropped_media.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mount_table.h"

namespace morve::app::window {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return in.bad() ? std::nullopt : std::optional<std::string>(text.str());
}

}  // namespace

std::optional<std::string> wholeDiskAtMountRoot(const std::string& location, const KernelFacts& facts) {
  if (location.empty() || location.front() != '/') return std::nullopt;
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::path(location), error);
  if (error) return std::nullopt;
  const std::optional<std::string> table = readText(facts.mountTablePath);
  const auto mounts = table ? parseMountTable(*table) : std::nullopt;
  if (!mounts) return std::nullopt;
  // The last mount listed at a point is the one the point shows.
  const MountTableEntry* found = nullptr;
  for (const MountTableEntry& mount : *mounts) {
    if (fs::path(mount.mountPoint) == root) found = &mount;
  }
  // Major number 0 marks file systems without a block device, such as tmpfs. A root other than "/"
  // means that only a subdirectory is mounted there, as with a bind mount.
  if (found == nullptr || ::major(found->device) == 0 || found->root != "/") return std::nullopt;
  const std::optional<dev_t> disk = wholeDiskOfDevice(found->device, facts);
  if (!disk) return std::nullopt;
  // The entry for 8:16, for example, is a link that resolves to a directory named sdb.
  const fs::path node = fs::canonical(
      fs::path(facts.sysDevBlock) / (std::to_string(::major(*disk)) + ":" + std::to_string(::minor(*disk))), error);
  if (error || node.filename().empty()) return std::nullopt;
  return node.filename().string();
}

std::vector<std::string> droppedWholeDisks(const std::vector<std::string>& locations, std::size_t limit,
                                           const KernelFacts& facts) {
  // The limit counts locations, not disks: with a limit of 2, three partitions of one disk are
  // refused.
  if (locations.empty() || locations.size() > limit) return {};
  std::vector<std::string> disks;
  for (const std::string& location : locations) {
    const std::optional<std::string> disk = wholeDiskAtMountRoot(location, facts);
    if (!disk) return {};
    if (std::find(disks.begin(), disks.end(), *disk) == disks.end()) disks.push_back(*disk);
  }
  return disks;
}

}  // namespace morve::app::window
