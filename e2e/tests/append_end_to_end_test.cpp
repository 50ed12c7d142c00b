// Real appends over the installed product: its daemon started as root from a
// temporary system root, an image file presented as a USB stick that already
// holds ext3 with DCP A, the read inspector Sabrette run as the session user
// to inspect it (its report kept, or run by Marnock itself), and Marnock's
// append mode run as an ordinary user in a login session appending DCP B. A completed append is
// proven on the host: e2fsck clean, B byte for byte, every entry of A as it
// was, nothing staged left; what must be refused is refused before anything
// is written, the image byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"

namespace morve::e2e {
namespace {

// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 3ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

class AppendEndToEnd : public AppendRoad {
 protected:
  AppendEndToEnd()
      : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes), .added = addedDcp(kPictureBytes, kSoundBytes)}) {}

  // Sabrette's report of the stick for appending `dcp`, which must pass.
  fs::path inspect(const fs::path& dcp, const std::string& name) {
    const InspectionRun inspection = inspectStick(*root_, sticks_->names().front(), dcp, "ext3", root_->userFolder(name));
    EXPECT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
    return inspection.report;
  }

  MarnockRun append(const fs::path& dcp, const fs::path& inspection, const std::string& work) {
    MarnockRun result = runMarnockAppend(*root_, appendJob(dcp, inspection, work));
    if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output();
    return result;
  }
};

TEST_F(AppendEndToEnd, AppendsADcpOntoAStickHoldingOneAndLeavesTheHeldOneAsItWas) {
  const MarnockRun result = append(dcpB_, inspect(dcpB_, "inspect-b"), "append-b");
  ASSERT_EQ(result.status, 0) << result.output();
  EXPECT_TRUE(result.when("APPEND_PASS operation=").has_value()) << result.output();
  EXPECT_TRUE(result.when("APPEND_REPORT result=COMPLETE").has_value()) << result.output();
  EXPECT_FALSE(result.when("APPEND_FAILED").has_value()) << result.output();

  expectAppendedOntoFirstStick(dcpB_);
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());

  // The same append again is refused before anything is written.
  const std::string before = fileDigest(sticks_->image(0));
  const MarnockRun again = append(dcpB_, inspect(dcpB_, "inspect-b-again"), "append-b-again");
  EXPECT_EQ(again.status, 65) << again.output();
  EXPECT_TRUE(again.when("APPEND_REFUSED APPEND_ALREADY_ON_TARGET").has_value()) << again.output();
  EXPECT_EQ(fileDigest(sticks_->image(0)), before) << "the image is unchanged";
}

// The one command a technician runs from a DCP and a drive: Marnock has the
// installed Sabrette inspect the drive as the session user and appends on
// its report, proven on the host as an append on a report made before.
TEST_F(AppendEndToEnd, AppendsWithOneCommandFromTheDcpAndTheDrive) {
  const MarnockRun result = append(dcpB_, {}, "one-command");
  ASSERT_EQ(result.status, 0) << result.output();
  EXPECT_TRUE(result.when("APPEND the read inspector Sabrette reads ").has_value()) << result.output();
  EXPECT_TRUE(result.when("APPEND_PASS operation=").has_value()) << result.output();
  EXPECT_TRUE(result.when("APPEND_REPORT result=COMPLETE").has_value()) << result.output();
  expectAppendedOntoFirstStick(dcpB_);
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());
}

// Refused before anything is written or the daemon asked, the image byte
// for byte as it was: a DCP already on the drive, and one that does not fit.
TEST_F(AppendEndToEnd, RefusesBeforeAnyWriteADcpAlreadyOnTheDriveAndOneThatDoesNotFit) {
  // A drive nearly full: its file system has room for little beside A.
  constexpr std::uint64_t kFileSystemBytes = 48ULL << 20;
  writeStickHolding(*root_, *sticks_, 0, dcpA_.parent_path(), "ext3", kFileSystemBytes);
  held_ = entriesOn(sticks_->image(0));
  const fs::path large = generateDcp(root_->sharedFolder("large") / "MORVE_E2E_LARGE", "Morve large",
                                     kFileSystemBytes, kSoundBytes);
  struct Case {
    const char* what;
    fs::path dcp;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{"already on the drive", dcpA_, "APPEND_ALREADY_ON_TARGET"},
                                         {"too large", large, "APPEND_DOES_NOT_FIT"}}) {
    const std::string before = fileDigest(sticks_->image(0));
    const std::string folder = std::string("refused-") + (c.dcp == large ? "large" : "held");
    const MarnockRun result = append(c.dcp, inspect(c.dcp, folder + "-inspection"), folder);
    EXPECT_EQ(result.status, 65) << c.what << "\n" << result.output();
    EXPECT_TRUE(result.when(std::string("APPEND_REFUSED ") + c.reason).has_value()) << c.what << "\n" << result.output();
    EXPECT_EQ(result.clientLogs, "") << c.what << ": no runtime client was started";
    EXPECT_EQ(fileDigest(sticks_->image(0)), before) << c.what << ": the image is unchanged";
  }
  EXPECT_EQ(entriesOn(sticks_->image(0)), held_);
}

// A drive holding a DCP that a cancelled MORV left unfinished: its writer
// copies the files in path order and a cancel leaves the file it was
// writing at the bytes written so far and no file after it, the file
// system cleanly unmounted. Appending onto it would give a drive a cinema
// server fails to ingest, so the read inspection refuses it, and Marnock
// says why in words before anything is written: the image byte for byte as
// it was, no runtime client started.
TEST_F(AppendEndToEnd, RefusesBeforeAnyWriteADriveHoldingADcpACancelledCopyLeftUnfinished) {
  const fs::path cancelled = root_->sharedFolder("cancelled");
  fs::copy(dcpA_, cancelled / dcpA_.filename(), fs::copy_options::recursive);
  const fs::path picture = cancelled / dcpA_.filename() / largestFile(dcpA_).filename();
  fs::resize_file(picture, 1ULL << 20);
  for (const auto& entry : fs::directory_iterator(cancelled / dcpA_.filename())) {
    if (entry.path().filename().string().starts_with("wav_")) fs::remove(entry.path());
  }
  writeStickHolding(*root_, *sticks_, 0, cancelled, "ext3");
  const std::vector<std::string> held = entriesOn(sticks_->image(0));
  const std::string before = fileDigest(sticks_->image(0));

  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspect-cancelled"));
  EXPECT_EQ(inspection.status, 1) << inspection.errors << inspection.output;
  EXPECT_NE(inspection.output.find("NATIVE_APPEND_EVENT FAIL=EXISTING_DCP_UNFINISHED\n"), std::string::npos)
      << inspection.output;

  AppendJob job = appendJob(dcpB_, inspection.report, "append-onto-cancelled");
  job.personForm = true;
  const MarnockRun result = runMarnockAppend(*root_, job);
  EXPECT_EQ(result.status, 65) << result.output();
  const std::string file = dcpA_.filename().string() + "/" + picture.filename().string();
  const std::optional<double> words =
      result.when("The drive holds a DCP that was not copied to the end (" + file +
                  " holds 1.0 MiB of the 3.0 MiB its packing list gives), as a cancelled or interrupted MORV leaves "
                  "it: a cinema server would fail to ingest the drive. Nothing was written.");
  const std::optional<double> code = result.when("APPEND_REFUSED APPEND_EXISTING_DCP_UNFINISHED: " + file);
  ASSERT_TRUE(words.has_value()) << result.output();
  ASSERT_TRUE(code.has_value()) << result.output();
  EXPECT_LE(*words, *code) << "the sentence comes first";
  EXPECT_FALSE(result.when("APPEND operation ").has_value()) << "no append was started: " << result.output();
  EXPECT_EQ(result.clientLogs, "") << "no runtime client was started";
  EXPECT_EQ(fileDigest(sticks_->image(0)), before) << "the image is unchanged";
  EXPECT_EQ(entriesOn(sticks_->image(0)), held);
  EXPECT_TRUE(daemon_->running());
}

// A DCP document the inspection cannot take as it is: a packing list cut
// short (the asset map gives its whole length), and an asset map padded
// past the 16 MiB the inspection reads of one document, which would
// otherwise pass over the identifiers it holds. Each is refused by the read
// inspection and in Marnock's words naming the document, before anything
// is written: the image byte for byte as it was, no runtime client started.
TEST_F(AppendEndToEnd, RefusesBeforeAnyWriteADriveWhoseDcpDocumentsCannotBeReadWhole) {
  const auto documentOf = [&](const fs::path& folder, std::string_view prefix) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    }
    throw std::runtime_error("no " + std::string(prefix) + " document in " + folder.string());
  };
  struct Row {
    const char* what;
    const char* folder;
    // Makes the document of the held DCP's copy `dcp` what the row needs;
    // the sentence naming it, from its path on the drive.
    std::function<std::string(const fs::path& dcp)> craft;
    const char* failure;
    const char* code;
  };
  const std::vector<Row> rows{
      {"a packing list cut short", "torn-packing-list",
       [&](const fs::path& dcp) {
         const fs::path list = documentOf(dcp, "PKL_");
         const std::uint64_t whole = fs::file_size(list);
         fs::resize_file(list, whole / 2);
         return "The drive holds a DCP that was not copied to the end (" + dcpA_.filename().string() + "/" +
                list.filename().string() + " holds " + std::to_string(whole / 2) + " bytes of the " +
                std::to_string(whole) + " bytes its asset map gives), as a cancelled or interrupted MORV leaves it";
       },
       "EXISTING_DCP_UNFINISHED", "APPEND_EXISTING_DCP_UNFINISHED: "},
      {"an asset map padded past 16 MiB", "padded-asset-map",
       [&](const fs::path& dcp) {
         const fs::path map = documentOf(dcp, "ASSETMAP");
         // Blanks after the root element keep it the same XML document.
         std::ofstream(map, std::ios::app | std::ios::binary) << std::string((16ULL << 20) + 1 - fs::file_size(map), ' ');
         return "The drive holds a DCP document the inspection could not read whole (" + dcpA_.filename().string() +
                "/" + map.filename().string() +
                " is 16777217 bytes long, more than the 16777216 bytes (16 MiB) the inspection reads of one): it "
                "cannot prove that DCP complete, nor that the new DCP is not on the drive already. Nothing was "
                "written.";
       },
       "EXISTING_DOCUMENT_UNREADABLE", "APPEND_EXISTING_DOCUMENT_UNREADABLE: "},
  };
  for (const Row& row : rows) {
    const fs::path contents = root_->sharedFolder(row.folder);
    fs::copy(dcpA_, contents / dcpA_.filename(), fs::copy_options::recursive);
    const std::string sentence = row.craft(contents / dcpA_.filename());
    writeStickHolding(*root_, *sticks_, 0, contents, "ext3");
    const std::vector<std::string> held = entriesOn(sticks_->image(0));
    const std::string before = fileDigest(sticks_->image(0));

    const InspectionRun inspection = inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3",
                                                  root_->userFolder(std::string("inspect-") + row.folder));
    EXPECT_EQ(inspection.status, 1) << row.what << "\n" << inspection.errors << inspection.output;
    EXPECT_NE(inspection.output.find(std::string("NATIVE_APPEND_EVENT FAIL=") + row.failure + "\n"), std::string::npos)
        << row.what << "\n" << inspection.output;

    AppendJob job = appendJob(dcpB_, inspection.report, std::string("append-") + row.folder);
    job.personForm = true;
    const MarnockRun result = runMarnockAppend(*root_, job);
    if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output();
    EXPECT_EQ(result.status, 65) << row.what << "\n" << result.output();
    const std::optional<double> words = result.when(sentence);
    const std::optional<double> code = result.when(std::string("APPEND_REFUSED ") + row.code);
    EXPECT_TRUE(words.has_value()) << row.what << "\n" << result.output();
    EXPECT_TRUE(code.has_value()) << row.what << "\n" << result.output();
    EXPECT_FALSE(result.when("APPEND operation ").has_value()) << row.what << ": no append was started";
    EXPECT_EQ(result.clientLogs, "") << row.what << ": no runtime client was started";
    EXPECT_EQ(fileDigest(sticks_->image(0)), before) << row.what << ": the image is unchanged";
    EXPECT_EQ(entriesOn(sticks_->image(0)), held) << row.what;
  }
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace morve::e2e
