// Which earlier attempts' stages an append brings back, from the sealed
// reports in the daemon's receipts folder: only those that recorded the
// file system they were admitted on, of a drive whose serial does not
// contradict, and only on that very file system.
#include "core/append/append_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/append/append_records.h"
#include "core/model/append_events.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
namespace ev = append_events;
using testing::TemporaryFolder;

const std::string kSerial = sha256Hex(std::string("SN-0042"));
const std::string kNoSerial = sha256Hex(std::string());
const std::string kFilesystem = "3f1c9a52-77d0-4e2b-9a61-5b0e8c4d2f17";
const std::string kOtherFilesystem = "b2d4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b";

// A sealed report of `operation` in `folder`, its staging as given.
void sealReport(const fs::path& folder, const std::string& operation, const TextMap& staging) {
  AppendDispatchReport report;
  report.binding.operationId = operation;
  report.staging = staging;
  report.receipt = AppendDispatchReceipt{};
  std::ofstream(folder / (operation + "-report.json")) << appendDocumentText(toJson(report));
}

TextMap retained(const std::string& serial, const std::optional<std::string>& filesystem) {
  TextMap staging{{std::string(kAppendDriveKey), serial}, {"cleanup", "FAILED_RETAIN_FOR_RECOVERY"}};
  if (filesystem) staging[std::string(kAppendFilesystemKey)] = *filesystem;
  return staging;
}

// The whole choice: the daemon's list for the drive's serial, then the
// bring-back's own test of the drive's file system (the guest touches a
// listed stage only when its recorded UUID is the superblock's).
std::vector<std::string> broughtBack(const fs::path& receipts, const std::string& serial,
                                     const std::string& filesystem) {
  std::vector<std::string> chosen;
  for (const AppendEarlierStage& stage : appendStagesToRecover(receipts, serial)) {
    if (stage.filesystem == filesystem) chosen.push_back(stage.operation);
  }
  return chosen;
}

TEST(AppendRecoveryChoice, OnlyTheFileSystemTheAttemptWroteBringsItsStageBack) {
  struct Case {
    const char* what;
    std::string recordedSerial;
    std::optional<std::string> recordedFilesystem;
    std::string driveSerial;
    std::string driveFilesystem;
    bool listed;  // the daemon hands it to the bring-back
    bool brought;
  };
  const std::vector<Case> cases = {
      {"the same serial, the same file system", kSerial, kFilesystem, kSerial, kFilesystem, true, true},
      {"the same serial on another drive", kSerial, kFilesystem, kSerial, kOtherFilesystem, true, false},
      {"two sticks without a serial, another file system", kNoSerial, kFilesystem, kNoSerial, kOtherFilesystem, true,
       false},
      {"a stick without a serial, its own file system", kNoSerial, kFilesystem, kNoSerial, kFilesystem, true, true},
      {"the same file system under another serial", kSerial, kFilesystem, sha256Hex(std::string("SN-9")), kFilesystem,
       false, false},
      {"no file system recorded (an older report)", kSerial, std::nullopt, kSerial, kFilesystem, false, false},
      {"a file system without a UUID", kSerial, "00000000-0000-0000-0000-000000000000", kSerial,
       "00000000-0000-0000-0000-000000000000", false, false},
      {"a recorded UUID out of form", kSerial, "3F1C9A52-77D0-4E2B-9A61-5B0E8C4D2F17", kSerial,
       "3F1C9A52-77D0-4E2B-9A61-5B0E8C4D2F17", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TemporaryFolder folder;
    const std::string operation = Uuid::random().lowercase();
    sealReport(folder.path(), operation, retained(c.recordedSerial, c.recordedFilesystem));
    const std::vector<AppendEarlierStage> listed = appendStagesToRecover(folder.path(), c.driveSerial);
    EXPECT_EQ(!listed.empty(), c.listed);
    if (c.listed) {
      EXPECT_EQ(listed.front().filesystem, *c.recordedFilesystem);
    }
    EXPECT_EQ(!broughtBack(folder.path(), c.driveSerial, c.driveFilesystem).empty(), c.brought);
  }
}

// A bring-back that found the stage on another file system left it for
// its own drive; one on its own drive leaves it listed too, for a copy of
// that drive (same file system, same serial) that may still hold it.
TEST(AppendRecoveryChoice, AStageStaysListedForEveryDriveOfItsFileSystem) {
  const TemporaryFolder folder;
  const std::string earlier = Uuid::random().lowercase();
  sealReport(folder.path(), earlier, retained(kNoSerial, kFilesystem));
  const std::string elsewhere = Uuid::random().lowercase();
  sealReport(folder.path(), elsewhere,
             {{std::string(kAppendDriveKey), kNoSerial},
              {std::string(kAppendFilesystemKey), kOtherFilesystem},
              {"recovery", "PASS_EARLIER_STAGES_REMOVED"},
              {"recoveryOf", earlier},
              {"recoveryStagesNotFound", earlier},
              {std::string(kAppendRecoveryOtherDriveKey), earlier}});
  EXPECT_EQ(broughtBack(folder.path(), kNoSerial, kFilesystem), std::vector<std::string>{earlier});

  const std::string own = Uuid::random().lowercase();
  sealReport(folder.path(), own,
             {{std::string(kAppendDriveKey), kNoSerial},
              {std::string(kAppendFilesystemKey), kFilesystem},
              {"recovery", "PASS_EARLIER_STAGES_REMOVED"},
              {"recoveryOf", earlier}});
  EXPECT_EQ(broughtBack(folder.path(), kNoSerial, kFilesystem), std::vector<std::string>{earlier})
      << "brought back from one drive of its file system, still listed for a copy";
  // The copy brought back too, and a bring-back that found nothing of it:
  // nothing tells the original from a copy, so it stays listed.
  for (const char* found : {"", "notFound"}) {
    const std::string later = Uuid::random().lowercase();
    TextMap staging{{std::string(kAppendDriveKey), kNoSerial},
                    {std::string(kAppendFilesystemKey), kFilesystem},
                    {"recovery", "PASS_EARLIER_STAGES_REMOVED"},
                    {"recoveryOf", earlier}};
    if (*found != '\0') staging["recoveryStagesNotFound"] = earlier;
    sealReport(folder.path(), later, staging);
    EXPECT_EQ(broughtBack(folder.path(), kNoSerial, kFilesystem), std::vector<std::string>{earlier}) << found;
  }
}

// More attempts than one append brings back: those no drive was brought
// back from come first, so that a drive's newest fault is never left
// waiting behind stages that were removed from another copy.
TEST(AppendRecoveryChoice, StagesNoDriveWasBroughtBackFromComeFirst) {
  const TemporaryFolder folder;
  std::set<std::string> removed;
  for (std::size_t n = 0; n < kAppendRecoveryLimit; ++n) {
    const std::string operation = Uuid::random().lowercase();
    sealReport(folder.path(), operation, retained(kSerial, kFilesystem));
    removed.insert(operation);
  }
  std::string removedText;
  for (const std::string& operation : removed) removedText += (removedText.empty() ? "" : " ") + operation;
  sealReport(folder.path(), Uuid::random().lowercase(),
             {{std::string(kAppendDriveKey), kSerial},
              {std::string(kAppendFilesystemKey), kFilesystem},
              {"recovery", "PASS_EARLIER_STAGES_REMOVED"},
              {"recoveryOf", removedText}});
  const std::string newest = Uuid::random().lowercase();
  sealReport(folder.path(), newest, retained(kSerial, kFilesystem));
  const std::vector<AppendEarlierStage> listed = appendStagesToRecover(folder.path(), kSerial);
  ASSERT_EQ(listed.size(), kAppendRecoveryLimit);
  EXPECT_EQ(listed.front().operation, newest);
  for (std::size_t at = 1; at < listed.size(); ++at) EXPECT_TRUE(removed.contains(listed[at].operation));
}

TEST(AppendRecoveryChoice, TheInspectionNamesOneFileSystemOrNone) {
  const auto named = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return appendFilesystemNamed(AppendTranscriptText(text));
  };
  EXPECT_EQ(named({"boot", ev::filesystemUuidLine(kFilesystem), "NATIVE_APPEND_EVENT RESULT=PASS"}), kFilesystem);
  EXPECT_EQ(named({"boot"}), std::nullopt) << "none";
  EXPECT_EQ(named({ev::filesystemUuidLine(kFilesystem), ev::filesystemUuidLine(kFilesystem)}), std::nullopt)
      << "twice";
  EXPECT_EQ(named({ev::filesystemUuidLine("3F1C9A52-77D0-4E2B-9A61-5B0E8C4D2F17")}), std::nullopt) << "uppercase";
  EXPECT_EQ(named({ev::filesystemUuidLine("00000000-0000-0000-0000-000000000000")}), std::nullopt) << "no UUID";
  EXPECT_EQ(named({"xx " + ev::filesystemUuidLine(kFilesystem)}), std::nullopt) << "inside a longer line";
}

}  // namespace
}  // namespace morve
