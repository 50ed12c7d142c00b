#include "core/append/append_preflight.h"

#include <algorithm>
#include <limits>

#include "core/append/append_durable.h"
#include "core/capacity/capacity_assessment.h"
#include "core/model/append_events.h"
#include "core/model/broker_error.h"
#include "platform/json_fields.h"
#include "platform/unicode.h"
#include "platform/xpc_record.h"

namespace morve {

namespace ev = append_events;

namespace {

constexpr std::size_t kRecordFields = 11;
constexpr std::string_view kIdentifierPrefix = "urn:uuid:";
constexpr std::size_t kIdentifierDigits = 36;
constexpr std::uint64_t kInodeReserve = 32;

[[noreturn]] void refuse(V2BrokerErrorCode code, std::string detail) {
  throw V2BrokerError::withDetail(code, std::move(detail));
}
[[noreturn]] void drift(std::string detail) { refuse(V2BrokerErrorCode::bindingDrift, std::move(detail)); }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isHexOrHyphen(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }

int hexValue(char c) { return isDigit(c) ? c - '0' : c - 'a' + 10; }

// --- The listing's records.

std::string decodePathField(std::string_view field) {
  if (field.empty() || field.size() % 2 != 0 || !std::all_of(field.begin(), field.end(), isLowerHex)) {
    drift("listing path field is not lowercase hexadecimal of even length");
  }
  std::string path;
  path.reserve(field.size() / 2);
  for (std::size_t at = 0; at < field.size(); at += 2) {
    path.push_back(static_cast<char>(hexValue(field[at]) * 16 + hexValue(field[at + 1])));
  }
  if (!isValidUtf8(path)) drift("listing path is not UTF-8");
  return path;
}

void checkPath(const std::string& path) {
  if (path.empty() || path.front() == '/') drift("listing path is empty or absolute");
  if (std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    drift("listing path holds a control character");
  }
  const std::vector<std::string_view> components = split(path, '/');
  for (const std::string_view component : components) {
    if (component.empty() || component == "." || component == "..") drift("listing path has an unclean component");
  }
  if (AppendPreflight::reservedTopLevelName(components.front())) {
    drift("listing path lies under lost+found or an unfinished append's staging");
  }
}

bool unsignedField(std::string_view field, bool zeroAllowed) {
  const std::optional<std::uint64_t> value = parseStrictDecimal(field);
  return value && (zeroAllowed || *value != 0);
}

bool signedField(std::string_view field) {
  if (field.empty() || field.front() == '+') return false;
  return parseSignedDecimal(field, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max())
      .has_value();
}

std::string recordPath(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, '|');
  if (fields.size() != kRecordFields) drift("listing record does not have 11 fields");
  if (fields[0] != "M") drift("listing record type is not M");
  if (fields[2] != "F" && fields[2] != "D") drift("listing record kind is neither F nor D");
  std::string path = decodePathField(fields[1]);
  checkPath(path);
  for (std::size_t field = 3; field <= 8; ++field) {
    if (!unsignedField(fields[field], field != 3 && field != 8)) drift("listing record number is malformed");
  }
  if (!signedField(fields[9]) || !signedField(fields[10])) drift("listing record signed number is malformed");
  return path;
}

// --- The source reference.

struct SourceRoot {
  std::string destinationRoot;
  const Json* entries = nullptr;
};

Json parseReference(ByteView reference) {
  std::optional<Json> document = parseJsonStrictOrThrow(toText(reference));
  if (!document) drift("reference has a duplicate key or nests too deep");
  return std::move(*document);
}

SourceRoot sourceRoot(const Json& document) {
  if (!document.is_object()) drift("reference is not an object");
  const auto roots = document.find("source_roots");
  if (roots == document.end() || !roots->is_array() || roots->size() != 1 || !(*roots)[0].is_object()) {
    drift("reference does not hold exactly one source root");
  }
  const Json& root = (*roots)[0];
  const std::string* destination = jsonTextMember(root, "destination_root");
  if (jsonTextMember(root, "source_path") == nullptr || destination == nullptr) {
    drift("source root lacks its source path or destination root");
  }
  const auto included = document.find("included");
  if (included == document.end() || !included->is_object()) drift("reference lacks its included entries");
  const auto entries = included->find("entries");
  if (entries == included->end() || !entries->is_array()) drift("reference lacks its included entries");
  return {*destination, &*entries};
}

bool identifierDocument(std::string_view name) {
  if (name == "ASSETMAP" || name == "ASSETMAP.xml") return true;
  return (name.starts_with("CPL_") || name.starts_with("PKL_")) && name.ends_with(".xml");
}

void addIdentifiers(std::string_view text, std::set<std::string>& identifiers) {
  std::size_t at = 0;
  while ((at = text.find(kIdentifierPrefix, at)) != std::string_view::npos) {
    const std::size_t end = at + kIdentifierPrefix.size() + kIdentifierDigits;
    if (end <= text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + kIdentifierPrefix.size()),
                    text.begin() + static_cast<std::ptrdiff_t>(end), isHexOrHyphen)) {
      identifiers.insert(asciiLower(text.substr(at, end - at)));
      at = end;
    } else {
      at += kIdentifierPrefix.size();
    }
  }
}

// The registered bytes of one identifier document, held against its entry.
const Bytes& documentOf(const Json& entry, const std::string& path, const AppendRegisteredDocuments& documents) {
  const auto size = entry.find("size_bytes");
  const std::optional<std::uint64_t> sizeBytes =
      size == entry.end() ? std::nullopt : readStrictUnsigned(*size, kAppendIdentifierDocumentMaxBytes);
  if (!sizeBytes) refuse(V2BrokerErrorCode::invalidRequest, "document size missing or over 16 MiB: " + path);
  const auto registered = documents.find(path);
  if (registered == documents.end()) drift("document not registered: " + path);
  const Bytes& bytes = registered->second;
  const std::string* digest = jsonTextMember(entry, "structure_sha256");
  if (digest == nullptr) digest = jsonTextMember(entry, "sha256");
  if (bytes.size() != *sizeBytes || digest == nullptr || appendDigest(bytes) != *digest) {
    drift("document differs from its entry: " + path);
  }
  if (!isValidUtf8(toText(bytes))) drift("document is not UTF-8: " + path);
  return bytes;
}

std::set<std::string> transcriptIdentifiers(std::string_view transcript) {
  std::set<std::string> identifiers;
  for (const std::string_view line : split(transcript, '\n')) {
    if (line.starts_with(kIdentifierPrefix)) identifiers.insert(asciiLower(line));
  }
  return identifiers;
}

std::string_view topLevelName(std::string_view path) { return path.substr(0, path.find('/')); }

// --- The inspector's report.

std::optional<std::uint64_t> keyedNumber(std::string_view field, std::string_view key) {
  if (!field.starts_with(key)) return std::nullopt;
  return parseStrictDecimal(field.substr(key.size()));
}

AppendFreeSpace freeSpaceOf(const AppendTranscriptText& transcript) {
  const std::string prefix = ev::eventLine(std::string(ev::kCapacity) + " ");
  const auto line = std::find_if(transcript.lines().begin(), transcript.lines().end(),
                                 [&](const std::string& each) { return each.starts_with(prefix); });
  if (line == transcript.lines().end()) drift("inspector reported no free space");
  const std::vector<std::string_view> fields = split(std::string_view(*line).substr(prefix.size()), ' ');
  if (fields.size() != 3) drift("inspector's free-space line is malformed");
  const auto blocks = keyedNumber(fields[0], "FREE_BLOCKS=");
  const auto blockBytes = keyedNumber(fields[1], "BLOCK_SIZE=");
  const auto inodes = keyedNumber(fields[2], "FREE_INODES=");
  if (!blocks || !blockBytes || !inodes) drift("inspector's free-space line is malformed");
  if (*blockBytes != 1024 && *blockBytes != 2048 && *blockBytes != 4096) drift("inspector's block size is unsupported");
  return {*blocks, *blockBytes, *inodes};
}

Bytes listingOf(const AppendTranscriptText& transcript) {
  const std::vector<std::string>& lines = transcript.lines();
  const std::string begin = ev::eventLine(ev::kOldManifestBegin);
  const std::string end = ev::eventLine(ev::kOldManifestEnd);
  if (transcript.count(begin) != 1 || transcript.count(end) != 1) drift("inspector's listing block is not one");
  const auto first = std::find(lines.begin(), lines.end(), begin);
  const auto last = std::find(lines.begin(), lines.end(), end);
  if (last < first) drift("inspector's listing block is out of order");
  std::string encoded;
  for (auto line = first + 1; line != last; ++line) encoded += *line;
  std::optional<Bytes> listing = base64DecodeStrict(encoded);
  if (!listing) drift("inspector's listing is not Base64");
  if (listing->empty() || listing->size() > kAppendListingMaxBytes) drift("inspector's listing size is out of bounds");
  return std::move(*listing);
}

}  // namespace

std::vector<std::string> AppendPreflight::metadataPaths(ByteView listing) {
  if (listing.empty() || listing.size() > kAppendListingMaxBytes) drift("listing size is out of bounds");
  if (listing.back() != '\n') drift("listing does not end with a line feed");
  const std::string text = toText(listing);
  if (!isValidUtf8(text)) drift("listing is not UTF-8");
  std::vector<std::string_view> lines = split(std::string_view(text).substr(0, text.size() - 1), '\n');
  if (lines.front() != kAppendListingHeader) drift("listing header is wrong");
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
    std::string path = recordPath(*line);
    if (!seen.insert(toNfc(path)).second) drift("listing names a path twice");
    paths.push_back(std::move(path));
  }
  return paths;
}

std::set<std::string> AppendPreflight::sourceIdentifiers(ByteView reference,
                                                         const AppendRegisteredDocuments& documents) {
  const Json document = parseReference(reference);
  const SourceRoot root = sourceRoot(document);
  const std::string inside = root.destinationRoot + "/";
  std::set<std::string> identifiers;
  for (const Json& entry : *root.entries) {
    if (!entry.is_object()) drift("reference entry is not an object");
    const std::string* type = jsonTextMember(entry, "type");
    if (type == nullptr || *type != "regular_file") continue;
    const std::string* path = jsonTextMember(entry, "path");
    if (path == nullptr || !path->starts_with(inside)) drift("file entry lies outside the destination root");
    if (!identifierDocument(std::string_view(*path).substr(path->rfind('/') + 1))) continue;
    addIdentifiers(toText(documentOf(entry, *path, documents)), identifiers);
  }
  if (identifiers.empty()) refuse(V2BrokerErrorCode::invalidRequest, "source documents name no DCP identifier");
  return identifiers;
}

std::optional<std::string> AppendPreflight::collision(ByteView reference, ByteView baseline,
                                                      std::string_view transcript,
                                                      const AppendRegisteredDocuments& documents) {
  const std::set<std::string> source = sourceIdentifiers(reference, documents);
  for (const std::string& identifier : transcriptIdentifiers(transcript)) {
    if (source.contains(identifier)) return "the target already holds " + identifier;
  }
  const std::string destinationRoot = sourceRoot(parseReference(reference)).destinationRoot;
  const std::string folded = foldForComparison(toNfc(destinationRoot));
  for (const std::string& path : metadataPaths(baseline)) {
    if (foldForComparison(toNfc(topLevelName(path))) == folded) {
      return "the target already holds a top-level entry named like " + destinationRoot;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AppendPreflight::reservedTopLevelName(std::string_view name) {
  if (name == "lost+found") return "lost+found is the file system's own folder for recovered files";
  if (name.starts_with(ev::kStagingPrefix)) {
    return "a name beginning " + std::string(ev::kStagingPrefix) + " is an unfinished append's staging folder";
  }
  return std::nullopt;
}

void AppendPreflight::rejectCollisions(ByteView reference, ByteView baseline, std::string_view transcript,
                                       const AppendRegisteredDocuments& documents) {
  const std::string destinationRoot = sourceRoot(parseReference(reference)).destinationRoot;
  if (const std::optional<std::string> reserved = reservedTopLevelName(destinationRoot)) {
    refuse(V2BrokerErrorCode::invalidRequest, "the destination folder cannot be named " + destinationRoot + ": " +
                                                  *reserved);
  }
  if (const std::optional<std::string> found = collision(reference, baseline, transcript, documents)) drift(*found);
}

AppendInspection AppendInspection::read(const AppendTranscriptText& transcript) {
  return {listingOf(transcript), freeSpaceOf(transcript)};
}

bool appendPayloadFits(const Json& entries, const AppendFreeSpace& freeSpace) {
  using Model = V2BrokerCapacityAssessment;
  const Model::Allocation need = Model::allocation(entries, freeSpace.blockBytes);
  const std::uint64_t reserve = Model::safetyBlocks(freeSpace.freeBlocks, freeSpace.blockBytes);
  if (!need.shape || need.blocks > std::numeric_limits<std::uint64_t>::max() - reserve) return false;
  if (freeSpace.freeBlocks < need.blocks + reserve) return false;
  return need.inodes <= std::numeric_limits<std::uint64_t>::max() - kInodeReserve &&
         freeSpace.freeInodes >= need.inodes + kInodeReserve;
}

}  // namespace morve
