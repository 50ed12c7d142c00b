#include "core/source/manifest_entry_checks.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/source/filesystem_identity.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace morve {

namespace {

using Code = V2FrozenManifestErrorCode;
using Checks = V2FrozenManifestEntryChecks;

constexpr std::size_t kMaxXattrListBytes = 65536;
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
constexpr int kInspectFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kFinderInfo = "user.com.apple.FinderInfo";
constexpr std::string_view kAliasFileMagic{"book\0\0\0\0mark\0\0\0\0", 16};
constexpr std::uint32_t kBookmarkHeaderBytes = 48;

[[noreturn]] void fail(Code code) { throw V2FrozenManifestError(code); }

void require(bool condition, Code code) {
  if (!condition) fail(code);
}

std::optional<std::int64_t> nanoseconds(const struct timespec& time) {
  std::int64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), 1'000'000'000LL, &total) ||
      __builtin_add_overflow(total, static_cast<std::int64_t>(time.tv_nsec), &total)) {
    return std::nullopt;
  }
  return total;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<struct stat> statusOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

std::optional<struct stat> linkStatusOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// Reopens for reading the very file an O_PATH descriptor holds. The name
// cannot be swapped in between: the reopen goes through the descriptor.
UniqueFd readableCopyOf(int pathFd) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
  return UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool carriesAliasMagic(int fd, const struct stat& status) {
  std::array<std::uint8_t, 16> head{};
  const ssize_t count = ::pread(fd, head.data(), head.size(), 0);
  if (count < 0) throw V2FrozenManifestError(Code::policy);
  if (static_cast<std::size_t>(count) < head.size()) return false;
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text == kAliasFileMagic) return true;
  const bool bookmarkTag = text.starts_with("book") || text.starts_with("alis");
  return bookmarkTag && littleEndian32(head.data() + 12) == kBookmarkHeaderBytes &&
         littleEndian32(head.data() + 4) == static_cast<std::uint64_t>(status.st_size);
}

bool carriesAliasFinderInfo(int fd) {
  std::array<char, 32> info{};
  const ssize_t count = ::fgetxattr(fd, std::string(kFinderInfo).c_str(), info.data(), info.size());
  if (count < 0) {
    // No such attribute, or a filesystem without attributes: not an alias.
    // A value longer than Finder info is no Finder info either.
    if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return false;
    throw V2FrozenManifestError(Code::policy);
  }
  return count >= 4 && std::string_view(info.data(), 4) == "alis";
}

// The platform's answer to "is this file a Finder alias", read from the
// regular file `status` describes.
bool isFinderAlias(const std::string& path, const struct stat& status) {
  const UniqueFd inspected(::open(path.c_str(), kInspectFlags));
  require(inspected.valid(), Code::policy);
  const auto now = statusOf(inspected.get());
  require(now && S_ISREG(now->st_mode) && sameObject(*now, status), Code::sourceDrift);
  const UniqueFd readable = readableCopyOf(inspected.get());
  require(readable.valid(), Code::policy);
  return carriesAliasMagic(readable.get(), *now) || carriesAliasFinderInfo(readable.get());
}

std::vector<std::string> xattrNamesOf(const std::string& path) {
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  require(size >= 0 && static_cast<std::size_t>(size) <= kMaxXattrListBytes, Code::policy);
  if (size == 0) return {};
  std::string list(static_cast<std::size_t>(size), '\0');
  const ssize_t read = ::llistxattr(path.c_str(), list.data(), list.size());
  require(read == size, Code::sourceDrift);
  require(list.back() == '\0', Code::policy);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find('\0', start);
    const std::string piece = list.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    require(isValidUtf8(piece), Code::policy);
    if (auto recorded = Checks::recordedXattrName(piece)) names.push_back(std::move(*recorded));
  }
  std::sort(names.begin(), names.end());
  require(std::adjacent_find(names.begin(), names.end()) == names.end(), Code::policy);
  return names;
}

bool isCleanComponent(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string_view::npos &&
         component.find('\0') == std::string_view::npos;
}

// Opens the last component for reading only once its type is known.
UniqueFd openLastComponent(int parent, const std::string& component, bool directory) {
  if (directory) return UniqueFd(::openat(parent, component.c_str(), kDirectoryFlags));
  const UniqueFd inspected(::openat(parent, component.c_str(), kInspectFlags));
  if (!inspected) return UniqueFd();
  const auto status = statusOf(inspected.get());
  if (!status || !S_ISREG(status->st_mode)) return UniqueFd();
  UniqueFd readable = readableCopyOf(inspected.get());
  const auto reopened = readable ? statusOf(readable.get()) : std::nullopt;
  if (!reopened || !sameObject(*reopened, *status)) return UniqueFd();
  return readable;
}

bool equivalent(std::string_view a, std::string_view b) {
  try {
    return canonicallyEquivalent(a, b);
  } catch (const UnicodeError&) {
    return false;
  }
}

// `path` with the folder `prefix` and its "/" removed, prefixes compared by
// canonical equivalence; nothing when `path` does not lie below it.
std::optional<std::string> pathBelow(const std::string& path, const std::string& prefix) {
  const std::string folder = prefix + "/";
  if (path.starts_with(folder)) return path.substr(folder.size());
  try {
    const std::string composedPath = toNfc(path);
    const std::string composedFolder = toNfc(folder);
    if (composedPath.starts_with(composedFolder)) return composedPath.substr(composedFolder.size());
  } catch (const UnicodeError&) {
    // A name that is not UTF-8 lies below only byte for byte, checked above.
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> Checks::sourceIdentityRecord(const struct stat& status) {
  const auto modified = nanoseconds(status.st_mtim);
  const auto changed = nanoseconds(status.st_ctim);
  if (!modified || !changed) return std::nullopt;
  const auto device =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(sourceDeviceNumber(status.st_dev)));
  return Json{{"dev", std::to_string(device)},
              {"ino", std::to_string(status.st_ino)},
              {"nlink", static_cast<std::uint64_t>(status.st_nlink)},
              {"mtime_ns", std::to_string(*modified)},
              {"ctime_ns", std::to_string(*changed)},
              {"size_bytes", static_cast<std::int64_t>(status.st_size)}};
}

void Checks::sourceIdentity(const Json& identity, const struct stat& status) {
  const auto expected = sourceIdentityRecord(status);
  require(expected.has_value() && identity.is_object(), Code::sourceDrift);
  for (const char* key : {"dev", "ino", "nlink", "mtime_ns", "ctime_ns", "size_bytes"}) {
    require(identity.contains(key), Code::sourceDrift);
    const Json& recorded = identity.at(key);
    const Json& observed = expected->at(key);
    if (observed.is_string()) {
      require(recorded.is_string() && recorded == observed, Code::sourceDrift);
    } else {
      require(readStrictUnsigned(recorded) == readStrictUnsigned(observed), Code::sourceDrift);
    }
  }
}

void Checks::rejectFinderAlias(const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return;
  require(!isFinderAlias(path, status), Code::policy);
  const auto again = linkStatusOf(path);
  require(again && sameObject(*again, status) && again->st_size == status.st_size &&
              sameTime(again->st_mtim, status.st_mtim) && sameTime(again->st_ctim, status.st_ctim),
          Code::sourceDrift);
}

const std::set<std::string>& Checks::nonPayloadXattrNames() {
  static const std::set<std::string> kNames = {"com.apple.macl", "com.apple.quarantine",
                                               "com.apple.FinderInfo", "com.apple.provenance"};
  return kNames;
}

std::optional<std::string> Checks::recordedXattrName(std::string_view hostName) {
  if (hostName.starts_with("security.") || hostName.starts_with("system.posix_acl_")) {
    return std::nullopt;
  }
  if (hostName.starts_with("user.")) return std::string(hostName.substr(5));
  return std::string(hostName);
}

void Checks::rejectUnqualifiedXattrs(const std::string& path, const struct stat& status,
                                     const std::optional<std::vector<std::string>>& expectedNames) {
  const std::vector<std::string> names = xattrNamesOf(path);
  if (!expectedNames) {
    require(names.empty(), Code::policy);
  } else {
    require(std::all_of(names.begin(), names.end(),
                        [](const std::string& n) { return nonPayloadXattrNames().contains(n); }),
            Code::policy);
    require(names == *expectedNames, Code::sourceDrift);
  }
  const auto again = linkStatusOf(path);
  require(again && sameObject(*again, status) && sameTime(again->st_ctim, status.st_ctim),
          Code::sourceDrift);
}

UniqueFd Checks::openRelative(const V2SourceShareContract::Root& root,
                              const std::vector<std::string>& components, bool directory) {
  UniqueFd current(::open(root.path.c_str(), kDirectoryFlags));
  require(current.valid(), Code::sourceDrift);
  const auto status = statusOf(current.get());
  require(
      status && sourceDeviceNumber(status->st_dev) == root.device && status->st_ino == root.inode,
      Code::sourceDrift);
  for (std::size_t i = 0; i < components.size(); ++i) {
    require(isCleanComponent(components[i]), Code::sourceDrift);
    const bool last = i + 1 == components.size();
    UniqueFd next = last
                        ? openLastComponent(current.get(), components[i], directory)
                        : UniqueFd(::openat(current.get(), components[i].c_str(), kDirectoryFlags));
    require(next.valid(), Code::sourceDrift);
    current = std::move(next);
  }
  return current;
}

Checks::EnumeratedEntry Checks::enumeratedEntry(const std::string& path,
                                                const V2SourceShareContract::Root& root) {
  const auto listed = linkStatusOf(path);
  require(listed && sourceDeviceNumber(listed->st_dev) == root.device &&
              (S_ISREG(listed->st_mode) || S_ISDIR(listed->st_mode)),
          Code::sourceDrift);
  const std::string canonical = V2SourceShareContract::canonicalPath(path);
  require(equivalent(path, canonical), Code::sourceDrift);
  require(equivalent(V2SourceShareContract::canonicalPath(root.path), root.path),
          Code::sourceDrift);
  const auto relative = pathBelow(canonical, root.path);
  require(relative && V2FrozenManifestInspection::cleanPath(*relative), Code::sourceDrift);

  const UniqueFd opened = openRelative(root, splitPath(*relative), S_ISDIR(listed->st_mode));
  const auto throughDescriptor = statusOf(opened.get());
  const auto again = linkStatusOf(path);
  const auto sameEntry = [&](const std::optional<struct stat>& other) {
    return other && sameObject(*other, *listed) && other->st_mode == listed->st_mode;
  };
  require(sameEntry(throughDescriptor) && sameEntry(again), Code::sourceDrift);
  return {canonical, *relative};
}

}  // namespace morve
