/*
 * Checks how a USB disk is described as a v2_phaseb_target_observation record, how such records
 * are validated and compared, and how the IDs and sysfs text behind them are derived. The first
 * part works on plain values and on records mutated from goodRecord(), so it needs no device. The
 * second part lays a FakeUsbDisk tree over a real loop device, changes files in it and observes it
 * through roots that point into the tree. Both parts expect the same ID constants. The loop device
 * is shared by the whole ObserveUsbDisk suite, while the tree is rebuilt for each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/native/native.h"
#include "core/native/registry_ids.h"
#include "core/native/sysfs_reader.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/usb_drive_label.h"
#include "platform/testing/privileged.h"

namespace {

namespace fs = std::filesystem;
using morve::testing::FakeUsbDisk;
using morve::testing::LoopDevice;

// 64 MiB is 131072 sectors of 512 bytes. Cases below that write a sector count into sysfs are
// measured against this number, for example 131071 as one sector short.
constexpr std::uint64_t kLoopBytes = 64ull << 20;
constexpr const char* kFixtureBootId = FakeUsbDisk::kBootId;
// SHA-256 of FakeUsbDisk::kSerial and the IDs derived from the fixture's boot ID,
// disk sequence 42 (and 43), bus 2 and device 5, computed independently.
constexpr const char* kSerialDigest =
    "ce0eaa49211b03f2bb4aeba0cb298ee4b69e0b0eee621cea3a59c8f2cda8688d";
// These are literals rather than calls to the derivation functions, so a change in the derivation
// shows up as a failure instead of altering both sides of a comparison. The values for 43 serve
// the test that re-attaches the disk under the next disk sequence.
constexpr std::uint64_t kMediaId42 = 0x427c51098b69ece4;
constexpr std::uint64_t kFirstPartitionId42 = 0x075504a2ed34e78d;
constexpr std::uint64_t kSecondPartitionId42 = 0x5dbf6d0b3c4f86b7;
constexpr std::uint64_t kMediaId43 = 0x9575fec7bc511495;
constexpr std::uint64_t kFirstPartitionId43 = 0x8de349454673cd76;
constexpr std::uint64_t kUsbId = 0x0c3e14962f3a1102;
// Bus 2, hub port 1, stick on the hub's port 4.
constexpr std::uint64_t kStickLocation = 0x0201040000000000;

// ---------------------------------------------------------------------------
// Derived identities and sysfs text forms (no devices needed)

TEST(RegistryIds, MatchKnownDerivations) {
  // A partition ID is derived from the media ID and the partition number, not from the boot ID
  // directly. A new media ID therefore changes the IDs of the partitions as well, which the
  // re-attachment test relies on.
  EXPECT_EQ(morve::mediaRegistryId(kFixtureBootId, 42), kMediaId42);
  EXPECT_EQ(morve::mediaRegistryId(kFixtureBootId, 43), kMediaId43);
  EXPECT_EQ(morve::partitionRegistryId(kMediaId42, 1), kFirstPartitionId42);
  EXPECT_EQ(morve::partitionRegistryId(kMediaId42, 2), kSecondPartitionId42);
  EXPECT_EQ(morve::usbRegistryId(kFixtureBootId, 2, 5), kUsbId);
}

// An ID has to stand for one attachment in one boot, so changing a single input must change the
// result: the boot ID for media, the bus or the device number for the USB device.
TEST(RegistryIds, ChangeWithEveryAttachmentFact) {
  const std::uint64_t media = morve::mediaRegistryId(kFixtureBootId, 42);
  EXPECT_NE(media, morve::mediaRegistryId("1f6e3d2c-1b2a-4938-8a7b-6c5d4e3f2a1b", 42));
  EXPECT_NE(morve::usbRegistryId(kFixtureBootId, 2, 5), morve::usbRegistryId(kFixtureBootId, 2, 6));
  EXPECT_NE(morve::usbRegistryId(kFixtureBootId, 2, 5), morve::usbRegistryId(kFixtureBootId, 3, 5));
  // Fields are separated, so "2","15" and "21","5" are different devices.
  EXPECT_NE(morve::usbRegistryId(kFixtureBootId, 2, 15),
            morve::usbRegistryId(kFixtureBootId, 21, 5));
}

// The ID is the first eight digest bytes read big-endian: 0x02 in byte 7 gives 2, and 0x80 in byte
// 0 then adds the top bit. Byte 8 lies outside the prefix, so its 0xff changes nothing. An
// all-zero prefix maps to 1 because record validation treats an ID of 0 as missing.
TEST(RegistryIds, ZeroDigestPrefixBecomesOne) {
  morve::Sha256Digest digest{};
  EXPECT_EQ(morve::registryIdFromDigest(digest), 1u);
  digest[7] = 0x02;
  digest[8] = 0xff;
  EXPECT_EQ(morve::registryIdFromDigest(digest), 2u);
  digest[0] = 0x80;
  EXPECT_EQ(morve::registryIdFromDigest(digest), 0x8000000000000002u);
}

// The bus takes the top byte and the ports follow downwards, with unused low bytes left at zero:
// bus 2 with ports 1 and 4 gives 02 01 04 and five zero bytes. Seven ports fill the 64 bits
// exactly, so an eighth cannot be held. Zero is the failure value, returned for a bus of 0 or
// above 255, for an empty or too long port list and for a port of 0.
TEST(UsbLocation, PacksBusAndPortsFromTheTop) {
  const struct {
    std::uint64_t bus;
    std::vector<std::uint8_t> ports;
    std::uint64_t expected;
  } cases[] = {
      {2, {1}, 0x0201000000000000},
      {2, {1, 4}, kStickLocation},
      {255, {255, 1, 2, 3, 4, 5, 6}, 0xffff010203040506},
      {1, {3, 2}, 0x0103020000000000},
      {0, {1}, 0},
      {256, {1}, 0},
      {2, {}, 0},
      {2, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {2, {1, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(morve::usbLocationId(c.bus, c.ports), c.expected) << c.bus << " " << c.ports.size();
  }
  // A different port on the same hub is a different location.
  EXPECT_NE(morve::usbLocationId(2, std::vector<std::uint8_t>{1, 3}), kStickLocation);
}

// A port path is one to seven decimal numbers from 1 to 255 joined by single dots. Port 0 has to
// be refused because in a packed location a zero byte means that no further port follows.
TEST(SysfsText, UsbPortPaths) {
  using Ports = std::vector<std::uint8_t>;
  // A one-element brace list needs no extra parentheses here. The lists below do, since the
  // preprocessor would otherwise split the macro arguments at the commas inside the braces.
  EXPECT_EQ(morve::parseUsbPorts("1"), Ports{1});
  EXPECT_EQ(morve::parseUsbPorts("2.3"), (Ports{2, 3}));
  EXPECT_EQ(morve::parseUsbPorts("1.2.3.4.5.6.255"), (Ports{1, 2, 3, 4, 5, 6, 255}));
  for (const char* bad : {"", "0", "1.0", "256", "1.256", "1..2", ".1", "1.", "1.2.3.4.5.6.7.8",
                          "-1", "1 ", "+1", "a"}) {
    EXPECT_FALSE(morve::parseUsbPorts(bad).has_value()) << bad;
  }
}

// A device number is two plain decimal numbers around one colon, without spaces, signs or a hex
// prefix, and a part that is too large is refused rather than wrapped. A USB ID is exactly four
// hex digits in either case, and 0000 is refused because a vendor or product of 0 counts as
// missing in a record.
TEST(SysfsText, DeviceNumbersAndUsbIds) {
  EXPECT_EQ(morve::parseDeviceNumber("8:16"), makedev(8, 16));
  EXPECT_EQ(morve::parseDeviceNumber("259:1048575"), makedev(259, 1048575));
  for (const char* bad :
       {"", "8", "8:", ":16", "8:16:1", "8 :16", "8:-1", "0x8:16", "8:99999999999"}) {
    EXPECT_FALSE(morve::parseDeviceNumber(bad).has_value()) << bad;
  }
  EXPECT_EQ(morve::parseUsbId("0781"), 0x0781u);
  EXPECT_EQ(morve::parseUsbId("FfFf"), 0xffffu);
  for (const char* bad : {"0000", "781", "07811", "0x78", "07g1", ""}) {
    EXPECT_FALSE(morve::parseUsbId(bad).has_value()) << bad;
  }
}

// ---------------------------------------------------------------------------
// Records built by hand: validity, comparison, bound fields

v2_phaseb_target_observation goodRecord() {
  // Value initialisation zeroes the record, which terminates the text buffers and clears the child
  // slots beyond child_count. The two children take 32 and 31 MiB of the 64 MiB disk. Tests mutate
  // copies of this record, so it has to stay valid itself.
  v2_phaseb_target_observation record{};
  std::strcpy(record.whole_disk, "sdb");
  std::strcpy(record.usb_model, "Ultra Fit");
  std::strcpy(record.serial_sha256, kSerialDigest);
  record.media_registry_id = kMediaId42;
  record.usb_registry_id = kUsbId;
  record.usb_location_id = kStickLocation;
  record.raw_rdev = makedev(8, 16);
  record.block_rdev = makedev(8, 16);
  record.exact_bytes = kLoopBytes;
  record.logical_sector_bytes = 512;
  record.physical_sector_bytes = 4096;
  record.vendor_id = 0x0781;
  record.product_id = 0x5581;
  record.whole = record.external = record.writable = record.nonvirtual = 1;
  record.removable = 1;
  record.child_count = 2;
  record.children[0] = {"sdb1", kFirstPartitionId42, 32ull << 20};
  record.children[1] = {"sdb2", kSecondPartitionId42, 31ull << 20};
  return record;
}

using Mutation = std::function<void(v2_phaseb_target_observation&)>;

// A named change to an otherwise valid record. The name is printed on failure, since the loops
// over these tables share one assertion line.
struct NamedMutation {
  const char* name;
  Mutation change;
};

// This is the baseline for the table below: were goodRecord() itself invalid, each refusal there
// would pass for the wrong reason.
TEST(RecordValidity, GoodRecordIsValid) {
  const auto record = goodRecord();
  EXPECT_TRUE(v2_phaseb_record_valid(&record));
  EXPECT_FALSE(v2_phaseb_record_valid(nullptr));
}

TEST(RecordValidity, RefusesEveryBrokenRule) {
  // Each entry breaks a rule while the rest of the record stays good. The child names show how
  // closely a partition is tied to its disk: "sdba2" starts with "sdb" but belongs to the disk
  // sdba, so a prefix check is not enough, and "sdb02" is refused because a partition number has
  // no leading zero. Adding 256 to the size leaves it non-zero but no longer a multiple of 512.
  const NamedMutation cases[] = {
      {"partition as whole name", [](auto& r) { std::strcpy(r.whole_disk, "sdb1"); }},
      {"empty name", [](auto& r) { r.whole_disk[0] = '\0'; }},
      {"unterminated name",
       [](auto& r) {
         // The buffer is filled to its last byte with characters that a disk name may contain, so
         // it is the missing terminator that must be noticed. A check based on plain strlen would
         // read past the array.
         std::memset(r.whole_disk, 'a', sizeof r.whole_disk);
         r.whole_disk[0] = 's';
         r.whole_disk[1] = 'd';
       }},
      {"uppercase digest", [](auto& r) { r.serial_sha256[0] = 'C'; }},
      {"short digest", [](auto& r) { r.serial_sha256[63] = '\0'; }},
      {"unterminated digest", [](auto& r) { r.serial_sha256[64] = 'a'; }},
      {"empty model", [](auto& r) { r.usb_model[0] = '\0'; }},
      {"unterminated model", [](auto& r) { std::memset(r.usb_model, 'x', sizeof r.usb_model); }},
      {"no media id", [](auto& r) { r.media_registry_id = 0; }},
      {"no usb id", [](auto& r) { r.usb_registry_id = 0; }},
      {"no location", [](auto& r) { r.usb_location_id = 0; }},
      {"no raw device", [](auto& r) { r.raw_rdev = 0; }},
      {"no block device", [](auto& r) { r.block_rdev = 0; }},
      {"no size", [](auto& r) { r.exact_bytes = 0; }},
      {"size not sectors", [](auto& r) { r.exact_bytes += 256; }},
      {"4096 logical", [](auto& r) { r.logical_sector_bytes = 4096; }},
      {"no vendor", [](auto& r) { r.vendor_id = 0; }},
      {"no product", [](auto& r) { r.product_id = 0; }},
      {"not whole", [](auto& r) { r.whole = 0; }},
      {"not external", [](auto& r) { r.external = 0; }},
      {"not writable", [](auto& r) { r.writable = 0; }},
      {"virtual", [](auto& r) { r.nonvirtual = 0; }},
      {"removable 2", [](auto& r) { r.removable = 2; }},
      {"removable -1", [](auto& r) { r.removable = -1; }},
      {"25 children", [](auto& r) { r.child_count = 25; }},
      {"child of another disk", [](auto& r) { std::strcpy(r.children[1].bsd, "sdc2"); }},
      {"child of a longer name", [](auto& r) { std::strcpy(r.children[1].bsd, "sdba2"); }},
      {"child not a partition", [](auto& r) { std::strcpy(r.children[1].bsd, "sdb"); }},
      {"child with leading zero", [](auto& r) { std::strcpy(r.children[1].bsd, "sdb02"); }},
      {"child without id", [](auto& r) { r.children[1].media_registry_id = 0; }},
      {"child without size", [](auto& r) { r.children[0].exact_bytes = 0; }},
      {"duplicate child", [](auto& r) { std::strcpy(r.children[1].bsd, "sdb1"); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps an earlier fault from hiding that a later one goes
    // unnoticed.
    auto record = goodRecord();
    c.change(record);
    EXPECT_FALSE(v2_phaseb_record_valid(&record)) << c.name;
  }
}

// The physical sector size is informative: 0 means it was not reported, and even an odd value such
// as 12345 does not invalidate the record. Child slots from child_count onwards are not examined,
// so slot 5 may lack an ID while child_count is 2.
TEST(RecordValidity, PhysicalSizeAndUnusedChildrenAreFree) {
  auto record = goodRecord();
  record.physical_sector_bytes = 0;
  record.removable = 0;
  record.children[5].media_registry_id = 0;  // beyond child_count
  EXPECT_TRUE(v2_phaseb_record_valid(&record));
  record.physical_sector_bytes = 12345;
  EXPECT_TRUE(v2_phaseb_record_valid(&record));
}

// Children are matched as a set, because an observation reports them in directory order, which can
// differ between two looks at the same disk. Both argument orders are tried, as the comparison is
// not symmetric in other respects.
TEST(CompareTarget, EqualRecordsAndReorderedChildrenMatch) {
  const auto a = goodRecord();
  auto b = goodRecord();
  EXPECT_EQ(v2_phaseb_compare_target(&a, &a), V2_PHASEB_OK);
  std::swap(b.children[0], b.children[1]);
  EXPECT_EQ(v2_phaseb_compare_target(&a, &b), V2_PHASEB_OK);
  EXPECT_EQ(v2_phaseb_compare_target(&b, &a), V2_PHASEB_OK);
}

// The first argument is the reference. A physical size of 0 there means there is nothing to hold
// the other record to, whereas a reference of 4096 against a reported 0 is a real difference.
// Swapping the arguments therefore changes the result.
TEST(CompareTarget, ReferencePhysicalSizeZeroIsNotCompared) {
  auto unreported = goodRecord();
  unreported.physical_sector_bytes = 0;
  const auto reported = goodRecord();
  EXPECT_EQ(v2_phaseb_compare_target(&unreported, &reported), V2_PHASEB_OK);
  EXPECT_EQ(v2_phaseb_compare_target(&reported, &unreported), V2_PHASEB_DRIFT);
}

// For these four flags any non-zero value passes validation, so 1 and 2 mean the same and must not
// count as drift. The removable flag is different: it is limited to 0 and 1, and its value is
// compared.
TEST(CompareTarget, FlagsThatOnlyMeanQualifiedAreNotCompared) {
  const auto a = goodRecord();
  auto b = goodRecord();
  b.whole = b.external = b.writable = b.nonvirtual = 2;
  b.children[7] = {"sdb9", 9, 9};  // beyond child_count
  EXPECT_EQ(v2_phaseb_compare_target(&a, &b), V2_PHASEB_OK);
}

TEST(CompareTarget, AnyDescribedDifferenceIsDrift) {
  const NamedMutation cases[] = {
      {"name",
       [](auto& r) {
         // The children are renamed along with the disk, because "sdb1" under "sdc" would make the
         // record invalid and the comparison would report invalid input instead of drift.
         std::strcpy(r.whole_disk, "sdc");
         std::strcpy(r.children[0].bsd, "sdc1");
         std::strcpy(r.children[1].bsd, "sdc2");
       }},
      {"model", [](auto& r) { std::strcpy(r.usb_model, "Ultra Fit "); }},
      {"serial", [](auto& r) { r.serial_sha256[63] = '0'; }},
      {"media id", [](auto& r) { ++r.media_registry_id; }},
      {"usb id", [](auto& r) { ++r.usb_registry_id; }},
      {"location only", [](auto& r) { r.usb_location_id = 0x0201030000000000; }},
      {"raw device", [](auto& r) { ++r.raw_rdev; }},
      {"block device", [](auto& r) { ++r.block_rdev; }},
      {"size", [](auto& r) { r.exact_bytes += 512; }},
      {"physical", [](auto& r) { r.physical_sector_bytes = 512; }},
      {"vendor", [](auto& r) { ++r.vendor_id; }},
      {"product", [](auto& r) { ++r.product_id; }},
      {"removable", [](auto& r) { r.removable = 0; }},
      {"one child fewer", [](auto& r) { r.child_count = 1; }},
      {"one child's size", [](auto& r) { r.children[1].exact_bytes += 512; }},
      {"one child's id", [](auto& r) { ++r.children[0].media_registry_id; }},
      {"one child renamed", [](auto& r) { std::strcpy(r.children[1].bsd, "sdb3"); }},
  };
  const auto reference = goodRecord();
  for (const auto& c : cases) {
    auto changed = goodRecord();
    c.change(changed);
    // Validity is required first, since an invalid record gives V2_PHASEB_INVALID_INPUT and would
    // not show whether the changed field is compared. For the same reason the size changes in this
    // table are whole sectors of 512 bytes.
    ASSERT_TRUE(v2_phaseb_record_valid(&changed)) << c.name;
    EXPECT_EQ(v2_phaseb_compare_target(&reference, &changed), V2_PHASEB_DRIFT) << c.name;
  }
}

// Validation comes before comparison and covers both arguments. A broken record is therefore
// invalid input even when compared with itself, where a field by field comparison would find no
// difference.
TEST(CompareTarget, InvalidRecordIsInvalidInput) {
  const auto good = goodRecord();
  auto bad = goodRecord();
  bad.logical_sector_bytes = 4096;
  EXPECT_EQ(v2_phaseb_compare_target(&good, &bad), V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_compare_target(&bad, &good), V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_compare_target(&bad, &bad), V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_compare_target(nullptr, &good), V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_compare_target(&good, nullptr), V2_PHASEB_INVALID_INPUT);
}

// Holds the arguments of v2_phaseb_matches_bound_fields with defaults equal to goodRecord(), so a
// case has to state just the field it changes. The strings are owned here and outlive the c_str()
// pointers passed in check().
struct BoundFields {
  std::string bsd = "sdb";
  std::string serial = kSerialDigest;
  std::uint64_t media = kMediaId42;
  std::uint64_t usb = kUsbId;
  std::uint64_t rawDevice = makedev(8, 16);
  std::uint64_t bytes = kLoopBytes;
  std::uint32_t logical = 512;
  std::uint32_t physical = 4096;

  int32_t check(const v2_phaseb_target_observation& record) const {
    return v2_phaseb_matches_bound_fields(&record, bsd.c_str(), serial.c_str(), media, usb,
                                          rawDevice, bytes, logical, physical);
  }
};

// A well-formed bound value that differs is drift, while a malformed bound name or digest is
// invalid input. A logical size of 4096 gives drift, although the same value inside a record would
// make that record invalid. A bound physical size of 0 switches that comparison off, as it does
// for a reference record.
TEST(MatchesBoundFields, DecidesEachBoundField) {
  const struct {
    const char* name;
    std::function<void(BoundFields&)> change;
    int32_t expected;
  } cases[] = {
      {"all equal", [](BoundFields&) {}, V2_PHASEB_OK},
      {"physical not bound", [](BoundFields& f) { f.physical = 0; }, V2_PHASEB_OK},
      {"physical differs", [](BoundFields& f) { f.physical = 512; }, V2_PHASEB_DRIFT},
      {"other disk", [](BoundFields& f) { f.bsd = "sdc"; }, V2_PHASEB_DRIFT},
      {"other serial", [](BoundFields& f) { f.serial.back() = '0'; }, V2_PHASEB_DRIFT},
      {"other media", [](BoundFields& f) { ++f.media; }, V2_PHASEB_DRIFT},
      {"other usb", [](BoundFields& f) { ++f.usb; }, V2_PHASEB_DRIFT},
      {"other raw device", [](BoundFields& f) { ++f.rawDevice; }, V2_PHASEB_DRIFT},
      {"other size", [](BoundFields& f) { f.bytes -= 512; }, V2_PHASEB_DRIFT},
      {"other logical", [](BoundFields& f) { f.logical = 4096; }, V2_PHASEB_DRIFT},
      {"bound partition name", [](BoundFields& f) { f.bsd = "sdb1"; }, V2_PHASEB_INVALID_INPUT},
      {"bound empty name", [](BoundFields& f) { f.bsd = ""; }, V2_PHASEB_INVALID_INPUT},
      {"bound long name", [](BoundFields& f) { f.bsd = "sd" + std::string(40, 'b'); },
       V2_PHASEB_INVALID_INPUT},
      {"bound uppercase digest", [](BoundFields& f) { f.serial[0] = 'C'; },
       V2_PHASEB_INVALID_INPUT},
      {"bound long digest", [](BoundFields& f) { f.serial += "0"; }, V2_PHASEB_INVALID_INPUT},
  };
  const auto record = goodRecord();
  for (const auto& c : cases) {
    BoundFields fields;
    c.change(fields);
    EXPECT_EQ(fields.check(record), c.expected) << c.name;
  }
}

TEST(MatchesBoundFields, MissingOrInvalidInputs) {
  const auto good = goodRecord();
  auto bad = goodRecord();
  // The location is not among the bound fields, yet a record without one is refused: the whole
  // record is validated, not just the fields that are compared.
  bad.usb_location_id = 0;
  const BoundFields fields;
  EXPECT_EQ(fields.check(bad), V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_matches_bound_fields(nullptr, "sdb", kSerialDigest, 1, 1, 1, 512, 512, 0),
            V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_matches_bound_fields(&good, nullptr, kSerialDigest, kMediaId42, kUsbId,
                                           good.raw_rdev, kLoopBytes, 512, 0),
            V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_matches_bound_fields(&good, "sdb", nullptr, kMediaId42, kUsbId, good.raw_rdev,
                                           kLoopBytes, 512, 0),
            V2_PHASEB_INVALID_INPUT);
}

// ---------------------------------------------------------------------------
// Input checks made before any lookup

bool isAllZero(const v2_phaseb_target_observation& record) {
  // Looking at raw bytes also covers padding and unused child slots, which a check of the named
  // fields would miss. An observation that fails must therefore clear the record as a whole.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The name is checked before any path is opened, so even the call with the system's own roots
// below does not depend on the disks of the machine running the test. Partitions, full paths,
// uppercase letters and other kinds of disk are all refused as names.
TEST(ObserveTarget, RefusesBadNamesWithoutLookingAtTheSystem) {
  // Roots that lead nowhere: a lookup would make it 122.
  const v2_phaseb_roots nowhere{"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/boot_id"};
  const std::string tooLong = "sd" + std::string(30, 'b');
  for (const char* name : {"sdb1", "", "sd", "sdB", "SDB", "sdb ", "/dev/sdb", "disk4", "loop0",
                           "nvme0n1", tooLong.c_str()}) {
    v2_phaseb_target_observation record;
    // The record starts with a non-zero pattern, so finding it all zero afterwards proves that the
    // refused call cleared it.
    std::memset(&record, 0xab, sizeof record);
    EXPECT_EQ(v2_phaseb_observe_target_at(&nowhere, name, &record), V2_PHASEB_INVALID_INPUT)
        << name;
    EXPECT_TRUE(isAllZero(record)) << name;
    EXPECT_EQ(v2_phaseb_observe_target(name, &record), V2_PHASEB_INVALID_INPUT) << name;
  }
  v2_phaseb_target_observation record;
  std::memset(&record, 0xab, sizeof record);
  EXPECT_EQ(v2_phaseb_observe_target_at(&nowhere, nullptr, &record), V2_PHASEB_INVALID_INPUT);
  EXPECT_TRUE(isAllZero(record));
  EXPECT_EQ(v2_phaseb_observe_target_at(&nowhere, "sdb", nullptr), V2_PHASEB_INVALID_INPUT);
  EXPECT_EQ(v2_phaseb_observe_target(nullptr, nullptr), V2_PHASEB_INVALID_INPUT);
}

// A well-formed name gets past the input check, so the missing tree is reported as a failed
// observation and not as invalid input. The record starts out uninitialised, and the zeroes
// checked afterwards have to come from the call.
TEST(ObserveTarget, MissingSystemTreeIsObservationFailure) {
  const v2_phaseb_roots nowhere{"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/boot_id"};
  v2_phaseb_target_observation record;
  EXPECT_EQ(v2_phaseb_observe_target_at(&nowhere, "sdb", &record), V2_PHASEB_OBSERVATION_FAILED);
  EXPECT_TRUE(isAllZero(record));
}

// ---------------------------------------------------------------------------
// Observation of a fixture USB disk backed by a real loop device

class ObserveUsbDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loop_ = LoopDevice::create(kLoopBytes, 512, whyNot_); }
  static void TearDownTestSuite() { loop_.reset(); }

  void SetUp() override {
    // This check has to come before the fixture is built, because the statement after it
    // dereferences loop_.
    if (!loop_) {
      MORVE_SKIP_PRIVILEGED() << whyNot_;
    }
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
  }

  int32_t observe(const char* name = "sdb") {
    const v2_phaseb_roots roots = disk_->roots();
    return v2_phaseb_observe_target_at(&roots, name, &record_);
  }

  // Sets up a fresh fixture, applies `change`, observes; on failure the
  // record must be left empty.
  int32_t observeAfter(const std::function<void(FakeUsbDisk&)>& change) {
    // The new fixture is constructed before the assignment destroys the previous one, so for a
    // moment two of them exist over the same loop device. Starting afresh keeps the changes of one
    // table entry out of the next.
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    change(*disk_);
    const int32_t result = observe();
    if (result != V2_PHASEB_OK) {
      // record_ is kept between calls and may still hold an earlier successful observation, so
      // this also catches a failure that leaves stale data behind.
      EXPECT_TRUE(isAllZero(record_));
    }
    return result;
  }

  static std::unique_ptr<LoopDevice> loop_;
  static std::string whyNot_;
  std::unique_ptr<FakeUsbDisk> disk_;
  // Holds the result of the latest observation. A test that compares two observations has to copy
  // it before observing again.
  v2_phaseb_target_observation record_{};
};

std::unique_ptr<LoopDevice> ObserveUsbDisk::loop_;
std::string ObserveUsbDisk::whyNot_;

TEST_F(ObserveUsbDisk, DescribesTheStickInEveryField) {
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  EXPECT_STREQ(record_.whole_disk, "sdb");
  EXPECT_STREQ(record_.usb_model, FakeUsbDisk::kProduct);
  EXPECT_STREQ(record_.serial_sha256, kSerialDigest);
  EXPECT_EQ(record_.media_registry_id, kMediaId42);
  EXPECT_EQ(record_.usb_registry_id, kUsbId);
  EXPECT_EQ(record_.usb_location_id, kStickLocation);
  // The raw and the block device number are both those of the loop device: there is one node for
  // the disk, and the two fields carry the same value.
  EXPECT_EQ(record_.raw_rdev, loop_->device());
  EXPECT_EQ(record_.block_rdev, loop_->device());
  EXPECT_EQ(record_.exact_bytes, kLoopBytes);
  EXPECT_EQ(record_.logical_sector_bytes, 512u);
  EXPECT_EQ(record_.physical_sector_bytes, 512u);
  EXPECT_EQ(record_.vendor_id, 0x0781u);
  EXPECT_EQ(record_.product_id, 0x5581u);
  EXPECT_EQ(record_.whole, 1);
  EXPECT_EQ(record_.external, 1);
  EXPECT_EQ(record_.removable, 1);
  EXPECT_EQ(record_.writable, 1);
  EXPECT_EQ(record_.nonvirtual, 1);
  ASSERT_EQ(record_.child_count, 2u);
  // Directory order is the kernel's (or the file system's); compare as a set.
  auto children = std::vector<v2_phaseb_child>(record_.children, record_.children + 2);
  if (std::strcmp(children[0].bsd, "sdb1") != 0) std::swap(children[0], children[1]);
  EXPECT_STREQ(children[0].bsd, "sdb1");
  EXPECT_EQ(children[0].media_registry_id, kFirstPartitionId42);
  EXPECT_EQ(children[0].exact_bytes, FakeUsbDisk::kFirstPartitionSectors * 512);
  EXPECT_STREQ(children[1].bsd, "sdb2");
  EXPECT_EQ(children[1].media_registry_id, kSecondPartitionId42);
  EXPECT_EQ(children[1].exact_bytes, FakeUsbDisk::kSecondPartitionSectors * 512);
  // Comparing the record with itself is not idle: the comparison validates its arguments first, so
  // OK shows that an observed record meets the same rules as the hand-made ones.
  EXPECT_EQ(v2_phaseb_compare_target(&record_, &record_), V2_PHASEB_OK);
}

// What the lists show beside the model: the maker from the USB device,
// else from the SCSI layer, and the serial's end; outside text that is no
// plain printable text is left out rather than shown.
TEST_F(ObserveUsbDisk, TheDrivesLabelNamesItsMakerAndTheEndOfItsSerial) {
  // Rebuilds the tree for each case, then asks for the label of "sdb" under the fixture's roots.
  // The serial part is the last four characters, or the whole serial if it is shorter, such as
  // "A1".
  const auto labelAfter = [&](const std::function<void(FakeUsbDisk&)>& change) {
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    change(*disk_);
    const v2_phaseb_roots roots = disk_->roots();
    return morve::native::usbDriveLabel({roots.sysfs, roots.dev, roots.boot_id_path}, "sdb");
  };
  using Label = morve::native::UsbDriveLabel;
  // Relative to the stick's directory: the SCSI disk's vendor file sits below the USB interface,
  // so it is found under the same stick but on another level than the manufacturer file.
  const fs::path scsiVendor = "2-1.4:1.0/host6/target6:0:0/6:0:0:0/vendor";
  const struct {
    const char* what;
    std::function<void(FakeUsbDisk&)> change;
    Label expected;
  } cases[] = {
      {"the SCSI vendor, its padding trimmed", [](FakeUsbDisk&) {}, {"SanDisk", "7394"}},
      {"the USB manufacturer first",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "manufacturer", " SanDisk Corp. \n"); },
       {"SanDisk Corp.", "7394"}},
      {"a manufacturer of blanks only falls back",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "manufacturer", "   \n"); }, {"SanDisk", "7394"}},
      {"a manufacturer with a control character falls back",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "manufacturer", "Evil\x1b[31m\n"); }, {"SanDisk", "7394"}},
      {"no vendor anywhere",
       [&](FakeUsbDisk& d) { fs::remove(d.stickDirectory() / scsiVendor); }, {"", "7394"}},
      {"a short serial whole", [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "serial", "A1\n"); }, {"SanDisk", "A1"}},
      {"a serial with a blank inside is not shown",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "serial", "AB 12\n"); }, {"SanDisk", ""}},
      {"no serial", [](FakeUsbDisk& d) { fs::remove(d.stickDirectory() / "serial"); }, {"SanDisk", ""}},
      {"a disk without a USB device above it",
       [](FakeUsbDisk& d) {
         // The IDs are removed from the stick, the hub and the root hub, because the search for a
         // USB device goes upwards and would settle on the next one that still has them. The SCSI
         // vendor file is still there, yet the label stays empty: without a USB device nothing is
         // shown.
         for (const char* id : {"idVendor", "idProduct"}) {
           fs::remove(d.stickDirectory() / id);
           fs::remove(d.hubDirectory() / id);
           fs::remove(d.rootHubDirectory() / id);
         }
       },
       {"", ""}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(labelAfter(test.change), test.expected) << test.what;
  }
  disk_ = std::make_unique<FakeUsbDisk>(*loop_);
  const v2_phaseb_roots roots = disk_->roots();
  // Labels have no error code, so an unknown disk and a name that would lead out of the block
  // directory both yield the empty label.
  EXPECT_EQ(morve::native::usbDriveLabel({roots.sysfs, roots.dev, roots.boot_id_path}, "sdc"), Label{})
      << "a disk the tree does not hold";
  EXPECT_EQ(morve::native::usbDriveLabel({roots.sysfs, roots.dev, roots.boot_id_path}, "../sdb"), Label{});
}

// Many sticks and USB disks report themselves as fixed, so the flag is recorded but does not
// decide whether the disk qualifies.
TEST_F(ObserveUsbDisk, NotRemovableStickIsAccepted) {
  ASSERT_EQ(observeAfter([](FakeUsbDisk& d) { d.write(d.diskDirectory() / "removable", "0\n"); }),
            V2_PHASEB_OK);
  EXPECT_EQ(record_.removable, 0);
}

TEST_F(ObserveUsbDisk, RefusesWhatIsNotAWritableUsbDisk) {
  // Each entry makes one change to a good fixture, which must fail the observation as a whole.
  // Some numbers sit right at a limit: 131071 sectors is one less than the loop device has, and
  // 36028797018963968 is 2^55, which times 512 gives 2^64 and would wrap to 0 in 64 bits. One
  // trailing newline is part of the sysfs text form, but a second one makes the value malformed.
  const struct {
    const char* name;
    std::function<void(FakeUsbDisk&)> change;
  } cases[] = {
      {"no USB device above the disk",
       [](FakeUsbDisk& d) {
         for (const auto& dir : {d.stickDirectory(), d.hubDirectory(), d.rootHubDirectory()}) {
           // Removing one of the two IDs is enough for a directory to stop counting as a USB
           // device. All three levels need it, otherwise the hub or the root hub would be taken
           // instead.
           fs::remove(dir / "idVendor");
         }
       }},
      {"virtual disk",
       [](FakeUsbDisk& d) {
         const fs::path devices = d.sysfsRoot() / "devices";
         // The USB directories and their files move along unchanged, so the path below
         // devices/virtual is what gives the disk away. The block link has to be set again because
         // the rename left it dangling.
         fs::rename(devices / "pci0000:00", devices / "virtual");
         d.relinkBlock(devices / "virtual" /
                       fs::relative(d.diskDirectory(), devices / "pci0000:00"));
       }},
      {"disk outside devices",
       [](FakeUsbDisk& d) {
         fs::rename(d.diskDirectory(), d.sysfsRoot() / "sdb");
         d.relinkBlock(d.sysfsRoot() / "sdb");
       }},
      {"no block link", [](FakeUsbDisk& d) { fs::remove(d.blockLink()); }},
      {"block link to a partition",
       [](FakeUsbDisk& d) {
         const fs::path block = d.diskDirectory().parent_path();
         // The order matters: the whole disk must give up the name "sdb" first, since a directory
         // cannot be renamed onto one that is not empty. The partition is then taken from its new
         // place below "whole".
         fs::rename(d.diskDirectory(), block / "whole");
         fs::rename(block / "whole/sdb1", block / "sdb");
         // Described like the whole disk in every other respect.
         for (const char* file : {"dev", "size", "removable", "diskseq", "queue"}) {
           fs::copy(block / "whole" / file, block / "sdb" / file,
                    fs::copy_options::recursive | fs::copy_options::overwrite_existing);
         }
         d.relinkBlock(block / "sdb");
       }},
      {"read-only", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "ro", "1\n"); }},
      {"ro empty", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "ro", ""); }},
      {"removable missing", [](FakeUsbDisk& d) { fs::remove(d.diskDirectory() / "removable"); }},
      {"removable 2", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "removable", "2\n"); }},
      {"removable as word",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "removable", "true\n"); }},
      {"removable with two newlines",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "removable", "1\n\n"); }},
      {"serial missing", [](FakeUsbDisk& d) { fs::remove(d.stickDirectory() / "serial"); }},
      {"serial of 512 bytes",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "serial", std::string(512, 'S')); }},
      {"serial not UTF-8",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "serial", "AB\xc3\n"); }},
      {"product empty", [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "product", "\n"); }},
      {"product missing", [](FakeUsbDisk& d) { fs::remove(d.stickDirectory() / "product"); }},
      {"product of 256 bytes",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "product", std::string(256, 'P')); }},
      {"product not UTF-8",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "product", "Stick\xff\n"); }},
      {"product with zero byte",
       [](FakeUsbDisk& d) {
         // The explicit length of 10 keeps the text after the zero byte. Built from the bare
         // literal, the string would end at "Ultra" and be a valid product name.
         d.write(d.stickDirectory() / "product", std::string("Ultra\0Fit\n", 10));
       }},
      {"vendor 0000", [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "idVendor", "0000\n"); }},
      {"vendor of five digits",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "idVendor", "07811\n"); }},
      {"product id not hex",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "idProduct", "55z1\n"); }},
      {"bus 0", [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "busnum", "0\n"); }},
      {"bus 256", [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "busnum", "256\n"); }},
      {"device number missing", [](FakeUsbDisk& d) { fs::remove(d.stickDirectory() / "devnum"); }},
      {"device path of the root hub",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "devpath", "0\n"); }},
      {"device path port 256",
       [](FakeUsbDisk& d) { d.write(d.stickDirectory() / "devpath", "1.256\n"); }},
      {"size malformed", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "size", "12x\n"); }},
      {"size zero", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "size", "0\n"); }},
      {"size overflows bytes",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "size", "36028797018963968\n"); }},
      {"size differs from the device",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "size", "131071\n"); }},
      {"dev malformed", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "dev", "7-0\n"); }},
      {"dev of another device",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "dev", "8:240\n"); }},
      {"dev of 5000 bytes",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "dev", std::string(5000, '7')); }},
      {"diskseq empty", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "diskseq", "\n"); }},
      {"diskseq zero", [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "diskseq", "0\n"); }},
      {"diskseq missing", [](FakeUsbDisk& d) { fs::remove(d.diskDirectory() / "diskseq"); }},
      {"logical block size disagrees with the device",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "queue/logical_block_size", "4096\n"); }},
      {"physical block size malformed",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "queue/physical_block_size", "-512\n"); }},
      {"attribute is a link",
       [](FakeUsbDisk& d) {
         // The link leads to the correct sector count, so it is the link itself that must be
         // refused, not its content.
         d.write(d.diskDirectory() / "size.real", "131072\n");
         fs::remove(d.diskDirectory() / "size");
         fs::create_symlink("size.real", d.diskDirectory() / "size");
       }},
      {"attribute is a FIFO",
       [](FakeUsbDisk& d) {
         // A plain blocking open of a FIFO for reading waits for a writer, and there is none here.
         // Reading attributes must not wait on such a file, or this case would hang instead of
         // failing.
         fs::remove(d.diskDirectory() / "removable");
         ASSERT_EQ(::mkfifo((d.diskDirectory() / "removable").c_str(), 0600), 0);
       }},
      {"boot ID missing", [](FakeUsbDisk& d) { fs::remove(d.bootIdPath()); }},
      {"boot ID malformed",
       [](FakeUsbDisk& d) { d.write(d.bootIdPath(), "0f6e3d2c1b2a49388a7b6c5d4e3f2a1b\n"); }},
      {"partition size zero",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "sdb2/size", "0\n"); }},
      {"partition size malformed",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "sdb2/size", "1e6\n"); }},
      {"partition number malformed",
       [](FakeUsbDisk& d) { d.write(d.diskDirectory() / "sdb1/partition", "one\n"); }},
      {"partition of another disk's name", [](FakeUsbDisk& d) { d.addPartition("sdc3", 3, 100); }},
      {"partition named with a leading zero",
       [](FakeUsbDisk& d) { d.addPartition("sdb03", 3, 100); }},
      {"node is a regular file",
       [](FakeUsbDisk& d) {
         fs::remove(d.nodePath());
         d.write(d.nodePath(), "");
       }},
      {"node is a link to the device",
       [](FakeUsbDisk& d) {
         // The link leads to the very device that sysfs names, so following it would make the disk
         // look right. The node itself has to be the block device.
         fs::remove(d.nodePath());
         fs::create_symlink(loop_->path(), d.nodePath());
       }},
      {"node is a character device",
       [](FakeUsbDisk& d) {
         // The device number is the right one and the type alone is wrong: the same number means a
         // different device among character devices.
         fs::remove(d.nodePath());
         ASSERT_EQ(::mknod(d.nodePath().c_str(), S_IFCHR | 0600, loop_->device()), 0);
       }},
      {"node missing", [](FakeUsbDisk& d) { fs::remove(d.nodePath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures are told apart from bad arguments: the name "sdb" is well formed in all these
    // cases, so the result is a failed observation, and observeAfter() also checks that the record
    // was cleared.
    EXPECT_EQ(observeAfter(c.change), V2_PHASEB_OBSERVATION_FAILED);
  }
}

TEST_F(ObserveUsbDisk, DiskNotInSysfsFails) {
  EXPECT_EQ(observe("sdc"), V2_PHASEB_OBSERVATION_FAILED);
  EXPECT_TRUE(isAllZero(record_));
}

TEST_F(ObserveUsbDisk, TakesTheNearestUsbDeviceNotItsHub) {
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  // Without its own IDs the stick's nearest USB device is the hub.
  fs::remove(disk_->stickDirectory() / "idProduct");
  // The hub needs a serial for this step, because an observation without one fails. With it the
  // hub is described in place of the stick, and the location becomes bus 2, port 1 without the
  // stick's own port 4.
  FakeUsbDisk::write(disk_->hubDirectory() / "serial", "HUB0001\n");
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  EXPECT_EQ(record_.vendor_id, 0x05e3u);
  EXPECT_EQ(record_.usb_location_id, 0x0201000000000000u);
}

// The fixture already has sdb1 and sdb2, so adding numbers 3 to 24 gives 24 partitions and going
// up to 25 gives one too many. The extra partition fails the observation; a shortened list would
// hide part of the disk.
TEST_F(ObserveUsbDisk, HoldsTwentyFourPartitionsButNotTwentyFive) {
  const auto addPartitionsUpTo = [](FakeUsbDisk& d, int last) {
    for (int number = 3; number <= last; ++number) {
      d.addPartition("sdb" + std::to_string(number), number, 2048);
    }
  };
  ASSERT_EQ(observeAfter([&](FakeUsbDisk& d) { addPartitionsUpTo(d, 24); }), V2_PHASEB_OK);
  EXPECT_EQ(record_.child_count, 24u);
  EXPECT_EQ(observeAfter([&](FakeUsbDisk& d) { addPartitionsUpTo(d, 25); }),
            V2_PHASEB_OBSERVATION_FAILED);
}

// These entries are passed over and do not fail the observation, unlike a real partition directory
// with a wrong name or a malformed number. A directory counts as a partition if it has a partition
// number of its own, even when its name and size file look right.
TEST_F(ObserveUsbDisk, SkipsEntriesThatAreNotPartitions) {
  const auto change = [](FakeUsbDisk& d) {
    // A directory without a partition number, a link to a partition and a
    // plain file, each named like a partition.
    fs::create_directories(d.diskDirectory() / "sdb3");
    FakeUsbDisk::write(d.diskDirectory() / "sdb3/size", "100\n");
    fs::create_directory_symlink("sdb1", d.diskDirectory() / "sdb4");
    FakeUsbDisk::write(d.diskDirectory() / "sdb5", "5\n");
  };
  ASSERT_EQ(observeAfter(change), V2_PHASEB_OK);
  EXPECT_EQ(record_.child_count, 2u);
}

TEST_F(ObserveUsbDisk, ReattachedDiskGetsNewIdsAndDrifts) {
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  const v2_phaseb_target_observation before = record_;
  FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", "43\n");
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  EXPECT_EQ(record_.media_registry_id, kMediaId43);
  // The order of the children is not fixed, so the expected ID is looked up by name. The checks
  // below hold for both children whatever their order, since both IDs come from the new media ID.
  for (std::size_t i = 0; i < record_.child_count; ++i) {
    if (std::strcmp(record_.children[i].bsd, "sdb1") == 0) {
      EXPECT_EQ(record_.children[i].media_registry_id, kFirstPartitionId43);
    }
    EXPECT_NE(record_.children[i].media_registry_id, kFirstPartitionId42);
    EXPECT_NE(record_.children[i].media_registry_id, kSecondPartitionId42);
  }
  EXPECT_EQ(v2_phaseb_compare_target(&before, &record_), V2_PHASEB_DRIFT);

  // A new USB device number alone (same port, same disk sequence) is also a new attachment.
  FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", "42\n");
  FakeUsbDisk::write(disk_->stickDirectory() / "devnum", "6\n");
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  EXPECT_NE(record_.usb_registry_id, before.usb_registry_id);
  EXPECT_EQ(v2_phaseb_compare_target(&before, &record_), V2_PHASEB_DRIFT);
}

// Observing an unchanged disk must be repeatable, because a later observation is checked against
// an earlier one. The second check passes the first observation's values as bound fields and so
// covers that path with real data too.
TEST_F(ObserveUsbDisk, SameDiskObservedTwiceMatches) {
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  const v2_phaseb_target_observation first = record_;
  ASSERT_EQ(observe(), V2_PHASEB_OK);
  EXPECT_EQ(v2_phaseb_compare_target(&first, &record_), V2_PHASEB_OK);
  EXPECT_EQ(v2_phaseb_matches_bound_fields(&record_, first.whole_disk, first.serial_sha256,
                                           first.media_registry_id, first.usb_registry_id,
                                           first.raw_rdev, first.exact_bytes,
                                           first.logical_sector_bytes, first.physical_sector_bytes),
            V2_PHASEB_OK);
}

// A source is only read: its write protection does not keep it from being
// observed, while everything else a target must be it must be too.
TEST_F(ObserveUsbDisk, AWriteProtectedStickIsObservedAsASourceOnly) {
  const v2_phaseb_roots roots = disk_->roots();
  // While the stick is writable, the source observation succeeds just as the target one does, and
  // this record becomes the reference for the comparisons below.
  ASSERT_EQ(v2_phaseb_observe_source_at(&roots, "sdb", &record_), V2_PHASEB_OK);
  EXPECT_EQ(record_.writable, 1);
  const v2_phaseb_target_observation writable = record_;

  FakeUsbDisk::write(disk_->diskDirectory() / "ro", "1\n");
  EXPECT_EQ(observe(), V2_PHASEB_OBSERVATION_FAILED) << "never as a target";
  ASSERT_EQ(v2_phaseb_observe_source_at(&roots, "sdb", &record_), V2_PHASEB_OK);
  EXPECT_EQ(record_.writable, 0);
  // The source comparison accepts a record whose writable flag is 0 and does not count the change
  // as drift. The target comparison rejects the same record as invalid before comparing anything,
  // since a target record must be writable.
  EXPECT_EQ(v2_phaseb_compare_source(&writable, &record_), V2_PHASEB_OK) << "the same stick";
  EXPECT_EQ(v2_phaseb_compare_target(&writable, &record_), V2_PHASEB_INVALID_INPUT);

  // The ro attribute has to be 0 or 1 for a source as well: an unclear value is a failure and is
  // not read as write-protected.
  FakeUsbDisk::write(disk_->diskDirectory() / "ro", "2\n");
  EXPECT_EQ(v2_phaseb_observe_source_at(&roots, "sdb", &record_), V2_PHASEB_OBSERVATION_FAILED);
  FakeUsbDisk::write(disk_->diskDirectory() / "ro", "1\n");
  FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", "43\n");
  ASSERT_EQ(v2_phaseb_observe_source_at(&roots, "sdb", &record_), V2_PHASEB_OK);
  // Leaving writability aside does not loosen the identity check. The new disk sequence changes
  // the media ID, so the source counts as a different attachment.
  EXPECT_EQ(v2_phaseb_compare_source(&writable, &record_), V2_PHASEB_DRIFT) << "re-attached";
  FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", "42\n");
}

TEST_F(ObserveUsbDisk, RefusesDiskWithFourKilobyteLogicalBlocks) {
  std::string whyNot;
  // The suite's shared loop device has 512-byte sectors, so this test needs one of its own. It is
  // declared before the fixture that uses it and is therefore destroyed after it.
  const auto wideLoop = LoopDevice::create(kLoopBytes, 4096, whyNot);
  if (!wideLoop) {
    MORVE_SKIP_PRIVILEGED() << whyNot;
  }
  const FakeUsbDisk disk(*wideLoop);
  const v2_phaseb_roots roots = disk.roots();
  // Whether sysfs agrees with the device or still claims 512 bytes.
  for (const char* sysfsBlockSize : {"4096\n", "512\n"}) {
    FakeUsbDisk::write(disk.diskDirectory() / "queue/logical_block_size", sysfsBlockSize);
    FakeUsbDisk::write(disk.diskDirectory() / "queue/physical_block_size", sysfsBlockSize);
    EXPECT_EQ(v2_phaseb_observe_target_at(&roots, "sdb", &record_), V2_PHASEB_OBSERVATION_FAILED)
        << sysfsBlockSize;
  }
}

}  // namespace
