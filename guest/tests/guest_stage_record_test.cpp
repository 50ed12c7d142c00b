// The proof the guest makes before it removes a folder of a stage's name:
// built here on the host, in a temporary folder standing in for the
// target's root.
#include "guest/program/stage_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/model/append_events.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve::guest::append {
namespace {

namespace fs = std::filesystem;
namespace ev = append_events;

const std::string kOperation = "6c0a3e52-1f4b-4d8e-a7c9-2b5d8e1f0a34";
const std::string kFilesystem = "3f1c9a52-77d0-4e2b-9a61-5b0e8c4d2f17";
const std::string kStage = std::string(ev::kStagingPrefix) + kOperation;

StageRecord ownRecord() {
  return {.operation = kOperation,
          .filesystem = kFilesystem,
          .entries = {{.path = "ASSETMAP.xml", .folder = false},
                      {.path = "reels", .folder = true},
                      {.path = "reels/reel_1.mxf", .folder = false}}};
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A stage as the writer leaves it part-way: its record, then what it copied.
void ownStage(const fs::path& root) {
  const fs::path stage = root / kStage;
  fs::create_directory(stage);
  write(stage / std::string(ev::kStageRecordName), stageRecordText(ownRecord()));
  write(stage / "ASSETMAP.xml", "<AssetMap/>");
  fs::create_directory(stage / "reels");
  write(stage / "reels/reel_1.mxf", "essence");
}

StageProof proofIn(const fs::path& root, const std::string& operation = kOperation,
                   const std::string& filesystem = kFilesystem) {
  const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return proveStage(fd.get(), kStage, operation, filesystem);
}

TEST(GuestStageRecord, TheRecordReadsBackAsWrittenAndNothingElse) {
  const StageRecord record = ownRecord();
  const std::string text = stageRecordText(record);
  EXPECT_EQ(readStageRecord(text), record);
  EXPECT_EQ(readStageRecord(text + "\n"), std::nullopt) << "an empty line added";
  EXPECT_EQ(readStageRecord(text.substr(0, text.size() - 1)), std::nullopt) << "no final line feed";
  EXPECT_EQ(readStageRecord(text + "link=2e2e\n"), std::nullopt) << "a line of no known form";
  EXPECT_EQ(readStageRecord(text + "file=zz\n"), std::nullopt) << "a path that is no hexadecimal";
  EXPECT_EQ(readStageRecord("MORVE_APPEND_STAGE_V2\noperation=" + kOperation + "\nfilesystem=" + kFilesystem + "\n"),
            std::nullopt);
  EXPECT_EQ(readStageRecord(""), std::nullopt);
}

// Each folder of a stage's name that the proof must refuse, made from the
// writer's own stage by one change, and the word the guest prints for it.
TEST(GuestStageRecord, AFolderIsRemovedOnlyWhenItIsProvablyTheOperationsOwnStage) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> make;
    StageProof proof;
    std::string operation = kOperation;
    std::string filesystem = kFilesystem;
  };
  const auto stage = [](const fs::path& root) { return root / kStage; };
  const auto record = [&](const fs::path& root) { return stage(root) / std::string(ev::kStageRecordName); };
  const std::vector<Case> cases = {
      {"the writer's own stage", ownStage, StageProof::own},
      {"the record moved beside it by the commit",
       [&](const fs::path& root) {
         ownStage(root);
         fs::rename(record(root), root / (kStage + std::string(ev::kStageRecordSiblingSuffix)));
       },
       StageProof::own},
      {"a writer stopped before its record", [&](const fs::path& root) { fs::create_directory(stage(root)); },
       StageProof::empty},
      {"a writer stopped while writing its record",
       [&](const fs::path& root) {
         fs::create_directory(stage(root));
         write(record(root), "");
       },
       StageProof::empty},
      {"nothing of that name", [](const fs::path&) {}, StageProof::absent},
      {"a person's folder of the stage's name, no record",
       [&](const fs::path& root) {
         fs::create_directory(stage(root));
         write(stage(root) / "notes.txt", "mine");
       },
       StageProof::recordMissing},
      {"a record of another operation", ownStage, StageProof::otherOperation, "0f6e2a41-9b3c-4d5e-8f70-a1b2c3d4e5f6"},
      {"a record of another file system", ownStage, StageProof::otherFilesystem, kOperation,
       "b2d4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b"},
      {"a record out of form",
       [&](const fs::path& root) {
         ownStage(root);
         write(record(root), "operation=" + kOperation + "\n");
       },
       StageProof::recordUnreadable},
      {"a record with a second name",
       [&](const fs::path& root) {
         ownStage(root);
         fs::create_hard_link(record(root), root / "kept-record");
       },
       StageProof::recordUnreadable},
      {"an entry the record does not list",
       [&](const fs::path& root) {
         ownStage(root);
         write(stage(root) / "CPL_show.xml", "<CompositionPlaylist/>");
       },
       StageProof::unlistedEntry},
      {"a hard link to a file outside it",
       [&](const fs::path& root) {
         ownStage(root);
         write(root / "held.mxf", "a held reel");
         fs::remove(stage(root) / "reels/reel_1.mxf");
         fs::create_hard_link(root / "held.mxf", stage(root) / "reels/reel_1.mxf");
       },
       StageProof::linkedEntry},
      {"a symbolic link in it",
       [&](const fs::path& root) {
         ownStage(root);
         fs::remove(stage(root) / "ASSETMAP.xml");
         fs::create_symlink("../held.xml", stage(root) / "ASSETMAP.xml");
       },
       StageProof::notPlainEntry},
      {"a nested folder the record does not list",
       [&](const fs::path& root) {
         ownStage(root);
         fs::create_directories(stage(root) / "reels/extra");
       },
       StageProof::unlistedEntry},
      {"a listed file that is a folder",
       [&](const fs::path& root) {
         ownStage(root);
         fs::remove(stage(root) / "ASSETMAP.xml");
         fs::create_directory(stage(root) / "ASSETMAP.xml");
       },
       StageProof::unlistedEntry},
      {"a symbolic link of the stage's name",
       [&](const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink("elsewhere", stage(root));
       },
       StageProof::notFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TemporaryFolder root;
    c.make(root.path());
    const StageProof proof = proofIn(root.path(), c.operation, c.filesystem);
    EXPECT_EQ(proofWord(proof), proofWord(c.proof));
    const bool mayRemove = c.proof == StageProof::own || c.proof == StageProof::empty;
    EXPECT_EQ(removable(proof), mayRemove);
  }
}

}  // namespace
}  // namespace morve::guest::append
