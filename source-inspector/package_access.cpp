/*
 * Turns one folder into a SourcePackage by walking it through open descriptors instead of
 * reopening paths by name. Walk gathers relative paths, sizes and directory entries; the
 * classification then picks the essential files, whose sizes are totalled before the asset map is
 * read for the identities. capacityPreview is a second, separate walk with looser rules that can
 * only replace a finished record's capacity entries. Refusals are raised through require with a
 * code, while failing system calls throw std::system_error.
 */
#include "source-inspector/package_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "core/capacity/capacity_assessment.h"
#include "core/dcp/dcp_classification.h"
#include "core/dcp/source_inventory.h"
#include "core/model/entry_names.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"
#include "source-inspector/package_xml.h"
#include "source-inspector/source_failure.h"

namespace morve {

std::string digest(std::string_view bytes) { return sha256Hex(bytes); }

namespace {

// Bounds both walks, but counted differently: Walk counts the names it meets, metadata included,
// while PreviewWalk counts its entries, the root among them.
constexpr std::int64_t kMaxWalkEntries = 100000;

// Takes the cause from errno as it stands, so call it before anything else can overwrite that
// value.
[[noreturn]] void systemFailure(const std::string& step) {
  throw std::system_error(errno, std::generic_category(), step);
}

std::string upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Compares without regard to ASCII case, so "AssetMap.xml" and "assetmap" match, but
// "ASSETMAP.XML.bak" does not.
bool isAssetMapName(const std::string& name) {
  const auto folded = upper(name);
  return folded == "ASSETMAP" || folded == "ASSETMAP.XML";
}

// The path without "." or ".." components, repeated or trailing separators.
std::string standardized(const std::string& path) {
  // Works on the text alone and resolves no links: "/a/./b/../c/" becomes "/a/c/", and the loop
  // below then drops the last slash. A lone "/" stays as it is.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// "/media/DISC/" gives "DISC", a path without a slash gives itself, and "/" gives an empty name.
std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The names directly inside the held folder, "." and ".." left out.
std::vector<std::string> namesIn(int directoryFd, const std::string& step) {
  // closedir closes the descriptor its stream was built on, so the stream gets a duplicate and the
  // caller's descriptor stays usable for later fstatat and openat calls.
  const int copy = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) systemFailure(step);
  DIR* folder = ::fdopendir(copy);
  if (folder == nullptr) {
    ::close(copy);
    systemFailure(step);
  }
  // The copy shares the folder's read position: start from the top.
  ::rewinddir(folder);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call. Without that, a value left by earlier work would look like a failed
  // listing.
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int failure = errno;
  ::closedir(folder);
  if (failure != 0) {
    errno = failure;
    systemFailure(step);
  }
  return names;
}

// State shared by the whole recursion. For a root "PKG" holding "a/b.mxf", files and sizes use
// "a/b.mxf" while entries get "PKG/a", so folderName must be set before visit runs. The visit adds
// directories alone to entries; referencedPackage appends the essential files afterwards.
struct Walk {
  std::string folderName;
  std::int64_t count = 0;
  std::set<std::string> files;
  std::set<std::string> metadata;
  std::map<std::string, std::uint64_t> sizes;
  std::vector<SourceCapacityEntry> entries;

  // Visits everything inside the held folder `directoryFd` (whose names are
  // `names`) at relative path `prefix` (empty for the root).
  void visit(int directoryFd, const std::vector<std::string>& names, const std::string& prefix,
             std::size_t depth) {
    for (const auto& name : names) {
      ++count;
      // The count spans all levels and was just raised, so the 100000th name passes and the
      // 100001st is refused.
      require(count < kMaxWalkEntries + 1, "PACKAGE_ENTRY_LIMIT");
      // The same rule for names as every other program applies: a name that
      // cannot be written or shown as it is refuses the package.
      require(isSafeEntryName(name), "UNSAFE_SOURCE_NAME");
      struct stat facts {};
      // Describes a link itself and not its target, so a link fails the type check below.
      if (::fstatat(directoryFd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
        systemFailure("stat " + prefix + name);
      }
      require(S_ISREG(facts.st_mode) || S_ISDIR(facts.st_mode), "UNSAFE_PACKAGE_ENTRY");
      // Entries come from reading the folder itself, so a relative path is
      // always below the root; a name that could climb out is refused all
      // the same.
      require(name.find('/') == std::string::npos, "SOURCE_ANCESTRY");
      const std::string relative = prefix + name;
      // Tested before the file type, so a metadata folder is recorded by name but never entered,
      // and its contents reach neither the counts nor the sizes.
      if (MinimumPackageAccess::isMetadataName(name)) {
        metadata.insert(relative);
        continue;
      }
      if (S_ISREG(facts.st_mode)) {
        // A size the system cannot give is an error, never 0 bytes.
        if (facts.st_size < 0) systemFailure("size " + relative);
        files.insert(relative);
        sizes[relative] = static_cast<std::uint64_t>(facts.st_size);
        continue;
      }
      UniqueFd child(::openat(directoryFd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) systemFailure("open " + relative);
      struct stat opened {};
      if (::fstat(child.get(), &opened) != 0) systemFailure("stat " + relative);
      // The folder opened must be the folder examined.
      require(opened.st_dev == facts.st_dev && opened.st_ino == facts.st_ino, "SOURCE_ANCESTRY");
      // Listed here and handed on to the recursive call, so the names checked for an asset map are
      // the very names visited. The root's own list skips this check, since its asset map belongs
      // there.
      const auto inside = namesIn(child.get(), "list " + relative);
      for (const auto& innerName : inside) require(!isAssetMapName(innerName), "NESTED_PACKAGE");
      // Each open folder holds a descriptor; the DCP policy's depth bound
      // keeps a hostile tree from using them all up.
      require(depth + 1 < kSourceInventoryMaxDepth, "PACKAGE_ENTRY_LIMIT");
      entries.push_back({folderName + "/" + relative, "directory", 0});
      visit(child.get(), inside, relative + "/", depth + 1);
    }
  }
};

// Accepts 36 characters in the 8-4-4-4-12 layout with hex digits of either case; version and
// variant bits are not examined. The cast matters because isxdigit is undefined for negative char
// values.
bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    const bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Without escaping, the parts "a|b", "c" and "a", "b|c" would both join to "a|b|c"; escaped, they
// give "a\|b|c" and "a|b\|c".
std::string escapedPart(const std::string& part) {
  std::string out;
  for (const char c : part) {
    if (c == '\\' || c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool MinimumPackageAccess::isMetadataName(const std::string& name) {
  static const std::array<std::string, 4> names = {".DS_Store", ".Spotlight-V100", ".fseventsd",
                                                   ".Trashes"};
  // rfind with position 0 can match only at the start, which makes it a prefix test. The fixed
  // names must match exactly, case included.
  return name.rfind("._", 0) == 0 || std::find(names.begin(), names.end(), name) != names.end();
}

std::string MinimumPackageAccess::mediaSourceId(const std::string& provider, const std::string& media,
                                                const std::string& generation,
                                                const std::string& packageIdentity,
                                                const std::string& folderName) {
  // The order of the parts is part of the identity: reordering them, or changing the escaping,
  // gives the same package a different source ID.
  return digest(escapedPart(provider) + "|" + escapedPart(media) + "|" + escapedPart(generation) +
                "|" + escapedPart(packageIdentity) + "|" + escapedPart(folderName));
}

SourcePackage MinimumPackageAccess::folder(const std::string& root) {
  return referencedPackage(root, "FolderSource", std::nullopt, std::nullopt);
}

SourcePackage MinimumPackageAccess::inspect(const std::string& root, const std::string& provider,
                                            const std::optional<std::string>& media,
                                            const std::optional<std::string>& generation) {
  return referencedPackage(root, provider, media, generation);
}

// The order matters: the walk supplies the names the classification needs, the classification
// supplies the asset map's path, and the map supplies the identity used in the source ID.
SourcePackage MinimumPackageAccess::referencedPackage(const std::string& root,
                                                      const std::string& provider,
                                                      const std::optional<std::string>& media,
                                                      const std::optional<std::string>& generation) {
  struct stat facts {};
  if (::fstatat(AT_FDCWD, root.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) systemFailure("stat " + root);
  require(S_ISDIR(facts.st_mode), "SOURCE_ROOT");
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.valid()) {
    // ELOOP or ENOTDIR here means that the path stopped being a plain directory after the check
    // above; other causes, such as denied permission, count as an unreadable inventory.
    require(errno != ELOOP && errno != ENOTDIR, "SOURCE_ROOT");
    // The root's contents cannot be read: the inventory stops before it begins.
    require(false, "SOURCE_INVENTORY_INCOMPLETE");
  }
  struct stat opened {};
  if (::fstat(rootFd.get(), &opened) != 0) systemFailure("stat " + root);
  // Device and inode together show that the folder opened is the one examined, not another put in
  // its place between the two calls.
  require(opened.st_dev == facts.st_dev && opened.st_ino == facts.st_ino, "SOURCE_ROOT");

  Walk walk;
  walk.folderName = lastComponent(root);
  require(isSafeEntryName(walk.folderName), "UNSAFE_SOURCE_NAME");
  walk.entries.push_back({walk.folderName, "directory", 0});
  std::vector<std::string> names;
  // Only a failure to list the root becomes a refusal code; one in a deeper folder leaves visit as
  // std::system_error.
  try {
    names = namesIn(rootFd.get(), "list " + root);
  } catch (const std::system_error&) {
    require(false, "SOURCE_INVENTORY_INCOMPLETE");
  }
  walk.visit(rootFd.get(), names, "", 0);

  const auto essential = V2DCPSourceClassification::essential(root, walk.files, walk.metadata);
  std::uint64_t bytes = 0;
  std::string assetMap;
  for (const auto& path : essential) {
    const std::uint64_t size = walk.sizes.at(path);
    // Tested before adding, because an unsigned sum would wrap silently; the subtraction itself
    // cannot wrap.
    require(bytes <= UINT64_MAX - size, "CAPACITY_SIZE_OVERFLOW");
    bytes += size;
    walk.entries.push_back({walk.folderName + "/" + path, "regular_file", size});
    if (path.find('/') == std::string::npos && isAssetMapName(path)) assetMap = path;
  }
  // Read through the descriptor the walk used, so renaming or replacing the root path meanwhile
  // cannot bring in another folder's map.
  const auto map = PackageXML::readAt(rootFd.get(), assetMap, "AssetMap");
  // Looks at direct children only, so the Id of an Asset deeper down is never taken for the map's
  // own. A missing Id becomes an empty optional, which uuid refuses.
  const auto* idNode = map.child("Id");
  const std::string packageIdentity =
      uuid(idNode ? std::optional<std::string>(idNode->value()) : std::nullopt);

  SourcePackage package;
  const std::string standardRoot = standardized(root);
  // A plain folder is identified by its path text alone, so moving it changes its ID, while "/a/b"
  // and "/a/b/" share one. Other providers also mix in the package identity and folder name, and
  // use the path only when no medium is given.
  if (provider == "FolderSource") {
    package.sourceId = digest(standardRoot);
  } else {
    package.sourceId = mediaSourceId(provider, media.value_or(standardRoot), generation.value_or(""),
                                     packageIdentity, walk.folderName);
  }
  package.displayName = walk.folderName;
  package.packageIdentity = packageIdentity;
  package.provider = provider;
  package.sourcePath = root;
  package.relativeRoot = walk.folderName;
  package.bytes = bytes;
  package.fileCount = static_cast<std::int64_t>(essential.size());
  // Searches at any depth and keeps document order and duplicates. One Asset without a valid Id
  // refuses the whole package.
  for (const auto* asset : map.all("Asset")) {
    const auto* assetId = asset->child("Id");
    package.assetIDs.push_back(
        uuid(assetId ? std::optional<std::string>(assetId->value()) : std::nullopt));
  }
  package.mediaIdentity = media;
  package.generation = generation;
  // Directory order depends on the file system, and files were appended after folders; sorting
  // makes the result independent of both.
  std::sort(walk.entries.begin(), walk.entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  package.capacityEntries = std::move(walk.entries);
  return package;
}

// The prefix test comes first so that substr never starts past the end of a short text. The prefix
// stays in the result, and lowercasing lets IDs that differ only in case compare equal.
std::string MinimumPackageAccess::uuid(const std::optional<std::string>& text) {
  const std::string folded = lower(text.value_or(""));
  constexpr std::string_view prefix = "urn:uuid:";
  require(folded.rfind(prefix, 0) == 0 && isUuidText(std::string_view(folded).substr(prefix.size())),
          "PACKAGE_UUID");
  return folded;
}

// The explicit length 4 keeps the NUL in the set of refused characters; built from the literal
// alone, the string would end before it.
void MinimumPackageAccess::safe(const std::string& path) {
  require(!path.empty() && path.front() != '/' &&
              path.find_first_of(std::string("\\\n\r\0", 4)) == std::string::npos,
          "ASSET_PATH");
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty pieces cover doubled and trailing slashes: "a/" yields "a", then an empty piece
    // starting at index 2, and is refused.
    require(!piece.empty() && piece != "." && piece != "..", "ASSET_PATH_TRAVERSAL");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

namespace {

// Unlike Walk, this counts every visible file, essential or not, and keeps running totals. Its
// refusals end in capacityPreview's catch, so their codes do not reach that function's caller.
struct PreviewWalk {
  std::string displayName;
  std::vector<SourceCapacityEntry> entries;
  std::uint64_t bytes = 0;
  std::int64_t files = 0;

  void visit(int directoryFd, const std::string& prefix, std::size_t depth) {
    std::vector<std::string> names;
    try {
      names = namesIn(directoryFd, "list");
    } catch (const std::system_error&) {
      require(false, "CAPACITY_SOURCE_CHANGED");
    }
    for (const auto& name : names) {
      if (name.front() == '.') continue;  // hidden names are neither counted nor entered
      struct stat facts {};
      if (::fstatat(directoryFd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) systemFailure("stat");
      require(!S_ISLNK(facts.st_mode), "CAPACITY_SOURCE_LINK");
      const std::string path = displayName + "/" + prefix + name;
      // The root's entry is already in the list, so at most 99999 more fit.
      require(V2BrokerCapacityAssessment::cleanPath(path) &&
                  entries.size() < static_cast<std::size_t>(kMaxWalkEntries),
              "CAPACITY_SOURCE_SHAPE");
      if (S_ISDIR(facts.st_mode)) {
        entries.push_back({path, "directory", 0});
        require(depth + 1 < kSourceInventoryMaxDepth, "CAPACITY_SOURCE_SHAPE");
        UniqueFd child(::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        require(child.valid(), "CAPACITY_SOURCE_CHANGED");
        visit(child.get(), prefix + name + "/", depth + 1);
        continue;
      }
      require(S_ISREG(facts.st_mode) && facts.st_size >= 0, "CAPACITY_SOURCE_ENTRY");
      const auto size = static_cast<std::uint64_t>(facts.st_size);
      require(bytes <= UINT64_MAX - size, "CAPACITY_SIZE_OVERFLOW");
      bytes += size;
      ++files;
      entries.push_back({path, "regular_file", size});
    }
  }
};

}  // namespace

SourcePackage MinimumPackageAccess::capacityPreview(const SourcePackage& package,
                                                    const std::string& folder) {
  SourcePackage result = package;
  try {
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return result;
    PreviewWalk walk;
    walk.displayName = package.displayName;
    walk.entries.push_back({package.displayName, "directory", 0});
    walk.visit(root.get(), "", 0);
    // Compares totals, not names. For a package of 5 files, one extra visible file makes 6, and
    // the package comes back with its earlier entries.
    require(walk.files == package.fileCount && walk.bytes == package.bytes, "CAPACITY_SOURCE_CHANGED");
    std::sort(walk.entries.begin(), walk.entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    result.capacityEntries = std::move(walk.entries);
  } catch (const std::exception&) {
    // Covers refusals and system errors alike; nothing from a partial walk is kept.
    return package;
  }
  return result;
}

}  // namespace morve
