// Every program of the product answers "--help" with its usage and
// "--version" with the product's version. Where its command line leaves
// room, on standard output with status 0; where the command line is fixed,
// it still refuses both with its usage status and says why on standard
// error; Tozzle, whose 0 means "the user agreed", ends them with a status of
// their own.
#include "program-help/program_help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/program_run.h"

namespace morve {
namespace {

struct Program {
  const char* name;
  const char* path;
  std::vector<std::string> before;  // arguments before the asked option ("append")
  int status;                       // for --help, -h and --version
  bool onStandardError;             // the command line is fixed
  const char* usage;                // how its help begins
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all{
      {"Marnock", MORVE_TEST_MARNOCK, {}, 0, false, "usage: Marnock --source DIR"},
      {"Tarrow", MORVE_TEST_TARROW, {}, 0, false, "usage: Tarrow BUNDLE-FOLDER SESSION-FOLDER"},
      {"Yarrel", MORVE_TEST_YARREL, {}, 0, false, "usage: Yarrel FOLDER\n"},
      {"Ombrin", MORVE_TEST_OMBRIN, {}, 0, false, "usage: Ombrin REQUEST-FILE\n"},
      {"Sabrette", MORVE_TEST_SABRETTE, {}, 0, false, "usage: Sabrette REQUEST-FILE\n"},
      {"Klevin", MORVE_TEST_KLEVIN, {}, 64, true, "usage: Klevin\n"},
      {"Ambrel", MORVE_TEST_AMBREL, {}, 0, false, "usage: Ambrel\n"},
      {"morve-codesign", MORVE_TEST_CODESIGN, {}, 0, false, "usage: morve-codesign --private-key FILE"},
      {"Tozzle", MORVE_TEST_TOZZLE, {}, 3, false, "usage: Tozzle DETAIL-TEXT\n"},
      {"Pellory", MORVE_TEST_PELLORY, {}, 64, true, "usage: Pellory --operation-record\n"},
      {"Nottle", MORVE_TEST_NOTTLE, {}, 64, true, "usage: Nottle STEP ARGUMENT...\n"},
      {"Quenlow", MORVE_TEST_QUENLOW, {}, 2, true, "usage: Quenlow --xpc-service\n"},
      {"Riskal", MORVE_TEST_RISKAL, {}, 3, true, "usage: Riskal BODY-LENGTH TIMEOUT-MILLISECONDS\n"},
      {"Hathel", MORVE_TEST_HATHEL, {}, 2, true, "usage: Hathel CONFIGURATION-FILE\n"},
      {"Corvath", MORVE_TEST_CORVATH, {}, 1, true, "usage: Corvath COMMAND-OPTION [ARGUMENT...]\n"},
      {"Tessmoor", MORVE_TEST_TESSMOOR, {}, 1, true, "usage: Tessmoor --qualify-read-only|"},
      {"Falvane", MORVE_TEST_FALVANE, {}, 79, true, "usage: Falvane --v2-carrier --operation UUID"},
      {"Drisk", MORVE_TEST_DRISK, {}, 79, true, "usage: Drisk --v2-carrier --operation UUID"},
      {"morve-authopen", MORVE_TEST_AUTHOPEN, {}, 1, true, "usage: morve-authopen -stdoutpipe -extauth -o FLAGS"},
      {"Vindle", MORVE_TEST_VINDLE, {}, 78, true, "usage: Vindle --describe\n"},
      {"Gorrin", MORVE_TEST_GORRIN, {}, 78, true, "usage: Gorrin --describe\n"},
  };
  return all;
}

std::string versionLine(const char* name) { return std::string(name) + " " + MORVE_TEST_VERSION + "\n"; }

TEST(ProgramHelp, EveryProgramAnswersHelpWithItsUsageAndNeverWithAConsentStatus) {
  for (const Program& program : programs()) {
    for (const char* asked : {"--help", "-h"}) {
      std::vector<std::string> arguments = program.before;
      arguments.push_back(asked);
      const testing::ProgramRun run = testing::runProgram(program.path, arguments);
      const std::string& text = program.onStandardError ? run.err : run.out;
      const std::string& other = program.onStandardError ? run.out : run.err;
      EXPECT_EQ(run.status, program.status) << program.name << " " << asked << "\n" << run.out << run.err;
      EXPECT_EQ(text.rfind(program.usage, 0), 0U) << program.name << " " << asked << "\n" << text;
      EXPECT_TRUE(text.ends_with("\n" + versionLine(program.name))) << program.name << " " << asked << "\n" << text;
      EXPECT_EQ(other, "") << program.name << " " << asked;
    }
  }
}

TEST(ProgramHelp, EveryProgramAnswersVersionWithTheProductsVersion) {
  std::vector<Program> asked = programs();
  // Marnock's append mode answers its own --help, and --version as Marnock.
  asked.push_back({"Marnock", MORVE_TEST_MARNOCK, {"append"}, 0, false, ""});
  for (const Program& program : asked) {
    std::vector<std::string> arguments = program.before;
    arguments.push_back("--version");
    const testing::ProgramRun run = testing::runProgram(program.path, arguments);
    EXPECT_EQ(run.status, program.status) << program.name << "\n" << run.out << run.err;
    EXPECT_EQ(program.onStandardError ? run.err : run.out, versionLine(program.name)) << program.name;
    EXPECT_EQ(program.onStandardError ? run.out : run.err, "") << program.name;
  }
}

// The help or the version is the whole command line: with anything beside
// it, each program reads its command line as it always has.
TEST(ProgramHelp, AnswersOnlyASoleHelpOrVersion) {
  const ProgramHelp program{.name = "Program", .usage = "usage: Program\n"};
  const char* asked[] = {"Program", "--help", "x"};
  EXPECT_EQ(answerHelpOrVersion(3, asked, program), std::nullopt);
  const char* other[] = {"Program", "--helpful"};
  EXPECT_EQ(answerHelpOrVersion(2, other, program), std::nullopt);
  const char* help[] = {"Program", "--help"};
  EXPECT_EQ(answerVersion(2, help, "Program"), std::nullopt) << "a mode that answers its own help";
  EXPECT_EQ(std::string(productVersion()), MORVE_TEST_VERSION);
}

}  // namespace
}  // namespace morve
