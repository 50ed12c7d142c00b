// The append guest's reader of the DCP identifiers in the documents already
// on the drive (an ASSETMAP, a CPL, a PKL: anyone's files), which the host
// checks the new DCP's identifiers against. Whatever a document holds, each
// identifier read is "urn:uuid:" and 36 lower-case hexadecimal digits or
// hyphens, found at that place of the text in any case, in order, none
// overlapping the one before; and a document name is an identifier document
// only by its fixed names and patterns. The same input, cut at its NUL
// bytes into an asset map, a packing list and a playlist of one DCP folder,
// is judged as the drive's DCPs: a fault names a document or asset of the
// drive at the size the drive holds it, and reading too much is no fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <variant>
#include <vector>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "guest/program/append_lines.h"
#include "guest/program/existing_dcp.h"

namespace {

using morve::fuzz::require;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view text, std::string_view lowered) {
  return text.size() == lowered.size() &&
         std::equal(text.begin(), text.end(), lowered.begin(), [](char a, char b) { return lower(a) == b; });
}

// The input's parts as the documents of one DCP folder beside two track
// files, judged within limits small enough for inputs to pass them.
void judgeAsDrive(std::string_view text) {
  using namespace morve::guest::append;
  namespace ev = morve::append_events;
  static const std::vector<std::string> kNames{"FILM/ASSETMAP.xml", "FILM/PKL_a.xml", "FILM/CPL_a.xml"};
  std::map<std::string, std::string> documents;
  std::vector<TreeEntry> entries{{.path = "FILM", .kind = TreeEntry::Kind::directory}};
  for (const std::string& name : kNames) {
    const std::size_t cut = std::min(text.find('\0'), text.size());
    documents[name] = std::string(text.substr(0, cut));
    entries.push_back({.path = name, .kind = TreeEntry::Kind::file, .size = cut});
    text.remove_prefix(std::min(cut + 1, text.size()));
  }
  entries.push_back({.path = "FILM/j2c.mxf", .kind = TreeEntry::Kind::file, .size = 1000});
  entries.push_back({.path = "FILM/wav.mxf", .kind = TreeEntry::Kind::file, .size = 200});
  const DocumentLimits limits{.perDocument = 4096, .total = 6144};
  const ExistingDcps judged = readExistingDcps(
      entries,
      [&](const std::string& path, std::uint64_t limit) -> std::optional<std::string> {
        const auto found = documents.find(path);
        require(found != documents.end() && limit == limits.perDocument);
        if (found->second.size() > limit) return std::nullopt;
        return found->second;
      },
      limits);
  require(!(judged.tooLarge && judged.fault));
  std::set<std::string> present;
  for (const auto& [name, document] : documents) {
    for (std::string& identifier : dcpIdentifiers(document)) present.insert(std::move(identifier));
  }
  for (const std::string& identifier : judged.identifiers) require(present.contains(identifier));
  const auto held = [&](const std::string& path) -> const TreeEntry* {
    for (const TreeEntry& entry : entries) {
      if (entry.path == path) return &entry;
    }
    return nullptr;
  };
  if (!judged.fault) return;
  if (const auto* unreadable = std::get_if<ev::UnreadableDcpDocument>(&*judged.fault)) {
    const TreeEntry* entry = held(unreadable->path);
    require(entry != nullptr && entry->kind == TreeEntry::Kind::file && entry->size == unreadable->heldBytes);
    require(documents.contains(unreadable->path));
    require(ev::readUnreadableDocumentLine(ev::unreadableDocumentLine(*unreadable)) == *unreadable);
    return;
  }
  const auto& unfinished = std::get<ev::UnfinishedDcpFile>(*judged.fault);
  require(unfinished.path.starts_with("FILM/"));
  const TreeEntry* entry = held(unfinished.path);
  if (!unfinished.heldBytes) {
    require(entry == nullptr || entry->kind != TreeEntry::Kind::file);
  } else {
    require(entry != nullptr && entry->size == *unfinished.heldBytes && *unfinished.heldBytes != unfinished.listedBytes);
  }
  require(ev::readUnfinishedDcpLine(ev::unfinishedDcpLine(unfinished)) == unfinished);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t after = 0;
  for (const std::string& identifier : morve::guest::append::dcpIdentifiers(text)) {
    require(identifier.size() == 45 && identifier.starts_with("urn:uuid:"));
    require(identifier.find_first_not_of("0123456789abcdef-", 9) == std::string::npos);
    std::size_t at = after;
    while (at + 45 <= text.size() && !sameIgnoringCase(text.substr(at, 45), identifier)) ++at;
    require(at + 45 <= text.size());
    after = at + 45;
  }
  if (morve::guest::append::identifierDocument(text)) {
    require(text == "ASSETMAP" || text == "ASSETMAP.xml" ||
            ((text.starts_with("CPL_") || text.starts_with("PKL_")) && text.ends_with(".xml")));
  }
  judgeAsDrive(text);
  return 0;
}
