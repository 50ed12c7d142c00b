// The append guest's reader of the DCP identifiers in the documents already
// on the drive (an ASSETMAP, a CPL, a PKL: anyone's files), which the host
// checks the new DCP's identifiers against. Whatever a document holds, each
// identifier read is "urn:uuid:" and 36 lower-case hexadecimal digits or
// hyphens, found at that place of the text in any case, in order, none
// overlapping the one before; and a document name is an identifier document
// only by its fixed names and patterns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "guest/program/append_lines.h"

namespace {

using morve::fuzz::require;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view text, std::string_view lowered) {
  return text.size() == lowered.size() &&
         std::equal(text.begin(), text.end(), lowered.begin(), [](char a, char b) { return lower(a) == b; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t after = 0;
  for (const std::string& identifier : morve::guest::append::dcpIdentifiers(text)) {
    require(identifier.size() == 45 && identifier.starts_with("urn:uuid:"));
    require(identifier.find_first_not_of("0123456789abcdef-", 9) == std::string::npos);
    std::size_t at = after;
    while (at + 45 <= text.size() && !sameIgnoringCase(text.substr(at, 45), identifier)) ++at;
    require(at + 45 <= text.size());
    after = at + 45;
  }
  if (morve::guest::append::identifierDocument(text)) {
    require(text == "ASSETMAP" || text == "ASSETMAP.xml" ||
            ((text.starts_with("CPL_") || text.starts_with("PKL_")) && text.ends_with(".xml")));
  }
  return 0;
}
