// morve-codesign: signs the code manifest of a development build
// (runCodesignTool).
#include <string_view>
#include <vector>

#include "codesign-tool/codesign.h"
#include "program-help/program_help.h"

int main(int argc, char** argv) {
  if (const auto answered =
          morve::answerHelpOrVersion(argc, argv, {.name = "morve-codesign", .usage = morve::codesignUsage()})) {
    return *answered;
  }
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return morve::runCodesignTool(arguments);
}
