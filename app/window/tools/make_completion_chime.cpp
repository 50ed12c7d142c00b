// Writes the completion chime's AIFF file at build time, so that the sound
// the application ships is made from our own code.
#include <fstream>
#include <iostream>

#include "app/window/completion_chime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_completion_chime <output.aiff>\n";
    return 64;
  }
  const std::string bytes = morve::app::window::completionChimeAiff();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "make_completion_chime: cannot write " << argv[1] << '\n';
    return 73;
  }
  return 0;
}
