/*
 * Works out which files of a folder make up a DCP by following references outward from its asset
 * map. One Classification object serves one run: readAsset records each asset's path under its
 * lower-cased identifier and queues likely XML documents, then readDocuments drains that queue,
 * which packing lists may extend meanwhile. The asset table has to be complete before documents
 * are read, because packing lists, fonts and images are looked up in it. The first broken rule
 * throws, so a caller gets the whole set or nothing. The package method feeds this from a folder
 * listing and adds up file sizes.
 */
#include "core/dcp/dcp_classification.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>

namespace morve {

void V2DCPSourceClassification::reject(std::string reasonCode, std::string detail) {
  throw V2SourceClassificationError(std::move(reasonCode), std::move(detail));
}

const std::map<std::string, std::set<std::string>>& V2DCPSourceClassification::namespaces() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  // Namespaces are compared as exact text: a difference in case or a trailing slash is refused.
  static const std::map<std::string, std::set<std::string>> table{
      {"AssetMap",
       {"http://www.smpte-ra.org/schemas/429-9/2007/AM",
        "http://www.digicine.com/PROTO-ASDCP-AM-20040311#"}},
      {"PackingList",
       {"http://www.smpte-ra.org/schemas/429-8/2007/PKL",
        "http://www.digicine.com/PROTO-ASDCP-PKL-20040311#"}},
      {"CompositionPlaylist",
       {"http://www.smpte-ra.org/schemas/429-7/2006/CPL",
        "http://www.digicine.com/PROTO-ASDCP-CPL-20040511#"}},
      {"DCSubtitle", {""}},
      {"SubtitleReel",
       {"http://www.smpte-ra.org/schemas/428-7/2007/DCST",
        "http://www.smpte-ra.org/schemas/428-7/2014/DCST"}},
  };
  return table;
}

const std::string& V2DCPSourceClassification::revision() {
  static const std::string text = "source-classification-2";
  return text;
}

namespace {

using Reject = V2DCPSourceClassification;

constexpr std::string_view kUuidPrefix = "urn:uuid:";

// Letter case is folded over ASCII only. A full Unicode mapping would let
// names such as "aſſetmap" pass for "ASSETMAP", which no cinema server
// would take for the asset map; identifiers and types that matter are ASCII.
std::string asciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string asciiUpper(std::string_view text) {
  std::string raised(text);
  for (char& c : raised) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return raised;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "urn:uuid:" and a UUID in its standard 8-4-4-4-12 form, already lower-cased.
bool isUuidUrn(std::string_view identifier) {
  if (!identifier.starts_with(kUuidPrefix)) return false;
  const std::string_view uuid = identifier.substr(kUuidPrefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // The groups end at offsets 8, 13, 18 and 23 (8, then three times a dash and 4 digits), which
    // leaves 24 to 35 for the last 12 digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !isLowerHex(uuid[i])) return false;
  }
  return true;
}

// The package folder's own name, as refusals about the whole package show it.
std::string packageName(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const std::size_t slash = root.rfind('/');
  // "/a/b/" has become "/a/b" by now and gives "b"; a bare "/" is returned whole, since cutting
  // after its slash would leave no name.
  if (slash == std::string_view::npos || root.size() == 1) return std::string(root);
  return std::string(root.substr(slash + 1));
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash is kept so that a relative reference can be appended directly: "sub/a.xml" gives
  // "sub/", and a top-level file gives nothing.
  return std::string(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

// Searches the whole tree, the root included and at any depth, in document order. The pointers
// lead into `root` and are valid only while it lives unchanged.
std::vector<const V2DCPXMLNode*> named(const V2DCPXMLNode& root,
                                       std::initializer_list<std::string_view> names) {
  std::vector<const V2DCPXMLNode*> found;
  for (const V2DCPXMLNode* node : root.all()) {
    if (std::find(names.begin(), names.end(), node->name) != names.end()) found.push_back(node);
  }
  return found;
}

class Classification {
 public:
  Classification(const std::string& root, const std::set<std::string>& files,
                 const std::set<std::string>& metadata)
      : root_(root), files_(files), metadata_(metadata) {}

  // Callable only on an expiring object, because it moves the result out and leaves the object
  // spent.
  std::set<std::string> run() && {
    const std::string assetMapPath = findAssetMap();
    const V2DCPXMLNode assetMap = Reject::xml(root_, assetMapPath, budget_);
    essential_.insert(assetMapPath);
    qualified(assetMap, "AssetMap");
    for (const V2DCPXMLNode* asset : named(assetMap, {"Asset"})) readAsset(*asset);
    if (assets_.empty()) Reject::reject("DCP_REFERENCE_EMPTY", assetMapPath);
    addVolumeIndex();
    readDocuments();
    // The flags are set by documents actually read, not by file names, so a folder whose asset map
    // lists only a packing list is refused here.
    if (!packingListSeen_ || !compositionSeen_) {
      Reject::reject("DCP_REFERENCE_PACKAGE_INCOMPLETE", packageName(root_));
    }
    return std::move(essential_);
  }

 private:
  // Top-level members of `files` whose upper-cased name is one of `names`.
  std::vector<std::string> topLevelFiles(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> found;
    for (const std::string& file : files_) {
      if (file.find('/') != std::string::npos) continue;
      const std::string raised = asciiUpper(file);
      if (std::find(names.begin(), names.end(), raised) != names.end()) found.push_back(file);
    }
    return found;
  }

  std::string findAssetMap() const {
    const std::vector<std::string> found = topLevelFiles({"ASSETMAP", "ASSETMAP.XML"});
    // No asset map and several are refused alike; "ASSETMAP" beside "assetmap.xml" already counts
    // as two.
    if (found.size() != 1) Reject::reject("DCP_ASSETMAP_AMBIGUOUS", packageName(root_));
    return found.front();
  }

  void addVolumeIndex() {
    const std::vector<std::string> found = topLevelFiles({"VOLINDEX", "VOLINDEX.XML"});
    // Unlike the asset map, the volume index may be absent; only a second one is an error.
    if (found.size() > 1) Reject::reject("DCP_MARKER_AMBIGUOUS", "VOLINDEX");
    if (!found.empty()) essential_.insert(found.front());
  }

  static void qualified(const V2DCPXMLNode& node, std::optional<std::string_view> expected) {
    const auto& table = V2DCPSourceClassification::namespaces();
    const auto accepted = table.find(node.name);
    // With `expected` the element must carry that very name; without it any name in the table will
    // do, and the caller sorts out which one it got.
    if ((expected && *expected != node.name) || accepted == table.end() ||
        !accepted->second.contains(node.namespaceURI)) {
      Reject::reject("DCP_REFERENCE_UNSUPPORTED_XML", node.name);
    }
  }

  // The path rule comes first, so the set lookups below only see well-formed relative paths.
  // Selecting the same path twice is harmless, as the result is a set.
  void select(const std::string& path) {
    V2DCPSourceClassification::path(path);
    if (isMetadataOrInside(path)) Reject::reject("DCP_METADATA_REFERENCE_CONFLICT", path);
    if (!files_.contains(path)) Reject::reject("DCP_REFERENCED_FILE_MISSING", path);
    essential_.insert(path);
  }

  // The path itself or one of the folders that hold it is set apart.
  bool isMetadataOrInside(const std::string& path) const {
    if (metadata_.contains(path)) return true;
    // For "a/b/c.xml" this tests "a" and then "a/b", so setting a folder apart covers everything
    // below it.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (metadata_.contains(path.substr(0, slash))) return true;
    }
    return false;
  }

  void readAsset(const V2DCPXMLNode& asset) {
    const std::string identifier = asciiLower(asset.value("Id"));
    // Identifiers are compared lower-cased, so two that differ only in letter case are duplicates.
    // A missing Id reads as empty text and fails the form check.
    if (!isUuidUrn(identifier) || assets_.contains(identifier)) {
      Reject::reject("DCP_REFERENCE_ID", identifier);
    }
    const std::vector<const V2DCPXMLNode*> chunks = named(asset, {"Chunk"});
    if (chunks.empty()) Reject::reject("DCP_REFERENCE_NO_CHUNKS", identifier);
    std::vector<std::string> paths;
    for (const V2DCPXMLNode* chunk : chunks) {
      // An absent field counts as its default. The comparison is textual after trimming: " 1 "
      // passes, "01" does not.
      if (chunk->value("VolumeIndex", "1") != "1" || chunk->value("Offset", "0") != "0") {
        Reject::reject("DCP_REFERENCE_UNSUPPORTED_CHUNK", identifier);
      }
      const std::string path = chunk->value("Path");
      select(path);
      paths.push_back(path);
      // Only queued here, not read: a document may refer to assets that come later in the asset
      // map.
      if (isDocumentCandidate(asset, path)) queue_.push_back(path);
    }
    // Every chunk has been checked and selected first, so a missing second
    // chunk is reported as missing rather than as an unsupported layout.
    if (paths.size() != 1) Reject::reject("DCP_REFERENCE_UNSUPPORTED_CHUNK", identifier);
    assets_.emplace(identifier, std::move(paths));
  }

  // One hint is enough: the extension in any case, a name prefix in exact case, or the asset map's
  // PackingList flag. A candidate is then bound to be a supported document, as readDocuments
  // refuses the package otherwise.
  static bool isDocumentCandidate(const V2DCPXMLNode& asset, const std::string& path) {
    if (asciiLower(path).ends_with(".xml")) return true;
    const std::string name = lastComponent(path);
    if (name.starts_with("CPL_") || name.starts_with("PKL_")) return true;
    const std::string packingList = asciiLower(asset.value("PackingList"));
    return packingList == "true" || packingList == "1";
  }

  void readDocuments() {
    while (!queue_.empty()) {
      const std::string path = std::move(queue_.front());
      queue_.pop_front();
      // A path may be queued by both the asset map and a packing list. Reading it once keeps it
      // from being charged to the budget twice and lets the loop end even if packing lists name
      // each other.
      if (!seen_.insert(path).second) continue;
      const V2DCPXMLNode document = Reject::xml(root_, path, budget_);
      qualified(document, std::nullopt);
      if (document.name == "PackingList") {
        packingListSeen_ = true;
        queuePackingListDocuments(document);
      } else if (document.name == "CompositionPlaylist") {
        compositionSeen_ = true;
      } else if (document.name != "DCSubtitle" && document.name != "SubtitleReel") {
        // Reached by an AssetMap root: it is in the namespace table and so passes qualified, but
        // is not allowed as a referenced document.
        Reject::reject("DCP_REFERENCE_UNSUPPORTED_XML", path);
      }
      followSupportingReferences(document, path);
    }
  }

  void queuePackingListDocuments(const V2DCPXMLNode& packingList) {
    for (const V2DCPXMLNode* asset : named(packingList, {"Asset"})) {
      const std::string identifier = asciiLower(asset->value("Id"));
      const auto entry = assets_.find(identifier);
      // Applies to every entry of the packing list, whether or not it is XML.
      if (entry == assets_.end()) Reject::reject("DCP_PKL_LOCAL_ASSET_MISSING", identifier);
      // A substring test, so "text/xml" matches with or without parameters after it. This also
      // reaches documents whose file names gave isDocumentCandidate no hint.
      if (asciiLower(asset->value("Type")).find("xml") != std::string::npos) {
        queue_.insert(queue_.end(), entry->second.begin(), entry->second.end());
      }
    }
  }

  // Fonts and images a document loads: an asset of the asset map by
  // "urn:uuid:", or a file beside the document by relative path.
  void followSupportingReferences(const V2DCPXMLNode& document, const std::string& path) {
    for (const V2DCPXMLNode* node : named(document, {"LoadFont", "Image"})) {
      const std::string reference = supportingReference(*node);
      if (reference.starts_with(kUuidPrefix)) {
        // Nothing is added on success, because readAsset has already selected the file of every
        // recorded asset.
        if (!assets_.contains(asciiLower(reference))) {
          Reject::reject("DCP_SUPPORT_REFERENCE_MISSING", reference);
        }
      } else {
        // In "sub/cpl.xml" the reference "logo.png" becomes "sub/logo.png", which must pass the
        // same checks as an asset's path.
        select(folderOf(path) + reference);
      }
    }
  }

  // An Interop subtitle loads its font through the "URI" attribute and
  // leaves the element empty; every other reference is the element's text.
  static std::string supportingReference(const V2DCPXMLNode& node) {
    std::string reference = trimWhitespaceAndNewlines(node.text);
    if (reference.empty() && node.name == "LoadFont") {
      reference = trimWhitespaceAndNewlines(node.attribute("URI"));
    }
    return reference;
  }

  // The three references are borrowed from the caller and must outlive the object.
  const std::string& root_;
  const std::set<std::string>& files_;
  const std::set<std::string>& metadata_;
  // Shared by the asset map and all later documents, so the limits hold for the package as a
  // whole.
  V2DCPReadBudget budget_;
  // Lower-cased identifier to paths; each list holds exactly one, since readAsset refuses other
  // counts before storing.
  std::map<std::string, std::vector<std::string>> assets_;
  std::deque<std::string> queue_;
  std::set<std::string> seen_;
  bool packingListSeen_ = false;
  bool compositionSeen_ = false;
  std::set<std::string> essential_;
};

}  // namespace

std::set<std::string> V2DCPSourceClassification::essential(const std::string& root,
                                                           const std::set<std::string>& files,
                                                           const std::set<std::string>& metadata) {
  return Classification(root, files, metadata).run();
}

V2DCPPackageFiles V2DCPSourceClassification::package(const std::string& root,
                                                     const std::function<void(const std::string&)>& eachFile) {
  V2DCPPackageFiles package;
  for (const std::string& entry : entries(root)) {
    // Drops the root and the slash after it: with root "/a/b", "/a/b/x.mxf" becomes "x.mxf".
    const std::string relative = entry.substr(root.size() + 1);
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) reject("SOURCE_INVENTORY_UNKNOWN", relative);
    if (!S_ISREG(status.st_mode)) continue;
    // Runs before the file is counted; if it throws, the whole classification is abandoned.
    if (eachFile) eachFile(entry);
    package.bytes += static_cast<std::uint64_t>(status.st_size);
    package.files.insert(relative);
  }
  package.named = essential(root, package.files, {});
  return package;
}

std::vector<std::string> V2DCPPackageFiles::unnamed() const {
  std::vector<std::string> unnamed;
  // Needs both ranges sorted alike, which the two sets guarantee: files {a, b, c} and named {a, c}
  // leave {b}.
  std::set_difference(files.begin(), files.end(), named.begin(), named.end(), std::back_inserter(unnamed));
  return unnamed;
}

}  // namespace morve
