// Sabrette's request, budget and pass-line rules, and the program's
// refusals before anything is authorized: run as root, a wrong command
// line, an unreadable or malformed request, a token that would add a boot
// parameter and a cancel file present at the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "append-inspector/inspector.h"
#include "platform/canonical_json.h"
#include "platform/testing/privileged.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"

namespace morve::sabrette {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Holds the seven required fields and the optional serial and generation, but no cancelPath. Tests
// copy it and change the one thing they are about.
Json fullRequest() {
  return Json{{"bsd", "sdb"},          {"token", "ALPHA_0123456789ab"}, {"serial", "s"}, {"generation", "g"},
              {"capacity", 67108864},  {"kernel", "/k"},                {"initrd", "/i"}, {"source", "/s"},
              {"control", "/c"}};
}

TEST(AppendInspectorRequest, ReadsEveryFieldAndLeavesOutTheOptionalOnesMissing) {
  Json json = fullRequest();
  json["cancelPath"] = "/tmp/cancel.req";
  // A member the request does not know must not make the parse fail.
  json["extra"] = 1;
  const AppendInspectionRequest request = parseRequest(json.dump());
  EXPECT_EQ(request.wholeDisk, "sdb");
  EXPECT_EQ(request.token, "ALPHA_0123456789ab");
  EXPECT_EQ(request.cancelPath, "/tmp/cancel.req");
  EXPECT_EQ(request.capacity, 67108864u);
  EXPECT_EQ(request.control, "/c");

  // All three optional fields go at once, so the request that remains is the smallest one
  // accepted.
  for (const char* key : {"cancelPath", "serial", "generation"}) json.erase(key);
  const AppendInspectionRequest loose = parseRequest(json.dump());
  EXPECT_FALSE(loose.cancelPath);
  EXPECT_FALSE(loose.serial);
  EXPECT_FALSE(loose.generation);

  json = fullRequest();
  // This is 2^64 - 1, the largest capacity the field can hold. Reading it through a signed integer
  // or a double would change it.
  json["capacity"] = 18446744073709551615ull;
  EXPECT_EQ(parseRequest(json.dump()).capacity, 18446744073709551615ull);
}

TEST(AppendInspectorRequest, RefusesAnythingButAnObjectWithEveryRequiredFieldOfItsType) {
  struct Case {
    std::string what;
    std::string document;
  };
  // These three are wrong as whole documents; the loops below put one fault at a time into an
  // otherwise full request.
  std::vector<Case> cases{{"an array", "[1]"}, {"a text", "\"sdb\""}, {"a member twice", R"({"bsd":"a","bsd":"b"})"}};
  for (const std::string key : {"bsd", "token", "capacity", "kernel", "initrd", "source", "control"}) {
    Json missing = fullRequest();
    missing.erase(key);
    cases.push_back({key + " missing", missing.dump()});
    Json mistyped = fullRequest();
    // Each field gets a value of the other kind: the numeric capacity becomes text, a text field
    // becomes the number 1. With the missing fields, seven names give fourteen cases.
    mistyped[key] = key == "capacity" ? Json("67108864") : Json(1);
    cases.push_back({key + " mistyped", mistyped.dump()});
  }
  // A capacity has to be a whole number that is not negative, so being a JSON number is not
  // enough: -1 and 1.5 are refused like null.
  for (const Json& capacity : {Json(-1), Json(1.5), Json(nullptr)}) {
    Json json = fullRequest();
    json["capacity"] = capacity;
    cases.push_back({"capacity " + capacity.dump(), json.dump()});
  }
  for (const Case& c : cases) {
    try {
      parseRequest(c.document);
      // Reached only when nothing was thrown. An exception of another type leaves the loop and
      // fails the test as well.
      ADD_FAILURE() << c.what << ": " << c.document;
    } catch (const ProbeError& error) {
      // The failure line says the case; what is wrong goes in the detail.
      EXPECT_EQ(error.code(), ProbeErrorCode::arguments) << c.what;
      EXPECT_STREQ(error.what(), "arguments") << c.what;
      EXPECT_TRUE(error.detail().starts_with("append inspection request: ")) << c.what << ": " << error.detail();
    }
  }
  // Text that is no JSON fails with the parser's own description.
  try {
    parseRequest("{\"bsd\":");
    ADD_FAILURE() << "no JSON";
  } catch (const ProbeError& error) {
    // A ProbeError would mean the text was read and then refused; unparsable text has to keep the
    // parser's own exception type.
    ADD_FAILURE() << "no JSON refused as " << error.what();
  } catch (const Json::parse_error& error) {
    EXPECT_TRUE(std::string(error.what()).find("parse error") != std::string::npos) << error.what();
  }
}

// The inspection reads a cancel path of another type as none, and a digest
// of another type as one that matches no drive: neither refuses the request.
TEST(AppendInspectorRequest, ReadsAMistypedCancelPathOrDigestAsAbsent) {
  for (const std::string key : {"cancelPath", "serial", "generation"}) {
    Json json = fullRequest();
    // fullRequest has no cancelPath, so one is set first; in the turn for cancelPath the next line
    // overwrites it with the number.
    json["cancelPath"] = "/tmp/cancel.req";
    json[key] = 5;
    const AppendInspectionRequest request = parseRequest(json.dump());
    // Only the mistyped field may go missing; the other two have to keep their values.
    EXPECT_EQ(request.cancelPath.has_value(), key != "cancelPath") << key;
    EXPECT_EQ(request.serial.has_value(), key != "serial") << key;
    EXPECT_EQ(request.generation.has_value(), key != "generation") << key;
  }
}

TEST(AppendInspectorBudget, IsThreeHundredSecondsPlusOnePer16MiBUpToEightHours) {
  EXPECT_EQ(appendReadBudgetSeconds(0), 300.0);
  // 16777216 bytes are exactly 16 MiB, which adds one second to the base of 300.
  EXPECT_EQ(appendReadBudgetSeconds(16'777'216), 301.0);
  // 32 GiB hold 2048 pieces of 16 MiB, so 300 + 2048 = 2348 seconds.
  EXPECT_EQ(appendReadBudgetSeconds(34'359'738'368ull), 2'348.0);
  // The size that just reaches the limit: 28500 pieces of 16 MiB, and 300 + 28500 = 28800 seconds,
  // which is eight hours.
  EXPECT_EQ(appendReadBudgetSeconds(478'150'656'000ull), 28'800.0);
  EXPECT_EQ(appendReadBudgetSeconds(1'000'000'000'000ull), 28'800.0);
  // Arithmetic that added to the byte count before dividing would wrap here and give a short
  // budget instead of the limit.
  EXPECT_EQ(appendReadBudgetSeconds(UINT64_MAX), 28'800.0);
}

TEST(AppendInspectorPassLine, CountsOnlyAsALineOfItsOwn) {
  struct Case {
    const char* what;
    std::string console;
    bool passes;
  };
  // A line may end in a newline, in a carriage return and newline, or at the end of the console.
  // The refused cases show that the text has to fill its line from the first byte to the last:
  // "RESULT=PASSED" holds the whole pass text and still does not count.
  for (const Case& c : std::vector<Case>{
           {"its own line", "boot\nNATIVE_APPEND_EVENT RESULT=PASS\nMORVE_GUEST_TIMING step=end\n", true},
           {"a console's carriage return", "boot\r\nNATIVE_APPEND_EVENT RESULT=PASS\r\n", true},
           {"the last bytes without a newline", "boot\nNATIVE_APPEND_EVENT RESULT=PASS", true},
           {"the first line", "NATIVE_APPEND_EVENT RESULT=PASS\n", true},
           {"a failure", "NATIVE_APPEND_EVENT RESULT=FAIL\n", false},
           {"an echoed file name", "listing Show_FTR/NATIVE_APPEND_EVENT RESULT=PASS.xml\n", false},
           {"inside a longer line", "x NATIVE_APPEND_EVENT RESULT=PASS y\n", false},
           {"followed by more text", "NATIVE_APPEND_EVENT RESULT=PASSED\n", false},
           {"a blank before it", " NATIVE_APPEND_EVENT RESULT=PASS\n", false},
           {"nothing", "", false},
       }) {
    EXPECT_EQ(holdsPassLine(bytesOf(c.console)), c.passes) << c.what;
  }
}

// The name is fixed, so a second call in the same folder replaces the first request. Mode 0644
// lets the user nobody read a file that root wrote.
std::string writeRequest(const fs::path& folder, const Json& request) {
  const fs::path path = folder / "request.json";
  testing::TemporarySystemRoot::writeFile(path, request.dump(), 0644);
  return path.string();
}

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Sabrette run as the user nobody.
testing::ProgramRun asNobody(std::vector<std::string> arguments) {
  // --clear-groups drops the supplementary groups of the calling root, through which the program
  // could otherwise still reach files or devices. setpriv replaces itself with the program, so the
  // status seen is Sabrette's own.
  std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", MORVE_TEST_SABRETTE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return testing::runProgram(kSetpriv, words);
}

// Only root may switch to another user, and the refusal of root can be shown only from a root
// process.
bool canRunAsNobody() { return ::getuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

TEST(AppendInspectorProgram, AnswersHelpWithItsUsageOnStandardOutput) {
  for (const char* asked : {"--help", "-h"}) {
    // Runs as whoever runs the tests, so help has to be answered to root too.
    const testing::ProgramRun run = testing::runProgram(MORVE_TEST_SABRETTE, {asked});
    EXPECT_EQ(run.status, 0) << asked;
    EXPECT_EQ(run.out.rfind("usage: Sabrette REQUEST-FILE\n", 0), 0U) << run.out;
    EXPECT_EQ(run.err, "") << asked;
  }
}

TEST(AppendInspectorProgram, RefusesARootUserAndAWrongCommandLineWithNothingOnStandardOutput) {
  if (!canRunAsNobody()) MORVE_SKIP_PRIVILEGED() << "needs root and setpriv to run the program as root and as nobody";
  // The folder is then opened to others, because the runs as nobody have to reach the request
  // inside it.
  const testing::TemporaryFolder folder("sabrette-args");
  ::chmod(folder.path().c_str(), 0755);
  const std::string request = writeRequest(folder.path(), fullRequest());
  struct Case {
    const char* what;
    testing::ProgramRun run;
  };
  // The three programs run while this table is built; the loop only judges what they left.
  for (const Case& c : std::vector<Case>{{"run as root", testing::runProgram(MORVE_TEST_SABRETTE, {request})},
                                         {"no argument", asNobody({})},
                                         {"two arguments", asNobody({request, request})}}) {
    EXPECT_EQ(c.run.status, 1) << c.what;
    EXPECT_EQ(c.run.out, "") << c.what;
    EXPECT_EQ(c.run.err, "APPEND_READ_FAILED arguments\n") << c.what;
  }
}

TEST(AppendInspectorProgram, NamesAnUnreadableOrMalformedRequestAndStopsAtACancelFileBeforeTheDrive) {
  if (!canRunAsNobody()) MORVE_SKIP_PRIVILEGED() << "needs root and setpriv to run the program as nobody";
  const testing::TemporaryFolder folder("sabrette-request");
  ::chmod(folder.path().c_str(), 0755);

  const testing::ProgramRun missing = asNobody({(folder.path() / "absent.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("APPEND_READ_FAILED cannot open the request file")) << missing.err;

  testing::TemporarySystemRoot::writeFile(folder.path() / "broken.json", "{\"bsd\":", 0644);
  const testing::ProgramRun broken = asNobody({(folder.path() / "broken.json").string()});
  EXPECT_EQ(broken.status, 1);
  // The first newline has to be the last byte, so a parser description spread over several lines
  // would fail here.
  EXPECT_TRUE(broken.err.starts_with("APPEND_READ_FAILED ") && broken.err.find("parse error") != std::string::npos &&
              broken.err.ends_with("\n") && broken.err.find('\n') == broken.err.size() - 1)
      << "one line with the parser's description: " << broken.err;

  // A request missing a member is the caller's argument, said as the case.
  Json partial = fullRequest();
  partial.erase("kernel");
  const testing::ProgramRun incomplete = asNobody({writeRequest(folder.path(), partial)});
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err, "APPEND_READ_FAILED arguments\n");

  Json injected = fullRequest();
  // If the blank were let through, the guest's command line would hold morve.mode=write as a
  // parameter of its own beside morve.mode=verify.
  injected["token"] = "ALPHA_1 morve.mode=write";
  const testing::ProgramRun extraParameter = asNobody({writeRequest(folder.path(), injected)});
  EXPECT_EQ(extraParameter.err, "APPEND_READ_FAILED arguments\n") << "the token goes onto the guest's command line";

  // The request names the stick sdb, which this machine need not have: the
  // cancel comes first.
  Json cancelled = fullRequest();
  cancelled["cancelPath"] = (folder.path() / "cancel.req").string();
  // An empty file is enough: that the path exists is the request to cancel, not what it holds.
  testing::TemporarySystemRoot::writeFile(folder.path() / "cancel.req", "", 0644);
  const testing::ProgramRun run = asNobody({writeRequest(folder.path(), cancelled)});
  EXPECT_EQ(run.status, 1);
  // Not even the line that opens the authorization is printed, so the run ended before the user
  // could be asked.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "APPEND_READ_FAILED cancelled\n");
}

}  // namespace
}  // namespace morve::sabrette
