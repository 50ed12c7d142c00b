/*
 * Captures one source and keeps a single read-only descriptor of it. The constructor parses the
 * configuration and takes one of two paths: a disk is observed, matched with the configured
 * identity, authorized, observed again and opened; an image file is opened and matched by device
 * and inode. Both paths end in a check of the descriptor's access mode. What capture recorded (the
 * disk's observation, or the file's device, inode and size) is what later revalidations compare
 * with. Revalidating, lending and closing take the same lock, and a closed source is not opened
 * again.
 */
#include "source-reader/source_master.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/native/device_roots.h"
#include "core/protocol/malformed_document.h"
#include "core/target/target_token.h"
#include "platform/authz_service.h"
#include "platform/mount_table.h"
#include "source-reader/session_failure.h"

namespace morve::hathel {

namespace {

// The statuses the deferred-read codes carry, as the system's authorization
// reports them.
constexpr int kAuthorizationDenied = -60005;
constexpr int kAuthorizationCanceled = -60006;
constexpr int kAuthorizationInteractionNotAllowed = -60007;
constexpr int kAuthorizationInternal = -60008;

std::string deferred(int status) { return "DEFER_HUMAN_READ_AUTH_" + std::to_string(status); }

// The record of the configuration; a scope other than the two is refused
// as such, the member naming the source by its name.
SourceReaderConfiguration configurationOf(const Json& config) {
  try {
    return SourceReaderConfiguration::read(config);
  } catch (const MalformedDocument& malformed) {
    throw SessionFailure::rejected(malformed.member() == "scope" ? "SCOPE" : "CONFIG_" + malformed.member());
  }
}

// Its callers all read for the mount check, so a file that cannot be opened is refused under that
// check's code.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SessionFailure::rejected("SOURCE_MOUNT_TABLE");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

v2_phaseb_target_observation observe(const std::string& wholeDisk) {
  v2_phaseb_target_observation observation{};
  check(v2_phaseb_observe_source(wholeDisk.c_str(), &observation) == V2_PHASEB_OK, "SOURCE_IDENTITY_UNKNOWN");
  return observation;
}

// A disk that can no longer be observed counts as a different one, so callers need no separate
// case for an unplugged disk.
bool sameSource(const v2_phaseb_target_observation& expected, const std::string& wholeDisk) {
  v2_phaseb_target_observation again{};
  return v2_phaseb_observe_source(wholeDisk.c_str(), &again) == V2_PHASEB_OK &&
         v2_phaseb_compare_source(&expected, &again) == V2_PHASEB_OK;
}

// In this order, each only once the one before held: a serial or
// generation the configuration does not name matches no disk, and the
// capacity is required only once both matched.
void checkIdentity(const V2TargetIdentityV2& token, const SourceReaderConfiguration::PhysicalDisk& disk,
                   const std::optional<std::string>& generation) {
  check(disk.serialDigest == token.serialSHA256(), "SOURCE_IDENTITY_DRIFT");
  check(generation == token.generationDigest(), "SOURCE_IDENTITY_DRIFT");
  // Also guards the dereference in the next check.
  check(disk.capacity.has_value(), "CONFIG_capacity");
  check(*disk.capacity == token.exactBytes(), "SOURCE_IDENTITY_DRIFT");
  check(token.external() && token.whole() && token.nonvirtual(), "SOURCE_IDENTITY_DRIFT");
}

// The user's read-only right of `devicePath`, held until the capture ends.
void authorize(HeldAuthorizationForm& held, const std::string& devicePath, bool interactionAllowed) {
  const std::vector<std::string> rights = {readOnlyRight(devicePath)};
  AuthorizationGrant grant;
  try {
    grant = AuthorizationClient().requestForm(rights, interactionAllowed);
  } catch (const std::exception&) {
    throw SessionFailure::rejected(deferredReadCodeUnreachable());
  }
  if (grant.verdict != AuthorizationVerdict::granted) {
    throw SessionFailure::rejected(deferredReadCode(grant.verdict, interactionAllowed));
  }
  // The form goes into the caller's holder, so it outlives this function and is still held when
  // the device is opened.
  held.hold(grant.form);
}

}  // namespace

std::string deferredReadCode(AuthorizationVerdict verdict, bool interactionAllowed) {
  // Without interaction a denial means that nobody was asked, hence -60007 and not -60005. A
  // notPermitted verdict gives -60005 in both cases.
  switch (verdict) {
    case AuthorizationVerdict::denied:
      return deferred(interactionAllowed ? kAuthorizationDenied : kAuthorizationInteractionNotAllowed);
    case AuthorizationVerdict::cancelled: return deferred(kAuthorizationCanceled);
    case AuthorizationVerdict::notPermitted: return deferred(kAuthorizationDenied);
    default: return deferred(kAuthorizationInternal);
  }
}

std::string deferredReadCodeUnreachable() { return deferred(kAuthorizationInternal); }

// Pairs each kernel name with its device number, the whole disk first, then looks the numbers up
// in the mount table. Matching by number finds a mount whatever path or name it was made under.
std::vector<std::string> writableMountsOf(const v2_phaseb_target_observation& observation) {
  const native::DeviceRoots roots = native::systemDeviceRoots();
  std::vector<std::pair<std::string, dev_t>> devices = {{observation.whole_disk, observation.block_rdev}};
  for (std::size_t i = 0; i < observation.child_count; ++i) {
    const std::string name = observation.children[i].bsd;
    // For partition sdb1 of disk sdb this reads block/sdb/sdb1/dev under the sysfs root, a text
    // such as "8:17" with a line feed, which is stripped before parsing.
    std::string text = readWhole(roots.sysfs + "/block/" + observation.whole_disk + "/" + name + "/dev");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::optional<dev_t> device = parseDeviceNumber(text);
    check(device.has_value(), "SOURCE_MOUNT_TABLE");
    devices.emplace_back(name, *device);
  }
  const std::optional<std::vector<MountTableEntry>> table = parseMountTable(readWhole(std::string(kMountTablePath)));
  // An unreadable table must refuse the source: an empty result would be taken to mean that
  // nothing is mounted writable.
  check(table.has_value(), "SOURCE_MOUNT_TABLE");
  std::vector<std::string> writable;
  for (const auto& [name, device] : devices) {
    // Read-only mounts do not count, and a device with several writable mounts is still listed
    // once.
    const bool mounted = std::any_of(table->begin(), table->end(), [&](const MountTableEntry& entry) {
      return entry.device == device && entry.writable;
    });
    if (mounted) writable.push_back(name);
  }
  return writable;
}

// config_ is declared before configuration_ and so is filled first; with the members swapped,
// configurationOf would read a document not yet constructed.
SourceMaster::SourceMaster(Json config) : config_(std::move(config)), configuration_(configurationOf(config_)) {
  if (std::holds_alternative<SourceReaderConfiguration::PhysicalDisk>(configuration_.source)) {
    physical_ = true;
    capturePhysical();
  } else {
    captureOwned();
  }
  requireReadOnlyAccess();
}

SourceMaster::~SourceMaster() { finish(); }

void SourceMaster::capturePhysical() {
  const auto& disk = std::get<SourceReaderConfiguration::PhysicalDisk>(configuration_.source);
  const std::string& wholeDisk = disk.wholeDisk;
  expected_ = observe(wholeDisk);
  const V2TargetIdentityV2 token = V2TargetIdentityV2::fromNativeSource(expected_);
  checkIdentity(token, disk, configuration_.generation);
  // A file system of the source that the host may write changes it under
  // the reader, whatever the reader itself does.
  check(writableMountsOf(expected_).empty(), "SOURCE_MOUNTED_WRITABLE");

  const bool interactionAllowed = disk.allowHumanInteraction;
  const std::string devicePath = "/dev/" + wholeDisk;
  HeldAuthorizationForm held;
  authorize(held, devicePath, interactionAllowed);
  // The authorization may have waited for a person to answer. The second observation keeps a disk
  // swapped in meanwhile from being opened under the first one's identity.
  check(sameSource(expected_, wholeDisk), "SOURCE_CAPTURE_DRIFT");

  AuthorizationExternalForm external{};
  std::copy(held.form()->begin(), held.form()->end(), external.bytes);
  int32_t opened = -1;
  const int32_t result = v2_phaseb_session_open(&external, devicePath.c_str(), 1, expected_.raw_rdev,
                                                expected_.exact_bytes, expected_.logical_sector_bytes, &opened);
  if (result != V2_PHASEB_AUTHOPEN_OK || opened < 0) {
    // A failed result can still come with an open descriptor; fd_ does not own it yet, so it is
    // closed here.
    if (opened >= 0) ::close(opened);
    throw SessionFailure::rejected("READ_AUTHOPEN");
  }
  fd_ = opened;
}

void SourceMaster::captureOwned() {
  const std::string& path = std::get<SourceReaderConfiguration::OwnedImage>(configuration_.source).path;
  check(!path.starts_with("/dev/"), "OWNED_FILE_NO_DEVICE");
  struct stat named {};
  // lstat does not follow a final link, so a link to a regular file is refused as well.
  check(::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode), "OWNED_SOURCE_REGULAR_FILE");
  // O_NOFOLLOW covers a link put at the path after the lstat above.
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  check(opened >= 0, "OWNED_SOURCE_READ_OPEN");
  UniqueFd file(opened);
  struct stat status {};
  // Compares the file actually opened with the one examined by name; a file swapped in between the
  // two calls has another device or inode pair.
  check(::fstat(file.get(), &status) == 0 && status.st_dev == named.st_dev && status.st_ino == named.st_ino,
        "OWNED_SOURCE_REPLACED");
  fileDevice_ = status.st_dev;
  fileInode_ = status.st_ino;
  fileBytes_ = status.st_size;
  // Until this release the UniqueFd closes the file whenever a check throws.
  fd_ = file.release();
}

// Runs last in the constructor. It closes the descriptor itself because the destructor does not
// run for an object whose constructor throws.
void SourceMaster::requireReadOnlyAccess() {
  const int flags = ::fcntl(fd_, F_GETFL);
  // O_RDONLY is zero on Linux and cannot be tested as a bit, so the masked access mode is compared
  // as a whole.
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
    throw SessionFailure::rejected("SOURCE_KERNEL_READONLY");
  }
}

void SourceMaster::revalidate() {
  // Under the lock, so that the descriptor looked at is never one that
  // finish() closed meanwhile and the kernel gave to another open.
  const std::lock_guard<std::mutex> lock(ownershipLock_);
  revalidateHeld();
}

// The caller must hold ownershipLock_. The lock is not recursive, so borrowReadOnly() calls this
// and not revalidate(), and its check and duplication happen under one hold.
void SourceMaster::revalidateHeld() {
  check(!closed_ && ::fcntl(fd_, F_GETFL) >= 0, "SOURCE_AUTHORITY_LOST");
  if (physical_) {
    check(sameSource(expected_, expected_.whole_disk), "SOURCE_UNAVAILABLE_OR_STALE");
    return;
  }
  struct stat now {};
  const std::string& path = std::get<SourceReaderConfiguration::OwnedImage>(configuration_.source).path;
  // Looks at the path again, since the held descriptor would stay valid after the file was
  // removed. Size counts too: an image grown from 4096 to 4608 bytes fails although its inode is
  // the same.
  check(::lstat(path.c_str(), &now) == 0 && now.st_dev == fileDevice_ && now.st_ino == fileInode_ &&
            now.st_size == fileBytes_,
        "SOURCE_REMOVED_OR_REPLACED");
}

UniqueFd SourceMaster::borrowReadOnly() {
  const std::lock_guard<std::mutex> lock(ownershipLock_);
  revalidateHeld();
  // The duplicate shares the file offset with fd_ but is closed on its own, so a borrower's
  // descriptor stays open after finish().
  UniqueFd duplicate(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  check(duplicate.valid() && (::fcntl(duplicate.get(), F_GETFL) & O_ACCMODE) == O_RDONLY, "SOURCE_BORROW_READONLY");
  return duplicate;
}

void SourceMaster::finish() {
  const std::lock_guard<std::mutex> lock(ownershipLock_);
  // The first caller closes and later ones return here. The flag turns true before the close, so a
  // thread reading closed() without the lock is not told the source is open once closing has
  // begun.
  if (closed_.exchange(true)) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace morve::hathel
