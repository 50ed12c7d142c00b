// The element tree of one package document read under fixed bounds, and the
// read budget that one package classification shares across its documents.
// Reading itself is V2DCPSourceClassification::xml (dcp_classification.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morve {

inline constexpr std::int64_t kDCPDocumentMaxBytes = 16777216;
inline constexpr std::size_t kDCPReadChunkBytes = 131072;
inline constexpr std::int64_t kDCPDocumentMaxElements = 100000;
// An element may start only while at most this many elements are open.
inline constexpr std::size_t kDCPDocumentMaxOpenElements = 64;
inline constexpr std::size_t kDCPReferencePathMaxBytes = 4095;
inline constexpr std::size_t kDCPReferenceComponentMaxBytes = 255;

inline constexpr std::int64_t kDCPPackageMaxBytes = 67108864;
inline constexpr std::int64_t kDCPPackageMaxDocuments = 1024;
inline constexpr std::int64_t kDCPPackageMaxElements = 100000;

// What one package classification has spent so far; it only grows. Create
// one, all zero, per classification and pass it to every document read.
struct V2DCPReadBudget {
  std::int64_t bytes = 0;      // sizes of all documents opened, at opening
  std::int64_t documents = 0;  // documents opened, counted before reading
  std::int64_t elements = 0;   // elements of all documents parsed

  bool operator==(const V2DCPReadBudget&) const = default;
};

// One element of a parsed document. Attributes other than unqualified ones,
// comments, processing instructions and prefixes are not kept.
struct V2DCPXMLNode {
  std::string name;          // local name, without prefix
  std::string namespaceURI;  // resolved namespace; empty when none
  // Character data directly inside this element (not inside its children),
  // in document order, untrimmed.
  std::string text;
  std::vector<V2DCPXMLNode> children;
  // Unqualified attributes (name, value) in document order. Kept because an
  // Interop subtitle names its font file in the "URI" attribute of LoadFont.
  std::vector<std::pair<std::string, std::string>> attributes;

  bool operator==(const V2DCPXMLNode&) const = default;

  // The text of the one direct child called `childName` (namespace ignored),
  // Unicode white space and line breaks trimmed from both ends; `fallback`
  // unchanged when there is no such child. Throws V2SourceClassificationError
  // "DCP_REFERENCE_DUPLICATE_FIELD" with `childName` when there are several.
  std::string value(std::string_view childName, std::string_view fallback = "") const;

  // This node, then all its descendants in document order (pre-order). The
  // pointers live as long as this tree.
  std::vector<const V2DCPXMLNode*> all() const;

  // The value of the unqualified attribute `attributeName`, or empty when the
  // element has none.
  std::string attribute(std::string_view attributeName) const;
};

// `text` without the Unicode white space and line breaks at either end.
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace morve
