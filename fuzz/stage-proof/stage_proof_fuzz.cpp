// The guest's stage record reader and its proof of a folder of a stage's
// name, over a real tree. The input is a script, one step a line, that
// builds the tree in a fresh folder standing in for the drive's root:
//
//   root <mode>                      the root folder's mode (octal)
//   dir <path> <mode> <owner>        a folder ("root" or "person" owns it)
//   file <path> <mode> <owner>       a file of a few bytes
//   symlink <path> <target>          a symbolic link
//   hardlink <path> <existing>       a second name of an entry
//   rename <from> <to>
//   record <where> <mode> <owner>    the record ("in" the stage or "beside"
//                                    it), its text the rest of the input
//                                    after a line "---", where "@INODE@"
//                                    stands for the stage's inode
//
// A path's first component "S" is the stage's name; no path leaves the
// root. Steps that fail are passed over. Whatever the tree, the proof
// changes nothing, and it says "own" only for a stage as the product makes
// it: the stage and every entry root's with the product's modes, in root's
// group or the one their folder passes down, no file with a second name, a record of
// one name, root's with mode 0600, that reads back as written and names the
// operation, the file system, the stage's inode and every entry in it of
// its kind, in it, or beside a stage that is empty or gone; "empty" only
// for a stage holding nothing but an empty record. No folder that holds
// anything proves itself by a record beside it (a published DCP renamed
// back to the stage's name is such a folder). Run as root (chown needs it);
// as another user every entry is that user's and no stage proves itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/append_events.h"
#include "fuzz/fuzz_promises.h"
#include "guest/program/stage_record.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
namespace ev = morve::append_events;
using morve::fuzz::require;
using morve::guest::append::StageProof;
using morve::guest::append::StageRecord;

const std::string kOperation = "6c0a3e52-1f4b-4d8e-a7c9-2b5d8e1f0a34";
const std::string kFilesystem = "3f1c9a52-77d0-4e2b-9a61-5b0e8c4d2f17";
const std::string kStage = std::string(ev::kStagingPrefix) + kOperation;
const std::string kBeside = kStage + std::string(ev::kStageRecordSiblingSuffix);
constexpr uid_t kPerson = 4242;
constexpr std::size_t kStepLimit = 64;

// The input's path below `root`, or nothing for one that could leave it.
std::optional<fs::path> pathIn(const fs::path& root, const std::string& text) {
  if (text.empty() || text.size() > 200 || text.front() == '/') return std::nullopt;
  fs::path path = root;
  std::istringstream parts(text);
  bool first = true;
  for (std::string part; std::getline(parts, part, '/'); first = false) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
    path /= first && part == "S" ? kStage : part;
  }
  return path;
}

std::optional<mode_t> modeOf(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos) return std::nullopt;
  return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

uid_t ownerOf(const std::string& text) { return text == "person" ? kPerson : 0; }

void made(const fs::path& path, mode_t mode, uid_t owner) {
  (void)::lchown(path.c_str(), owner, owner);
  (void)::chmod(path.c_str(), mode);
}

struct Record {
  bool beside = false;
  mode_t mode = 0600;
  uid_t owner = 0;
};

// Builds the tree of the script's steps; the record step, when there is one.
std::optional<Record> build(const fs::path& root, const std::string& steps) {
  std::optional<Record> record;
  std::istringstream lines(steps);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line) && count < kStepLimit; ++count) {
    std::istringstream words(line);
    std::string step, first, second, third;
    words >> step >> first >> second >> third;
    const std::optional<fs::path> path = pathIn(root, first);
    std::error_code ignored;
    if (step == "root") {
      if (const auto mode = modeOf(first)) made(root, *mode, 0);
    } else if (step == "record") {
      const auto mode = modeOf(second);
      record = Record{.beside = first == "beside", .mode = mode.value_or(0600), .owner = ownerOf(third)};
    } else if (!path) {
      continue;
    } else if (step == "dir" || step == "file") {
      const auto mode = modeOf(second);
      if (!mode) continue;
      if (step == "dir") {
        fs::create_directory(*path, ignored);
      } else {
        std::ofstream(*path) << "bytes";
      }
      made(*path, *mode, ownerOf(third));
    } else if (step == "symlink") {
      // A target of one name stays in the link's own folder: no step
      // ever reaches outside the root through a link.
      if (!second.empty() && second != ".." && second.find('/') == std::string::npos) {
        fs::create_symlink(second, *path, ignored);
      }
    } else if (const auto other = pathIn(root, second); other && step == "hardlink") {
      (void)::link(other->c_str(), path->c_str());
    } else if (other && step == "rename") {
      fs::rename(*path, *other, ignored);
    }
  }
  return record;
}

std::string textOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `root` with its status, as the listing a proof must
// leave as it found it.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    std::ostringstream facts;
    facts << status.st_ino << ' ' << status.st_mode << ' ' << status.st_uid << ' ' << status.st_nlink << ' '
          << status.st_size << ' ' << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec;
    if (S_ISREG(status.st_mode)) facts << ' ' << textOf(it->path());
    entries[it->path().string()] = facts.str();
  }
  return entries;
}

bool rootsWith(const struct stat& status, mode_t mode) { return status.st_uid == 0 && (status.st_mode & 07777) == mode; }

// Root's group, or the one the folder `parent` passes down.
bool groupFits(const struct stat& entry, const struct stat& parent) {
  return entry.st_gid == 0 || ((parent.st_mode & S_ISGID) != 0 && entry.st_gid == parent.st_gid);
}

// What "own" promises, checked apart from the proof's own walk.
void requireTheProductsStage(const fs::path& root) {
  struct stat top {};
  struct stat rootStatus {};
  require(::lstat(root.c_str(), &rootStatus) == 0);
  const bool there = ::lstat((root / kStage).c_str(), &top) == 0;
  const fs::path inside = root / kStage / std::string(ev::kStageRecordName);
  const bool recordInside = there && fs::is_regular_file(fs::symlink_status(inside));
  const fs::path recordPath = recordInside ? inside : root / kBeside;
  // Proven by the record beside it, a stage is empty.
  if (there && !recordInside) require(fs::is_empty(root / kStage));
  struct stat recordStatus {};
  struct stat recordFolder {};
  require(::lstat(recordPath.c_str(), &recordStatus) == 0 && S_ISREG(recordStatus.st_mode) &&
          recordStatus.st_nlink == 1 && rootsWith(recordStatus, 0600));
  require(::lstat(recordPath.parent_path().c_str(), &recordFolder) == 0 &&
          groupFits(recordStatus, recordFolder));
  const std::string text = textOf(recordPath);
  const std::optional<StageRecord> record = morve::guest::append::readStageRecord(text);
  require(record && morve::guest::append::stageRecordText(*record) == text);
  require(record->operation == kOperation && record->filesystem == kFilesystem);
  if (!there) return;
  require(S_ISDIR(top.st_mode) && top.st_ino == record->stage && groupFits(top, rootStatus));
  require(rootsWith(top, 0755) || ((rootStatus.st_mode & S_ISGID) != 0 && rootsWith(top, 02755)));
  std::set<std::pair<std::string, bool>> listed;
  for (const StageRecord::Entry& entry : record->entries) listed.insert({entry.path, entry.folder});
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / kStage)) {
    const std::string path = fs::relative(entry.path(), root / kStage).string();
    if (entry.path() == inside) continue;
    struct stat status {};
    require(::lstat(entry.path().c_str(), &status) == 0);
    const bool folder = S_ISDIR(status.st_mode);
    require(folder || S_ISREG(status.st_mode));
    require(listed.contains({path, folder}));
    struct stat parent {};
    require(::lstat(entry.path().parent_path().c_str(), &parent) == 0);
    require(groupFits(status, parent));
    const bool passedDown = (parent.st_mode & S_ISGID) != 0 && rootsWith(status, 02755);
    require(folder ? rootsWith(status, 0755) || passedDown : rootsWith(status, 0644) && status.st_nlink == 1);
  }
}

void requireAnEmptyStage(const fs::path& root) {
  std::size_t entries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(root / kStage)) {
    require(entry.path().filename() == ev::kStageRecordName && entry.is_regular_file() && entry.file_size() == 0);
    ++entries;
  }
  require(entries == 1);
}

const fs::path& scratch() {
  static const morve::testing::TemporaryFolder folder("morve-fuzz-stage");
  return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n---\n");
  const std::string steps = input.substr(0, split);
  std::string recordText = split == std::string::npos ? std::string() : input.substr(split + 5);

  // The reader alone: what it takes reads back as written.
  if (const std::optional<StageRecord> read = morve::guest::append::readStageRecord(recordText)) {
    require(morve::guest::append::stageRecordText(*read) == recordText);
  }

  const morve::testing::TemporaryFolder root(scratch(), "root");
  const std::optional<Record> record = build(root.path(), steps);
  if (record) {
    struct stat stage {};
    const std::string inode = ::lstat((root.path() / kStage).c_str(), &stage) == 0 ? std::to_string(stage.st_ino) : "0";
    for (std::size_t at; (at = recordText.find("@INODE@")) != std::string::npos;) recordText.replace(at, 7, inode);
    const fs::path path = record->beside ? root.path() / kBeside : root.path() / kStage / std::string(ev::kStageRecordName);
    if (std::ofstream out(path, std::ios::binary); out) out << recordText;
    made(path, record->mode, record->owner);
  }

  const std::map<std::string, std::string> before = listing(root.path());
  const morve::UniqueFd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  require(fd.valid());
  const StageProof proof = morve::guest::append::proveStage(fd.get(), kStage, kOperation, kFilesystem);
  require(listing(root.path()) == before);
  require(!morve::guest::append::proofWord(proof).empty());
  if (proof == StageProof::own) requireTheProductsStage(root.path());
  if (proof == StageProof::empty) requireAnEmptyStage(root.path());
  if (proof == StageProof::absent) require(!fs::exists(fs::symlink_status(root.path() / kStage)));
  return 0;
}
