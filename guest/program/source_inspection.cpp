// The source reader's inspection guest: the one virtio disk is the source,
// attached read-only, and is only ever mounted read-only without journal
// replay. It names every entry of the source's root folder (ext2 or ext3,
// on the first MBR partition or the whole disk), checks that the selected
// roots, when the cache names them, are DCP folders, writes its listings
// into the cache share within the cache's limit ("source-roots", and
// "source-tree": every entry below the selected roots, or below every DCP
// root without a selection, so that the host can freeze the package it
// cannot read itself, and below "source-documents/<root>/" a copy of each
// of those packages' documents, so that the host can classify them) and
// ends with one result line:
// "EXT_SOURCE_EVENT RESULT=PASS", or RESULT=FAIL with the reason.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "guest/program/disk.h"
#include "guest/program/events.h"
#include "guest/program/roles.h"
#include "platform/lines.h"

namespace morve::guest {

namespace {

constexpr const char* kCacheRoot = "/run/morve/cache";
constexpr const char* kSourceRoot = "/run/morve/source";
constexpr const char* kListingName = "source-roots";
constexpr const char* kTreeName = "source-tree";
constexpr const char* kDocumentsName = "source-documents";
// Folders below a root deeper than this are no package the guest lists.
constexpr int kMaxTreeDepth = 32;
// The host stops the machine after 600 s; the guest answers well before.
constexpr unsigned kBudgetSeconds = 300;
// Root entries named on the console; the cache listing holds them all.
constexpr std::size_t kMaxConsoleRoots = 512;

Console* budgetConsole = nullptr;

void budgetSpent(int) {
  static const std::string line = "EXT_SOURCE_EVENT RESULT=FAIL REASON=TIME_BUDGET\n";
  if (budgetConsole != nullptr) budgetConsole->text(line);
  ::_exit(0);
}

int fail(Console& console, std::string_view reason) {
  console.line("EXT_SOURCE_EVENT RESULT=FAIL REASON=" + std::string(reason));
  return 0;
}

bool isDcpFolder(const std::string& folder) {
  for (const char* name : {"ASSETMAP", "ASSETMAP.xml"}) {
    struct stat status {};
    if (::lstat((folder + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
  }
  return false;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// The names the host selected, or nothing for no selection file; a file
// that is not hexadecimal lines is no selection the guest may guess at.
std::optional<std::optional<std::set<std::string>>> selectedNames() {
  const std::string path = std::string(kCacheRoot) + "/.source-selection";
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::optional<std::set<std::string>>();
  const auto text = readSmallFile(path, 64 * 1024);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  std::set<std::string> names;
  for (const std::string_view line : splitLines(*text)) {
    const auto name = fromHex(line);
    if (!name) return std::nullopt;
    names.insert(*name);
  }
  return std::optional<std::set<std::string>>(names);
}

std::optional<std::uint64_t> cacheLimit() {
  const auto text = readSmallFile(std::string(kCacheRoot) + "/.source-limit", 64);
  if (!text || text->size() < 2 || text->back() != '\n') return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < text->size(); ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The tree listing below one root: a line per entry in byte order of its
// path ("<hex path> DIR", "<hex path> FILE <bytes>", and "<hex path> OTHER"
// for a link or special file, which is never followed: the host refuses
// it). False when the tree is too deep, a folder cannot be read, or the
// text grows past `limit`.
class TreeListing {
 public:
  explicit TreeListing(std::uint64_t limit) : limit_(limit) {}

  bool addRoot(const std::string& sourceRoot, const std::string& name) {
    const int fd = ::open((sourceRoot + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    line(name, " DIR");
    return walk(fd, name, 1);
  }
  const std::string& text() const { return text_; }
  // The documents below the roots: their paths and the bytes they take.
  const std::vector<std::string>& documents() const { return documents_; }
  bool overLimit() const { return text_.size() + documentBytes_ > limit_; }

 private:
  void line(const std::string& path, const std::string& what) { text_ += hexOf(path) + what + "\n"; }

  // Takes `fd`, the open folder at `path`.
  bool walk(int fd, const std::string& path, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& name : names) {
      if (!ok || overLimit()) break;
      const std::string child = path + "/" + name;
      struct stat status {};
      if (::fstatat(::dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
      } else if (S_ISREG(status.st_mode)) {
        line(child, " FILE " + std::to_string(status.st_size));
        if (isDocument(name)) {
          documents_.push_back(child);
          documentBytes_ += static_cast<std::uint64_t>(status.st_size);
        }
      } else if (!S_ISDIR(status.st_mode)) {
        line(child, " OTHER");
      } else if (depth >= kMaxTreeDepth) {
        ok = false;
      } else {
        line(child, " DIR");
        const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = sub >= 0 && walk(sub, child, depth + 1);
      }
    }
    ::closedir(dir);
    return ok;
  }

  // What the host reads to classify a package: the asset map, the volume
  // index and the XML documents (packing lists and playlists by their usual
  // names too).
  static bool isDocument(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return upper == "ASSETMAP" || upper == "VOLINDEX" || upper.ends_with(".XML") || upper.starts_with("CPL_") ||
           upper.starts_with("PKL_");
  }

  std::uint64_t limit_;
  std::string text_;
  std::vector<std::string> documents_;
  std::uint64_t documentBytes_ = 0;
};

// Copies the document at `path` (relative to the source's root folder) to
// the same path below the cache's documents folder, creating its folders,
// never through a link on either side.
bool copyDocument(const std::string& path) {
  const std::string target = std::string(kCacheRoot) + "/" + kDocumentsName + "/" + path;
  for (std::size_t slash = target.find('/', std::string(kCacheRoot).size() + 1); slash != std::string::npos;
       slash = target.find('/', slash + 1)) {
    if (::mkdir(target.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  const int in = ::open((std::string(kSourceRoot) + "/" + path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool copied = out >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    copied = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
  }
  copied = copied && ::fsync(out) == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  return copied;
}

bool writeCacheFile(const char* name, const std::string& text) {
  const std::string path = std::string(kCacheRoot) + "/" + name;
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool written = out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(out) == 0;
  if (out >= 0) ::close(out);
  return written;
}

}  // namespace

int runSourceInspection(Console& console) {
  budgetConsole = &console;
  ::signal(SIGALRM, budgetSpent);
  ::alarm(kBudgetSeconds);

  if (!mountShare("ext_source_cache", kCacheRoot, true)) return fail(console, "CACHE_SHARE");
  const auto limit = cacheLimit();
  const auto selection = selectedNames();
  if (!limit || !selection) return fail(console, "CACHE_SETTINGS");
  const std::string disk = onlyVirtioDisk();
  if (disk.empty()) return fail(console, "NO_DISK");
  const auto volume = readOnlyVolumeOn("/dev/" + disk);
  if (!volume) return fail(console, "NOT_EXT");
  if (!mountReadOnly(*volume, kSourceRoot)) return fail(console, "MOUNT_FAILED");

  std::vector<std::pair<std::string, bool>> roots;
  if (DIR* dir = ::opendir(kSourceRoot)) {
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == ".." || name == "lost+found") continue;
      struct stat status {};
      if (::lstat((std::string(kSourceRoot) + "/" + name).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
      roots.emplace_back(name, isDcpFolder(std::string(kSourceRoot) + "/" + name));
    }
    ::closedir(dir);
  }
  std::sort(roots.begin(), roots.end());

  std::string listing;
  for (const auto& [name, dcp] : roots) listing += hexOf(name) + (dcp ? " DCP\n" : " FOLDER\n");
  // The trees of the roots the host will freeze: the selected ones that are
  // DCP folders (a missing one fails below), or every DCP root.
  TreeListing tree(*limit >= listing.size() ? *limit - listing.size() : 0);
  bool treeRead = true;
  for (const auto& [name, dcp] : roots) {
    if (!dcp || (*selection && (*selection)->count(name) == 0)) continue;
    if (!tree.addRoot(kSourceRoot, name)) {
      treeRead = false;
      break;
    }
    if (tree.overLimit()) break;
  }
  const bool withinLimit = listing.size() <= *limit && !tree.overLimit();
  bool documentsCopied = true;
  if (withinLimit && treeRead) {
    for (const std::string& document : tree.documents()) {
      if (!copyDocument(document)) {
        documentsCopied = false;
        break;
      }
    }
  }
  ::umount(kSourceRoot);
  if (!withinLimit) return fail(console, "CACHE_LIMIT");
  if (!treeRead) return fail(console, "TREE_UNREADABLE");
  if (!documentsCopied) return fail(console, "CACHE_WRITE");
  if (!writeCacheFile(kListingName, listing) || !writeCacheFile(kTreeName, tree.text())) {
    return fail(console, "CACHE_WRITE");
  }

  for (std::size_t i = 0; i < roots.size() && i < kMaxConsoleRoots; ++i) {
    console.line("EXT_SOURCE_EVENT ROOT=" + hexOf(roots[i].first) + (roots[i].second ? " DCP=1" : " DCP=0"));
  }
  if (*selection) {
    for (const std::string& wanted : **selection) {
      const bool found = std::any_of(roots.begin(), roots.end(),
                                     [&](const auto& root) { return root.first == wanted && root.second; });
      if (!found) return fail(console, "SELECTION_MISSING");
    }
  } else if (std::none_of(roots.begin(), roots.end(), [](const auto& root) { return root.second; })) {
    return fail(console, "NO_DCP");
  }
  ::umount(kCacheRoot);
  console.line("EXT_SOURCE_EVENT RESULT=PASS");
  return 0;
}

}  // namespace morve::guest
