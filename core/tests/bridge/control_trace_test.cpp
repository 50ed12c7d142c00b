// The runtime client's bounded control trace and its evidence directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/bridge/control_trace.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;

// Exercises the control trace, a diagnostic record with fixed bounds that holds event rows,
// timings per message, transport results, first failures and the broker's latest accepted
// diagnostics. The tests feed it through record, pin, transport, primaryFailure and observeBroker
// and read it back with snapshot(). Input outside the rules is left out or replaced by a fixed
// word, and no exception is expected. The last tests turn to evidenceDirectory, which names the
// job's folder or nothing, and run it on real temporary folders.
const std::string kOperation = "0b6c9c1e-3f0a-4c55-8f7e-2d9a1b3c4d5e";

// The trace wants sixteen numbers; fifteen yield no fields. Index 1 comes back as resultCode and
// index 8 as bodyBytes, and a result code other than zero makes the transport a failure.
std::vector<std::int64_t> transportValues(std::int64_t resultCode) {
  std::vector<std::int64_t> values(16, 0);
  values[0] = 1;
  values[1] = resultCode;
  values[8] = 512;
  return values;
}

Json brokerReply(Json diagnostics) { return Json{{"accepted", true}, {"nativeDiagnostics", std::move(diagnostics)}}; }

// A small object that the trace accepts, so that a test can spoil or enlarge one part and know
// what caused the difference.
Json brokerDiagnostics() {
  return Json{{"schema", "s4_broker_diagnostics_v1"}, {"operationId", kOperation}, {"observedAt", 12.5},
              {"journalRows", Json::array()}, {"journalScope", "last6 already-read verified rows; not full journal"}};
}

TEST(ControlTrace, StartsEmpty) {
  const Json snapshot = S4ControlTrace().snapshot();
  EXPECT_EQ(snapshot.at("schema"), "s4_control_trace_v1");
  EXPECT_EQ(snapshot.at("clock"), "systemUptime");
  EXPECT_EQ(snapshot.at("rows"), Json::array());
  EXPECT_EQ(snapshot.at("stageTimings"), Json::array());
  EXPECT_EQ(snapshot.at("broker"), Json::object());
  EXPECT_EQ(snapshot.at("droppedRows"), 0);
  EXPECT_EQ(snapshot.at("diagnosticVersion"), 2);
  // The two failures are present as null and not left out, so a reader can look them up without
  // testing for the key.
  EXPECT_TRUE(snapshot.at("firstTransportFailure").is_null());
  EXPECT_TRUE(snapshot.at("primaryNativeFailure").is_null());
}

TEST(ControlTrace, KeepsTheNewest64RowsAndCountsTheRest) {
  S4ControlTrace trace;
  // The times run from 0 to 64. The 65th row pushes out the one at 0, so the first row left is at
  // 1 and the last at 64.
  for (int i = 0; i < 65; ++i) trace.record("CONTROL_SEND", kOperation, "", static_cast<double>(i));
  const Json snapshot = trace.snapshot();
  EXPECT_EQ(snapshot.at("rows").size(), 64u);
  EXPECT_EQ(snapshot.at("droppedRows"), 1);
  EXPECT_EQ(snapshot.at("rows").at(0).at("at"), 1.0);
  EXPECT_EQ(snapshot.at("rows").at(63).at("at"), 64.0);
}

TEST(ControlTrace, NormalisesEventRows) {
  S4ControlTrace trace;
  std::string upper = kOperation;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An unknown event keeps its row under a fixed name, and the upper-case id is stored in lower
  // case. The empty event id and the end time that was not given leave no member behind.
  trace.record("SOMETHING_ELSE", upper, "", 1.0);
  // JSON has no infinity, so that time becomes null. A malformed id is replaced by a marker, and
  // the row survives.
  trace.record("BROKER_REPLY", "op", "not-a-uuid", INFINITY, 2.0, 1);
  const Json rows = trace.snapshot()["rows"];
  EXPECT_EQ(rows.at(0).at("event"), "UNKNOWN_EVENT");
  EXPECT_EQ(rows.at(0).at("operationId"), kOperation);
  EXPECT_FALSE(rows.at(0).contains("eventId"));
  EXPECT_FALSE(rows.at(0).contains("end"));
  EXPECT_EQ(rows.at(1).at("operationId"), "INVALID_UUID");
  EXPECT_EQ(rows.at(1).at("eventId"), "INVALID_UUID");
  EXPECT_TRUE(rows.at(1).at("at").is_null());
  EXPECT_EQ(rows.at(1).at("end"), 2.0);
  EXPECT_EQ(rows.at(1).at("code"), 1);
}

TEST(ControlTrace, TimesAtMostFourMessages) {
  S4ControlTrace trace;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(freshId());
  // The fifth message finds the four places taken and is ignored; unlike the event rows, an old
  // entry does not make way for a new one.
  for (int i = 0; i < 5; ++i) trace.pin(ids[i], kOperation, "sendBeginAt", static_cast<double>(i));
  // A full table still takes further times for a message it already holds, but just under names it
  // knows, so the next pin has no effect.
  trace.pin(ids[0], kOperation, "proofReplyAt", 9.0);
  trace.pin(ids[1], kOperation, "sendEverything", 9.0);
  const Json timings = trace.snapshot()["stageTimings"];
  ASSERT_EQ(timings.size(), 4u);
  for (const Json& entry : timings) {
    EXPECT_NE(entry.at("eventId"), ids[4]);
    if (entry.at("eventId") == ids[0]) {
      EXPECT_EQ(entry.at("proofReplyAt"), 9.0);
    }
    if (entry.at("eventId") == ids[1]) {
      EXPECT_FALSE(entry.contains("sendEverything"));
    }
  }
}

TEST(ControlTrace, FilesTransportsWithTheirMessageOnly) {
  S4ControlTrace trace;
  EXPECT_TRUE(S4ControlTrace::transportFields(std::vector<std::int64_t>(15, 0)).empty());
  const std::string timed = freshId();
  trace.pin(timed, kOperation, "sendBeginAt", 1.0);
  trace.transport(kOperation, timed, "send", transportValues(0), 1.0, 2.0);
  // The direction is compared with its case: "Send" is not "send" and is filed as receive.
  trace.transport(kOperation, timed, "Send", transportValues(0), 3.0, 4.0);
  // This message has no timing entry. Its successful transport is filed nowhere and does not turn
  // into an event row either.
  trace.transport(kOperation, freshId(), "send", transportValues(0), 1.0, 2.0);
  // Too few numbers, so this call must not overwrite the send stored above, which keeps its time
  // of 1.0.
  trace.transport(kOperation, timed, "send", std::vector<std::int64_t>(15, 0), 5.0, 6.0);
  const Json snapshot = trace.snapshot();
  const Json entry = snapshot.at("stageTimings").at(0);
  EXPECT_EQ(entry.at("sendTransport").at("at"), 1.0);
  EXPECT_EQ(entry.at("sendTransport").at("transport").at("bodyBytes"), 512);
  EXPECT_EQ(entry.at("receiveTransport").at("direction"), "receive");
  EXPECT_EQ(entry.at("receiveTransport").at("at"), 3.0);
  EXPECT_EQ(snapshot.at("rows"), Json::array());
  EXPECT_TRUE(snapshot.at("firstTransportFailure").is_null());
}

TEST(ControlTrace, KeepsTheFirstTransportFailure) {
  S4ControlTrace trace;
  // A failure is kept even though its message was not pinned. The empty event id is written as a
  // marker here, where an event row would omit it.
  trace.transport(kOperation, "", "receive", transportValues(2), 1.0, 2.0);
  trace.transport(kOperation, "", "send", transportValues(1), 3.0, 4.0);
  const Json failure = trace.snapshot()["firstTransportFailure"];
  EXPECT_EQ(failure.at("transport").at("resultCode"), 2);
  EXPECT_EQ(failure.at("eventId"), "INVALID_UUID");
  EXPECT_EQ(failure.at("classification"), "TRANSPORT_FAILURE_NOT_AUTOMATIC_MORV_OUTCOME");
}

TEST(ControlTrace, KeepsOnlyTheFirstPrimaryFailure) {
  S4ControlTrace trace;
  // An unknown stage is refused without taking the single place, so the next call is still the
  // first failure.
  EXPECT_FALSE(trace.primaryFailure(kOperation, "", "SOMEWHERE", "bindingDrift", 1.0));
  const std::optional<Json> first = trace.primaryFailure(kOperation, "", "WRITER_PROOF_RPC", "bindingDrift", 1.0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first).at("schema"), "s4_primary_native_failure_v1");
  EXPECT_EQ((*first).at("errorCode"), "bindingDrift");
  EXPECT_FALSE(trace.primaryFailure(kOperation, "", "VERIFY_PROOF_RPC", "replay", 2.0));
  EXPECT_EQ(trace.snapshot()["primaryNativeFailure"], *first);

  for (const std::string& code : {std::string("binding drift"), std::string(61, 'E'), std::string()}) {
    // A trace accepts one primary failure, hence a new one for each code. The space, the length of
    // 61 and the empty text are all replaced; 60 characters are still kept as they are.
    S4ControlTrace other;
    EXPECT_EQ((*other.primaryFailure(kOperation, "", "WRITER_COMMAND_RECEIVE", code, 1.0)).at("errorCode"),
              "UNCLASSIFIED_ERROR")
        << code;
  }
  S4ControlTrace longest;
  EXPECT_EQ((*longest.primaryFailure(kOperation, "", "VERIFY_COMMAND_VALIDATE", std::string(60, 'E'), 1.0))["errorCode"],
            std::string(60, 'E'));
}

TEST(ControlTrace, BoundsTheBrokerDiagnosticsAt2048Bytes) {
  S4ControlTrace trace;
  Json diagnostics = brokerDiagnostics();
  diagnostics["padding"] = "";
  // Measured with the padding key present but empty, so that 2048 - base letters bring the whole
  // object to exactly 2048 bytes.
  const std::size_t base = diagnostics.dump().size();
  diagnostics["padding"] = std::string(2048 - base, 'p');
  ASSERT_EQ(diagnostics.dump().size(), 2048u);
  trace.observeBroker(brokerReply(diagnostics));
  EXPECT_EQ(trace.snapshot()["broker"]["observedAt"], 12.5);

  diagnostics["padding"] = std::string(2049 - base, 'p');
  // 99.0 is as long as 12.5 when written, so the object is one byte over the bound and no more.
  // The changed time shows whether it was taken: 12.5 remains.
  diagnostics["observedAt"] = 99.0;
  trace.observeBroker(brokerReply(diagnostics));
  EXPECT_EQ(trace.snapshot()["broker"]["observedAt"], 12.5);

  Json otherSchema = brokerDiagnostics();
  otherSchema["schema"] = "s4_broker_diagnostics_v2";
  trace.observeBroker(brokerReply(otherSchema));
  // Diagnostics that are not an object are ignored, as is the other schema above, and the last
  // good ones stay in place.
  trace.observeBroker(Json{{"nativeDiagnostics", "text"}});
  EXPECT_EQ(trace.snapshot()["broker"]["observedAt"], 12.5);
}

TEST(ControlTrace, MeasuresTheBrokerDiagnosticsInThePlatformWritersForm) {
  // The broker writes "/" as "\/": a diagnostics object of 2,048 bytes in
  // the library's form holding one "/" is 2,049 bytes as the broker sent it.
  S4ControlTrace trace;
  Json diagnostics = brokerDiagnostics();
  trace.observeBroker(brokerReply(diagnostics));
  diagnostics["observedAt"] = 99.0;
  diagnostics["padding"] = "/";
  // The base already counts the one "/", so the next padding gives 2048 bytes in dump() and 2049
  // as measured by the trace.
  const std::size_t base = diagnostics.dump().size();
  diagnostics["padding"] = "/" + std::string(2048 - base, 'p');
  ASSERT_EQ(diagnostics.dump().size(), 2048u);
  trace.observeBroker(brokerReply(diagnostics));
  EXPECT_EQ(trace.snapshot().at("broker").at("observedAt"), 12.5);

  // One letter fewer gives 2047 bytes in dump() and 2048 with the escaped slash, which is just
  // within the bound.
  diagnostics["padding"] = "/" + std::string(2047 - base, 'p');
  trace.observeBroker(brokerReply(diagnostics));
  EXPECT_EQ(trace.snapshot().at("broker").at("observedAt"), 99.0);
}

TEST(ControlTrace, FiltersJournalRowsAfterTakingTheFirstSix) {
  S4ControlTrace trace;
  Json diagnostics = brokerDiagnostics();
  for (int i = 0; i < 8; ++i) {
    diagnostics["journalRows"].push_back(Json{{"phase", "NATIVE_EFFECT_" + std::to_string(i)}, {"sequence", i},
                                              {"digest", std::string(64, 'a')}});
  }
  trace.observeBroker(brokerReply(diagnostics));
  Json rows = trace.snapshot()["broker"]["journalRows"];
  EXPECT_EQ(rows.size(), 6u);
  // Of a row just the phase and the sequence are kept; the digest is dropped.
  EXPECT_EQ(rows.at(0), (Json{{"phase", "NATIVE_EFFECT_0"}, {"sequence", 0}}));

  // Two of the first six rows are spoiled, one by a hyphen in its phase and one by a fractional
  // sequence. Four remain and not six, because rows 6 and 7 were cut off before the filter and do
  // not move up.
  diagnostics["journalRows"][1]["phase"] = "NATIVE-EFFECT";
  diagnostics["journalRows"][2]["sequence"] = 2.5;
  trace.observeBroker(brokerReply(diagnostics));
  EXPECT_EQ(trace.snapshot()["broker"]["journalRows"].size(), 4u);
}

TEST(ControlTrace, KeepsOnlyWellFormedVerifierMembers) {
  S4ControlTrace trace;
  Json diagnostics = brokerDiagnostics();
  // Malformed members are dropped singly and do not cost the whole verifier: the negative count,
  // the text in place of a flag, the upper-case digest, the unlisted class and the unknown key all
  // go, and two members stay.
  diagnostics["verifier"] = Json{{"assessmentStartedAt", 1.5},  {"byteCount", -1},
                                 {"accepted", "yes"},            {"transcriptDigest", std::string(64, 'A')},
                                 {"errorClass", "OTHER"},        {"state", "NOT_OBSERVED"},
                                 {"extra", 1}};
  trace.observeBroker(brokerReply(diagnostics));
  EXPECT_EQ(trace.snapshot()["broker"]["verifier"], (Json{{"assessmentStartedAt", 1.5}, {"state", "NOT_OBSERVED"}}));

  Json replacement = brokerDiagnostics();
  // A missing time does not keep the reply from being accepted. The old 12.5 must not linger
  // beside the new data.
  replacement.erase("observedAt");
  trace.observeBroker(brokerReply(replacement));
  const Json broker = trace.snapshot()["broker"];
  EXPECT_FALSE(broker.contains("verifier")) << "a later reply replaces the whole object";
  EXPECT_FALSE(broker.contains("observedAt"));
}

// Builds a job folder named after the operation and slot, next to two source folders whose names
// share a beginning. find() appends the configuration file's name, but the fixture creates no such
// file, so the folder is found without it.
class EvidenceDirectory : public ::testing::Test {
 protected:
  EvidenceDirectory() {
    job_ = folder_ / ("operation-" + kOperation) / "job1";
    std::filesystem::create_directories(job_);
    std::filesystem::create_directories(folder_ / "data" / "src");
    std::filesystem::create_directories(folder_ / "data" / "src2");
  }
  std::optional<std::filesystem::path> find(const std::filesystem::path& job, std::vector<std::string> roots,
                                            std::int64_t slot = 1) {
    return S4ControlTrace::evidenceDirectory(job / "S4_CONFIG.json", roots, slot);
  }
  std::string root(const std::string& name) const { return (folder_ / name).string(); }

  TemporaryFolder folder_;
  std::filesystem::path job_;
};

TEST_F(EvidenceDirectory, FindsTheJobFolderOutsideTheSources) {
  const auto found = find(job_, {root("data/src")});
  ASSERT_TRUE(found);
  // Compared in canonical form, because the temporary folder may itself be reached through a link.
  EXPECT_EQ(*found, std::filesystem::canonical(job_));
}

TEST_F(EvidenceDirectory, RefusesEverythingOutsideItsRules) {
  EXPECT_FALSE(S4ControlTrace::evidenceDirectory(job_ / "config.json", {root("data/src")}, 1));
  EXPECT_FALSE(find(job_, {root("data/src")}, 4));
  EXPECT_FALSE(find(job_, {root("data/src")}, 0)) << "folder named for slot 1";
  // Without a source root the folder cannot be shown to lie outside the sources, so the answer is
  // nothing. A relative root is refused too.
  EXPECT_FALSE(find(job_, {}));
  EXPECT_FALSE(find(job_, {"data/src"}));
  // The root directory contains every job folder, so nothing can lie outside it. The same holds
  // for the job folder itself and for its parent, given by root("").
  EXPECT_FALSE(find(job_, {"/"}));
  EXPECT_FALSE(find(job_, {job_.string()}));
  EXPECT_FALSE(find(job_, {root("")}));

  const std::filesystem::path notUuid = folder_ / "operation-1234" / "job1";
  // The folder really exists, so the refusal comes from its name, which carries no UUID.
  std::filesystem::create_directories(notUuid);
  EXPECT_FALSE(find(notUuid, {root("data/src")}));
}

TEST_F(EvidenceDirectory, ComparesWholeFolderNamesAndResolvesLinks) {
  const std::filesystem::path inSrc2 = folder_ / "data" / "src2" / ("operation-" + kOperation) / "job1";
  std::filesystem::create_directories(inSrc2);
  // The path begins with the text "data/src" but lies in src2. A plain comparison of leading
  // characters would refuse it wrongly.
  EXPECT_TRUE(find(inSrc2, {root("data/src")}));
  EXPECT_FALSE(find(inSrc2, {root("data/src2")}));

  const std::filesystem::path inSrc = folder_ / "data" / "src" / ("operation-" + kOperation);
  std::filesystem::create_directories(inSrc / "job1");
  const std::filesystem::path link = folder_ / ("linked");
  std::filesystem::create_directories(link);
  // The link carries the right operation name and stands outside data/src, so the name rule is
  // met. Its target lies inside the source, and that is what has to decide.
  std::filesystem::create_directory_symlink(inSrc, link / ("operation-" + kOperation));
  EXPECT_FALSE(find(link / ("operation-" + kOperation) / "job1", {root("data/src")}));
}

}  // namespace
}  // namespace morve
