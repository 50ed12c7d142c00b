// The fixed bounds and name order of a source inventory (the walk itself is
// V2DCPSourceClassification::entries, in dcp_classification.h; both are
// defined in dcp_classification_entries.cpp). Callers that compare an
// inventory with a frozen listing use the same order from here.
#pragma once

#include <cstddef>
#include <string_view>

namespace morve {

// An inventory refuses the entry that would be listed after this many.
inline constexpr std::size_t kSourceInventoryMaxEntries = 100000;

// A folder whose relative path has more components than this is refused when
// the walk enters it.
inline constexpr std::size_t kSourceInventoryMaxDepth = 64;

// True when the entry name `a` is listed before `b` inside one folder: by the
// bytes of their NFC forms, and, for names equal once composed (a folder may
// hold both spellings), by their own bytes, so the order is total. Both names
// must be valid UTF-8 (the inventory refuses any other name before sorting).
bool precedesInSourceOrder(std::string_view a, std::string_view b);

}  // namespace morve
