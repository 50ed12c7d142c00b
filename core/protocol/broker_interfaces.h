// The interfaces of a slot's broker services, shared by the daemon's
// listeners and their clients: the runtime client's ".XPC" service
// (`V2AlphaBrokerXPC`, sixteen methods) and the source producer's
// ".SourceXPC" service (`V2AlphaSourceProducerXPC`, one method), with each
// method's records and frame caps, and the services' names.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/protocol/carrier_xpc_records.h"
#include "platform/xpc.h"

namespace morve {

// "Quenlow" + ".Slot" + slot + suffix, for a slot 0 to 3.
std::string brokerServiceName(int slot, std::string_view suffix);

namespace V2AlphaBrokerXPC {

inline constexpr std::string_view interfaceName = "V2AlphaBrokerXPC";
inline constexpr std::string_view serviceSuffix = ".XPC";

// Method names, in the protocol's order.
inline constexpr std::string_view s4BridgeControl = "s4BridgeControl";
inline constexpr std::string_view submit = "submit";
inline constexpr std::string_view submitCoordinator = "submitCoordinator";
inline constexpr std::string_view observeCapacity = "observeCapacity";
inline constexpr std::string_view prepareSourceProducer = "prepareSourceProducer";
inline constexpr std::string_view prepareSourceAfter = "prepareSourceAfter";
inline constexpr std::string_view prepareHostReturnSource = "prepareHostReturnSource";
inline constexpr std::string_view readNativeStage = "readNativeStage";
inline constexpr std::string_view readGuestVisualProgress = "readGuestVisualProgress";
inline constexpr std::string_view requestCancellation = "requestCancellation";
inline constexpr std::string_view requestBoundAdvance = "requestBoundAdvance";
inline constexpr std::string_view submitSessionWritableFD = "submitSessionWritableFD";
inline constexpr std::string_view submitSessionVerifierFD = "submitSessionVerifierFD";
inline constexpr std::string_view installOperationMarker = "installOperationMarker";
inline constexpr std::string_view submitAuthorization = "submitAuthorization";
inline constexpr std::string_view readDurableTerminal = "readDurableTerminal";

// The JSON control document travels as bytes under "document", both ways.
// A request holds at most a canonical batch (262,144 bytes, in Base64) and
// its few other members. A batch reply fits in 8192 bytes, but an append's
// state reply carries its whole report (every phase's consumer record) and
// its timing reply every event: a reply may be as large as an append
// document, 262,144 bytes.
inline constexpr std::string_view documentKey = "document";
inline constexpr std::size_t maxControlDocumentBytes = 512 * 1024;
inline constexpr std::size_t maxControlReplyBytes = 256 * 1024;

const XpcRecordSchema& controlDocumentSchema();
const XpcRecordSchema& controlReplySchema();

std::shared_ptr<const XpcInterface> interface();

}  // namespace V2AlphaBrokerXPC

namespace V2AlphaSourceProducerXPC {

inline constexpr std::string_view interfaceName = "V2AlphaSourceProducerXPC";
inline constexpr std::string_view serviceSuffix = ".SourceXPC";
inline constexpr std::string_view submitSourceEvidence = "submitSourceEvidence";

// The evidence frame: the manifest and snapshots in base64 with room for
// every text at its bound.
inline constexpr std::size_t maxRequestFrameBytes = 24 * 1024 * 1024;
inline constexpr std::size_t maxReplyFrameBytes = 16 * 1024;

std::shared_ptr<const XpcInterface> interface();

}  // namespace V2AlphaSourceProducerXPC

}  // namespace morve
