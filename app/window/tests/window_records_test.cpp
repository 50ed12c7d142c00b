/*
 * Checks the texts and verdicts the window derives from the runner's records, by calling the
 * functions directly without opening a window. Drive and DCP records start as JSON, are read
 * through listing or listLenient, and drives become MediaItem values through mediaItems before a
 * text, a capacity verdict or a row is asked for. Confirmations, progress rows and batch outcomes
 * are built in place by small helpers that fill in what a case needs. Many expected values are
 * looked up by key in the same AlphaStrings the function receives, so those checks settle which
 * text is chosen and with which arguments, not how it is worded.
 */
#include "app/window/window_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temporary_folder.h"

#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using testing::dcpItem;
using testing::drive;
using testing::listing;
using testing::stringsIn;

// Sixty-four hexadecimal digits make a serial digest that mediaItems accepts; a text such as
// "not-a-digest" makes it drop the drive. The two constants differ so that two drives in one
// listing stay two targets.
const std::string kTargetA(64, 'a');
const std::string kTargetB(64, 'b');

// Below a kilobyte a size is a count of bytes in the window's language.
TEST(WindowRecords, ASizeBelowAKilobyteCountsBytesInTheLanguage) {
  struct Case {
    std::string_view language;
    std::uint64_t bytes;
    std::string_view expected;
  };
  // The unit changes at 1000, not 1024: 999 is still a count, while 1000 becomes "1.0 KB". English
  // needs a singular for 1 and a plural for 0, 2 and 21; the Japanese and Chinese rows keep one
  // form for every count.
  const Case cases[] = {
      {"en", 0, "0 bytes"},         {"en", 1, "1 byte"},           {"en", 2, "2 bytes"},
      {"en", 5, "5 bytes"},         {"en", 21, "21 bytes"},        {"en", 999, "999 bytes"},
      {"en", 1000, "1.0 KB"},       {"ja", 0, "0 バイト"},          {"ja", 1, "1 バイト"},
      {"ja", 21, "21 バイト"},      {"zh-Hans", 1, "1 字节"},       {"zh-Hans", 5, "5 字节"},
      {"zh-Hant", 1, "1 位元組"},   {"zh-Hant", 21, "21 位元組"},   {"zh-Hant", 1500000, "1.5 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byteCountText(c.bytes, stringsIn(std::string(c.language))), c.expected) << c.language << " " << c.bytes;
  }
}

// The window's texts for a summary before any run.
TEST(WindowRecords, CapacityAndSizeTextsFollowTheTargets) {
  const AlphaStrings strings = stringsIn("en");
  // Units are decimal: 1500000 / 1000000 gives 1.5 MB. One decimal is kept for 4.0 GB, but 640 GB
  // is shown without one.
  EXPECT_EQ(byteCountText(1500000, strings), "1.5 MB");
  EXPECT_EQ(byteCountText(4000000000ULL, strings), "4.0 GB");
  EXPECT_EQ(byteCountText(640000000000ULL, strings), "640 GB");
  // INT64_MAX + 5 does not fit a signed 64-bit sum, and overflowing it would be undefined
  // behaviour, so the total has to stop at the maximum instead of wrapping to a negative size.
  const std::vector<DCPRow> huge{{.id = "a", .bytes = INT64_MAX}, {.id = "b", .bytes = 5}};
  EXPECT_EQ(totalBytes(huge), INT64_MAX) << "the sum saturates";
  const std::vector<MediaItem> three = mediaItems(listing(Json::array(
      {drive("sdb", "A", kTargetA), drive("sdc", "B", kTargetB), drive("sdd", "C", std::string(64, '9'))})));
  ASSERT_EQ(three.size(), 3u);
  // Drives of equal capacity are gathered into one count and one size instead of being listed
  // three times.
  EXPECT_EQ(mediaCapacityText(three, strings), "3 \u00D7 4.0 GB");
  // A drive without a serial digest, or listed twice, is no target.
  Json nameless = drive("sde", "D", "not-a-digest");
  // Three entries go in and one comes out: the second sdb repeats the first, and sde fails on its
  // digest.
  EXPECT_EQ(mediaItems(listing(Json::array({drive("sdb", "A", kTargetA), drive("sdb", "A", kTargetA), nameless}))).size(),
            1u);
  // A media listing names its drives; a listing without a list names none.
  const std::vector<RunnerMessages::MediaEntry> list = listing(Json::array({drive("sdb", "A", kTargetA), nameless}));
  // The list is passed by pointer so that null can stand for a listing that carried none; the
  // result is then empty rather than an error.
  const std::vector<MediaItem> listed = listedMedia(&list);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().serialSHA256, kTargetA);
  EXPECT_EQ(listedMedia(nullptr), std::vector<MediaItem>{});
  Json small = drive("sdb", "A", kTargetA);
  // Only the size inside physicalID shrinks, to 1024 * 512 = 524288 bytes; the outer "bytes" and
  // "exactBytes" keep 4000000000. The two files of the DCP need 2000000 bytes, so the refusal
  // below shows that the verdict follows the physical identity.
  small["physicalID"]["exactBytes"] = 1024 * 512;
  // dcpItem supplies its own capacity entries, so the verdict can be reached although the path is
  // only a name here. The value() call fails the test if the list cannot be read at all.
  const auto items = RunnerMessages::SourceItem::listLenient(Json::array({dcpItem("/x/FEATURE_FTR")})).value();
  EXPECT_EQ(capacityText(items, mediaItems(listing(Json::array({small}))), "EXT3", JobOperation::morv, strings), strings.t("capacityUnsupported"));
  EXPECT_FALSE(enoughCapacity(items, mediaItems(listing(Json::array({small}))), "EXT3", JobOperation::morv));
  // With no drive chosen there is nothing to compare against, so the text says the check is still
  // awaited rather than OK or unsupported.
  EXPECT_EQ(capacityText(items, {}, "EXT3", JobOperation::morv, strings), strings.t("awaitingCheck"));
  EXPECT_EQ(capacityText(items, three, "EXT3", JobOperation::morv, strings), "OK");
}


// The runner names a chosen folder by its byte count alone: the window
// counts the folder's entries itself, and they must add up to that count.
TEST(CapacityText, AFolderTheRunnerNamesWithoutItsEntriesIsCountedFromTheFolder) {
  const AlphaStrings strings = stringsIn("en");
  const morve::testing::TemporaryFolder storage("morve-capacity-folder");
  const std::filesystem::path dcp = storage.path() / "FEATURE_FTR";
  std::filesystem::create_directories(dcp / "reel");
  // The two payload files hold 1000 + 300000 = 301000 bytes. The 7 bytes of "._picture.mxf" are
  // there to be left out: counting them would give 301007 and the first case below would no longer
  // match.
  for (const auto& [name, bytes] : {std::pair{"ASSETMAP.xml", 1000}, {"reel/picture.mxf", 300000}, {"._picture.mxf", 7}}) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the folder is counted.
    std::ofstream(dcp / name) << std::string(bytes, 'x');
  }
  // The record has no "capacityEntries", which is what makes the window count the folder. The
  // excluded file is named with the DCP folder's own name in front, not relative to the inside of
  // that folder.
  const auto runnerItem = [&](std::int64_t bytes, const std::string& path) {
    return Json{{"id", "folder-1"},
                {"provider", "FolderSource"},
                {"sourcePath", path},
                {"bytes", bytes},
                {"sourceClassification", {{"state", "READY"}, {"excludedFiles", {"FEATURE_FTR/._picture.mxf"}}}}};
  };
  const std::vector<MediaItem> sticks =
      mediaItems(listing(Json::array({drive("sdb", "A", kTargetA), drive("sdc", "B", kTargetB)})));
  struct Case {
    const char* name;
    Json items;
    std::string text;
  };
  // The second case is off by a single byte, 301001 against 301000, because the sums must agree
  // exactly. A changed folder and a vanished one both ask for an inspection instead of guessing a
  // capacity.
  const std::vector<Case> cases{
      {"the counted entries add up to the runner's bytes", Json::array({runnerItem(301000, dcp.string())}), "OK"},
      {"the folder changed since the runner counted it", Json::array({runnerItem(301001, dcp.string())}),
       strings.t("capacityInspectionRequired")},
      {"a folder that is gone", Json::array({runnerItem(301000, "/nonexistent/FEATURE_FTR")}),
       strings.t("capacityInspectionRequired")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = RunnerMessages::SourceItem::listLenient(c.items).value();
    EXPECT_EQ(capacityText(items, sticks, "EXT3", JobOperation::morv, strings), c.text);
    // The yes-or-no verdict must agree with the text: it is true just where the text is "OK", so a
    // folder that could not be counted does not pass as large enough.
    EXPECT_EQ(enoughCapacity(items, sticks, "EXT3", JobOperation::morv), c.text == "OK");
  }
}

// Builds an erase question with two sources. Excluded files and available bytes are left unset, so
// a test that wants their rows has to add them.
CanonicalDestructiveConfirmation erasing(std::vector<CanonicalDestructiveConfirmation::Target> targets) {
  CanonicalDestructiveConfirmation confirmation;
  confirmation.id = "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901";
  confirmation.operation = "MORV";
  confirmation.filesystem = "EXT3";
  confirmation.sourceNames = {"FEATURE_FTR", "TRAILER_TLR"};
  confirmation.sourceBytes = 1500000;
  confirmation.targets = std::move(targets);
  return confirmation;
}

// The disk name follows from the slot: slot 0 gives 'b' + 0, "sdb", and slot 1 gives "sdc". A test
// that needs another disk must overwrite wholeDisk afterwards.
CanonicalDestructiveConfirmation::Target target(std::int64_t slot, std::string model, std::string label,
                                                std::string filesystem = "NONE") {
  return {.slot = slot, .label = std::move(label), .model = std::move(model), .bytes = 4000000000ULL,
          .wholeDisk = "sd" + std::string(1, static_cast<char>('b' + slot)), .filesystem = std::move(filesystem)};
}

// The rows the user reads before the drives are erased: a single target's
// rows carry no prefix, several carry their slot's number; the media name
// drops an empty or repeated label; excluded files get their own row.
TEST(ConfirmationRows, ListWhatIsWrittenOntoWhichDrive) {
  const AlphaStrings strings = stringsIn("en");
  // Model and label are both "Stick", so the media row shows the name once. The file system is
  // given as the runner's Japanese marker and has to come out as the sheet's word for unknown.
  const auto one = confirmationRows(erasing({target(0, "Stick", "Stick", "不明")}), strings);
  const std::vector<SheetRow> expectedOne{
      {strings.t("confirmationOperation"), "FORMAT + MORV"},
      {strings.t("dcpSource"), "FEATURE_FTR\nTRAILER_TLR"},
      {strings.t("sourcePayloadSize"), "1.5 MB"},
      {strings.t("warningMedia"), "Stick"},
      {strings.t("warningDisk"), "sdb"},
      {strings.t("warningCapacity"), "4.0 GB"},
      {strings.t("warningCurrentFilesystem"), strings.t("unknown")},
      {strings.t("warningTargetFilesystem"), "EXT3"},
      {strings.t("sourceProtectionTitle"), strings.t("sourceProtectionDetail")}};
  EXPECT_EQ(one, expectedOne);

  // Slots, not list positions, number the targets.
  auto two = erasing({target(1, "Stick B", ""), target(0, "Stick A", "CINEMA")});
  two.excludedFiles = {"FEATURE_FTR/.DS_Store"};
  const auto rows = confirmationRows(two, strings);
  // Three general rows, one for excluded files, four for each of the two targets, then the target
  // file system and the source protection: 3 + 1 + 8 + 2 = 14. The targets therefore start at rows
  // 4 and 8.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[3], SheetRow(strings.format("excludedFilesHeading", {std::int64_t{1}}), "FEATURE_FTR/.DS_Store"));
  EXPECT_EQ(rows[4], SheetRow("Target 2 \u00B7 " + strings.t("warningMedia"), "Stick B"));
  EXPECT_EQ(rows[8], SheetRow("Target 1 \u00B7 " + strings.t("warningMedia"), "Stick A / CINEMA"));

  // An erase names the volume label it gives the drives: the one typed, or
  // the runner's own for an empty one, never that none is set.
  const auto labelled = confirmationRows(erasing({target(0, "Stick", "")}), strings, std::string("FEATURE 2026"));
  // One row more than the nine of the single target above, where no label was passed at all. An
  // omitted label adds no row, while an empty one adds a row with "DCP".
  ASSERT_EQ(labelled.size(), 10u);
  EXPECT_EQ(labelled[8], SheetRow(strings.v1("volumeLabel"), "FEATURE 2026"));
  EXPECT_EQ(confirmationRows(erasing({target(0, "Stick", "")}), strings, std::string())[8],
            SheetRow(strings.v1("volumeLabel"), "DCP"));

  // The prefix is in the sheet's language.
  const AlphaStrings japanese = stringsIn("ja");
  const auto rowsInJapanese = confirmationRows(two, japanese);
  EXPECT_EQ(rowsInJapanese[4].first, "ターゲット 2 \u00B7 " + japanese.t("warningMedia"));
  // Row 4 alone would not show an English prefix left on another row, so each label is searched.
  for (const auto& [label, value] : rowsInJapanese) EXPECT_EQ(label.find("Target"), std::string::npos) << label;

  // An append keeps the drive's file system and names its free space only
  // when it is known.
  auto append = erasing({target(0, "Stick", "DCP")});
  append.operation = "APPEND";
  std::vector<std::string> labels;
  for (const auto& [label, value] : confirmationRows(append, strings)) labels.push_back(label);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), strings.t("warningTargetFilesystem")), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), strings.t("availableSpace")), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), strings.t("appendExistingLabel")), 1);
  append.availableBytes = 1000000000;
  // Rows 0 to 6 are the same as for an erase, so the free space takes index 7, where an erase
  // names its target file system.
  EXPECT_EQ(confirmationRows(append, strings)[7], SheetRow(strings.t("availableSpace"), "1.0 GB"));
}

// A drive the question leaves unknown reads as the target list shows it;
// a file system the question names is its own, whatever the list says.
TEST(ConfirmationRows, AnUnknownCurrentFileSystemReadsAsTheTargetListShowsIt) {
  const AlphaStrings strings = stringsIn("en");
  // The list is keyed by disk name. It holds a known format for sdb and the unknown marker for
  // sdc; sdd is absent, so both ways of not knowing are covered.
  const std::map<std::string, MediaFormat> shown{{"sdb", MediaFormat::fileSystem("ext3")},
                                                 {"sdc", MediaFormat::fromText(kFormatUnknown)}};
  struct Case {
    const char* name;
    std::string asked;
    std::string disk;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"unknown to the question, ext3 in the list", "UNKNOWN", "sdb", "ext3"},
      {"unknown to the question, in Japanese", std::string(kFormatUnknown), "sdb", "ext3"},
      {"unknown to both", "UNKNOWN", "sdc", strings.t("unknown")},
      {"a drive the list does not show", "UNKNOWN", "sdd", strings.t("unknown")},
      {"named by the question", "ext2", "sdb", "ext2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto question = erasing({target(0, "Stick", "Stick", c.asked)});
    // The format is looked up by disk name, and target() would give "sdb" for slot 0 in each case.
    question.targets[0].wholeDisk = c.disk;
    const auto rows = confirmationRows(question, strings, std::nullopt, shown);
    // For a single target without excluded files, index 6 is the current file system.
    EXPECT_EQ(rows[6], SheetRow(strings.t("warningCurrentFilesystem"), c.expected));
  }
}

// The label column is held between 185 and 350. The sheet is 240 wider than the column, as in 225
// + 240 = 465 and 350 + 240 = 590, but does not go below 440, so 185 gives 440 and not 425.
TEST(ConfirmationRows, TheLabelColumnAndTheSheetKeepTheirBounds) {
  EXPECT_EQ(confirmationLabelWidth(0), 185);
  EXPECT_EQ(confirmationLabelWidth(200.2), 225);
  EXPECT_EQ(confirmationLabelWidth(500), 350);
  EXPECT_EQ(confirmationSheetWidth(185), 440);
  EXPECT_EQ(confirmationSheetWidth(225), 465);
  EXPECT_EQ(confirmationSheetWidth(350), 590);
}

// An empty setting shows the default folder. The annabel case guards the comparison:
// "/home/annabel" begins with the letters of "/home/ann" but is not below it, so a plain prefix
// test would shorten it wrongly.
TEST(WindowRecords, TheReportFolderIsShownBelowTheHomeFolderWithATilde) {
  struct Case {
    const char* saved;
    const char* shown;
  };
  for (const Case& one : {Case{"", "~/Documents/QEL DCP Morve/Reports"}, Case{"/home/ann/Reports", "~/Reports"},
                          Case{"/home/annabel/Reports", "/home/annabel/Reports"}, Case{"/srv/reports", "/srv/reports"}}) {
    EXPECT_EQ(reportDisplayPath(one.saved, "/home/ann"), one.shown) << one.saved;
  }
}

// Builds a target's progress with its byte counts left at their defaults; recovered says whether
// the drive's resources are back.
CanonicalTargetProgress row(std::string phase, std::string state, bool recovered = false) {
  CanonicalTargetProgress result;
  result.phase = std::move(phase);
  result.state = std::move(state);
  result.resourceRecoveryComplete = recovered;
  return result;
}

// A row's label: ended rows by their state once their resources are back,
// then recovery, a requested cancel, the return, and the running phase.
TEST(TargetRowLabel, FollowsTheFirstRuleThatHolds) {
  struct Case {
    CanonicalTargetProgress row;
    bool cancelRequested;
    const char* key;
  };
  // Zero of 100 bytes read marks a verification that has not moved yet, which has its own
  // preparation text.
  CanonicalTargetProgress enteringVerify = row("Verifying", "ACTIVE");
  enteringVerify.completedBytes = 0;
  enteringVerify.totalBytes = 100;
  // The order of the rules shows where two apply. A failed and recovered row stays failed although
  // a cancel was requested, and a blocked recovery also outranks the cancel. A failed row whose
  // resources are not back yet still shows its phase, here the copy.
  const Case cases[] = {
      {row("Complete", "COMPLETE", true), false, "parallelTargetComplete"},
      {row("Copying", "FAILED", true), true, "parallelTargetFailed"},
      {row("Copying", "FAILED", false), false, "copyTitle"},
      {row("", "SKIPPED", true), false, "parallelTargetSkipped"},
      {row("Copying", "RECOVERYREQUIRED"), true, "parallelTargetRecoveryBlocked"},
      {row("Copying", "ACTIVE"), true, "parallelTargetCancelling"},
      {row("Cancelling", "ACTIVE"), false, "parallelTargetCancelling"},
      {row("Copying", "RETURNING"), false, "parallelTargetRecovering"},
      {enteringVerify, false, "verifyPreparationTitle"},
      {row("Formatting", "ACTIVE"), false, "formatTitle"},
      {row("Host Returning", "ACTIVE"), false, "parallelTargetRecovering"},
      {row("Queued", "WAITING"), false, "parallelTargetWaiting"},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(targetStateKey(one.row, one.cancelRequested), one.key) << one.row.phase << " " << one.row.state;
  }
}

TEST(TargetRowLabel, TheLineUnderTheBarSaysWhatIsLeft) {
  const AlphaStrings strings = stringsIn("en");
  // The percentage is cut, not rounded: 0.999 reads 99%, so 100% is not shown while a byte is
  // missing. The 75 seconds are split into 1 minute and 15 seconds.
  EXPECT_EQ(progressLine(0.999, 999, 1000, 75, "Copying", strings),
            (ProgressLine{"99%", strings.format("remainingSeconds", {std::int64_t{1}, std::int64_t{15}})}));
  // At the full count a remaining time of 0 gives way to a finishing text, chosen by the phase.
  EXPECT_EQ(progressLine(1, 1000, 1000, 0, "Verifying", strings), (ProgressLine{"100%", strings.t("finishingVerify")}));
  EXPECT_EQ(progressLine(1, 1000, 1000, 0, "Copying", strings), (ProgressLine{"100%", strings.t("finishingCopy")}));
  // No estimate is not the same as 0 seconds left: it reads as still calculating.
  EXPECT_EQ(progressLine(0.25, 250, 1000, std::nullopt, "Copying", strings),
            (ProgressLine{"25%", strings.t("calculatingTime")}));
}

TEST(WindowRecords, DriveFormatMarkersReadAsTexts) {
  const AlphaStrings strings = stringsIn("ja");
  // Takes the same two steps as a listed drive, from text to MediaFormat and then to the sheet's
  // language, so a marker missed by either step shows up here.
  const auto shown = [&](std::string_view text) { return localizedFormat(MediaFormat::fromText(text), strings); };
  EXPECT_EQ(shown("不明"), strings.t("unknown"));
  EXPECT_EQ(shown("複数パーティション"), strings.t("multiplePartitions"));
  EXPECT_EQ(shown("Linux (形式不明)"), strings.t("linuxUnknown"));
  EXPECT_EQ(shown("複数ボリューム"), strings.t("multipleVolumes"));
  EXPECT_EQ(shown("APFS"), "APFS");
  EXPECT_EQ(localizedFormat(std::nullopt, strings), strings.t("checking")) << "the running inspection";
  EXPECT_EQ(shown("ext3"), "ext3");
  // Only the exact markers: full-width parentheses or three full stops are a format's own name.
  EXPECT_EQ(shown("Linux（形式不明）"), "Linux（形式不明）");
  EXPECT_EQ(shown("確認中..."), "確認中...");
  EXPECT_EQ(shown("確認中…"), "確認中…") << "a listed name is never the window's own placeholder";
}

// A serial job gets the same hint without a warning whatever the other arguments are. A parallel
// one passes with 2 and 4 targets and warns with 1 and 5; when the last argument is false it warns
// even with 2, and with a different text.
TEST(WindowRecords, TheExecutionHintWarnsOnlyOfAParallelJobItCannotRun) {
  const ExecutionHint serial{"serialTargetLimit", false};
  EXPECT_EQ(executionHint(JobExecution::serial, 1, true), serial);
  EXPECT_EQ(executionHint(JobExecution::serial, 4, false), serial);
  EXPECT_EQ(executionHint(JobExecution::parallel, 2, true), (ExecutionHint{"parallelTwoTargetLimit", false}));
  EXPECT_EQ(executionHint(JobExecution::parallel, 4, true), (ExecutionHint{"parallelTwoTargetLimit", false}));
  EXPECT_EQ(executionHint(JobExecution::parallel, 1, true), (ExecutionHint{"parallelTwoTargetLimit", true}));
  EXPECT_EQ(executionHint(JobExecution::parallel, 5, true), (ExecutionHint{"parallelTwoTargetLimit", true}));
  EXPECT_EQ(executionHint(JobExecution::parallel, 2, false), (ExecutionHint{"parallelFolderSourceOnly", true}));
}

TEST(WindowRecords, ATargetRowDescribesItsVolumeFormatAndDisk) {
  const AlphaStrings strings = stringsIn("en");
  // The volume text counts as a marker here because the format beside it says several partitions;
  // the pair together is what gets translated.
  MediaItem item{.wholeDisk = "sdb", .volume = "複数ボリューム", .currentFormat = {FormatKind::severalPartitions},
                 .serialSHA256 = "3fa2" + std::string(60, '0')};
  EXPECT_EQ(targetRowDescription(item, item.currentFormat, strings),
            "\u2022  " + strings.t("multipleVolumes") + "  \u2022  " + strings.t("multiplePartitions") +
                "  \u2022  sdb  \u2022  ID 3FA2");
  // Two drives of one model with no name read apart by their tags.
  MediaItem twin = item;
  // The tag is made of the digest's first four characters in capitals, so the digests must differ
  // there for the rows to differ.
  twin.serialSHA256 = "9c01" + std::string(60, '0');
  EXPECT_NE(targetRowDescription(item, item.currentFormat, strings), targetRowDescription(twin, twin.currentFormat, strings));
  EXPECT_EQ(driveTag(twin), "ID 9C01");
  item.volume = "複数ボリューム";
  // The volume keeps the same text while the format becomes ext3, so the text is now the name
  // somebody gave the volume and must stay untranslated.
  item.currentFormat = MediaFormat::fileSystem("ext3");
  EXPECT_EQ(localizedVolume(item.volume, item.currentFormat, strings), "複数ボリューム") << "a name, not the marker pair";
  item.volume.clear();
  // The format is passed apart from the item: the item still says ext3, but the empty reading
  // passed in decides, and the row says the drive is being checked.
  EXPECT_EQ(targetRowDescription(item, std::nullopt, strings),
            "\u2022  " + strings.t("noName") + "  \u2022  " + strings.t("checking") + "  \u2022  sdb  \u2022  ID 3FA2")
      << "a fresher reading of the format wins";
}

// Two sticks of one model read apart by their makers' names and the ends
// of their serials, as the runner lists them; a drive whose serial is
// unknown keeps the digest's tag.
TEST(WindowRecords, ADriveRowNamesTheMakerAndTheEndOfTheSerial) {
  // Vendor and serial tail are added to the JSON and not to the MediaItem, so the test also covers
  // their way through listing and mediaItems. The two sticks differ in the last character of the
  // tail, F2A against F2B.
  Json first = drive("sdb", "Ultra Fit", kTargetA);
  first["vendor"] = "SanDisk";
  first["serialTail"] = "4F2A";
  Json second = drive("sdc", "Ultra Fit", kTargetB);
  second["vendor"] = "SanDisk";
  second["serialTail"] = "4F2B";
  const std::vector<MediaItem> sticks = mediaItems(listing(Json::array({first, second})));
  ASSERT_EQ(sticks.size(), 2u);
  EXPECT_EQ(driveName(sticks[0]), "SanDisk Ultra Fit");
  EXPECT_EQ(driveTag(sticks[0]), "\u2026" "4F2A");
  EXPECT_EQ(driveTag(sticks[1]), "\u2026" "4F2B");
  const AlphaStrings strings = stringsIn("en");
  EXPECT_TRUE(targetRowDescription(sticks[0], sticks[0].currentFormat, strings).ends_with("  \u2022  sdb  \u2022  \u2026" "4F2A"));
  // The maker is put before the model unless the model already begins with it, compared without
  // regard to case, as "kingston DataTraveler" shows. With neither known the disk name stands in,
  // and the title then leaves out the parentheses that would repeat it.
  const struct {
    std::string vendor;
    std::string model;
    std::string name;
    std::string title;
  } names[] = {
      {"SanDisk", "Ultra Fit", "SanDisk Ultra Fit", "SanDisk Ultra Fit (sdb)"},
      {"SanDisk", "SanDisk Extreme", "SanDisk Extreme", "SanDisk Extreme (sdb)"},
      {"Kingston", "kingston DataTraveler", "kingston DataTraveler", "kingston DataTraveler (sdb)"},
      {"", "Ultra Fit", "Ultra Fit", "Ultra Fit (sdb)"},
      {"SanDisk", "", "SanDisk", "SanDisk (sdb)"},
      {"", "", "sdb", "sdb"},
  };
  for (const auto& test : names) {
    const MediaItem item{.wholeDisk = "sdb", .model = test.model, .vendor = test.vendor};
    EXPECT_EQ(driveName(item), test.name) << test.vendor << " / " << test.model;
    EXPECT_EQ(driveTitle(item), test.title) << test.vendor << " / " << test.model;
  }
  const MediaItem unknown{.wholeDisk = "sdb", .serialSHA256 = "3fa2" + std::string(60, '0')};
  EXPECT_EQ(driveTag(unknown), "ID 3FA2");
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// Builds the job record of a stopped drive. An empty copy or verify result means that stage has no
// outcome. The recorded target name differs from the names in the cases, so a text that took its
// name from the job would fail.
RoroMorvPresentedResult::Job stoppedJob(const std::string& copy, const std::string& verify, std::uint64_t copied) {
  RoroMorvPresentedResult::Job job;
  job.operationId = "op-" + copy + verify;
  job.target = "Recorded name";
  job.formatResult = "PASS";
  job.copyResult = copy;
  job.verifyResult = verify;
  job.copiedBytes = copied;
  return job;
}

// A finished batch's header: an all-clear only when every drive was written
// and verified; otherwise each drive by its name with what it did, a failed
// one with its cause and a stopped one with what its stages proved it holds.
TEST(BatchResultDetail, SaysWhatEachDriveOfTheBatchDid) {
  // The expected texts are composed from the same language as the call, so both runs check the
  // choice of lines and their order.
  for (const char* language : {"en", "ja"}) {
    SCOPED_TRACE(language);
    const AlphaStrings strings = stringsIn(language);
    const std::string a = "Stick A (sdb)";
    const std::string b = "Stick B (sdc)";
    const auto verified = strings.format("batchDriveVerified", {a});
    struct Case {
      const char* name;
      std::vector<BatchDriveOutcome> drives;
      std::string detail;
    };
    // Each outcome holds the drive's name, its end state, its cause and, for a stopped drive, its
    // job. Lines follow the order of the drives, joined by a line break. For stopped drives the
    // stages decide: copy and verify passed reads as verified, copy alone as unverified, and
    // neither as partial with its 400 bytes. A skipped drive reads as unchanged.
    const std::vector<Case> cases = {
        {"all verified", {{a, "COMPLETE", "", std::nullopt}, {b, "COMPLETE", "", std::nullopt}},
         strings.t("multipleCompleteDetail")},
        {"one failed with its cause",
         {{a, "COMPLETE", "", std::nullopt}, {b, "FAILED", strings.t("error_TARGET_REMOVED"), std::nullopt}},
         verified + "\n" + strings.format("batchDriveFailedBecause", {b, strings.t("error_TARGET_REMOVED")})},
        {"one failed, its cause unknown",
         {{a, "COMPLETE", "", std::nullopt}, {b, "FAILED", "", std::nullopt}},
         verified + "\n" + strings.format("batchDriveFailed", {b})},
        {"stopped after the read-back and in the copy",
         {{a, "CANCELLED", "", stoppedJob("PASS", "PASS", 1000)}, {b, "CANCELLED", "", stoppedJob("", "", 400)}},
         strings.format("cancelledDriveVerified", {a}) + "\n" +
             strings.format("cancelledDrivePartial", {b, byteCountText(400, strings)})},
        {"stopped with a whole copy, and one never started",
         {{a, "CANCELLED", "", stoppedJob("PASS", "", 1000)}, {b, "SKIPPED", "", std::nullopt}},
         strings.format("cancelledDriveUnverified", {a}) + "\n" + strings.format("cancelledDriveUnchanged", {b})},
    };
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // The 1000 is the batch's size for one drive, which the jobs with a passed copy match and
      // the partial one, at 400, does not.
      EXPECT_EQ(batchResultDetail(test.drives, 1000, strings), test.detail);
    }
  }
}

}  // namespace
}  // namespace morve::app::window
