// A selected source written as the runner has always written it and read
// back as the application takes it.
#include "core/protocol/source_item.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

// Builds one folder item and one disk item both as typed values and as JSON, and requires the two
// forms to convert into each other exactly. The fixtures observedFolder, runnerFolderItem and
// stick return fresh values on each call, so a test can alter its copy freely. Later tests damage
// or extend the folder's JSON one member at a time and compare the result of readLenient with an
// expected SourceItem. A change to a key name or to a member's leniency therefore shows up here.
const std::string kSerial(64, 'a');

V2SourceFilesystemIdentity observedFolder() {
  V2SourceFilesystemIdentity identity;
  identity.filesystem = "ext4";
  identity.mountPoint = "/media/stick";
  identity.mountSource = "/dev/sdb1";
  identity.device = 2065;
  identity.inode = 131073;
  // The leading zero makes this an octal number: 040000 marks a directory and 0755 gives its
  // permissions. Without the zero it would be a different value.
  identity.mode = 040755;
  identity.fsid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  identity.external = true;
  return identity;
}

// The folder item the runner writes, member by member as it always wrote it.
Json runnerFolderItem() {
  // The selection and its digest are taken from the identity itself, so this fixture fixes where
  // they stand in the item and not how the digest is computed.
  const V2SourceFilesystemIdentity identity = observedFolder();
  return {{"id", "folder-0123"},
          {"name", "Feature_FTR"},
          {"provider", "FolderSource"},
          {"sourcePath", "/media/stick/Feature_FTR"},
          {"bytes", 2000000},
          {"sourceClassification", SourceClassification::ready({"Feature_FTR/._x"}).toJson()},
          {"sourceLocation",
           {{"state", "READY"}, {"selection", identity.selection()}, {"digest", identity.selectionDigest()}}}};
}

// model and identityModel differ on purpose of the comparison, so taking one for the other would
// fail a test. The size of 4000000000 is above 2147483647, so it would not survive a signed 32-bit
// integer.
MediaEntry stick() {
  return {.wholeDisk = "sdc",
          .model = "Cruzer",
          .vendor = "SanDisk",
          .serialTail = "4F21",
          .bytes = 4000000000ULL,
          .volume = "DCP",
          .currentFormat = "ext3",
          .identity = {.serialSHA256 = kSerial,
                       .mediaRegistryID = 10,
                       .usbRegistryID = 110,
                       .exactBytes = 4000000000ULL,
                       .logicalSectorBytes = 512},
          .identityModel = "Cruzer Blade"};
}

TEST(SourceItem, AFolderIsTheRunnersItemAndReadsBackAsWritten) {
  const V2SourceFilesystemIdentity identity = observedFolder();
  // The location receives the identity in its reduced form, SourceFolderIdentity, together with a
  // digest taken of the full identity. The two agree only as long as the reduced form still writes
  // the same selection JSON, which is checked below.
  const SourceItem folder =
      SourceItem::folder("folder-0123", "Feature_FTR", "/media/stick/Feature_FTR", 2000000,
                         SourceClassification::ready({"Feature_FTR/._x"}),
                         SourceLocation::ready(SourceFolderIdentity::of(identity), identity.selectionDigest()));
  EXPECT_EQ(folder.toJson(), runnerFolderItem());
  EXPECT_EQ(folder.location->selection->toJson(), identity.selection()) << "the selection its digest was taken of";
  EXPECT_EQ(SourceItem::readLenient(runnerFolderItem()), folder);
  EXPECT_EQ(*folder.folderPath(), "/media/stick/Feature_FTR");
  EXPECT_FALSE(folder.location->selection->remote());

  const SourceItem unlocated = SourceItem::folder("folder-1", "Trailer_TLR", "/srv/Trailer_TLR", 0,
                                                  SourceClassification::refused("SOURCE_EMPTY", "Trailer_TLR"),
                                                  SourceLocation::unavailable("SOURCE_IDENTITY_UNVERIFIED"));
  const Json written = unlocated.toJson();
  // An unavailable location consists of its state and reason alone. An added empty selection or
  // digest would break this comparison.
  EXPECT_EQ(written["sourceLocation"], (Json{{"state", "UNAVAILABLE"}, {"reason", "SOURCE_IDENTITY_UNVERIFIED"}}));
  EXPECT_EQ(SourceItem::readLenient(written), unlocated);
}

// A held disk's item is its listing entry with the item's members beside it.
TEST(SourceItem, AHeldDiskCarriesItsListingEntryAndReadsBackAsWritten) {
  const SourceClassification pending = SourceClassification::refused("SOURCE_INSPECTION_UNAVAILABLE", "sdc");
  // The expected JSON starts from the disk's own listing entry, and the item's members are set on
  // the same level, not nested under a key. A new key in the listing entry must therefore not
  // collide with one of the item's keys.
  Json written = stick().toJson();
  written["id"] = "media-aaaa";
  written["name"] = "DCP";
  written["provider"] = "ExtMediaSource";
  written["sourceClassification"] = pending.toJson();
  const SourceItem held = SourceItem::heldDisk(stick(), "media-aaaa", "DCP", pending);
  EXPECT_EQ(held.toJson(), written);
  const std::optional<SourceItem> read = SourceItem::readLenient(written);
  EXPECT_EQ(read, held);
  // This must be an ASSERT, because the lines after it dereference both read and its disk; an
  // EXPECT would carry on and dereference an empty optional.
  ASSERT_TRUE(read && read->disk);
  EXPECT_EQ(read->disk->identity.serialSHA256, kSerial);
  EXPECT_EQ(read->folderPath(), nullptr) << "a disk is no folder";

  // Once read, the disk's item names its packages and their bytes.
  written["sourceClassification"] = SourceClassification::ready().toJson();
  written["sourceNames"] = {"Feature_FTR", "Trailer_TLR"};
  written["bytes"] = 8192;
  const std::optional<SourceItem> inspected = SourceItem::readLenient(written);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->sourceNames, (std::vector<std::string>{"Feature_FTR", "Trailer_TLR"}));
  EXPECT_EQ(inspected->bytes, 8192u);
  EXPECT_EQ(inspected->toJson(), written);
  // One number among the names makes the whole list missing, so the valid "Feature_FTR" is not
  // kept as a shorter list.
  written["sourceNames"] = {"Feature_FTR", 3};
  EXPECT_FALSE(SourceItem::readLenient(written)->sourceNames) << "names out of their form count as missing";
}

// Each member out of its form counts as missing, and the rest of the item
// is still read.
TEST(SourceItem, AMemberOutOfItsFormCountsAsMissing) {
  // Each case pairs a bad value for one key with the edit that this value should cause in the
  // expected item. Bytes of -1, for instance, must reset bytes and leave id, name, location and
  // the rest as they were, so the comparison catches a lost neighbour as well as a bad value that
  // was kept.
  struct Case {
    const char* name;
    const char* key;
    Json value;
    std::function<void(SourceItem&)> expect;
  };
  // A missing id, name or provider reads as an empty string, while the optional members are reset.
  // The last two cases edit nothing, since the runner's item has neither fileCount nor
  // capacityEntries: the bad value must leave them just as missing as before.
  const std::vector<Case> cases{
      {"id", "id", 7, [](SourceItem& item) { item.id.clear(); }},
      {"name", "name", Json::array(), [](SourceItem& item) { item.name.clear(); }},
      {"provider", "provider", true, [](SourceItem& item) { item.provider.clear(); }},
      {"sourcePath", "sourcePath", 1, [](SourceItem& item) { item.sourcePath.reset(); }},
      {"bytes below zero", "bytes", -1, [](SourceItem& item) { item.bytes.reset(); }},
      {"bytes as text", "bytes", "2000000", [](SourceItem& item) { item.bytes.reset(); }},
      {"classification", "sourceClassification", "READY", [](SourceItem& item) { item.classification.reset(); }},
      {"location", "sourceLocation", "READY", [](SourceItem& item) { item.location.reset(); }},
      {"location's state", "sourceLocation", Json{{"state", 1}, {"digest", "d"}},
       [](SourceItem& item) { item.location = SourceLocation{.digest = "d"}; }},
      {"location's selection", "sourceLocation", Json{{"state", "READY"}, {"selection", "x"}},
       [](SourceItem& item) { item.location = SourceLocation{.state = "READY"}; }},
      {"selection's members", "sourceLocation",
       Json{{"state", "READY"}, {"selection", {{"st_dev", "2065"}, {"mount_point", 3}, {"source_class", "LOCAL_HFS"}}}},
       [](SourceItem& item) {
         // Leniency reaches inside the selection: a device number given as text and a mount point
         // given as a number are dropped one by one, while source_class survives. A selection that
         // is no object, as in the case before, is dropped as a whole.
         item.location = SourceLocation{.state = "READY", .selection = SourceFolderIdentity{.sourceClass = "LOCAL_HFS"}};
       }},
      {"fileCount", "fileCount", "2", [](SourceItem&) {}},
      {"capacityEntries without a size", "capacityEntries",
       Json::array({{{"path", "Feature_FTR"}, {"type", "directory"}}}), [](SourceItem&) {}},
  };
  const SourceItem whole = *SourceItem::readLenient(runnerFolderItem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json written = runnerFolderItem();
    // Assignment replaces a key the item already has and adds one it lacks, so the same step
    // serves the cases for fileCount and capacityEntries.
    written[c.key] = c.value;
    SourceItem expected = whole;
    c.expect(expected);
    EXPECT_EQ(SourceItem::readLenient(written), expected);
  }
  EXPECT_EQ(SourceItem::readLenient("folder"), std::nullopt);
  // A value that is no array gives no list at all, which callers can tell apart from a list with
  // no items.
  EXPECT_EQ(SourceItem::listLenient(Json::object()), std::nullopt);
  EXPECT_EQ(SourceItem::listLenient(Json::array({runnerFolderItem(), 5})), std::vector<SourceItem>{whole})
      << "an element that is no item is left out";
}

// The entries an item names itself are read and written back; the runner
// names none.
TEST(SourceItem, TheEntriesAnItemNamesItselfReadBackAsWritten) {
  Json written = runnerFolderItem();
  // The count is 1 beside two entries, and both are kept as given: reading does not require the
  // count to equal the number of entries.
  written["fileCount"] = 1;
  written["capacityEntries"] = Json::array({{{"path", "Feature_FTR"}, {"type", "directory"}, {"size_bytes", 0}},
                                            {{"path", "Feature_FTR/a.mxf"}, {"type", "regular_file"}, {"size_bytes", 5}}});
  const std::optional<SourceItem> read = SourceItem::readLenient(written);
  ASSERT_TRUE(read && read->capacityEntries);
  EXPECT_EQ(read->capacityEntries->at(1),
            (SourceCapacityEntry{.path = "Feature_FTR/a.mxf", .type = "regular_file", .sizeBytes = 5}));
  EXPECT_EQ(read->fileCount, 1);
  EXPECT_EQ(read->toJson(), written);
  // An item without the key reads as having no entries member, not as having an empty list.
  EXPECT_FALSE(SourceItem::readLenient(runnerFolderItem())->capacityEntries);
}

}  // namespace
}  // namespace morve::RunnerMessages
