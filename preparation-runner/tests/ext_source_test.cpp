// The source disk rules over a listing held in memory: which formats the
// source reader may read, and what of the application's record must match
// the runner's own listing before a disk becomes the source.
#include "preparation-runner/ext_source.h"

#include <gtest/gtest.h>

namespace morve::runner {
namespace {

using Json = nlohmann::json;

TEST(ExtSource, TakesOnlyFormatsThatMayHoldALinuxFileSystem) {
  // Both texts with 不明 (unknown) and the empty text pass, so a format nobody could determine is
  // not refused at this step.
  for (const char* format : {"ext2", "ext3", "Linux (形式不明)", "不明", ""}) {
    EXPECT_TRUE(readableAsExtSource(app::MediaFormat::fromText(format))) << format;
  }
  // ext4 is refused although Linux uses it, and so is 複数パーティション (several partitions), which names
  // a layout rather than a file system.
  for (const char* format : {"ext4", "FAT", "exFAT", "NTFS", "APFS", "複数パーティション"}) {
    EXPECT_FALSE(readableAsExtSource(app::MediaFormat::fromText(format))) << format;
  }
}

// Every stick gets the same registry IDs, 7 and 8, so two sticks differ only in name, serial and
// format. The serial character must be a lowercase hex digit: repeated 64 times it has the shape
// of a SHA-256 digest.
app::MediaItem stick(const std::string& name, char serial, const std::string& format) {
  app::MediaItem item;
  item.wholeDisk = name;
  item.model = "Stick";
  item.bytes = 64 << 20;
  item.currentFormat = app::MediaFormat::fromText(format);
  item.physicalID = {.mediaRegistryID = 7,
                     .usbRegistryID = 8,
                     .exactBytes = 64 << 20,
                     .model = "Stick",
                     .serialSHA256 = std::string(64, serial),
                     .logicalSectorBytes = 512};
  return item;
}

// The record carries no format, so the refusal of the ext4 disk below has to come from the listed
// item.
Json recordOf(const app::MediaItem& item) {
  return {{"wholeDisk", item.wholeDisk},
          {"identity",
           {{"serialSHA256", item.physicalID.serialSHA256},
            {"mediaRegistryID", item.physicalID.mediaRegistryID},
            {"usbRegistryID", item.physicalID.usbRegistryID}}}};
}

TEST(ExtSource, AnswersOnlyForTheListedDiskTheRecordNames) {
  const std::vector<app::MediaItem> listed{stick("sdb", 'b', "ext3"), stick("sdc", 'c', "ext4")};
  const Json record = recordOf(listed[0]);
  // Name, serial and media registry ID still match sdb; only the USB entry differs, 9 against 8.
  Json otherUsb = record;
  otherUsb["identity"]["usbRegistryID"] = 9;
  Json flat = record;
  flat.erase("identity");
  // Merges from the untouched record, because flat has just lost its own identity object.
  flat.update(record["identity"]);
  Json shortSerial = record;
  // Hex digits, but 2 instead of 64, so the request counts as malformed and not as naming an
  // unlisted disk.
  shortSerial["identity"]["serialSHA256"] = "bb";
  const struct {
    const char* what;
    Json observation;
    // Holds serial digests, not disk names: 64 times 'b' is the serial of sdb.
    Json targets;
    const char* refusal;  // empty: taken
  } cases[] = {
      {"the listed disk", record, Json::array(), ""},
      {"its identity flat beside its name", flat, Json::array(), ""},
      {"a record that is no object", Json::array(), Json::array(), "RUNNER_REQUEST_INVALID"},
      {"a serial that is no digest", shortSerial, Json::array(), "RUNNER_REQUEST_INVALID"},
      {"targets that are no list", record, Json("sdc"), "RUNNER_REQUEST_INVALID"},
      {"another USB registry entry", otherUsb, Json::array(), "SOURCE_MEDIA_UNAVAILABLE"},
      {"a disk not listed", recordOf(stick("sdd", 'd', "ext3")), Json::array(), "SOURCE_MEDIA_UNAVAILABLE"},
      {"one of the targets", record, Json::array({std::string(64, 'b')}), "SOURCE_TARGET_SEPARATION"},
      {"an ext4 disk", recordOf(listed[1]), Json::array(), "SOURCE_MEDIA_FORMAT_UNSUPPORTED"},
  };
  for (const auto& c : cases) {
    const ExtSourceAnswer answer = extSourceItem(c.observation, c.targets, listed);
    EXPECT_EQ(answer.refusal, c.refusal) << c.what;
    EXPECT_EQ(answer.item.has_value(), std::string(c.refusal).empty()) << c.what;
    // EXPECT failures do not end the loop, so this keeps a refused row from dereferencing an empty
    // item.
    if (!answer.item) continue;
    EXPECT_EQ((*answer.item)["provider"], "ExtMediaSource") << c.what;
    EXPECT_EQ((*answer.item)["wholeDisk"], "sdb") << c.what;
    EXPECT_NE((*answer.item)["sourceClassification"]["state"], "READY") << c.what;
  }
}

}  // namespace
}  // namespace morve::runner
