#include "core/service/broker_xpc_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/native/native.h"
#include "core/target/target_token.h"
#include "core/broker/runtime_enable.h"
#include "core/broker/session_steps.h"
#include "core/live/batch_road.h"
#include "core/live/live_lifetime.h"
#include "core/scope/handoff_log.h"
#include "core/protocol/broker_interfaces.h"
#include "core/service/json_control_routing.h"
#include "core/service/s4b_provider.h"
#include "core/source/source_share_contract.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/uuid.h"

namespace morve {

namespace {

namespace methods = V2AlphaBrokerXPC;
using Code = V2BrokerErrorCode;

// The size of the platform's authorization external form.
constexpr std::size_t kExternalFormBytes = 32;

const Logger& serviceLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "xpc");
  return log;
}

[[noreturn]] void refuse(Code code) { throw V2BrokerError(code); }

void require(bool condition, Code code) {
  if (!condition) refuse(code);
}

Uuid parseUuid(std::string_view text, Code code = Code::invalidRequest) {
  const std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed) refuse(code);
  return *parsed;
}

// The version, phase and journal state of a step; each failure is `code`.
void requireStepForm(const V2AlphaBrokerRequest& request, std::string_view phase, std::string_view journalState,
                     Code code) {
  require(request.version == V2BrokerConstants::protocolVersion, code);
  require(request.phase == phase, code);
  require(request.journalState == journalState, code);
}

// The step's form and its session present and a UUID, each failure
// invalidRequest.
Uuid requireStepShape(const V2AlphaBrokerRequest& request, std::string_view phase, std::string_view journalState) {
  requireStepForm(request, phase, journalState, Code::invalidRequest);
  require(request.sessionID.has_value(), Code::invalidRequest);
  return parseUuid(*request.sessionID);
}

bool isProduction(const V2ValidatedPeer& peer) { return peer.trustClass() == V2BrokerTrustClass::productionSigned; }

// Runs `work` and answers with its reply, or with the rejection `refusal`
// made from the reason of what it threw.
template <typename Work, typename Refusal>
Json replyOrRefusal(Work&& work, Refusal&& refusal) {
  try {
    return work().record();
  } catch (const std::exception& error) {
    return refusal(rejectionReason(error)).record();
  }
}

// The platform's form record filled from the hand-off's 32 bytes, wiped
// when it goes.
struct ExternalFormCopy {
  explicit ExternalFormCopy(const Bytes& bytes) { std::memcpy(form.bytes, bytes.data(), sizeof form.bytes); }
  ~ExternalFormCopy() { ::explicit_bzero(&form, sizeof form); }
  ExternalFormCopy(const ExternalFormCopy&) = delete;
  ExternalFormCopy& operator=(const ExternalFormCopy&) = delete;

  AuthorizationExternalForm form{};
};

// The hand-off describes exactly the qualified contract: the same facts, and
// the contract's root names in its order equal to the hand-off's names
// sorted by their bytes.
bool describesContract(const V2AlphaBrokerCoordinatorHandoff& handoff, const V2SourceShareContract& contract) {
  std::vector<std::string> names = handoff.selectedNames;
  std::sort(names.begin(), names.end());
  std::vector<std::string> roots;
  for (const V2SourceShareContract::Root& root : contract.roots) roots.push_back(root.name);
  return contract.sourceIdentityDigest == handoff.sourceIdentityDigest &&
         contract.payloadPolicyDigest == handoff.payloadPolicyDigest && contract.sourceClass == handoff.sourceClass &&
         contract.sourceBase == handoff.sourceBase && roots == names && contract.controlPath == handoff.controlPath &&
         contract.payloadReadOnly == handoff.payloadReadOnly && contract.controlReadOnly == handoff.controlReadOnly &&
         contract.networkDeviceCount == handoff.networkDeviceCount;
}

}  // namespace

// ---------------------------------------------------------------- runtime client

V2BrokerXPCConnection::V2BrokerXPCConnection(std::shared_ptr<V2BrokerCore> core, V2ValidatedPeer peer)
    : core_(std::move(core)), peer_(std::move(peer)) {}

Json V2BrokerXPCConnection::answer(std::string_view method, const XpcRecord& record, int descriptor) const {
  const auto brokerReply = [](const std::string& reason) { return V2AlphaBrokerReply::rejection(reason); };
  const auto challengeReply = [](const std::string& reason) { return V2AlphaSourceChallengeReply::rejection(reason); };
  Json out;
  if (method == methods::s4BridgeControl) {
    Bytes document;
    try {
      document = record.bytes(methods::documentKey);
    } catch (const std::exception&) {
      // A record without its document reads as empty, which is refused.
      document.clear();
    }
    out = Json{{std::string(methods::documentKey), Json::binary(S4JsonControlRouting::answer(core_, peer_, document))}};
  } else if (method == methods::submit) {
    out = replyOrRefusal([&] { return submit(V2AlphaBrokerRequest::fromRecord(record)); }, brokerReply);
  } else if (method == methods::submitCoordinator) {
    out = replyOrRefusal(
        [&] { return submitCoordinator(V2AlphaBrokerCoordinatorHandoff::fromRecord(record)); }, brokerReply);
  } else if (method == methods::observeCapacity) {
    out = replyOrRefusal(
        [&] { return observeCapacity(V2AlphaBrokerCapacityRequest::fromRecord(record)); }, brokerReply);
  } else if (method == methods::prepareSourceProducer) {
    out = replyOrRefusal(
        [&] { return prepareSourceProducer(V2AlphaBrokerRequest::fromRecord(record)); }, challengeReply);
  } else if (method == methods::prepareSourceAfter || method == methods::prepareHostReturnSource) {
    const bool hostReturn = method == methods::prepareHostReturnSource;
    out = replyOrRefusal(
        [&] { return prepareSourceAfter(V2AlphaSourceAfterPrepareRequest::fromRecord(record), hostReturn); },
        challengeReply);
  } else if (method == methods::readNativeStage) {
    out = replyOrRefusal(
        [&] { return readNativeStage(V2AlphaSourceAfterPrepareRequest::fromRecord(record)); }, brokerReply);
  } else if (method == methods::readGuestVisualProgress) {
    out = replyOrRefusal(
        [&] { return readGuestVisualProgress(V2AlphaSourceAfterPrepareRequest::fromRecord(record)); },
        [](const std::string&) { return V2AlphaVisualProgressReply{}; });
  } else if (method == methods::requestCancellation) {
    out = replyOrRefusal(
        [&] { return requestCancellation(V2AlphaSourceAfterPrepareRequest::fromRecord(record)); }, brokerReply);
  } else if (method == methods::requestBoundAdvance) {
    out = replyOrRefusal([&] { return requestBoundAdvance(V2AlphaBrokerRequest::fromRecord(record)); },
                                     brokerReply);
  } else if (method == methods::submitSessionWritableFD || method == methods::submitSessionVerifierFD) {
    const bool writable = method == methods::submitSessionWritableFD;
    out = replyOrRefusal(
        [&] {
          const V2AlphaBrokerRequest request = V2AlphaBrokerRequest::fromRecord(record);
          return writable ? submitSessionWritableFD(request, descriptor) : submitSessionVerifierFD(request, descriptor);
        },
        brokerReply);
  } else if (method == methods::installOperationMarker) {
    out = replyOrRefusal(
        [&] { return installOperationMarker(V2AlphaBrokerAuthorizationHandoff::fromRecord(record)); }, brokerReply);
  } else if (method == methods::submitAuthorization) {
    out = replyOrRefusal(
        [&] { return submitAuthorization(V2AlphaBrokerAuthorizationHandoff::fromRecord(record)); }, brokerReply);
  } else if (method == methods::readDurableTerminal) {
    out = replyOrRefusal([&] { return readDurableTerminal(V2AlphaBrokerRequest::fromRecord(record)); },
                                     brokerReply);
  } else {
    out = V2AlphaBrokerReply::rejection(V2BrokerError(Code::invalidRequest).text()).record();
  }
  return out;
}

void V2BrokerXPCConnection::endSession() const { core_->invalidate(peer_.connectionID()); }

V2AlphaBrokerReply V2BrokerXPCConnection::submit(const V2AlphaBrokerRequest& request) const {
  return V2AlphaBrokerReply::fromResult(core_->handle(request.message(), peer_));
}

V2AlphaBrokerReply V2BrokerXPCConnection::submitCoordinator(const V2AlphaBrokerCoordinatorHandoff& handoff) const {
  const Uuid session = requireStepShape(handoff.control, "COORDINATOR_BOUND_REQUEST", "PREFLIGHT_ACCEPTED");
  const V2BrokerMessage message = handoff.control.message();
  require(peer_.effectiveUID().has_value() && *peer_.effectiveUID() != 0, Code::invalidRequest);

  std::optional<V2SourceShareContract> contract =
      core_->delegatedSourceForCoordinator(peer_, message.binding, session);
  if (contract) {
    require(describesContract(handoff, *contract), Code::sourceShareMismatch);
  } else {
    try {
      contract = v2ShareFromHandoff(handoff, message.binding, *peer_.effectiveUID());
    } catch (const std::exception& error) {
      serviceLog().notice("V2_SOURCE_BIND_REJECT stage=share_metadata error=" + rejectionReason(error));
      throw;
    }
  }
  require(contract->digest() == handoff.shareDigest, Code::sourceShareMismatch);
  return V2AlphaBrokerReply::fromResult(core_->bindCoordinator(peer_, message.binding, session, message.journalDigest,
                                                              *contract, message.sequence));
}

V2AlphaBrokerReply V2BrokerXPCConnection::observeCapacity(const V2AlphaBrokerCapacityRequest& request) const {
  require(isProduction(peer_), Code::invalidRequest);
  const Uuid session = requireStepShape(request.control, "CAPACITY_READ_ONLY", "COORDINATOR_BOUND");
  const V2BrokerMessage message = request.control.message();
  return V2AlphaBrokerReply::fromResult(core_->observeCapacityReadOnly(
      peer_, message.binding, session, message.journalDigest, message.sequence, request.wholeDiskLocator));
}

V2AlphaSourceChallengeReply V2BrokerXPCConnection::prepareSourceProducer(const V2AlphaBrokerRequest& request) const {
  const Uuid session = requireStepShape(request, "SOURCE_PRODUCER_PREPARE", "PREFLIGHT_ACCEPTED");
  const V2BrokerMessage message = request.message();
  const Uuid nonce =
      core_->prepareSourceProducer(peer_, message.binding, session, message.journalDigest, message.sequence);
  return {.accepted = true,
          .nonce = nonce.lowercase(),
          .reason = "BROKER_SOURCE_SLOT_CREATED",
          .journalSequence = 0,
          .journalDigest = ""};
}

V2AlphaSourceChallengeReply V2BrokerXPCConnection::prepareSourceAfter(const V2AlphaSourceAfterPrepareRequest& request,
                                                                      bool hostReturn) const {
  const Uuid operation = parseUuid(request.operationUUID);
  const Uuid session = parseUuid(request.brokerSession);
  const V2BrokerCore::SourceChallengeOpening opening =
      hostReturn ? core_->prepareHostReturnSourceProducer(peer_, operation, session)
                 : core_->prepareSourceAfterProducer(peer_, operation, session);
  return {.accepted = true,
          .nonce = opening.nonce.lowercase(),
          .reason = hostReturn ? "BROKER_HOST_RETURN_SOURCE_SLOT_CREATED" : "BROKER_SOURCE_AFTER_SLOT_CREATED",
          .journalSequence = static_cast<std::int64_t>(opening.sequence),
          .journalDigest = opening.journalDigest};
}

V2AlphaBrokerReply V2BrokerXPCConnection::readNativeStage(const V2AlphaSourceAfterPrepareRequest& request) const {
  const Uuid operation = parseUuid(request.operationUUID);
  const Uuid session = parseUuid(request.brokerSession);
  return V2AlphaBrokerReply::fromResult(core_->readNativeStage(peer_, operation, session));
}

V2AlphaVisualProgressReply V2BrokerXPCConnection::readGuestVisualProgress(
    const V2AlphaSourceAfterPrepareRequest& request) const {
  const Uuid operation = parseUuid(request.operationUUID);
  const Uuid session = parseUuid(request.brokerSession);
  const std::optional<V2GuestVisualProgress> progress = core_->readGuestVisualProgress(peer_, operation, session);
  // Before the guest has printed any progress: the waiting reply.
  if (!progress) return V2AlphaVisualProgressReply{};
  return {.stage = progress->stage, .completedBytes = progress->completedBytes, .totalBytes = progress->totalBytes};
}

V2AlphaBrokerReply V2BrokerXPCConnection::requestCancellation(const V2AlphaSourceAfterPrepareRequest& request) const {
  const Uuid operation = parseUuid(request.operationUUID);
  const Uuid session = parseUuid(request.brokerSession);
  return V2AlphaBrokerReply::fromResult(core_->requestCancellation(peer_, operation, session));
}

V2AlphaBrokerReply V2BrokerXPCConnection::requestBoundAdvance(const V2AlphaBrokerRequest& request) const {
  const Uuid session = requireStepShape(request, "ADVANCE_BOUND_OPERATION", "DESTRUCTIVE_INTENT_DURABLE");
  const V2BrokerMessage message = request.message();
  return V2AlphaBrokerReply::fromResult(V2BatchRoad::s4Advance(
      core_, *S4BProvider::port(), {peer_, message.binding, session, message.journalDigest, message.sequence}));
}

V2AlphaBrokerReply V2BrokerXPCConnection::submitSessionWritableFD(const V2AlphaBrokerRequest& request,
                                                                  int descriptor) const {
  try {
    const Uuid session = requireStepShape(request, "SUBMIT_SESSION_WRITABLE_FD", "DA_UNMOUNTED");
    const V2BrokerMessage message = request.message();
    // A request that came without its descriptor has nothing to capture.
    require(descriptor >= 0, Code::invalidRequest);
    return V2AlphaBrokerReply::fromResult(V2BatchRoad::s4AcceptCapturedMaster(
        core_, *S4BProvider::port(), {peer_, message.binding, session, message.journalDigest, message.sequence},
        descriptor));
  } catch (const std::exception& error) {
    const auto* broker = dynamic_cast<const V2BrokerError*>(&error);
    h8Note("SUBMIT_REJECT", "reason=" + (broker != nullptr ? broker->text() : std::string("NON_BROKER_ERROR")));
    endSession();
    throw;
  }
}

V2AlphaBrokerReply V2BrokerXPCConnection::submitSessionVerifierFD(const V2AlphaBrokerRequest& request,
                                                                  int descriptor) const {
  try {
    const Uuid session = requireStepShape(request, "SUBMIT_SESSION_VERIFIER_FD", "FRESH_VERIFY_TARGET_OBSERVED");
    const V2BrokerMessage message = request.message();
    // The verifier's descriptor is never taken from the client: the core
    // refuses it whatever it is.
    core_->submitSessionVerifierFD(peer_, message.binding, session, message.journalDigest, message.sequence,
                                   descriptor);
  } catch (const std::exception&) {
    endSession();
    throw;
  }
}

V2AlphaBrokerReply V2BrokerXPCConnection::installOperationMarker(const V2AlphaBrokerAuthorizationHandoff& handoff) const {
  try {
    require(isProduction(peer_), Code::replay);
    requireStepForm(handoff.control, "INSTALL_OPERATION_MARKER", "HUMAN_READY_CONFIRMED", Code::replay);
    require(handoff.externalForm.size() == kExternalFormBytes, Code::replay);
    const V2BrokerMessage message = handoff.control.message();
    require(message.sessionID.has_value(), Code::invalidRequest);
    const V2BrokerBinding& binding = message.binding;
    core_->requireMarkerInstallContext(peer_, binding, *message.sessionID, message.journalDigest, message.sequence);

    // The disk at the locator now must be the bound target, before any
    // authorization is imported for it.
    v2_phaseb_target_observation observation{};
    if (v2_phaseb_observe_target(handoff.wholeDiskLocator.c_str(), &observation) != 0) {
      throw V2EffectError(V2EffectErrorCode::identityDrift);
    }
    V2TargetIdentityV2::fromNative(observation)
        .requireBinding(binding.operationUUID, binding.targetTokenDigest, binding.targetGeneration);

    v2_phaseb_authorization* imported = nullptr;
    const int32_t importResult = [&] {
      const ExternalFormCopy form(handoff.externalForm);
      return v2_phaseb_import_granted_for_observation(&form.form, &observation, &imported);
    }();
    if (importResult != 0 || imported == nullptr) {
      v2_phaseb_free_authorization(&imported);
      refuse(Code::untrustedPeer);
    }
    // The rights stay with the user's form: the reference goes, the grant stays.
    v2_phaseb_free_authorization(&imported);

    V2BrokerRuntimeEnable::install(binding.operationUUID, binding.targetTokenDigest);
    V2BrokerRuntimeEnable::requireEnabled(binding.operationUUID, binding.targetTokenDigest);
    return V2AlphaBrokerReply::fromResult(V2BrokerResult(true, "CURRENT_OPERATION_MARKER_INSTALLED",
                                                         "OPERATION_MARKER_INSTALLED", message.sessionID,
                                                         message.sequence, message.journalDigest,
                                                         peer_.trustClass()));
  } catch (const std::exception&) {
    endSession();
    throw;
  }
}

V2AlphaBrokerReply V2BrokerXPCConnection::submitAuthorization(const V2AlphaBrokerAuthorizationHandoff& handoff) const {
  try {
    require(isProduction(peer_), Code::replay);
    requireStepForm(handoff.control, "AUTHORIZATION_HANDOFF", "HUMAN_READY_CONFIRMED", Code::replay);
    require(handoff.externalForm.size() == kExternalFormBytes, Code::replay);
    const V2BrokerMessage message = handoff.control.message();
    require(message.sessionID.has_value(), Code::invalidRequest);
    const V2BrokerBinding& binding = message.binding;
    V2BrokerRuntimeEnable::requireEnabled(binding.operationUUID, binding.targetTokenDigest);
    const ExternalFormCopy form(handoff.externalForm);
    const std::shared_ptr<V2BrokerEffectAnchor> anchor =
        core_->issueEffectAnchor(peer_, binding, *message.sessionID, message.journalDigest,
                                 sha256Hex(ByteView(handoff.externalForm)), message.sequence);
    const std::shared_ptr<V2BrokerLiveLifetime> lifetime =
        V2BrokerLiveLifetime::create(core_, anchor, handoff.wholeDiskLocator, form.form, {},
                                     {.evidence = V2LiveSourceEvidence::ofCore(core_),
                                      .clock = nullptr,
                                      .appendOwnerLost = [](const std::shared_ptr<V2BrokerCore>& core,
                                                            const std::shared_ptr<AppendDispatcher>& dispatcher) {
                                        S4BProvider::ownerLost(core, dispatcher);
                                      }});
    core_->installLiveLifetime(lifetime, *anchor);
    return V2AlphaBrokerReply::fromResult(V2BrokerResult(true, "NATIVE_RIGHTS_AND_TARGET_CONFIRMED_NO_FD_AUTHORITY",
                                                         "TARGET_REVALIDATED", message.sessionID,
                                                         anchor->sequence(), anchor->ledgerDigest(),
                                                         peer_.trustClass()));
  } catch (const std::exception&) {
    endSession();
    throw;
  }
}

V2AlphaBrokerReply V2BrokerXPCConnection::readDurableTerminal(const V2AlphaBrokerRequest& request) const {
  require(request.version == V2BrokerConstants::protocolVersion, Code::invalidRequest);
  require(request.phase == "READ_DURABLE_TERMINAL", Code::invalidRequest);
  require(!request.sessionID.has_value(), Code::invalidRequest);
  require(isProduction(peer_), Code::invalidRequest);
  return V2AlphaBrokerReply::fromResult(core_->readDurableTerminal(peer_, request.message().binding));
}

// ---------------------------------------------------------------- source producer

V2SourceProducerXPCConnection::V2SourceProducerXPCConnection(std::shared_ptr<V2BrokerCore> core, V2ValidatedPeer peer)
    : core_(std::move(core)), peer_(std::move(peer)) {}

V2AlphaBrokerReply V2SourceProducerXPCConnection::submitSourceEvidence(
    const V2AlphaSourceEvidenceRequest& request) const {
  try {
    return V2AlphaBrokerReply::fromResult(core_->acceptSourceProducer(peer_, request));
  } catch (const std::exception& error) {
    const std::string reason = rejectionReason(error);
    serviceLog().notice("V2_SOURCE_PRODUCER_REJECT stage=qualification error=" + reason);
    return V2AlphaBrokerReply::rejection(reason);
  }
}

// ---------------------------------------------------------------- listeners

V2BrokerXPCListener::V2BrokerXPCListener(std::shared_ptr<V2BrokerCore> core, V2PeerRequirementSource requirement)
    : core_(std::move(core)), requirement_(std::move(requirement)) {}

XpcListenerConfiguration V2BrokerXPCListener::configuration(XpcServiceAddress address) const {
  return v2RuntimeClientListener<V2BrokerXPCConnection>(core_, requirement_, std::move(address));
}

V2SourceProducerXPCListener::V2SourceProducerXPCListener(std::shared_ptr<V2BrokerCore> core,
                                                         V2PeerRequirementSource requirement)
    : core_(std::move(core)), requirement_(std::move(requirement)) {}

XpcListenerConfiguration V2SourceProducerXPCListener::configuration(XpcServiceAddress address) const {
  XpcListenerConfiguration configuration{.address = std::move(address),
                                         .interface = V2AlphaSourceProducerXPC::interface(),
                                         .acceptance = v2BrokerAdmission(requirement_)};
  configuration.handlers[std::string(V2AlphaSourceProducerXPC::submitSourceEvidence)] =
      [core = core_](XpcRequest request, XpcReply reply) {
        core->stateQueue()->async([core, record = std::move(request.record), peer = std::move(request.peer),
                                   reply]() mutable {
          const V2SourceProducerXPCConnection connection(core,
                                                         v2ValidatedPeer(*peer, V2BrokerConstants::sourceProducerID));
          Json out;
          try {
            out = connection.submitSourceEvidence(V2AlphaSourceEvidenceRequest::fromRecord(record)).record();
          } catch (const std::exception& error) {
            out = V2AlphaBrokerReply::rejection(rejectionReason(error)).record();
          }
          try {
            reply.send(out);
          } catch (const std::exception& error) {
            serviceLog().error(std::string("reply not sent: ") + error.what());
          }
        });
      };
  // Losing the source producer's connection leaves every state as it is.
  return configuration;
}

}  // namespace morve
