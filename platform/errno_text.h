// How the platform layer writes an errno in its error texts.
#pragma once

#include <string>

namespace morve {

// "ENOENT (No such file or directory)"; an errno without a name is
// "errno <number> (<description>)".
std::string errnoDescription(int error);

}  // namespace morve
