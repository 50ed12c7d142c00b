/*
 * Answers one request, named by its method, with a reply record. Methods that are switched off get
 * a fixed answer; the others decode the record, have their step checked where its phase is known
 * beforehand, and go to the core with the peer the connection was made for. Whatever
 * std::exception decoding, the checks or the core throw comes back to answer(), which turns it
 * into a rejection with the error's name. A refused descriptor step also ends the peer's session
 * before it is answered.
 */
#include "runtime-client/legacy-core/legacy_xpc_connection.h"

#include "core/broker/session_steps.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/protocol/broker_interfaces.h"
#include "core/scope/handoff_log.h"
#include "platform/log.h"

namespace morve::legacy {
namespace {

namespace methods = V2AlphaBrokerXPC;
using Code = V2BrokerErrorCode;

void require(bool condition, Code code) {
  if (!condition) throw V2BrokerError(code);
}

const Logger& serviceLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "xpc");
  return log;
}

// The reason the client reads: the code's name for the two error types that carry one, such as
// "productionUnavailable", and what() for the rest.
std::string reasonOf(const std::exception& error) {
  if (const auto* broker = dynamic_cast<const V2BrokerError*>(&error)) return broker->text();
  if (const auto* share = dynamic_cast<const V2SourceShareError*>(&error)) return name(share->code());
  return error.what();
}

// The step's version, phase and journal state, and its session as a UUID;
// each failure invalidRequest.
Uuid requireStepShape(const V2AlphaBrokerRequest& request, std::string_view phase, std::string_view journalState) {
  require(request.version == V2BrokerConstants::protocolVersion && request.phase == phase &&
              request.journalState == journalState && request.sessionID.has_value(),
          Code::invalidRequest);
  // The dereference relies on the check above having thrown for a missing session.
  const std::optional<Uuid> session = Uuid::parse(*request.sessionID);
  require(session.has_value(), Code::invalidRequest);
  return *session;
}

// Decoding belongs inside `work`, so that a malformed record is answered with a rejection just
// like a refusal of the core.
template <typename Work, typename Refusal>
Json replyOrRefusal(Work&& work, Refusal&& refusal) {
  try {
    return work().record();
  } catch (const std::exception& error) {
    return refusal(reasonOf(error)).record();
  }
}

Json brokerRefusal(std::string_view reason) { return V2AlphaBrokerReply::rejection(std::string(reason)).record(); }
Json challengeRefusal(std::string_view reason) {
  return V2AlphaSourceChallengeReply::rejection(std::string(reason)).record();
}

}  // namespace

V2AlphaBrokerReply replyFromResult(const V2BrokerResult& result) {
  V2AlphaBrokerReply reply = V2AlphaBrokerReply::fromResult(result);
  // Cleared after the conversion, because fromResult() sets productionComplete for a durable live
  // terminal; accepted and phase stay as the result has them.
  reply.productionComplete = false;
  reply.ready = false;
  return reply;
}

Json V2BrokerXPCConnection::answer(std::string_view method, const XpcRecord& record, int descriptor) const {
  const auto rejection = [](const std::string& reason) { return V2AlphaBrokerReply::rejection(reason); };
  if (method == methods::s4BridgeControl) return Json{{std::string(methods::documentKey), Json::binary({})}};
  if (method == methods::prepareSourceProducer) return challengeRefusal("LIVE_SOURCE_PRODUCER_DISABLED");
  if (method == methods::prepareSourceAfter) return challengeRefusal("LIVE_SOURCE_AFTER_DISABLED");
  if (method == methods::prepareHostReturnSource) return challengeRefusal("LIVE_HOST_RETURN_SOURCE_DISABLED");
  if (method == methods::readNativeStage) return brokerRefusal("LIVE_NATIVE_STAGE_DISABLED");
  // A default reply, which is no refusal: it reads "WAITING" with both numbers zero.
  if (method == methods::readGuestVisualProgress) return V2AlphaVisualProgressReply{}.record();
  if (method == methods::requestCancellation) return brokerRefusal("LIVE_CANCEL_DISABLED");
  if (method == methods::observeCapacity) return brokerRefusal("LIVE_CAPACITY_PRODUCER_DISABLED");
  if (method == methods::installOperationMarker || method == methods::submitAuthorization ||
      method == methods::readDurableTerminal) {
    return brokerRefusal("LIVE_EFFECTS_DISABLED");
  }
  // No step shape is checked here: BIND comes this way too and carries no session, so the core
  // judges phase, state and sequence.
  if (method == methods::submit) {
    return replyOrRefusal(
        [&] { return replyFromResult(core_->handle(V2AlphaBrokerRequest::fromRecord(record).message(), peer_)); },
        rejection);
  }
  if (method == methods::submitCoordinator) {
    return replyOrRefusal([&] { return submitCoordinator(V2AlphaBrokerCoordinatorHandoff::fromRecord(record)); },
                          rejection);
  }
  if (method == methods::requestBoundAdvance) {
    return replyOrRefusal([&] { return requestBoundAdvance(V2AlphaBrokerRequest::fromRecord(record)); }, rejection);
  }
  if (method == methods::submitSessionWritableFD || method == methods::submitSessionVerifierFD) {
    const bool writable = method == methods::submitSessionWritableFD;
    return replyOrRefusal(
        [&] { return submitSessionFD(V2AlphaBrokerRequest::fromRecord(record), descriptor, writable); }, rejection);
  }
  // An unknown method is answered, not thrown: this line is outside replyOrRefusal(), so an
  // exception would leave answer().
  return brokerRefusal(V2BrokerError(Code::invalidRequest).text());
}

V2AlphaBrokerReply V2BrokerXPCConnection::submitCoordinator(const V2AlphaBrokerCoordinatorHandoff& handoff) const {
  const Uuid session = requireStepShape(handoff.control, "COORDINATOR_BOUND_REQUEST", "PREFLIGHT_ACCEPTED");
  const V2BrokerMessage message = handoff.control.message();
  // The user ID is dereferenced for the share below, so it must be known; root's 0 is refused as
  // well.
  require(peer_.effectiveUID().has_value() && *peer_.effectiveUID() != 0, Code::invalidRequest);
  // No source producer qualifies a share in this build: the contract is
  // always made from the hand-off's facts.
  V2SourceShareContract contract;
  // The log line names the stage, which the client's rejection does not carry. The error goes on
  // unchanged.
  try {
    contract = v2ShareFromHandoff(handoff, message.binding, *peer_.effectiveUID());
  } catch (const std::exception& error) {
    serviceLog().notice("V2_SOURCE_BIND_REJECT stage=share_metadata error=" + reasonOf(error));
    throw;
  }
  // Compares the digest of the contract built here with the one the hand-off states, so facts and
  // digest that disagree stop before the core or its journal is reached.
  require(contract.digest() == handoff.shareDigest, Code::sourceShareMismatch);
  return replyFromResult(core_->bindCoordinator(peer_, message.binding, session, message.journalDigest, contract,
                                                message.sequence));
}

V2AlphaBrokerReply V2BrokerXPCConnection::requestBoundAdvance(const V2AlphaBrokerRequest& request) const {
  const Uuid session = requireStepShape(request, "ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE");
  const V2BrokerMessage message = request.message();
  // s4Advance() never returns, so a well-formed step ends as "productionUnavailable" and a
  // malformed one as invalidRequest; either way the session stays.
  return replyFromResult(core_->s4Advance(peer_, message.binding, session, message.journalDigest, message.sequence));
}

V2AlphaBrokerReply V2BrokerXPCConnection::submitSessionFD(const V2AlphaBrokerRequest& request, int descriptor,
                                                          bool writable) const {
  // The shape check is inside the try, so a step of the wrong shape ends the session too. A record
  // that cannot be decoded fails earlier, in answer(), and leaves the session alone.
  try {
    const Uuid session = writable ? requireStepShape(request, "SUBMIT_SESSION_WRITABLE_FD", "DA_UNMOUNTED")
                                  : requireStepShape(request, "SUBMIT_SESSION_VERIFIER_FD", "FRESH_VERIFY_TARGET_OBSERVED");
    const V2BrokerMessage message = request.message();
    // Both core calls are [[noreturn]]: the writable case cannot fall through to the verifier
    // call, and no reply is ever returned from here.
    if (writable) {
      core_->submitSessionWritableFD(peer_, message.binding, session, message.journalDigest, message.sequence,
                                     descriptor);
    }
    core_->submitSessionVerifierFD(peer_, message.binding, session, message.journalDigest, message.sequence,
                                   descriptor);
  } catch (const std::exception& error) {
    if (writable) {
      const auto* broker = dynamic_cast<const V2BrokerError*>(&error);
      h8Note("SUBMIT_REJECT", "reason=" + (broker != nullptr ? broker->text() : std::string("NON_BROKER_ERROR")));
    }
    // A refused descriptor ends the caller's session.
    core_->invalidate(peer_.connectionID());
    // invalidate() drops an error of closing the journal, so the client still reads why the
    // descriptor was refused.
    throw;
  }
}

Json V2SourceProducerXPCConnection::submitSourceEvidence(const XpcRecord&) const {
  return brokerRefusal("LIVE_SOURCE_PRODUCER_DISABLED");
}

}  // namespace morve::legacy
