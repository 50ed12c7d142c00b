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

std::optional<V2DCPXMLNode> documentAt(const std::string& path, const DocumentReader& read) {
  const std::optional<std::string> text = read(path);
  if (!text) return std::nullopt;
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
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

// The first asset of one DCP (the asset map at `mapPath`) not held whole.
std::optional<UnfinishedDcpFile> firstUnfinishedOf(const std::string& mapPath,
                                                   const std::map<std::string, const TreeEntry*>& held,
                                                   const DocumentReader& read) {
  const std::size_t slash = mapPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : mapPath.substr(0, slash + 1);
  std::map<std::string, MappedAsset> mapped;
  std::vector<MappedAsset> packingLists;
  const std::optional<V2DCPXMLNode> map = documentAt(mapPath, read);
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
    // A copy cut short before the packing list was written.
    if (!held.contains(list.path)) {
      return UnfinishedDcpFile{.path = list.path, .heldBytes = std::nullopt, .listedBytes = list.length.value_or(0)};
    }
    const std::optional<V2DCPXMLNode> packingList = documentAt(list.path, read);
    for (const V2DCPXMLNode* asset : assetsOf(packingList, "PackingList")) {
      const auto found = mapped.find(childText(*asset, "Id"));
      const std::optional<std::uint64_t> listed = sizeOf(childText(*asset, "Size"));
      if (found == mapped.end() || !listed) continue;
      const auto entry = held.find(found->second.path);
      if (entry == held.end() || entry->second->kind != TreeEntry::Kind::file) {
        return UnfinishedDcpFile{.path = found->second.path, .heldBytes = std::nullopt, .listedBytes = *listed};
      }
      if (entry->second->size != *listed) {
        return UnfinishedDcpFile{.path = found->second.path, .heldBytes = entry->second->size, .listedBytes = *listed};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnfinishedDcpFile> firstUnfinishedDcpFile(const std::vector<TreeEntry>& entries,
                                                        const DocumentReader& read) {
  std::map<std::string, const TreeEntry*> held;
  for (const TreeEntry& entry : entries) held.emplace(entry.path, &entry);
  for (const TreeEntry& entry : entries) {
    const std::string_view name = std::string_view(entry.path).substr(entry.path.rfind('/') + 1);
    if (entry.kind != TreeEntry::Kind::file || (name != "ASSETMAP" && name != "ASSETMAP.xml")) continue;
    if (auto unfinished = firstUnfinishedOf(entry.path, held, read)) return unfinished;
  }
  return std::nullopt;
}

}  // namespace morve::guest::append
