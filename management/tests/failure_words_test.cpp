// What the management tools say when a step fails: a sentence for the
// person, the code for the machine.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>

#include "management/failure_words.h"
#include "management/management_code.h"
#include "management/package_removal.h"
#include "management/product_manifest.h"

namespace morve::management::testing {
namespace {

// Every failure a person meets says in a sentence what stopped and what to
// do; the code stays the last line for the program that reads it.
TEST(FailureWords, EachCodeIsASentenceThatSaysWhatToDo) {
  const std::regex bareCode("[A-Z0-9_]+");
  const std::regex advice("try again|run it|reinstall|log in|let it finish");
  for (const char* code : {"NATIVE_RETIREMENT_NOT_CONFIRMED", "CODE_REQUIREMENT", "STAGING_ANCESTOR_TYPE",
                           "LOGGED_IN_USER_REQUIRED", "SERVICE_STOP_FAILED", "SERVICE_STILL_PRESENT",
                           "FIXED_OPERATION_ONLY", "NODE_REMOVE_13", "USER_CLEANUP_FAILED_USER_HOME_OWNER",
                           "A_STEP_NOBODY_NAMED"}) {
    const std::string sentence = codeSentence(std::string_view(code));
    EXPECT_FALSE(std::regex_match(sentence, bareCode)) << code;
    EXPECT_NE(sentence.find(": "), std::string::npos) << code << ": what stopped, then what to do: " << sentence;
    EXPECT_TRUE(std::regex_search(sentence, advice)) << code << ": " << sentence;
  }
  // A code's sentence is its own; a stem matches only an errno after it.
  EXPECT_NE(codeSentence("CODE_REQUIREMENT"), codeSentence("LOGGED_IN_USER_REQUIRED"));
  EXPECT_EQ(codeSentence("NODE_REMOVE_13"), codeSentence("NODE_REMOVE_2"));
  EXPECT_NE(codeSentence("NODE_REMOVE_X"), codeSentence("NODE_REMOVE_2"));
  EXPECT_NE(codeSentence("A_STEP_NOBODY_NAMED").find("A_STEP_NOBODY_NAMED"), std::string::npos);
  EXPECT_NE(codeSentence("CODE_REQUIREMENT").find("apt-get install --reinstall qel-dcp-morve"), std::string::npos);
  // A failure that names its own cause says that instead.
  EXPECT_EQ(failureSentence(ManagementError("SERVICE_STOP_FAILED", "the daemon ... try again")),
            "the daemon ... try again");
  EXPECT_EQ(failureSentence(ManagementError("SERVICE_STOP_FAILED")), codeSentence("SERVICE_STOP_FAILED"));
}

// Every code has words of its own, so a code added without them, or a row
// of words put under another code, fails here: no sentence is the general
// one, none is another code's, and each reads the way a person acts on.
TEST(FailureWords, EveryCodeHasASentenceOfItsOwn) {
  const std::string general = codeSentence(std::string_view("A_STEP_NOBODY_NAMED"));
  const std::regex advice("try again|run it|reinstall|log in|let it finish|with sudo|--help|run the installed one");
  std::map<std::string, std::string_view> seen;
  for (const CodeFacts& row : kManagementCodes) {
    const std::string sentence = codeSentence(row.code);
    EXPECT_EQ(sentence.find("A_STEP_NOBODY_NAMED"), std::string::npos) << row.text;
    EXPECT_EQ(sentence.find("the step "), std::string::npos) << row.text << " has only the general sentence";
    EXPECT_NE(sentence.find(": "), std::string::npos) << row.text << ": what stopped, then what to do: " << sentence;
    EXPECT_TRUE(std::regex_search(sentence, advice)) << row.text << ": " << sentence;
    const auto [place, added] = seen.emplace(sentence, row.text);
    EXPECT_TRUE(added) << row.text << " says what " << place->second << " says: " << sentence;
    // The printed text reads back as the same code, a stem with what
    // continues it.
    const std::string printed = std::string(row.text) + (row.form == CodeForm::errorNumber ? "13"
                                                         : row.form == CodeForm::named   ? "PICTURE"
                                                                                         : "");
    EXPECT_EQ(codeOf(printed), row.code) << printed;
    EXPECT_EQ(codeSentence(std::string_view(printed)), sentence) << printed;
  }
  // The failure a person meets most often tells what it is about.
  EXPECT_NE(codeSentence(ManagementCode::codeManifestPublish).find("code manifest"), std::string::npos);
  EXPECT_NE(codeSentence(ManagementCode::morveOrNativeProcessRunning).find("another user's session"), std::string::npos);
  EXPECT_NE(codeSentence(ManagementCode::stagingPayloadMissing).find(
                std::string(ProductManifest::stagingPrefix.substr(0, ProductManifest::stagingPrefix.size() - 1))),
            std::string::npos);
  // A stem without what continues it, or continued by the wrong kind, is no
  // code.
  EXPECT_EQ(codeOf("NODE_REMOVE_"), std::nullopt);
  EXPECT_EQ(codeOf("NODE_REMOVE_X"), std::nullopt);
  EXPECT_EQ(codeOf("USER_CLEANUP_FAILED_USER_HOME_OWNER"), ManagementCode::userCleanupFailedWith);
  // The error keeps the code it was made with and prints its whole text.
  const ManagementError removal = errnoError("NODE_REMOVE_", 13);
  EXPECT_EQ(removal.codeId(), ManagementCode::nodeRemove);
  EXPECT_STREQ(removal.code(), "NODE_REMOVE_13");
  EXPECT_EQ(failureSentence(removal), codeSentence(ManagementCode::nodeRemove));
}

// dpkg's framing is left out of what a failed package removal said: the
// scripts' own sentence stays, the code that closes it does not.
TEST(FailureWords, APackageRemovalThatFailedSaysWhatItsScriptSaid) {
  const CommandResult removal{
      1, "",
      "the daemon Quenlow runs (process 41) and may hold a job: stop it and try again\n"
      "NATIVE_RETIREMENT_NEEDS_CONSOLE_USER\n"
      "dpkg: error processing package qel-dcp-morve (--remove):\n"
      " installed qel-dcp-morve package pre-removal script subprocess returned error exit status 78\n"
      "Errors were encountered while processing:\n"
      " qel-dcp-morve\n"};
  EXPECT_EQ(packageRemovalFailure(removal),
            "the package manager could not remove the package qel-dcp-morve (the daemon Quenlow runs (process 41) "
            "and may hold a job: stop it and try again), so the product stays installed: do what it says, then try "
            "again (or run dpkg --remove qel-dcp-morve as root to see its whole answer)");
  EXPECT_NE(packageRemovalFailure(CommandResult{2, "", ""}).find("dpkg ended with status 2"), std::string::npos);
  // dpkg refusing by itself is told in its own words.
  const CommandResult locked{2, "", "dpkg: error: dpkg frontend lock was locked by another process with pid 7\n"};
  EXPECT_NE(packageRemovalFailure(locked).find("(dpkg says: dpkg frontend lock was locked by another process with pid 7)"),
            std::string::npos)
      << packageRemovalFailure(locked);
}

}  // namespace
}  // namespace morve::management::testing
