/*
 * Finds the identifiers by following the path's device number through sysfs to its block device,
 * stepping up from a partition to its disk, and combining that disk's sequence number with the
 * boot ID.
 */
#include "app/model/disk_registry_ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "core/native/registry_ids.h"
#include "core/native/sysfs_reader.h"
#include "platform/unique_fd.h"

namespace morve::app {
namespace {

std::optional<std::string> bootID() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string text;
  // getline drops the line ending, which would otherwise enter the derived identifier.
  if (!std::getline(file, text) || text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::set<std::uint64_t>> diskRegistryIDs(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  const std::string device = "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                             std::to_string(minor(status.st_dev));
  std::error_code error;
  // Resolving the link, for example 8:1 to .../sda/sda1, is what makes parent_path() below the
  // disk's folder rather than /sys/dev/block.
  const std::filesystem::path node = std::filesystem::canonical(device, error);
  const auto boot = bootID();
  if (error || !boot) return std::nullopt;
  const UniqueFd nodeFd(::open(node.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!nodeFd.valid()) return std::nullopt;
  const auto partition = readSysfsPositive(nodeFd.get(), "partition", UINT32_MAX);
  // A partition's disk is its parent folder. A whole disk uses a duplicate, so both cases own a
  // descriptor to close.
  const UniqueFd wholeFd(partition ? ::open(node.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::dup(nodeFd.get()));
  if (!wholeFd.valid()) return std::nullopt;
  const auto sequence = readSysfsPositive(wholeFd.get(), "diskseq", UINT64_MAX);
  if (!sequence) return std::nullopt;
  const std::uint64_t media = mediaRegistryId(*boot, *sequence);
  std::set<std::uint64_t> ids{media};
  if (partition) ids.insert(partitionRegistryId(media, *partition));
  return ids;
}

}  // namespace morve::app
