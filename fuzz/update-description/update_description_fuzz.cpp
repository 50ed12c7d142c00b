// One fuzz input as the update description the maker publishes and as a
// version text: a manifest it accepts names a latest version that is shown
// exactly as published, so it is trimmed; a version it parses orders
// consistently with itself. Refusals are expected; any other exception, a
// crash or a broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app-records/update_manifest.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve::app;

using morve::fuzz::require;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const ProductUpdateManifest manifest = ProductUpdateManifest::decode(text);
    const std::string& latest = manifest.latestVersion;
    require(latest.empty() || (!blank(latest.front()) && !blank(latest.back())));
    require(ProductUpdateManifest::decode(text) == manifest);
  } catch (const std::invalid_argument&) {
  }
  if (const auto version = ProductVersion::parse(text)) {
    require(!version->components().empty());
    require(!(*version < *version));
    require(ProductVersion::parse(text) == version);
  }
  return 0;
}
