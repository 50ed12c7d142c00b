/*
 * Checks how progress samples travel as JSON and when they are believed. Reading happens in two
 * steps that can be used apart: the members are first taken as written, with a named fault if one
 * is missing or mistyped, and then judged for a known phase and sensible counts. A sample can also
 * be built from a stage, under the same limits on the counts.
 */
#include "core/model/carrier_progress.h"

#include <gtest/gtest.h>

namespace morve::CarrierProgress {
namespace {

// The total is the largest unsigned 64-bit value, which neither a signed integer nor a double can
// hold exactly, so a detour through either would show. The expected text also fixes the member
// names.
TEST(CarrierProgress, SampleRoundTripsAndKeepsItsWireForm) {
  const Sample writer{Phase::writer, 5, 18446744073709551615ull};
  EXPECT_EQ(writer.toJson().dump(), R"({"completedBytes":5,"phase":"writer","totalBytes":18446744073709551615})");
  EXPECT_EQ(Sample::read(writer.toJson()), writer);
  const Sample verifier{Phase::verifier, 7, 7};
  EXPECT_EQ(Sample::read(Json::parse(verifier.toJson().dump())), verifier);
  Json withEpoch = verifier.toJson();
  withEpoch["epoch"] = 3;
  EXPECT_EQ(Sample::read(withEpoch), verifier) << "a hop's own members beside the sample";
}

TEST(CarrierProgress, ReadRefusesWhatIsNoWholeSample) {
  struct Case {
    const char* what;
    const char* json;
  };
  const Case cases[] = {
      {"no object", R"([1,2])"},
      {"a guest stage for the phase", R"({"phase":"COPYING","completedBytes":1,"totalBytes":2})"},
      {"no phase", R"({"completedBytes":1,"totalBytes":2})"},
      {"a renamed count", R"({"phase":"writer","completed_bytes":1,"totalBytes":2})"},
      {"a count as text", R"({"phase":"writer","completedBytes":"1","totalBytes":2})"},
      {"a negative count", R"({"phase":"writer","completedBytes":-1,"totalBytes":2})"},
      {"a fraction", R"({"phase":"writer","completedBytes":1.5,"totalBytes":2})"},
      {"no total", R"({"phase":"verifier","completedBytes":0,"totalBytes":0})"},
      {"more done than the total", R"({"phase":"verifier","completedBytes":3,"totalBytes":2})"},
  };
  // Every row is well-formed JSON, so parsing succeeds and the refusal comes from the sample
  // reader.
  for (const Case& c : cases) EXPECT_FALSE(Sample::read(Json::parse(c.json)).has_value()) << c.what;
}

// The members as written, for the hop that judges them later: what the
// judgement refuses still reads, and what is no sample's members names the
// member at fault.
TEST(CarrierProgress, MembersReadUnjudgedAndNameTheMemberAtFault) {
  // This input breaks two rules, a stage word as phase and 3 bytes done of 2, yet its members
  // still read. The two judgements below take those rules one at a time.
  const auto unjudged = readMembers(Json::parse(R"({"phase":"COPYING","completedBytes":3,"totalBytes":2})"));
  EXPECT_EQ(std::get<Members>(unjudged), (Members{"COPYING", 3, 2}));
  EXPECT_FALSE(Sample::judged(Members{"COPYING", 1, 2}));
  EXPECT_FALSE(Sample::judged(Members{"writer", 3, 2}));
  EXPECT_EQ(Sample::judged(Members{"verifier", 2, 2}), (Sample{Phase::verifier, 2, 2}));
  EXPECT_EQ((Sample{Phase::writer, 1, 2}.members()), (Members{"writer", 1, 2}));
  using Kind = MembersFault::Kind;
  const struct {
    const char* json;
    Kind kind;
    std::string_view member;
  } faults[] = {
      {R"("writer")", Kind::notObject, ""},
      {R"({"completedBytes":1,"totalBytes":2})", Kind::missing, "phase"},
      {R"({"phase":null,"completedBytes":1,"totalBytes":2})", Kind::null, "phase"},
      {R"({"phase":1,"completedBytes":1,"totalBytes":2})", Kind::mistyped, "phase"},
      {R"({"phase":"writer","completed_bytes":1,"totalBytes":2})", Kind::missing, "completedBytes"},
      {R"({"phase":"writer","completedBytes":"1","totalBytes":2})", Kind::mistyped, "completedBytes"},
      {R"({"phase":"writer","completedBytes":1,"totalBytes":-2})", Kind::notCount, "totalBytes"},
      {R"({"phase":"writer","completedBytes":1,"totalBytes":2.5})", Kind::notCount, "totalBytes"},
  };
  for (const auto& fault : faults) {
    const auto read = readMembers(Json::parse(fault.json));
    // Stops the test here if members came back, since taking the fault out of the variant would
    // then throw.
    ASSERT_TRUE(std::holds_alternative<MembersFault>(read)) << fault.json;
    EXPECT_EQ(std::get<MembersFault>(read).kind, fault.kind) << fault.json;
    EXPECT_EQ(std::get<MembersFault>(read).member, fault.member) << fault.json;
  }
}

// Formatting and copying both report as the writer, so a stage cannot be recovered from a sample.
// Preparing gives none even with valid counts, while 3 of 2 and a total of 0 are refused for a
// stage that otherwise has one.
TEST(CarrierProgress, EachStageAfterPreparingGivesItsPhasesSample) {
  EXPECT_EQ(Sample::ofStage(Stage::formatting, 0, 2), (Sample{Phase::writer, 0, 2}));
  EXPECT_EQ(Sample::ofStage(Stage::copying, 1, 2), (Sample{Phase::writer, 1, 2}));
  EXPECT_EQ(Sample::ofStage(Stage::verifying, 2, 2), (Sample{Phase::verifier, 2, 2}));
  EXPECT_FALSE(Sample::ofStage(Stage::preparing, 0, 2));
  EXPECT_FALSE(Sample::ofStage(Stage::copying, 3, 2));
  EXPECT_FALSE(Sample::ofStage(Stage::copying, 0, 0));
  for (const Stage stage : {Stage::preparing, Stage::formatting, Stage::copying, Stage::verifying}) {
    EXPECT_EQ(stageOfWord(stageWord(stage)), stage);
  }
  EXPECT_FALSE(stageOfWord("WAITING"));
  EXPECT_FALSE(phaseOfWord("Copying"));
}

}  // namespace
}  // namespace morve::CarrierProgress
