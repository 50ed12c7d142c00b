// The source inventory: the walk behind V2DCPSourceClassification::entries
// and the name order it lists each folder in (source_inventory.h).
#include "core/dcp/dcp_classification.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/dcp/source_inventory.h"
#include "core/model/entry_names.h"
#include "platform/canonical_json.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using Reject = V2DCPSourceClassification;

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A name with its sort key; the key is computed once per name, not per
// comparison.
struct SourceName {
  std::string composed;
  std::string raw;

  explicit SourceName(std::string name)
      : composed(isAscii(name) ? name : toNfc(name)), raw(std::move(name)) {}

  bool operator<(const SourceName& other) const {
    if (composed != other.composed) return composed < other.composed;
    return raw < other.raw;
  }
};

struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

std::size_t componentCount(std::string_view relative) {
  std::size_t count = 0;
  bool inComponent = false;
  for (const char c : relative) {
    if (c == '/') {
      inComponent = false;
    } else if (!inComponent) {
      inComponent = true;
      ++count;
    }
  }
  return count;
}

// Keeps the `limit` first names of a listing in source order. Only that many
// can ever be looked at before the entry bound stops the walk, so a folder
// with millions of names costs no more memory than the bound allows.
class FirstNames {
 public:
  explicit FirstNames(std::size_t limit) : limit_(limit) {}

  void offer(std::string name) {
    SourceName candidate(std::move(name));
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(candidate));
      std::push_heap(heap_.begin(), heap_.end());
    } else if (!heap_.empty() && candidate < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = std::move(candidate);
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  std::vector<SourceName> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<SourceName> heap_;
};

class InventoryWalk {
 public:
  explicit InventoryWalk(const std::string& root) : root_(root) {}

  void walk(int folder, const std::string& relative) {
    if (componentCount(relative) > kSourceInventoryMaxDepth) {
      Reject::reject("SOURCE_INVENTORY_BOUND", relative);
    }
    for (const SourceName& name : listing(folder, relative)) {
      visit(folder, relative, name.raw);
    }
  }

  std::vector<std::string> take() && { return std::move(entries_); }

 private:
  // The folder's names in source order, read completely before any entry is
  // examined. The stream is closed before the walk descends, so each level
  // holds one descriptor only.
  std::vector<SourceName> listing(int folder, const std::string& relative) {
    UniqueFd duplicate(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) Reject::reject("SOURCE_INVENTORY_UNKNOWN", relative);
    DirectoryStream stream(::fdopendir(duplicate.get()));
    if (!stream) Reject::reject("SOURCE_INVENTORY_UNKNOWN", relative);
    duplicate.release();

    FirstNames names(kSourceInventoryMaxEntries - entries_.size() + 1);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) break;
      std::string name(entry->d_name);
      if (!isValidUtf8(name)) Reject::reject("SOURCE_INVALID_UTF8", relative);
      if (name == "." || name == "..") continue;
      names.offer(std::move(name));
    }
    if (errno != 0) Reject::reject("SOURCE_INVENTORY_UNKNOWN", relative);
    return std::move(names).sorted();
  }

  void visit(int folder, const std::string& relative, const std::string& name) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    // A name is judged before its entry is looked at, and shown escaped: it
    // is outside text that may hold a line feed or a terminal's controls.
    if (!isSafeEntryName(name)) Reject::reject("UNSAFE_SOURCE_NAME", escapedName(child));
    if (entries_.size() >= kSourceInventoryMaxEntries) {
      Reject::reject("SOURCE_INVENTORY_BOUND", child);
    }
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      Reject::reject("SOURCE_DRIFT", child);
    }
    const bool isFolder = S_ISDIR(status.st_mode);
    if (!isFolder && !S_ISREG(status.st_mode)) Reject::reject("UNSAFE_SOURCE_ENTRY", child);
    entries_.push_back(root_ + "/" + child);
    if (!isFolder) return;

    const UniqueFd opened(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat openedStatus {};
    // A folder swapped for another between the status and the open is drift
    // as much as one swapped for a link.
    if (!opened || ::fstat(opened.get(), &openedStatus) != 0 ||
        openedStatus.st_dev != status.st_dev || openedStatus.st_ino != status.st_ino) {
      Reject::reject("SOURCE_DRIFT", child);
    }
    walk(opened.get(), child);
  }

  const std::string& root_;
  std::vector<std::string> entries_;
};

}  // namespace

bool precedesInSourceOrder(std::string_view a, std::string_view b) {
  return SourceName(std::string(a)) < SourceName(std::string(b));
}

std::vector<std::string> V2DCPSourceClassification::entries(const std::string& root) {
  const UniqueFd start(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!start) reject("SOURCE_INVENTORY_UNKNOWN", root);
  InventoryWalk walk(root);
  walk.walk(start.get(), "");
  return std::move(walk).take();
}

}  // namespace morve
