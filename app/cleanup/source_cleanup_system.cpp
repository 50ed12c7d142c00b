/*
 * Reads the proc, sysfs and UUID-link trees to tell which helper processes hold files on a
 * removable disk, proves that processes, disks and files are still what they were, and sends
 * SIGTERM to one proven process. Data runs from candidates to their descriptors, from source roots
 * to volumes, and from files to the processes that hold them. Pids, paths and mounts can change
 * hands between two calls, so facts are observed afresh and compared with the recorded ones
 * instead of being cached. The scans throw a SourceCleanupError when they cannot give a complete
 * answer, while the yes-or-no checks turn trouble into a refusal. The last part runs before any of
 * this: it climbs from a browsed directory to the package folder around it.
 */
#include "app/cleanup/source_cleanup_system.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/cleanup/open_file_listing.h"
#include "core/source/filesystem_identity.h"
#include "platform/process_identity.h"

namespace morve::app {

namespace {

// Going over one of these limits fails the whole call; nothing is cut down to fit, since a
// shortened list would look like a complete one.
constexpr std::size_t kMaxSourceRoots = 64;
constexpr std::size_t kMaxHolderPaths = 128;
constexpr std::size_t kMaxHolders = 64;
constexpr std::array<std::string_view, 3> kMediaFolders = {"/media/", "/run/media/", "/mnt/"};

[[noreturn]] void fail(SourceCleanupFailure failure) { throw SourceCleanupError(failure); }

// Only names that are a positive number to their last character count: "42" passes, "self" and
// "42x" do not. Sorting makes the scans independent of the order in which the folder is read.
std::vector<pid_t> listedPids(const std::string& procRoot) {
  std::vector<pid_t> pids;
  DIR* folder = ::opendir(procRoot.c_str());
  if (folder == nullptr) fail(SourceCleanupFailure::unavailable);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(folder);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A process that is gone or has exited (a zombie, whose descriptors are
// already closed) holds nothing: the scan passes it by.
bool processEnded(const std::string& procRoot, pid_t pid) {
  // An unreadable stat file counts as ended. A line that can be read but has no state field does
  // not, so callers go on to treat that process as one they could not observe.
  std::ifstream stat(procRoot + "/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself contain ")", so the last one is
  // searched. In "42 (a) b) Z 1" the state is the character two places after the final
  // parenthesis, here Z.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

// Strictly below, on whole path components: "/mnt/a/x" is below "/mnt/a", but "/mnt/ab", "/mnt/a"
// and "/mnt/a/" are not.
bool below(std::string_view path, std::string_view root) {
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

// The mount point of removable media: a folder directly in a media folder,
// or in a user's folder of /media or /run/media.
bool mediaMountPoint(std::string_view root) {
  for (std::string_view folder : kMediaFolders) {
    if (!root.starts_with(folder)) continue;
    const std::string_view rest = root.substr(folder.size());
    // The number of slashes left after the media folder gives the depth: "/media/DISK" has 0 and
    // "/media/ann/DISK" has 1, so both pass. "/mnt/a/b" also has 1 but is refused, because /mnt
    // has no level for user folders.
    const auto depth = std::count(rest.begin(), rest.end(), '/');
    return !rest.empty() && (depth == 0 || (depth == 1 && folder != "/mnt/"));
  }
  return false;
}

// Finds the link whose block device carries the mounted filesystem; the link's file name is the
// UUID. A links folder that cannot be opened yields no entries and so no UUID.
std::optional<std::string> filesystemUuid(const std::string& uuidLinks, dev_t device) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(uuidLinks, error)) {
    struct stat status {};
    // stat follows the link to the device node. The number to compare is st_rdev, the device the
    // node stands for; st_dev would be the filesystem on which the node itself lies.
    if (::stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == device) {
      return entry.path().filename().string();
    }
  }
  return std::nullopt;
}

}  // namespace

// The static local is built on the first call, and the language makes that initialisation
// thread-safe, so work off the main thread may log too.
const Logger& SourceMediaCleanup::logger() {
  static const Logger cleanupLogger("com.brindlemoss.qel-dcp-morve.roro", "SourceMediaCleanup");
  return cleanupLogger;
}

void SourceMediaCleanup::note(std::string_view code, long count) {
  logger().notice(std::string(code) + " count=" + std::to_string(count));
}

SourceCleanupSystem::SourceCleanupSystem(SourceCleanupSystemSettings settings) : settings_(std::move(settings)) {}

// Gives none instead of a partial record: a read that throws, a missing exe link or a changed
// start time all end the same way. Callers that must tell an ended process from an unreadable one
// ask processEnded afterwards.
std::optional<SourceCleanupProcess> SourceCleanupSystem::observeProcess(pid_t pid) const {
  try {
    const std::string base = settings_.procRoot + "/" + std::to_string(pid);
    const std::uint64_t ticksBefore = processStartTicks(pid);
    const ProcessUsers users = processUsers(pid);
    const ProcessStartTime start = processStartTime(pid);
    const std::optional<std::string> program = readLinkText(base + "/exe");
    // The start ticks bracket the other reads. If they differ, the pid passed to another process
    // in between, and the record would mix the two.
    if (!program || processStartTicks(pid) != ticksBefore) return std::nullopt;
    return SourceCleanupProcess{pid, users.effectiveUid, static_cast<std::int64_t>(start.seconds),
                                static_cast<std::int64_t>(start.microseconds), *program};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A pid alone proves nothing, as the kernel reuses it; the comparison takes in the start time, the
// user and the program as observed now.
bool SourceCleanupSystem::sameProcess(const SourceCleanupProcess& process) {
  if (process.pid <= 0) return false;
  const std::optional<SourceCleanupProcess> now = observeProcess(process.pid);
  return now && *now == process;
}

// Returns the user's own running processes whose program is in the allowed list. Running out of
// budget throws, so the caller cannot mistake a half-finished scan for the full list.
std::vector<SourceCleanupProcess> SourceCleanupSystem::candidates(const SourceCleanupBudget& budget) {
  if (!budget.available()) fail(SourceCleanupFailure::expired);
  std::vector<SourceCleanupProcess> found;
  for (const pid_t pid : listedPids(settings_.procRoot)) {
    if (!budget.available()) fail(SourceCleanupFailure::expired);
    // The link is read first as a cheap filter, so the full observation is made just for allowed
    // programs. Processes whose link cannot be read, such as kernel threads, drop out here.
    const std::optional<std::string> program = readLinkText(settings_.procRoot + "/" + std::to_string(pid) + "/exe");
    if (!program || !settings_.allowed.contains(*program)) continue;
    const std::optional<SourceCleanupProcess> process = observeProcess(pid);
    // One that ended between the two reads holds nothing; one that changed
    // cannot be told.
    if (!process && processEnded(settings_.procRoot, pid)) continue;
    // The program seen by the full observation must be the one that passed the filter; a process
    // that switched programs in between fails the whole scan.
    if (!process || process->executable != *program) fail(SourceCleanupFailure::unavailable);
    if (process->uid == settings_.user) found.push_back(*process);
  }
  return found;
}

// Lists the open files of one process, with its identity checked before and after the read.
// Parsing trouble is logged under its own code and then rethrown, so the caller still sees the
// failure.
std::vector<SourceCleanupFD> SourceCleanupSystem::descriptors(const SourceCleanupProcess& process,
                                                              const SourceCleanupBudget& budget) {
  if (!sameProcess(process)) fail(SourceCleanupFailure::unavailable);
  std::vector<SourceCleanupFD> files;
  try {
    files = readProcessOpenFiles(process, budget, [this](const std::string& path) { return verifiedMappedResource(path); },
                                 settings_.procRoot);
  } catch (const SourceCleanupError& error) {
    switch (error.code()) {
      case SourceCleanupFailure::incompleteDescriptor: SourceMediaCleanup::note("FD_PARSE_INCOMPLETE_DESCRIPTOR"); break;
      case SourceCleanupFailure::unsupportedMapping: SourceMediaCleanup::note("FD_PARSE_UNSUPPORTED_MAPPING"); break;
      case SourceCleanupFailure::expired: break;  // the budget's end, not the listing's form
      default: SourceMediaCleanup::note("FD_PARSE_FAILED"); break;
    }
    throw;
  }
  // What was read described the process only if it still runs as itself.
  if (!sameProcess(process)) fail(SourceCleanupFailure::unavailable);
  // Unresolved descriptors are counted in the log but stay in the result, so callers have to
  // expect them.
  const auto unresolved = std::count_if(files.begin(), files.end(), [](const SourceCleanupFD& file) { return file.isUnresolved(); });
  if (unresolved > 0) SourceMediaCleanup::note("FD_OBSERVATION_UNRESOLVED", static_cast<long>(unresolved));
  return files;
}

// Decides for the descriptor reader whether a mapped path is an acceptable resource. Two kinds
// pass: the plug-in reader's container folder owned by the user, and a regular file owned by root
// that neither its group nor others may write.
bool SourceCleanupSystem::verifiedMappedResource(const std::string& path) const {
  struct stat status {};
  char* resolved = ::realpath(path.c_str(), nullptr);
  // Equality with realpath means that no component of the path is a symbolic link and that it
  // holds no "." or ".." parts.
  const bool canonical = resolved != nullptr && path == resolved;
  std::free(resolved);
  if (::lstat(path.c_str(), &status) != 0 || !canonical) return false;
  if (S_ISDIR(status.st_mode)) {
    const std::optional<std::string> home = SourceCleanupPolicy::homeFolder();
    return home && path == SourceCleanupPolicy::pluginReaderContainer(*home) && status.st_uid == settings_.user;
  }
  // The vendor's MXF plug-in is accepted only with its bundle's signature
  // checked, which this system cannot do.
  if (path == SourceCleanupPolicy::appleMXFPlugin()) return false;
  // 022 is the write bit of group and others: mode 0644 leaves 0 and passes, 0664 leaves 020 and
  // is refused.
  return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & 022) == 0;
}

// The match rests on the program's path being listed under this identifier, on the file's owner
// and mode, and on the process running that very file. The identity is checked at both ends, so
// the reads between them belong to one process.
bool SourceCleanupSystem::appleCodeMatches(const SourceCleanupProcess& process, const std::string& identifier) {
  const auto program = settings_.allowed.find(process.executable);
  if (program == settings_.allowed.end() || program->second != identifier || !sameProcess(process)) return false;
  struct stat file {};
  if (::stat(process.executable.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  if (file.st_uid != settings_.systemOwner || (file.st_mode & 022) != 0) return false;
  try {
    const FileIdentity running = executableIdentity(process.pid);
    // A program file replaced on disk keeps its path but gets another inode, while the process
    // still runs the old one. Comparing device and inode catches that, where comparing paths would
    // not.
    if (running.device != file.st_dev || running.inode != file.st_ino) return false;
  } catch (const std::exception&) {
    return false;
  }
  return sameProcess(process);
}

// The filesystem identity is observed anew and its digest compared with the one bound to this
// root. A root without a binding, on a remote filesystem or with another digest now is refused,
// and so is one that cannot be observed.
bool SourceCleanupSystem::sourceRootVerifies(const std::string& root) const {
  const auto expected = settings_.expectedSourceDigests.find(root);
  if (expected == settings_.expectedSourceDigests.end()) return false;
  try {
    const V2SourceFilesystemIdentity identity = V2SourceFilesystemIdentity::observe(root);
    return !identity.remote() && identity.selectionDigest() == expected->second;
  } catch (const std::exception&) {
    return false;
  }
}

// Resolves a path to the removable volume that holds it, or to none as soon as one condition
// fails: a local filesystem, a mount point of the accepted form, a real directory there, an
// external block device and a known UUID. The path may be the mount point itself.
std::optional<SourceCleanupVolume> SourceCleanupSystem::volume(const std::string& path) const {
  if (!SourceCleanupPolicy::cleanAbsolute(path)) return std::nullopt;
  try {
    const V2SourceFilesystemIdentity identity = V2SourceFilesystemIdentity::observe(path);
    const std::string& root = identity.mountPoint;
    if (identity.remote() || !mediaMountPoint(root) || (path != root && !below(path, root))) return std::nullopt;
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (!isExternalBlockDevice(settings_.sysfsRoot, status.st_dev)) return std::nullopt;
    const std::optional<std::string> uuid = filesystemUuid(settings_.uuidLinks, status.st_dev);
    if (!uuid || uuid->empty()) return std::nullopt;
    // Device and inode of the mount point are kept beside the UUID, so a later comparison also
    // notices the same disk mounted again under another device number.
    return SourceCleanupVolume{root, *uuid, status.st_dev, status.st_ino};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All or nothing: one root that no longer verifies or has no volume fails the call. Roots on the
// same disk share one entry, so three roots on two disks give two volumes.
std::vector<SourceCleanupVolume> SourceCleanupSystem::volumes(const std::vector<std::string>& roots,
                                                              const SourceCleanupBudget& budget) {
  if (roots.size() > kMaxSourceRoots) fail(SourceCleanupFailure::limit);
  std::vector<SourceCleanupVolume> found;
  for (const std::string& root : roots) {
    if (!budget.available()) fail(SourceCleanupFailure::expired);
    if (!sourceRootVerifies(root)) fail(SourceCleanupFailure::unavailable);
    const std::optional<SourceCleanupVolume> holding = volume(root);
    if (!holding) fail(SourceCleanupFailure::unavailable);
    if (std::find(found.begin(), found.end(), *holding) == found.end()) found.push_back(*holding);
  }
  return found;
}

// Two things must hold: the mount point still resolves to an equal volume, and at least one bound
// source on it still has its digest. An unchanged volume without such a source is not enough.
bool SourceCleanupSystem::sameVolume(const SourceCleanupVolume& given) {
  const std::optional<SourceCleanupVolume> now = volume(given.root);
  if (!now || *now != given) return false;
  return std::any_of(settings_.expectedSourceDigests.begin(), settings_.expectedSourceDigests.end(),
                     [&](const auto& binding) {
                       return (binding.first == given.root || below(binding.first, given.root)) &&
                              sourceRootVerifies(binding.first);
                     });
}

// Proves that the recorded descriptor still names the file at its path: it must lie on the volume
// and in a bound source that still verifies, be reached through plain directories, and have the
// recorded inode.
bool SourceCleanupSystem::fileMatches(const SourceCleanupFD& file, const SourceCleanupVolume& volume) {
  if (!SourceCleanupPolicy::matchingVolume(file, {volume})) return false;
  std::vector<std::string> roots;
  for (const auto& binding : settings_.expectedSourceDigests) roots.push_back(binding.first);
  const std::optional<std::string> root = SourceCleanupPolicy::matchingSource(file, roots);
  if (!root || !sourceRootVerifies(*root)) return false;
  std::string walked = volume.root;
  // Skips the volume's root and the slash after it, which relies on the path lying below that
  // root, as matched above.
  std::string_view rest = std::string_view(file.path).substr(volume.root.size() + 1);
  struct stat status {};
  // Each parent folder is checked in turn. For "/media/DISK/a/b/c.mxf" on "/media/DISK" these are
  // ".../a" and ".../a/b"; the file itself is left to the final check. lstat refuses a symbolic
  // link on the way, and the device comparison refuses another filesystem mounted inside.
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    walked += "/" + std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (::lstat(walked.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_dev != volume.device) return false;
  }
  return ::lstat(file.path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_dev == volume.device &&
         status.st_ino == file.inode;
}

// Finds the processes that have any of these files open, by comparing device and inode of their
// descriptors. An empty result therefore means a completed scan without a holder; doubt is
// reported by throwing.
std::vector<SourceCleanupHolder> SourceCleanupSystem::exactHolders(const std::vector<SourceCleanupFD>& files,
                                                                   const SourceCleanupBudget& budget) const {
  std::map<std::string, const SourceCleanupFD*> byPath;
  // emplace keeps the first descriptor of a path, so duplicates count once towards the limit. An
  // empty list is refused below, as "nobody holds nothing" would read as a release.
  for (const SourceCleanupFD& file : files) byPath.emplace(file.path, &file);
  if (byPath.empty() || byPath.size() > kMaxHolderPaths) fail(SourceCleanupFailure::limit);
  std::map<std::pair<dev_t, ino_t>, const SourceCleanupFD*> wanted;
  for (const auto& [path, file] : byPath) {
    if (!budget.available()) fail(SourceCleanupFailure::expired);
    struct stat status {};
    // The path must still lead to the recorded file. Otherwise the scan would look for a different
    // inode and could miss the holders of the original one.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != file->device ||
        status.st_ino != file->inode) {
      fail(SourceCleanupFailure::unavailable);
    }
    // Hard links to one inode share a single entry, under the path that sorts first.
    wanted.emplace(std::pair(status.st_dev, status.st_ino), file);
  }
  // Every process's descriptors; one that cannot be read could hold them.
  std::map<pid_t, std::set<std::string>> heldPaths;
  for (const pid_t pid : listedPids(settings_.procRoot)) {
    const std::string folderPath = settings_.procRoot + "/" + std::to_string(pid) + "/fd";
    DIR* folder = ::opendir(folderPath.c_str());
    if (folder == nullptr) {
      // Only an ended process may be skipped. A living one whose folder is closed to this user
      // fails the scan, so the answer is never drawn from a part of the processes.
      if (errno == ENOENT || errno == ESRCH || processEnded(settings_.procRoot, pid)) continue;
      fail(SourceCleanupFailure::unavailable);
    }
    while (const dirent* entry = ::readdir(folder)) {
      struct stat status {};
      // stat on a descriptor entry reaches the open file itself, not whatever now lies at its old
      // path. An entry that fails was usually closed since the folder was read, and is passed
      // over.
      if (entry->d_name[0] == '.' || ::stat((folderPath + "/" + entry->d_name).c_str(), &status) != 0) continue;
      const auto held = wanted.find(std::pair(status.st_dev, status.st_ino));
      // The set folds repeated descriptors: a process that opened one file three times holds it
      // once.
      if (held != wanted.end()) heldPaths[pid].insert(held->second->path);
    }
    ::closedir(folder);
  }
  if (!budget.available()) fail(SourceCleanupFailure::unavailable);
  if (heldPaths.size() > kMaxHolders) fail(SourceCleanupFailure::limit);
  std::vector<SourceCleanupHolder> holders;
  for (const auto& [pid, paths] : heldPaths) {
    // Pid 1 is the init process, which is not accepted as a holder; finding it there makes the
    // whole result malformed.
    if (pid < 2) fail(SourceCleanupFailure::malformed);
    const std::optional<SourceCleanupProcess> process = observeProcess(pid);
    if (!process && processEnded(settings_.procRoot, pid)) continue;  // it let go by ending
    if (!process || !budget.available()) fail(SourceCleanupFailure::unavailable);
    SourceCleanupHolder holder{pid, process->uid, {}};
    for (const std::string& path : paths) holder.files.push_back(*byPath.at(path));
    holders.push_back(std::move(holder));
  }
  return holders;
}

// Released is claimed only after a complete scan found no holder. A spent budget, an empty file
// list or any scan failure gives unknown, which callers must not take for released.
SourceCleanupReleaseState SourceCleanupSystem::releaseState(const std::vector<SourceCleanupFD>& files,
                                                            const SourceCleanupBudget& budget) {
  if (!budget.available()) return SourceCleanupReleaseState::unknown;
  try {
    return exactHolders(files, budget).empty() ? SourceCleanupReleaseState::released : SourceCleanupReleaseState::held;
  } catch (const SourceCleanupError&) {
    return SourceCleanupReleaseState::unknown;
  }
}

// Judges whether the processes holding these files speak against acting on the given one. The scan
// supplies the holders, the policy combines them, and the callback below rates a single peer.
SourceCleanupClientUse SourceCleanupSystem::clientUse(const SourceCleanupProcess& process,
                                                      const std::vector<SourceCleanupFD>& files,
                                                      const SourceCleanupBudget& budget) {
  std::vector<SourceCleanupHolder> holders;
  try {
    holders = exactHolders(files, budget);
  } catch (const SourceCleanupError&) {
    return SourceCleanupClientUse::unavailable;
  }
  // The scan takes time, so the process is proven again before its holders are judged.
  if (!sameProcess(process)) return SourceCleanupClientUse::unavailable;
  return SourceCleanupPolicy::clientUse(process, holders, [&](const SourceCleanupHolder& holder) {
    if (!budget.available()) return SourceCleanupClientUse::unavailable;
    const std::optional<SourceCleanupProcess> peer = observeProcess(holder.pid);
    // The pid may have gone to another process since the scan; a different user shows that the
    // peer is not the holder that was seen.
    if (!peer || peer->uid != holder.uid) return SourceCleanupClientUse::unavailable;
    const auto program = settings_.allowed.find(peer->executable);
    // A program outside the allowed list is another client of the files. A listed one must also
    // pass the code check, and failing it gives unavailable, not otherClient, since then nothing
    // is known about it.
    if (program == settings_.allowed.end()) return SourceCleanupClientUse::otherClient;
    if (!sameProcess(*peer) || !appleCodeMatches(*peer, program->second)) return SourceCleanupClientUse::unavailable;
    if (!budget.available()) return SourceCleanupClientUse::unavailable;
    return SourceCleanupClientUse::noContraryEvidence;
  });
}

// The inner step gives 0 on success or an errno value. ESRCH stands both for a process that could
// not be pinned and for one that is no longer the given process; no signal is sent in either case.
std::optional<std::int32_t> SourceCleanupSystem::sendTERM(const SourceCleanupProcess& process,
                                                          const SourceCleanupBudget& budget) {
  return budget.withSignalPermission([&]() -> std::int32_t {
    // The pidfd is taken first and the identity proven after, so the signal
    // reaches the process that was proven, never a successor under its pid.
    std::optional<PinnedProcess> pinned;
    try {
      pinned.emplace(PinnedProcess::pin(process.pid));
    } catch (const std::exception&) {
      return ESRCH;
    }
    if (!sameProcess(process)) return ESRCH;
    // The signal goes through the pidfd and not the pid, and errno is read at once, before another
    // call can change it.
    if (::syscall(SYS_pidfd_send_signal, pinned->pidfd(), SIGTERM, nullptr, 0) != 0) return errno;
    return 0;
  });
}

namespace {

// A plain prefix test, wider than mediaMountPoint: "/mnt/a/b/c" passes here. It rules out other
// paths before the filesystem is touched.
bool onRemovableMedia(std::string_view path) {
  return std::any_of(kMediaFolders.begin(), kMediaFolders.end(), [&](std::string_view folder) { return path.starts_with(folder); });
}

std::string upperAscii(std::string_view text) {
  std::string upper(text);
  // The cast matters for bytes above 127, such as those of UTF-8 names: toupper is undefined for
  // negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

// A package folder has exactly one asset map and one volume index directly in it, in either
// spelling and in any letter case. The listing must be complete, since an unread entry could be a
// second marker.
bool SourceCleanupCandidates::hasPackageMarkers(const std::string& folder, std::uint64_t device,
                                                const SourceCleanupBudget& budget) {
  constexpr std::size_t kMaxEntries = 4096;
  if (!budget.available()) return false;
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return false;
  std::vector<std::string> markers;
  std::size_t read = 0;
  bool complete = true;
  while (true) {
    if (!budget.available() || read > kMaxEntries) {
      complete = false;
      break;
    }
    // readdir returns null both at the end and on an error. Clearing errno first lets the next
    // check tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    ++read;
    const std::string upper = upperAscii(entry->d_name);
    if (upper == "ASSETMAP" || upper == "ASSETMAP.XML" || upper == "VOLINDEX" || upper == "VOLINDEX.XML") {
      // The name is kept as written, because the later lstat needs the real spelling on a
      // case-sensitive filesystem.
      markers.emplace_back(entry->d_name);
    }
  }
  ::closedir(entries);
  if (!complete) return false;
  const auto startingWith = [&](std::string_view prefix) {
    return std::count_if(markers.begin(), markers.end(), [&](const std::string& name) { return upperAscii(name).starts_with(prefix); });
  };
  // Counting by prefix covers both spellings together: a folder with "ASSETMAP" and "assetmap.xml"
  // counts 2 and is refused as ambiguous.
  if (startingWith("ASSETMAP") != 1 || startingWith("VOLINDEX") != 1) return false;
  return std::all_of(markers.begin(), markers.end(), [&](const std::string& name) {
    struct stat status {};
    return ::lstat((folder + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 1 &&
           sourceDeviceNumber(status.st_dev) == device;
  });
}

// Tests the browsed folder and then up to four parents, and returns the nearest one with package
// markers. From "/media/DISK/pkg/sub" it tests "sub", then "pkg". At the mount point "/media/DISK"
// it ends with none, because a candidate must lie below it.
std::optional<SourceCleanupCandidate> SourceCleanupCandidates::observe(const std::string& path,
                                                                       const SourceCleanupBudget& budget) {
  constexpr int kLevels = 5;
  if (!SourceCleanupPolicy::cleanAbsolute(path) || !onRemovableMedia(path)) return std::nullopt;
  std::string current = path;
  for (int level = 0; level < kLevels; ++level) {
    if (!budget.available()) return std::nullopt;
    try {
      const V2SourceFilesystemIdentity identity = V2SourceFilesystemIdentity::observe(current);
      if (identity.remote() || !onRemovableMedia(identity.mountPoint) || !below(current, identity.mountPoint)) {
        return std::nullopt;
      }
      char* resolved = ::realpath(current.c_str(), nullptr);
      // A folder reached through a symbolic link is refused, so the root that gets bound is the
      // real path.
      const bool unlinked = resolved != nullptr && current == resolved;
      std::free(resolved);
      if (!unlinked) return std::nullopt;
      if (hasPackageMarkers(current, identity.device, budget)) {
        // The identity is observed again after the marker check. If the disk was changed
        // meanwhile, the markers and the digest could come from different filesystems, so nothing
        // is returned.
        if (V2SourceFilesystemIdentity::observe(current) == identity) return SourceCleanupCandidate{current, identity.selectionDigest()};
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    current = std::filesystem::path(current).parent_path().string();
  }
  return std::nullopt;
}

}  // namespace morve::app
