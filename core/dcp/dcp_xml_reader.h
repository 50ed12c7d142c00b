// One package document's bytes read into its element tree under the fixed
// element and nesting bounds, with expat: no document type, no entity. It
// needs nothing but expat, so the reference guest reads the documents of the
// DCPs a drive holds with it too; the source classification reads a
// document from its folder with V2DCPSourceClassification::xml.
#pragma once

#include <cstdint>
#include <optional>

#include "core/dcp/dcp_xml.h"
#include "platform/bytes.h"

namespace morve {

struct DcpXmlRead {
  // The root element; nothing when the parse failed, was stopped or saw no
  // element.
  std::optional<V2DCPXMLNode> root;
  // Elements met, up to where the parse stopped.
  std::int64_t elements = 0;
  // The parse stopped at the element or nesting bound, not at a fault.
  bool bounded = false;
};

// Parses `bytes`; a document type or an entity declaration stops the parse.
DcpXmlRead readDcpXml(ByteView bytes);

// "<!DOCTYPE" or "<!ENTITY" in any letter case, found without parsing (zero
// bytes skipped, so that ASCII markup shows through UTF-16).
bool declaresDocumentTypeOrEntity(ByteView bytes);

}  // namespace morve
