/*
 * Decodes the published update manifest and parses and orders dotted product versions. Decoding
 * goes from strict parsing to member checks, and what it refuses is thrown as
 * std::invalid_argument with a reason. Version parsing instead answers with an empty optional. The
 * manifest keeps its versions as plain text, so decoding does not prove that they parse.
 */
#include "app-records/update_manifest.h"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "platform/unicode.h"

namespace morve::app {

namespace {

using nlohmann::json;

// The messages say whether a member is missing or of another type, so these
// readers keep their own refusals.
const json& required(const json& object, const char* key) {
  // The returned reference points into the object, which must outlive it.
  const json* found = jsonPresent(object, key);
  if (found == nullptr) throw std::invalid_argument(std::string("missing ") + key);
  return *found;
}

std::string text(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return value.get<std::string>();
}

// Absence is allowed, a wrong type is not: a present value that is not text still throws.
std::optional<std::string> optionalText(const json& object, const char* key) {
  if (jsonPresent(object, key) == nullptr) return std::nullopt;
  return text(object, key);
}

}  // namespace

ProductUpdateManifest ProductUpdateManifest::decode(std::string_view bytes) {
  // The strict reader: a repeated key would otherwise leave its last value
  // standing unseen, and a raw NUL would end the text early.
  std::optional<json> parsed;
  // Translates the library's exceptions, so that callers need to handle only one type.
  try {
    parsed = parseJsonStrictOrThrow(bytes);
  } catch (const json::exception& error) {
    throw std::invalid_argument(error.what());
  }
  if (!parsed) throw std::invalid_argument("the manifest repeats a key or nests too deep");
  const json& document = *parsed;
  if (!document.is_object()) throw std::invalid_argument("the manifest is not an object");
  ProductUpdateManifest manifest;
  if (const json* schema = jsonPresent(document, "schemaVersion")) {
    // A missing schemaVersion leaves the field empty, but a present one must be an integer; its
    // value is not compared with anything here.
    const std::optional<std::int64_t> version = readStrictSigned(*schema, INT64_MIN, INT64_MAX);
    if (!version) throw std::invalid_argument("schemaVersion is not an integer");
    manifest.schemaVersion = *version;
  }
  manifest.latestVersion = text(document, "latestVersion");
  // The alert shows this text exactly as published: it must be the version
  // alone, with nothing around it.
  if (manifest.latestVersion != trimBlanks(manifest.latestVersion) ||
      manifest.latestVersion.find_first_of(" \t\n\r\v\f") != std::string::npos) {
    throw std::invalid_argument("latestVersion is not a trimmed version text");
  }
  manifest.minimumVersion = text(document, "minimumVersion");
  manifest.downloadUrlJa = text(document, "downloadUrlJa");
  manifest.downloadUrlEn = text(document, "downloadUrlEn");
  manifest.releaseNotesJa = text(document, "releaseNotesJa");
  manifest.releaseNotesEn = text(document, "releaseNotesEn");
  const json& mandatory = required(document, "mandatory");
  if (!mandatory.is_boolean()) throw std::invalid_argument("mandatory is not a Boolean");
  manifest.mandatory = mandatory.get<bool>();
  manifest.releaseDate = optionalText(document, "releaseDate");
  manifest.sha256 = optionalText(document, "sha256");
  return manifest;
}

// Accepts blanks around the text and a single leading "v", then needs digits between all dots.
// "1..2", "1." and an empty text each produce an empty piece and are refused.
std::optional<ProductVersion> ProductVersion::parse(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  ProductVersion version;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('.', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first character that is not a digit, so "2-beta" leaves a rest and
    // is refused. A number too large for 64 bits sets the error. The sign check is needed because
    // from_chars accepts a minus.
    if (error != std::errc() || rest != piece.data() + piece.size() || piece.front() == '-' || piece.front() == '+') {
      return std::nullopt;
    }
    version.components_.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (version.components_.size() > 1 && version.components_.back() == 0) version.components_.pop_back();
  // Trailing zeros are gone by now, so the defaulted equality agrees with operator<: "1.2.0" and
  // "1.2" hold the same components. One component is kept, so "0.0" becomes 0.
  return version;
}

// Compares numbers from left to right, so 1.9 comes before 1.10, and 1.2 before 1.2.1 because its
// third component counts as 0.
bool ProductVersion::operator<(const ProductVersion& other) const {
  const std::size_t length = std::max(components_.size(), other.components_.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t mine = i < components_.size() ? components_[i] : 0;
    const std::int64_t theirs = i < other.components_.size() ? other.components_[i] : 0;
    if (mine != theirs) return mine < theirs;
  }
  return false;
}

}  // namespace morve::app
