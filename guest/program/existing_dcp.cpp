#include "guest/program/existing_dcp.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <string_view>

#include "core/dcp/dcp_xml_reader.h"
#include "core/model/entry_names.h"

namespace morve::guest::append {

namespace {

using append_events::UnfinishedDcpFile;
using append_events::UnreadableDcpDocument;

// The text of the first direct child named `name` (namespace ignored),
// blanks and line breaks trimmed; empty when there is none.
std::string childText(const V2DCPXMLNode& node, std::string_view name) {
  for (const V2DCPXMLNode& child : node.children) {
    if (child.name != name) continue;
    const std::size_t begin = child.text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return child.text.substr(begin, child.text.find_last_not_of(" \t\r\n") - begin + 1);
  }
  return {};
}

const V2DCPXMLNode* child(const V2DCPXMLNode& node, std::string_view name) {
  for (const V2DCPXMLNode& each : node.children) {
    if (each.name == name) return &each;
  }
  return nullptr;
}

// The "Asset" elements of the root's "AssetList", when the root is `rootName`.
std::vector<const V2DCPXMLNode*> assetsOf(const std::optional<V2DCPXMLNode>& root, std::string_view rootName) {
  std::vector<const V2DCPXMLNode*> assets;
  if (!root || root->name != rootName) return assets;
  const V2DCPXMLNode* list = child(*root, "AssetList");
  if (list == nullptr) return assets;
  for (const V2DCPXMLNode& each : list->children) {
    if (each.name == "Asset") assets.push_back(&each);
  }
  return assets;
}

// A document's root element; nothing for text that is not XML or declares
// a document type or entity.
std::optional<V2DCPXMLNode> rootOf(const std::string& text) {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (declaresDocumentTypeOrEntity(bytes)) return std::nullopt;
  return readDcpXml(bytes).root;
}

std::optional<std::uint64_t> sizeOf(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An asset map's chunk path as a path below its folder; nothing for one
// that leaves it or is no safe entry path.
std::optional<std::string> chunkPath(std::string path) {
  if (path.starts_with("file:///")) return std::nullopt;
  while (path.starts_with("./")) path.erase(0, 2);
  if (!isSafeEntryPath(path)) return std::nullopt;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view component = std::string_view(path).substr(at, slash - at);
    if (component == "." || component == "..") return std::nullopt;
    at = slash + 1;
  }
  return path;
}

struct MappedAsset {
  std::string path;
  // The chunk's length as the asset map gives it, when it does.
  std::optional<std::uint64_t> length;
};

// A document's text by its entry; nothing when it cannot be read whole.
using EntryReader = std::function<std::optional<std::string>(const TreeEntry&)>;

// The first fault of one DCP (the asset map at `mapPath`).
std::optional<ExistingDcpFault> firstFaultOf(const std::string& mapPath,
                                             const std::map<std::string, const TreeEntry*>& held,
                                             const EntryReader& textOf) {
  using ListedBy = UnfinishedDcpFile::ListedBy;
  const std::size_t slash = mapPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : mapPath.substr(0, slash + 1);
  const TreeEntry& mapEntry = *held.at(mapPath);
  const std::optional<std::string> mapText = textOf(mapEntry);
  if (!mapText) return UnreadableDcpDocument{.path = mapPath, .heldBytes = mapEntry.size};
  std::map<std::string, MappedAsset> mapped;
  std::vector<MappedAsset> packingLists;
  const std::optional<V2DCPXMLNode> map = rootOf(*mapText);
  for (const V2DCPXMLNode* asset : assetsOf(map, "AssetMap")) {
    const V2DCPXMLNode* chunks = child(*asset, "ChunkList");
    const V2DCPXMLNode* chunk = chunks == nullptr ? nullptr : child(*chunks, "Chunk");
    const std::optional<std::string> path = chunk == nullptr ? std::nullopt : chunkPath(childText(*chunk, "Path"));
    const std::string id = childText(*asset, "Id");
    if (!path || id.empty()) continue;
    const MappedAsset mappedAsset{folder + *path, sizeOf(childText(*chunk, "Length"))};
    mapped[id] = mappedAsset;
    if (childText(*asset, "PackingList") == "true") packingLists.push_back(mappedAsset);
  }
  for (const MappedAsset& list : packingLists) {
    const auto found = held.find(list.path);
    // A copy cut short before the packing list was written, or while it was.
    if (found == held.end() || found->second->kind != TreeEntry::Kind::file) {
      return UnfinishedDcpFile{.path = list.path,
                               .heldBytes = std::nullopt,
                               .listedBytes = list.length.value_or(0),
                               .listedBy = ListedBy::assetMap};
    }
    const TreeEntry& listEntry = *found->second;
    if (list.length && listEntry.size != *list.length) {
      return UnfinishedDcpFile{
          .path = list.path, .heldBytes = listEntry.size, .listedBytes = *list.length, .listedBy = ListedBy::assetMap};
    }
    // Without a length in the map, a packing list cut short shows as one
    // that no longer reads as a packing list.
    const std::optional<std::string> text = textOf(listEntry);
    const std::optional<V2DCPXMLNode> packingList = text ? rootOf(*text) : std::nullopt;
    if (!packingList || packingList->name != "PackingList" || child(*packingList, "AssetList") == nullptr) {
      return UnreadableDcpDocument{.path = list.path, .heldBytes = listEntry.size};
    }
    for (const V2DCPXMLNode* asset : assetsOf(packingList, "PackingList")) {
      const auto asMapped = mapped.find(childText(*asset, "Id"));
      const std::optional<std::uint64_t> listed = sizeOf(childText(*asset, "Size"));
      if (asMapped == mapped.end() || !listed) continue;
      const auto entry = held.find(asMapped->second.path);
      if (entry == held.end() || entry->second->kind != TreeEntry::Kind::file) {
        return UnfinishedDcpFile{.path = asMapped->second.path, .heldBytes = std::nullopt, .listedBytes = *listed};
      }
      if (entry->second->size != *listed) {
        return UnfinishedDcpFile{
            .path = asMapped->second.path, .heldBytes = entry->second->size, .listedBytes = *listed};
      }
    }
  }
  return std::nullopt;
}

bool isAssetMap(const TreeEntry& entry) {
  const std::string_view name = std::string_view(entry.path).substr(entry.path.rfind('/') + 1);
  return entry.kind == TreeEntry::Kind::file && (name == "ASSETMAP" || name == "ASSETMAP.xml");
}

}  // namespace

ExistingDcps readExistingDcps(const std::vector<TreeEntry>& entries, const DocumentReader& read,
                              const DocumentLimits& limits) {
  ExistingDcps result;
  std::map<std::string, const TreeEntry*> held;
  for (const TreeEntry& entry : entries) held.emplace(entry.path, &entry);
  std::map<std::string, std::string> documents;
  std::uint64_t spent = 0;
  // The text of `entry` read whole within the limits; nothing when it cannot
  // be (`tooLarge` set when the reading as a whole would pass its limit).
  const EntryReader textOf = [&](const TreeEntry& entry) -> std::optional<std::string> {
    if (const auto found = documents.find(entry.path); found != documents.end()) return found->second;
    if (entry.size > limits.perDocument) return std::nullopt;
    if (spent + entry.size > limits.total) {
      result.tooLarge = true;
      return std::nullopt;
    }
    spent += entry.size;
    std::optional<std::string> text = read(entry.path, limits.perDocument);
    // The drive is mounted read-only: a document read back at another size
    // than its entry gives was not read whole.
    if (!text || text->size() != entry.size) return std::nullopt;
    return documents.emplace(entry.path, std::move(*text)).first->second;
  };
  for (const TreeEntry& entry : entries) {
    if (entry.kind != TreeEntry::Kind::file || !identifierDocument(entry.path.substr(entry.path.rfind('/') + 1))) {
      continue;
    }
    const std::optional<std::string> text = textOf(entry);
    if (result.tooLarge) return result;
    if (!text) {
      result.fault = UnreadableDcpDocument{.path = entry.path, .heldBytes = entry.size};
      return result;
    }
    for (std::string& identifier : dcpIdentifiers(*text)) result.identifiers.insert(std::move(identifier));
  }
  for (const TreeEntry& entry : entries) {
    if (!isAssetMap(entry)) continue;
    std::optional<ExistingDcpFault> fault = firstFaultOf(entry.path, held, textOf);
    if (result.tooLarge) return result;
    if (fault) {
      result.fault = std::move(fault);
      return result;
    }
  }
  return result;
}

}  // namespace morve::guest::append
