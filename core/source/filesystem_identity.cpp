/*
 * Establishes which filesystem a source folder stands on and refuses a mount whose facts do not
 * agree. Both forms of observe end in observeOpened, which takes its facts from one open
 * descriptor, finds the mount table line by mount id, and fills in an identity only after validate
 * and magicFits have passed. A remote mount must name its server by a numeric address that is not
 * one of this host's own. The identity then yields a source class, JSON objects and a digest.
 * Failures are thrown as V2SourceIdentityError.
 */
#include "core/source/filesystem_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/magic.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/native/sysfs_reader.h"
#include "platform/crypto.h"
#include "platform/lines.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

// Marks a recorded mount source as a digest, so it cannot be taken for the plain source of a local
// mount.
constexpr std::string_view kRemoteSourcePrefix = "remote-sha256:";
// The mount table of a busy host is a few hundred kilobytes at most.
constexpr std::size_t kMaxProcTextBytes = 16 * 1024 * 1024;
// Not in <linux/magic.h>.
constexpr unsigned long kHfsPlusSuperMagic = 0x482b;

enum class Family { local, hfs, smb, nfs, other };

// The match is exact and case-sensitive, so observeOpened lowercases the type first. An unlisted
// type becomes `other`, which validate refuses.
Family familyOf(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kLocal = {"ext2", "ext3",  "ext4",
                                                             "xfs",  "btrfs", "f2fs"};
  if (std::find(kLocal.begin(), kLocal.end(), type) != kLocal.end()) return Family::local;
  if (type == "hfsplus") return Family::hfs;
  if (type == "cifs" || type == "smb3") return Family::smb;
  if (type == "nfs" || type == "nfs4") return Family::nfs;
  return Family::other;
}

bool isRemoteFamily(Family family) { return family == Family::smb || family == Family::nfs; }

// The statfs magic numbers a type of each family may report; a mount table
// line that names one family while the filesystem is another contradicts
// itself.
bool magicFits(Family family, std::string_view type, unsigned long magic) {
  switch (family) {
    case Family::local:
      if (type == "xfs") return magic == XFS_SUPER_MAGIC;
      if (type == "btrfs") return magic == BTRFS_SUPER_MAGIC;
      if (type == "f2fs") return magic == F2FS_SUPER_MAGIC;
      // ext2, ext3 and ext4 share one magic number, so this constant covers all three.
      return magic == EXT4_SUPER_MAGIC;
    case Family::hfs: return magic == kHfsPlusSuperMagic;
    case Family::smb: return magic == CIFS_SUPER_MAGIC || magic == SMB2_SUPER_MAGIC;
    case Family::nfs: return magic == NFS_SUPER_MAGIC;
    // observeOpened does not get here with this family, because validate has already thrown.
    case Family::other: return true;
  }
  return false;
}

[[noreturn]] void fail(V2SourceIdentityErrorCode code) { throw V2SourceIdentityError(code); }

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for a negative char value.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The whole text of a small kernel file. Proc files report no size, so the
// file is read until its end, up to a cap.
std::optional<std::string> readProcText(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(count));
    // Too much text is a failure rather than a cut-off result, since a shortened table could lack
    // the very line being looked for.
    if (text.size() > kMaxProcTextBytes) return std::nullopt;
  }
}

// Linux's stand-in for the local mount flag: the kernel lists the type in
// /proc/filesystems without "nodev", so a mount of it stands on a block
// device. Network and memory filesystems are "nodev".
bool typeNeedsBlockDevice(std::string_view type) {
  const auto text = readProcText("/proc/filesystems");
  if (!text) return false;
  for (const std::string_view line : splitLines(*text)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // The text before the tab is "nodev" or empty: "nodev", tab, "nfs" gives false, while a tab
    // followed by "ext4" gives true. An unlisted type or an unreadable file also gives false, and
    // validate then refuses a local mount.
    if (line.substr(tab + 1) == type) return line.substr(0, tab) != "nodev";
  }
  return false;
}

bool isIpv6LinkLocal(const std::string& address) {
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
  // Tests the first ten bits: all of 0xfe and the top two of the next byte. 0xbf passes, as 0xbf &
  // 0xc0 is 0x80; 0xc0 does not.
  return parsed.s6_addr[0] == 0xfe && (parsed.s6_addr[1] & 0xc0) == 0x80;
}

// Unspecified, loopback, link-local (all of fe80::/10) and multicast
// addresses never name a remote server.
bool isNonRemoteAddress(const std::string& address) {
  if (address == "0.0.0.0" || address == "::" || address == "::1") return true;
  if (address.starts_with("127.") || address.starts_with("169.254.") || address.starts_with("ff")) {
    return true;
  }
  return isIpv6LinkLocal(address);
}

// IPv4 multicast and reserved space: a first number of 224 or more.
bool isHighIpv4(const std::string& address) {
  // IPv6 text normally has no dot, so the whole address is taken and parsing stops at its first
  // colon, short of the end, which gives false. For IPv4, 224 is high and 223 is not.
  const std::string_view first = std::string_view(address).substr(0, address.find('.'));
  unsigned value = 0;
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (error != std::errc() || end != first.data() + first.size() || first.empty()) return false;
  return value <= 255 && value >= 224;
}

// An SMB source may carry an IPv6 server in brackets, which inet_pton does not accept.
std::string withoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The part of an SMB authority after its last "@": the server without a
// user name.
std::string_view smbServerOf(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// The block device a local mount stands on: the device node its source
// names, else the device number the mount table gives.
dev_t blockDeviceOf(const V2MountTableEntry& entry) {
  struct stat status {};
  // stat follows links, so a /dev name that links to a node still works. The node is preferred
  // because btrfs mounts carry an anonymous device number that sysfs does not list as a block
  // device.
  if (::stat(entry.source.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
    return status.st_rdev;
  }
  return entry.device;
}

std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool hasAttribute(const std::string& directory, const char* attribute) {
  return sysfsFileExists(AT_FDCWD, (directory + "/" + attribute).c_str());
}

// "/a/b" gives "/a", and "/a" gives "/". Each step shortens the path until the root, which lets
// the climb in isExternalBlockDevice end.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

// These strings are also read back by sourceIdentityErrorFromReasonCode, so changing one changes
// which stored text is recognised.
const char* name(V2SourceIdentityErrorCode code) {
  switch (code) {
    case V2SourceIdentityErrorCode::unavailable: return "SOURCE_MOUNT_UNAVAILABLE";
    case V2SourceIdentityErrorCode::unknownFilesystem: return "SOURCE_FILESYSTEM_UNSUPPORTED";
    case V2SourceIdentityErrorCode::invalidMount: return "SOURCE_MOUNT_INCONSISTENT";
    case V2SourceIdentityErrorCode::unsafeEndpoint: return "REMOTE_ENDPOINT_UNVERIFIED_OR_LOCAL";
    case V2SourceIdentityErrorCode::changed: return "SOURCE_ROOT_OR_MOUNT_IDENTITY_DRIFT";
    case V2SourceIdentityErrorCode::continuity: return "SOURCE_MOUNT_CONTINUITY_UNAVAILABLE";
  }
  return "SOURCE_MOUNT_UNAVAILABLE";
}

std::optional<V2SourceIdentityErrorCode> sourceIdentityErrorFromReasonCode(std::string_view text) {
  // A new enumerator has to be added to this list as well as to name; otherwise its text is not
  // recognised and gives nothing.
  for (const auto code :
       {V2SourceIdentityErrorCode::unavailable, V2SourceIdentityErrorCode::unknownFilesystem,
        V2SourceIdentityErrorCode::invalidMount, V2SourceIdentityErrorCode::unsafeEndpoint,
        V2SourceIdentityErrorCode::changed, V2SourceIdentityErrorCode::continuity}) {
    if (text == name(code)) return code;
  }
  return std::nullopt;
}

// Packs the number into 32 bits: the low 8 bits of the minor, then 12 bits of major, then the rest
// of the minor. Major 8, minor 1 gives 2049; with minor 300 it is 44 + 2048 + 1048576 = 1050668.
std::uint64_t sourceDeviceNumber(dev_t device) {
  const std::uint64_t major = ::major(device);
  const std::uint64_t minor = ::minor(device);
  return static_cast<std::uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~0xffULL) << 12));
}

// `external` takes no part, so two equal identities can still differ in source class and therefore
// in selectionDigest.
bool V2SourceFilesystemIdentity::operator==(const V2SourceFilesystemIdentity& other) const {
  return filesystem == other.filesystem && mountPoint == other.mountPoint &&
         mountSource == other.mountSource && device == other.device && inode == other.inode &&
         mode == other.mode && fsid == other.fsid;
}

V2SourceFilesystemIdentity V2SourceFilesystemIdentity::observe(std::string_view path) {
  return observe(path, V2SourceObservationRoots{});
}

V2SourceFilesystemIdentity V2SourceFilesystemIdentity::observe(
    std::string_view path, const V2SourceObservationRoots& roots) {
  using Code = V2SourceIdentityErrorCode;
  // A NUL inside the path would end it early for open, and a different path from the one given
  // would be observed.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    fail(Code::unavailable);
  }
  // An O_PATH open neither reads nor waits, whatever stands at the path.
  const UniqueFd fd(::open(std::string(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail(Code::unavailable);
  return observeOpened(fd.get(), path, roots);
}

// For a folder the caller already holds open. The path is not opened here; it serves only
// validate's textual comparison with the mount point, and the descriptor is left open.
V2SourceFilesystemIdentity V2SourceFilesystemIdentity::observe(int folder, std::string_view path) {
  using Code = V2SourceIdentityErrorCode;
  if (folder < 0 || path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    fail(Code::unavailable);
  }
  return observeOpened(folder, path, V2SourceObservationRoots{});
}

V2SourceFilesystemIdentity V2SourceFilesystemIdentity::observeOpened(
    int folder, std::string_view path, const V2SourceObservationRoots& roots) {
  using Code = V2SourceIdentityErrorCode;
  struct stat status {};
  // With O_PATH and O_NOFOLLOW a link opens as the link itself, so this folder test is what
  // refuses it.
  if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode)) fail(Code::unavailable);
  struct statfs volume {};
  if (::fstatfs(folder, &volume) != 0) fail(Code::unavailable);
  struct statx mountFacts {};
  // A kernel that does not know the mount id can succeed and leave the bit clear in the mask, so
  // the return value alone is not enough.
  if (::statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &mountFacts) != 0 ||
      (mountFacts.stx_mask & STATX_MNT_ID) == 0) {
    fail(Code::unavailable);
  }
  const auto mountInfo = readProcText(kMountTablePath.data());
  if (!mountInfo) fail(Code::unavailable);
  // Looked up by id rather than by path, since several mounts can be stacked on the same mount
  // point.
  const auto entry = mountTableEntry(*mountInfo, mountFacts.stx_mnt_id);
  if (!entry) fail(Code::unavailable);

  const std::string type = lowercased(entry->filesystemType);
  const Family family = familyOf(type);
  // Gathered only for remote mounts: localAddresses throws when it finds none, and a local mount
  // should not depend on the network.
  const std::set<std::string> addresses =
      isRemoteFamily(family) ? localAddresses() : std::set<std::string>{};
  validate(type, typeNeedsBlockDevice(type), path, entry->mountPoint, entry->source, addresses);
  // The type comes from the mount table and the magic from the descriptor, so this ties the line
  // found to the filesystem actually open. It follows validate so that an unknown type is reported
  // as such.
  if (!magicFits(family, type, static_cast<unsigned long>(volume.f_type))) {
    fail(Code::invalidMount);
  }

  V2SourceFilesystemIdentity identity;
  identity.filesystem = type;
  identity.mountPoint = entry->mountPoint;
  identity.mountSource = recordedMountSource(type, entry->source);
  identity.device = sourceDeviceNumber(status.st_dev);
  identity.inode = status.st_ino;
  identity.mode = status.st_mode;
  // The filesystem id is opaque, so its bytes are kept in memory order and not read as numbers.
  const auto* fsidBytes = reinterpret_cast<const std::uint8_t*>(&volume.f_fsid);
  identity.fsid.assign(fsidBytes, fsidBytes + sizeof volume.f_fsid);
  // sysfs is consulted only for the local family; for the others `external` is false without a
  // lookup.
  identity.external =
      family == Family::local && isExternalBlockDevice(roots.sysfs, blockDeviceOf(*entry));
  return identity;
}

// `local` says whether the type needs a block device. Local and HFS mounts need that and a source
// under /dev/. Remote mounts need the opposite, plus a path inside the mount point and an
// acceptable server address.
void V2SourceFilesystemIdentity::validate(std::string_view type, bool local, std::string_view path,
                                          std::string_view point, std::string_view source,
                                          const std::set<std::string>& localAddresses) {
  using Code = V2SourceIdentityErrorCode;
  if (point.empty() || point.front() != '/' || source.empty()) fail(Code::invalidMount);
  const Family family = familyOf(type);
  if (family == Family::local || family == Family::hfs) {
    if (!local || !source.starts_with("/dev/")) fail(Code::invalidMount);
    return;
  }
  if (!isRemoteFamily(family)) fail(Code::unknownFilesystem);
  if (!contains(path, point) || local) fail(Code::unsafeEndpoint);
  // A server given by host name is refused, because numeric takes literal addresses only and looks
  // nothing up.
  const auto address = numeric(endpoint(source, type));
  // Membership in the set works as a plain text comparison because both sides went through numeric
  // and share one spelling.
  if (!address || isNonRemoteAddress(*address) || localAddresses.contains(*address) ||
      isHighIpv4(*address)) {
    fail(Code::unsafeEndpoint);
  }
}

// Takes the server out of a mount source: "//user@server/share" for SMB and "server:/export" or
// "[::1]:/export" for NFS each give the bare host. The result may still be a name; numeric decides
// whether it is an address.
std::string V2SourceFilesystemIdentity::endpoint(std::string_view source, std::string_view type) {
  std::string host;
  if (familyOf(type) == Family::smb) {
    const std::size_t slash =
        source.starts_with("//") ? source.find('/', 2) : std::string_view::npos;
    // A source without a slash after the server, or with nothing behind that slash, names no
    // share.
    if (slash == std::string_view::npos || slash + 1 == source.size()) {
      fail(V2SourceIdentityErrorCode::unsafeEndpoint);
    }
    host = smbServerOf(source.substr(2, slash - 2));
  } else {
    const std::size_t close = source.starts_with("[") ? source.find(']') : std::string_view::npos;
    // The bracketed form is tried first, so the colons of an IPv6 address are not searched for the
    // separator. When "]" is the last character, substr returns empty text and the test fails
    // without throwing.
    if (close != std::string_view::npos && source.substr(close + 1, 2) == ":/") {
      host = source.substr(1, close - 1);
    } else {
      const std::size_t separator = source.find(":/");
      if (separator == std::string_view::npos) fail(V2SourceIdentityErrorCode::unsafeEndpoint);
      host = source.substr(0, separator);
    }
  }
  host = withoutBrackets(std::move(host));
  // A "%" would start an interface zone, which ties the address to a link of this host.
  if (host.empty() || host.find('%') != std::string::npos) {
    fail(V2SourceIdentityErrorCode::unsafeEndpoint);
  }
  return host;
}

// Returns one canonical spelling per address, so that later checks can compare text. Anything but
// a literal IPv4 or IPv6 address gives nothing.
std::optional<std::string> V2SourceFilesystemIdentity::numeric(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  char buffer[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, buffer, sizeof buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  const std::uint8_t* bytes = v6.s6_addr;
  // Ten zero bytes followed by 0xff 0xff mark an IPv4 address inside IPv6. It is returned in IPv4
  // form, so a mapped loopback address starts with "127." and isNonRemoteAddress still catches it.
  const bool mapped = std::all_of(bytes, bytes + 10, [](std::uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  }
  if (::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::set<std::string> V2SourceFilesystemIdentity::localAddresses() {
  ifaddrs* list = nullptr;
  // Throws instead of returning an empty set, which would let one of this host's own addresses
  // pass validate as remote. The empty check at the end serves the same rule.
  if (::getifaddrs(&list) != 0 || list == nullptr) fail(V2SourceIdentityErrorCode::unsafeEndpoint);
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::set<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::array<char, 1025> host{};
    if (::getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string text(host.data());
    // Cuts off the zone, so "fe80::1%eth0" becomes "fe80::1", which numeric can parse; without a
    // "%" the text stays whole.
    text = text.substr(0, text.find('%'));
    if (const auto address = numeric(text)) addresses.insert(*address);
  }
  if (addresses.empty()) fail(V2SourceIdentityErrorCode::unsafeEndpoint);
  return addresses;
}

// A local source is kept as it is. A remote one is recorded as a digest, taken for SMB after the
// user name is dropped: "//user@server/share" and "//server/share" give the same record.
std::string V2SourceFilesystemIdentity::recordedMountSource(std::string_view type,
                                                            std::string_view source) {
  const Family family = familyOf(type);
  if (!isRemoteFamily(family)) return std::string(source);
  std::string named(source);
  const std::size_t slash = source.starts_with("//") ? source.find('/', 2) : std::string_view::npos;
  if (family == Family::smb && slash != std::string_view::npos) {
    named = "//" + std::string(smbServerOf(source.substr(2, slash - 2))) +
            std::string(source.substr(slash));
  }
  return std::string(kRemoteSourcePrefix) + hash(asBytes(named));
}

bool V2SourceFilesystemIdentity::matches(std::string_view sourceClass,
                                         std::string_view filesystem) {
  const Family family = familyOf(filesystem);
  // Both classes match any local family; whether the disk is external is not tested here.
  if (sourceClass == "LOCAL_APFS" || sourceClass == "LOCAL_APFS_EXTERNAL") {
    return family == Family::local;
  }
  if (sourceClass == "LOCAL_HFS") return family == Family::hfs;
  if (sourceClass == "REMOTE_SMB") return family == Family::smb;
  if (sourceClass == "REMOTE_NFS") return family == Family::nfs;
  return false;
}

// Compares text on component borders: "/mnt/a" holds "/mnt/a" and "/mnt/a/b" but not "/mnt/ab".
// Nothing is resolved, so ".." counts as an ordinary name.
bool V2SourceFilesystemIdentity::contains(std::string_view path, std::string_view mountPoint) {
  if (mountPoint.empty() || mountPoint.front() != '/') return false;
  if (path == mountPoint) return true;
  // The root needs its own case, because the general test would look for a second slash at index
  // 1.
  if (mountPoint == "/") return path.starts_with("/");
  return path.size() > mountPoint.size() && path.starts_with(mountPoint) &&
         path[mountPoint.size()] == '/';
}

std::string V2SourceFilesystemIdentity::hash(ByteView bytes) { return sha256Hex(bytes); }

// Holds the names sourceClass can return apart from "UNKNOWN". matches compares with the same
// strings, so the three must change together.
const std::set<std::string>& V2SourceFilesystemIdentity::classes() {
  static const std::set<std::string> kClasses = {"LOCAL_APFS", "LOCAL_APFS_EXTERNAL", "LOCAL_HFS",
                                                 "REMOTE_SMB", "REMOTE_NFS"};
  return kClasses;
}

bool V2SourceFilesystemIdentity::remote() const { return isRemoteFamily(familyOf(filesystem)); }

std::string V2SourceFilesystemIdentity::sourceClass() const {
  switch (familyOf(filesystem)) {
    case Family::local: return external ? "LOCAL_APFS_EXTERNAL" : "LOCAL_APFS";
    case Family::hfs: return "LOCAL_HFS";
    case Family::smb: return "REMOTE_SMB";
    case Family::nfs: return "REMOTE_NFS";
    case Family::other: return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string V2SourceFilesystemIdentity::fsidHex() const { return lowerHex(fsid); }

Json V2SourceFilesystemIdentity::anchor() const {
  Json object = {{"filesystem_type", filesystem},
                 {"mount_point", mountPoint},
                 {"mount_source", mountSource},
                 {"st_dev", device},
                 {"st_ino", inode},
                 {"st_mode", mode}};
  // An identity from observeOpened carries this field, since validate refuses the type "apfs"
  // before an identity is built.
  if (filesystem != "apfs") object["fsid_hex"] = fsidHex();
  return object;
}

Json V2SourceFilesystemIdentity::selection() const {
  Json object = anchor();
  // Set whatever the type, so a selection has the id even where the anchor leaves it out.
  object["fsid_hex"] = fsidHex();
  object["source_class"] = sourceClass();
  return object;
}

std::string V2SourceFilesystemIdentity::selectionDigest() const {
  // The canonical form fixes how the object is written, so equal selections give equal digests.
  return hash(asBytes(canonicalJson(selection(), CanonicalForm::targetToken)));
}

std::optional<V2MountTableEntry> mountTableEntry(std::string_view mountInfo,
                                                 std::uint64_t mountID) {
  return findMountTableEntry(mountInfo, mountID);
}

bool isExternalBlockDevice(std::string_view sysfsRoot, dev_t device) {
  const auto root = realPath(std::string(sysfsRoot));
  const auto disk =
      realPath(std::string(sysfsRoot) + "/dev/block/" + std::to_string(::major(device)) + ":" +
               std::to_string(::minor(device)));
  // Anything that cannot be resolved, or that lands outside the devices tree, counts as not
  // external.
  if (!root || !disk || !disk->starts_with(*root + "/devices/")) return false;
  // A partition's removable flag is kept by the whole disk above it.
  const std::string wholeDisk = hasAttribute(*disk, "partition") ? parentOf(*disk) : *disk;
  if (readSysfsValue(AT_FDCWD, (wholeDisk + "/removable").c_str()) == "1") return true;
  const std::string devices = *root + "/devices";
  // A USB disk may report itself as not removable, so the climb looks for a parent with idVendor,
  // a file sysfs gives to USB devices. It stops at the devices folder itself.
  for (std::string directory = wholeDisk; directory.size() > devices.size();
       directory = parentOf(directory)) {
    if (hasAttribute(directory, "idVendor")) return true;
  }
  return false;
}

}  // namespace morve
