/*
 * Checks how the identity of a source folder's filesystem is observed, judged, compared and
 * written down. Some tests observe real folders; others pass made-up mount facts, mount table text
 * or a fake sysfs tree straight to the functions that judge them, so those results do not depend
 * on the host. Observation yields an Identity, from which the source class, the anchor, the
 * selection and its digest are derived. Refusals are compared by reason code through reasonOf,
 * where an empty string means that the operation passed.
 */
#include "core/source/filesystem_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/source/source_tree.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using testing::SourceTree;
using testing::TemporaryFolder;
using Identity = V2SourceFilesystemIdentity;
using Code = V2SourceIdentityErrorCode;
namespace fs = std::filesystem;

// The reason code an operation fails with, or "" when it passes.
template <typename Operation>
std::string reasonOf(Operation&& operation) {
  // Catches just the identity error; an exception of another type escapes and fails the test
  // instead of passing for a reason code.
  try {
    operation();
    return "";
  } catch (const V2SourceIdentityError& error) {
    return error.what();
  }
}

std::string reason(Code code) { return name(code); }

TEST(SourceFilesystemIdentity, ObservesFolderOnTheRootDiskAsLocalClass) {
  SourceTree tree;
  MORVE_REQUIRE_SOURCE_TREE(tree);
  const Identity identity = Identity::observe(tree.base());

  // An independent reading of the same folder, against which the observed fields are compared.
  struct stat status {};
  ASSERT_EQ(::lstat(tree.base().c_str(), &status), 0);
  EXPECT_EQ(identity.device, sourceDeviceNumber(status.st_dev));
  EXPECT_EQ(identity.device, static_cast<std::uint64_t>(status.st_dev));
  EXPECT_EQ(identity.inode, status.st_ino);
  // The whole mode is kept, file type bits included, and not just the permissions.
  EXPECT_EQ(identity.mode, status.st_mode);
  EXPECT_EQ(identity.fsid.size(), 8u);
  EXPECT_TRUE(identity.mountSource.starts_with("/dev/")) << identity.mountSource;
  EXPECT_TRUE(Identity::contains(tree.base(), identity.mountPoint));
  EXPECT_FALSE(identity.remote());
  // Either class is right, because it depends on whether the disk of the machine running the test
  // counts as external.
  EXPECT_TRUE(identity.sourceClass() == "LOCAL_APFS" ||
              identity.sourceClass() == "LOCAL_APFS_EXTERNAL");
  EXPECT_TRUE(Identity::matches("LOCAL_APFS", identity.filesystem));
  EXPECT_EQ(identity.anchor().size(), 7u);
  // The selection has one member more than the anchor.
  EXPECT_EQ(identity.selection().size(), 8u);
  EXPECT_EQ(Identity::observe(tree.base()), identity);
}

TEST(SourceFilesystemIdentity, RefusesEverythingThatIsNoFolderAsUnavailable) {
  SourceTree tree;
  MORVE_REQUIRE_SOURCE_TREE(tree);
  tree.makeFile("file");
  // The link points to a real folder, so following it would succeed; the refusal shows that the
  // last component must itself be a folder.
  fs::create_directory_symlink(tree.base(), tree.at("link"));
  ASSERT_EQ(::mkfifo(tree.at("fifo").c_str(), 0600), 0);

  // The explicit length 6 keeps the zero byte inside the string. Read as a C string it would end
  // at "/tmp", which normally exists, so the path must be judged by its full length.
  for (const std::string& path :
       {std::string("relative/path"), std::string(), std::string("/tmp\0x", 6), tree.at("file"),
        tree.at("link"), tree.at("fifo"), tree.at("missing")}) {
    EXPECT_EQ(reasonOf([&] { Identity::observe(path); }), reason(Code::unavailable)) << path;
  }
}

TEST(SourceFilesystemIdentity, RefusesMemoryAndKernelFilesystemsAsUnsupported) {
  EXPECT_EQ(reasonOf([] { Identity::observe("/proc"); }), reason(Code::unknownFilesystem));
  // Looked up only after /proc was checked, so a host without tmpfs still runs that part before
  // the skip.
  const std::string tmpfs = testing::tmpfsFolder();
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs mount on this host";
  EXPECT_EQ(reasonOf([&] { Identity::observe(tmpfs); }), reason(Code::unknownFilesystem));
}

// One row of facts about a mount. Rows are filled by position, so the order of the fields matters:
// `path` is the chosen folder, `point` the place where the mount sits and `source` the device or
// share behind it.
struct MountFacts {
  const char* label;
  std::string type;
  bool local;
  std::string path;
  std::string point;
  std::string source;
  std::string expected;  // reason code, or "" to pass
};

TEST(SourceFilesystemIdentity, JudgesMountFactsAsTheClassTableSays) {
  const std::string ok;
  const std::string invalid = reason(Code::invalidMount);
  const std::string unsafe = reason(Code::unsafeEndpoint);
  const std::string unknown = reason(Code::unknownFilesystem);
  // The reason depends on the family of the type. A known local type needs the local flag and a
  // source below /dev/, otherwise the mount is invalid. A network type must not have the flag,
  // must hold the path and must name a usable literal address, otherwise the endpoint is unsafe.
  // Another type is unknown whatever its source, as the vfat row shows. The address rows probe the
  // edges of ranges: fe80 to febf is link-local and fec0 is not, and a first number of 223 passes
  // where 224 fails.
  const std::vector<MountFacts> cases = {
      {"ext4 from a device", "ext4", true, "/data/dcp", "/data", "/dev/sda1", ok},
      {"xfs", "xfs", true, "/x", "/", "/dev/nvme0n1p2", ok},
      {"btrfs", "btrfs", true, "/x", "/", "/dev/sdb2", ok},
      {"f2fs", "f2fs", true, "/x", "/", "/dev/sdc1", ok},
      {"hfsplus", "hfsplus", true, "/media/mac", "/media/mac", "/dev/sdd2", ok},
      {"local type without local flag", "ext4", false, "/x", "/", "/dev/sda1", invalid},
      {"local type from no device", "ext4", true, "/x", "/", "server:/x", invalid},
      {"hfsplus without local flag", "hfsplus", false, "/x", "/", "/dev/sdd2", invalid},
      {"relative mount point", "ext4", true, "/x", "x", "/dev/sda1", invalid},
      {"empty mount source", "ext4", true, "/x", "/", "", invalid},
      {"vfat from a device", "vfat", true, "/media/stick", "/media/stick", "/dev/sdb1", unknown},
      {"tmpfs", "tmpfs", false, "/dev/shm", "/dev/shm", "tmpfs", unknown},
      {"apfs is not a type of this host", "apfs", true, "/x", "/", "/dev/disk3s1", unknown},
      {"smb share", "cifs", false, "/mnt/s/dcp", "/mnt/s", "//192.0.2.10/share", ok},
      {"smb3 with a user", "smb3", false, "/mnt/s", "/mnt/s", "//alice@192.0.2.10/share", ok},
      {"smb with local flag", "cifs", true, "/mnt/s", "/mnt/s", "//192.0.2.10/share", unsafe},
      {"smb path outside mount", "cifs", false, "/mnt/other", "/mnt/s", "//192.0.2.10/share",
       unsafe},
      {"smb without share", "cifs", false, "/mnt/s", "/mnt/s", "//192.0.2.10", unsafe},
      {"smb with bare trailing slash", "cifs", false, "/mnt/s", "/mnt/s", "//192.0.2.10/", unsafe},
      {"smb by host name", "cifs", false, "/mnt/s", "/mnt/s", "//fileserver/share", unsafe},
      {"smb on loopback", "cifs", false, "/mnt/s", "/mnt/s", "//127.0.0.1/share", unsafe},
      {"nfs share", "nfs", false, "/mnt/n", "/mnt/n", "192.0.2.20:/export", ok},
      {"nfs4 on ipv6", "nfs4", false, "/mnt/n", "/mnt/n", "[2001:db8::20]:/export", ok},
      {"nfs by host name", "nfs", false, "/mnt/n", "/mnt/n", "filer:/export", unsafe},
      {"nfs without separator", "nfs", false, "/mnt/n", "/mnt/n", "192.0.2.20", unsafe},
      {"nfs with local flag", "nfs", true, "/mnt/n", "/mnt/n", "192.0.2.20:/export", unsafe},
      {"nfs unspecified", "nfs", false, "/mnt/n", "/mnt/n", "0.0.0.0:/e", unsafe},
      {"nfs ipv6 unspecified", "nfs", false, "/mnt/n", "/mnt/n", "[::]:/e", unsafe},
      {"nfs ipv6 loopback", "nfs", false, "/mnt/n", "/mnt/n", "[::1]:/e", unsafe},
      {"nfs loopback block", "nfs", false, "/mnt/n", "/mnt/n", "127.8.9.10:/e", unsafe},
      {"nfs mapped loopback", "nfs", false, "/mnt/n", "/mnt/n", "[::ffff:127.0.0.1]:/e", unsafe},
      {"nfs ipv4 link-local", "nfs", false, "/mnt/n", "/mnt/n", "169.254.1.1:/e", unsafe},
      {"nfs fe80 link-local", "nfs", false, "/mnt/n", "/mnt/n", "[fe80::1]:/e", unsafe},
      {"nfs fe90 link-local", "nfs", false, "/mnt/n", "/mnt/n", "[fe90::1]:/e", unsafe},
      {"nfs febf link-local", "nfs", false, "/mnt/n", "/mnt/n", "[febf::1]:/e", unsafe},
      {"nfs fec0 is no link-local", "nfs", false, "/mnt/n", "/mnt/n", "[fec0::1]:/e", ok},
      {"nfs link-local with scope", "nfs", false, "/mnt/n", "/mnt/n", "[fe80::1%eth0]:/e", unsafe},
      {"nfs ipv6 multicast", "nfs", false, "/mnt/n", "/mnt/n", "[ff02::1]:/e", unsafe},
      {"nfs first number 223", "nfs", false, "/mnt/n", "/mnt/n", "223.1.2.3:/e", ok},
      {"nfs first number 224", "nfs", false, "/mnt/n", "/mnt/n", "224.1.2.3:/e", unsafe},
      {"nfs first number 255", "nfs", false, "/mnt/n", "/mnt/n", "255.255.255.255:/e", unsafe},
      {"nfs own address", "nfs", false, "/mnt/n", "/mnt/n", "192.0.2.99:/e", unsafe},
  };
  const std::set<std::string> ownAddresses = {"192.0.2.99", "::1", "127.0.0.1"};
  for (const MountFacts& facts : cases) {
    // The label is printed on failure, since the loop itself would not tell which row failed.
    EXPECT_EQ(reasonOf([&] {
                Identity::validate(facts.type, facts.local, facts.path, facts.point, facts.source,
                                   ownAddresses);
              }),
              facts.expected)
        << facts.label;
  }
}

// The same mount is judged twice and only the set of own addresses differs, so the verdict follows
// from that set.
TEST(SourceFilesystemIdentity, AcceptsAServerOnceNoInterfaceCarriesIt) {
  const auto validate = [](const std::set<std::string>& own) {
    return reasonOf(
        [&] { Identity::validate("nfs", false, "/mnt/n", "/mnt/n", "198.51.100.7:/e", own); });
  };
  EXPECT_EQ(validate({"198.51.100.7"}), reason(Code::unsafeEndpoint));
  EXPECT_EQ(validate({"198.51.100.8"}), "");
}

TEST(SourceFilesystemIdentity, FindsTheServerHostInAMountSource) {
  struct Case {
    std::string source;
    std::string type;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"//192.0.2.1/share/sub", "cifs", "192.0.2.1"},
      {"//bob@192.0.2.1/share", "cifs", "192.0.2.1"},
      {"//a@b@192.0.2.1/share", "cifs", "192.0.2.1"},
      {"//[2001:db8::1]/share", "smb3", "2001:db8::1"},
      {"/192.0.2.1/share", "cifs", std::nullopt},
      {"//@/share", "cifs", std::nullopt},
      {"[2001:db8::1]:/export", "nfs", "2001:db8::1"},
      {"[2001:db8::1]x:/export", "nfs", "[2001:db8::1]x"},
      {"[2001:db8::1]:x:/export", "nfs", "[2001:db8::1]:x"},
      {"192.0.2.1:/export", "nfs4", "192.0.2.1"},
      {":/export", "nfs", std::nullopt},
      {"[fe80::1%en0]:/export", "nfs", std::nullopt},
  };
  for (const Case& c : cases) {
    // Stays empty when endpoint() throws, so std::nullopt in the table stands for a refusal, whose
    // code is checked in the handler.
    std::optional<std::string> host;
    try {
      host = Identity::endpoint(c.source, c.type);
    } catch (const V2SourceIdentityError& error) {
      EXPECT_EQ(error.code(), Code::unsafeEndpoint);
    }
    EXPECT_EQ(host, c.host) << c.source;
  }
}

// One spelling per address lets addresses be compared as strings: an IPv6 address is lowercased
// and shortened, and an IPv4 address mapped into IPv6 becomes plain IPv4.
TEST(SourceFilesystemIdentity, WritesLiteralAddressesInNormalForm) {
  EXPECT_EQ(Identity::numeric("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(Identity::numeric("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(Identity::numeric("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(Identity::numeric("fileserver"), std::nullopt);
  // Eleven characters: the nine of the address, a zero byte and an x. Stopping at the zero byte
  // would wrongly accept it.
  EXPECT_EQ(Identity::numeric(std::string("192.0.2.1\0x", 11)), std::nullopt);
  // A leading zero is refused, as some parsers read such a number as octal.
  EXPECT_EQ(Identity::numeric("01.2.3.4"), std::nullopt);
}

TEST(SourceFilesystemIdentity, ListsTheHostsOwnAddressesLoopbackIncluded) {
  const std::set<std::string> addresses = Identity::localAddresses();
  EXPECT_TRUE(addresses.contains("127.0.0.1") || addresses.contains("::1"));
  for (const std::string& address : addresses) {
    EXPECT_EQ(address.find('%'), std::string::npos) << address;
    // The addresses are already in the form that numeric() writes, without a scope after '%', so a
    // normalised server address can be looked up in this set directly.
    EXPECT_EQ(Identity::numeric(address), address);
  }
}

TEST(SourceFilesystemIdentity, RecordsNetworkSourcesOnlyAsDigestsWithoutUserNames) {
  const std::string plain = Identity::recordedMountSource("cifs", "//192.0.2.1/share");
  EXPECT_EQ(plain, "remote-sha256:" + sha256Hex(std::string_view("//192.0.2.1/share")));
  // 14 characters of prefix and 64 hex digits of SHA-256.
  EXPECT_EQ(plain.size(), 78u);
  // The user name is removed before hashing, so the same share mounted by another user gives the
  // same record.
  EXPECT_EQ(Identity::recordedMountSource("smb3", "//alice@192.0.2.1/share"), plain);
  EXPECT_EQ(Identity::recordedMountSource("nfs", "192.0.2.1:/e"),
            "remote-sha256:" + sha256Hex(std::string_view("192.0.2.1:/e")));
  EXPECT_EQ(Identity::recordedMountSource("ext4", "/dev/sda1"), "/dev/sda1");
}

// The match must end at a component boundary: "/mnt/shared" starts with the characters of
// "/mnt/share" but lies outside it. The root folder contains every absolute path tried here, while
// a relative or empty mount point contains nothing.
TEST(SourceFilesystemIdentity, ContainsByPathComponents) {
  EXPECT_TRUE(Identity::contains("/anything/at/all", "/"));
  EXPECT_TRUE(Identity::contains("/", "/"));
  EXPECT_TRUE(Identity::contains("/mnt/share", "/mnt/share"));
  EXPECT_TRUE(Identity::contains("/mnt/share/dcp", "/mnt/share"));
  EXPECT_FALSE(Identity::contains("/mnt/shared", "/mnt/share"));
  EXPECT_FALSE(Identity::contains("/mnt", "/mnt/share"));
  EXPECT_FALSE(Identity::contains("/mnt/share", "mnt"));
  EXPECT_FALSE(Identity::contains("/mnt/share", ""));
}

// A filesystem type cannot show whether a disk is external, so ext4 fits both LOCAL_APFS and
// LOCAL_APFS_EXTERNAL. Class names are compared with their case, and UNKNOWN fits nothing, not
// even a type that is itself unknown.
TEST(SourceFilesystemIdentity, MatchesDeclaredClassesByFilesystemFamily) {
  EXPECT_TRUE(Identity::matches("LOCAL_APFS", "ext4"));
  EXPECT_TRUE(Identity::matches("LOCAL_APFS_EXTERNAL", "ext4"));
  EXPECT_TRUE(Identity::matches("LOCAL_APFS_EXTERNAL", "xfs"));
  EXPECT_TRUE(Identity::matches("LOCAL_HFS", "hfsplus"));
  EXPECT_TRUE(Identity::matches("REMOTE_SMB", "cifs"));
  EXPECT_TRUE(Identity::matches("REMOTE_SMB", "smb3"));
  EXPECT_TRUE(Identity::matches("REMOTE_NFS", "nfs4"));
  EXPECT_FALSE(Identity::matches("LOCAL_HFS", "ext4"));
  EXPECT_FALSE(Identity::matches("REMOTE_NFS", "cifs"));
  EXPECT_FALSE(Identity::matches("UNKNOWN", "tmpfs"));
  EXPECT_FALSE(Identity::matches("UNKNOWN", "ext4"));
  EXPECT_FALSE(Identity::matches("local_apfs", "ext4"));
  EXPECT_EQ(Identity::classes().size(), 5u);
  EXPECT_FALSE(Identity::classes().contains("UNKNOWN"));
}

TEST(SourceFilesystemIdentity, ReasonCodesAreTheTextFormBothWays) {
  // Listed by hand, so a new code has to be added here to be covered by the round trip.
  for (const Code code : {Code::unavailable, Code::unknownFilesystem, Code::invalidMount,
                          Code::unsafeEndpoint, Code::changed, Code::continuity}) {
    EXPECT_EQ(sourceIdentityErrorFromReasonCode(name(code)), code);
    EXPECT_STREQ(V2SourceIdentityError(code).what(), name(code));
  }
  // The enumerator's name is not its reason code, so it does not parse.
  EXPECT_EQ(sourceIdentityErrorFromReasonCode("unavailable"), std::nullopt);
  EXPECT_STREQ(name(Code::changed), "SOURCE_ROOT_OR_MOUNT_IDENTITY_DRIFT");
}

// Fills in an identity without touching the disk, so a type such as apfs, which this host does not
// accept from a mount, can be tested too. `external` keeps its default.
Identity sampleIdentity(std::string filesystem) {
  Identity identity;
  identity.filesystem = std::move(filesystem);
  identity.mountPoint = "/media/dcp";
  identity.mountSource = "/dev/sdb1";
  identity.device = 2065;
  identity.inode = 2;
  // Octal for a folder with permissions 755; in decimal it is 16877, the form that appears in the
  // digested JSON.
  identity.mode = 040755;
  identity.fsid = {0x01, 0x02, 0x03, 0x04, 0xa5, 0xb6, 0xc7, 0xd8};
  return identity;
}

TEST(SourceFilesystemIdentity, DigestsTheSelectionWithUnescapedSlashes) {
  Identity identity = sampleIdentity("ext4");
  identity.external = true;
  // The digest covers these exact bytes: keys in alphabetical order, no spaces, slashes without a
  // backslash, the mode in decimal and the fsid as hex with its leading zeros. Any change to the
  // layout changes every digest.
  const std::string expected =
      R"({"filesystem_type":"ext4","fsid_hex":"01020304a5b6c7d8","mount_point":"/media/dcp",)"
      R"("mount_source":"/dev/sdb1","source_class":"LOCAL_APFS_EXTERNAL","st_dev":2065,)"
      R"("st_ino":2,"st_mode":16877})";
  EXPECT_EQ(identity.selectionDigest(), sha256Hex(std::string_view(expected)));
  identity.external = false;
  EXPECT_EQ(identity.selection()["source_class"], "LOCAL_APFS");
}

// For apfs the anchor drops the fsid and has six members instead of seven, while the selection
// still records it. Other types, such as hfsplus, keep it in the anchor.
TEST(SourceFilesystemIdentity, LeavesTheFsidOutOfAnApfsAnchorOnly) {
  EXPECT_FALSE(sampleIdentity("apfs").anchor().contains("fsid_hex"));
  EXPECT_EQ(sampleIdentity("apfs").anchor().size(), 6u);
  EXPECT_TRUE(sampleIdentity("apfs").selection().contains("fsid_hex"));
  EXPECT_EQ(sampleIdentity("hfsplus").anchor()["fsid_hex"], "01020304a5b6c7d8");
  EXPECT_EQ(sampleIdentity("hfsplus").sourceClass(), "LOCAL_HFS");
  EXPECT_EQ(sampleIdentity("nfs4").sourceClass(), "REMOTE_NFS");
  EXPECT_EQ(sampleIdentity("vfat").sourceClass(), "UNKNOWN");
}

TEST(SourceFilesystemIdentity, ComparesTheObservedFieldsOnly) {
  Identity a = sampleIdentity("ext4");
  Identity b = a;
  // Equality ignores this flag although the source class depends on it, so two equal identities
  // can still have different selection digests.
  b.external = true;
  EXPECT_EQ(a, b);
  // Flips one bit, 0xd8 to 0xd9, which is enough to make the identities differ.
  b.fsid.back() ^= 1;
  EXPECT_NE(a, b);
}

TEST(MountTable, FindsTheEntryOfAMountIdAndUndoesEscapes) {
  // Row 31 has two optional fields before the lone hyphen and row 32 has none, so the type and
  // source must be found from the hyphen and not by counting columns. Row 33 lacks the hyphen.
  // Spaces and backslashes are written in octal, as \040 and \134.
  const std::string mountInfo =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "31 1 8:17 / /media/My\\040Disk rw shared:5 master:1 - ext4 /dev/sdb1 rw\n"
      "32 1 0:50 / /mnt/s rw - cifs //192.0.2.1/a\\134b rw,addr=192.0.2.1\n"
      "33 1 0:51 / /broken rw ext4 /dev/sdc1 rw\n";
  const auto disk = mountTableEntry(mountInfo, 31);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->mountPoint, "/media/My Disk");
  EXPECT_EQ(disk->filesystemType, "ext4");
  EXPECT_EQ(disk->source, "/dev/sdb1");
  EXPECT_EQ(disk->device, makedev(8, 17));
  EXPECT_EQ(mountTableEntry(mountInfo, 32)->source, "//192.0.2.1/a\\b");
  EXPECT_EQ(mountTableEntry(mountInfo, 33), std::nullopt);
  EXPECT_EQ(mountTableEntry(mountInfo, 34), std::nullopt);
  // The id is compared as a whole number, so 2 does not match the row of mount 22.
  EXPECT_EQ(mountTableEntry(mountInfo, 2), std::nullopt);
}

// A sysfs tree holding one disk at `devicePath` (below devices/), reached
// from dev/block/<major:minor>.
class SysfsTree {
 public:
  SysfsTree() { fs::create_directories(root_ / "dev/block"); }

  std::string root() const { return root_.string(); }

  // Creates the disk's folder with its "removable" attribute and the link by device number, and
  // returns the folder so that a partition can be placed inside it.
  fs::path addDisk(dev_t device, const std::string& devicePath, const char* removable) const {
    const fs::path disk = root_ / "devices" / devicePath;
    fs::create_directories(disk);
    std::ofstream(disk / "removable") << removable << "\n";
    link(device, disk);
    return disk;
  }
  // The link is named by major and minor number, so makedev(8, 16) is found as dev/block/8:16.
  void link(dev_t device, const fs::path& target) const {
    fs::create_directory_symlink(
        target, root_ / "dev/block" /
                    (std::to_string(major(device)) + ":" + std::to_string(minor(device))));
  }
  // The folder must already exist, since opening a file for writing creates no folders; addDisk
  // has to come first.
  void mark(const std::string& devicePath, const char* attribute) const {
    std::ofstream(root_ / "devices" / devicePath / attribute) << "1d6b\n";
  }

 private:
  const TemporaryFolder root_{"morve-sysfs"};
};

TEST(ExternalDisk, IsAUsbAttachedOrRemovableDisk) {
  SysfsTree sysfs;
  const std::string usbStick = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb";
  sysfs.addDisk(makedev(8, 16), usbStick, "0");
  // The attribute sits several levels above the disk's own folder, so it is found only by climbing
  // the device path. The disk says it is not removable, and this alone makes it external.
  sysfs.mark("pci0000:00/0000:00:14.0/usb2/2-1", "idVendor");
  const fs::path card = sysfs.addDisk(makedev(179, 0), "platform/mmc0/block/mmcblk0", "1");
  fs::create_directories(card / "mmcblk0p1");
  // A partition has no "removable" attribute here, so the answer for 179:1 has to come from the
  // disk folder around it.
  std::ofstream(card / "mmcblk0p1/partition") << "1\n";
  sysfs.link(makedev(179, 1), card / "mmcblk0p1");
  sysfs.addDisk(makedev(254, 0), "pci0000:00/0000:00:02.0/virtio1/block/vda", "0");
  sysfs.addDisk(makedev(7, 0), "virtual/block/loop0", "0");

  EXPECT_TRUE(isExternalBlockDevice(sysfs.root(), makedev(8, 16)));
  EXPECT_TRUE(isExternalBlockDevice(sysfs.root(), makedev(179, 0)));
  EXPECT_TRUE(isExternalBlockDevice(sysfs.root(), makedev(179, 1)));
  EXPECT_FALSE(isExternalBlockDevice(sysfs.root(), makedev(254, 0)));
  EXPECT_FALSE(isExternalBlockDevice(sysfs.root(), makedev(7, 0)));
  // A device without a link, like a sysfs root that does not exist, gives "not external" and not
  // an error.
  EXPECT_FALSE(isExternalBlockDevice(sysfs.root(), makedev(8, 32)));
  EXPECT_FALSE(isExternalBlockDevice(sysfs.root() + "/missing", makedev(8, 16)));
}

// The block device behind the mount that holds `path`, as observation finds it.
std::optional<dev_t> blockDeviceHolding(const std::string& path) {
  struct statx facts {};
  // The mount id from statx is the first field of a mountinfo row, which picks the right mount
  // even when several have the same device.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &facts) != 0) return {};
  std::ifstream stream("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(stream)), {});
  const auto entry = mountTableEntry(text, facts.stx_mnt_id);
  if (!entry) return {};
  struct stat node {};
  // The number of the device node is preferred, because some filesystems, btrfs among them, show a
  // number in the mount table that belongs to no disk. The table's number serves when the source
  // is not a block device.
  if (::stat(entry->source.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) return node.st_rdev;
  return entry->device;
}

TEST(SourceFilesystemIdentity, ClassesAFolderOnAUsbDiskAsExternal) {
  SourceTree tree;
  MORVE_REQUIRE_SOURCE_TREE(tree);
  const auto device = blockDeviceHolding(tree.base());
  ASSERT_TRUE(device);
  SysfsTree sysfs;
  // Registers the real device number of the tree's disk in a fake sysfs as a USB disk, so a real
  // folder can be seen as external on any host.
  sysfs.addDisk(*device, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host3/block/sdz", "0");
  sysfs.mark("pci0000:00/0000:00:14.0/usb1/1-2", "idVendor");

  const Identity external = Identity::observe(tree.base(), {.sysfs = sysfs.root()});
  EXPECT_EQ(external.sourceClass(), "LOCAL_APFS_EXTERNAL");
  EXPECT_TRUE(Identity::matches("LOCAL_APFS_EXTERNAL", external.filesystem));
  EXPECT_TRUE(Identity::matches("LOCAL_APFS", external.filesystem));
  // The second observation uses the host's own sysfs and may give another class, yet the two are
  // equal because the external flag is left out of the comparison.
  EXPECT_EQ(external, Identity::observe(tree.base()));
}

}  // namespace
}  // namespace morve
