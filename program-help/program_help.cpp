#include "program-help/program_help.h"

#include <cstdio>
#include <string>

#ifndef MORVE_APP_VERSION
#error "MORVE_APP_VERSION is the application's version (CMakeLists.txt)"
#endif
#ifndef MORVE_PRODUCT_BUILD
#error "MORVE_PRODUCT_BUILD is the product's build (CMakeLists.txt)"
#endif

namespace morve {

std::string_view productVersion() { return MORVE_APP_VERSION " (build " MORVE_PRODUCT_BUILD ")"; }
std::string_view appVersion() { return MORVE_APP_VERSION; }
std::string_view productBuild() { return MORVE_PRODUCT_BUILD; }

namespace {

// The one argument after the program path, if there is exactly one.
std::optional<std::string_view> soleArgument(int argc, const char* const* argv) {
  if (argc != 2 || argv == nullptr || argv[1] == nullptr) return std::nullopt;
  return std::string_view(argv[1]);
}

}  // namespace

std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, const ProgramHelp& help) {
  const std::optional<std::string_view> asked = soleArgument(argc, argv);
  if (!asked) return std::nullopt;
  const bool helpAsked = asked == "--help" || asked == "-h";
  if (!helpAsked && asked != "--version") return std::nullopt;
  std::string text;
  if (helpAsked) text.append(help.usage);
  text.append(help.name).append(" ").append(productVersion()).append("\n");
  std::FILE* const out = help.commandLineFixed ? stderr : stdout;
  const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
  // A help that could not be written on a stream that lets it say so is a
  // failure; the fixed status stays what it is.
  if (!written && help.status == 0) return 74;
  return help.status;
}

std::optional<int> answerVersion(int argc, const char* const* argv, std::string_view name) {
  if (soleArgument(argc, argv) != "--version") return std::nullopt;
  return answerHelpOrVersion(argc, argv, {.name = name, .usage = {}});
}

}  // namespace morve
