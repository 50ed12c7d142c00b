// "--signed-handshake", "--signed-lifecycle-hold", "--signed-label-handshake"
// and "--signed-cancel-probe": the signed road to the broker, exercised
// without any physical effect. Neither selects a slot: they reach slot 0.
#include <iostream>
#include <thread>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/broker_error_reason.h"
#include "core/model/pinned_digests.h"
#include "core/protocol/broker_operation_records.h"
#include "core/protocol/broker_step_records.h"
#include "runtime-client/broker_steps.h"
#include "runtime-client/json_text.h"
#include "runtime-client/service_commands.h"
#include "runtime-client/service_exchange.h"
#include "runtime-client/unavailable.h"
#include "platform/json_fields.h"

namespace morve::V2AlphaQualificationClient {

namespace {

// Upper bound on the one broker call of each command. When it runs out the call ends as timedOut,
// which is reported through missingReply and prints no transport error line.
constexpr std::chrono::milliseconds kReplyWait{8000};
constexpr std::chrono::seconds kHold{8};
constexpr std::string_view kLabel = "MORVE_TEST";

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

// Writes two lowercase digits per byte, high half first: 'M' is 0x4D and gives "4d", so MORVE_TEST
// becomes 4d4f5256455f54455354. The casts to unsigned char keep a byte of 0x80 or above from
// turning into a negative table index where char is signed.
std::string hexOf(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : text) {
    hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
  }
  return hex;
}

// An absent member comes back as a null pointer and counts as a mismatch, so the checks in
// handshake can be chained without asking first whether a key is there.
bool textIs(const Json& reply, std::string_view key, std::string_view expected) {
  const std::string* text = jsonTextMember(reply, key);
  return text != nullptr && *text == expected;
}

}  // namespace

// Submits a single BIND step and passes only if the reply is accepted and still claims no physical
// authority, completion or readiness. With label set, the reply must also echo the label and its
// evidence. Each other ending throws, so a PASS line is printed only after the checks before it.
void handshake(bool label, bool hold) {
  const std::unique_ptr<BrokerConnection> connection = brokerConnector()();
  // Declared after the connection, so it is destroyed first and its raw pointer still names a live
  // object then. Swapping the two lines would break that.
  const InvalidateOnExit closing{connection.get()};
  const std::string operation = freshLowercaseUuid();
  // The label's hex and its evidence digest are filled together or left empty together. The same
  // two strings go into the request and, further down, into the text expected back.
  const std::string labelHex = label ? hexOf(kLabel) : std::string();
  const std::string evidence = label ? std::string(kVolumeLabelCapacityEvidenceDigest) : std::string();
  // The profile's pinned digest in both forms: the broker binds
  // "PROFILE_7_FEATURE" with no other, so a synthetic digest could never
  // pass the plain handshake.
  const V2AlphaBrokerRequest request{.version = V2BrokerConstants::protocolVersion,
                                     .operationUUID = operation,
                                     .targetTokenDigest = std::string(64, 'a'),
                                     .targetGeneration = "signed-runtime-synthetic-1",
                                     .profileID = std::string(kProfile7FeatureID),
                                     .profileVersion = 1,
                                     .profileDigest = std::string(kProfile7FeatureDigest),
                                     .manifestDigest = std::string(64, 'c'),
                                     .sourceJournalAnchor = std::string(64, 'd'),
                                     .sourceIdentityDigest = std::string(64, 'e'),
                                     .payloadPolicyDigest = std::string(64, 'f'),
                                     .sourceShareDigest = std::string(64, '1'),
                                     .volumeLabelHex = labelHex,
                                     .volumeLabelCapacityEvidenceSHA256 = evidence,
                                     .sessionID = std::nullopt,
                                     .sequence = 1,
                                     .phase = "BIND",
                                     .journalState = "SOURCE_FROZEN",
                                     .journalDigest = std::string(64, 'd')};
  const BrokerStepOutcome outcome = connection->submit(request.record(), kReplyWait);
  // Only a broken transport prints this line. A timeout skips it and is reported by the throw
  // below.
  if (outcome.end == BrokerCallEnd::transportFailure) {
    std::cerr << "V2_SIGNED_XPC_TRANSPORT_ERROR " << outcome.detail << '\n' << std::flush;
  }
  const Json& reply = outcome.reply;
  const bool replied = outcome.end == BrokerCallEnd::replied && reply.is_object();
  if (replied && jsonFlag(reply, "accepted") == false) {
    const std::string* reason = jsonTextMember(reply, "reason");
    std::cerr << "V2_SIGNED_XPC_BROKER_REJECT " << (reason != nullptr ? *reason : std::string()) << '\n' << std::flush;
  }
  // Acceptance alone is not enough: phase, trust class and a session must be there, and the three
  // flags must read false. A reply with ready=true is therefore refused even when accepted is
  // true.
  const bool bound = replied && jsonFlag(reply, "accepted") == true && textIs(reply, "phase", "BIND") &&
                     textIs(reply, "trustClass", "PRODUCTION_TRUST") && jsonPresent(reply, "sessionID") != nullptr &&
                     jsonFlag(reply, "physicalAuthority") == false &&
                     jsonFlag(reply, "productionComplete") == false && jsonFlag(reply, "ready") == false;
  // The causes are tried from the outside in: no usable reply, a refusal, then an accepted reply
  // of the wrong shape. unavailable does not return, so each test can rely on the one before it
  // having passed.
  if (!bound) {
    if (!replied) unavailable("signed bind: " + missingReply(outcome));
    if (jsonFlag(reply, "accepted") != true) unavailable("signed bind: " + refusalOf(reply));
    unavailable("signed bind: the accepted reply is not the bound phase of a production session");
  }
  if (label) {
    const std::string expected = "CONTROL_PLANE_ONLY_LABEL_BOUND=" + labelHex + ":" + evidence;
    // The broker must return exactly the hex and evidence that were sent, joined by a colon. A
    // difference in either throws bindingDrift before any PASS line is printed.
    if (!textIs(reply, "reason", expected)) refuse(V2BrokerErrorCode::bindingDrift);
    std::cout << "v2_signed_label_bind=PASS operation=" << operation << " physical=false complete=false ready=false\n";
  }
  // The phase pointer cannot be null here, because bound already required that member to be the
  // text BIND.
  std::cout << "v2_signed_xpc=PASS operation=" << operation << " phase=" << *jsonTextMember(reply, "phase")
            << " physical=false complete=false ready=false\n"
            << std::flush;
  // The sleep comes after the flush, so a process reading the output sees PASS while the
  // connection is still open. The connection is closed only when the function returns.
  if (hold) std::this_thread::sleep_for(kHold);
}

// Succeeds by being refused: it asks to cancel an operation and session made up on the spot, and
// the one passing answer is accepted=false with the reason outOfOrder. That shows the cancellation
// method was reached without touching a real operation.
void signedCancelProbe() {
  const std::unique_ptr<BrokerConnection> connection = brokerConnector()();
  const InvalidateOnExit closing{connection.get()};
  const V2AlphaSourceAfterPrepareRequest request{.operationUUID = freshLowercaseUuid(),
                                                 .brokerSession = freshLowercaseUuid()};
  const BrokerStepOutcome outcome = connection->requestCancellation(request.record(), kReplyWait);
  const std::string* reason = jsonTextMember(outcome.reply, "reason");
  // The reason text is compared through its error code, so a refusal for another cause does not
  // pass. It ends in the message with ", not outOfOrder" added.
  const bool refused = outcome.end == BrokerCallEnd::replied && jsonFlag(outcome.reply, "accepted") == false &&
                       reason != nullptr && v2BrokerErrorCodeOf(*reason) == V2BrokerErrorCode::outOfOrder;
  if (!refused) {
    unavailable("cancel probe: " + (outcome.end != BrokerCallEnd::replied ? missingReply(outcome)
                                    : jsonFlag(outcome.reply, "accepted") == false
                                        ? refusalOf(outcome.reply) + ", not outOfOrder"
                                        : std::string("a cancel of an unknown operation was accepted")));
  }
  std::cout << "V2_CANCEL_XPC_SELECTOR=PASS physical=false\n" << std::flush;
}

}  // namespace morve::V2AlphaQualificationClient
