// The operation configuration, the signed preflight's modes and their
// verdict lines, and the durable read-back, against a scripted broker.
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "core/scope/endpoint_scope.h"
#include "runtime-client/physical_run.h"
#include "runtime-client/physical_runs.h"
#include "runtime-client/tests/signed_run_fixture.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using testing::acceptedStep;
using testing::expectBrokerError;
using testing::refusedStep;
using testing::replied;
using V2AlphaQualificationClient::signedReadDurableOutcome;
using V2AlphaQualificationClient::signedSafePreflight;

struct Output {
  std::string out;
  std::string err;
};

// Runs `work`, capturing both standard streams; a thrown error is kept.
Output captured(const std::function<void()>& work, std::exception_ptr* failure = nullptr) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    work();
  } catch (...) {
    if (failure != nullptr) *failure = std::current_exception();
  }
  Output output;
  output.out = ::testing::internal::GetCapturedStdout();
  output.err = ::testing::internal::GetCapturedStderr();
  return output;
}

std::string errorName(const std::exception_ptr& failure) {
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const V2BrokerError& error) {
    return error.name();
  } catch (const S4EndpointScope::ScopeError&) {
    return "scope";
  } catch (const std::system_error&) {
    return "readError";
  } catch (const Json::exception&) {
    return "parseError";
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

class SignedPreflightTest : public testing::SignedRunFixture {};

// Each row changes the good configuration; the run must end with the
// named error before a single step is sent.
TEST_F(SignedPreflightTest, ConfigurationRefusals) {
  struct Row {
    const char* what;
    std::function<void(Json&)> edit;
    const char* expected;
    bool physical = false;
    bool capacity = false;
  };
  const std::vector<Row> rows = {
      {"not an object", [](Json& c) { c = Json::array(); }, "invalidRequest"},
      {"wrong schema", [](Json& c) { c["schema"] = "v2_alpha_signed_safe_preflight_v2"; }, "invalidRequest"},
      {"schema missing", [](Json& c) { c.erase("schema"); }, "invalidRequest"},
      {"authority of a file-only proposal for a physical run", [](Json&) {}, "invalidRequest", true},
      {"authority of a file-only proposal for a capacity run", [](Json&) {}, "invalidRequest", false, true},
      {"authority not a text", [](Json& c) { c["authority"] = 1; }, "invalidRequest"},
      {"operation not a UUID", [](Json& c) { c["operation_uuid"] = "3f2c1a90-5b7e-4d21-9c3a"; }, "invalidRequest"},
      {"operation empty", [](Json& c) { c["operation_uuid"] = ""; }, "invalidRequest"},
      {"no selected names", [](Json& c) { c["selected_names"] = Json::array(); }, "invalidRequest"},
      {"selected names a text", [](Json& c) { c["selected_names"] = "DCP_A"; }, "invalidRequest"},
      {"a selected name not a text", [](Json& c) { c["selected_names"] = Json::array({1}); }, "invalidRequest"},
      {"manifest digest empty", [](Json& c) { c["manifest_digest"] = ""; }, "invalidRequest"},
      {"source class a number", [](Json& c) { c["source_class"] = 7; }, "invalidRequest"},
      {"control path missing", [](Json& c) { c.erase("control_path"); }, "invalidRequest"},
      {"volume label a number", [](Json& c) { c["volume_label_hex"] = 5; }, "invalidRequest"},
      {"label evidence an array", [](Json& c) { c["volume_label_capacity_evidence_sha256"] = Json::array(); },
       "invalidRequest"},
      {"slot 4", [](Json& c) { c["s4_slot"] = 4; }, "scope"},
      {"batch digest in upper case", [](Json& c) { c["s4_batch_digest"] = std::string(64, 'E'); }, "scope"},
      {"batch digest missing", [](Json& c) { c.erase("s4_batch_digest"); }, "scope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    script_->calls.clear();
    script_->connections = 0;
    Json configuration = configuration_;
    row.edit(configuration);
    const std::string path = writeConfiguration(configuration);
    std::exception_ptr failure;
    const Output output = captured([&] { signedSafePreflight(path, std::nullopt, row.capacity, false, row.physical); },
                                   &failure);
    EXPECT_EQ(errorName(failure), row.expected);
    EXPECT_EQ(script_->connections, 0);
    EXPECT_TRUE(output.out.empty()) << output.out;
  }
}

TEST_F(SignedPreflightTest, UnreadableAndMalformedFilesEndWithTheirOwnErrors) {
  std::exception_ptr failure;
  captured([&] { signedSafePreflight(configFolder_ + "/missing.json"); }, &failure);
  EXPECT_EQ(errorName(failure), "readError");
  const std::string path = configFolder_ + "/broken.json";
  std::ofstream(path) << "{\"schema\":";
  captured([&] { signedSafePreflight(path); }, &failure);
  EXPECT_EQ(errorName(failure), "parseError");
}

// Values the reader takes as they are: an optional label absent or empty,
// root paths of another type as none, the operation in upper case (sent
// as written).
TEST_F(SignedPreflightTest, TolerantMembersAndTheOperationAsWritten) {
  answerPreflight();
  configuration_["selected_root_paths"] = 5;
  configuration_["volume_label_hex"] = "";
  configuration_["operation_uuid"] = testing::kOperation;
  for (char& c : configuration_["operation_uuid"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  const std::string upper = configuration_["operation_uuid"];
  const Output output = captured([&] { signedSafePreflight(writeConfiguration()); });
  EXPECT_EQ(output.out, "v2_signed_coordinator=HUMAN_READY_PENDING operation=" + upper +
                            " sequence=4 physical=false complete=false ready=false\n");
  ASSERT_FALSE(script_->calls.empty());
  EXPECT_EQ(script_->calls[0].request["operationUUID"], upper);
  EXPECT_EQ(script_->calls[0].request["volumeLabelHex"], "");
}

// The steps each mode sends, with their fixed sequences and chained
// digests, and its one verdict line.
TEST_F(SignedPreflightTest, EachModeSendsItsStepsAndPrintsItsVerdictLine) {
  struct Mode {
    const char* what;
    const char* authority;
    bool capacity;
    bool sourceOnly;
    std::vector<std::string> phases;
    std::string line;
  };
  const std::string op = testing::kOperation;
  const std::vector<Mode> modes = {
      {"plain", "OWNED_FILE_ONLY_CLIENT_PROPOSAL", false, false,
       {"BIND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND_REQUEST", "HUMAN_READY_PENDING"},
       "v2_signed_coordinator=HUMAN_READY_PENDING operation=" + op +
           " sequence=14 physical=false complete=false ready=false\n"},
      {"source only", "OWNED_FILE_ONLY_CLIENT_PROPOSAL", false, true,
       {"BIND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND_REQUEST"},
       "v2_signed_source_only=PASS operation=" + op +
           " coordinator=COORDINATOR_BOUND physical_writes=0 complete=false ready=false\n"},
      {"read-only capacity", "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL", true, false,
       {"BIND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND_REQUEST", "CAPACITY_READ_ONLY"},
       "v2_signed_capacity_read_only=ADMIT_NORMAL:LOW:projected=10:reserve=2:budget=100:warning=false:" +
           std::string(64, 'a') + " operation=" + op + " physical_writes=0 complete=false ready=false\n"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    script_->calls.clear();
    // The broker's sequences differ from the client's fixed ones: the line
    // shows the broker's.
    answerPreflight(10);
    configuration_["authority"] = mode.authority;
    std::exception_ptr failure;
    const Output output =
        captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, mode.capacity, mode.sourceOnly, false); },
                 &failure);
    EXPECT_EQ(errorName(failure), "none");
    EXPECT_EQ(output.out, mode.line);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(calledPhases(), mode.phases);
    EXPECT_EQ(script_->invalidated, static_cast<int>(&mode - modes.data()) + 1);
  }
  // The plain run's requests: fixed sequences 1 to 4, each digest and
  // session from the reply it builds on, the batch digest as the anchor.
  script_->calls.clear();
  configuration_["authority"] = "OWNED_FILE_ONLY_CLIENT_PROPOSAL";
  captured([&] { signedSafePreflight(writeConfiguration()); });
  ASSERT_EQ(script_->calls.size(), 4u);
  const Json& bind = script_->calls[0].request;
  EXPECT_EQ(bind["sequence"], 1);
  EXPECT_EQ(bind["journalState"], "SOURCE_FROZEN");
  EXPECT_EQ(bind["journalDigest"], std::string(64, 'e'));
  EXPECT_EQ(bind["sourceJournalAnchor"], std::string(64, 'e'));
  EXPECT_FALSE(bind.contains("sessionID"));
  const Json& coordinator = script_->calls[2].request;
  EXPECT_EQ(script_->calls[2].method, "submitCoordinator");
  EXPECT_EQ(coordinator["control"]["sequence"], 3);
  EXPECT_EQ(coordinator["control"]["journalDigest"], acceptedStep("X", 12)["journalDigest"]);
  EXPECT_EQ(coordinator["control"]["sessionID"], testing::kSession);
  EXPECT_EQ(coordinator["shareDigest"], bind["sourceShareDigest"]);
  EXPECT_EQ(script_->calls[3].request["sequence"], 4);
  EXPECT_EQ(script_->calls[3].request["journalDigest"], acceptedStep("X", 13)["journalDigest"]);
}

TEST_F(SignedPreflightTest, RejectedRepliesNameTheExpectedPhaseAndTheBrokersReason) {
  struct Row {
    const char* what;
    std::function<BrokerStepOutcome(const std::string& phase)> answer;
    std::string err;
    const char* error;
  };
  const auto preflightThen = [](std::function<BrokerStepOutcome()> second) {
    return [second](const std::string& phase) {
      if (phase == "BIND") return replied(acceptedStep("BIND", 1, "CONTROL_PLANE_ONLY"));
      return second();
    };
  };
  const std::vector<Row> rows = {
      {"refused", preflightThen([] { return replied(refusedStep("outOfOrder")); }),
       "V2_SIGNED_PREFLIGHT_REJECT phase=PREFLIGHT_ACCEPTED reason=outOfOrder\n", "productionUnavailable"},
      {"another phase", preflightThen([] { return replied(acceptedStep("BIND", 2, "why")); }),
       "V2_SIGNED_PREFLIGHT_REJECT phase=PREFLIGHT_ACCEPTED reason=why\n", "productionUnavailable"},
      {"development trust",
       preflightThen([] {
         Json reply = acceptedStep("PREFLIGHT_ACCEPTED", 2, "dev");
         reply["trustClass"] = "DEV_TEST_TRUST";
         return replied(reply);
       }),
       "V2_SIGNED_PREFLIGHT_REJECT phase=PREFLIGHT_ACCEPTED reason=dev\n", "productionUnavailable"},
      {"no session",
       preflightThen([] {
         Json reply = acceptedStep("PREFLIGHT_ACCEPTED", 2, "nosession");
         reply.erase("sessionID");
         return replied(reply);
       }),
       "V2_SIGNED_PREFLIGHT_REJECT phase=PREFLIGHT_ACCEPTED reason=nosession\n", "productionUnavailable"},
      {"no reply in time", preflightThen([] { return BrokerStepOutcome{BrokerCallEnd::timedOut, {}, {}}; }), "",
       "productionUnavailable"},
      {"connection broken",
       preflightThen([] { return BrokerStepOutcome{BrokerCallEnd::transportFailure, {}, "closed"}; }), "",
       "productionUnavailable"},
      {"reply out of form", preflightThen([] { return replied(Json{{"accepted", true}}); }), "",
       "productionUnavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    script_->methodAnswer = [&row](std::string_view, const Json& request, int) {
      return row.answer(request.value("phase", std::string()));
    };
    std::exception_ptr failure;
    const Output output = captured([&] { signedSafePreflight(writeConfiguration()); }, &failure);
    EXPECT_EQ(errorName(failure), row.error);
    EXPECT_EQ(output.err, row.err);
    EXPECT_EQ(output.out, "");
  }
}

TEST_F(SignedPreflightTest, ABoundLabelMustComeBackFromTheBind) {
  configuration_["volume_label_hex"] = "4d4f525645";
  configuration_["volume_label_capacity_evidence_sha256"] = std::string(64, '3');
  answerPreflight();
  std::exception_ptr failure;
  Output output = captured([&] { signedSafePreflight(writeConfiguration()); }, &failure);
  EXPECT_EQ(errorName(failure), "bindingDrift");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(calledPhases(), std::vector<std::string>{"BIND"});

  script_->calls.clear();
  script_->methodAnswer = [](std::string_view, const Json& request, int) {
    const std::string phase = request.contains("control") ? request["control"]["phase"].get<std::string>()
                                                         : request["phase"].get<std::string>();
    if (phase == "BIND") {
      return replied(acceptedStep("BIND", 1, "CONTROL_PLANE_ONLY_LABEL_BOUND=4d4f525645:" + std::string(64, '3')));
    }
    if (phase == "PREFLIGHT_ACCEPTED") return replied(acceptedStep(phase, 2));
    if (phase == "COORDINATOR_BOUND_REQUEST") return replied(acceptedStep("COORDINATOR_BOUND", 3));
    return replied(acceptedStep(phase, 4));
  };
  std::exception_ptr second;
  output = captured([&] { signedSafePreflight(writeConfiguration()); }, &second);
  EXPECT_EQ(errorName(second), "none");
  EXPECT_EQ(calledPhases().size(), 4u);
  EXPECT_NE(output.out.find("v2_signed_coordinator=HUMAN_READY_PENDING"), std::string::npos);
}

TEST_F(SignedPreflightTest, ARefusedCapacityDecisionPrintsNoCapacityLine) {
  configuration_["authority"] = "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL";
  answerPreflight();
  const auto preflight = script_->methodAnswer;
  script_->methodAnswer = [preflight](std::string_view method, const Json& request, int descriptor) {
    if (method == "observeCapacity") {
      return replied(refusedStep("REFUSE_CAPACITY:HIGH:projected=100:reserve=2:budget=10:warning=true:" +
                                 std::string(64, 'a')));
    }
    return preflight(method, request, descriptor);
  };
  std::exception_ptr failure;
  const Output output = captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, true); }, &failure);
  EXPECT_EQ(errorName(failure), "productionUnavailable");
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "V2_SIGNED_PREFLIGHT_REJECT phase=CAPACITY_READ_ONLY_OBSERVED reason=REFUSE_CAPACITY:HIGH:"
                        "projected=100:reserve=2:budget=10:warning=true:" +
                            std::string(64, 'a') + "\n");
}

// The binding members are read when the first request is built: after the
// connection was made, before anything is sent.
TEST_F(SignedPreflightTest, AMissingProfileIsNoticedBeforeTheFirstStep) {
  configuration_.erase("profile_id");
  answerPreflight();
  std::exception_ptr failure;
  captured([&] { signedSafePreflight(writeConfiguration()); }, &failure);
  EXPECT_EQ(errorName(failure), "invalidRequest");
  EXPECT_EQ(script_->connections, 1);
  EXPECT_TRUE(script_->calls.empty());
  EXPECT_EQ(script_->invalidated, 1);
}

// Source-only mode never needs the target: no locator is read and no
// capacity or human-ready step is sent.
TEST_F(SignedPreflightTest, SourceOnlyNeverReadsTheTarget) {
  configuration_.erase("target_bsd_locator");
  answerPreflight();
  std::exception_ptr failure;
  captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, false, true); }, &failure);
  EXPECT_EQ(errorName(failure), "none");
  configuration_["authority"] = "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL";
  captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, true); }, &failure);
  EXPECT_EQ(errorName(failure), "invalidRequest");
}

// The physical run refuses a ready reply it cannot trust before it sends
// anything or arms its failure return.
TEST_F(SignedPreflightTest, ThePhysicalRunRefusesAnUntrustworthyReadyReply) {
  configuration_["authority"] = "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA";
  const OperationConfiguration configuration =
      OperationConfiguration::read(writeConfiguration(), "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA");
  testing::ScriptedBroker broker(script_);
  const auto ready = [] {
    V2AlphaBrokerReply reply;
    reply.accepted = true;
    reply.phase = "HUMAN_READY_PENDING";
    reply.sessionID = testing::kSession;
    reply.sequence = 4;
    reply.journalDigest = std::string(64, '4');
    reply.trustClass = "PRODUCTION_TRUST";
    return reply;
  };
  const std::vector<std::pair<const char*, std::function<void(V2AlphaBrokerReply&)>>> rows = {
      {"ready set", [](V2AlphaBrokerReply& r) { r.ready = true; }},
      {"complete set", [](V2AlphaBrokerReply& r) { r.productionComplete = true; }},
      {"another phase", [](V2AlphaBrokerReply& r) { r.phase = "COORDINATOR_BOUND"; }},
      {"development trust", [](V2AlphaBrokerReply& r) { r.trustClass = "DEV_TEST_TRUST"; }},
      {"no session", [](V2AlphaBrokerReply& r) { r.sessionID.reset(); }},
      {"session not a UUID", [](V2AlphaBrokerReply& r) { r.sessionID = "session"; }},
  };
  for (const auto& [what, edit] : rows) {
    SCOPED_TRACE(what);
    V2AlphaBrokerReply reply = ready();
    edit(reply);
    std::exception_ptr failure;
    const Output output =
        captured([&] { continueFirstPhysicalAlpha(configuration, configFolder_ + "/operation.json", reply, broker); },
                 &failure);
    EXPECT_EQ(errorName(failure), "untrustedPeer");
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(script_->calls.empty());
  }
}

// ---------------------------------------------------------------------------
// Durable read-back

class DurableReadbackTest : public testing::SignedRunFixture {
 protected:
  static Json terminal(const std::string& phase, const std::string& reason, bool done) {
    return Json{{"accepted", true},           {"reason", reason},       {"phase", phase},
                {"sequence", 17},             {"journalDigest", std::string(64, '2')},
                {"trustClass", "PRODUCTION_TRUST"}, {"physicalAuthority", false},
                {"productionComplete", done}, {"ready", done}};
  }
};

TEST_F(DurableReadbackTest, EachExpectationMeetsOnlyItsOwnTerminal) {
  const std::string op = testing::kOperation;
  const Json success = terminal("LIVE_SUCCESS_TERMINAL", "DURABLE_LIVE_TERMINAL_REPLAYED", true);
  const Json cancelled = terminal("LIVE_CANCELLED_TERMINAL", "DURABLE_CANCELLED_REPLAYED", false);
  const Json abort = terminal("ABORTED_CLIENT_DISCONNECT_TERMINAL", "DURABLE_SAFE_ABORT_REPLAYED", false);
  Json abortWithSession = abort;
  abortWithSession["sessionID"] = testing::kSession;
  Json abortOfDevelopmentTrust = abort;
  abortOfDevelopmentTrust["trustClass"] = "DEV_TEST_TRUST";
  Json successOfDevelopmentTrust = success;
  successOfDevelopmentTrust["trustClass"] = "DEV_TEST_TRUST";
  struct Row {
    const char* what;
    bool expectSuccess;
    Json reply;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"success read as success", true, success,
       "v2_first_physical_alpha_durable_terminal=PASS operation=" + op + " complete=true ready=true\n", ""},
      {"success read as abort", false, success, "", "V2_SIGNED_ABORT_READBACK_REJECT DURABLE_LIVE_TERMINAL_REPLAYED\n"},
      {"cancel read as success", true, cancelled, "",
       "V2_SIGNED_TERMINAL_READBACK_REJECT DURABLE_CANCELLED_REPLAYED\n"},
      {"abort read as abort", false, abort,
       "v2_signed_abort_readback=PASS operation=" + op + " sequence=17 physical=false complete=false ready=false\n",
       ""},
      {"abort with a session", false, abortWithSession, "",
       "V2_SIGNED_ABORT_READBACK_REJECT DURABLE_SAFE_ABORT_REPLAYED\n"},
      {"abort of development trust", false, abortOfDevelopmentTrust, "",
       "V2_SIGNED_ABORT_READBACK_REJECT DURABLE_SAFE_ABORT_REPLAYED\n"},
      // The record itself refuses completion without production trust.
      {"success of development trust", true, successOfDevelopmentTrust, "", ""},
      {"refused", true, refusedStep("journalMismatch"), "", "V2_SIGNED_TERMINAL_READBACK_REJECT journalMismatch\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    script_->calls.clear();
    script_->methodAnswer = [&row](std::string_view, const Json&, int) { return replied(row.reply); };
    std::exception_ptr failure;
    const Output output = captured([&] { signedReadDurableOutcome(writeConfiguration(), row.expectSuccess); },
                                   &failure);
    EXPECT_EQ(output.out, row.out);
    EXPECT_EQ(output.err, row.err);
    EXPECT_EQ(errorName(failure), row.out.empty() ? "productionUnavailable" : "none");
    ASSERT_EQ(script_->calls.size(), 1u);
    const Json& request = script_->calls[0].request;
    EXPECT_EQ(script_->calls[0].method, "readDurableTerminal");
    EXPECT_EQ(request["phase"], "READ_DURABLE_TERMINAL");
    EXPECT_EQ(request["journalState"], "SOURCE_FROZEN");
    EXPECT_EQ(request["journalDigest"], std::string(64, 'd'));
    EXPECT_EQ(request["sequence"], 1);
    EXPECT_FALSE(request.contains("sessionID"));
  }
}

TEST_F(DurableReadbackTest, TheReaderAcceptsEmptyTextsButNotMissingOnes) {
  script_->methodAnswer = [](std::string_view, const Json&, int) {
    return replied(terminal("LIVE_SUCCESS_TERMINAL", "DURABLE_LIVE_TERMINAL_REPLAYED", true));
  };
  configuration_.erase("authority");
  configuration_["profile_id"] = "";
  std::exception_ptr failure;
  captured([&] { signedReadDurableOutcome(writeConfiguration(), true); }, &failure);
  EXPECT_EQ(errorName(failure), "none");
  ASSERT_EQ(script_->calls.size(), 1u);
  EXPECT_EQ(script_->calls[0].request["profileID"], "");
  EXPECT_EQ(script_->calls[0].request["volumeLabelHex"], "");

  for (const char* key : {"profile_digest", "target_generation", "selected_names"}) {
    SCOPED_TRACE(key);
    Json configuration = configuration_;
    configuration.erase(key);
    script_->connections = 0;
    captured([&] { signedReadDurableOutcome(writeConfiguration(configuration), true); }, &failure);
    EXPECT_EQ(errorName(failure), "invalidRequest");
    EXPECT_EQ(script_->connections, 0);
  }
  configuration_["volume_label_hex"] = 3;
  captured([&] { signedReadDurableOutcome(writeConfiguration(), true); }, &failure);
  EXPECT_EQ(errorName(failure), "invalidRequest");
}

TEST_F(DurableReadbackTest, NoReplyIsNoLine) {
  script_->methodAnswer = [](std::string_view, const Json&, int) {
    return BrokerStepOutcome{BrokerCallEnd::timedOut, {}, {}};
  };
  std::exception_ptr failure;
  const Output output = captured([&] { signedReadDurableOutcome(writeConfiguration(), false); }, &failure);
  EXPECT_EQ(errorName(failure), "productionUnavailable");
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(script_->invalidated, 1);
}

}  // namespace
}  // namespace morve
