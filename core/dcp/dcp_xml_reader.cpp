#include "core/dcp/dcp_xml_reader.h"

#include <expat.h>

#include <string>
#include <string_view>
#include <vector>

namespace morve {
namespace {

// Separates a namespace URI from a local name in the names expat reports.
// XML 1.0 forbids U+0001 everywhere, so no URI or name can hold it.
constexpr char kNamespaceSeparator = '\x01';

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

}  // namespace

DcpXmlRead readDcpXml(ByteView bytes) {
  V2DCPXMLReader reader;
  DcpXmlRead read;
  read.root = reader.parse(bytes);
  read.elements = reader.nodes();
  read.bounded = reader.bounded();
  return read;
}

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

}  // namespace morve
