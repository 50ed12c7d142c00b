/*
 * Decides which ext file system a disk holds in two ways: by running an external carrier and
 * checking its JSON reply, or by reading the superblock of the disk's single Linux partition. Both
 * tie their answer to the identity recorded in the media item, and give nothing if the disk no
 * longer matches it. The carrier path checks that identity before and after the run and stamps the
 * reply with a time, which isCurrent later uses to expire it. The superblock path also refuses the
 * system disk and confirms that the opened node is the observed device.
 */
#include "disk-listing/read_only_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/native/target_observation.h"
#include "disk-listing/disk_layout.h"
#include "platform/bounded_run.h"
#include "platform/json_fields.h"
#include "platform/unique_fd.h"

namespace morve::app {
namespace {

// Byte counts travel as decimal text.
std::optional<std::uint64_t> decimalText(const Json& reply, const char* key) {
  const std::string* text = jsonTextMember(reply, key);
  if (text == nullptr) return std::nullopt;
  return parseStrictDecimal(*text);
}

// Reads four bytes as a little-endian number, from the highest address down: 04 00 00 00 gives 4.
// The caller must ensure that `at` + 4 lies within `bytes`, as nothing is checked here.
std::uint64_t little(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 4; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Both ends count: metadata observed at 1000 is current from 1000 through 1300. A clock set back
// makes the age negative, and the metadata stops being current.
bool RoroProductProbeMetadata::isCurrent(const RoroWholeIdentity& disk, double now) const {
  const double age = now - observedAt;
  return identity == disk && age >= 0 && age <= kProbeMetadataLifetimeSeconds;
}

std::optional<RoroProductProbeMetadata> readProbeReply(std::string_view output, const RoroWholeIdentity& identity,
                                                       double now) {
  // The size is bounded before parsing, so an oversized reply costs no parsing work.
  if (output.size() > kProbeReplyMaxBytes) return std::nullopt;
  const auto parsed = parseJsonStrict(output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& reply = *parsed;
  if (!jsonFlagIs(reply, "accepted", true) || !jsonFlagIs(reply, "physical_authority", false) ||
      !jsonFlagIs(reply, "bounded_samples_unchanged", true) || !jsonTextIs(reply, "probe_status", "PASS")) {
    return std::nullopt;
  }
  const auto filesystem = reply.find("filesystem");
  // This also proves that the member exists and is text, which the get on `filesystem` in the
  // final return relies on.
  if (!jsonTextIs(reply, "filesystem", "EXT2") && !jsonTextIs(reply, "filesystem", "EXT3")) return std::nullopt;
  const auto total = decimalText(reply, "total_bytes");
  const auto used = decimalText(reply, "used_bytes");
  const auto free = decimalText(reply, "free_bytes");
  const auto available = decimalText(reply, "available_bytes");
  // The four numbers must be consistent, though used and free need not add up to the total. With
  // total 1000, used 600 and free 400, an available count of 350 passes and 450 fails.
  if (!total || !used || !free || !available || *total == 0 || *used > *total || *free > *total ||
      *available > *free) {
    return std::nullopt;
  }
  const auto entries = reply.find("entries");
  if (entries == reply.end() || !entries->is_array() || entries->size() > kProbeMaxEntries) return std::nullopt;
  for (const Json& entry : *entries) {
    if (!entry.is_object()) return std::nullopt;
  }
  return RoroProductProbeMetadata{identity, now, filesystem->get<std::string>(), *total, *used, *free, *available, *entries};
}

std::optional<RoroProductProbeMetadata> inspectReadOnly(const native::DeviceRoots& roots, const MediaItem& item,
                                                        const ReadOnlyProbeRun& run) {
  if (targetIdentity(roots, item.wholeDisk) != item.physicalID) return std::nullopt;
  const std::string carrier = run.runtimeBundle + "/" + std::string(kProbeCarrier);
  struct stat status {};
  if (::stat(carrier.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(carrier.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  BoundedRunResult result;
  try {
    // One byte past the reply's bound, so that a longer reply is refused
    // rather than cut.
    result = runBounded({carrier, {"--v2-readonly-probe", item.wholeDisk, "--interactive-authorization"},
                         run.deadline, kProbeReplyMaxBytes + 1, 64 * 1024});
  } catch (const BoundedRunError&) {
    return std::nullopt;
  }
  // The run may capture 65537 bytes, one over the limit, so reaching that size shows the reply was
  // too long.
  if (!result.status.succeeded() || result.output.size() > kProbeReplyMaxBytes) return std::nullopt;
  // The run can last many minutes, in which the name may have passed to another drive; without
  // this second check the reply could be credited to the wrong disk.
  if (targetIdentity(roots, item.wholeDisk) != item.physicalID) return std::nullopt;
  // The time is taken after the run, so waiting at the authorization prompt does not use up the
  // metadata's lifetime.
  return readProbeReply(result.output, item.physicalID, secondsNow());
}

ReadOnlyInspection readOnlyInspection(const native::DeviceRoots& roots, const MediaItem& item,
                                      const ReadOnlyProbeRun& run) {
  if (!needsExtProbe(item.currentFormat)) return {item.currentFormat, std::nullopt};
  auto metadata = inspectReadOnly(roots, item, run);
  if (!metadata) return {item.currentFormat, std::nullopt};
  // The format copies the name out of the metadata before the next line moves the metadata away.
  MediaFormat format = MediaFormat::fileSystem(metadata->filesystem);
  return {std::move(format), std::move(metadata)};
}

std::optional<std::string> classifyExtSuperblock(std::string_view superblock) {
  // The last field read starts at byte 100 and is four bytes long, so 104 bytes cover every access
  // below.
  if (superblock.size() < 104) return std::nullopt;
  if (static_cast<unsigned char>(superblock[56]) != 0x53 || static_cast<unsigned char>(superblock[57]) != 0xEF) {
    return std::nullopt;
  }
  const std::uint64_t compat = little(superblock, 92);
  const std::uint64_t incompat = little(superblock, 96);
  const std::uint64_t readOnlyCompat = little(superblock, 100);
  // A feature bit outside the accepted masks means neither plain ext2 nor ext3. An incompat value
  // of 0x42 leaves 0x40 after masking and gives the other class; 0x2 leaves 0, and the journal bit
  // 0x4 in `compat` then separates EXT3 from EXT2.
  if ((incompat & ~std::uint64_t{0x2}) != 0 || (readOnlyCompat & ~std::uint64_t{0x3}) != 0) return "EXT (その他)";
  return (compat & 0x4) != 0 ? "EXT3" : "EXT2";
}

std::optional<std::string> classifyExtPartition(const native::DeviceRoots& roots, const MediaItem& item,
                                                SystemDiskMemo& systemDisks) {
  const v2_phaseb_roots observed{roots.sysfs.c_str(), roots.dev.c_str(), roots.bootIdPath.c_str()};
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target_at(&observed, item.wholeDisk.c_str(), &observation) != V2_PHASEB_OK ||
      targetIdentity(roots, item.wholeDisk) != item.physicalID) {
    return std::nullopt;
  }
  const auto system = systemDisks.disks();
  // Not knowing the system disk is treated like a match, so nothing is read from the node.
  if (!system || system->count(static_cast<dev_t>(observation.block_rdev)) != 0) return std::nullopt;
  const std::string node = roots.dev + "/" + item.wholeDisk;
  UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != observation.block_rdev) {
    return std::nullopt;
  }
  const auto layout = readDiskLayout(fd.get(), observation.exact_bytes);
  if (!layout) return std::nullopt;
  const DiskPartition* linux = nullptr;
  for (const DiskPartition& partition : layout->partitions) {
    if (partition.content != PartitionContent::linux) continue;
    // A second Linux partition leaves no single one to classify. Partitions of other kinds are
    // skipped, so an EFI partition beside one Linux partition is fine.
    if (linux != nullptr) return std::nullopt;
    linux = &partition;
  }
  if (linux == nullptr) return std::nullopt;
  std::string superblock(1024, '\0');
  // An ext superblock begins 1024 bytes into its file system. For a partition starting at byte
  // 1048576, the read is at 1049600 of the whole disk.
  const ssize_t got = ::pread(fd.get(), superblock.data(), superblock.size(), static_cast<off_t>(linux->startBytes + 1024));
  if (got != static_cast<ssize_t>(superblock.size())) return std::nullopt;
  return classifyExtSuperblock(superblock);
}

}  // namespace morve::app
