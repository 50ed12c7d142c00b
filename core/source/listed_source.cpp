// The source reader's listing of a source, parsed and classified.
#include "core/source/listed_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "core/dcp/dcp_classification.h"
#include "core/model/entry_names.h"

namespace morve::V2ListedSource {

namespace {

using Classification = V2DCPSourceClassification;

[[noreturn]] void malformed(std::size_t line) {
  Classification::reject("SOURCE_LISTING_MALFORMED", "line " + std::to_string(line));
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    const bool lower = std::none_of(hex.begin() + i, hex.begin() + i + 2, [](char c) { return c >= 'A' && c <= 'F'; });
    if (error != std::errc() || end != hex.data() + i + 2 || !lower) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// A decimal size without sign or leading zero.
std::optional<std::uint64_t> sizeOf(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string firstComponent(const std::string& path) { return path.substr(0, path.find('/')); }

}  // namespace

std::vector<Entry> parseTree(std::string_view listing, const std::vector<std::string>& roots) {
  const std::set<std::string> wanted(roots.begin(), roots.end());
  std::set<std::string> folders;
  std::vector<Entry> entries;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < listing.size()) {
    ++number;
    const std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) malformed(number);
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) malformed(number);
    const std::optional<std::string> path = fromHex(line.substr(0, space));
    const std::string_view kind = line.substr(space + 1);
    if (!path) malformed(number);
    if (!isSafeEntryPath(*path)) Classification::reject("UNSAFE_SOURCE_NAME", escapedName(*path));
    if (!wanted.contains(firstComponent(*path))) malformed(number);
    if (!entries.empty() && !(entries.back().path < *path)) malformed(number);
    const std::string parent = parentOf(*path);
    // A root opens its own tree; anything else lies in a folder listed
    // before it.
    if (parent.empty() ? kind != "DIR" : !folders.contains(parent)) malformed(number);
    if (kind == "OTHER") {
      Classification::reject("UNSAFE_SOURCE_ENTRY", escapedName(*path) + " (a link or special file)");
    }
    if (kind == "DIR") {
      folders.insert(*path);
      entries.push_back({.path = *path, .directory = true, .sizeBytes = 0});
    } else if (kind.starts_with("FILE ")) {
      const std::optional<std::uint64_t> bytes = sizeOf(kind.substr(5));
      if (!bytes) malformed(number);
      entries.push_back({.path = *path, .directory = false, .sizeBytes = *bytes});
    } else {
      malformed(number);
    }
  }
  for (const std::string& root : roots) {
    if (!folders.contains(root)) Classification::reject("DCP_ASSETMAP_MISSING", escapedName(root));
  }
  return entries;
}

std::vector<std::string> dcpRoots(std::string_view listing) {
  std::vector<std::string> roots;
  std::optional<std::string> previous;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < listing.size()) {
    ++number;
    const std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) malformed(number);
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    const std::optional<std::string> name =
        space == std::string_view::npos ? std::nullopt : fromHex(line.substr(0, space));
    const std::string_view kind = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!name || (kind != "DCP" && kind != "FOLDER") || (previous && !(*previous < *name))) malformed(number);
    if (!isSafeEntryName(*name)) Classification::reject("UNSAFE_SOURCE_NAME", escapedName(*name));
    previous = name;
    if (kind == "DCP") roots.push_back(*name);
  }
  if (roots.empty()) Classification::reject("DCP_ASSETMAP_MISSING", "no DCP folder on the source");
  return roots;
}

void classify(const std::string& documents, const std::string& root, const std::vector<Entry>& entries) {
  std::set<std::string> files;
  std::map<std::string, std::uint64_t> sizes;
  const std::string prefix = root + "/";
  for (const Entry& entry : entries) {
    if (entry.directory || !entry.path.starts_with(prefix)) continue;
    files.insert(entry.path.substr(prefix.size()));
    sizes[entry.path.substr(prefix.size())] = entry.sizeBytes;
  }
  const std::set<std::string> named = Classification::essential(documents, files, {});
  // The guest copied what it listed: a document of another size is not the
  // listed file.
  for (const std::string& file : named) {
    struct stat status {};
    if (::lstat((documents + "/" + file).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) != sizes.at(file)) {
      Classification::reject("SOURCE_DRIFT", escapedName(prefix + file));
    }
  }
  if (named != files) {
    std::string extra;
    for (const std::string& file : files) {
      if (!named.contains(file)) extra += (extra.empty() ? "" : ", ") + escapedName(file);
    }
    Classification::reject("DCP_CLASSIFICATION_MISMATCH", root + " (not in the package: " + extra + ")");
  }
}

}  // namespace morve::V2ListedSource
