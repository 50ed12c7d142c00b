// The report writer's commands and replies: each line as Marnock always
// wrote it and Pellory always answered, read back, and malformed lines
// refused.
#include "core/protocol/report_writer_command.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morve::ReportWriterCommand {
namespace {

// Commands built from this id can be accepted, because readInitialize refuses an operationId that
// is not in UUID form.
const std::string kOperation = "5f0c1a8e-3b7d-4c2a-9e61-2d4f8b0a7c13";

// The writers end their lines with a newline and the readers take them without it. A missing
// newline is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value;
// the last character is cut off either way.
std::string withoutLineEnd(const std::string& line) {
  EXPECT_TRUE(line.ends_with("\n")) << line;
  return line.substr(0, line.size() - 1);
}

TEST(ReportWriterCommand, EachCommandHasTodaysBytesAndReadsBack) {
  const Initialize initialize{.operationId = kOperation,
                              .source = "/media/dcp/A",
                              .output = "/work/out",
                              .manifest = "/work/M.json",
                              .bytes = 8192,
                              .targetName = "Stick",
                              .capacity = 1 << 30,
                              .filesystem = "ext3",
                              .wholeDisk = "sdb",
                              .mediaRegistryID = 7,
                              .usbRegistryID = 8,
                              .initialFilesystem = "unknown"};
  const std::string line = initializeLine(initialize);
  // Keys come out in alphabetical order, whatever the order of the struct's fields, and wholeDisk
  // travels as "bsd". The unset sourceStick, volumeLabel and executionPolicy leave no key. The
  // newline is an ordinary literal because a raw one would hold a backslash and an n.
  EXPECT_EQ(line,
            R"({"bsd":"sdb","bytes":8192,"capacity":1073741824,"command":"initialize","filesystem":"ext3",)"
            R"("initialFilesystem":"unknown","manifest":"/work/M.json","mediaRegistryID":7,)"
            R"("operationId":")" + kOperation + R"(","output":"/work/out","source":"/media/dcp/A",)"
            R"("targetName":"Stick","usbRegistryID":8})" "\n");
  const std::optional<Json> read = readLine(withoutLineEnd(line));
  ASSERT_TRUE(read);
  EXPECT_EQ(kindOf(read->at("command").get<std::string>()), Kind::initialize);
  EXPECT_EQ(readInitialize(*read), initialize);

  Initialize stick = initialize;
  stick.source = "/dev/sdd";
  stick.sourceStick = "sdd";
  EXPECT_EQ(readInitialize(*readLine(withoutLineEnd(initializeLine(stick)))), stick);
  // With these four facts reset, the command must read back with them still unset, not as empty
  // texts or zero ids.
  Initialize fixture = initialize;
  fixture.wholeDisk.reset();
  fixture.mediaRegistryID.reset();
  fixture.usbRegistryID.reset();
  fixture.initialFilesystem.reset();
  EXPECT_EQ(readInitialize(*readLine(withoutLineEnd(initializeLine(fixture)))), fixture) << "the fixture's facts";
  Initialize labelled = initialize;
  labelled.volumeLabel = "CINEMA";
  labelled.executionPolicy = "Parallel";
  EXPECT_EQ(readInitialize(*readLine(withoutLineEnd(initializeLine(labelled)))), labelled) << "label and policy";
  // Each pair has one wrong half: an empty label, a label of 65 characters, or a policy in lower
  // case. That one half refuses the whole command, not just its own member.
  for (const auto& [label, policy] : std::vector<std::pair<std::string, std::string>>{
           {"", "Serial"}, {std::string(65, 'L'), "Serial"}, {"CINEMA", "serial"}}) {
    Initialize wrong = initialize;
    wrong.volumeLabel = label;
    wrong.executionPolicy = policy;
    EXPECT_EQ(readInitialize(*readLine(withoutLineEnd(initializeLine(wrong)))), std::nullopt) << label << " " << policy;
  }

  // The word can differ from the enumerator's name: hostReturn travels as "return".
  const std::vector<std::pair<Kind, std::string>> stages{{Kind::format, "format"}, {Kind::copy, "copy"},
                                                         {Kind::verify, "verify"}, {Kind::hostReturn, "return"},
                                                         {Kind::cancel, "cancel"}};
  for (const auto& [kind, word] : stages) {
    EXPECT_EQ(stageLine(kind), R"({"command":")" + word + "\"}\n");
    EXPECT_EQ(kindOf(word), kind);
  }
  const Progress progress{Kind::verify, 4096, 8192};
  EXPECT_EQ(progressLine(progress), R"({"command":"progress","completedBytes":4096,"stage":"verify","totalBytes":8192})" "\n");
  EXPECT_EQ(readProgress(*readLine(withoutLineEnd(progressLine(progress)))), progress);
  for (const auto& [outcome, word] : {std::pair{Outcome::success, "success"}, std::pair{Outcome::cancelled, "cancelled"},
                                      std::pair{Outcome::failed, "failed"}}) {
    const Finish finish{outcome, "/work/out"};
    EXPECT_EQ(finishLine(finish), R"({"command":"finish","outcome":")" + std::string(word) + R"(","output":"/work/out"})" "\n");
    EXPECT_EQ(readFinish(*readLine(withoutLineEnd(finishLine(finish)))), finish);
  }
  // The verified flag does not decide the outcome: a finish can carry true there and still be
  // failed, and both must survive the trip.
  const Finish drifted{.outcome = Outcome::failed, .output = "/work/out", .verified = true, .cause = "SOURCE_DRIFT"};
  EXPECT_EQ(finishLine(drifted),
            R"({"cause":"SOURCE_DRIFT","command":"finish","outcome":"failed","output":"/work/out","verified":true})" "\n");
  EXPECT_EQ(readFinish(*readLine(withoutLineEnd(finishLine(drifted)))), drifted);
  // SOURCE_DRIFT is read back above, but a cause written as a sentence or left empty refuses the
  // finish. So does a verified of 1, which is not taken for true.
  for (const std::string line : {R"({"cause":"the source changed","command":"finish","outcome":"failed"})",
                                 R"({"cause":"","command":"finish","outcome":"failed"})",
                                 R"({"command":"finish","outcome":"failed","verified":1})"}) {
    EXPECT_EQ(readFinish(*readLine(line)), std::nullopt) << line;
  }
}

TEST(ReportWriterCommand, MalformedCommandsAreRefused) {
  // In the last entry both values of the repeated key agree, and the line is refused all the same.
  for (const std::string line : {"", "{", "[]", R"({"command":7})", R"({"stage":"copy"})",
                                 R"({"command":"copy","command":"copy"})"}) {
    EXPECT_FALSE(readLine(line)) << line;
  }
  EXPECT_FALSE(kindOf("Format"));
  EXPECT_FALSE(kindOf("report"));
  Initialize fixture;
  fixture.operationId = kOperation;
  fixture.source = "/s";
  fixture.output = "/o";
  fixture.manifest = "/m";
  fixture.targetName = "T";
  fixture.filesystem = "ext2";
  // This command must be accepted first, so that a refusal below comes from the one member changed
  // in a copy of it.
  const Json good = Json::parse(withoutLineEnd(initializeLine(fixture)));
  ASSERT_TRUE(readInitialize(good));
  // A size of -1 must not wrap round to a huge unsigned one, and the text "1" is not converted to
  // a number. sourceStick may be absent, as it is in good, but in the wrong type it refuses the
  // command.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"operationId", "not-a-uuid"}, {"bytes", -1}, {"capacity", "1"}, {"source", nullptr}, {"sourceStick", 3}}) {
    Json bad = good;
    bad[key] = value;
    EXPECT_FALSE(readInitialize(bad)) << key;
  }
  Json missing = good;
  missing.erase("manifest");
  EXPECT_FALSE(readInitialize(missing));
  // "format" is a command word yet no stage that progress may name, while "verify" was read above.
  for (const char* progress : {R"({"command":"progress","completedBytes":1,"stage":"format","totalBytes":2})",
                               R"({"command":"progress","completedBytes":-1,"stage":"copy","totalBytes":2})",
                               R"({"command":"progress","stage":"copy","totalBytes":2})"}) {
    EXPECT_FALSE(readProgress(Json::parse(progress))) << progress;
  }
  // A missing outcome gives no finish at all; an unknown one gives a failed finish, so it cannot
  // pass for success.
  EXPECT_FALSE(readFinish(Json::parse(R"({"command":"finish"})")));
  EXPECT_EQ(readFinish(Json::parse(R"({"command":"finish","outcome":"odd"})"))->outcome, Outcome::failed)
      << "an outcome of another text is a failure";
}

TEST(ReportWriterCommand, RepliesHaveTodaysBytesAndOnlyThatFormReadsBack) {
  const Reply finished{true, "/out/reports/r.txt", "/out/diagnostics/morv.json", std::nullopt};
  // Replies write a slash as \/, while the commands above keep it bare. JSON reads both as the
  // same character, so only this comparison of bytes tells them apart.
  EXPECT_EQ(replyLine(finished),
            R"({"diagnosticPath":"\/out\/diagnostics\/morv.json","reportPath":"\/out\/reports\/r.txt","status":"PASS"})" "\n");
  EXPECT_EQ(readReply(withoutLineEnd(replyLine(finished))), finished);
  // A Reply that nobody filled in is a failure without details.
  EXPECT_EQ(replyLine({}), R"({"status":"FAIL"})" "\n");
  Reply failed;
  failed.diagnosticFailure = "open diagnostics: ENOTDIR (Not a directory)";
  // The x delimiter is needed because the text holds a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(replyLine(failed),
            R"x({"diagnosticFailure":"open diagnostics: ENOTDIR (Not a directory)","status":"FAIL"})x" "\n");
  EXPECT_EQ(readReply(withoutLineEnd(replyLine(failed))), failed);
  EXPECT_EQ(readReply(withoutLineEnd(replyLine({}))), Reply{});
  for (const std::string line : {"", "{}", R"({"status":"pass"})", R"({"status":"PASS","reportPath":1})", "[]"}) {
    EXPECT_FALSE(readReply(line)) << line;
  }
}

}  // namespace
}  // namespace morve::ReportWriterCommand
