// Texts from outside cut to a number of user-perceived characters
// (grapheme clusters), never inside one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morve::app {

std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace morve::app
