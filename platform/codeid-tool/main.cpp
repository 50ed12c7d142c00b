// morve-codesign: signs the code manifest of a development build.
// Exit status: 0 written, 1 failed, 64 bad command line.
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "platform/codeid-tool/codesign.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  try {
    morve::writeSignedCodeManifest(morve::parseCodesignArguments(arguments));
    return 0;
  } catch (const morve::CodesignError& error) {
    std::cerr << "morve-codesign: " << error.what() << "\n";
    if (error.code() == morve::CodesignErrorCode::invalidArguments) {
      std::cerr << morve::codesignUsage();
      return 64;
    }
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "morve-codesign: " << error.what() << "\n";
    return 1;
  }
}
