// What every program answers to "--help" and "--version" before it reads
// its own command line: its usage and the product's version. A program
// whose command line leaves room for the two answers them on standard
// output with its own status (0 for most); one whose command line is fixed
// keeps refusing them with its usage status and says why on standard error.
#pragma once

#include <optional>
#include <string_view>

namespace morve {

// The product's version as every program and report names it: the
// application's version and the product's build, "2.0.0 (build
// 2026110902r1)"; the same settings the bundle's Info.plist and the product
// manifest are written from.
std::string_view productVersion();
// Its two parts, as the reports name them: "2.0.0" and "2026110902r1".
std::string_view appVersion();
std::string_view productBuild();

struct ProgramHelp {
  // The program's name, "Pellory".
  std::string_view name;
  // What it does and its usage, each line ending in a line feed.
  std::string_view usage;
  // The status "--help" and "--version" end with: 0 where the program's
  // command line leaves room for them; its usage status where the command
  // line is fixed (and then the text goes to standard error), or a status of
  // its own where 0 would mean something else (a confirmation's "start").
  int status = 0;
  bool commandLineFixed = false;
};

// When the arguments after the program path are exactly "--help" (or "-h")
// or "--version": writes the usage and the version line ("<name> <version>"),
// or the version line alone, and returns `help.status`; nullopt otherwise,
// and nothing is written.
std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, const ProgramHelp& help);

// The same for "--version" alone, on standard output with status 0, where a
// mode of a program answers its own "--help" ("Marnock append").
std::optional<int> answerVersion(int argc, const char* const* argv, std::string_view name);

}  // namespace morve
