/*
 * Answers lookups on a parsed XML tree: a child's trimmed text, an attribute, or every element as
 * a flat list. Child values go through trimWhitespaceAndNewlines, which decodes whole UTF-8
 * characters from both ends so that a multi-byte space is never cut in half. The tree itself is
 * not changed.
 */
#include "core/dcp/dcp_xml.h"

#include <algorithm>

#include "core/dcp/source_classification_error.h"

namespace morve {
namespace {

// The scalar that starts at byte `i` of UTF-8 text and its length in bytes;
// a sequence cut short by the end of the text is U+FFFD.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (length > text.size() - i) return {U'\uFFFD', text.size() - i};
  // Keeps the lead byte's payload bits. For E3 80 80 the mask is 0x7f >> 3 = 0x0f, leaving 3; two
  // shifts by 6 make it 0x3000, the ideographic space.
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
    // Walks back from the last byte to the lead byte of its character, but not past `begin`.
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
    // A repeated child is refused even when both hold the same text, so no caller depends on which
    // one wins.
    if (found != nullptr) {
      throw V2SourceClassificationError("DCP_REFERENCE_DUPLICATE_FIELD", std::string(childName));
    }
    found = &child;
  }
  // The fallback stands in only for an absent child; one that is present but blank gives empty
  // text.
  return found == nullptr ? std::string(fallback) : trimWhitespaceAndNewlines(found->text);
}

std::vector<const V2DCPXMLNode*> V2DCPXMLNode::all() const {
  std::vector<const V2DCPXMLNode*> ordered;
  std::vector<const V2DCPXMLNode*> pending{this};
  while (!pending.empty()) {
    const V2DCPXMLNode* node = pending.back();
    pending.pop_back();
    ordered.push_back(node);
    // Pushed in reverse so that the first child is popped first: a root A with children B and C
    // lists as A, B, C.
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
  // An absent attribute and an empty one look the same to the caller.
  return {};
}

}  // namespace morve
