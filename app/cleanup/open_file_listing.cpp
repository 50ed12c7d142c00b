#include "app/cleanup/open_file_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "app/cleanup/source_cleanup_policy.h"
#include "platform/canonical_json.h"

namespace morve::app {

namespace {

[[noreturn]] void fail(SourceCleanupFailure failure) { throw SourceCleanupError(failure); }

template <typename Number>
std::optional<Number> readNumber(std::string_view text, int base = 10) {
  Number value{};
  if (text.empty() || text.front() == '+' || (text.front() == '-' && base != 10)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> readDevice(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with('-')) return std::nullopt;
  return readNumber<std::uint64_t>(text, 16);
}

std::optional<std::uint64_t> readInode(std::string_view text) {
  if (text.starts_with('-')) return std::nullopt;
  const std::optional<std::uint64_t> inode = readNumber<std::uint64_t>(text);
  if (!inode || *inode == 0) return std::nullopt;
  return inode;
}

// Open files no source can be held through: dropped, whatever their name.
constexpr std::array<std::string_view, 12> kDroppedTypes = {
    "PIPE", "IPv4", "IPv6", "unix", "KQUEUE", "PSXSEM", "PSXSHM", "FSEVENTS", "NPOLICY",
    // The kernel's own names in /proc/<pid>/fd links.
    "pipe", "socket", "anon_inode"};

constexpr std::array<std::string_view, 5> kNamedDescriptors = {"cwd", "rtd", "txt", "mem", "mmap"};

// One set of fields: the descriptor ("f") and its "a", "t", "D", "i", "n".
using ListedRecord = std::map<char, std::string>;

// The judge of listed records, shared by both inputs.
class ListingJudge {
 public:
  ListingJudge(const SourceCleanupProcess& process, const SourceCleanupResourceCheck& resourceCheck)
      : process_(process), resourceCheck_(resourceCheck) {}

  void finish(const ListedRecord& record) {
    const auto descriptor = record.find('f');
    if (descriptor == record.end()) return;
    const std::optional<std::int64_t> number = readNumber<std::int64_t>(descriptor->second);
    if (number && *number >= 0) {
      numbered(*number, record);
    } else {
      named(descriptor->second, record);
    }
  }

  std::size_t count() const { return files_.size(); }
  std::vector<SourceCleanupFD> take() { return std::move(files_); }

 private:
  static const std::string* field(const ListedRecord& record, char identifier) {
    const auto found = record.find(identifier);
    return found == record.end() ? nullptr : &found->second;
  }

  void numbered(std::int64_t number, const ListedRecord& record) {
    if (!recorded_.insert(number).second) fail(SourceCleanupFailure::malformed);
    const std::string* access = field(record, 'a');
    const std::string* type = field(record, 't');
    const std::string* path = field(record, 'n');
    if (path != nullptr && *path == "(revoked)" && type == nullptr) {
      for (const auto& [identifier, value] : record) {
        if (identifier != 'f' && identifier != 'a' && identifier != 'n') fail(SourceCleanupFailure::malformed);
      }
      if (access != nullptr && !access->empty() && *access != " ") fail(SourceCleanupFailure::malformed);
      files_.push_back({number, "", kUnresolvedType, 0, 0, "(revoked)"});
      return;
    }
    if (type == nullptr) fail(SourceCleanupFailure::incompleteDescriptor);
    if (*type == "REG") {
      const std::string* device = field(record, 'D');
      const std::string* inode = field(record, 'i');
      if (access == nullptr || path == nullptr || device == nullptr || inode == nullptr ||
          !SourceCleanupPolicy::cleanAbsolute(*path)) {
        fail(SourceCleanupFailure::malformed);
      }
      const std::optional<std::uint64_t> deviceNumber = readDevice(*device);
      const std::optional<std::uint64_t> inodeNumber = readInode(*inode);
      if (!deviceNumber || !inodeNumber) fail(SourceCleanupFailure::malformed);
      files_.push_back({number, *access, "REG", *deviceNumber, *inodeNumber, *path});
      return;
    }
    if (std::find(kDroppedTypes.begin(), kDroppedTypes.end(), *type) != kDroppedTypes.end()) return;
    if (*type == "CHR" && path != nullptr && *path == "/dev/null") return;
    fail(SourceCleanupFailure::unavailable);
  }

  void named(const std::string& kind, const ListedRecord& record) {
    if (std::find(kNamedDescriptors.begin(), kNamedDescriptors.end(), kind) == kNamedDescriptors.end()) {
      fail(SourceCleanupFailure::malformed);
    }
    const std::string* type = field(record, 't');
    const std::string* path = field(record, 'n');
    if (type == nullptr || path == nullptr || !SourceCleanupPolicy::lexicalAbsolute(*path)) {
      fail(SourceCleanupFailure::malformed);
    }
    const bool system = SourceCleanupPolicy::systemPath(*path);
    const bool extra = SourceCleanupPolicy::extraMappedResource(*path, kind, *type, process_);
    const bool opaque = SourceCleanupPolicy::opaqueOSMapping(*path, kind, *type);
    if (opaque) {
      const std::string* device = field(record, 'D');
      const std::string* inode = field(record, 'i');
      if (device == nullptr || inode == nullptr || !readDevice(*device) || !readInode(*inode)) {
        fail(SourceCleanupFailure::malformed);
      }
    }
    if (*type == "REG" && (system || opaque)) return;
    if (*type == "DIR" && (*path == "/" || system || opaque)) return;
    if (*type != "REG" && *type != "DIR" && opaque) return;
    if (extra && resourceCheck_ && resourceCheck_(*path)) return;
    fail(SourceCleanupFailure::unsupportedMapping);
  }

  const SourceCleanupProcess& process_;
  const SourceCleanupResourceCheck& resourceCheck_;
  std::set<std::int64_t> recorded_;
  std::vector<SourceCleanupFD> files_;
};

void requireRecordRoom(const ListingJudge& judge) {
  if (judge.count() >= kOpenFileListingMaxRecords) fail(SourceCleanupFailure::limit);
}

}  // namespace

std::vector<SourceCleanupFD> SourceCleanupLsof::parse(std::span<const std::uint8_t> output,
                                                      const SourceCleanupProcess& process,
                                                      const SourceCleanupResourceCheck& resourceCheck) {
  if (output.empty() || output.size() > kOpenFileListingMaxBytes) fail(SourceCleanupFailure::malformed);
  if (output.back() != '\n' && output.back() != '\0') fail(SourceCleanupFailure::malformed);
  const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
  if (!isValidUtf8(text) || text.find('\0') == std::string_view::npos) fail(SourceCleanupFailure::malformed);

  ListingJudge judge(process, resourceCheck);
  ListedRecord current;
  bool sawPid = false;
  bool sawUid = false;
  const auto finishCurrent = [&] {
    ListedRecord finished;
    finished.swap(current);
    judge.finish(finished);
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    while (piece.starts_with('\n')) piece.remove_prefix(1);
    if (!piece.empty()) {
      const char identifier = piece.front();
      const std::string_view value = piece.substr(1);
      switch (identifier) {
        case 'p': {
          const auto pid = readNumber<std::int32_t>(value);
          if (sawPid || !pid || *pid != process.pid) fail(SourceCleanupFailure::malformed);
          sawPid = true;
          break;
        }
        case 'u': {
          const auto uid = value.starts_with('-') ? std::nullopt : readNumber<std::uint32_t>(value);
          if (sawUid || !uid || *uid != process.uid) fail(SourceCleanupFailure::malformed);
          sawUid = true;
          break;
        }
        case 'f':
          finishCurrent();
          current['f'] = std::string(value);
          break;
        case 'a': case 't': case 'D': case 'i': case 'n':
          if (!current.contains('f') || current.contains(identifier)) fail(SourceCleanupFailure::malformed);
          current[identifier] = std::string(value);
          break;
        default:
          fail(SourceCleanupFailure::malformed);
      }
      requireRecordRoom(judge);
    }
    if (end == text.size()) break;
  }
  finishCurrent();
  if (!sawPid || !sawUid) fail(SourceCleanupFailure::malformed);
  return judge.take();
}

namespace {

std::string hex(std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return "REG";
  if (S_ISDIR(mode)) return "DIR";
  if (S_ISCHR(mode)) return "CHR";
  if (S_ISBLK(mode)) return "BLK";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "SOCK";
  return "unknown";
}

// Pipes, sockets and anonymous inodes, by the kernel's link text.
std::optional<std::string> kernelObjectType(std::string_view link) {
  if (link.starts_with("pipe:[")) return "pipe";
  if (link.starts_with("socket:[")) return "socket";
  if (link.starts_with("anon_inode:")) return "anon_inode";
  return std::nullopt;
}

// "r", "w" or "u" from the "flags:" line of an fdinfo file.
std::optional<std::string> accessOfFdinfo(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("flags:")) continue;
    std::string_view value(line);
    value.remove_prefix(6);
    while (value.starts_with('\t') || value.starts_with(' ')) value.remove_prefix(1);
    const std::optional<unsigned> flags = readNumber<unsigned>(value, 8);
    if (!flags) return std::nullopt;
    switch (*flags & O_ACCMODE) {
      case O_RDONLY: return "r";
      case O_WRONLY: return "w";
      default: return "u";
    }
  }
  return std::nullopt;
}

class ProcReader {
 public:
  ProcReader(const SourceCleanupProcess& process, const SourceCleanupBudget& budget,
             const SourceCleanupResourceCheck& resourceCheck, std::string_view procRoot)
      : process_(process),
        budget_(budget),
        judge_(process, resourceCheck),
        base_(std::string(procRoot) + "/" + std::to_string(process.pid)) {}

  std::vector<SourceCleanupFD> read() {
    program();
    folder("cwd", "cwd");
    folder("root", "rtd");
    descriptors();
    mappings();
    return judge_.take();
  }

 private:
  void requireBudget() const {
    if (!budget_.available()) fail(SourceCleanupFailure::expired);
  }

  void judge(ListedRecord record) {
    requireBudget();
    requireRecordRoom(judge_);
    judge_.finish(record);
  }

  // The program's own text is the process's identity, proven elsewhere;
  // a program other than the one listed is not accounted for.
  void program() {
    const std::optional<std::string> link = readLinkText(base_ + "/exe");
    struct stat status {};
    if (!link || ::stat((base_ + "/exe").c_str(), &status) != 0) fail(SourceCleanupFailure::unavailable);
    programFile_ = {status.st_dev, status.st_ino};
    if (*link == process_.executable) return;
    judge({{'f', "txt"}, {'t', typeOfMode(status.st_mode)}, {'n', *link},
           {'D', hex(status.st_dev)}, {'i', std::to_string(status.st_ino)}});
  }

  void folder(const std::string& entry, const std::string& kind) {
    const std::optional<std::string> link = readLinkText(base_ + "/" + entry);
    struct stat status {};
    if (!link || ::stat((base_ + "/" + entry).c_str(), &status) != 0) fail(SourceCleanupFailure::unavailable);
    judge({{'f', kind}, {'t', typeOfMode(status.st_mode)}, {'n', *link},
           {'D', hex(status.st_dev)}, {'i', std::to_string(status.st_ino)}});
  }

  void descriptors() {
    const std::string folderPath = base_ + "/fd";
    DIR* folder = ::opendir(folderPath.c_str());
    if (folder == nullptr) fail(SourceCleanupFailure::unavailable);
    std::vector<std::string> numbers;
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view entryName(entry->d_name);
      if (entryName != "." && entryName != "..") numbers.emplace_back(entryName);
      if (numbers.size() > kOpenFileListingMaxRecords) break;
    }
    const int readError = errno;
    ::closedir(folder);
    if (readError != 0) fail(SourceCleanupFailure::unavailable);
    std::sort(numbers.begin(), numbers.end(),
              [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
    for (const std::string& number : numbers) descriptor(number);
  }

  void descriptor(const std::string& number) {
    const std::string linkPath = base_ + "/fd/" + number;
    const std::optional<std::string> link = readLinkText(linkPath);
    if (!link) {
      if (errno == ENOENT) return;  // closed meanwhile: it holds nothing now
      fail(SourceCleanupFailure::unavailable);
    }
    if (const std::optional<std::string> type = kernelObjectType(*link)) {
      judge({{'f', number}, {'t', *type}, {'n', *link}});
      return;
    }
    struct stat status {};
    const std::optional<std::string> access = accessOfFdinfo(base_ + "/fdinfo/" + number);
    if (::stat(linkPath.c_str(), &status) != 0 || !access) {
      if (errno == ENOENT) return;
      fail(SourceCleanupFailure::unavailable);
    }
    judge({{'f', number}, {'a', *access}, {'t', typeOfMode(status.st_mode)}, {'n', *link},
           {'D', hex(status.st_dev)}, {'i', std::to_string(status.st_ino)}});
  }

  // "start-end perms offset major:minor inode path", the path after blanks.
  void mappings() {
    std::ifstream file(base_ + "/maps");
    if (!file) fail(SourceCleanupFailure::unavailable);
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> seen;
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string range, permissions, offset, device, inode;
      fields >> range >> permissions >> offset >> device >> inode;
      std::string path;
      std::getline(fields >> std::ws, path);
      if (!path.starts_with('/')) continue;  // anonymous, [heap], [stack], [vdso]
      const std::size_t colon = device.find(':');
      const auto major = readNumber<unsigned>(std::string_view(device).substr(0, colon), 16);
      const auto minor = colon == std::string::npos ? std::nullopt
                                                    : readNumber<unsigned>(std::string_view(device).substr(colon + 1), 16);
      const auto inodeNumber = readNumber<std::uint64_t>(inode);
      if (!major || !minor || !inodeNumber) fail(SourceCleanupFailure::malformed);
      const std::uint64_t deviceNumber = makedev(*major, *minor);
      if (std::pair(deviceNumber, *inodeNumber) == programFile_) continue;
      if (!seen.emplace(deviceNumber, *inodeNumber, path).second) continue;
      judge({{'f', "mem"}, {'t', "REG"}, {'n', path}, {'D', hex(deviceNumber)}, {'i', std::to_string(*inodeNumber)}});
    }
  }

  const SourceCleanupProcess& process_;
  const SourceCleanupBudget& budget_;
  ListingJudge judge_;
  std::string base_;
  std::pair<std::uint64_t, std::uint64_t> programFile_{};
};

}  // namespace

std::optional<std::string> readLinkText(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
  if (size < 0) return std::nullopt;
  if (static_cast<std::size_t>(size) >= target.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(size));
  return target;
}

std::vector<SourceCleanupFD> readProcessOpenFiles(const SourceCleanupProcess& process,
                                                  const SourceCleanupBudget& budget,
                                                  const SourceCleanupResourceCheck& resourceCheck,
                                                  std::string_view procRoot) {
  return ProcReader(process, budget, resourceCheck, procRoot).read();
}

}  // namespace morve::app
