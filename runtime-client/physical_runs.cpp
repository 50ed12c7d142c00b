/*
 * Reads two optional things from a configuration: a text member, where a wrong type ends in
 * invalidRequest, and the presence of "gui_activation", where a file that cannot be read or parsed
 * simply counts as no.
 */
#include "runtime-client/physical_runs.h"

#include <fstream>
#include <iterator>

#include "core/model/broker_error.h"
#include "platform/json_fields.h"

namespace morve {

namespace V2AlphaQualificationClient {

std::string optionalString(const Json& dictionary, std::string_view key) {
  return JsonFields(dictionary, [](std::string_view) { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); })
      .textOr(key, "");
}

}  // namespace V2AlphaQualificationClient

namespace AppendAuthorizationActivation {

bool hasGUIRequest(const std::string& configPath) {
  constexpr std::size_t kMaxBytes = 1'048'576;
  std::ifstream file(configPath, std::ios::binary);
  if (!file) return false;
  std::string text;
  // One byte beyond the limit is asked for: 1,048,576 bytes still pass, while a longer file fills
  // the buffer and is refused.
  text.resize(kMaxBytes + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, so only bad() marks a failed read.
  if (file.bad()) return false;
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxBytes) return false;
  const std::optional<Json> document = parseJsonStrict(text);
  return document && document->is_object() && document->contains("gui_activation");
}

}  // namespace AppendAuthorizationActivation

}  // namespace morve
