#include "runtime-client/json_text.h"

#include "platform/json_fields.h"

namespace morve {

std::string sortedJsonText(const Json& value) { return value.dump(); }

Json parseJsonBytes(ByteView bytes) {
  return Json::parse(reinterpret_cast<const char*>(bytes.data()),
                     reinterpret_cast<const char*>(bytes.data()) + bytes.size());
}

const Json* member(const Json& object, std::string_view key) { return jsonPresent(object, key); }

const std::string* textMember(const Json& object, std::string_view key) { return jsonTextMember(object, key); }

}  // namespace morve
