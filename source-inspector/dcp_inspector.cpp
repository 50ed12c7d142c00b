/*
 * Fills a folder report in two passes over one opened root descriptor. The first takes the
 * top-level names, gathers the spellings of each marker and has them read, compared and parsed as
 * XML. The second walks the tree recursively, listing entries by name and adding up regular files.
 * Below the root, entries are reached relative to an open folder descriptor and symbolic links are
 * not followed. The walk writes straight into the report, so whatever it gathered before hitting a
 * bound stays there.
 */
#include "source-inspector/dcp_inspector.h"

#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/dcp/dcp_xml.h"
#include "core/dcp/source_inventory.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

std::string upper(const std::string& name) {
  try {
    return toUpperDefault(name);
  } catch (const std::exception&) {
    std::string out = name;  // not UTF-8: ASCII letters only
    // std::toupper is undefined for negative values other than EOF, and bytes above 0x7f are
    // negative where char is signed, hence the cast.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
}

std::vector<std::string> visibleNames(int folderFd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor handed to fdopendir, so a duplicate is given away and the
  // caller's stays open for its later openat calls.
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* folder = ::fdopendir(copy);
  if (folder == nullptr) {
    ::close(copy);
    return names;
  }
  // The copy shares the folder's read position: start from the top.
  ::rewinddir(folder);
  while (const dirent* entry = ::readdir(folder)) {
    // Skipping dot names also drops "." and "..", without which the walk would descend into
    // itself.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  return names;
}

// The whole of a regular file, not a link, of at most the document bound.
std::optional<std::string> readMarker(int folderFd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type can only be
  // checked afterwards, on the descriptor.
  UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size > kDCPDocumentMaxBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // The file may grow after fstat, so the bound is applied again to the bytes really read.
    if (bytes.size() > static_cast<std::size_t>(kDCPDocumentMaxBytes)) return std::nullopt;
  }
  return bytes;
}

// State the expat callbacks share through the user data pointer. The parser is borrowed from
// isMarkerXML, which owns it; rootName must stay first, as it is set by position there.
struct MarkerXML {
  std::string rootName;
  bool hasExpectedRoot = false;
  bool rejectedEntity = false;
  bool sawRoot = false;
  XML_Parser parser = nullptr;
};

void XMLCALL markerStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& marker = *static_cast<MarkerXML*>(data);
  if (marker.sawRoot) return;
  marker.sawRoot = true;
  std::string local = name;
  const auto separator = local.rfind('\x01');
  // The namespace-aware parser reports namespace, separator, local name: "urn:x", \x01, "AssetMap"
  // becomes "AssetMap". The namespace itself is not compared.
  if (separator != std::string::npos) local = local.substr(separator + 1);
  marker.hasExpectedRoot = local == marker.rootName;
  if (!marker.hasExpectedRoot) XML_StopParser(marker.parser, XML_FALSE);
}

// Declarations come before the root element, so stopping here refuses the marker before its body
// could expand any entity.
void XMLCALL markerEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  auto& marker = *static_cast<MarkerXML*>(data);
  marker.rejectedEntity = true;
  XML_StopParser(marker.parser, XML_FALSE);
}

bool isMarkerXML(const std::string& bytes, const std::string& rootName) {
  MarkerXML marker{rootName};
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '\x01'), &XML_ParserFree);
  if (!parser) return false;
  marker.parser = parser.get();
  XML_SetUserData(parser.get(), &marker);
  XML_SetStartElementHandler(parser.get(), markerStart);
  XML_SetEntityDeclHandler(parser.get(), markerEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text goes in as the final piece, so a marker with the right root that is cut off
  // later still fails. Stopping from a callback also makes XML_Parse return an error.
  const bool parsed = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  return parsed && marker.hasExpectedRoot && !marker.rejectedEntity;
}

// (usable, conflict) of one marker's candidates.
std::pair<bool, bool> inspectMarkerAliases(int folderFd, std::vector<std::string> candidates,
                                           const std::string& rootName) {
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return {false, false};
  std::vector<std::string> contents;
  for (const auto& candidate : candidates) {
    auto bytes = readMarker(folderFd, candidate);
    // One unreadable candidate makes the marker unusable. Alone it is no conflict; beside another
    // it is one, since the two cannot be shown to be equal.
    if (!bytes) return {false, candidates.size() > 1};
    contents.push_back(std::move(*bytes));
  }
  for (std::size_t index = 1; index < contents.size(); ++index) {
    // Several spellings are accepted when their bytes are identical; any difference is a conflict,
    // even if each would parse.
    if (contents[index] != contents[0]) return {false, true};
  }
  return {isMarkerXML(contents[0], rootName), false};
}

// Holds the entry count across the whole recursion, so the entry bound applies to the tree and not
// to each folder.
struct FolderWalk {
  DCPFolderReport& report;
  std::size_t entries = 0;

  void visit(int folderFd, const std::string& prefix, std::size_t depth) {
    for (const auto& name : visibleNames(folderFd)) {
      if (++entries > kSourceInventoryMaxEntries) {
        report.walkIncomplete = true;
        return;
      }
      const std::string relative = prefix + name;
      const std::string folded = upper(name);
      // The name tests are independent and come before the type is known: "cpl_pkl.xml" lands in
      // both lists, and a folder with a matching name is listed too.
      if (folded.find("CPL") != std::string::npos && folded.ends_with(".XML")) {
        ++report.cplCount;
        report.cplFiles.push_back(relative);
      }
      if (folded.find("PKL") != std::string::npos && folded.ends_with(".XML")) {
        ++report.pklCount;
        report.pklFiles.push_back(relative);
      }
      if (folded.ends_with(".MXF")) {
        ++report.mxfCount;
        report.mxfFiles.push_back(relative);
      }
      struct stat facts {};
      if (::fstatat(folderFd, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(facts.st_mode)) {
        ++report.fileCount;
        report.byteCount += static_cast<std::uint64_t>(std::max<off_t>(facts.st_size, 0));
      } else if (S_ISDIR(facts.st_mode)) {
        // The root has depth 0. With a bound of 3, folders at depths 0 to 2 are listed, and one
        // found inside depth 2 is skipped while its siblings are still handled.
        if (depth + 1 >= kSourceInventoryMaxDepth) {
          report.walkIncomplete = true;
          continue;
        }
        UniqueFd child(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.valid()) visit(child.get(), relative + "/", depth + 1);
        // The depth bound sets the same flag but must not end the walk, so the entry count is
        // tested as well.
        if (report.walkIncomplete && entries > kSourceInventoryMaxEntries) return;
      }
    }
  }
};

}  // namespace

DCPFolderReport DCPInspector::inspect(const std::string& folder) {
  DCPFolderReport report;
  report.url = folder;
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/media/FILM/" gives "FILM"; "/" gives an empty name.
  report.name = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened yields a report with its path and name, zero counts and no
  // markers.
  if (!root.valid()) return report;
  std::vector<std::string> assetMaps, volumeIndexes;
  for (const auto& name : visibleNames(root.get())) {
    const std::string folded = upper(name);
    if (folded == "ASSETMAP" || folded == "ASSETMAP.XML") assetMaps.push_back(name);
    if (folded == "VOLINDEX" || folded == "VOLINDEX.XML") volumeIndexes.push_back(name);
  }
  const auto [assetMapUsable, assetMapConflict] = inspectMarkerAliases(root.get(), assetMaps, "AssetMap");
  const auto [volumeIndexUsable, volumeIndexConflict] =
      inspectMarkerAliases(root.get(), volumeIndexes, "VolumeIndex");
  report.hasAssetmap = assetMapUsable;
  report.hasVolindex = volumeIndexUsable;
  if (assetMapConflict) report.markerConflicts.push_back("ASSETMAP");
  if (volumeIndexConflict) report.markerConflicts.push_back("VOLINDEX");
  FolderWalk{report}.visit(root.get(), "", 0);
  // readdir promises no order, so the lists are sorted to make reports of an unchanged folder
  // agree.
  std::sort(report.cplFiles.begin(), report.cplFiles.end());
  std::sort(report.pklFiles.begin(), report.pklFiles.end());
  std::sort(report.mxfFiles.begin(), report.mxfFiles.end());
  return report;
}

}  // namespace morve
