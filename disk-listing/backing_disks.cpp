/*
 * Resolves a path to the device numbers of the physical disks under it by walking the mount table
 * and the kernel's block device tree. The path is matched to its mount by device number; the mount
 * then leads to a block device, to no disk for a file system in memory, or, for an overlay, back
 * to the same path lookup for its layers. Block devices are followed down until one has nothing
 * beneath it. One set collects the results, a depth counter bounds both recursions, and a failed
 * step makes the whole answer unknown, so callers get no partial set.
 */
#include "disk-listing/backing_disks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/native/registry_ids.h"
#include "platform/lines.h"
#include "platform/mount_table.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

// An overlay of overlays, or a loop of them, is refused past this depth.
constexpr int kMaxDepth = 8;

// An empty file gives an empty string, not a failure: inserting nothing marks `text` as failed,
// while only the state of `in` is checked.
std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string deviceText(dev_t device) {
  return std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
}

// The whole disks below one block device of the kernel's tree.
bool addWholeDisks(dev_t device, const KernelFacts& facts, std::set<dev_t>& into, int depth) {
  if (depth > kMaxDepth) return false;
  std::error_code error;
  // The entry is a symbolic link and must be resolved before parent_path() can mean the enclosing
  // disk. If 8:1 is sda1, the link leads to a folder sda/sda1 holding a `partition` file; its
  // parent is sda, whose own `dev` file gives 8:0.
  const fs::path node = fs::canonical(fs::path(facts.sysDevBlock) / deviceText(device), error);
  if (error) return false;
  const fs::path whole = fs::exists(node / "partition", error) ? node.parent_path() : node;
  const fs::path slaves = whole / "slaves";
  bool stacked = false;
  if (fs::is_directory(slaves, error)) {
    for (const fs::directory_entry& slave : fs::directory_iterator(slaves, error)) {
      // A device built on others is not inserted itself, only the disks its slaves lead to. Two
      // slaves on partitions of one disk add that disk once, since `into` is a set.
      stacked = true;
      const auto text = readText(slave.path() / "dev");
      const auto number = text ? parseDeviceNumber(text->substr(0, text->find('\n'))) : std::nullopt;
      if (!number || !addWholeDisks(*number, facts, into, depth + 1)) return false;
    }
    if (error) return false;
  }
  if (stacked) return true;
  const auto text = readText(whole / "dev");
  const auto number = text ? parseDeviceNumber(text->substr(0, text->find('\n'))) : std::nullopt;
  if (!number) return false;
  into.insert(*number);
  return true;
}

// The value of `key=` among an overlay's superblock options, which the
// mount table does not escape beyond its own octal escapes.
std::vector<std::string> overlayLayers(const std::string& options) {
  std::vector<std::string> layers;
  for (const std::string_view field : splitTerminated(options, ',')) {
    for (const std::string_view prefix : {"lowerdir=", "upperdir=", "workdir="}) {
      if (!field.starts_with(prefix)) continue;
      for (const std::string_view layer : splitTerminated(field.substr(prefix.size()), ':')) layers.emplace_back(layer);
    }
  }
  return layers;
}

std::optional<std::string> superblockOptions(const std::string& table, std::uint64_t mountID) {
  // The blank belongs to the match: without it, mount 36 would also accept the line of mount 361.
  const std::string prefix = std::to_string(mountID) + " ";
  for (const std::string_view line : splitLines(table)) {
    if (!line.starts_with(prefix)) continue;
    // The superblock options are the last field of a mountinfo line. Searching from the end avoids
    // counting the optional fields before them, whose number varies.
    const auto last = line.rfind(' ');
    if (last == std::string_view::npos) return std::nullopt;
    return unescapeMountField(line.substr(last + 1));
  }
  return std::nullopt;
}

bool addHolding(const std::string& path, const KernelFacts& facts, const std::string& table,
                std::set<dev_t>& into, int depth);

bool addMount(const MountTableEntry& mount, const KernelFacts& facts, const std::string& table,
              std::set<dev_t>& into, int depth) {
  if (::major(mount.device) != 0) return addWholeDisks(mount.device, facts, into, depth);
  const std::string& type = mount.filesystemType;
  if (type == "tmpfs" || type == "ramfs") return true;
  if (type == "overlay") {
    const auto options = superblockOptions(table, mount.mountID);
    if (!options) return false;
    const std::vector<std::string> layers = overlayLayers(*options);
    // An overlay without readable layers has to fail: returning true with nothing added would read
    // as "held by no disk".
    if (layers.empty()) return false;
    for (const std::string& layer : layers) {
      if (!addHolding(layer, facts, table, into, depth + 1)) return false;
    }
    return true;
  }
  // A file system on an anonymous device number that names its block
  // device as its source (btrfs does).
  struct stat source {};
  if (!mount.source.empty() && mount.source.front() == '/' && ::stat(mount.source.c_str(), &source) == 0 &&
      S_ISBLK(source.st_mode)) {
    // st_rdev is the device the node stands for; st_dev would be the file system the node itself
    // lies in.
    return addWholeDisks(source.st_rdev, facts, into, depth);
  }
  return false;
}

bool addHolding(const std::string& path, const KernelFacts& facts, const std::string& table,
                std::set<dev_t>& into, int depth) {
  if (depth > kMaxDepth || path.empty() || path.front() != '/') return false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  const auto mounts = parseMountTable(table);
  if (!mounts) return false;
  // Every mount of that device is the same file system; the last one
  // listed is the one a path reaches.
  const MountTableEntry* found = nullptr;
  for (const MountTableEntry& mount : *mounts) {
    if (mount.device == status.st_dev) found = &mount;
  }
  return found != nullptr && addMount(*found, facts, table, into, depth);
}

}  // namespace

std::optional<std::set<dev_t>> wholeDisksHolding(const std::string& path, const KernelFacts& facts) {
  // The table is read once, so a path and the overlay layers found below it are matched against
  // the same text.
  const auto table = readText(facts.mountTablePath);
  if (!table) return std::nullopt;
  std::set<dev_t> disks;
  if (!addHolding(path, facts, *table, disks, 0)) return std::nullopt;
  return disks;
}

std::optional<dev_t> wholeDiskOfDevice(dev_t device, const KernelFacts& facts) {
  std::set<dev_t> disks;
  // Starting at the limit allows the device itself but no descent: depth 8 passes the `>` test, a
  // slave at depth 9 is refused. A stacked device therefore gives nothing, even with a single disk
  // beneath it.
  if (!addWholeDisks(device, facts, disks, kMaxDepth) || disks.size() != 1) return std::nullopt;
  return *disks.begin();
}

std::optional<std::set<dev_t>> SystemDiskMemo::disks() {
  // Held during the lookup too, so callers arriving together wait for one result instead of each
  // resolving the path.
  std::lock_guard<std::mutex> hold(lock_);
  if (!known_) known_ = wholeDisksHolding(systemPath_, facts_);
  return known_;
}

std::optional<std::set<std::uint64_t>> physicalRegistryIDs(const std::string& path, const KernelFacts& facts) {
  const auto disks = wholeDisksHolding(path, facts);
  if (!disks) return std::nullopt;
  std::string bootId;
  if (!(std::ifstream(facts.bootIdPath) >> bootId) || bootId.empty()) return std::nullopt;
  std::set<std::uint64_t> ids;
  for (const dev_t disk : *disks) {
    const std::string folder =
        facts.sysDevBlock + "/" + std::to_string(major(disk)) + ":" + std::to_string(minor(disk));
    std::uint64_t sequence = 0;
    // One disk without a usable number voids the answer, because a set lacking it would look
    // complete to the caller.
    if (!(std::ifstream(folder + "/diskseq") >> sequence) || sequence == 0) return std::nullopt;
    ids.insert(mediaRegistryId(bootId, sequence));
  }
  return ids;
}

}  // namespace morve::app
