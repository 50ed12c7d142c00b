// morve-make-dcp: writes the demonstration's SMPTE package.
//   morve-make-dcp --out FOLDER --title TEXT --picture-bytes N --sound-bytes N
// Prints the folder and its size in bytes; status 64 for a wrong command
// line, 1 when the package cannot be written.
#include <iostream>
#include <string>

#include "platform/canonical_json.h"
#include "scripts/demo-program/dcp_generator.h"

int main(int argc, char** argv) {
  std::string out, title;
  std::optional<std::uint64_t> picture, sound;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--out") out = value;
    else if (option == "--title") title = value;
    else if (option == "--picture-bytes") picture = morve::parseStrictDecimal(value);
    else if (option == "--sound-bytes") sound = morve::parseStrictDecimal(value);
    else out.clear(), i = argc;
  }
  if (argc % 2 == 0 || out.empty() || title.empty() || !picture || !sound) {
    std::cerr << "usage: morve-make-dcp --out FOLDER --title TEXT --picture-bytes N --sound-bytes N\n";
    return 64;
  }
  try {
    const morve::demo::GeneratedDcp dcp = morve::demo::generateSmpteDcp(out, title, *picture, *sound);
    std::cout << dcp.folder.string() << " " << dcp.bytes << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "MORVE_MAKE_DCP_FAIL " << error.what() << "\n";
    return 1;
  }
}
