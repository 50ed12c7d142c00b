// The status reply's members and its size: diagnostics only within the
// frame that forwards a status, sorted keys at every level, and flags only
// as observed.
#include <gtest/gtest.h>

#include <string>

#include "core/service/batch_json_control.h"
#include "core/service/batch_status.h"
#include "core/tests/service/job_context_document.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {
namespace {

// Gives a text as long as a SHA-256 digest in hex, so digest fields take up their real length in
// the size tests.
std::string digit64(char c) { return std::string(64, c); }

// A job context as a runtime client sends it, with every text at its
// longest allowed size when `longest`.
Json context(bool longest = false) {
  // The note is the one member added to the ordinary client context. It lets the tests see whether
  // unknown members are echoed, and it is the text that grows when the longest context is wanted.
  Json value = provider_test::clientJobContext(2, "master-" + Uuid::random().lowercase());
  value["note"] = "members the decoder ignores are echoed";
  if (longest) {
    // Grow one text until the context is exactly at its bound.
    const std::size_t size = canonicalJson(value, CanonicalForm::platformWriter).size();
    // The note gains exactly the bytes still missing, since each 'n' is one byte with no escaping.
    // For example, if the context took 600 bytes and the bound were 1000, the note would grow from
    // 38 to 438 characters.
    value["note"] = std::string(value["note"].get<std::string>().size() + S4BatchJsonControl::maximumContextBytes - size, 'n');
  }
  return value;
}

S4JobContext jobContext(const Json& value) { return S4JobContext::fromJson(value); }

// Builds a receipt with its closing and release flags all set. A null attempted means that nobody
// observed whether the host return was tried, which is not the same as false.
S4CleanupReceipt receipt(const Json& contextValue, std::optional<bool> attempted) {
  S4CleanupReceipt r;
  r.schema = "s4_native_cleanup_receipt_v1";
  r.receiptId = Uuid::random().lowercase();
  r.providerEpoch = Uuid::random().lowercase();
  r.context = jobContext(contextValue);
  r.masterClosed = r.writerBorrowerClosed = r.verifierBorrowerClosed = r.vmStopped = true;
  r.exlockReleased = r.daClaimReleased = r.serviceJobOwnershipReleased = r.hostReturnComplete = true;
  r.sourceUnchanged = r.durable = true;
  r.issuedAt = 12345.678901234;
  r.timestamp = "2026-12-18T03:30:00Z";
  r.nativeProofDigest = digit64('d');
  r.result = "cancelled";
  // Differs on purpose from the result above, so a test can tell which of the two a reply has
  // picked as its terminal reason.
  r.terminalReason = "TARGET_CANCEL";
  r.hostReturnAttempted = attempted;
  return r;
}

// The smallest snapshot the tests use: epoch, context and phase. Optional parts stay unset, and
// each test adds the ones it is about.
S4BatchStatus::Snapshot base(const Json& contextValue) {
  S4BatchStatus::Snapshot snapshot;
  snapshot.epoch = Uuid::random().lowercase();
  snapshot.context = contextValue;
  snapshot.phase = "NO_LIVE_OWNER";
  return snapshot;
}

// A diagnostics object whose compact form is exactly `bytes` long.
Json diagnostics(std::size_t bytes) {
  Json value{{"schema", "s4_broker_diagnostics_v1"}, {"pad", ""}};
  const std::size_t size = canonicalJson(value, CanonicalForm::platformWriter).size();
  // The size measured with an empty pad is the fixed part, and the pad fills the rest. The fixed
  // part is 46 bytes, so a request for 200 gives a pad of 154. A request below the fixed part
  // would wrap the unsigned subtraction.
  value["pad"] = std::string(bytes - size, 'x');
  // Checks the helper itself, because the budget tests below depend on a size that is right to the
  // byte.
  EXPECT_EQ(canonicalJson(value, CanonicalForm::platformWriter).size(), bytes);
  return value;
}

Json read(const Bytes& bytes) { return Json::parse(std::string(bytes.begin(), bytes.end())); }

// The bytes as written, for checks on key order that should not depend on how a parsed object
// stores its keys.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

S4CapturedFacts waitingFacts() {
  S4CapturedFacts facts;
  facts.admission.targetIdentity = digit64('a');
  facts.admission.generation = digit64('b');
  // Above 2147483647, so a size squeezed into a signed 32-bit number on the way to the reply would
  // not compare equal.
  facts.admission.bytes = 3221225472ULL;
  facts.admission.sector = 512;
  facts.masterAlive = true;
  facts.daClaimHeld = true;
  facts.noWriter = true;
  // exlockHeld is left unset on purpose: the facts then hold a flag observed as false next to one
  // not observed at all.
  facts.noVerifier = false;
  return facts;
}

TEST(BatchStatusTest, MembersFollowTheSlotsState) {
  const Json contextValue = context();
  S4BatchStatus::Snapshot serial = base(contextValue);
  Json reply = read(S4BatchStatus::render(serial));
  EXPECT_EQ(reply["accepted"], true);
  EXPECT_EQ(reply["epoch"], serial.epoch);
  EXPECT_EQ(reply["context"], contextValue) << "the context is echoed whole, unknown members included";
  EXPECT_EQ(reply["receiptAvailable"], false);
  // Parts without a value are left out of the reply altogether, not sent as null or false, so a
  // client has to test for the member's presence.
  for (const char* absent : {"parallelReservation", "capturedFacts", "nativeStages", "receipt", "terminalReason",
                             "nativeFailureScope", "hostReturnAttempted"}) {
    EXPECT_FALSE(reply.contains(absent)) << absent;
  }

  S4BatchStatus::Snapshot parallel = base(contextValue);
  parallel.parallelMembers = 3;
  parallel.nativeFailure = S4NativeFailure{"target", "TARGET_IO_FAILURE"};
  reply = read(S4BatchStatus::render(parallel));
  // The member count goes into maxActiveVMs alone. The other figures are per VM or for the host
  // and are not multiplied: 1073741824 is 1 GiB for each VM, not 3 GiB for the three.
  EXPECT_EQ(reply["parallelReservation"], (Json{{"maxActiveVMs", 3},
                                                {"vCPUPerVM", 2},
                                                {"memoryBytesPerVM", 1073741824ULL},
                                                {"hostRecoveryMemoryBytes", 2147483648ULL}}));
  EXPECT_EQ(reply["nativeFailureScope"], "target");
  EXPECT_EQ(reply["nativeFailureReason"], "TARGET_IO_FAILURE");
}

TEST(BatchStatusTest, CapturedFactsAreTheObservedOnesAndNameWhatWasNotObserved) {
  S4BatchStatus::Snapshot snapshot = base(context());
  snapshot.phase = "daClaimed";
  snapshot.capturedFacts = waitingFacts();
  // Copied out by value, because the parsed reply is a temporary that ends with this statement and
  // a reference into it would dangle.
  const Json facts = read(S4BatchStatus::render(snapshot))["capturedFacts"];
  EXPECT_EQ(facts["masterAlive"], true);
  EXPECT_EQ(facts["DAClaimHeld"], true);
  EXPECT_EQ(facts["noWriter"], true);
  EXPECT_EQ(facts["noVerifier"], false) << "a verifier that exists is reported";
  EXPECT_FALSE(facts.contains("EXLOCKHeld"));
  EXPECT_EQ(facts["notObserved"], Json::array({"EXLOCKHeld"}));
  EXPECT_EQ(facts["bytes"], 3221225472ULL);
  EXPECT_EQ(facts["sector"], 512);

  // Facts that cannot be observed now are not claimed, and the status is
  // still answered.
  S4BatchStatus::Snapshot unobserved = base(context());
  unobserved.capturedFactsRefusal = "bindingDrift";
  const Json none = read(S4BatchStatus::render(unobserved))["capturedFacts"];
  EXPECT_EQ(none["refusal"], "bindingDrift");
  // With a refusal, all five flags count as not observed: masterAlive, DAClaimHeld, noWriter,
  // noVerifier and EXLOCKHeld.
  EXPECT_EQ(none["notObserved"].size(), 5u);
  EXPECT_FALSE(none.contains("masterAlive"));

  // False is an observation too. Once it is set, the flag appears with its value, and notObserved
  // disappears because its list would be empty.
  snapshot.capturedFacts->exlockHeld = false;
  const Json observed = read(S4BatchStatus::render(snapshot))["capturedFacts"];
  EXPECT_EQ(observed["EXLOCKHeld"], false);
  EXPECT_FALSE(observed.contains("notObserved"));
}

TEST(BatchStatusTest, AReceiptBringsItsTerminalReasonAndWhatItSaysOfTheHostReturn) {
  const Json contextValue = context();
  S4BatchStatus::Snapshot snapshot = base(contextValue);
  snapshot.receipt = receipt(contextValue, true);
  Json reply = read(S4BatchStatus::render(snapshot));
  EXPECT_EQ(reply["receiptAvailable"], true);
  // The fallback is the receipt's result and not its terminalReason, which is TARGET_CANCEL here.
  EXPECT_EQ(reply["terminalReason"], "cancelled") << "no recorded reason: the receipt's result";
  EXPECT_EQ(reply["hostReturnAttempted"], true);
  // The receipt must survive being written and decoded again, so a member lost on either side and
  // covered by the comparison fails here.
  EXPECT_EQ(S4CleanupReceipt::fromJson(reply["receipt"]), *snapshot.receipt);

  snapshot.terminalReason = "BATCH_CANCEL";
  snapshot.receipt = receipt(contextValue, std::nullopt);
  reply = read(S4BatchStatus::render(snapshot));
  // A reason recorded in the snapshot takes precedence over the receipt's result, which is still
  // cancelled.
  EXPECT_EQ(reply["terminalReason"], "BATCH_CANCEL");
  EXPECT_FALSE(reply.contains("hostReturnAttempted"));
  // The unobserved return is named at the top level of the reply, separate from the list inside
  // capturedFacts.
  EXPECT_EQ(reply["notObserved"], Json::array({"hostReturnAttempted"}));
}

TEST(BatchStatusTest, KeysAreSortedAtEveryLevel) {
  const Json contextValue = context();
  S4BatchStatus::Snapshot snapshot = base(contextValue);
  snapshot.capturedFacts = waitingFacts();
  S4NativeStageReceipt writer;
  writer.context = jobContext(contextValue);
  writer.providerEpoch = snapshot.epoch;
  writer.eventId = Uuid::random().lowercase();
  writer.kind = "writer";
  writer.issuedAt = 10.5;
  writer.nativeProofDigest = digit64('e');
  writer.writer = WriterBarrier{true, true, true, true, true, true, true};
  S4NativeStageReceipt verify = writer;
  verify.kind = "verify";
  // The verify stage starts as a copy of the writer stage, so the copied writer barrier must be
  // cleared to leave the verifier proof as its only one.
  verify.writer.reset();
  verify.verifier = VerificationProof{true, true, true, true, true, true};
  snapshot.nativeStages = {{"writer", writer}, {"verify", verify}};
  const Bytes written = S4BatchStatus::render(snapshot);
  const Json reply = read(written);
  // Re-writing with sorted keys gives the same bytes only when every object
  // already had its keys sorted.
  EXPECT_EQ(text(written), canonicalJson(reply, CanonicalForm::platformWriter));
  // Sorting goes by byte value, so upper case comes before lower case: 'D' is 0x44 and 'b' is
  // 0x62. A sort that ignored case would put bytes first.
  EXPECT_LT(text(written).find("\"DAClaimHeld\""), text(written).find("\"bytes\""));
  ASSERT_TRUE(reply["nativeStages"].is_object());
  EXPECT_EQ(reply["nativeStages"].size(), 2u);
  EXPECT_EQ(reply["nativeStages"]["verify"]["kind"], "verify");
}

// Two limits apply: the bound on the diagnostics themselves and the budget of the whole reply.
// Diagnostics that break either one are dropped whole, and the rest of the status is still sent.
TEST(BatchStatusTest, DiagnosticsAreAddedOnlyWithinEveryBudget) {
  const Json small = context();
  struct Case {
    const char* what;
    Json contextValue;
    std::size_t diagnosticsBytes;
    bool added;
  };
  const Case cases[] = {
      {"small reply, small diagnostics", small, 200, true},
      {"diagnostics at their bound", small, 2048, true},
      {"one byte over the diagnostics bound", small, 2049, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S4BatchStatus::Snapshot snapshot = base(c.contextValue);
    snapshot.diagnostics = diagnostics(c.diagnosticsBytes);
    const Bytes written = S4BatchStatus::render(snapshot);
    EXPECT_EQ(read(written).contains("nativeDiagnostics"), c.added);
    EXPECT_LE(written.size(), S4BatchStatus::forwardBudgetBytes);
  }

  // With a large waiting status the forwarding frame is the bound: the
  // largest diagnostics that still fit it are added, one byte more are not.
  S4BatchStatus::Snapshot snapshot = base(context(true));
  snapshot.parallelMembers = 4;
  snapshot.capturedFacts = waitingFacts();
  const std::size_t without = S4BatchStatus::render(snapshot).size();
  const std::size_t joined = std::string(",\"nativeDiagnostics\":").size();
  // Room is the budget less the reply without diagnostics and the 21 bytes of comma, key and colon
  // that join them. If the reply already exceeded the budget, the subtraction would wrap to a huge
  // value and the next assertion would stop the test.
  const std::size_t room = S4BatchStatus::forwardBudgetBytes - without - joined;
  // Room must lie below the diagnostics' own bound. Otherwise the extra byte tried at the end
  // could be refused by that bound, and the test would say nothing about the frame.
  ASSERT_LT(room, S4BatchStatus::diagnosticsBytes);
  snapshot.diagnostics = diagnostics(room);
  EXPECT_TRUE(read(S4BatchStatus::render(snapshot)).contains("nativeDiagnostics"));
  // Reaching the budget exactly is still allowed, so the limit is inclusive.
  EXPECT_EQ(S4BatchStatus::render(snapshot).size(), S4BatchStatus::forwardBudgetBytes);
  snapshot.diagnostics = diagnostics(room + 1);
  EXPECT_FALSE(read(S4BatchStatus::render(snapshot)).contains("nativeDiagnostics"));
}

// What a waiting slot's status may hold at most (the largest context the
// control accepts, a parallel batch, a failure, the captured facts) still
// fits the frame that forwards it, with the client's envelope.
TEST(BatchStatusTest, AWaitingSlotsLargestStatusFitsTheForwardingFrame) {
  const Json longest = context(true);
  // Confirms that the context really is at its bound; with a shorter one, the size checks below
  // would pass without testing the worst case.
  ASSERT_EQ(canonicalJson(longest, CanonicalForm::platformWriter).size(), S4BatchJsonControl::maximumContextBytes);
  S4BatchStatus::Snapshot snapshot = base(longest);
  snapshot.phase = "daClaimed";
  snapshot.parallelMembers = 4;
  snapshot.nativeFailure = S4NativeFailure{"shared", std::string(S4BatchJsonControl::maximumReasonBytes, 'R')};
  snapshot.capturedFacts = waitingFacts();
  // These diagnostics are at their own bound, so render may add or drop them depending on the
  // space left. The frame limit has to hold in both cases.
  snapshot.diagnostics = diagnostics(2048);
  const Bytes written = S4BatchStatus::render(snapshot);
  const Json envelope{{"event", "NATIVE_WAITING_STATUS"},
                      {"operation", Uuid::random().lowercase()},
                      {"slot", 3},
                      {"batchDigest", digit64('f')},
                      {"status", read(written)}};
  // Measured on the whole envelope and against the control frame, not the forward budget, since
  // the members around the status take up space as well.
  EXPECT_LE(canonicalJson(envelope, CanonicalForm::platformWriter).size(), S4BatchStatus::controlFrameBytes);

  // After the return, the receipt takes the captured facts' place.
  snapshot.capturedFacts.reset();
  snapshot.phase = "NO_LIVE_OWNER";
  snapshot.receipt = receipt(longest, true);
  snapshot.receipt->terminalReason = std::string(S4BatchJsonControl::maximumReasonBytes, 'T');
  // The longest reason now counts twice, once inside the receipt and once as the reply's own
  // terminalReason.
  snapshot.terminalReason = snapshot.receipt->terminalReason;
  const Json returned{{"status", read(S4BatchStatus::render(snapshot))}};
  // This envelope holds the status alone, so 200 bytes are added to its size before it is compared
  // with the frame.
  EXPECT_LE(canonicalJson(returned, CanonicalForm::platformWriter).size() + 200, S4BatchStatus::controlFrameBytes);
}

}  // namespace
}  // namespace morve
