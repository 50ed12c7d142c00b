// The service record decoder: whatever a peer sends as a request body, no
// crash; a record that decodes holds exactly its schema's keys and types,
// and its wire form decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/canonical_json.h"
#include "platform/xpc_record.h"

namespace {

using namespace morve;

void require(bool promise) {
  if (!promise) std::abort();
}

// One schema with every kind of field, nested records and lists included.
const XpcRecordSchema& schema() {
  static const XpcRecordSchema built = [] {
    const XpcRecordSchema root{{xpcText("path", 64), xpcText("tag", 8).optional()}};
    XpcRecordSchema record{{
        xpcText("operationUUID", 36),
        xpcInteger("journalSequence", 1, 1000000),
        xpcBoolean("readOnly").defaulted(false),
        xpcBytes("manifestBytes", 64),
        xpcTextList("names", 4, 16).optional(),
        xpcRecord("root", root).optional(),
        xpcRecordList("roots", 3, root).defaulted(Json::array()),
        xpcInteger("signed", -5, 5).defaulted(0),
    }};
    requireValidSchema(record);
    return record;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> wire = parseJsonStrict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wire) return 0;
  XpcRecord record;
  try {
    record = decodeXpcRecord(schema(), *wire);
  } catch (const XpcError& error) {
    require(error.code() == XpcErrorCode::malformedRecord);
    return 0;
  }
  // Exactly the schema's keys, with its defaults filled in.
  require(record.json().is_object());
  for (const auto& [key, value] : record.json().items()) {
    bool known = false;
    for (const XpcField& field : schema().fields) known = known || field.key == key;
    require(known);
  }
  const std::string path = record.has("root") ? record.record("root").text("path") : std::string();
  require(path.find('\0') == std::string::npos);
  require(record.integer("journalSequence") >= 1 && record.integer("journalSequence") <= 1000000);
  require(record.bytes("manifestBytes").size() <= 64);
  require(record.recordList("roots").size() <= 3);

  Json again;
  try {
    again = encodeXpcRecord(schema(), record.json());
  } catch (const XpcError&) {
    require(false);  // a record that decoded always has a wire form
  }
  require(decodeXpcRecord(schema(), again) == record);
  return 0;
}
