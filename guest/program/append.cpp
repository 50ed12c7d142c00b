// The append phases: one initial RAM disk each, run over a target that
// already holds an ext2/ext3 file system. Nothing is written before the
// file system has proved healthy (no journal to replay, no errors, no
// feature beyond the profile, a clean e2fsck -n); the read-only phases see
// a read-only disk mounted "ro,noload"; every write into the target is a
// call of Nottle, the copy-transaction tool built into the image, apart from
// the staged subfolders and their removal, which Nottle's one-name steps
// cannot reach, the stage's record and the record's moves beside the stage
// (at the commit, and before an emptied stage goes). Each phase compares the tree that was there before (the
// old tree) before and after its work. Nothing is ever removed from a stage
// that is not provably the product's own stage of that operation on this
// very file system (guest/program/stage_record.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/protocol/guest_cancel_request.h"
#include "guest/program/append_lines.h"
#include "guest/program/disk.h"
#include "guest/program/existing_dcp.h"
#include "guest/program/roles.h"
#include "guest/program/session.h"
#include "guest/program/stage_record.h"
#include "platform/crypto.h"
#include "platform/lines.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace morve::guest {

namespace {

using append::Phase;
using append::TreeEntry;
namespace ev = append_events;

constexpr const char* kNottle = "/bin/nottle";
// Nottle's lines are short events; one that runs on is forwarded cut, and
// what follows it is read as the next lines.
constexpr std::size_t kLongestNottleLine = 65536;
// The broker's cancel request for this phase, in the control share.
const std::string kCancelFile = std::string(kControlRoot) + "/" + std::string(GuestCancelRequest::appendFileName);
constexpr const char* kVerifiedTreeFile = "/run/morve/control/VERIFIED_STAGE_TREE.txt";
constexpr std::uint64_t kProgressInterval = 4 * kMiB;
constexpr std::uint64_t kListingLimit = 2 * kMiB;
constexpr std::uint64_t kIdentifierDocumentLimit = 16 * kMiB;
constexpr std::uint64_t kIdentifierBytesLimit = 64 * kMiB;

struct NottleRun {
  int status = -1;
  std::string output;
};

// The entries below the folder `fd` as paths relative to `prefix`.
bool walk(int fd, const std::string& prefix, const std::function<bool(std::string_view)>& skipTop,
          std::vector<TreeEntry>& entries) {
  const std::optional<std::vector<std::string>> all = append::namesIn(fd);
  if (!all) return false;
  std::vector<std::string> names;
  for (const std::string& name : *all) {
    if (!(prefix.empty() && skipTop(name))) names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    TreeEntry entry{.path = prefix.empty() ? name : prefix + "/" + name};
    entry.kind = S_ISDIR(status.st_mode)   ? TreeEntry::Kind::directory
                 : S_ISREG(status.st_mode) ? TreeEntry::Kind::file
                                           : TreeEntry::Kind::other;
    entry.inode = status.st_ino;
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.uid = status.st_uid;
    entry.gid = status.st_gid;
    entry.mode = status.st_mode;
    entry.links = status.st_nlink;
    entry.mtimeSeconds = status.st_mtim.tv_sec;
    entry.mtimeNanoseconds = status.st_mtim.tv_nsec;
    entry.ctimeSeconds = status.st_ctim.tv_sec;
    entry.ctimeNanoseconds = status.st_ctim.tv_nsec;
    const bool directory = entry.kind == TreeEntry::Kind::directory;
    const std::string path = entry.path;
    entries.push_back(std::move(entry));
    if (directory) {
      const UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid() || !walk(child.get(), path, skipTop, entries)) return false;
    }
  }
  return true;
}

// The tree below `path` with its top as "."; with `withoutRecord`, the
// stage's record right under the top left out (it is no part of the DCP).
std::optional<std::vector<TreeEntry>> treeOf(const std::string& path, bool withoutRecord = false) {
  const UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!top.valid() || ::fstat(top.get(), &status) != 0) return std::nullopt;
  std::vector<TreeEntry> entries;
  entries.push_back({.path = ".",
                     .kind = TreeEntry::Kind::directory,
                     .inode = status.st_ino,
                     .size = static_cast<std::uint64_t>(status.st_size),
                     .uid = status.st_uid,
                     .gid = status.st_gid,
                     .mode = status.st_mode,
                     .links = status.st_nlink,
                     .mtimeSeconds = status.st_mtim.tv_sec,
                     .mtimeNanoseconds = status.st_mtim.tv_nsec,
                     .ctimeSeconds = status.st_ctim.tv_sec,
                     .ctimeNanoseconds = status.st_ctim.tv_nsec});
  const auto skip = [&](std::string_view name) { return withoutRecord && name == ev::kStageRecordName; };
  if (!walk(top.get(), "", skip, entries)) return std::nullopt;
  return entries;
}

// One stage of the daemon's recovery list and the file system its attempt wrote.
struct EarlierEntry {
  std::string name;
  std::string filesystem;
};

class AppendPhase {
 public:
  AppendPhase(Console& console, const BootParameters& parameters, Phase phase)
      : console_(console), parameters_(parameters), phase_(phase) {}

  int run();

 private:
  int inspect();
  int write();
  int verify();
  int commit();
  int finalRead();
  int cleanup();

  bool bind();
  bool locateFilesystem();
  std::optional<Superblock> readSuperblock();
  bool healthy();
  // The cleanup's first step: a file system an interrupted attempt left
  // unfinished is brought back; nothing when the phase goes on. `earlier`
  // names the earlier attempts' stages.
  std::optional<int> recoverInterrupted(const std::vector<std::string>& earlier);
  void sayFoldersLeftAlone(const std::vector<std::string>& names);
  // The cleanup's bring-back of the earlier attempts' stages on this file
  // system: every one proven first, then removed, or none.
  std::optional<int> removeEarlier(const std::vector<std::string>& earlier);
  // The cleanup's end, without a write, on a drive with nothing to replay
  // that holds nothing of the earlier attempts nor of this one; nothing
  // when the bring-back goes on.
  std::optional<int> nothingToBringBack(const std::vector<std::string>& earlier);
  bool mount(bool readOnlyView);
  void unmount();
  // Checks the file system, mounts it and keeps the old tree: nothing when
  // the phase goes on, else the status after its printed failure.
  std::optional<int> openTarget();
  // Proves the old tree unchanged and unmounts, likewise.
  std::optional<int> closeTarget();
  // The held entries after the journal replay are those before it, but for
  // the earlier attempts' commits the replay put in place (each one named on
  // the console).
  bool heldThroughReplay(const std::vector<TreeEntry>& now);
  bool fsckPasses(std::string_view step);
  std::optional<std::vector<TreeEntry>> oldTree(bool listing);
  bool oldTreeIdentical();
  bool cancelled() const;
  int cancelWriter();
  int cancelReader();
  bool removeStaging() { return removeStage(staging()); }
  // Removes a stage (and its record beside it) only when proven the
  // product's own; `proof` says what the proof found.
  bool removeStage(const std::string& name, append::StageProof* proof = nullptr);
  // The proof of the stage `name` (".morve-append-<operation>") on this file system.
  append::StageProof proveStage(const std::string& name);
  bool ownStage();
  bool writeStageRecord();
  std::string filesystemUuid() const { return append::uuidText(superblock_->uuid); }
  // The stages of earlier attempts this cleanup brings back, as the daemon
  // named them with the file system each one wrote; nothing when the list
  // is unreadable or out of form.
  std::optional<std::vector<EarlierEntry>> earlierStages();
  std::optional<std::string> stagedTreeDocument(const std::string& top, bool withoutRecord = false);
  std::optional<std::string> controlTree();
  // Prints the event `word` when the staging folder is gone.
  bool stagingAbsent(std::string_view word);
  NottleRun nottle(const std::vector<std::string>& arguments, bool forward, bool watchCancel);
  int fail(std::string_view reason);
  // Prints the phase's pass marker and result.
  int pass();

  std::string root() const { return kTargetRoot; }
  std::string staging() const { return append::stagingName(manifest_->operation); }
  const std::string& finalName() const { return manifest_->roots.front(); }

  Console& console_;
  BootParameters parameters_;
  Phase phase_;
  std::optional<GuestManifest> manifest_;
  std::string disk_;
  std::string node_;
  std::uint64_t offset_ = 0;
  std::optional<Superblock> superblock_;
  bool mounted_ = false;
  std::vector<TreeEntry> oldTree_;
  // The held entries as they were before a journal replay.
  std::optional<std::vector<TreeEntry>> heldBeforeReplay_;
  // The earlier attempts' stages the drive held then.
  std::vector<append::EarlierStage> stagesBeforeReplay_;
  // The earlier stages the replay renamed into the DCP they published.
  std::vector<std::string> keptCommits_;
};

int AppendPhase::run() {
  if (!bind()) return 0;
  switch (phase_) {
    case Phase::inspector: return inspect();
    case Phase::writer: return write();
    case Phase::verifier: return verify();
    case Phase::commit: return commit();
    case Phase::finalRead: return finalRead();
    case Phase::cleanup: return cleanup();
  }
  return 0;
}

int AppendPhase::fail(std::string_view reason) {
  if (mounted_) unmount();
  console_.line(ev::failLine(reason));
  console_.line(ev::eventLine(ev::kResultFail));
  return 0;
}

int AppendPhase::pass() {
  console_.line(ev::eventLine(append_phase::kPhases.at(append::phaseIndex(phase_)).passMarker));
  console_.line(ev::eventLine(ev::kResultPass));
  return 0;
}

bool AppendPhase::bind() {
  const auto unbound = [&](const std::string& why) {
    console_.line("morve-guest: cannot bind the target: " + why);
    fail("TARGET_IDENTITY");
    return false;
  };
  if (!mountShare("morve_payload", kPayloadRoot)) return unbound("payload share");
  if (!mountShare("morve_control", kControlRoot)) return unbound("control share");
  const auto document = readSmallFile(std::string(kControlRoot) + "/REFERENCE_MANIFEST.json", 16 * kMiB);
  if (!document) return unbound("no reference manifest");
  std::string why;
  manifest_ = readManifest(*document, &why);
  if (!manifest_) return unbound("reference manifest: " + why);
  if (manifest_->roots.size() != 1 || finalName() == "lost+found" ||
      finalName().starts_with(ev::kStagingPrefix)) {
    return unbound("an append publishes exactly one folder under a name of its own");
  }
  if (targetSerialOf(manifest_->operation) != parameters_.targetSerial) {
    return unbound("the manifest names another operation");
  }
  const auto name = diskBySerial(parameters_.targetSerial);
  if (!name) return unbound("no disk with serial " + parameters_.targetSerial);
  disk_ = "/dev/" + *name;
  console_.line(append::boundLine(phase_, manifest_->operation, parameters_.targetSerial));
  if (!locateFilesystem()) {
    fail("FILESYSTEM_NOT_FOUND");
    return false;
  }
  console_.line(ev::filesystemUuidLine(filesystemUuid()));
  return true;
}

// The file system on the first MBR partition, else on the whole disk.
bool AppendPhase::locateFilesystem() {
  const UniqueFd fd(::open(disk_.c_str(), O_RDONLY | O_CLOEXEC));
  std::uint64_t bytes = 0;
  int sector = 512;
  if (!fd.valid() || ::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0 || bytes != parameters_.targetBytes) return false;
  ::ioctl(fd.get(), BLKSSZGET, &sector);
  std::uint8_t record[512];
  node_ = disk_;
  offset_ = 0;
  if (::pread(fd.get(), record, sizeof record, 0) == sizeof record) {
    const auto span = firstPartition(record, static_cast<std::uint32_t>(sector));
    if (span && span->type == 0x83 && span->offsetBytes + span->lengthBytes <= bytes) {
      node_ = disk_ + "1";
      offset_ = span->offsetBytes;
    }
  }
  superblock_ = readSuperblock();
  return superblock_ && waitForNode(node_, 10);
}

std::optional<Superblock> AppendPhase::readSuperblock() {
  const UniqueFd fd(::open(disk_.c_str(), O_RDONLY | O_CLOEXEC));
  std::uint8_t bytes[1024];
  if (!fd.valid() || ::pread(fd.get(), bytes, sizeof bytes, static_cast<off_t>(offset_ + 1024)) != sizeof bytes) {
    return std::nullopt;
  }
  return parseSuperblock(bytes);
}

bool AppendPhase::fsckPasses(std::string_view step) {
  console_.step(step);
  const ToolResult check = runTool({"/sbin/e2fsck", "-f", "-n", node_});
  console_.text(append::toolOutputLines("e2fsck", check.output));
  return check.status == 0;
}

// Before anything is written: the file system as the profile made it, with
// nothing to replay or repair.
bool AppendPhase::healthy() {
  const Superblock& block = *superblock_;
  if (block.needsRecovery()) return fail("JOURNAL_RECOVERY_REQUIRED"), false;
  if (!block.cleanWithoutErrors()) return fail("FILESYSTEM_ERRORS"), false;
  if (!block.plainExt2OrExt3() || block.hasJournal() != manifest_->ext3) return fail("FILESYSTEM_FEATURES"), false;
  const ToolResult listing = runTool({"/sbin/dumpe2fs", "-h", node_});
  const auto values = superblockListing(listing.output);
  const auto features = values.find("Filesystem features:");
  if (listing.status != 0 || features == values.end()) return fail("FILESYSTEM_FEATURES"), false;
  const std::string allowed = " " + expectedFeatures(manifest_->ext3) + " ";
  for (std::istringstream words(features->second); !words.eof();) {
    std::string word;
    words >> word;
    if (!word.empty() && allowed.find(" " + word + " ") == std::string::npos) {
      return fail("FILESYSTEM_FEATURES"), false;
    }
  }
  if (!fsckPasses("fsck")) return fail("FSCK"), false;
  console_.line(append::healthLine(manifest_->ext3));
  if (append::readOnly(phase_)) {
    int readOnlyDisk = 0;
    const UniqueFd fd(::open(disk_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::ioctl(fd.get(), BLKROGET, &readOnlyDisk) != 0 || readOnlyDisk != 1) {
      return fail("TARGET_WRITABLE"), false;
    }
  }
  return true;
}

bool AppendPhase::mount(bool readOnlyView) {
  ::mkdir("/run/morve", 0755);
  ::mkdir(kTargetRoot, 0755);
  const char* type = manifest_->ext3 ? "ext3" : "ext2";
  unsigned long flags = MS_NODEV | MS_NOSUID | MS_NOEXEC | MS_NOATIME;
  const char* options = nullptr;
  if (readOnlyView) {
    flags |= MS_RDONLY;
    if (manifest_->ext3) options = "noload";
  }
  if (::mount(node_.c_str(), kTargetRoot, type, flags, options) != 0) return false;
  mounted_ = true;
  if (append::readOnly(phase_)) {
    struct statvfs space {};
    if (::statvfs(kTargetRoot, &space) != 0 || (space.f_flag & ST_RDONLY) == 0) return false;
    console_.line(ev::eventLine(ev::kGuestWriteDenied));
  }
  return true;
}

void AppendPhase::unmount() {
  if (mounted_ && ::umount(kTargetRoot) == 0) mounted_ = false;
}

// What was on the target before this append: everything but lost+found and
// staging folders, and (for the phase's own comparison) the new folder.
std::optional<std::vector<TreeEntry>> AppendPhase::oldTree(bool listing) {
  const UniqueFd top(::open(kTargetRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return std::nullopt;
  const std::string own = finalName();
  std::vector<TreeEntry> entries;
  const auto skip = [&](std::string_view name) {
    return name == "lost+found" || name.starts_with(ev::kStagingPrefix) || (!listing && name == own);
  };
  if (!walk(top.get(), "", skip, entries)) return std::nullopt;
  return entries;
}

bool AppendPhase::oldTreeIdentical() {
  const auto now = oldTree(false);
  if (!now || *now != oldTree_) return false;
  console_.line(ev::eventLine(ev::kOldManifestIdentical));
  return true;
}

bool AppendPhase::cancelled() const {
  const auto request = readSmallFile(kCancelFile, 4096);
  return request && GuestCancelRequest::isAppendRequest(*request, manifest_->operation);
}

bool AppendPhase::stagingAbsent(std::string_view word) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, (root() + "/" + staging()).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    return false;
  }
  console_.line(ev::eventLine(word));
  return true;
}

NottleRun AppendPhase::nottle(const std::vector<std::string>& arguments, bool forward, bool watchCancel) {
  NottleRun result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<std::string> words = {kNottle};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string prefix = "MORVE_COPY_EVENT_PREFIX=" + std::string(ev::kPrefix);
  std::string timing = "MORVE_APPEND_TIMING=1";
  std::string path = "PATH=/bin:/sbin";
  char* environment[] = {prefix.data(), timing.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kNottle, &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  const UniqueFd reader(pipeFds[0]);
  if (spawned != 0) return result;
  bool signalled = false;
  LineReader lines(kLongestNottleLine);
  const auto forwardWhole = [&] {
    while (true) {
      if (std::optional<std::string> line = lines.next()) {
        console_.line(*line);
      } else if (lines.overfull()) {
        console_.line(lines.cutLine());
      } else {
        return;
      }
    }
  };
  while (true) {
    pollfd ready{.fd = reader.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, 250);
    if (watchCancel && !signalled && cancelled()) {
      ::kill(pid, SIGUSR1);
      signalled = true;
    }
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
    if (!forward) continue;
    lines.append(buffer, static_cast<std::size_t>(n));
    forwardWhole();
  }
  if (forward) {
    const std::string last = lines.rest();
    if (!last.empty()) console_.line(last);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

append::StageProof AppendPhase::proveStage(const std::string& name) {
  const UniqueFd top(::open(kTargetRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid() || !name.starts_with(ev::kStagingPrefix)) return append::StageProof::unreadable;
  return append::proveStage(top.get(), name, std::string_view(name).substr(ev::kStagingPrefix.size()),
                            filesystemUuid());
}

// A root that passes its group and set-group-ID bit down gave them to the
// stage: the stage is made root's group and mode 0755 again before anything
// goes in, so that a DCP is root's alike on every drive (entries made in it
// then take root's group), as the read-back and the host's seal of the
// verified tree want it.
bool AppendPhase::ownStage() {
  const std::string top = root() + "/" + staging();
  const UniqueFd stage(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder {};
  if (!stage.valid() || ::fstat(stage.get(), &folder) != 0) return false;
  if (folder.st_gid == 0 && (folder.st_mode & 07777) == 0755) return true;
  return ::fchown(stage.get(), 0, 0) == 0 && ::fchmod(stage.get(), 0755) == 0 && ::fsync(stage.get()) == 0;
}

// The record goes in first, before any payload, and reaches the drive
// before anything else is put in the stage.
bool AppendPhase::writeStageRecord() {
  const std::string top = root() + "/" + staging();
  const UniqueFd stage(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder {};
  if (!stage.valid() || ::fstat(stage.get(), &folder) != 0) return false;
  append::StageRecord record{.operation = manifest_->operation,
                             .filesystem = filesystemUuid(),
                             .stage = static_cast<std::uint64_t>(folder.st_ino),
                             .entries = {}};
  const std::string rootPrefix = finalName() + "/";
  for (const ManifestEntry& entry : manifest_->entries) {
    if (entry.path == finalName()) continue;
    record.entries.push_back({.path = entry.path.substr(rootPrefix.size()), .folder = entry.directory});
  }
  const std::string text = append::stageRecordText(record);
  const UniqueFd file(::openat(stage.get(), std::string(ev::kStageRecordName).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(file.get()) == 0 && ::fsync(stage.get()) == 0;
}

// Removes a stage and everything in it, once proven the product's own
// stage of its operation on this file system: the files right inside it
// through Nottle, deeper entries directly, its record last, then the
// product's record beside it (never a stranger's file of that name).
// Until the folder is gone the drive holds the record that proves it: the
// record moves beside the emptied stage before the folder goes.
bool AppendPhase::removeStage(const std::string& name, append::StageProof* proof) {
  const append::StageProof found = proveStage(name);
  if (proof != nullptr) *proof = found;
  if (found == append::StageProof::absent) return true;
  if (!append::removable(found)) return false;
  const std::string top = root() + "/" + name;
  const std::string beside = name + std::string(ev::kStageRecordSiblingSuffix);
  const std::string operation = name.substr(ev::kStagingPrefix.size());
  const UniqueFd rootFd(::open(kTargetRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.valid()) return false;
  const auto removeBeside = [&] {
    if (!append::ownRecordBeside(rootFd.get(), name, operation, filesystemUuid())) return true;
    return ::unlinkat(rootFd.get(), beside.c_str(), 0) == 0 && nottle({"flush-root", root()}, true, false).status == 0;
  };
  struct stat status {};
  if (::lstat(top.c_str(), &status) != 0) return errno == ENOENT && removeBeside();
  if (!S_ISDIR(status.st_mode)) return false;
  const auto tree = treeOf(top, true);
  if (!tree) return false;
  std::vector<TreeEntry> entries(tree->begin() + 1, tree->end());
  // Deepest first, so every folder is empty when its turn comes.
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path > b.path; });
  const UniqueFd stagingFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stagingFd.valid()) return false;
  for (const TreeEntry& entry : entries) {
    const bool nested = entry.path.find('/') != std::string::npos;
    const bool directory = entry.kind == TreeEntry::Kind::directory;
    if (!nested && !directory) {
      if (nottle({"remove-file", root(), name, entry.path}, true, false).status != 0) return false;
      continue;
    }
    if (::unlinkat(stagingFd.get(), entry.path.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return false;
    const std::size_t slash = entry.path.rfind('/');
    const std::string parent = slash == std::string::npos ? top : top + "/" + entry.path.substr(0, slash);
    const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid() || ::fsync(parentFd.get()) != 0) return false;
  }
  const std::string record(ev::kStageRecordName);
  struct stat recorded {};
  if (::fstatat(stagingFd.get(), record.c_str(), &recorded, AT_SYMLINK_NOFOLLOW) == 0) {
    // Beside, the record still proves the empty folder it names. Where a
    // stranger's file holds that name, or the record is the empty one of a
    // writer stopped while writing it, the record goes at once instead.
    if (found != append::StageProof::empty &&
        ::renameat2(stagingFd.get(), record.c_str(), rootFd.get(), beside.c_str(), RENAME_NOREPLACE) == 0) {
      if (::fsync(stagingFd.get()) != 0 || ::fsync(rootFd.get()) != 0) return false;
    } else if ((found != append::StageProof::empty && errno != EEXIST) ||
               nottle({"remove-file", root(), name, record}, true, false).status != 0) {
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  return nottle({"remove-stage", root(), name}, true, false).status == 0 &&
         nottle({"flush-root", root()}, true, false).status == 0 && removeBeside();
}

std::optional<std::string> AppendPhase::stagedTreeDocument(const std::string& top, bool withoutRecord) {
  const auto tree = treeOf(top, withoutRecord);
  if (!tree) return std::nullopt;
  for (const TreeEntry& entry : *tree) {
    if (entry.kind == TreeEntry::Kind::other) return std::nullopt;
  }
  return append::verifiedTreeDocument(append::uuidText(superblock_->uuid), *tree);
}

std::optional<std::string> AppendPhase::controlTree() {
  const auto document = readSmallFile(kVerifiedTreeFile, 2 * kMiB);
  if (!document || document->empty()) return std::nullopt;
  console_.line(ev::verifiedTreeDigestLine(sha256Hex(asBytes(*document))));
  return document;
}

std::optional<int> AppendPhase::openTarget() {
  if (!healthy()) return 0;
  if (!mount(append::readOnly(phase_))) return fail(append::readOnly(phase_) ? "MOUNT_READ_ONLY" : "MOUNT_WRITE");
  const auto before = oldTree(false);
  if (!before) return fail("EXISTING_TREE_UNREADABLE");
  if (heldBeforeReplay_ && !heldThroughReplay(*before)) return fail("OLD_TREE_CHANGED");
  oldTree_ = *before;
  return std::nullopt;
}

bool AppendPhase::heldThroughReplay(const std::vector<TreeEntry>& now) {
  std::vector<append::EarlierStage> renamed;
  for (const append::EarlierStage& stage : stagesBeforeReplay_) {
    struct stat status {};
    if (::lstat((root() + "/" + stage.name).c_str(), &status) != 0 && errno == ENOENT) renamed.push_back(stage);
  }
  std::vector<std::string> published;
  if (append::withoutReplayedCommits(now, *heldBeforeReplay_, renamed, published) != *heldBeforeReplay_) return false;
  for (const std::string& name : published) {
    const auto entry = std::find_if(now.begin(), now.end(), [&](const TreeEntry& e) { return e.path == name; });
    const auto stage = std::find_if(renamed.begin(), renamed.end(),
                                    [&](const append::EarlierStage& s) { return s.inode == entry->inode; });
    console_.line(ev::earlierCommitKeptLine(stage->name, hexOf(name)));
    keptCommits_.push_back(stage->name);
  }
  return true;
}

std::optional<int> AppendPhase::closeTarget() {
  if (!oldTreeIdentical()) return fail("OLD_TREE_CHANGED");
  unmount();
  if (mounted_) return fail("UNMOUNT");
  return std::nullopt;
}

int AppendPhase::inspect() {
  if (const auto status = openTarget()) return *status;
  console_.step("inventory");
  const auto listed = oldTree(true);
  if (!listed) return fail("EXISTING_TREE_UNREADABLE");
  const auto listing = append::existingMetadataListing(*listed);
  if (!listing) return fail("EXISTING_ENTRY_NOT_LISTABLE");
  if (listing->size() > kListingLimit) return fail("EXISTING_LISTING_TOO_LARGE");

  struct statvfs space {};
  if (::statvfs(kTargetRoot, &space) != 0) return fail("CAPACITY_UNREADABLE");
  console_.line(ev::capacityLine(space.f_bavail, space.f_frsize, space.f_favail));

  const append::ExistingDcps existing = append::readExistingDcps(
      *listed, [&](const std::string& path, std::uint64_t limit) { return readSmallFile(root() + "/" + path, limit); },
      {.perDocument = kIdentifierDocumentLimit, .total = kIdentifierBytesLimit});
  if (existing.tooLarge) return fail("EXISTING_IDENTIFIERS_TOO_LARGE");
  if (existing.fault) {
    if (const auto* unreadable = std::get_if<ev::UnreadableDcpDocument>(&*existing.fault)) {
      console_.line(ev::unreadableDocumentLine(*unreadable));
      return fail(ev::kExistingDocumentUnreadable);
    }
    console_.line(ev::unfinishedDcpLine(std::get<ev::UnfinishedDcpFile>(*existing.fault)));
    return fail(ev::kExistingDcpUnfinished);
  }
  const std::set<std::string>& identifiers = existing.identifiers;
  std::string lines;
  for (const std::string& identifier : identifiers) lines += identifier + "\n";
  console_.text(lines);
  console_.text(append::documentBlock(ev::kOldManifestBegin, ev::kOldManifestEnd, *listing));
  if (const auto status = closeTarget()) return *status;
  return pass();
}

int AppendPhase::write() {
  const GuestManifest& manifest = *manifest_;
  if (const auto status = openTarget()) return *status;
  struct stat existing {};
  if (::lstat((root() + "/" + finalName()).c_str(), &existing) == 0) return fail("FINAL_NAME_EXISTS");
  if (cancelled()) return cancelWriter();

  console_.step("stage");
  if (nottle({"stage", root(), staging()}, true, false).status != 0) return fail("STAGE");
  if (!ownStage()) return fail("STAGE");
  if (!writeStageRecord()) return fail("STAGE_RECORD");
  const std::string top = root() + "/" + staging();
  const std::string rootPrefix = finalName() + "/";
  // In byte order every folder comes after the one that holds it.
  std::vector<std::string> folders;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.directory && entry.path != finalName()) folders.push_back(top + "/" + entry.path.substr(rootPrefix.size()));
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0) return fail("STAGE_FOLDER");
  }

  console_.step("copy");
  std::uint64_t copied = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.directory) continue;
    if (cancelled()) return cancelWriter();
    const std::string relative = entry.path.substr(rootPrefix.size());
    const std::string stagedPath = staging() + "/" + relative;
    const NottleRun copy = nottle({"copy-stream", std::string(kPayloadRoot) + "/" + manifest.sharePath(entry.path),
                                   root() + "/" + stagedPath, std::to_string(entry.sizeBytes), kCancelFile,
                                   hexOf(stagedPath), std::to_string(copied), std::to_string(kProgressInterval)},
                                  true, true);
    if (copy.status != 0) {
      if (cancelled()) return cancelWriter();
      return fail("COPY");
    }
    copied += entry.sizeBytes;
    console_.line(ev::fileCompleteLine(hexOf(stagedPath), copied));
  }

  console_.step("flush");
  for (const std::string& folder : folders) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return fail("STAGE_FLUSH");
  }
  if (nottle({"flush-stage", root(), staging()}, true, false).status != 0) return fail("STAGE_FLUSH");
  if (cancelled()) return cancelWriter();
  if (const auto status = closeTarget()) return *status;
  if (!fsckPasses("fsck_after")) return fail("FSCK_AFTER_WRITE");
  console_.line(ev::eventLine(ev::kCleanUnmountFsckPass));
  return pass();
}

// A cancel before the commit: the writer takes back what it staged, proves
// the old tree untouched before and after, and ends without a result line.
int AppendPhase::cancelWriter() {
  console_.step("cancel");
  console_.line(ev::cancelAckLine(manifest_->operation, append::phaseName(phase_)));
  console_.line(ev::eventLine(ev::kFailCancelPreCommit));
  if (!oldTreeIdentical()) return 0;
  if (!removeStaging() || !stagingAbsent(ev::kCancelStageAbsent)) {
    console_.line(ev::eventLine(ev::kCancelStageCleanupIncomplete));
    return 0;
  }
  if (!oldTreeIdentical()) return 0;
  unmount();
  if (mounted_ || !fsckPasses("fsck_after")) return 0;
  console_.line(ev::eventLine(ev::kCleanUnmountFsckPass));
  console_.line(ev::cancelStageCleanedLine(manifest_->operation));
  return 0;
}

int AppendPhase::cancelReader() {
  console_.line(ev::cancelAckLine(manifest_->operation, append::phaseName(phase_)));
  return fail("CANCEL_PRE_COMMIT");
}

int AppendPhase::verify() {
  const GuestManifest& manifest = *manifest_;
  if (const auto status = openTarget()) return *status;

  // The staged tree must be exactly the promised one, beside the stage's
  // own record of this operation.
  const std::string top = root() + "/" + staging();
  if (proveStage(staging()) != append::StageProof::own) return fail("STAGE_RECORD");
  const auto tree = treeOf(top, true);
  if (!tree) return fail("STAGED_TREE_UNREADABLE");
  std::map<std::string, const ManifestEntry*> expected;
  const std::string rootPrefix = finalName() + "/";
  for (const ManifestEntry& entry : manifest.entries) {
    expected[entry.path == finalName() ? "." : entry.path.substr(rootPrefix.size())] = &entry;
  }
  expected.emplace(".", nullptr);
  if (tree->size() != expected.size()) return fail("STAGED_TREE_MISMATCH");
  struct stat rootStatus {};
  if (::stat(kTargetRoot, &rootStatus) != 0) return fail("STAGED_TREE_UNREADABLE");
  std::map<std::string, append::Ownership> owners{{"", append::ownershipOf(rootStatus)}};
  for (const TreeEntry& entry : *tree) owners[entry.path] = {.uid = entry.uid, .gid = entry.gid, .mode = entry.mode};
  const auto parentOf = [&](const std::string& path) {
    if (path == ".") return owners.at("");
    const std::size_t slash = path.rfind('/');
    return owners.at(slash == std::string::npos ? "." : path.substr(0, slash));
  };
  for (const TreeEntry& entry : *tree) {
    const auto found = expected.find(entry.path);
    if (found == expected.end()) return fail("STAGED_TREE_MISMATCH");
    const bool directory = entry.kind == TreeEntry::Kind::directory;
    const bool wantDirectory = found->second == nullptr || found->second->directory;
    if (entry.kind == TreeEntry::Kind::other || directory != wantDirectory) return fail("STAGED_TREE_MISMATCH");
    if (!append::asTheProductMakes(owners.at(entry.path), parentOf(entry.path), directory ? 0755u : 0644u) ||
        (directory ? entry.links < 2 : entry.links != 1) ||
        (!directory && entry.size != found->second->sizeBytes)) {
      return fail("STAGED_METADATA");
    }
  }

  console_.step("read_back");
  std::uint64_t verified = 0;
  std::uint64_t files = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.directory) continue;
    if (cancelled()) return cancelReader();
    const std::string stagedPath = staging() + "/" + entry.path.substr(rootPrefix.size());
    const std::string path = root() + "/" + stagedPath;
    const NottleRun read = nottle({"verify-stream", path, std::to_string(entry.sizeBytes), kCancelFile}, false, true);
    const std::string expectedTail = "  " + path + "\n";
    if (read.status != 0 || read.output.size() != 64 + expectedTail.size() || !read.output.ends_with(expectedTail)) {
      if (cancelled()) return cancelReader();
      console_.text(read.output.starts_with("VERIFY_STREAM_FAILED") ? read.output : std::string());
      return fail("STAGED_READ_BACK");
    }
    const std::string digest = read.output.substr(0, 64);
    if (!entry.sha256.empty() && entry.sha256 != digest) return fail("STAGED_DIGEST_MISMATCH");
    verified += entry.sizeBytes;
    ++files;
    console_.text(ev::verifyFileLine(stagedPath, entry.sizeBytes, digest) + "\n" +
                  ev::verifyProgressLine(files, verified) + "\n");
  }

  const auto document = stagedTreeDocument(top, true);
  if (!document) return fail("STAGED_TREE_UNREADABLE");
  console_.text(append::documentBlock(ev::kVerifiedTreeBegin, ev::kVerifiedTreeEnd, *document) +
                ev::verifiedTreeDigestLine(sha256Hex(asBytes(*document))) + "\n");
  if (const auto status = closeTarget()) return *status;
  return pass();
}

int AppendPhase::commit() {
  const auto verifiedTree = controlTree();
  if (!verifiedTree) return fail("VERIFIED_STAGE_TREE_MISSING");
  if (const auto status = openTarget()) return *status;
  const std::string top = root() + "/" + staging();
  if (proveStage(staging()) != append::StageProof::own) return fail("STAGE_RECORD");
  if (stagedTreeDocument(top, true) != *verifiedTree) return fail("VERIFIED_STAGE_TREE_MISMATCH");
  console_.line(ev::eventLine(ev::kVerifiedStageTreeMatch));

  console_.step("commit");
  // The record leaves the stage in one rename before the stage is published,
  // so that no published DCP ever holds it; beside the stage it says the
  // commit has begun, and a folder it names is never removed from then on
  // (the DCP renamed back to the stage's name is that same folder). It goes
  // once the DCP is published. Where a stranger's file holds its name
  // beside the stage, the record is removed instead: a stage without its
  // record is left alone just the same. The stage keeps the modification
  // time it was verified with.
  const std::string beside = staging() + std::string(ev::kStageRecordSiblingSuffix);
  const std::string record(ev::kStageRecordName);
  UniqueFd rootFd(::open(kTargetRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat verified {};
  bool movedBeside = false;
  {
    const UniqueFd stageFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd.valid() || !stageFd.valid() || ::fstat(stageFd.get(), &verified) != 0) return fail("STAGE_RECORD");
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, verified.st_mtim};
    movedBeside = ::renameat2(stageFd.get(), record.c_str(), rootFd.get(), beside.c_str(), RENAME_NOREPLACE) == 0;
    if ((!movedBeside && (errno != EEXIST || ::unlinkat(stageFd.get(), record.c_str(), 0) != 0)) ||
        ::futimens(stageFd.get(), times) != 0 || ::fsync(stageFd.get()) != 0 || ::fsync(rootFd.get()) != 0) {
      return fail("STAGE_RECORD");
    }
  }
  const NottleRun published = nottle({"commit", root(), staging(), finalName()}, true, false);
  if (published.status != 0) {
    // Not renamed: the record goes back into the very stage it came from,
    // so that the bring-back may remove the stage again.
    struct stat stage {};
    if (movedBeside && ::fstatat(rootFd.get(), staging().c_str(), &stage, AT_SYMLINK_NOFOLLOW) == 0 &&
        stage.st_ino == verified.st_ino) {
      const UniqueFd stageFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (stageFd.valid() &&
          ::renameat2(rootFd.get(), beside.c_str(), stageFd.get(), record.c_str(), RENAME_NOREPLACE) == 0) {
        ::fsync(rootFd.get());
        ::fsync(stageFd.get());
      }
    }
    rootFd.reset();
    return fail("COMMIT");
  }
  const bool retired = !movedBeside || (::unlinkat(rootFd.get(), beside.c_str(), 0) == 0 && ::fsync(rootFd.get()) == 0);
  rootFd.reset();
  if (!retired) return fail("STAGE_RECORD");
  if (stagedTreeDocument(root() + "/" + finalName()) != *verifiedTree) return fail("PUBLISHED_TREE_MISMATCH");
  console_.line(ev::eventLine(ev::kPublishedTreeMatch));
  if (!stagingAbsent(ev::kStagingAbsent)) return fail("STAGING_PRESENT");
  if (const auto status = closeTarget()) return *status;
  if (!fsckPasses("fsck_after")) return fail("FSCK_AFTER_COMMIT");
  console_.line(ev::eventLine(ev::kCleanUnmountFsckPass));
  const auto after = readSuperblock();
  if (!after || after->needsRecovery() || !after->cleanWithoutErrors()) return fail("POSTWRITE_HEALTH");
  console_.line(ev::eventLine(ev::kCommitPostwriteHealthPass));
  return pass();
}

int AppendPhase::finalRead() {
  const auto verifiedTree = controlTree();
  if (!verifiedTree) return fail("VERIFIED_STAGE_TREE_MISSING");
  if (const auto status = openTarget()) return *status;
  if (stagedTreeDocument(root() + "/" + finalName()) != *verifiedTree) return fail("PUBLISHED_TREE_MISMATCH");
  console_.line(ev::eventLine(ev::kPublishedTreeMatch));
  if (!stagingAbsent(ev::kStagingAbsent)) return fail("STAGING_PRESENT");
  if (const auto status = closeTarget()) return *status;
  return pass();
}

// The held entries are listed first through a mount that replays nothing
// (their inodes are no part of the append's transactions, so the replay
// must leave them as they are), then e2fsck replays the journal and checks
// the whole file system, repairing only what is safe without a person
// (preen); openTarget compares the held entries again and proves the
// file system healthy. A drive pulled after an earlier attempt's rename was
// durable in the journal, but before it reached its home on the drive, holds
// that attempt's stage until the replay renames it to the DCP it published:
// the stages' inodes are noted too, so that the published folder counts as
// that attempt's and not as a held entry that appeared.
std::optional<int> AppendPhase::recoverInterrupted(const std::vector<std::string>& earlier) {
  if (!superblock_->interruptedWithoutErrors() || !superblock_->plainExt2OrExt3() ||
      superblock_->hasJournal() != manifest_->ext3) {
    return std::nullopt;
  }
  console_.step("journal_replay");
  if (!mount(true)) return fail("MOUNT_READ_ONLY");
  heldBeforeReplay_ = oldTree(false);
  for (const std::string& name : earlier) {
    struct stat status {};
    if (::lstat((root() + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      stagesBeforeReplay_.push_back({.name = name, .inode = status.st_ino});
    }
  }
  unmount();
  if (!heldBeforeReplay_) return fail("EXISTING_TREE_UNREADABLE");
  if (mounted_) return fail("UNMOUNT");
  const ToolResult replay = runTool({"/sbin/e2fsck", "-f", "-p", node_});
  console_.text(append::toolOutputLines("e2fsck", replay.output));
  // 0: nothing to change; 1: the journal replayed or a safe repair made.
  if (replay.status != 0 && replay.status != 1) return fail("JOURNAL_REPLAY");
  superblock_ = readSuperblock();
  if (!superblock_) return fail("FILESYSTEM_NOT_FOUND");
  console_.line(ev::eventLine(ev::kJournalReplayed));
  return std::nullopt;
}

std::optional<std::vector<EarlierEntry>> AppendPhase::earlierStages() {
  const std::string path = std::string(kControlRoot) + "/" + std::string(ev::kRecoveryStagesFile);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? std::optional(std::vector<EarlierEntry>{}) : std::nullopt;
  const auto text = readSmallFile(path, 64 * 1024);
  if (!text) return std::nullopt;
  const auto lowercaseUuid = [](std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t at = 0; at < 36; ++at) {
      const char c = text[at];
      const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  std::vector<EarlierEntry> entries;
  for (const std::string_view line : splitLines(*text)) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, blank);
    const std::string_view field = line.substr(blank + 1);
    if (!name.starts_with(ev::kStagingPrefix) || !lowercaseUuid(name.substr(ev::kStagingPrefix.size())) ||
        name == staging() || !field.starts_with(ev::kFilesystemField) ||
        !lowercaseUuid(field.substr(ev::kFilesystemField.size()))) {
      return std::nullopt;
    }
    entries.push_back({.name = std::string(name), .filesystem = std::string(field.substr(ev::kFilesystemField.size()))});
  }
  return entries;
}

std::optional<int> AppendPhase::removeEarlier(const std::vector<std::string>& earlier) {
  // Every stage is proven before anything is removed: one that is not the
  // product's own stage of its operation here leaves them all untouched.
  std::optional<append::StageProof> refused;
  for (const std::string& name : earlier) {
    const bool kept = std::find(keptCommits_.begin(), keptCommits_.end(), name) != keptCommits_.end();
    struct stat found {};
    if (!kept && ::lstat((root() + "/" + name).c_str(), &found) != 0 && errno == ENOENT) {
      console_.line(ev::eventLine(std::string(ev::kEarlierStageNotFound) + " " + name));
    }
    const append::StageProof proof = proveStage(name);
    if (proof == append::StageProof::absent || append::removable(proof)) continue;
    console_.line(ev::earlierStageRefusedLine(name, append::proofWord(proof)));
    if (!refused) refused = proof;
  }
  if (refused) return fail("STAGE_" + std::string(append::proofWord(*refused)));
  // The held entries just before the removal are those the cleanup found.
  if (!oldTreeIdentical()) return fail("OLD_TREE_CHANGED");
  for (const std::string& name : earlier) {
    if (!removeStage(name)) return fail("STAGING_REMOVAL");
    struct stat status {};
    if (::fstatat(AT_FDCWD, (root() + "/" + name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return fail("STAGING_PRESENT");
    }
    console_.line(ev::eventLine(std::string(ev::kEarlierStageAbsent) + " " + name));
  }
  return std::nullopt;
}

// A stage stays listed for every drive of its file system (a copy of the
// drive may hold it), so most drives a bring-back sees hold nothing of it:
// those are only read, through a mount that replays and writes nothing.
std::optional<int> AppendPhase::nothingToBringBack(const std::vector<std::string>& earlier) {
  if (earlier.empty() || superblock_->interruptedWithoutErrors() || !superblock_->cleanWithoutErrors()) {
    return std::nullopt;
  }
  const std::optional<std::vector<TreeEntry>> held = mount(true) ? oldTree(false) : std::nullopt;
  if (!held) {
    unmount();
    return std::nullopt;
  }
  oldTree_ = *held;
  const auto there = [&](const std::string& entry) {
    struct stat status {};
    return ::lstat((root() + "/" + entry).c_str(), &status) == 0 || errno != ENOENT;
  };
  std::vector<std::string> names = earlier;
  names.push_back(staging());
  bool anyThere = false;
  for (const std::string& name : names) {
    anyThere = anyThere || there(name) || there(name + std::string(ev::kStageRecordSiblingSuffix));
  }
  if (anyThere) {
    unmount();
    return std::nullopt;
  }
  console_.step("cleanup");
  if (!oldTreeIdentical()) return fail("OLD_TREE_CHANGED");
  unmount();
  if (mounted_) return fail("UNMOUNT");
  for (const std::string& name : earlier) {
    console_.line(ev::eventLine(std::string(ev::kEarlierStageNotFound) + " " + name));
    console_.line(ev::eventLine(std::string(ev::kEarlierStageAbsent) + " " + name));
  }
  return pass();
}

// A folder of an earlier stage's name on a drive whose file system that
// attempt never wrote is someone's own: it is said, seen through a
// read-only view (no journal replayed), and left alone.
void AppendPhase::sayFoldersLeftAlone(const std::vector<std::string>& names) {
  if (names.empty() || !mount(true)) return;
  for (const std::string& name : names) {
    struct stat found {};
    if (::lstat((root() + "/" + name).c_str(), &found) == 0) {
      console_.line(ev::eventLine(std::string(ev::kEarlierStageLeftAlone) + " " + name));
    }
  }
  unmount();
}

int AppendPhase::cleanup() {
  const auto earlier = earlierStages();
  if (!earlier) return fail("RECOVERY_STAGES");
  // An earlier attempt's stage is brought back only on the file system
  // that attempt wrote: the UUID its report recorded is this superblock's.
  std::vector<std::string> ours;
  std::vector<std::string> others;
  for (const EarlierEntry& entry : *earlier) {
    if (entry.filesystem == filesystemUuid()) {
      ours.push_back(entry.name);
    } else {
      console_.line(ev::eventLine(std::string(ev::kEarlierStageOtherDrive) + " " + entry.name));
      others.push_back(entry.name);
    }
  }
  sayFoldersLeftAlone(others);
  // None of them wrote this drive: nothing on it is touched, its journal
  // and any folder of a stage's name included.
  if (!earlier->empty() && ours.empty()) {
    console_.step("cleanup");
    return pass();
  }
  if (const auto status = nothingToBringBack(ours)) return *status;
  if (const auto status = recoverInterrupted(ours)) return *status;
  if (const auto status = openTarget()) return *status;
  console_.step("cleanup");
  // An earlier attempt's stage is removed only when its name is in the
  // daemon's list, which it took from that attempt's own sealed report, and
  // the folder proves itself that attempt's stage.
  if (const auto status = removeEarlier(ours)) return *status;
  append::StageProof proof = append::StageProof::absent;
  if (!removeStage(staging(), &proof)) {
    if (append::removable(proof)) return fail("STAGING_REMOVAL");
    console_.line(ev::earlierStageRefusedLine(staging(), append::proofWord(proof)));
    return fail("STAGE_" + std::string(append::proofWord(proof)));
  }
  if (!stagingAbsent(ev::kStagingAbsent)) return fail("STAGING_PRESENT");
  if (const auto status = closeTarget()) return *status;
  if (!fsckPasses("fsck_after")) return fail("FSCK_AFTER_CLEANUP");
  console_.line(ev::eventLine(ev::kCleanUnmountFsckPass));
  return pass();
}

}  // namespace

int runAppend(Console& console, const BootParameters& parameters, Phase phase) {
  return AppendPhase(console, parameters, phase).run();
}

}  // namespace morve::guest
