// Ownership of one whole target disk: unmount, exclusive claim, idle-sleep
// inhibitor and the ordered release.

#include "core/native/disk_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/disk_claim_internal.h"
#include "core/native/handle_list.h"
#include "core/native/target_observation.h"
#include "core/native/power_assertion.h"
#include "core/native/device_roots.h"
#include "core/native/sysfs_reader.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/lines.h"
#include "platform/mount_table.h"
#include "platform/unique_fd.h"

namespace {

using morve::MountTableEntry;
using morve::UniqueFd;
using Milliseconds = std::chrono::milliseconds;

constexpr const char* kSystemMountInfoPath = morve::kMountTablePath.data();
constexpr const char* kSystemSwapsPath = "/proc/swaps";

// How often the handle's queue looks for a vanished disk.
constexpr Milliseconds kVanishCheckInterval{500};
// Mounts stacked on mounts of the disk come off one layer per round.
constexpr int kMaxUnmountRounds = 64;
// The mount table of a busy machine is large, but never this large.
constexpr std::size_t kMaxProcFileBytes = 64u << 20;

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

const char* orDefault(const char* given, const char* fallback) { return given != nullptr ? given : fallback; }

// Where a handle or a probe looks.
struct Places {
  std::string sysfs;
  std::string dev;
  std::string bootIdPath;
  std::string mountInfoPath;
  std::string swapsPath;
  std::string systemdRunPath;
  Milliseconds requestLimit{V2_PHASEB_DA_REQUEST_LIMIT_MS};

  static Places from(const v2_phaseb_da_options* options) {
    // Null places are the system's (device_roots.h).
    const morve::native::DeviceRoots system = morve::native::systemDeviceRoots();
    Places places{system.sysfs,         system.dev,       system.bootIdPath,
                  kSystemMountInfoPath, kSystemSwapsPath, std::string(morve::kSystemdRunPath)};
    if (options == nullptr) return places;
    if (options->roots.sysfs != nullptr) places.sysfs = options->roots.sysfs;
    if (options->roots.dev != nullptr) places.dev = options->roots.dev;
    if (options->roots.boot_id_path != nullptr) places.bootIdPath = options->roots.boot_id_path;
    places.mountInfoPath = orDefault(options->mountinfo_path, kSystemMountInfoPath);
    places.swapsPath = orDefault(options->swaps_path, kSystemSwapsPath);
    if (options->systemd_run_path != nullptr) places.systemdRunPath = options->systemd_run_path;
    if (options->request_limit_ms != 0) places.requestLimit = Milliseconds(options->request_limit_ms);
    return places;
  }

  v2_phaseb_roots roots() const { return {sysfs.c_str(), dev.c_str(), bootIdPath.c_str()}; }
  std::string node(std::string_view name) const { return dev + "/" + std::string(name); }
  std::string diskDirectory(std::string_view name) const { return sysfs + "/block/" + std::string(name); }
};

// ---------------------------------------------------------------------------
// Text fields

std::string_view fieldText(const char* field, std::size_t capacity) {
  return {field, ::strnlen(field, capacity)};
}

template <std::size_t N>
bool isTerminatedText(const char (&field)[N], std::size_t length) {
  return ::strnlen(field, N) == length;
}

template <std::size_t N>
bool isDigestField(const char (&field)[N]) {
  const std::string_view text = fieldText(field, N);
  return text.size() < N && morve::isLowerHexDigest(text);
}

template <std::size_t N>
bool isWholeDiskField(const char (&field)[N]) {
  const std::string_view text = fieldText(field, N);
  return text.size() < N && v2_phaseb_is_whole_disk_name(text.data(), text.size());
}

template <std::size_t A, std::size_t B>
bool sameText(const char (&a)[A], const char (&b)[B]) {
  return fieldText(a, A) == fieldText(b, B);
}

// A partition of `whole`: its name followed by the partition number.
bool isPartitionOf(std::string_view child, std::string_view whole) {
  return v2_phaseb_is_partition_name(child.data(), child.size()) && child.size() > whole.size() &&
         child.starts_with(whole) && child[whole.size()] >= '0' && child[whole.size()] <= '9';
}

// ---------------------------------------------------------------------------
// Files of /proc

enum class ReadOutcome { read, missing, failed };

ReadOutcome readProcFile(const std::string& path, std::string& text) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return ReadOutcome::failed;
  text.clear();
  char buffer[16384];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ReadOutcome::failed;
    if (count == 0) return ReadOutcome::read;
    if (text.size() + static_cast<std::size_t>(count) > kMaxProcFileBytes) return ReadOutcome::failed;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find_first_of(" \t", start);
    if (end != start) fields.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// Nothing when the table cannot be read or holds a line not in the kernel's
// form: a line skipped could be a mount of the disk.
std::optional<std::vector<MountTableEntry>> readMountTable(const std::string& path) {
  std::string text;
  if (readProcFile(path, text) != ReadOutcome::read) return std::nullopt;
  return morve::parseMountTable(text);
}

// The file names of active swap areas. A kernel without swap has no list:
// nothing is swap then.
std::optional<std::vector<std::string>> readSwapFiles(const std::string& path) {
  std::string text;
  switch (readProcFile(path, text)) {
    case ReadOutcome::missing:
      return std::vector<std::string>{};
    case ReadOutcome::failed:
      return std::nullopt;
    case ReadOutcome::read:
      break;
  }
  std::vector<std::string> files;
  const std::vector<std::string_view> lines = morve::splitLines(text);
  // The first line names the columns.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = splitFields(lines[i]);
    if (!fields.empty()) files.push_back(morve::unescapeMountField(fields[0]));
  }
  return files;
}

// ---------------------------------------------------------------------------
// The disk in sysfs

struct Partition {
  std::string name;
  dev_t device = 0;
};

struct DiskFacts {
  dev_t device = 0;
  std::uint64_t diskSequence = 0;
  std::vector<Partition> partitions;
  // Device mapper, md or loop devices built on the disk or a partition.
  bool stacked = false;
};

std::optional<dev_t> readDevice(int directory) {
  const auto text = morve::readSysfsValue(directory, "dev");
  return text ? morve::parseDeviceNumber(*text) : std::nullopt;
}

std::optional<std::uint64_t> readDiskSequence(const Places& places, std::string_view name) {
  const UniqueFd disk(::open(places.diskDirectory(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!disk) return std::nullopt;
  return morve::readSysfsPositive(disk.get(), "diskseq", UINT64_MAX);
}

DirectoryStream openListing(int directory, const char* relative) {
  UniqueFd listing(::openat(directory, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return nullptr;
  DirectoryStream stream(::fdopendir(listing.get()));
  if (stream) listing.release();
  return stream;
}

// Names in a directory, without "." and ".."; nothing on a read error.
std::optional<std::vector<std::string>> listNames(DIR* stream) {
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) return errno == 0 ? std::optional(names) : std::nullopt;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// A missing "holders" folder has nothing stacked on it.
std::optional<bool> hasHolders(int directory) {
  const DirectoryStream stream = openListing(directory, "holders");
  if (!stream) return errno == ENOENT ? std::optional(false) : std::nullopt;
  const auto names = listNames(stream.get());
  if (!names) return std::nullopt;
  return !names->empty();
}

std::optional<DiskFacts> readDiskFacts(const Places& places, std::string_view name) {
  const UniqueFd disk(::open(places.diskDirectory(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!disk) return std::nullopt;
  DiskFacts facts;
  const auto device = readDevice(disk.get());
  const auto sequence = morve::readSysfsPositive(disk.get(), "diskseq", UINT64_MAX);
  const auto stacked = hasHolders(disk.get());
  if (!device || !sequence || !stacked) return std::nullopt;
  facts.device = *device;
  facts.diskSequence = *sequence;
  facts.stacked = *stacked;

  const DirectoryStream stream = openListing(disk.get(), ".");
  if (!stream) return std::nullopt;
  const auto names = listNames(stream.get());
  if (!names) return std::nullopt;
  for (const std::string& entry : *names) {
    if (!isPartitionOf(entry, name)) continue;
    const UniqueFd partition(
        ::openat(disk.get(), entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!partition || !morve::sysfsFileExists(partition.get(), "partition")) continue;
    const auto partitionDevice = readDevice(partition.get());
    const auto partitionStacked = hasHolders(partition.get());
    if (!partitionDevice || !partitionStacked) return std::nullopt;
    facts.partitions.push_back({entry, *partitionDevice});
    facts.stacked = facts.stacked || *partitionStacked;
  }
  return facts;
}

std::vector<dev_t> devicesOf(const DiskFacts& facts) {
  std::vector<dev_t> devices{facts.device};
  for (const Partition& partition : facts.partitions) devices.push_back(partition.device);
  return devices;
}

bool contains(const std::vector<dev_t>& devices, dev_t device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// A swap partition of the disk, or a swap file on one of its filesystems.
bool swapOnDisk(const std::vector<std::string>& swapFiles, const std::vector<dev_t>& devices) {
  for (const std::string& file : swapFiles) {
    struct stat status {};
    // A swap file whose name is gone cannot be placed; if it lies on the
    // disk, its filesystem will not unmount.
    if (::stat(file.c_str(), &status) != 0) continue;
    if (S_ISBLK(status.st_mode) && contains(devices, status.st_rdev)) return true;
    if (contains(devices, status.st_dev)) return true;
  }
  return false;
}

bool namesDisk(std::string_view source, std::string_view name) {
  if (!source.starts_with("/dev/")) return false;
  source.remove_prefix(5);
  return source == name || isPartitionOf(source, name);
}

// ---------------------------------------------------------------------------
// Unmounting

// True when the mount seen at `entry`'s mount point is `entry` itself, so
// that unmounting that path takes off this mount and no other.
bool isTopmost(const MountTableEntry& entry) {
  struct statx status {};
  if (::statx(AT_FDCWD, entry.mountPoint.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
              &status) != 0) {
    return false;
  }
  return (status.stx_mask & STATX_MNT_ID) != 0 &&
         status.stx_mnt_id == entry.mountID;
}

bool hasChildMount(const std::vector<MountTableEntry>& table, const MountTableEntry& entry) {
  return std::any_of(table.begin(), table.end(),
                     [&entry](const MountTableEntry& other) { return other.parentID == entry.mountID; });
}

// Takes every mount of `devices` off, innermost first. A mount with anything
// mounted inside it or over it waits for a later round; one that cannot come
// off at all is a refusal.
int32_t unmountAll(const std::string& mountInfoPath, const std::vector<dev_t>& devices) {
  for (int round = 0; round < kMaxUnmountRounds; ++round) {
    const auto table = readMountTable(mountInfoPath);
    if (!table) return V2_PHASEB_DA_RESOURCE;
    bool any = false;
    bool progress = false;
    for (auto entry = table->rbegin(); entry != table->rend(); ++entry) {
      if (!contains(devices, entry->device)) continue;
      any = true;
      if (hasChildMount(*table, *entry) || !isTopmost(*entry)) continue;
      if (::umount2(entry->mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL || errno == ENOENT) {
        // EINVAL and ENOENT: it came off by itself meanwhile; the next
        // round's table tells.
        progress = true;
        continue;
      }
      return errno == ENOMEM ? V2_PHASEB_DA_RESOURCE : V2_PHASEB_DA_BUSY;
    }
    if (!any) return V2_PHASEB_DA_OK;
    if (!progress) return V2_PHASEB_DA_BUSY;
  }
  return V2_PHASEB_DA_BUSY;
}

int32_t probeUnmounted(const Places& places, std::string_view name) {
  // A disk without sysfs facts can still be named by a mount's source.
  const auto facts = readDiskFacts(places, name);
  const std::vector<dev_t> devices = facts ? devicesOf(*facts) : std::vector<dev_t>{};
  const auto table = readMountTable(places.mountInfoPath);
  const auto swapFiles = readSwapFiles(places.swapsPath);
  if (!table || !swapFiles) return V2_PHASEB_DA_RESOURCE;
  for (const MountTableEntry& entry : *table) {
    if (contains(devices, entry.device) || namesDisk(entry.source, name)) return V2_PHASEB_DA_BUSY;
  }
  if (swapOnDisk(*swapFiles, devices)) return V2_PHASEB_DA_BUSY;
  return V2_PHASEB_DA_OK;
}

// ---------------------------------------------------------------------------
// The claim

// The exclusive open that is the claim. Shared with the requests on the
// handle's queue: a claim request that completes after its caller stopped
// waiting leaves the descriptor here, or gives it back at once when the
// handle is already gone.
struct ClaimState {
  std::mutex mutex;
  UniqueFd exclusive;
  bool abandoned = false;
};

// Asks the kernel to read the partition table again, so that partitions
// written while the disk was claimed appear. A device without partition
// scanning (EINVAL), a disk someone else opened exclusively meanwhile
// (EBUSY) or one that vanished keeps what it has: the claim is given back
// either way, which is all a release promises.
void rescanPartitions(const std::string& node, dev_t device) {
  const UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != device) return;
  (void)::ioctl(fd.get(), BLKRRPART);
}

enum class ClaimOpen { claimed, busy, notOpened, otherDevice };

ClaimOpen openExclusive(const std::string& node, dev_t device, const std::shared_ptr<ClaimState>& claim) {
  UniqueFd fd(::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return errno == EBUSY ? ClaimOpen::busy : ClaimOpen::notOpened;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != device) {
    return ClaimOpen::otherDevice;
  }
  std::lock_guard lock(claim->mutex);
  if (claim->abandoned) {
    fd.reset();
    rescanPartitions(node, device);
    return ClaimOpen::claimed;
  }
  claim->exclusive = std::move(fd);
  return ClaimOpen::claimed;
}

// ---------------------------------------------------------------------------
// Requests on the handle's queue

// The caller waits for one request; a request it stopped waiting for does
// nothing when its turn comes.
struct Request {
  std::mutex mutex;
  bool completed = false;
  bool abandoned = false;
  int32_t status = V2_PHASEB_DA_RESOURCE;
  morve::Semaphore done;
};

int32_t runRequest(morve::SerialQueue& queue, Milliseconds limit, std::function<int32_t()> work) {
  const auto request = std::make_shared<Request>();
  queue.async([request, work = std::move(work)] {
    {
      std::lock_guard lock(request->mutex);
      if (request->abandoned) return;
    }
    int32_t status = V2_PHASEB_DA_RESOURCE;
    try {
      status = work();
    } catch (...) {
      // Only allocation can throw in a request; it is a resource failure.
    }
    {
      std::lock_guard lock(request->mutex);
      request->status = status;
      request->completed = true;
    }
    request->done.signal();
  });
  request->done.waitFor(limit);
  std::lock_guard lock(request->mutex);
  if (request->completed) return request->status;
  request->abandoned = true;
  return V2_PHASEB_DA_TIMEOUT;
}

// Hands the queue's last reference to a task on the queue itself, so that
// the queue ends on its own worker once everything before that task has run
// and nobody waits for a worker that may be stuck in the kernel. True when
// the queue drained within `limit`.
bool retireQueue(std::shared_ptr<morve::SerialQueue> queue, std::optional<Milliseconds> limit) {
  if (!queue) return true;
  const auto drained = std::make_shared<morve::Semaphore>();
  queue->async([queue, drained] { drained->signal(); });
  queue.reset();
  return limit ? drained->waitFor(*limit) : false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The handle

struct v2_phaseb_da_handle {
  pid_t creator = 0;
  v2_phaseb_da_binding binding{};
  Places places;
  dev_t device = 0;
  std::uint64_t diskSequence = 0;
  std::shared_ptr<std::atomic<bool>> vanished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<morve::SerialQueue> queue;
  std::unique_ptr<morve::DispatchTimer> vanishCheck;
  std::shared_ptr<ClaimState> claim = std::make_shared<ClaimState>();
  bool claimed = false;
  bool unmounted = false;
  bool failed = false;
  UniqueFd powerAssertion;

  std::string name() const { return std::string(fieldText(binding.whole_disk, sizeof binding.whole_disk)); }
};

namespace {

using HandleList = morve::HandleList<v2_phaseb_da_handle>;

// The handle when it is in this process's list. A handle is used by one
// thread at a time, so it stays valid after the list's mutex is left.
v2_phaseb_da_handle* lookUp(v2_phaseb_da_handle* handle) {
  if (handle == nullptr) return nullptr;
  HandleList& list = HandleList::current();
  std::lock_guard lock(list.mutex());
  v2_phaseb_da_handle* const listed = list.find(handle);
  if (listed == nullptr || listed->creator != ::getpid()) return nullptr;
  return listed;
}

// A disk whose sequence number changed (or that left sysfs) is another
// attachment, or no disk at all; once vanished, a handle stays so.
bool noteVanished(v2_phaseb_da_handle& handle) {
  if (handle.vanished->load()) return true;
  const auto sequence = readDiskSequence(handle.places, handle.name());
  if (sequence == handle.diskSequence) return false;
  handle.vanished->exchange(true);
  return true;
}

bool identityHolds(v2_phaseb_da_handle& handle) {
  if (noteVanished(handle)) return false;
  v2_phaseb_target_observation observation;
  const v2_phaseb_roots roots = handle.places.roots();
  if (v2_phaseb_observe_target_at(&roots, handle.binding.whole_disk, &observation) != V2_PHASEB_OK)
    return false;
  return observation.media_registry_id == handle.binding.expected_media_registry_id &&
         observation.exact_bytes == handle.binding.exact_bytes &&
         observation.logical_sector_bytes == handle.binding.logical_sector_bytes &&
         observation.block_rdev == handle.device;
}

void startVanishCheck(v2_phaseb_da_handle& handle) {
  handle.vanishCheck = std::make_unique<morve::DispatchTimer>(
      handle.queue, [places = handle.places, name = handle.name(), expected = handle.diskSequence,
                     vanished = handle.vanished] {
        if (vanished->load()) return;
        if (readDiskSequence(places, name) != expected) vanished->exchange(true);
      });
  handle.vanishCheck->startRepeating(kVanishCheckInterval, kVanishCheckInterval);
}

bool sameIdentityStrings(const v2_phaseb_da_binding& binding, const char* operation, const char* target,
                         const char* generation) {
  return fieldText(binding.operation_uuid, V2_PHASEB_DA_UUID_BYTES) ==
             fieldText(operation, V2_PHASEB_DA_UUID_BYTES) &&
         fieldText(binding.target_digest, V2_PHASEB_DA_DIGEST_BYTES) ==
             fieldText(target, V2_PHASEB_DA_DIGEST_BYTES) &&
         fieldText(binding.generation_digest, V2_PHASEB_DA_DIGEST_BYTES) ==
             fieldText(generation, V2_PHASEB_DA_DIGEST_BYTES);
}

bool sameBinding(const v2_phaseb_da_binding& a, const v2_phaseb_da_binding& b) {
  return sameIdentityStrings(a, b.operation_uuid, b.target_digest, b.generation_digest) &&
         sameText(a.whole_disk, b.whole_disk) && a.expected_media_registry_id == b.expected_media_registry_id &&
         a.exact_bytes == b.exact_bytes && a.logical_sector_bytes == b.logical_sector_bytes;
}

// Closes the exclusive open (the kernel gives the claim back with it, so it
// can never stay claimed) and has the partitions read again on the queue.
void giveBackClaim(v2_phaseb_da_handle& handle) {
  {
    std::lock_guard lock(handle.claim->mutex);
    handle.claim->exclusive.reset();
  }
  handle.claimed = false;
  handle.powerAssertion.reset();
  handle.queue->async(
      [node = handle.places.node(handle.name()), device = handle.device] { rescanPartitions(node, device); });
}

// Frees a handle that holds no claim, or a failed one. Everything its queue
// still holds refers to shared state only, so a request that never returns
// from the kernel cannot touch freed memory.
int32_t freeHandle(v2_phaseb_da_handle*& address, v2_phaseb_da_handle& handle) {
  std::unique_ptr<v2_phaseb_da_handle> owned;
  {
    HandleList& list = HandleList::current();
    std::lock_guard lock(list.mutex());
    owned = list.take(address);
  }
  address = nullptr;
  owned->vanishCheck.reset();
  if (owned->failed) {
    // A claim request that completed after its caller gave up left its
    // descriptor here; one still to complete gives it back by itself.
    std::lock_guard lock(owned->claim->mutex);
    owned->claim->abandoned = true;
    if (owned->claim->exclusive) {
      owned->claim->exclusive.reset();
      owned->queue->async([node = owned->places.node(owned->name()), device = owned->device] {
        rescanPartitions(node, device);
      });
    }
  }
  owned->powerAssertion.reset();
  const bool vanished = noteVanished(*owned);
  // A failed handle's queue may be stuck in the kernel: it is not waited for.
  const std::optional<Milliseconds> drainLimit =
      owned->failed ? std::nullopt : std::optional(owned->places.requestLimit);
  retireQueue(std::move(owned->queue), drainLimit);
  ::explicit_bzero(&owned->binding, sizeof owned->binding);
  return vanished ? V2_PHASEB_DA_VANISHED : V2_PHASEB_DA_OK;
}

// The release step shared by every release function.
int32_t release(v2_phaseb_da_handle*& address, v2_phaseb_da_handle& handle) {
  if (handle.claimed && !handle.failed) return V2_PHASEB_DA_BUSY;
  return freeHandle(address, handle);
}

int32_t openHandle(const Places& places, const v2_phaseb_da_binding& binding, v2_phaseb_da_handle*& out) {
  auto handle = std::make_unique<v2_phaseb_da_handle>();
  handle->creator = ::getpid();
  handle->binding = binding;
  handle->places = places;
  const auto facts = readDiskFacts(places, handle->name());
  if (!facts) return V2_PHASEB_DA_IDENTITY;
  handle->device = facts->device;
  handle->diskSequence = facts->diskSequence;
  handle->queue = morve::SerialQueue::create(V2_PHASEB_DA_QUEUE_LABEL);
  if (!identityHolds(*handle)) {
    retireQueue(std::move(handle->queue), places.requestLimit);
    return V2_PHASEB_DA_IDENTITY;
  }
  startVanishCheck(*handle);
  HandleList& list = HandleList::current();
  std::lock_guard lock(list.mutex());
  out = list.add(std::move(handle));
  return V2_PHASEB_DA_OK;
}

int32_t unmount(v2_phaseb_da_handle& handle) {
  if (handle.claimed || handle.unmounted || handle.failed || !identityHolds(handle))
    return V2_PHASEB_DA_IDENTITY;
  const auto facts = readDiskFacts(handle.places, handle.name());
  const auto swapFiles = readSwapFiles(handle.places.swapsPath);
  if (!facts || !swapFiles) return V2_PHASEB_DA_RESOURCE;
  if (facts->device != handle.device || facts->diskSequence != handle.diskSequence)
    return V2_PHASEB_DA_IDENTITY;
  const std::vector<dev_t> devices = devicesOf(*facts);
  // Stacked devices and swap cannot be taken off the disk from here.
  if (facts->stacked || swapOnDisk(*swapFiles, devices)) return V2_PHASEB_DA_BUSY;

  const int32_t result = runRequest(
      *handle.queue, handle.places.requestLimit,
      [mountInfo = handle.places.mountInfoPath, devices] { return unmountAll(mountInfo, devices); });
  if (result == V2_PHASEB_DA_TIMEOUT) handle.failed = true;
  if (result != V2_PHASEB_DA_OK) return result;
  if (!identityHolds(handle)) return V2_PHASEB_DA_VANISHED;
  const int32_t probe = probeUnmounted(handle.places, handle.name());
  if (probe != V2_PHASEB_DA_OK) return probe;
  handle.unmounted = true;
  return V2_PHASEB_DA_OK;
}

int32_t claim(v2_phaseb_da_handle& handle) {
  if (!handle.unmounted || handle.claimed || handle.failed || !identityHolds(handle))
    return V2_PHASEB_DA_BUSY;
  const std::string node = handle.places.node(handle.name());
  const int32_t result = runRequest(*handle.queue, handle.places.requestLimit,
                                    [node, device = handle.device, claim = handle.claim] {
                                      switch (openExclusive(node, device, claim)) {
                                        case ClaimOpen::claimed:
                                          return V2_PHASEB_DA_OK;
                                        case ClaimOpen::busy:
                                          return V2_PHASEB_DA_BUSY;
                                        case ClaimOpen::otherDevice:
                                          return V2_PHASEB_DA_VANISHED;
                                        case ClaimOpen::notOpened:
                                          break;
                                      }
                                      return V2_PHASEB_DA_IDENTITY;
                                    });
  if (result == V2_PHASEB_DA_TIMEOUT) {
    handle.failed = true;
    return result;
  }
  // The node could not be opened at all: a disk that went away, or a
  // refusal of this one.
  if (result == V2_PHASEB_DA_IDENTITY)
    return identityHolds(handle) ? V2_PHASEB_DA_BUSY : V2_PHASEB_DA_VANISHED;
  if (result != V2_PHASEB_DA_OK) return result;

  handle.claimed = true;
  if (!identityHolds(handle)) {
    giveBackClaim(handle);
    return V2_PHASEB_DA_VANISHED;
  }
  morve::PowerAssertion assertion =
      morve::takePowerAssertion(V2_PHASEB_DA_POWER_ASSERTION_NAME, handle.places.systemdRunPath);
  if (assertion.outcome == morve::PowerAssertion::Outcome::failed) {
    giveBackClaim(handle);
    return V2_PHASEB_DA_RESOURCE;
  }
  handle.powerAssertion = std::move(assertion.inhibitor);
  return V2_PHASEB_DA_OK;
}

// Steps 2 to 6 of the proof-gated releases; `carrierEnded` tests the
// carrier's exit and `releaseCarrier` frees its record.
template <typename Carrier>
int32_t releaseAfterProofs(v2_phaseb_da_handle** address, Carrier** carrier,
                           const v2_carrier_binding* carrierBinding, alpha_fd_closed_proof** proof,
                           const alpha_fd_binding* fdBinding,
                           bool (*carrierEnded)(Carrier*, const v2_carrier_binding*),
                           bool (*releaseCarrier)(Carrier**, const v2_carrier_binding*)) {
  if (address == nullptr || carrier == nullptr || *carrier == nullptr || carrierBinding == nullptr ||
      proof == nullptr || *proof == nullptr || fdBinding == nullptr) {
    return V2_PHASEB_DA_INVALID;
  }
  v2_phaseb_da_handle* handle = lookUp(*address);
  if (handle == nullptr) return V2_PHASEB_DA_INVALID;
  if (!handle->claimed || handle->failed ||
      !sameIdentityStrings(handle->binding, carrierBinding->operation_uuid, carrierBinding->target_digest,
                           carrierBinding->generation_digest) ||
      !sameIdentityStrings(handle->binding, fdBinding->operation_uuid, fdBinding->target_digest,
                           fdBinding->generation_digest)) {
    return V2_PHASEB_DA_REFUSED;
  }
  if (!carrierEnded(*carrier, carrierBinding) || !alpha_fd_closed_proof_matches(*proof, fdBinding)) {
    return V2_PHASEB_DA_REFUSED;
  }
  giveBackClaim(*handle);
  const int32_t released = release(*address, *handle);
  if (released != V2_PHASEB_DA_OK && released != V2_PHASEB_DA_VANISHED) return released;
  if (!releaseCarrier(carrier, carrierBinding)) return V2_PHASEB_DA_REFUSED;
  alpha_fd_closed_proof_consume(proof);
  return released;
}

bool spawnedCarrierEnded(v2_spawned_carrier* carrier, const v2_carrier_binding* binding) {
  return v2_carrier_exit_observed(carrier, binding);
}
bool releaseSpawnedCarrier(v2_spawned_carrier** carrier, const v2_carrier_binding*) {
  return v2_carrier_release(carrier) == V2_CARRIER_RELEASED;
}
bool remoteCarrierEnded(v2_remote_carrier* carrier, const v2_carrier_binding* binding) {
  return v2_remote_carrier_exit_observed(carrier, binding);
}
bool releaseRemoteCarrier(v2_remote_carrier** carrier, const v2_carrier_binding* binding) {
  return v2_remote_carrier_release(carrier, binding) == V2_REMOTE_CARRIER_RELEASED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions

bool v2_phaseb_da_binding_valid(const v2_phaseb_da_binding* binding) {
  return binding != nullptr && isTerminatedText(binding->operation_uuid, 36) &&
         isDigestField(binding->target_digest) && isDigestField(binding->generation_digest) &&
         isWholeDiskField(binding->whole_disk) && binding->expected_media_registry_id != 0 &&
         binding->exact_bytes != 0 && binding->logical_sector_bytes == V2_PHASEB_DA_LOGICAL_SECTOR_BYTES;
}

int32_t v2_phaseb_da_open(const v2_phaseb_da_binding* binding, v2_phaseb_da_handle** out) {
  return v2_phaseb_da_open_at(nullptr, binding, out);
}

int32_t v2_phaseb_da_open_at(const v2_phaseb_da_options* options, const v2_phaseb_da_binding* binding,
                             v2_phaseb_da_handle** out) {
  if (out == nullptr) return V2_PHASEB_DA_INVALID;
  *out = nullptr;
  if (!v2_phaseb_da_binding_valid(binding)) return V2_PHASEB_DA_INVALID;
  try {
    return openHandle(Places::from(options), *binding, *out);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_revalidate(v2_phaseb_da_handle* handle) {
  try {
    v2_phaseb_da_handle* known = lookUp(handle);
    return known != nullptr && identityHolds(*known) ? V2_PHASEB_DA_OK : V2_PHASEB_DA_IDENTITY;
  } catch (...) {
    return V2_PHASEB_DA_IDENTITY;
  }
}

int32_t v2_phaseb_da_claim_continuity(v2_phaseb_da_handle* handle, const v2_phaseb_da_binding* binding) {
  try {
    v2_phaseb_da_handle* known = lookUp(handle);
    if (known == nullptr || binding == nullptr || !known->claimed || known->failed ||
        !sameBinding(known->binding, *binding)) {
      return V2_PHASEB_DA_REFUSED;
    }
    return identityHolds(*known) ? V2_PHASEB_DA_OK : V2_PHASEB_DA_IDENTITY;
  } catch (...) {
    return V2_PHASEB_DA_IDENTITY;
  }
}

int32_t v2_phaseb_da_unmount(v2_phaseb_da_handle* handle) {
  try {
    v2_phaseb_da_handle* known = lookUp(handle);
    return known == nullptr ? V2_PHASEB_DA_IDENTITY : unmount(*known);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_probe_unmounted(const char* name) {
  return v2_phaseb_da_probe_unmounted_at(nullptr, name);
}

int32_t v2_phaseb_da_probe_unmounted_at(const v2_phaseb_da_options* options, const char* name) {
  if (name == nullptr) return V2_PHASEB_DA_INVALID;
  const std::string_view text = fieldText(name, V2_PHASEB_DA_NAME_BYTES);
  if (text.size() >= V2_PHASEB_DA_NAME_BYTES || !v2_phaseb_is_whole_disk_name(text.data(), text.size())) {
    return V2_PHASEB_DA_INVALID;
  }
  try {
    return probeUnmounted(Places::from(options), text);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_claim(v2_phaseb_da_handle* handle) {
  try {
    v2_phaseb_da_handle* known = lookUp(handle);
    return known == nullptr ? V2_PHASEB_DA_BUSY : claim(*known);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_release(v2_phaseb_da_handle** handle) {
  if (handle == nullptr) return V2_PHASEB_DA_INVALID;
  try {
    v2_phaseb_da_handle* known = lookUp(*handle);
    if (known == nullptr) return V2_PHASEB_DA_INVALID;
    return release(*handle, *known);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_release_readonly_probe(v2_phaseb_da_handle** handle) {
  if (handle == nullptr) return V2_PHASEB_DA_INVALID;
  try {
    v2_phaseb_da_handle* known = lookUp(*handle);
    if (known == nullptr) return V2_PHASEB_DA_INVALID;
    if (known->failed || !known->claimed) return V2_PHASEB_DA_REFUSED;
    giveBackClaim(*known);
    return release(*handle, *known);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_release_after_proofs(v2_phaseb_da_handle** handle, v2_spawned_carrier** carrier,
                                          const v2_carrier_binding* carrier_binding,
                                          alpha_fd_closed_proof** proof, const alpha_fd_binding* fd_binding) {
  try {
    return releaseAfterProofs(handle, carrier, carrier_binding, proof, fd_binding, spawnedCarrierEnded,
                              releaseSpawnedCarrier);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_release_after_remote_proofs(v2_phaseb_da_handle** handle, v2_remote_carrier** carrier,
                                                 const v2_carrier_binding* carrier_binding,
                                                 alpha_fd_closed_proof** proof,
                                                 const alpha_fd_binding* fd_binding) {
  try {
    return releaseAfterProofs(handle, carrier, carrier_binding, proof, fd_binding, remoteCarrierEnded,
                              releaseRemoteCarrier);
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

int32_t v2_phaseb_da_release_before_carrier(v2_phaseb_da_handle** handle, alpha_fd_closed_proof** proof,
                                            const alpha_fd_binding* fd_binding) {
  if (handle == nullptr || proof == nullptr || *proof == nullptr || fd_binding == nullptr) {
    return V2_PHASEB_DA_INVALID;
  }
  try {
    v2_phaseb_da_handle* known = lookUp(*handle);
    if (known == nullptr) return V2_PHASEB_DA_INVALID;
    if (known->failed ||
        !sameIdentityStrings(known->binding, fd_binding->operation_uuid, fd_binding->target_digest,
                             fd_binding->generation_digest) ||
        !alpha_fd_closed_proof_matches(*proof, fd_binding)) {
      return V2_PHASEB_DA_REFUSED;
    }
    if (known->claimed) giveBackClaim(*known);
    const int32_t released = release(*handle, *known);
    if (released != V2_PHASEB_DA_OK && released != V2_PHASEB_DA_VANISHED) return released;
    alpha_fd_closed_proof_consume(proof);
    return released;
  } catch (...) {
    return V2_PHASEB_DA_RESOURCE;
  }
}

// ---------------------------------------------------------------------------
// The seam below the public face

namespace morve::disk_claim_internal {

bool runOnHandleQueue(v2_phaseb_da_handle* handle, std::function<void()> task) {
  v2_phaseb_da_handle* known = lookUp(handle);
  if (known == nullptr || !known->queue) return false;
  known->queue->async(std::move(task));
  return true;
}

}  // namespace morve::disk_claim_internal
