// The guest's reader of a `dumpe2fs -h` listing of the drive, which the
// writer, the verifier and the append check the file system by: the
// labelled values ("Block count:" -> "3840"), a count among them, and a
// feature list in its comparable form. Whatever the listing holds, each
// label is the start of one of its lines up to and including the line's
// first colon, each value that line's rest without its blanks at either
// end, the first line of a label giving its value; a count is read only
// from plain decimal digits; and the sorted feature words are the
// listing's words.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "guest/program/runtime.h"
#include "platform/lines.h"

namespace {

using morve::fuzz::require;

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> values = morve::guest::superblockListing(listing);
  std::map<std::string, std::string> firstSaid;
  for (const std::string_view line : morve::splitLines(listing)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) firstSaid.emplace(std::string(line.substr(0, colon + 1)), line.substr(colon + 1));
  }
  require(values.size() == firstSaid.size());
  for (const auto& [label, value] : values) {
    require(!label.empty() && label.back() == ':' && label.find(':') == label.size() - 1);
    require(label.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    require(value.empty() || (!blank(value.front()) && !blank(value.back())));
    const auto said = firstSaid.find(label);
    require(said != firstSaid.end() && said->second.find(value) != std::string::npos);
    const std::optional<std::uint64_t> count = morve::guest::listedCount(values, label);
    if (count) require(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
  }
  // No label holds a line feed: a count of one is never given.
  require(!morve::guest::listedCount(values, "Block\ncount:"));
  const std::string words = morve::guest::sortedWords(listing);
  require(words.find('\n') == std::string::npos && words.find("  ") == std::string::npos);
  require(morve::guest::sortedWords(words) == words);
  return 0;
}
