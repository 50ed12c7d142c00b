// The source media sheet's rules: which disks it lists and each row's tick.
#include <gtest/gtest.h>

#include "app/window/source_media_sheet.h"

namespace morve::app::window {
namespace {

// Checks the sheet's rules as plain functions over values, with no window, runner or event loop.
// One character names a disk throughout: 'a' gives sda and a serial of 64 times 'a', so disks
// never share an identity by accident. The first test carries one SourceSheetState through its
// steps, so their order matters; the second compares a chosen disk with its current state and the
// runner's records.
MediaItem disk(char digit, const std::string& format) {
  return MediaItem{.wholeDisk = std::string("sd") + digit, .model = "Disk", .currentFormat = MediaFormat::fromText(format),
                   .serialSHA256 = std::string(64, digit)};
}

TEST(SourceMediaSheet, ListsOnlyDisksThatMayHoldALinuxSourceAndTicksOneThatMayBeAdded) {
  // The format is read despite capitals, spaces and a line end, so sda counts as ext3. An empty
  // format and 不明 (unknown) stay in the list, as they may still be a Linux source; APFS and
  // several partitions do not.
  const std::vector<MediaItem> found = {disk('a', " Ext3\n"), disk('b', "APFS"), disk('c', ""),
                                        disk('d', "複数パーティション"), disk('e', "不明")};
  std::vector<std::string> listed;
  for (const MediaItem& item : sourceCandidates(found)) listed.push_back(item.wholeDisk);
  EXPECT_EQ(listed, (std::vector<std::string>{"sda", "sdc", "sde"}));

  SourceSheetState state;
  state.candidates = sourceCandidates(found);
  // The candidates keep the order found, and sdb was left out, so index 1 is sdc.
  const MediaItem a = state.candidates[0], c = state.candidates[1];
  EXPECT_EQ(sourceTick(a, state), (SourceTick{"select", false, true}));
  EXPECT_FALSE(mayAddSource(state)) << "nothing ticked";
  state.pending = a;
  EXPECT_EQ(sourceTick(a, state), (SourceTick{"select", true, true}));
  EXPECT_TRUE(mayAddSource(state));
  // The pending disk is still sda here; sdc is refused for being a target, not because another
  // disk is ticked.
  state.targets = {c.serialSHA256};
  EXPECT_EQ(sourceTick(c, state), (SourceTick{"select", false, false})) << "a target is no source";
  state.targets.clear();
  state.sourceSerials = {a.serialSHA256};
  EXPECT_EQ(sourceTick(a, state), (SourceTick{"ui_added", true, false}));
  EXPECT_EQ(sourceTick(c, state), (SourceTick{"select", false, false})) << "one source at a time";
  state.searching = true;
  EXPECT_FALSE(mayAddSource(state));
  // With no candidates the status depends on the search alone: first still searching, then nothing
  // found.
  state.candidates.clear();
  EXPECT_EQ(sourceSheetStatusKey(state), "searchingMedia");
  state.searching = false;
  EXPECT_EQ(sourceSheetStatusKey(state), "noSourceMediaCandidate");
}

TEST(SourceMediaSheet, TheRunnersRecordMustNameTheSameDiskAndRegistryEntries) {
  MediaItem chosen = disk('a', "ext3");
  chosen.mediaRegistryID = 7042;
  chosen.usbRegistryID = 42;
  const RunnerMessages::MediaEntry record{
      .wholeDisk = chosen.wholeDisk,
      .identity = {.serialSHA256 = chosen.serialSHA256, .mediaRegistryID = 7042, .usbRegistryID = 42}};
  RunnerMessages::MediaEntry other = record;
  other.wholeDisk = "sdz";
  other.identity.serialSHA256 = std::string(64, 'z');
  const SourceSheetState state;
  // Takes the item by value and returns the changed copy, so chosen and record stay as they are
  // for the checks that follow.
  const auto with = [](auto item, auto change) {
    change(item);
    return item;
  };
  using Media = std::vector<RunnerMessages::MediaEntry>;
  // The record of another disk comes first and is passed over; the match is by disk, not by
  // position.
  EXPECT_EQ(sourceRecord(chosen, chosen, state, Media{other, record}), record);
  EXPECT_FALSE(sourceRecord(chosen, std::nullopt, state, Media{record})) << "gone";
  EXPECT_FALSE(sourceRecord(chosen, with(chosen, [](MediaItem& i) { i.exactBytes = 9; }), state, Media{record}))
      << "another identity";
  EXPECT_FALSE(sourceRecord(chosen, with(chosen, [](MediaItem& i) { i.currentFormat = {FormatKind::apfs}; }), state,
                            Media{record}))
      << "reformatted";
  EXPECT_FALSE(sourceRecord(chosen, chosen, state, Media{})) << "not reported yet";
  const auto otherUSB = with(record, [](RunnerMessages::MediaEntry& r) { r.identity.usbRegistryID = 43; });
  // Both records name the same disk. The first has USB entry 43 instead of 42, and the matching
  // second one does not make up for it.
  EXPECT_FALSE(sourceRecord(chosen, chosen, state, Media{otherUSB, record})) << "the first record of the disk decides";
  // A registry entry the runner did not give, or gave out of form, is none.
  nlohmann::json signedID = record.toJson();
  // A negative number is no registry entry. The lenient reading still yields a record, so the
  // refusal has to come from sourceRecord.
  signedID["mediaRegistryID"] = -1;
  const auto unreadable = RunnerMessages::MediaEntry::readLenient(signedID);
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(sourceRecord(chosen, chosen, state, Media{*unreadable}));
  const auto unknown = with(record, [](RunnerMessages::MediaEntry& r) { r.identity.mediaRegistryID.reset(); });
  EXPECT_FALSE(sourceRecord(chosen, chosen, state, Media{unknown}));
}

}  // namespace
}  // namespace morve::app::window
