// Hathel, the source reader (source_session.h).
#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "source-reader/source_session.h"

namespace {

// Its command line is fixed (one configuration path): "--help" and
// "--version" are refused as a wrong start is, with their answer; a
// configuration file of either name is reached as "./--help".
constexpr std::string_view kHelp =
    "usage: Hathel CONFIGURATION-FILE\n"
    "The source reader: holds one DCP source (a USB disk or an owned image file)\n"
    "open read-only for one preparation session, as the configuration file says,\n"
    "and answers its caller's requests as JSON lines. The preparation runner\n"
    "starts it; a person does not.\n"
    "Status: 0 the session ended, 2 a refused start (--help and --version too).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered =
          morve::answerHelpOrVersion(argc, argv, {.name = "Hathel", .usage = kHelp, .status = 2, .commandLineFixed = true})) {
    return *answered;
  }
  return morve::hathel::runSession(std::vector<std::string>(argv, argv + argc));
}
