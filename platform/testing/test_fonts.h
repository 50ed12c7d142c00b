// The fonts a test program draws with: the build's own fontconfig
// configuration (cmake/fonts/test_fonts.cmake), so a picture does not change
// with the font packages of the machine it runs on. Called before the first
// text is drawn and before any program that draws is started (they inherit
// it).
#pragma once

#include <cstdlib>

namespace morve::testing {

inline void useTheBuildsFonts() {
#ifdef MORVE_TEST_FONTCONFIG_FILE
  ::setenv("FONTCONFIG_FILE", MORVE_TEST_FONTCONFIG_FILE, 1);
#endif
}

}  // namespace morve::testing
