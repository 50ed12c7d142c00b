// Where a source folder lies: the filesystem and mount that hold it, the
// folder's own device, inode and mode, and the class of source that mount
// makes. Observation accepts only the filesystems a DCP source may come from
// and network shares whose server is a literal, remote unicast address; the
// server of a share is recorded only as a digest, never in clear.
//
// Classes on this system: ext2/3/4, xfs, btrfs and f2fs are "LOCAL_APFS", or
// "LOCAL_APFS_EXTERNAL" when the disk behind the mount is a USB or removable
// disk; hfsplus is "LOCAL_HFS"; cifs and smb3 are "REMOTE_SMB"; nfs and nfs4
// are "REMOTE_NFS"; every other filesystem is "UNKNOWN" and refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/mount_table.h"

namespace morve {

enum class V2SourceIdentityErrorCode {
  unavailable,
  unknownFilesystem,
  invalidMount,
  unsafeEndpoint,
  changed,
  continuity,
};

// The reason code ("SOURCE_MOUNT_UNAVAILABLE", ...), which is the error's text.
const char* name(V2SourceIdentityErrorCode code);

// The case whose reason code is `text`; nothing for any other text.
std::optional<V2SourceIdentityErrorCode> sourceIdentityErrorFromReasonCode(std::string_view text);

using V2SourceIdentityError = FamilyError<V2SourceIdentityErrorCode>;

// The device number a source record keeps: the kernel's 32-bit encoding of
// `device`, exact for every Linux device number, widened to 64 bits.
std::uint64_t sourceDeviceNumber(dev_t device);

// Where observation looks for facts about the host: the sysfs tree that
// tells whether a disk is external. Tests point it at a fixture tree.
struct V2SourceObservationRoots {
  std::string sysfs = "/sys";
};

struct V2SourceFilesystemIdentity {
  // The filesystem type as the mount table names it, lowercased ("ext4").
  std::string filesystem;
  std::string mountPoint;
  // The mounted-from name of a local mount ("/dev/vda1"); for a network
  // share "remote-sha256:" and 64 lowercase hexadecimal characters.
  std::string mountSource;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The whole mode word of the folder: type and permission bits.
  std::uint32_t mode = 0;
  // The statfs filesystem id: its two 32-bit words in host byte order.
  Bytes fsid;
  // The disk behind a local mount is attached over USB or is removable.
  // Decides between the two local classes only; it is not compared, since
  // it follows from the device.
  bool external = false;

  // Equal when the seven observed fields are equal (fsid byte for byte).
  bool operator==(const V2SourceFilesystemIdentity& other) const;

  // The identity of the folder at `path`, which must be a directory and not
  // a symbolic link. Throws unavailable, invalidMount, unsafeEndpoint or
  // unknownFilesystem. The folder is examined through one descriptor opened
  // without following links and without reading, so the status, the mount
  // and the filesystem facts all describe the same object.
  static V2SourceFilesystemIdentity observe(std::string_view path);
  static V2SourceFilesystemIdentity observe(std::string_view path,
                                            const V2SourceObservationRoots& roots);

  // Judges the facts of one mount: its filesystem type, whether the type
  // needs a local block device, the observed path, the mount point, the
  // mount source as the mount table gives it and the host's own addresses.
  // Throws invalidMount, unsafeEndpoint or unknownFilesystem.
  static void validate(std::string_view type, bool local, std::string_view path,
                       std::string_view point, std::string_view source,
                       const std::set<std::string>& localAddresses);

  // The server host named by a network mount source. Throws unsafeEndpoint.
  static std::string endpoint(std::string_view source, std::string_view type);

  // The normal numeric text of a literal IPv4 or IPv6 address; an
  // IPv4-mapped IPv6 address becomes the IPv4 address it carries.
  static std::optional<std::string> numeric(std::string_view host);

  // The normal numeric texts of every address of the host's interfaces,
  // loopback and link-local included. Throws unsafeEndpoint when there are
  // none or they cannot be listed.
  static std::set<std::string> localAddresses();

  // The mount source as an identity records it: unchanged for a local
  // mount, the digest form for a network share (an SMB user name dropped).
  static std::string recordedMountSource(std::string_view type, std::string_view source);

  // Whether a caller may declare `sourceClass` for a folder on `filesystem`.
  static bool matches(std::string_view sourceClass, std::string_view filesystem);

  // True when `path` is `mountPoint` or lies beneath it, by text.
  static bool contains(std::string_view path, std::string_view mountPoint);

  // Lowercase hexadecimal SHA-256 of `bytes`.
  static std::string hash(ByteView bytes);

  // The five classes a caller may declare.
  static const std::set<std::string>& classes();

  bool remote() const;
  // The class of this identity's filesystem; "UNKNOWN" for any filesystem
  // observation refuses.
  std::string sourceClass() const;
  std::string fsidHex() const;
  // The identity as the volume anchor records it: six keys, and "fsid_hex"
  // unless the filesystem is "apfs".
  Json anchor() const;
  // `anchor` with "fsid_hex" always and "source_class": eight keys.
  Json selection() const;
  // Digest of `selection` written compactly with sorted keys and "/" not
  // escaped.
  std::string selectionDigest() const;
};

// One mount as the kernel's mount table describes it (platform/mount_table.h).
using V2MountTableEntry = MountTableEntry;

// The entry of `mountInfo` (the text of /proc/self/mountinfo) whose mount ID
// is `mountID`, with the kernel's octal escapes undone; nothing when there is
// none or its line is malformed.
std::optional<V2MountTableEntry> mountTableEntry(std::string_view mountInfo, std::uint64_t mountID);

// True when the block device `device` is attached over USB or is a
// removable disk, as the sysfs tree at `sysfsRoot` describes it. A device the
// tree does not know counts as internal.
bool isExternalBlockDevice(std::string_view sysfsRoot, dev_t device);

}  // namespace morve
