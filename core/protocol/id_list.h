// A list of operation identifiers as the append's line protocols carry it
// in one field: the identifiers joined by commas, none empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

inline std::string joinedIds(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
  return joined;
}

// The identifiers of `field`; nothing when it is empty or any of them is.
inline std::optional<std::vector<std::string>> idsOf(std::string_view field) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = field.find(',', start);
    const std::string_view id = field.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (id.empty()) return std::nullopt;
    ids.emplace_back(id);
    if (comma == std::string_view::npos) return ids;
    start = comma + 1;
  }
}

// The identifiers of the optional word "<prefix><ids>" at `words[next]`,
// moving `next` past it when it is there: none when it is not, nothing when
// its identifiers are out of form.
inline std::optional<std::vector<std::string>> optionalIds(const std::vector<std::string_view>& words,
                                                           std::size_t& next, std::string_view prefix) {
  if (next >= words.size() || !words[next].starts_with(prefix)) return std::vector<std::string>{};
  return idsOf(words[next++].substr(prefix.size()));
}

}  // namespace morve
