#include "core/dcp/dcp_xml.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/dcp/dcp_classification.h"
#include "core/model/entry_names.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using Reject = V2DCPSourceClassification;

// Separates a namespace URI from a local name in the names expat reports.
// XML 1.0 forbids U+0001 everywhere, so no URI or name can hold it.
constexpr char kNamespaceSeparator = '\x01';

// The scalar that starts at byte `i` of UTF-8 text and its length in bytes;
// a sequence cut short by the end of the text is U+FFFD.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (length > text.size() - i) return {U'\uFFFD', text.size() - i};
  char32_t scalar = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  }
  return {scalar, length};
}

// White space and line breaks in the Unicode sense: category Z*, the
// controls U+0009 to U+000D, and U+0085.
bool isWhitespaceOrNewline(char32_t scalar) {
  return (scalar >= 0x09 && scalar <= 0x0d) || scalar == 0x20 || scalar == 0x85 || scalar == 0xa0 ||
         scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200a) || scalar == 0x2028 ||
         scalar == 0x2029 || scalar == 0x202f || scalar == 0x205f || scalar == 0x3000;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Builds the element tree while expat runs over one document, and stops the
// parse at the element and nesting bounds or at anything that would bring in
// a document type or an entity.
class V2DCPXMLReader {
 public:
  V2DCPXMLReader() : parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)) {}
  ~V2DCPXMLReader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  V2DCPXMLReader(const V2DCPXMLReader&) = delete;
  V2DCPXMLReader& operator=(const V2DCPXMLReader&) = delete;

  // The root element, or nothing when the parse failed, was aborted or saw
  // no element.
  std::optional<V2DCPXMLNode> parse(ByteView bytes) {
    if (parser_ == nullptr) return std::nullopt;
    configure();
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const XML_Status status = XML_Parse(parser_, data, static_cast<int>(bytes.size()), XML_TRUE);
    if (status != XML_STATUS_OK || failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

  std::int64_t nodes() const { return nodes_; }
  // The parse stopped at the element or nesting bound, not at a fault.
  bool bounded() const { return bounded_; }

 private:
  void configure() {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &V2DCPXMLReader::onStart, &V2DCPXMLReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &V2DCPXMLReader::onCharacters);
    XML_SetExternalEntityRefHandler(parser_, &V2DCPXMLReader::onExternalEntity);
    XML_SetStartDoctypeDeclHandler(parser_, &V2DCPXMLReader::onDoctype);
    XML_SetEntityDeclHandler(parser_, &V2DCPXMLReader::onEntityDeclaration);
    XML_SetSkippedEntityHandler(parser_, &V2DCPXMLReader::onSkippedEntity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  static V2DCPXMLReader& of(void* userData) { return *static_cast<V2DCPXMLReader*>(userData); }

  void abort() {
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void onStart(void* userData, const XML_Char* qualified, const XML_Char** attributes) {
    V2DCPXMLReader& reader = of(userData);
    if (reader.failed_) return;
    ++reader.nodes_;
    if (reader.stack_.size() > kDCPDocumentMaxOpenElements ||
        reader.nodes_ > kDCPDocumentMaxElements) {
      reader.bounded_ = true;
      reader.abort();
      return;
    }
    V2DCPXMLNode node = nodeFor(qualified, attributes);
    V2DCPXMLNode* placed = nullptr;
    if (reader.stack_.empty()) {
      reader.root_ = std::move(node);
      placed = &*reader.root_;
    } else {
      // Only the open elements are on the stack, and none of their parents'
      // child lists grows while they are open, so these pointers stay valid.
      placed = &reader.stack_.back()->children.emplace_back(std::move(node));
    }
    reader.stack_.push_back(placed);
  }

  static V2DCPXMLNode nodeFor(std::string_view qualified, const XML_Char** attributes) {
    V2DCPXMLNode node;
    const std::size_t separator = qualified.find(kNamespaceSeparator);
    if (separator == std::string_view::npos) {
      node.name = std::string(qualified);
    } else {
      node.namespaceURI = std::string(qualified.substr(0, separator));
      node.name = std::string(qualified.substr(separator + 1));
    }
    for (const XML_Char** pair = attributes; *pair != nullptr; pair += 2) {
      const std::string_view attributeName(pair[0]);
      if (attributeName.find(kNamespaceSeparator) != std::string_view::npos) continue;
      node.attributes.emplace_back(attributeName, pair[1]);
    }
    return node;
  }

  static void onEnd(void* userData, const XML_Char*) {
    V2DCPXMLReader& reader = of(userData);
    if (!reader.stack_.empty()) reader.stack_.pop_back();
  }

  static void onCharacters(void* userData, const XML_Char* text, int length) {
    V2DCPXMLReader& reader = of(userData);
    if (reader.failed_ || reader.stack_.empty()) return;
    reader.stack_.back()->text.append(text, static_cast<std::size_t>(length));
  }

  static int onExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                              const XML_Char*) {
    of(XML_GetUserData(parser)).failed_ = true;
    return XML_STATUS_ERROR;
  }

  static void onDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    of(userData).abort();
  }

  static void onEntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
    of(userData).abort();
  }

  static void onSkippedEntity(void* userData, const XML_Char*, int) { of(userData).abort(); }

  XML_Parser parser_;
  std::optional<V2DCPXMLNode> root_;
  std::vector<V2DCPXMLNode*> stack_;
  std::int64_t nodes_ = 0;
  bool failed_ = false;
  bool bounded_ = false;
};

// "<!DOCTYPE" or "<!ENTITY" in any letter case, found without parsing. Zero
// bytes are skipped so that ASCII markup shows through UTF-16. Besides ASCII
// letters, U+0131 (dotless i, C4 B1) counts as "I", as it does once a text is
// upper-cased; no other scalar upper-cases to a letter of these two words.
// Each marker is matched as the bytes stream by; "<" opens both and occurs
// nowhere else in them, so a mismatch restarts the match without looking back.
bool declaresDocumentTypeOrEntity(ByteView bytes) {
  static constexpr std::string_view kMarkers[] = {"<!DOCTYPE", "<!ENTITY"};
  std::size_t matched[std::size(kMarkers)] = {};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char folded = static_cast<char>(bytes[i]);
    if (folded == 0) continue;
    if (bytes[i] == 0xc4 && i + 1 < bytes.size() && bytes[i + 1] == 0xb1) {
      folded = 'I';
      ++i;
    } else if (folded >= 'a' && folded <= 'z') {
      folded = static_cast<char>(folded - 'a' + 'A');
    }
    for (std::size_t m = 0; m < std::size(kMarkers); ++m) {
      if (folded == kMarkers[m][matched[m]]) {
        if (++matched[m] == kMarkers[m].size()) return true;
      } else {
        matched[m] = folded == '<' ? 1 : 0;
      }
    }
  }
  return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens the document without following a link anywhere below the root. A
// last component that is neither a file nor a folder is refused before it
// is opened: opening a pipe would wait for a writer and opening a device can
// act on it.
UniqueFd openDocument(const std::string& root, const std::string& relativePath) {
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) Reject::reject("SOURCE_DRIFT", relativePath);
  const std::vector<std::string> components = splitPath(relativePath);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    current = UniqueFd(::openat(current.get(), components[i].c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) Reject::reject("SOURCE_DRIFT", relativePath);
  }
  const std::string& last = components.back();
  struct stat status {};
  if (::fstatat(current.get(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(status.st_mode)) {
    Reject::reject("SOURCE_DRIFT", relativePath);
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    Reject::reject("DCP_XML_BOUND", relativePath);
  }
  // Non-blocking as well: the entry may have been swapped for a pipe since.
  UniqueFd document(::openat(current.get(), last.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!document) Reject::reject("SOURCE_DRIFT", relativePath);
  return document;
}

Bytes readExactly(int descriptor, std::size_t size, const std::string& relativePath) {
  Bytes bytes(size, 0);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t asked = std::min(kDCPReadChunkBytes, size - done);
    const ssize_t got = ::read(descriptor, bytes.data() + done, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Reject::reject("SOURCE_DRIFT", relativePath);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [scalar, length] = scalarAt(text, begin);
    if (!isWhitespaceOrNewline(scalar)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && isContinuationByte(text[start])) --start;
    if (!isWhitespaceOrNewline(scalarAt(text, start).first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string V2DCPXMLNode::value(std::string_view childName, std::string_view fallback) const {
  const V2DCPXMLNode* found = nullptr;
  for (const V2DCPXMLNode& child : children) {
    if (child.name != childName) continue;
    if (found != nullptr) {
      V2DCPSourceClassification::reject("DCP_REFERENCE_DUPLICATE_FIELD", std::string(childName));
    }
    found = &child;
  }
  return found == nullptr ? std::string(fallback) : trimWhitespaceAndNewlines(found->text);
}

std::vector<const V2DCPXMLNode*> V2DCPXMLNode::all() const {
  std::vector<const V2DCPXMLNode*> ordered;
  std::vector<const V2DCPXMLNode*> pending{this};
  while (!pending.empty()) {
    const V2DCPXMLNode* node = pending.back();
    pending.pop_back();
    ordered.push_back(node);
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
      pending.push_back(&*child);
    }
  }
  return ordered;
}

std::string V2DCPXMLNode::attribute(std::string_view attributeName) const {
  for (const auto& [key, value] : attributes) {
    if (key == attributeName) return value;
  }
  return {};
}

void V2DCPSourceClassification::path(std::string_view path) {
  if (!isSafeEntryPath(path) || path.find_first_of(":%") != std::string_view::npos) {
    reject("DCP_REFERENCE_PATH", escapedName(path));
  }
}

V2DCPXMLNode V2DCPSourceClassification::xml(const std::string& root,
                                            const std::string& relativePath,
                                            V2DCPReadBudget& budget) {
  path(relativePath);
  const UniqueFd document = openDocument(root, relativePath);

  struct stat before {};
  if (::fstat(document.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
      before.st_size > kDCPDocumentMaxBytes) {
    reject("DCP_XML_BOUND", relativePath);
  }
  budget.bytes += before.st_size;
  budget.documents += 1;
  if (budget.bytes > kDCPPackageMaxBytes || budget.documents > kDCPPackageMaxDocuments) {
    reject("DCP_XML_BOUND", relativePath);
  }

  const Bytes bytes =
      readExactly(document.get(), static_cast<std::size_t>(before.st_size), relativePath);
  struct stat after {};
  if (::fstat(document.get(), &after) != 0 || !sameFile(before, after)) {
    reject("SOURCE_DRIFT", relativePath);
  }
  if (declaresDocumentTypeOrEntity(bytes)) reject("DCP_XML_ENTITY", relativePath);

  V2DCPXMLReader reader;
  std::optional<V2DCPXMLNode> rootNode = reader.parse(bytes);
  if (!rootNode) reject(reader.bounded() ? "DCP_XML_BOUND" : "DCP_XML_MALFORMED", relativePath);
  budget.elements += reader.nodes();
  if (budget.elements > kDCPPackageMaxElements) reject("DCP_XML_BOUND", relativePath);
  return std::move(*rootNode);
}

}  // namespace morve
