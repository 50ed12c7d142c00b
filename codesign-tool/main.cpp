// morve-codesign: signs the code manifest of a development build
// (runCodesignTool).
#include <string_view>
#include <vector>

#include "codesign-tool/codesign.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return morve::runCodesignTool(arguments);
}
