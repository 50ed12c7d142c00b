// The append run's documents and decisions on recorded broker documents:
// the configuration refused before any broker call, the append bridge's
// requests and the reading of its replies, a phase's carrier command line,
// the phase, host-return, cleanup and receipt verdicts, and the activation
// handshake with its grant file.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/model/broker_error.h"
#include "core/protocol/append_agreement.h"
#include "core/protocol/cancel_request.h"
#include "platform/authz_service.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "runtime-client/append_activation.h"
#include "runtime-client/append_client_control.h"
#include "runtime-client/json_text.h"
#include "runtime-client/physical_runs.h"
#include "runtime-client/tests/append_fixture.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using namespace testing;
namespace documents = AppendDocuments;
using documents::PhaseState;

// Adds a table-driven check to the fixture: one good configuration and manifest, and a list of
// single changes that must each be refused.
class AppendDocumentsTest : public AppendFixture {
 protected:
  // `change` gets both documents and may touch either; `what` names the case in a failure's trace.
  struct Refusal {
    const char* what;
    std::function<void(Json& configuration, Json& manifest)> change;
  };

  // `check` once for each change, made to the configuration and manifest as
  // they are now (the manifest written); both are as they were afterwards.
  void eachRefusal(const std::vector<Refusal>& refusals, const std::function<void()>& check) {
    // Copies of the good pair, put back before each change, so that the changes do not pile up and
    // a refusal has one cause.
    const Json goodConfiguration = configuration_;
    const Json goodManifest = manifest_;
    for (const Refusal& refused : refusals) {
      SCOPED_TRACE(refused.what);
      configuration_ = goodConfiguration;
      manifest_ = goodManifest;
      refused.change(configuration_, manifest_);
      // The configuration is handed over in memory, but the manifest is read from the file it
      // names, so a changed manifest must be on disk before `check` runs.
      writeManifest();
      check();
    }
    configuration_ = goodConfiguration;
    manifest_ = goodManifest;
    // The file must be put back along with the member, or the rest of the test would read the last
    // bad manifest.
    writeManifest();
  }
};

// ---------------------------------------------------------------------------
// The configuration

TEST_F(AppendDocumentsTest, AConfigurationOutOfFormIsRefusedBeforeAnyBrokerCall) {
  // The unchanged pair has to pass first; otherwise the refusals below would prove nothing about
  // their changes.
  EXPECT_NO_THROW(documents::checkConfiguration(configuration_, kOperation));
  // 16 MiB is 16,777,216 bytes, so this document is one byte over before its Base64 encoding.
  const std::string tooMany = [] {
    std::string text(16'777'217, 'x');
    return base64Encode(Bytes(text.begin(), text.end()));
  }();
  // The good manifest has six phases, so erase(5) drops the last one and push_back makes seven.
  // Each entry breaks one rule: presence, type, length, encoding, count, or agreement with this
  // operation and mode.
  const std::vector<Refusal> cases = {
      {"no manifest path", [](Json& c, Json&) { c.erase("append_phase_manifest"); }},
      {"five phases", [](Json&, Json& m) { m["phases"].erase(5); }},
      {"seven phases", [](Json&, Json& m) { m["phases"].push_back(Json::object()); }},
      {"a phase that is no object", [](Json&, Json& m) { m["phases"][3] = "COMMIT"; }},
      {"another operation's manifest", [](Json&, Json& m) { m["operationId"] = kSession; }},
      {"no job context", [](Json& c, Json&) { c.erase("s4_job_context"); }},
      {"no attempt", [](Json& c, Json&) { c["s4_job_context"]["key"].erase("attemptId"); }},
      {"a target digest of 63 characters",
       [](Json& c, Json&) { c["s4_job_context"]["target"]["stableDigest"] = digestOf('f', 63); }},
      {"a generation that is no text", [](Json& c, Json&) { c["s4_job_context"]["target"]["generation"] = 9; }},
      {"no source digest", [](Json& c, Json&) { c.erase("manifest_digest"); }},
      {"no source documents", [](Json& c, Json&) { c.erase("append_source_xml"); }},
      {"source documents in a list", [](Json& c, Json&) { c["append_source_xml"] = Json::array(); }},
      {"a document that is no Base64", [](Json& c, Json&) { c["append_source_xml"]["DCP_A/CPL_1.xml"] = "<x/>"; }},
      {"a document over 16 MiB", [&](Json& c, Json&) { c["append_source_xml"]["DCP_A/CPL_1.xml"] = tooMany; }},
      {"a document that is no XML of the package",
       [](Json& c, Json&) { c["append_source_xml"]["DCP_A/video.mxf"] = "AAAA"; }},
      {"129 documents",
       [](Json& c, Json&) {
         // The fixture's configuration already holds three source documents, and 126 more make
         // 129, one over the limit.
         for (int n = 0; n < 126; ++n) c["append_source_xml"]["DCP_A/PKL_" + std::to_string(n) + "x.xml"] = "";
       }},
      {"a job context for MORV", [](Json& c, Json&) { c["s4_job_context"]["mode"] = "morv"; }},
      {"a job context of another operation",
       [](Json& c, Json&) { c["s4_job_context"]["key"]["operationId"] = kSession; }},
  };
  eachRefusal(cases, [&] {
    // All the cases share one error code, so the trace text is what tells a failing case apart.
    expectBrokerError([&] { documents::checkConfiguration(configuration_, kOperation); },
                      V2BrokerErrorCode::invalidRequest);
  });
  // With one of the three documents gone, 126 new ones make 128, the largest count accepted.
  configuration_["append_source_xml"].erase("DCP_A/CPL_1.xml");
  for (int n = 0; n < 126; ++n) configuration_["append_source_xml"]["DCP_A/PKL_" + std::to_string(n) + "x.xml"] = "";
  EXPECT_NO_THROW(documents::checkConfiguration(configuration_, kOperation)) << "128 documents are accepted";

  // A manifest that cannot be opened or parsed keeps its own exception type instead of becoming
  // invalidRequest; callers have to expect std::system_error and Json::parse_error too.
  configuration_["append_phase_manifest"] = configFolder_ + "/missing.json";
  EXPECT_THROW(documents::checkConfiguration(configuration_, kOperation), std::system_error);
  // The path is made good again first, so the next failure comes from the file's content.
  configuration_["append_phase_manifest"] = manifestPath_;
  std::ofstream(manifestPath_, std::ios::trunc) << "{";
  EXPECT_THROW(documents::checkConfiguration(configuration_, kOperation), Json::parse_error);
}

// The same rule seen from the client's entry point: the order of its steps is under test, the
// configuration check before the first connection.
TEST_F(AppendDocumentsTest, AnAppendWhoseConfigurationIsRefusedNeverConnectsToTheBroker) {
  S4ClientControl::setAppendMode(true);
  // The run is in append mode while its job context says "morv"; this disagreement is the only
  // thing wrong.
  configuration_["s4_job_context"]["mode"] = "morv";
  const std::string path = writeConfiguration();
  expectBrokerError([&] { V2AlphaQualificationClient::signedSafePreflight(path, std::nullopt, false, false, true); },
                    V2BrokerErrorCode::invalidRequest);
  // The error code alone would not show when the refusal came; the scripted broker's connection
  // count does.
  EXPECT_EQ(script_->connections, 0);
}

// ---------------------------------------------------------------------------
// The append bridge

TEST_F(AppendDocumentsTest, TheBridgeSendsTheJobContextAndRegistersTheSourceDocuments) {
  const Json context = configuration_["s4_job_context"];
  // Compared as text, not as objects, because the order of the keys in what is sent matters here.
  EXPECT_EQ(sortedJsonText(documents::bridgeRequest("register", configuration_, kSession)),
            Json({{"action", "register"},
                  {"context", context},
                  {"session", kSession},
                  {"sourceXML", configuration_["append_source_xml"]}})
                .dump());
  // Checks the order by itself: "action" before "context" and "session" before "sourceXML". The
  // comparison above would also pass if both sides had the same wrong order.
  const std::string text = sortedJsonText(documents::bridgeRequest("register", configuration_, kSession));
  EXPECT_LT(text.find("\"action\""), text.find("\"context\""));
  EXPECT_LT(text.find("\"session\""), text.find("\"sourceXML\""));
  // The configuration still has its source documents here, so their absence from the request shows
  // that a cancel does not carry them.
  EXPECT_EQ(documents::bridgeRequest("cancel", configuration_, kSession),
            Json({{"action", "cancel"}, {"context", context}, {"session", kSession}}));
  // Without source documents a register request leaves the key out, rather than sending null or an
  // empty object.
  Json without = configuration_;
  without.erase("append_source_xml");
  EXPECT_FALSE(documents::bridgeRequest("register", without, kSession).contains("sourceXML"));
  // The job context, unlike the source documents, is required: without it not even a cancel can be
  // built.
  without.erase("s4_job_context");
  expectBrokerError([&] { documents::bridgeRequest("cancel", without, kSession); }, V2BrokerErrorCode::invalidRequest);

  // The answer is queued before the call, since the scripted broker replies from this list.
  script_->controlAnswers.push_back(replyWith({{"accepted", true}, {"epoch", "APPEND_SINGLE_NATIVE"}}));
  ScriptedBroker broker(script_);
  // bridge() joins the two halves tested on their own elsewhere, the request and the reading of
  // its reply, and returns the whole accepted reply.
  const Json reply = AppendClientControl::bridge("register", configuration_, kOperation, kSession, broker);
  EXPECT_EQ(reply["epoch"], "APPEND_SINGLE_NATIVE");
  ASSERT_EQ(script_->controlRequests.size(), 1u);
  const Json& sent = script_->controlRequests[0];
  // The documents go out as they stand in the configuration, still in Base64.
  EXPECT_EQ(sent["sourceXML"]["DCP_A/PKL_1.xml"], base64Encode(asBytes("<PackingList/>")));
  EXPECT_EQ(sent["context"]["mode"], "append");
}

TEST_F(AppendDocumentsTest, AUsersCancelWaitsUntilTheAppendCanBeCancelled) {
  ScriptedBroker broker(script_);
  // The one refusal that means "not yet"; forwardCancel asks again after it.
  const Json notYet{{"accepted", false}, {"reason", "outOfOrder"}};
  const auto never = [] { return false; };
  // Two refusals and then an acceptance make the three requests counted below.
  for (int n = 0; n < 2; ++n) script_->controlAnswers.push_back(replyWith(notYet));
  script_->controlAnswers.push_back(replyWith({{"accepted", true}, {"epoch", "APPEND_SINGLE_NATIVE"}}));
  // The pause of 1 ms stands between asks, so the retries do not slow the test. `never` says that
  // the run has not ended.
  EXPECT_TRUE(AppendClientControl::forwardCancel(configuration_, kSession, broker, never, std::chrono::milliseconds(1)));
  ASSERT_EQ(script_->controlRequests.size(), 3u);
  for (const Json& request : script_->controlRequests) EXPECT_EQ(request["action"], "cancel");

  // Cleared so that the next count covers only the asks of its own part.
  script_->controlRequests.clear();
  script_->controlAnswers.push_back(replyWith({{"accepted", false}, {"reason", "untrustedPeer"}}));
  EXPECT_FALSE(AppendClientControl::forwardCancel(configuration_, kSession, broker, never, std::chrono::milliseconds(1)));
  EXPECT_EQ(script_->controlRequests.size(), 1u) << "a refusal for good is not asked again";

  script_->controlRequests.clear();
  // Answers every request alike, so only the end of the run can stop the asking.
  script_->answer = [&](const Json&) { return replyWith(notYet); };
  int asked = 0;
  // The run counts as ended from the fourth question on: `asked` is 1, 2 and 3 for the first
  // three, and 4 > 3.
  EXPECT_FALSE(AppendClientControl::forwardCancel(configuration_, kSession, broker, [&] { return ++asked > 3; },
                                                  std::chrono::milliseconds(1)));
  // A lower bound, because how often the end is asked about for each request is left open.
  EXPECT_GE(script_->controlRequests.size(), 2u) << "asked until the run ended";
}

// In append mode the slot's activation wait is the append run itself: its
// error comes back unchanged, and a run that cannot begin asks the broker
// nothing.
TEST_F(AppendDocumentsTest, TheActivationWaitPassesTheAppendRunsErrorOn) {
  S4ClientControl::setAppendMode(true);
  // The command line names a configuration file that really exists, so the refusals below come
  // from the changes and not from a missing file.
  S4ClientControl::setCommandLine({"Corvath", "--append-single", writeConfiguration()});
  ScriptedBroker broker(script_);
  const auto wait = [&](std::string_view session) {
    S4ClientControl::waitActivation(Json::object(), kOperation, configuration_, session, broker);
  };
  // Both changes make the run impossible to begin; the point is that waitActivation hands on
  // invalidRequest as it is, without wrapping it in an error of its own.
  eachRefusal({{"no manifest path", [](Json& c, Json&) { c.erase("append_phase_manifest"); }},
               {"a manifest of five phases", [](Json&, Json& m) { m["phases"].erase(5); }}},
              [&] { expectBrokerError([&] { wait(kSession); }, V2BrokerErrorCode::invalidRequest); });
  {
    SCOPED_TRACE("a session that is no UUID");
    // A malformed session gives untrustedPeer, unlike the invalidRequest of a malformed
    // configuration.
    expectBrokerError([&] { wait("session"); }, V2BrokerErrorCode::untrustedPeer);
  }
  // Control requests and ordinary calls are recorded apart, so both lists must be empty.
  EXPECT_TRUE(script_->controlRequests.empty()) << "a run that cannot begin asks the broker nothing";
  EXPECT_TRUE(script_->calls.empty());
}

TEST_F(AppendDocumentsTest, TheBridgeTakesOnlyAnAcceptedReplyWithItsEpoch) {
  // Builds a valid reply of exactly `size` bytes. The opening text has 55 bytes and the closing
  // quote and brace 2, so 8192 needs 8135 letters of padding.
  const auto padded = [](std::size_t size) {
    std::string text = R"({"accepted":true,"epoch":"APPEND_SINGLE_NATIVE","pad":")";
    text += std::string(size - text.size() - 2, 'p') + "\"}";
    return text;
  };
  // The largest reply that is read. Its twin with 8193 bytes is in the table of refusals, so the
  // pair fixes the limit to the byte.
  EXPECT_NO_THROW(documents::bridgeReply(replyBytes(padded(8192)), "cancel"));
  struct Case {
    const char* what;
    BrokerControlOutcome outcome;
  };
  // A refusal, a reply out of form and a call that failed all end in the same code. The type rules
  // are strict: a numeric 1 is not true, and an epoch must be text.
  const std::vector<Case> refused = {
      {"a refusal", replyWith({{"accepted", false}, {"reason", "outOfOrder"}})},
      {"accepted without an epoch", replyWith({{"accepted", true}})},
      {"a numeric epoch", replyWith({{"accepted", true}, {"epoch", 1}})},
      {"accepted as 1", replyWith({{"accepted", 1}, {"epoch", "APPEND_SINGLE_NATIVE"}})},
      {"no object", replyWith(Json::array({true}))},
      {"8193 bytes", replyBytes(padded(8193))},
      {"no reply in time", {BrokerCallEnd::timedOut, {}, {}}},
      {"a broken connection", {BrokerCallEnd::transportFailure, {}, "reset"}},
  };
  for (const Case& answer : refused) {
    SCOPED_TRACE(answer.what);
    expectBrokerError([&] { documents::bridgeReply(answer.outcome, "cancel"); },
                      V2BrokerErrorCode::productionUnavailable);
  }
  // The code is the same for every refusal, so the broker's own reason has to survive in the
  // detail for anyone to tell them apart.
  try {
    documents::bridgeReply(replyWith({{"accepted", false}, {"reason", "untrustedPeer"}}), "register");
    // Without this the test would pass when nothing is thrown at all.
    ADD_FAILURE() << "a refusal was taken";
  } catch (const V2BrokerError& error) {
    EXPECT_NE(error.detail().find("untrustedPeer"), std::string::npos) << error.detail();
  }
  // A body that is no JSON leaves as the parser's own exception, not as productionUnavailable.
  EXPECT_THROW(documents::bridgeReply(replyBytes("not json"), "cancel"), Json::parse_error);
}

TEST_F(AppendDocumentsTest, AControlCallTakesAnyAcceptedReplyAndNamesARefusal) {
  // Here controlReply is looser than bridgeReply, which refuses an accepted reply that has no
  // epoch.
  const documents::ControlReply timing = documents::controlReply(replyWith({{"accepted", true}, {"timing", {}}}), "timing");
  EXPECT_TRUE(timing.accepted.has_value()) << "the timing reply has no epoch";
  // A refusal is returned as a value with its log line, not thrown, so the caller decides what
  // follows.
  const documents::ControlReply refused =
      documents::controlReply(replyWith({{"accepted", false}, {"reason", "outOfOrder"}}), "start");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.rejection, "APPEND_ROOT_REJECT action=start reason=outOfOrder");
  // A refusal without a reason still gives a full line, with "missing" in its place.
  EXPECT_EQ(documents::controlReply(replyWith({{"accepted", false}}), "close").rejection,
            "APPEND_ROOT_REJECT action=close reason=missing");
  // A time-out is no refusal by the broker, so there is no rejection line to show.
  EXPECT_FALSE(documents::controlReply({BrokerCallEnd::timedOut, {}, {}}, "progress").rejection);
  // The caller's fields are merged in, but the real session replaces the "mine" given among them;
  // a field cannot redirect a request to another session.
  EXPECT_EQ(documents::controlRequest("status", Json{{"session", "mine"}, {"phase", 2}}, Json{{"k", 1}}, kSession),
            Json({{"action", "status"}, {"context", {{"k", 1}}}, {"phase", 2}, {"session", kSession}}));
}

// ---------------------------------------------------------------------------
// One phase

TEST_F(AppendDocumentsTest, TheCarrierLineIsTheManifestsOptionsWithThePhasesTransportSetOverThem) {
  // Index 1 is the second phase, and awaiting(1) is a transport document for that same phase.
  const Json entry = manifest_["phases"][1];
  const std::vector<std::string> line = documents::carrierArguments(entry, awaiting(1), kSession);
  // After the leading mode word the options come in alphabetical order, each followed by its
  // value. Session, operation, nonce, socket and audit id are set for this run.
  EXPECT_EQ(line, (std::vector<std::string>{"--append-captured-vz",
                                            "--broker-session", kSession,
                                            "--control-share", "/tmp/v2-user-carrier-append-x/control",
                                            "--expected-asid", "42",
                                            "--initrd", "/tmp/v2-user-carrier-append-x/phase.cpio.gz",
                                            "--mode", "write",
                                            "--operation", kOperation,
                                            "--payload-share", "/payload",
                                            "--test-nonce", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                                            "--test-socket", "/tmp/v2-user-carrier-append-x/channel"}));
  // The manifest brings an --expected-asid of its own while the transport has no audit session.
  // The option must vanish: the manifest's 7 is not a fallback for a value the transport did not
  // give.
  Json withAudit = entry;
  withAudit["carrierArguments"]["--expected-asid"] = "7";
  Json noAudit = awaiting(1);
  noAudit.erase("auditSession");
  const std::vector<std::string> without = documents::carrierArguments(withAudit, noAudit, kSession);
  EXPECT_EQ(std::find(without.begin(), without.end(), "--expected-asid"), without.end());

  struct Case {
    const char* what;
    Json entry;
    Json transport;
  };
  // Each of these starts from a good entry or transport and gets one fault, paired with a good
  // counterpart in the list below.
  Json noSocket = awaiting(1);
  noSocket.erase("socket");
  Json numericNonce = awaiting(1);
  numericNonce["nonce"] = 5;
  Json noArguments = entry;
  noArguments.erase("carrierArguments");
  Json numericArgument = entry;
  numericArgument["carrierArguments"]["--test-delay-ms"] = 0;
  // A key without leading dashes would reach the carrier as a positional word, so it is refused.
  Json positional = entry;
  positional["carrierArguments"]["extra"] = "x";
  for (const Case& refused : std::vector<Case>{{"no socket", entry, noSocket},
                                               {"a numeric nonce", entry, numericNonce},
                                               {"no carrier arguments", noArguments, awaiting(1)},
                                               {"a numeric argument", numericArgument, awaiting(1)},
                                               {"an argument that is no option", positional, awaiting(1)}}) {
    SCOPED_TRACE(refused.what);
    expectBrokerError([&] { documents::carrierArguments(refused.entry, refused.transport, kSession); },
                      V2BrokerErrorCode::invalidRequest);
  }
}

TEST_F(AppendDocumentsTest, APhaseCountsAsDoneOnlyWhenRetiredWithItsConsumerAccepted) {
  // Three reports differ only in their consumer records: all accepted, the writer refused, and
  // none at all.
  AppendDispatchReport accepted = report();
  accepted.consumers = {consumer("INSPECTOR", true), consumer("WRITER", true)};
  AppendDispatchReport refused = report();
  // The accepted INSPECTOR must not make up for the refused WRITER.
  refused.consumers = {consumer("INSPECTOR", true), consumer("WRITER", false)};
  AppendDispatchReport none = report();
  struct Case {
    const char* what;
    Json status;
    PhaseState expected;
  };
  Json noTransport = stateReply(accepted, retired(1));
  noTransport.erase("transport");
  // Two questions are kept apart: whether the transport shows phase 1 as retired, and whether its
  // consumer accepted. Retired without acceptance is notAccepted; a missing transport, an empty
  // status or another phase's retirement is failed.
  const std::vector<Case> cases = {
      {"retired and accepted", stateReply(accepted, retired(1)), PhaseState::retired},
      {"retired, the consumer refused", stateReply(refused, retired(1)), PhaseState::notAccepted},
      {"retired without a consumer record", stateReply(none, retired(1)), PhaseState::notAccepted},
      {"another phase retired", stateReply(accepted, retired(0)), PhaseState::failed},
      {"still awaiting", stateReply(accepted, awaiting(1)), PhaseState::awaiting},
      {"failed at retirement", stateReply(accepted, failedPhase("PHASE_FAILED")), PhaseState::failed},
      {"failed in transport", stateReply(accepted, failedPhase("TRANSPORT_FAILED")), PhaseState::failed},
      {"no transport", noTransport, PhaseState::failed},
      {"an empty status", stateReply(accepted, Json::object()), PhaseState::failed},
  };
  for (const Case& status : cases) {
    // Phase 1 is asked for each time, which is why retired(0) counts as a failure even with
    // accepted consumers.
    EXPECT_EQ(documents::phaseState(status.status, 1), status.expected) << status.what;
  }
}

TEST_F(AppendDocumentsTest, OnlyAnAdmissibleProgressSampleIsShown) {
  const documents::AppendRunPlan run = plan();
  // A sample that passes every rule: this run's binding, the phase asked for, and 10 of 100 bytes
  // done.
  AppendVisualProgressSample sample{.schema = std::string(AppendVisualProgressSample::kSchema),
                                    .binding = run.binding,
                                    .phase = 1,
                                    .phaseID = "WRITER",
                                    .stage = "COPYING",
                                    .sequence = 1,
                                    .completedBytes = 10,
                                    .totalBytes = 100};
  const auto reply = [](const AppendVisualProgressSample& shown) {
    return Json{{"accepted", true}, {"epoch", "APPEND_SINGLE_NATIVE"}, {"progress", toJson(shown)}};
  };
  // An assertion, since the refusals below mean something only if the unchanged sample is
  // admitted.
  ASSERT_TRUE(documents::admissibleProgress(reply(sample), run.binding, 1, std::nullopt));
  // With the last shown sample given, the same sequence number is a repeat and is not shown again.
  EXPECT_FALSE(documents::admissibleProgress(reply(sample), run.binding, 1, sample)) << "the same sequence again";
  AppendVisualProgressSample other = sample;
  // Another attempt of the same job differs in this one field of the binding, and that is enough
  // to refuse it.
  other.binding.attempt = kSession;
  EXPECT_FALSE(documents::admissibleProgress(reply(other), run.binding, 1, std::nullopt));
  EXPECT_FALSE(documents::admissibleProgress(Json{{"accepted", true}}, run.binding, 1, std::nullopt));
  // The sample's JSON padded to the limit through its stage text, which the
  // admission then refuses: the size rule must not be what refuses 4096.
  Json big = toJson(sample);
  // The empty "pad" goes in first so that the key and its quotes are already counted. Each letter
  // then adds one byte: if the dump had 500 bytes, 3596 letters would bring it to 4096.
  big["pad"] = "";
  big["pad"] = std::string(documents::kProgressSampleBytes - big.dump().size(), 'p');
  ASSERT_EQ(big.dump().size(), documents::kProgressSampleBytes);
  // At exactly the limit the sample is admitted, which also shows that an unknown key does not
  // matter.
  EXPECT_TRUE(documents::admissibleProgress(Json{{"progress", big}}, run.binding, 1, std::nullopt));
  // One byte more, with nothing else changed, so the size rule alone refuses it.
  big["pad"] = big["pad"].get<std::string>() + "p";
  EXPECT_FALSE(documents::admissibleProgress(Json{{"progress", big}}, run.binding, 1, std::nullopt));
}

// ---------------------------------------------------------------------------
// The host return, the cleanup decision and the receipt

TEST_F(AppendDocumentsTest, TheHostReturnIsProvenOnlyForThisBinding) {
  const documents::AppendRunPlan run = plan();
  // The canonical verdict is accepted without a proof document.
  AppendDispatchReport canonical = report();
  canonical.hostReturn = "PASS_CANONICAL_60S";
  // The native verdict needs more: this report also has durability, a durable commit, closed
  // owners and a proof bound to the same run.
  AppendDispatchReport native = report();
  native.hostReturn = "PASS_NATIVE_POST_RELEASE";
  native.durability = true;
  native.commitState = AppendCommitState::commitDurable;
  native.cleanup = "NATIVE_OWNERS_CLOSED";
  // Five observations that all hold, a digest of 64 characters and an uptime of 0.0. Zero is
  // accepted, while the table below refuses -0.5.
  native.hostReturnProof = AppendHostReturnProof{std::string(AppendHostReturnProof::kSchema),
                                                 binding(), true, true, true, true, true, digestOf('c', 64), 0.0,
                                                 std::string(AppendHostReturnProof::kBasis)};
  const auto reply = [](const AppendDispatchReport& shown) {
    return Json{{"accepted", true}, {"report", toJson(shown)}};
  };
  EXPECT_TRUE(documents::hostReturnAccepted(reply(canonical), run));
  EXPECT_TRUE(documents::hostReturnAccepted(reply(native), run));

  struct Case {
    const char* what;
    Json reply;
  };
  std::vector<Case> refused;
  // Takes the reply by value, so every case changes its own copy of a reply that was just shown to
  // be accepted.
  const auto changed = [&](const char* what, Json base, const std::function<void(Json&)>& change) {
    change(base);
    refused.push_back({what, std::move(base)});
  };
  changed("accepted as 1", reply(canonical), [](Json& r) { r["accepted"] = 1; });
  changed("another attempt", reply(canonical), [](Json& r) { r["report"]["binding"]["attemptId"] = kSession; });
  // The same digits as text do not count as a number, though a number with a fraction part does,
  // as shown further down.
  changed("a capacity of digits", reply(canonical), [](Json& r) {
    r["report"]["binding"]["capacity"] = std::to_string(kCapacity);
  });
  changed("a 4096-byte sector", reply(canonical), [](Json& r) { r["report"]["binding"]["logicalSector"] = 4096; });
  // The file system must agree with the run's profile, not just be one of the known names.
  changed("EXT2 for an EXT3 profile", reply(canonical), [](Json& r) { r["report"]["binding"]["filesystem"] = "EXT2"; });
  changed("pending", reply(canonical), [](Json& r) { r["report"]["hostReturn"] = "PENDING"; });
  // A passing verdict of another kind of target is not enough for this run.
  changed("an owned file's return", reply(canonical), [](Json& r) {
    r["report"]["hostReturn"] = "PASS_OWNED_EQUIVALENT";
  });
  // The proof's binding is matched exactly, so even a harmless extra key refuses it.
  changed("a proof binding with one key more", reply(native), [](Json& r) {
    r["report"]["hostReturnProof"]["binding"]["extra"] = 1;
  });
  changed("an upper-case topology digest", reply(native), [](Json& r) {
    r["report"]["hostReturnProof"]["topologyDigest"] = digestOf('C', 64);
  });
  changed("a negative uptime", reply(native), [](Json& r) {
    r["report"]["hostReturnProof"]["observationUptimeSeconds"] = -0.5;
  });
  // A JSON true is not taken as the number 1.
  changed("an uptime of true", reply(native), [](Json& r) {
    r["report"]["hostReturnProof"]["observationUptimeSeconds"] = true;
  });
  // A requested cancel refuses a reply that is otherwise fully proven.
  changed("a cancel", reply(native), [](Json& r) { r["report"]["cancelRequested"] = true; });
  // Dropping the proof refuses the native verdict, although the canonical one passes without any.
  changed("no proof", reply(native), [](Json& r) { r["report"].erase("hostReturnProof"); });
  for (const Case& answer : refused) EXPECT_FALSE(documents::hostReturnAccepted(answer.reply, run)) << answer.what;

  // JSON writers may print a whole number with a fraction part; the comparison is by value, so
  // this is still the same capacity.
  Json fraction = reply(canonical);
  fraction["report"]["binding"]["capacity"] = static_cast<double>(kCapacity);
  EXPECT_TRUE(documents::hostReturnAccepted(fraction, run)) << "a whole number written with a fraction";
  // prepareRun accepts a profile it does not know, but no host return can then be accepted for
  // that run, not even the good canonical reply.
  Json unknownProfile = configuration_;
  unknownProfile["profile_id"] = "PROFILE_OTHER";
  EXPECT_FALSE(documents::hostReturnAccepted(reply(canonical), documents::prepareRun(unknownProfile, kOperation)));
}

TEST_F(AppendDocumentsTest, TheCleanupIsDecidedOnlyForAStopBeforeTheCommitAfterAWriter) {
  AppendDispatchReport stopped = report();
  // What matters is that a WRITER record exists; it need not be accepted.
  stopped.consumers = {consumer("INSPECTOR", true), consumer("WRITER", false)};
  EXPECT_TRUE(documents::precommitWriterStopped(stateReply(stopped, failedPhase("PHASE_FAILED"))));
  // A retired phase counts as stopped just as a failed one does.
  EXPECT_TRUE(documents::precommitWriterStopped(stateReply(stopped, retired(1))));
  Json numericDurability = stateReply(stopped, failedPhase("TRANSPORT_FAILED"));
  // Durability is read loosely here: 0 stands for false, and 1, further down, for true.
  numericDurability["report"]["durability"] = 0;
  EXPECT_TRUE(documents::precommitWriterStopped(numericDurability));

  // If only the inspector ran there is no writer whose work would need the decision.
  AppendDispatchReport noWriter = report();
  noWriter.consumers = {consumer("INSPECTOR", false)};
  AppendDispatchReport committed = stopped;
  // An uncertain commit already counts as begun, so the stop is no longer before the commit.
  committed.commitState = AppendCommitState::uncertainCommit;
  Json durableOne = stateReply(stopped, failedPhase("PHASE_FAILED"));
  durableOne["report"]["durability"] = 1;
  Json noReport = stateReply(stopped, failedPhase("PHASE_FAILED"));
  noReport.erase("report");
  // Each entry takes away one condition: the stopped phase, the writer, the untouched commit
  // state, the missing durability, or the report itself.
  for (const auto& [what, status] : std::vector<std::pair<const char*, Json>>{
           {"a phase still waiting for its consumer", stateReply(stopped, awaiting(1))},
           {"no writer", stateReply(noWriter, failedPhase("PHASE_FAILED"))},
           {"a commit begun", stateReply(committed, failedPhase("PHASE_FAILED"))},
           {"durability 1", durableOne},
           {"no report", noReport}}) {
    EXPECT_FALSE(documents::precommitWriterStopped(status)) << what;
  }
}

TEST_F(AppendDocumentsTest, OnlyAReceiptOfACompletedDurableAppendIsSuccess) {
  AppendDispatchReport complete = report();
  // Three fields together make success: the final result, the commit state and the durability
  // flag.
  complete.finalResult = "COMPLETE";
  complete.commitState = AppendCommitState::commitDurable;
  complete.durability = true;
  EXPECT_TRUE(documents::appendCompleted(toJson(complete)));
  // The commit state and the flag stay good in this loop, so the result text alone decides.
  // Results that mention a completed commit are refused as well.
  for (const char* result : {"RUNNING", "FAILED_PRE_COMMIT", "UNCERTAIN_COMMIT", "COMMITTED_CLEANUP_FAILED",
                             "COMMITTED_RETURN_FAILED"}) {
    AppendDispatchReport other = complete;
    other.finalResult = result;
    EXPECT_FALSE(documents::appendCompleted(toJson(other))) << result;
  }
  // The other way round: a result of COMPLETE without durability is not success.
  AppendDispatchReport notDurable = complete;
  notDurable.durability = false;
  EXPECT_FALSE(documents::appendCompleted(toJson(notDurable)));
  // A bare text is no report, even when it holds the right word.
  EXPECT_FALSE(documents::appendCompleted(Json("COMPLETE")));
}

// ---------------------------------------------------------------------------
// The activation handshake

class AppendActivationTest : public AppendFixture {
 protected:
  void SetUp() override {
    AppendFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be looked at here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The same digest appears as targetIdentity in the request below; the two must agree for the
    // request to be this job's.
    configuration_["target_identity"] = Json{{"serialSHA256", digestOf('5', 64)}};
    // Exactly seven keys. Operation, batch, target and generation repeat values held elsewhere in
    // the configuration and are checked against them.
    configuration_["gui_activation"] = Json{{"requestId", "c0ffee00-1234-4abc-8def-0123456789ab"},
                                            {"requestDigest", digestOf('d', 64)},
                                            {"operationId", kOperation},
                                            {"batchId", "batch-1"},
                                            {"batchDigest", digestOf('e', 64)},
                                            {"targetIdentity", digestOf('5', 64)},
                                            {"generation", digestOf('9', 64)}};
    // Written after the changes, so that the file holds the request too.
    configPath_ = writeConfiguration();
  }

  // `body` on a thread of its own, as the command runs beside the main
  // thread; its error, if any.
  static std::exception_ptr offMain(const std::function<void()>& body) {
    std::exception_ptr failure;
    // An exception that left the thread's function would end the whole process, so it is caught
    // and carried out as a pointer.
    std::thread worker([&] {
      try {
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // The join also makes it valid to read `failure`, which the worker wrote without a lock.
    worker.join();
    return failure;
  }

  std::exception_ptr requireOffMain(const AppendAuthorizationActivation::WaitLimits& limits) {
    return offMain([&] { AppendAuthorizationActivation::require(configuration_, configPath_, limits); });
  }

  // Markers lie in the configuration's folder; an existing one is replaced.
  void writeMarker(std::string_view name, std::string_view text) const {
    std::ofstream(std::filesystem::path(configFolder_) / name, std::ios::binary | std::ios::trunc) << text;
  }

  // A grant names both the request and the process it is for, here the test's own pid.
  std::string grant() const {
    return AppendAgreement::grantText(configuration_["gui_activation"]["requestId"].get<std::string>(),
                                                    ::getpid());
  }

  // `failure` must not be null. An exception of another type is not caught here and fails the
  // test.
  static AppendActivationErrorCode codeOf(std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const AppendActivationError& error) {
      return error.code();
    }
  }

  std::string configPath_;
};

TEST_F(AppendActivationTest, TheRequestMustBeExactlyThisJobs) {
  // The untouched request passes, so each case below is refused for its own change.
  EXPECT_NO_THROW(AppendAuthorizationActivation::checkRequest(configuration_));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    AppendActivationErrorCode code;
  };
  using Code = AppendActivationErrorCode;
  // Two codes are told apart: bindingShape when the request is not an object with exactly the
  // seven keys, bindingValue when the keys are right but a value is malformed or disagrees with
  // the job.
  const std::vector<Case> cases = {
      {"a null request", [](Json& c) { c["gui_activation"] = nullptr; }, Code::bindingShape},
      {"an eighth key", [](Json& c) { c["gui_activation"]["requester"] = Json::object(); }, Code::bindingShape},
      {"a key missing", [](Json& c) { c["gui_activation"].erase("generation"); }, Code::bindingShape},
      {"a request id that is no UUID", [](Json& c) { c["gui_activation"]["requestId"] = "r"; }, Code::bindingValue},
      {"a digest of 63", [](Json& c) { c["gui_activation"]["requestDigest"] = digestOf('d', 63); }, Code::bindingValue},
      {"a digest of 65", [](Json& c) { c["gui_activation"]["requestDigest"] = digestOf('d', 65); }, Code::bindingValue},
      {"another operation", [](Json& c) { c["gui_activation"]["operationId"] = kSession; }, Code::bindingValue},
      {"another batch digest", [](Json& c) { c["gui_activation"]["batchDigest"] = digestOf('1', 64); },
       Code::bindingValue},
      {"another target", [](Json& c) { c["gui_activation"]["targetIdentity"] = digestOf('1', 64); },
       Code::bindingValue},
      {"no batch on either side",
       [](Json& c) {
         // Neither side has a usable batch id now. Two absent values must not count as agreement.
         c["gui_activation"]["batchId"] = 5;
         c["s4_job_context"]["key"].erase("batchId");
       },
       Code::bindingValue},
      {"no generation on either side",
       [](Json& c) {
         // The same trap for the generation: null in the request and nothing in the configuration
         // are not a match.
         c["gui_activation"]["generation"] = nullptr;
         c.erase("target_generation");
       },
       Code::bindingValue},
      {"no target identity", [](Json& c) { c.erase("target_identity"); }, Code::bindingValue},
  };
  const Json good = configuration_;
  for (const Case& refused : cases) {
    // A fresh copy for each case, so that earlier changes do not remain.
    Json changed = good;
    refused.change(changed);
    try {
      AppendAuthorizationActivation::checkRequest(changed);
      ADD_FAILURE() << refused.what << ": accepted";
    } catch (const AppendActivationError& error) {
      EXPECT_EQ(error.code(), refused.code) << refused.what;
    }
  }
}

TEST_F(AppendActivationTest, TheRequestLineCarriesTheSevenValuesAndTheRequester) {
  const AppendAuthorizationActivation::Requester requester = AppendAuthorizationActivation::thisProcess();
  EXPECT_EQ(requester.pid, ::getpid());
  const Json request = Json::parse(AppendAuthorizationActivation::requestText(configuration_, requester));
  // The line must hold the seven values unchanged plus the requester, whose start time stands
  // beside its pid; a pid alone can be used again by a later process.
  Json expected = configuration_["gui_activation"];
  expected["requester"] = Json{{"schema", "morve_cooperative_activation_v1"},
                               {"pid", requester.pid},
                               {"startSeconds", requester.startSeconds},
                               {"startMicroseconds", requester.startMicroseconds}};
  EXPECT_EQ(request, expected);
  // An id of 5000 characters pushes the text past 4096 bytes. The result is requestTooLong, so the
  // length is what requestText objects to here.
  configuration_["gui_activation"]["requestId"] = std::string(5000, 'x');
  try {
    AppendAuthorizationActivation::requestText(configuration_, requester);
    ADD_FAILURE() << "a request over 4096 bytes";
  } catch (const AppendActivationError& error) {
    EXPECT_EQ(error.code(), AppendActivationErrorCode::requestTooLong);
  }
}

TEST_F(AppendActivationTest, TheWaitEndsOnTheGrantTheCancelOrItsLimit) {
  ::testing::internal::CaptureStdout();
  // require() blocks while it waits, so it refuses to run on the main thread. The later calls go
  // through requireOffMain for this reason.
  EXPECT_THROW(AppendAuthorizationActivation::require(configuration_, configPath_), AppendActivationError)
      << "on the main thread";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a refused request prints nothing";

  // A grant already there: the request, then the acknowledgement at once.
  writeMarker(AppendAgreement::grantFileName, grant());
  ::testing::internal::CaptureStdout();
  // The default limits are used, since the grant is already there; a null pointer means nothing
  // was thrown.
  EXPECT_EQ(requireOffMain({}), nullptr);
  const std::string granted = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(granted.starts_with("APPEND_ACTIVATION_REQUEST {")) << granted;
  // The closing brace directly before the acknowledgement shows that nothing was printed between
  // the two lines.
  EXPECT_TRUE(granted.ends_with("}\nAPPEND_ACTIVATION_ACK operation=" + kOperation + "\n")) << granted;
  // Taken away so that the next part starts without a grant.
  std::filesystem::remove(std::filesystem::path(configFolder_) / AppendAgreement::grantFileName);

  // A grant that comes while the process waits.
  std::thread application([&] {
    // Plays the application: it holds the grant back until the marker "waiting" appears, looking
    // every 10 ms.
    while (!std::filesystem::exists(std::filesystem::path(configFolder_) / "waiting")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writeMarker(AppendAgreement::grantFileName, grant());
  });
  writeMarker("waiting", "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(requireOffMain({}), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("APPEND_ACTIVATION_ACK"), std::string::npos);
  // Joined before the grant is removed, so the thread cannot write it again afterwards.
  application.join();
  std::filesystem::remove(std::filesystem::path(configFolder_) / AppendAgreement::grantFileName);

  // A grant for another process, a cancel marker that is a link to a valid
  // one, a cancel of another operation: none ends the wait before its limit.
  const AppendAuthorizationActivation::WaitLimits brief{std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
  // The request id is right and only the pid is off by one, so the process check alone must turn
  // it down.
  writeMarker(AppendAgreement::grantFileName,
              AppendAgreement::grantText(
                  configuration_["gui_activation"]["requestId"].get<std::string>(), ::getpid() + 1));
  // The text is a valid cancel of this very operation. It is reached through a link, so being a
  // link is the only reason to ignore it.
  writeMarker("real-cancel", CancelRequest::jobText(kOperation));
  std::filesystem::create_symlink("real-cancel", std::filesystem::path(configFolder_) / CancelRequest::jobFileName);
  ::testing::internal::CaptureStdout();
  const std::exception_ptr limited = requireOffMain(brief);
  const std::string timedOut = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(codeOf(limited), AppendActivationErrorCode::timeout);
  // Nothing may be acknowledged when the wait runs out.
  EXPECT_EQ(timedOut.find("APPEND_ACTIVATION_ACK"), std::string::npos) << timedOut;
  // Removing a link leaves its target alone. Without this step the next marker would be written
  // through the link into "real-cancel".
  std::filesystem::remove(std::filesystem::path(configFolder_) / CancelRequest::jobFileName);

  // A plain file this time, but its text names another operation. The grant for the wrong process
  // is still there as well.
  writeMarker(CancelRequest::jobFileName, CancelRequest::jobText(kSession));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(codeOf(requireOffMain(brief)), AppendActivationErrorCode::timeout);
  ::testing::internal::GetCapturedStdout();

  // The user's own cancel ends it as a cancelled authorization.
  writeMarker(CancelRequest::jobFileName, CancelRequest::jobText(kOperation));
  ::testing::internal::CaptureStdout();
  // The default limits apply again, so it is the cancel and not the short limit that ends the
  // wait.
  const std::exception_ptr cancelled = requireOffMain({});
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(cancelled, nullptr);
  // A type of its own, apart from AppendActivationError, so callers can tell the user's choice
  // from a fault.
  EXPECT_THROW(std::rethrow_exception(cancelled), V2SignedAuthorizationCancelled);

  // Without a request there is no handshake at all.
  configuration_.erase("gui_activation");
  ::testing::internal::CaptureStdout();
  // This call is made on the main thread and does not throw: without a request, require() returns
  // before its thread check.
  EXPECT_NO_THROW(AppendAuthorizationActivation::require(configuration_, configPath_, brief));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The batch slot's authorization in append mode, asked of the real
// authorization service: the handshake first, and the exact-disk prompt
// only once the handshake is through. The service's polkit check is a
// script that leaves a mark each time it is asked and answers `status`.
TEST_F(AppendActivationTest, TheAuthorizationPromptComesOnlyAfterTheHandshake) {
  if (!switchedUser_) MORVE_SKIP_PRIVILEGED() << "needs root to start the authorization service";
  const uid_t user = ::geteuid();
  // Only the effective user id changes; -1 leaves the real and saved ids alone, and these allow
  // the later switches back.
  const auto asRoot = [] {
    if (::setresuid(-1, 0, -1) != 0) ADD_FAILURE() << "cannot become root again";
  };
  const auto asUser = [user] {
    if (::setresuid(-1, user, -1) != 0) ADD_FAILURE() << "cannot become the stand-in user";
  };
  asRoot();
  const TemporaryFolder folder("morve-append-authz");
  // The client holds the disk group, so the service leaves the decision to
  // its polkit check. Root removes the service's folder and gives back the
  // process's groups, however the test ends.
  std::vector<gid_t> held(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  // The first call gives the count and this one fills the list and trims it; max() keeps a failing
  // -1 from becoming a huge size.
  held.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(held.size()), held.data()), 0)));
  // Declared after `folder` and `held`, so it is destroyed before them: the process is root again
  // when the folder is removed, and the group list is still alive.
  const struct RootAtEnd {
    const std::vector<gid_t>& groups;
    ~RootAtEnd() {
      if (::setresuid(-1, 0, -1) != 0 || ::setgroups(groups.size(), groups.data()) != 0) ADD_FAILURE() << "restore";
    }
  } rootAtEnd{held};
  // Looked up by number because the name of this group differs between systems; the policy below
  // needs the name.
  const group* disk = ::getgrgid(65534);
  ASSERT_NE(disk, nullptr) << "no group 65534";
  const std::string groupName = disk->gr_name;
  std::vector<gid_t> withDisk = held;
  withDisk.push_back(disk->gr_gid);
  ASSERT_EQ(::setgroups(withDisk.size(), withDisk.data()), 0);
  const std::string root = folder.string();
  std::filesystem::create_directories(root + "/run/morve");
  std::filesystem::create_directory(root + "/marks");
  for (const std::string& path : {root, root + "/run", root + "/run/morve"}) ::chmod(path.c_str(), 0755);
  ::chmod((root + "/marks").c_str(), 01777);
  asUser();
  // Points the client at the same root under which the service is started below.
  const ScopedEnvironmentVariable systemRoot("MORVE_SYSROOT", root);
  const std::string asked = root + "/marks/asked";

  // The disk and its child partition are added to the identity for the exact-disk prompt.
  configuration_["target_identity"]["wholeBSD"] = "sdq";
  configuration_["target_identity"]["children"] = Json::array({Json{{"bsd", "sdq1"}}});
  // Written again, because SetUp wrote the file before these names were added.
  configPath_ = writeConfiguration();
  S4ClientControl::setCommandLine({"Corvath", "--append-single", configPath_});
  // Both variants are copied after the identity is complete, so they differ in the activation
  // request alone.
  const Json withRequest = configuration_;
  Json withoutRequest = configuration_;
  withoutRequest.erase("gui_activation");

  enum class Marker { none, grant, cancel };
  enum class Ends { lease, cancelled, unavailable };
  struct Case {
    const char* what;
    bool request;
    Marker marker;
    int pkcheckStatus;
    Ends ends;
    bool prompted;
  };
  // In the last case the script would allow, so a missing mark shows that the cancel stopped the
  // run before the service was asked.
  const std::vector<Case> cases = {
      {"no request: straight to the prompt", false, Marker::none, 0, Ends::lease, true},
      {"no request, the prompt dismissed", false, Marker::none, 3, Ends::cancelled, true},
      {"granted, then the prompt", true, Marker::grant, 0, Ends::lease, true},
      {"granted, the prompt dismissed", true, Marker::grant, 3, Ends::cancelled, true},
      {"granted, the prompt denied", true, Marker::grant, 1, Ends::unavailable, true},
      {"the handshake cancelled: no prompt", true, Marker::cancel, 0, Ends::cancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configuration_ = c.request ? withRequest : withoutRequest;
    const std::filesystem::path folderOfJob(configFolder_);
    // Markers of the case before would decide this one. Removing a file that is not there is no
    // error.
    std::filesystem::remove(folderOfJob / AppendAgreement::grantFileName);
    std::filesystem::remove(folderOfJob / CancelRequest::jobFileName);
    if (c.marker == Marker::grant) writeMarker(AppendAgreement::grantFileName, grant());
    if (c.marker == Marker::cancel) writeMarker(CancelRequest::jobFileName, CancelRequest::jobText(kOperation));
    // Cleared so that the mark, if found at the end, was left by this case.
    std::filesystem::remove(asked);

    asRoot();
    // One script for each exit status; it appends to the mark file and then ends with that status.
    const std::string pkcheck = root + "/pkcheck-" + std::to_string(c.pkcheckStatus);
    std::ofstream(pkcheck, std::ios::trunc) << "#!/bin/sh\necho asked >> " << asked << "\nexit " << c.pkcheckStatus
                                            << "\n";
    ::chmod(pkcheck.c_str(), 0755);
    // A new registry for each case, so no earlier lease can answer for this one. Registry and
    // policy are declared before the service and so outlive it.
    AuthorizationRegistry registry;
    AuthorizationServicePolicy policy;
    policy.diskGroup = groupName;
    policy.pkcheckPath = pkcheck;
    std::unique_ptr<AuthorizationService> service =
        AuthorizationService::start(registry, policy, authorizationServicePath(root));
    asUser();

    // Stays empty when the authorization throws, so a size is there only after a full success.
    std::optional<std::size_t> formBytes;
    ::testing::internal::CaptureStdout();
    // On a thread of its own because the handshake refuses the main thread; the cases without a
    // request run the same way.
    const std::exception_ptr failure = offMain(
        [&] { formBytes = AppendClientControl::batchAuthorization(configuration_).externalForm().size(); });
    const std::string out = ::testing::internal::GetCapturedStdout();

    asRoot();
    // The service is stopped before the next case starts another one at the same path, and as
    // root, as it was started.
    service.reset();
    asUser();

    // A dismissed prompt and a cancelled handshake end alike as a cancelled authorization, while a
    // denial is productionUnavailable.
    switch (c.ends) {
      case Ends::lease:
        ASSERT_EQ(failure, nullptr);
        EXPECT_EQ(formBytes, kAuthorizationFormBytes);
        break;
      case Ends::cancelled:
        ASSERT_NE(failure, nullptr);
        EXPECT_THROW(std::rethrow_exception(failure), V2SignedAuthorizationCancelled);
        break;
      case Ends::unavailable:
        ASSERT_NE(failure, nullptr);
        expectBrokerError([&] { std::rethrow_exception(failure); }, V2BrokerErrorCode::productionUnavailable);
        break;
    }
    // Checked in both directions: the prompt came when it should, and stayed away when the
    // handshake was cancelled.
    EXPECT_EQ(std::filesystem::exists(asked), c.prompted);
    // The request line appears exactly when the configuration has a request, also when that
    // request is then cancelled.
    EXPECT_EQ(out.find("APPEND_ACTIVATION_REQUEST {") != std::string::npos, c.request) << out;
    // The acknowledgement depends on the grant and not on the prompt's outcome: it is there even
    // when the prompt is dismissed or denied afterwards.
    EXPECT_EQ(out.find("APPEND_ACTIVATION_ACK operation=" + kOperation + "\n") != std::string::npos,
              c.marker == Marker::grant)
        << out;
  }
  // Counted over all the cases together, since nothing resets the scripted broker between them.
  EXPECT_EQ(script_->connections, 0) << "the authorization asks the broker nothing";
  EXPECT_TRUE(script_->controlRequests.empty());
}

}  // namespace
}  // namespace morve
