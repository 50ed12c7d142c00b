// The strict JSON reader: whatever the text, no crash; a document it
// accepts holds no raw NUL, stays within the depth limit, agrees with the
// reader that reports syntax errors, and, where it has a canonical form,
// reads back from that form as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/canonical_json.h"

namespace {

using morve::Json;

void require(bool promise) {
  if (!promise) std::abort();
}

// Depth of nested arrays and objects, walked without recursion.
std::size_t depthOf(const Json& document) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&document, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> document = morve::parseJsonStrict(text);

  std::optional<Json> reported;
  bool syntaxError = false;
  try {
    reported = morve::parseJsonStrictOrThrow(text);
  } catch (const Json::parse_error&) {
    syntaxError = true;
  }
  require(document.has_value() == reported.has_value());
  if (!document) return 0;
  require(!syntaxError && *document == *reported);
  require(text.find('\0') == std::string_view::npos);
  require(depthOf(*document) <= morve::kMaxJsonDepth);

  for (const morve::CanonicalForm form : {morve::CanonicalForm::escapedSlash, morve::CanonicalForm::targetToken,
                                          morve::CanonicalForm::frozenManifest, morve::CanonicalForm::platformWriter}) {
    std::string canonical;
    try {
      canonical = morve::canonicalJson(*document, form);
    } catch (const morve::CanonicalJsonError&) {
      continue;  // numbers without a form of their own (fractions, ranges)
    }
    const std::optional<Json> again = morve::parseJsonStrict(canonical);
    require(again.has_value());
    require(morve::canonicalJson(*again, form) == canonical);
    if (form != morve::CanonicalForm::platformWriter) require(*again == *document);
  }
  return 0;
}
