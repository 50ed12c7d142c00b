// The operation configuration, the signed preflight's modes and their
// verdict lines, and the durable read-back, against a scripted broker.
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <system_error>

#include <gtest/gtest.h>

#include "core/scope/endpoint_scope.h"
#include "core/protocol/broker_interfaces.h"
#include "runtime-client/client_control.h"
#include "runtime-client/control_framing.h"
#include "runtime-client/native_stage_watch.h"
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

// Text left on each standard stream by one captured call. The two are kept apart because the
// client puts its verdict lines on standard output and its rejection lines on standard error, and
// most tests compare both in full.
struct Output {
  std::string out;
  std::string err;
};

// Runs `work`, capturing both standard streams; a thrown error is kept.
Output captured(const std::function<void()>& work, std::exception_ptr* failure = nullptr) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The error has to be caught here. If it left this function, both streams would stay captured,
  // and GoogleTest allows one capturer per stream, so the next call would abort the whole test
  // program.
  try {
    work();
  } catch (...) {
    // Written only when `work` throws; nothing resets it. A pointer passed in for a second time
    // therefore still holds the earlier error if the second call succeeds, so a call expected to
    // succeed needs a pointer that is still null. Without a pointer the error is dropped, and the
    // caller has to notice the failure through what was printed or sent.
    if (failure != nullptr) *failure = std::current_exception();
  }
  Output output;
  // Fetching the text also ends the capture and restores the stream, so both calls must run on the
  // error path too.
  output.out = ::testing::internal::GetCapturedStdout();
  output.err = ::testing::internal::GetCapturedStderr();
  return output;
}

// Turns a kept error into a short word that the tables can compare with a plain string. The
// handlers run from the specific types to std::exception: system_error and the JSON errors derive
// from it, so placing it earlier would hide their names behind "other: ".
std::string errorName(const std::exception_ptr& failure) {
  // A null pointer means that nothing was thrown. It must be answered here, since rethrowing a
  // null pointer is undefined.
  if (!failure) return "none";
  try {
    std::rethrow_exception(failure);
  } catch (const V2BrokerError& error) {
    // Broker errors go by their own name, such as "invalidRequest" or "productionUnavailable", so
    // the tests can tell them apart although they share one type.
    return error.name();
  } catch (const S4EndpointScope::ScopeError&) {
    return "scope";
  } catch (const std::system_error&) {
    return "readError";
  } catch (const Json::exception&) {
    return "parseError";
  } catch (const std::exception& error) {
    // No row expects this form. An unforeseen error thus fails the comparison and shows its own
    // message in the test log.
    return std::string("other: ") + error.what();
  }
}

// Adds nothing to the fixture but a suite name. The script, the good configuration and the folder
// it is written to come from the base, which the durable read-back tests share.
class SignedPreflightTest : public testing::SignedRunFixture {};

// Each row changes the good configuration; the run must end with the
// named error before a single step is sent.
TEST_F(SignedPreflightTest, ConfigurationRefusals) {
  struct Row {
    const char* what;
    std::function<void(Json&)> edit;
    const char* expected;
    // Both modes default to false, so a row that only edits the file can stop after its expected
    // error. The two authority rows edit nothing: there the fault lies in the mode that is asked
    // for, not in the file.
    bool physical = false;
    bool capacity = false;
  };
  // Two families of error are kept apart: a member of the wrong form ends as "invalidRequest",
  // while the slot and the batch digest are judged by the endpoint scope and end as "scope".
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
    // The script is shared by all rows, so its record is emptied first; otherwise a connection
    // made in one row would be blamed on the next.
    script_->calls.clear();
    script_->connections = 0;
    // Each row edits a fresh copy, so it carries a single fault and the good configuration stays
    // good for the rows after it.
    Json configuration = configuration_;
    row.edit(configuration);
    const std::string path = writeConfiguration(configuration);
    std::exception_ptr failure;
    // The arguments after the optional one are capacity, source only and physical, in that order.
    // All three are plain booleans, so a swap would still compile.
    const Output output = captured([&] { signedSafePreflight(path, std::nullopt, row.capacity, false, row.physical); },
                                   &failure);
    EXPECT_EQ(errorName(failure), row.expected);
    // Stricter than finding no step sent: these refusals come before a connection is even made. A
    // missing profile, tested further down, is noticed later, with one connection already open.
    EXPECT_EQ(script_->connections, 0);
    EXPECT_TRUE(output.out.empty()) << output.out;
  }
}

// A file that can't be opened and one that isn't JSON keep the error types of the system and of
// the JSON library; neither is turned into "invalidRequest", which stands for a well-formed file
// with wrong content.
TEST_F(SignedPreflightTest, UnreadableAndMalformedFilesEndWithTheirOwnErrors) {
  std::exception_ptr failure;
  captured([&] { signedSafePreflight(configFolder_ + "/missing.json"); }, &failure);
  EXPECT_EQ(errorName(failure), "readError");
  const std::string path = configFolder_ + "/broken.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client opens it. The text breaks off after the colon, so parsing fails for
  // want of a value.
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
  // get_ref yields the string held inside the JSON value, so the loop changes the configuration
  // itself; a copy taken with get would leave it in lower case.
  for (char& c : configuration_["operation_uuid"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  const std::string upper = configuration_["operation_uuid"];
  // A plain run of four steps. The scripted replies are not shifted here, so the last one has
  // sequence 4, and the line repeats the operation in upper case exactly as it was written.
  const Output output = captured([&] { signedSafePreflight(writeConfiguration()); });
  EXPECT_EQ(output.out, "v2_signed_coordinator=HUMAN_READY_PENDING operation=" + upper +
                            " sequence=4 physical=false complete=false ready=false\n");
  ASSERT_FALSE(script_->calls.empty());
  EXPECT_EQ(script_->calls[0].request["operationUUID"], upper);
  // An empty label is sent as an empty text, and the run goes through without the broker
  // confirming a label in its reply to the bind.
  EXPECT_EQ(script_->calls[0].request["volumeLabelHex"], "");
}

// The steps each mode sends, with their fixed sequences and chained
// digests, and its one verdict line.
TEST_F(SignedPreflightTest, EachModeSendsItsStepsAndPrintsItsVerdictLine) {
  // One mode of the preflight: the authority and flags that select it, the phases it must send in
  // order, and its whole standard output. Comparing the full text also proves that no second
  // verdict line is printed.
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
    // The recorded steps are cleared for each mode, but the count of invalidated connections is
    // not; the last check of the loop relies on that.
    script_->calls.clear();
    // The broker's sequences differ from the client's fixed ones: the line
    // shows the broker's.
    answerPreflight(10);
    // The fixture's configuration is changed in place and keeps this value after the loop, so
    // every mode must set its own authority, and the plain run below sets it back.
    configuration_["authority"] = mode.authority;
    std::exception_ptr failure;
    const Output output =
        captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, mode.capacity, mode.sourceOnly, false); },
                 &failure);
    EXPECT_EQ(errorName(failure), "none");
    EXPECT_EQ(output.out, mode.line);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(calledPhases(), mode.phases);
    // The pointer difference is the index of the mode, so the running count must be 1, 2 and 3:
    // each run closes its connection exactly once. This works because `mode` is a reference into
    // the vector; a copy would have an unrelated address.
    EXPECT_EQ(script_->invalidated, static_cast<int>(&mode - modes.data()) + 1);
  }
  // The plain run's requests: fixed sequences 1 to 4, each digest and
  // session from the reply it builds on, the batch digest as the anchor.
  script_->calls.clear();
  configuration_["authority"] = "OWNED_FILE_ONLY_CLIENT_PROPOSAL";
  // No error pointer is passed, so a throw would go unnoticed here. The check for four calls below
  // catches it, and being an ASSERT it also guards the indexing that follows. The replies are
  // still the shifted ones set for the last mode.
  captured([&] { signedSafePreflight(writeConfiguration()); });
  ASSERT_EQ(script_->calls.size(), 4u);
  const Json& bind = script_->calls[0].request;
  EXPECT_EQ(bind["sequence"], 1);
  EXPECT_EQ(bind["journalState"], "SOURCE_FROZEN");
  // The bind has no earlier reply to build on, so the batch digest stands in both places: as the
  // journal digest and as the source anchor.
  EXPECT_EQ(bind["journalDigest"], std::string(64, 'e'));
  EXPECT_EQ(bind["sourceJournalAnchor"], std::string(64, 'e'));
  // The session is handed out by the broker in a reply, so the first request can't name one yet.
  EXPECT_FALSE(bind.contains("sessionID"));
  // The coordinator step wraps the usual step members in "control" beside its own ones, so the
  // sequence, digest and session are looked up one level deeper than in the other requests.
  const Json& coordinator = script_->calls[2].request;
  EXPECT_EQ(script_->calls[2].method, "submitCoordinator");
  EXPECT_EQ(coordinator["control"]["sequence"], 3);
  // The request numbers itself 3 but carries the digest of the reply numbered 12, which is step 2
  // shifted by 10. Numbers come from the client and digests from the broker; with unshifted
  // replies a mix-up of the two would go unseen. The phase "X" is a filler, as only the digest is
  // wanted.
  EXPECT_EQ(coordinator["control"]["journalDigest"], acceptedStep("X", 12)["journalDigest"]);
  EXPECT_EQ(coordinator["control"]["sessionID"], testing::kSession);
  // The coordinator must be bound to the same share as the bind, so the two requests are compared
  // with each other rather than with a constant.
  EXPECT_EQ(coordinator["shareDigest"], bind["sourceShareDigest"]);
  EXPECT_EQ(script_->calls[3].request["sequence"], 4);
  EXPECT_EQ(script_->calls[3].request["journalDigest"], acceptedStep("X", 13)["journalDigest"]);
}

TEST_F(SignedPreflightTest, RejectedRepliesNameTheExpectedPhaseAndTheBrokersReason) {
  struct Row {
    const char* what;
    // Gets the phase of the request and returns the scripted end of the call, so a row can break
    // the transport as well as the content of a reply.
    std::function<BrokerStepOutcome(const std::string& phase)> answer;
    std::string err;
    const char* error;
  };
  // Answers the bind correctly and leaves the next reply to the row, so every case fails at the
  // second step and the phase named in the rejection is PREFLIGHT_ACCEPTED. `second` is captured
  // by value because the returned lambda outlives this call.
  const auto preflightThen = [](std::function<BrokerStepOutcome()> second) {
    return [second](const std::string& phase) {
      if (phase == "BIND") return replied(acceptedStep("BIND", 1, "CONTROL_PLANE_ONLY"));
      return second();
    };
  };
  // The first four rows give a readable reply that is rejected, and its reason is quoted on
  // standard error. The last three give nothing that can be quoted, so no line is printed. The
  // error is the same for all, which leaves the line as the sole way to tell them apart.
  const std::vector<Row> rows = {
      {"refused", preflightThen([] { return replied(refusedStep("outOfOrder")); }),
       "V2_SIGNED_PREFLIGHT_REJECT phase=PREFLIGHT_ACCEPTED reason=outOfOrder\n", "productionUnavailable"},
      {"another phase", preflightThen([] { return replied(acceptedStep("BIND", 2, "why")); }),
       "V2_SIGNED_PREFLIGHT_REJECT phase=PREFLIGHT_ACCEPTED reason=why\n", "productionUnavailable"},
      {"development trust",
       preflightThen([] {
         // Starts from a reply that would be accepted and changes one member, so the rejection can
         // only come from the trust class. The next row does the same with the session.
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
      // The phase is read at the top level. That is enough here, because every row ends at the
      // second step and the coordinator request, which nests its phase, is not reached.
      return row.answer(request.value("phase", std::string()));
    };
    std::exception_ptr failure;
    const Output output = captured([&] { signedSafePreflight(writeConfiguration()); }, &failure);
    EXPECT_EQ(errorName(failure), row.error);
    EXPECT_EQ(output.err, row.err);
    EXPECT_EQ(output.out, "");
  }
}

// A configuration with a label is held to a stricter bind: the reply's reason must repeat the
// label and its evidence digest. The ordinary accepted reply lacks them, so the run stops after
// one step with "bindingDrift" and no rejection line; the second half supplies them and the run
// completes.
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
    // Handles both shapes of request, since this run goes on past the coordinator step, whose
    // phase lies under "control".
    const std::string phase = request.contains("control") ? request["control"]["phase"].get<std::string>()
                                                         : request["phase"].get<std::string>();
    if (phase == "BIND") {
      // The reason ends with the label, a colon and the evidence digest, both exactly as set in
      // the configuration above.
      return replied(acceptedStep("BIND", 1, "CONTROL_PLANE_ONLY_LABEL_BOUND=4d4f525645:" + std::string(64, '3')));
    }
    if (phase == "PREFLIGHT_ACCEPTED") return replied(acceptedStep(phase, 2));
    // The phase asked for and the phase answered differ for this step: COORDINATOR_BOUND_REQUEST
    // is met by COORDINATOR_BOUND. Echoing the requested name, as the other branches do, would
    // count as another phase.
    if (phase == "COORDINATOR_BOUND_REQUEST") return replied(acceptedStep("COORDINATOR_BOUND", 3));
    return replied(acceptedStep(phase, 4));
  };
  // A new pointer, because the first still holds "bindingDrift" and a successful call would not
  // clear it.
  std::exception_ptr second;
  output = captured([&] { signedSafePreflight(writeConfiguration()); }, &second);
  EXPECT_EQ(errorName(second), "none");
  EXPECT_EQ(calledPhases().size(), 4u);
  EXPECT_NE(output.out.find("v2_signed_coordinator=HUMAN_READY_PENDING"), std::string::npos);
}

TEST_F(SignedPreflightTest, ARefusedCapacityDecisionPrintsNoCapacityLine) {
  configuration_["authority"] = "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL";
  answerPreflight();
  // Copied before the handler is replaced and captured by value below. Reading the script's
  // handler at call time instead would find the new one and recurse without end.
  const auto preflight = script_->methodAnswer;
  script_->methodAnswer = [preflight](std::string_view method, const Json& request, int descriptor) {
    // The capacity step is recognized by its method, while the other steps pass to the saved
    // handler, so the run gets as far as the capacity decision in the normal way.
    if (method == "observeCapacity") {
      return replied(refusedStep("REFUSE_CAPACITY:HIGH:projected=100:reserve=2:budget=10:warning=true:" +
                                 std::string(64, 'a')));
    }
    return preflight(method, request, descriptor);
  };
  std::exception_ptr failure;
  // The third argument selects capacity mode, which the authority set above must match.
  const Output output = captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, true); }, &failure);
  EXPECT_EQ(errorName(failure), "productionUnavailable");
  EXPECT_EQ(output.out, "");
  // The phase named is the one expected in the reply, CAPACITY_READ_ONLY_OBSERVED, not
  // CAPACITY_READ_ONLY as it was sent. The broker's whole decision follows as the reason, so the
  // operator still sees the figures although the capacity line itself is withheld.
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
  // A connection that carried no step must be closed all the same, so the error path can't skip
  // the invalidation.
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
  // The counterpart: with the same file, still without the locator, a capacity run is refused.
  // This shows that the locator is required where the target is needed, and that the first run
  // passed because it did not look for it.
  configuration_["authority"] = "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL";
  captured([&] { signedSafePreflight(writeConfiguration(), std::nullopt, true); }, &failure);
  EXPECT_EQ(errorName(failure), "invalidRequest");
}

// The physical run refuses a ready reply it cannot trust before it sends
// anything or arms its failure return.
TEST_F(SignedPreflightTest, ThePhysicalRunRefusesAnUntrustworthyReadyReply) {
  configuration_["authority"] = "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA";
  // The physical run is entered directly, without a preflight, so the test reads the configuration
  // itself and states the authority it expects to find there.
  const OperationConfiguration configuration =
      OperationConfiguration::read(writeConfiguration(), "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA");
  testing::ScriptedBroker broker(script_);
  // Builds a fresh good reply for every row, so each case differs from an acceptable one in a
  // single member.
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
    // An untrustworthy ready reply has an error of its own, unlike a rejected preflight step,
    // which ends as "productionUnavailable".
    EXPECT_EQ(errorName(failure), "untrustedPeer");
    EXPECT_EQ(output.out, "");
    // The record is not cleared between rows, so one step sent in any of them fails this row and
    // those after it.
    EXPECT_TRUE(script_->calls.empty());
  }
}

// Between the carriers the run follows the broker's native stage: the
// writer's release (or its cancelled release) ends the first wait, the
// verifier's release the second; a late writer release is read past, the
// recovery stage fails the run at once without waiting, and so does any
// reply that is not a plain observation of this session.
TEST(NativeStageWaitTest, EachWaitEndsOnItsOwnStagesAndFailsOnRecoveryOrAnUntrustworthyReply) {
  using Edit = std::function<void(Json&)>;
  // The stages that may end each wait. A cancelled writer release stands in both lists, so it ends
  // the verifier's wait too; a plain release ends only its own.
  const std::initializer_list<std::string_view> writerWait = {"NATIVE_STAGE_WRITER_RELEASED",
                                                              "NATIVE_STAGE_CANCELLED_WRITER_RELEASED"};
  const std::initializer_list<std::string_view> verifierWait = {"NATIVE_STAGE_VERIFIER_RELEASED",
                                                                "NATIVE_STAGE_CANCELLED_WRITER_RELEASED"};
  // One scripted wait. `ends` holds either the returned stage or an error name, so success and
  // failure share one check; `reads` pins the exact number of polls, which shows that a stage was
  // passed over or acted on at once.
  struct Case {
    const char* what;
    bool verifier;
    std::vector<std::string> stages;  // the last one is answered for ever
    std::string ends;                 // the stage returned, or the error's name
    int reads;
    Edit edit = {};                   // applied to the last reply
  };
  const std::vector<Case> cases = {
      {"writer released after two polls", false, {"IN_PROGRESS", "IN_PROGRESS", "WRITER_RELEASED"},
       "NATIVE_STAGE_WRITER_RELEASED", 3},
      {"writer released as cancelled", false, {"IN_PROGRESS", "CANCELLED_WRITER_RELEASED"},
       "NATIVE_STAGE_CANCELLED_WRITER_RELEASED", 2},
      {"recovery on the first poll after the writer", false, {"RECOVERY_REQUIRED"}, "productionUnavailable", 1},
      {"a verifier release is no writer release", false, {"VERIFIER_RELEASED", "WRITER_RELEASED"},
       "NATIVE_STAGE_WRITER_RELEASED", 2},
      {"a late writer release is polled past", true, {"WRITER_RELEASED", "IN_PROGRESS", "VERIFIER_RELEASED"},
       "NATIVE_STAGE_VERIFIER_RELEASED", 3},
      {"recovery while the verifier runs", true, {"IN_PROGRESS", "RECOVERY_REQUIRED"}, "productionUnavailable", 2},
      {"refused", false, {"IN_PROGRESS", "WRITER_RELEASED"}, "productionUnavailable", 2,
       [](Json& r) { r["accepted"] = false; }},
      {"another reason", true, {"VERIFIER_RELEASED"}, "productionUnavailable", 1,
       [](Json& r) { r["reason"] = "OK"; }},
      {"another session", false, {"WRITER_RELEASED"}, "productionUnavailable", 1,
       [](Json& r) { r["sessionID"] = testing::kOperation; }},
      {"development trust", true, {"VERIFIER_RELEASED"}, "productionUnavailable", 1,
       [](Json& r) { r["trustClass"] = "DEV_TEST_TRUST"; }},
      {"not a native stage", false, {"WRITER_RELEASED"}, "productionUnavailable", 1,
       [](Json& r) { r["phase"] = "WRITER_RELEASED"; }},
      {"authority granted", false, {"WRITER_RELEASED"}, "productionUnavailable", 1,
       [](Json& r) { r["physicalAuthority"] = true; }},
      {"ready", true, {"VERIFIER_RELEASED"}, "productionUnavailable", 1, [](Json& r) { r["ready"] = true; }},
  };
  const Uuid operation = *Uuid::parse(testing::kOperation);
  const Uuid session = *Uuid::parse(testing::kSession);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new script for each case, so the number of recorded calls starts at zero and equals the
    // reads of this wait.
    auto script = std::make_shared<testing::BrokerScript>();
    std::size_t next = 0;
    script->methodAnswer = [&](std::string_view method, const Json& request, int) {
      // Checked on every poll: the watch must keep asking for this operation and this session.
      EXPECT_EQ(method, V2AlphaBrokerXPC::readNativeStage);
      EXPECT_EQ(request.value("operationUUID", ""), testing::kOperation);
      EXPECT_EQ(request.value("brokerSession", ""), testing::kSession);
      // With three stages, `next` is 0, 1 and 2 on the first three polls and `last` becomes true
      // on the third. Further polls stay on the last stage, since the index below is capped, so a
      // wait that fails to stop shows up as too many reads rather than an access past the end.
      const bool last = next + 1 >= c.stages.size();
      Json reply = acceptedStep("NATIVE_STAGE_" + c.stages[std::min(next, c.stages.size() - 1)], 9, "OBSERVATION_ONLY");
      // The edit touches the last reply alone. In the "refused" case the first poll is therefore a
      // valid observation and the fault is met on the second, which gives two reads.
      if (last && c.edit) c.edit(reply);
      ++next;
      return replied(reply);
    };
    testing::ScriptedBroker broker(script);
    int pauses = 0;
    // The pause is a callback, so the test counts the pauses instead of sleeping and the cases run
    // without delay.
    NativeStageWatch watch(broker, operation, session, testing::kSession, std::chrono::milliseconds(1000),
                           [&] { ++pauses; });
    std::string ends;
    try {
      // An hour is far beyond what a case takes, so the outcome is decided by the replies and not
      // by the limit.
      ends = watch.waitFor(c.verifier ? verifierWait : writerWait, std::chrono::hours(1));
    } catch (...) {
      ends = errorName(std::current_exception());
    }
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(static_cast<int>(script->calls.size()), c.reads);
    // Three reads need two pauses, and a failure on the first read needs none; a pause after the
    // last read would only delay the result.
    EXPECT_EQ(pauses, c.reads - 1) << "a pause between reads, none after the last";
  }
}

// A broker that never answers, and one that keeps saying the write is in
// progress after the writer has exited: both end the wait as unavailable,
// the second once its limit has passed.
TEST(NativeStageWaitTest, NoReleaseWithinTheLimitOrNoReplyFailsTheWait) {
  const Uuid operation = *Uuid::parse(testing::kOperation);
  const Uuid session = *Uuid::parse(testing::kSession);
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "no reply" : "in progress for ever");
    auto script = std::make_shared<testing::BrokerScript>();
    script->methodAnswer = [&](std::string_view, const Json&, int) {
      // The call ends without a reply. The watch must give up at once, in contrast to an "in
      // progress" reply, which it keeps polling.
      if (silent) return BrokerStepOutcome{BrokerCallEnd::timedOut, {}, {}};
      return replied(acceptedStep("NATIVE_STAGE_IN_PROGRESS", 9, "OBSERVATION_ONLY"));
    };
    testing::ScriptedBroker broker(script);
    const auto limit = std::chrono::milliseconds(200);
    // Here the pause really sleeps, as the limit has to run out in real time. With 10 ms between
    // reads and a limit of 200 ms the wait polls about twenty times at most instead of spinning.
    NativeStageWatch watch(broker, operation, session, testing::kSession, std::chrono::milliseconds(1000),
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    // Taken before the wait begins, so the measured time can't be shorter than the wait itself.
    // The steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      watch.waitFor({"NATIVE_STAGE_WRITER_RELEASED", "NATIVE_STAGE_CANCELLED_WRITER_RELEASED"}, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    // Both ends look alike to the caller; the number of calls and the elapsed time tell which path
    // was taken.
    EXPECT_EQ(errorName(failure), "productionUnavailable");
    if (silent) {
      EXPECT_EQ(script->calls.size(), 1u) << "no retry after a missing reply";
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - started, limit) << "not before the limit";
    }
  }
}

// A cancel request the broker refuses leaves the run as it is: the refusal
// line, no CANCELLING stage, and when the run then fails, it fails as itself
// (the slot's failure return is an abort, not a cancel) and prints no
// CANCELLED line.
TEST_F(SignedPreflightTest, ACancelTheBrokerRefusesDoesNotMakeTheRunCancelled) {
  configuration_["authority"] = "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA";
  configuration_["target_identity"] = Json{{"wholeBSD", "sdq"},        {"usbModel", "Stick"},
                                           {"serialSHA256", std::string(64, '5')}, {"rawRdev", 2080},
                                           {"exactBytes", 4294967296ULL}, {"logicalSectorBytes", 512},
                                           {"children", Json::array()}};
  configuration_["s4_job_context"] =
      Json{{"slot", 2},
           {"key", {{"batchId", "b"}, {"jobId", "j"}, {"attemptId", "a"}, {"operationId", testing::kOperation}}},
           {"mode", "morv"}};
  // Written after the last edit, and the path is kept because the run takes it beside the parsed
  // configuration.
  const std::string path = writeConfiguration();
  const OperationConfiguration configuration =
      OperationConfiguration::read(path, "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA");
  // The request lies beside the configuration before the run starts and names its operation, so
  // the run finds it without any timing between the test and the client.
  std::ofstream(configFolder_ + "/CLIENT_CANCEL_REQUEST") << "CANCEL " << testing::kOperation << "\n";

  // The batch coordinator: the form when the slot is prepared; every
  // message kept.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Each end has an owner that closes it when the test leaves its scope. The run is handed only
  // the number of the client end, so this owner must outlive the run.
  const UniqueFd clientEnd(pair[0]);
  const UniqueFd coordinatorEnd(pair[1]);
  S4ClientControl::setControlDescriptor(clientEnd.get());
  // Filled by the coordinator thread and read by the test after the join, so it needs no lock;
  // reading it earlier would be a data race.
  std::vector<Json> toCoordinator;
  // Plays the coordinator on its own thread, since the test's thread is busy inside the run while
  // the form must be sent. Use no ASSERT between here and the join: its early return would destroy
  // a thread that is still joinable, which terminates the process.
  std::thread coordinator([&] {
    for (;;) {
      std::uint8_t buffer[4096];
      std::uint64_t length = 0;
      // Any end other than a full transfer stops the thread, including the shutdown that the test
      // performs after the run.
      if (s4_control_receive(coordinatorEnd.get(), buffer, sizeof buffer, &length, 20'000) != kControlTransferred) {
        return;
      }
      // The text is built from the received length, because the buffer has no terminating zero and
      // may hold the rest of a longer earlier message.
      toCoordinator.push_back(Json::parse(std::string(reinterpret_cast<char*>(buffer), length)));
      // The form is sent in answer to PREPARED and not ahead of it, so the run must announce its
      // slot before it gets one.
      if (toCoordinator.back().value("event", "") == "PREPARED") {
        const std::vector<std::uint8_t> form(32, 0x5a);
        s4_control_send(coordinatorEnd.get(), form.data(), form.size(), 10'000);
      }
    }
  });

  // Links two answers of the broker script: once the cancel has been refused, the next advance
  // gets a final refusal. Being atomic, it holds whichever thread the handler is called on.
  std::atomic<bool> cancelAsked{false};
  // Answers the control requests, which carry an "action" and are recorded apart from the broker's
  // method calls. A status request also gets a failure receipt, in line with a run that ends in
  // failure.
  script_->answer = [](const Json& request) {
    Json reply{{"accepted", true}, {"epoch", "epoch-1"}};
    if (request.value("action", "") == "status") reply["receipt"] = Json{{"result", "failure"}};
    return testing::replyWith(reply);
  };
  script_->methodAnswer = [&](std::string_view method, const Json& request, int) {
    if (method == V2AlphaBrokerXPC::requestCancellation) {
      cancelAsked = true;
      // The refusal under test: the broker won't cancel, so the run has to carry on in its own
      // state.
      return replied(refusedStep("terminal"));
    }
    if (method == V2AlphaBrokerXPC::requestBoundAdvance) {
      // Out of order until the cancel was asked for; then a refusal that
      // ends the run.
      return replied(cancelAsked ? refusedStep("bindingDrift") : refusedStep("outOfOrder"));
    }
    // The cancel and the advance have returned already, so only step requests get here. Each must
    // have a sequence, in "control" or at the top level, because a const JSON value can't add an
    // absent key.
    const Json& step = request.contains("control") ? request["control"] : request;
    const std::int64_t sequence = step["sequence"].get<std::int64_t>();
    if (method == V2AlphaBrokerXPC::submit) return replied(acceptedStep("HUMAN_READY_CONFIRMED", sequence));
    if (method == V2AlphaBrokerXPC::installOperationMarker) {
      Json reply = acceptedStep("OPERATION_MARKER_INSTALLED", sequence);
      // The marker's reply repeats the digest it was sent instead of bringing a new one, so the
      // chain of digests stands where it was before the marker.
      reply["journalDigest"] = step["journalDigest"];
      return replied(reply);
    }
    if (method == V2AlphaBrokerXPC::submitAuthorization) return replied(acceptedStep("TARGET_REVALIDATED", sequence));
    // Any other method ends without a reply, so the run can't get further than the advance on a
    // made-up answer.
    return BrokerStepOutcome{BrokerCallEnd::timedOut, {}, {}};
  };
  testing::ScriptedBroker broker(script_);
  // Stands for the last reply of a finished preflight, hence sequence 4; each member the previous
  // physical test spoils has its good value here.
  V2AlphaBrokerReply ready;
  ready.accepted = true;
  ready.phase = "HUMAN_READY_PENDING";
  ready.sessionID = testing::kSession;
  ready.sequence = 4;
  ready.journalDigest = std::string(64, '4');
  ready.trustClass = "PRODUCTION_TRUST";

  std::exception_ptr failure;
  const Output output = captured([&] { continueFirstPhysicalAlpha(configuration, path, ready, broker); }, &failure);
  ::shutdown(coordinatorEnd.get(), SHUT_RDWR);
  // The shutdown before this ends a receive that is still blocked, so the join does not have to
  // wait for its limit. After the join the collected messages may be read.
  coordinator.join();

  // The caller sees a general failure, while the reason that ended the run is found in the
  // rejection line checked below.
  EXPECT_EQ(errorName(failure), "productionUnavailable");
  EXPECT_TRUE(cancelAsked);
  EXPECT_NE(output.out.find("RORO_MORV_CANCEL_REJECTED=1 operation=" + testing::kOperation + "\n"), std::string::npos)
      << output.out;
  EXPECT_EQ(output.out.find("RORO_MORV_STAGE=CANCELLING"), std::string::npos) << output.out;
  // The refusal line can't trip this check: it contains CANCEL_REJECTED, not CANCELLED.
  EXPECT_EQ(output.out.find("CANCELLED"), std::string::npos) << output.out;
  EXPECT_NE(output.err.find("V2_SIGNED_CAPTURE_REJECT reason=bindingDrift"), std::string::npos) << output.err;
  // This state belongs to the client's control as a whole, not to one run object, so a refused
  // cancel must leave it unset.
  EXPECT_FALSE(S4ClientControl::cancelled());
  std::vector<std::string> actions;
  for (const Json& request : script_->controlRequests) actions.push_back(request.value("action", ""));
  // The failure return is seen in the control requests: an abort has to be among them and a cancel
  // must not.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "abort"), actions.end()) << ::testing::PrintToString(actions);
  EXPECT_EQ(std::find(actions.begin(), actions.end(), "cancel"), actions.end()) << ::testing::PrintToString(actions);
  bool fatal = false;
  for (const Json& message : toCoordinator) {
    if (message.value("event", "") == "NATIVE_CALLBACK") {
      // Every native callback sent in this run must report a fatal end. The flag then makes sure
      // that at least one was sent, as the loop alone would pass with none.
      EXPECT_NE(message.dump().find("fatal"), std::string::npos) << message.dump();
      fatal = true;
    }
  }
  EXPECT_TRUE(fatal) << "the slot is told of the failure";
}

// ---------------------------------------------------------------------------
// Durable read-back

class DurableReadbackTest : public testing::SignedRunFixture {
 protected:
  // Builds a stored final record. `done` sets both completion and readiness, which agree in a
  // valid record, and there is no session, as the abort row with one added is refused. Sequence 17
  // reappears in the abort's verdict line.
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
  // Each variant copies a good record and changes one member, so its rejection can be put down to
  // that member.
  Json abortWithSession = abort;
  abortWithSession["sessionID"] = testing::kSession;
  Json abortOfDevelopmentTrust = abort;
  abortOfDevelopmentTrust["trustClass"] = "DEV_TEST_TRUST";
  Json successOfDevelopmentTrust = success;
  successOfDevelopmentTrust["trustClass"] = "DEV_TEST_TRUST";
  // What is expected of a record and what must be printed. The expected error has no column,
  // because it follows from whether a verdict line is printed.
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
    // The flag chooses both the record that is acceptable and the wording of a rejection:
    // TERMINAL_READBACK when success is expected, ABORT_READBACK otherwise.
    const Output output = captured([&] { signedReadDurableOutcome(writeConfiguration(), row.expectSuccess); },
                                   &failure);
    EXPECT_EQ(output.out, row.out);
    EXPECT_EQ(output.err, row.err);
    // A verdict line and an error exclude each other. The abort read as an abort prints its line
    // and throws nothing; the success read as an abort prints nothing on standard output and ends
    // as "productionUnavailable".
    EXPECT_EQ(errorName(failure), row.out.empty() ? "productionUnavailable" : "none");
    // One request and no retry, whatever the answer. As an ASSERT it also guards the access to the
    // first call.
    ASSERT_EQ(script_->calls.size(), 1u);
    const Json& request = script_->calls[0].request;
    EXPECT_EQ(script_->calls[0].method, "readDurableTerminal");
    EXPECT_EQ(request["phase"], "READ_DURABLE_TERMINAL");
    EXPECT_EQ(request["journalState"], "SOURCE_FROZEN");
    // The read-back builds on a different digest from the bind of the preflight, which sends the
    // batch digest made of the letter e.
    EXPECT_EQ(request["journalDigest"], std::string(64, 'd'));
    EXPECT_EQ(request["sequence"], 1);
    EXPECT_FALSE(request.contains("sessionID"));
  }
}

// Separates empty from absent. The first part passes with no authority and an empty profile; the
// loop then takes required members out one at a time, and the end gives the optional label a wrong
// type.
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
  // The label is absent from the configuration and still sent, as an empty text, so the request
  // has the same members with or without a label.
  EXPECT_EQ(script_->calls[0].request["volumeLabelHex"], "");

  for (const char* key : {"profile_digest", "target_generation", "selected_names"}) {
    SCOPED_TRACE(key);
    // Copies the configuration that has just been accepted, so the one erased key is the only
    // difference.
    Json configuration = configuration_;
    configuration.erase(key);
    script_->connections = 0;
    captured([&] { signedReadDurableOutcome(writeConfiguration(configuration), true); }, &failure);
    EXPECT_EQ(errorName(failure), "invalidRequest");
    // The read-back checks these members before it connects.
    EXPECT_EQ(script_->connections, 0);
  }
  // Optional means that the label may be left out, not that any type will do: a number is refused.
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
  // Joining the two texts checks both streams at once. With no reply there is no reason to quote,
  // so not even a rejection line is printed.
  EXPECT_EQ(output.out + output.err, "");
  // The connection is closed once also when the broker stays silent.
  EXPECT_EQ(script_->invalidated, 1);
}

}  // namespace
}  // namespace morve
