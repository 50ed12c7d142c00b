/*
 * Builds the method tables of the broker's XPC services: each entry ties a method name to its
 * request and reply schemas, its frame caps and the descriptors a request may carry. The tables
 * and the control schemas are function-local statics, made on first use, so callers in one process
 * share the same objects. A control document meets two limits: the schema bounds its raw bytes,
 * the frame cap its Base64 form.
 */
#include "core/protocol/broker_interfaces.h"

#include <vector>

#include "core/model/broker_constants.h"
#include "core/protocol/broker_operation_records.h"
#include "core/protocol/broker_step_records.h"

namespace morve {

namespace {

// A state step and its nested forms: every text at its bound, escaped.
constexpr std::size_t kStepFrameBytes = 32 * 1024;
// A coordinator hand-off: two paths and up to 64 names at their bounds.
constexpr std::size_t kCoordinatorFrameBytes = 512 * 1024;
constexpr std::size_t kReplyFrameBytes = 16 * 1024;
// The control document in Base64 inside its record.
constexpr std::size_t kControlFrameBytes = V2AlphaBrokerXPC::maxControlDocumentBytes / 3 * 4 + 1024;
// The division comes first and drops a remainder: 262144 / 3 * 4 gives 349524, while the padded
// Base64 text takes 349528 characters. The extra 1024 covers those 4 and leaves the rest for the
// record around the text.
constexpr std::size_t kControlReplyFrameBytes = V2AlphaBrokerXPC::maxControlReplyBytes / 3 * 4 + 1024;

// Gives each method it builds the same 16 KiB reply cap, and no request descriptors unless the
// caller asks for some. A method with larger replies has to be filled in by hand, as the control
// method is.
XpcMethod method(std::string_view name, const XpcRecordSchema& request, const XpcRecordSchema& reply,
                 std::size_t maxRequestBytes = kStepFrameBytes, std::size_t descriptors = 0) {
  return XpcMethod{.name = std::string(name),
                   .request = request,
                   .reply = reply,
                   .maxRequestBytes = maxRequestBytes,
                   .maxReplyBytes = kReplyFrameBytes,
                   .maxRequestDescriptors = descriptors};
}

}  // namespace

// Slot 2 with ".XPC" gives the service ID followed by ".Slot2.XPC".
std::string brokerServiceName(int slot, std::string_view suffix) {
  return std::string(V2BrokerConstants::serviceID) + ".Slot" + std::to_string(slot) + std::string(suffix);
}

namespace V2AlphaBrokerXPC {

const XpcRecordSchema& controlDocumentSchema() {
  static const XpcRecordSchema schema{{xpcBytes(std::string(documentKey), maxControlDocumentBytes)}};
  return schema;
}

// Uses the same key as the request, with half its bound: 256 KiB against 512 KiB.
const XpcRecordSchema& controlReplySchema() {
  static const XpcRecordSchema schema{{xpcBytes(std::string(documentKey), maxControlReplyBytes)}};
  return schema;
}

std::shared_ptr<const XpcInterface> interface() {
  // The initialiser runs once even when several threads make the first call together.
  static const std::shared_ptr<const XpcInterface> shared = [] {
    const XpcRecordSchema& step = V2AlphaBrokerRequest::schema();
    const XpcRecordSchema& reply = V2AlphaBrokerReply::schema();
    const XpcRecordSchema& live = V2AlphaSourceAfterPrepareRequest::schema();
    const XpcRecordSchema& challenge = V2AlphaSourceChallengeReply::schema();
    XpcMethod control{.name = std::string(s4BridgeControl),
                      .request = controlDocumentSchema(),
                      .reply = controlReplySchema(),
                      .maxRequestBytes = kControlFrameBytes,
                      .maxReplyBytes = kControlReplyFrameBytes};
    // Among the entries made by the helper, only the two FD submissions let a request carry a
    // descriptor, one each.
    std::vector<XpcMethod> methods{
        std::move(control),
        method(submit, step, reply),
        method(submitCoordinator, V2AlphaBrokerCoordinatorHandoff::schema(), reply, kCoordinatorFrameBytes),
        method(observeCapacity, V2AlphaBrokerCapacityRequest::schema(), reply),
        method(prepareSourceProducer, step, challenge),
        method(prepareSourceAfter, live, challenge),
        method(prepareHostReturnSource, live, challenge),
        method(readNativeStage, live, reply),
        method(readGuestVisualProgress, live, V2AlphaVisualProgressReply::schema()),
        method(requestCancellation, live, reply),
        method(requestBoundAdvance, step, reply),
        method(submitSessionWritableFD, step, reply, kStepFrameBytes, 1),
        method(submitSessionVerifierFD, step, reply, kStepFrameBytes, 1),
        method(installOperationMarker, V2AlphaBrokerAuthorizationHandoff::schema(), reply),
        method(submitAuthorization, V2AlphaBrokerAuthorizationHandoff::schema(), reply),
        method(readDurableTerminal, step, reply),
    };
    return std::make_shared<const XpcInterface>(std::string(interfaceName), std::move(methods));
  }();
  return shared;
}

}  // namespace V2AlphaBrokerXPC

namespace V2AlphaSourceProducerXPC {

std::shared_ptr<const XpcInterface> interface() {
  // This service has its own caps: 24 MiB for an evidence request, against 32 KiB for a broker
  // step.
  static const std::shared_ptr<const XpcInterface> shared = std::make_shared<const XpcInterface>(
      std::string(interfaceName),
      std::vector<XpcMethod>{XpcMethod{.name = std::string(submitSourceEvidence),
                                       .request = V2AlphaSourceEvidenceRequest::schema(),
                                       .reply = V2AlphaBrokerReply::schema(),
                                       .maxRequestBytes = maxRequestFrameBytes,
                                       .maxReplyBytes = maxReplyFrameBytes}});
  return shared;
}

}  // namespace V2AlphaSourceProducerXPC

}  // namespace morve
