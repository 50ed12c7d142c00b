/*
 * Both ends of a waiting status cut the wait with one shared clamp, the sender when building the
 * members and the broker when reading them; the byte form bounds and parses a document, then
 * leaves the field checks to the Json form.
 */
#include "core/protocol/append_status_wait.h"

#include <algorithm>
#include <string>

#include "platform/json_fields.h"

namespace morve::AppendStatusWait {

namespace {

std::chrono::milliseconds grantedWait(std::uint64_t asked) {
  const auto longest = static_cast<std::uint64_t>(kLongestWait.count());
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(asked, 1, longest));
}

}  // namespace

Json members(const Request& request) {
  // A negative count is raised to 0 before the cast: -5 ms goes out as 1, where a direct cast
  // would wrap to a huge number and be cut to 10000.
  const auto asked = static_cast<std::uint64_t>(std::max<std::int64_t>(request.wait.count(), 0));
  return Json{{std::string(kAfterKey), request.after},
              {std::string(kWaitKey), static_cast<std::uint64_t>(grantedWait(asked).count())}};
}

std::optional<Request> read(const Json& document) {
  if (!jsonTextIs(document, "action", kAction)) return std::nullopt;
  const Json* context = jsonMember(document, "context");
  if (context == nullptr || !jsonTextIs(*context, "mode", "append")) return std::nullopt;
  const std::optional<std::uint64_t> after = jsonUnsigned(document, kAfterKey);
  const std::optional<std::uint64_t> wait = jsonUnsigned(document, kWaitKey);
  // Zero is refused here because the clamp would turn it into 1.
  if (!after || !wait || *wait == 0) return std::nullopt;
  return Request{.after = *after, .wait = grantedWait(*wait)};
}

std::optional<Request> read(ByteView document) {
  // The length is tested first, so an overlong document costs no parse.
  if (document.size() > kLongestRequestBytes) return std::nullopt;
  const std::optional<Json> parsed =
      parseJsonStrict(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return read(*parsed);
}

std::optional<std::uint64_t> revision(const Json& reply) { return jsonUnsigned(reply, kRevisionKey); }

}  // namespace morve::AppendStatusWait
