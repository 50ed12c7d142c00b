// Texts of the closing rows of a live success. The ledger writes them and the
// terminal replay reads them back, so both take them from here.
#pragma once

#include <string_view>

namespace morve {

inline constexpr std::string_view kLiveGatesDurablePhase = "LIVE_13_GATES_DURABLE";
inline constexpr std::string_view kLiveSuccessCandidatePhase = "LIVE_SUCCESS_CANDIDATE_DURABLE";
inline constexpr std::string_view kLiveSuccessTerminalPhase = "LIVE_SUCCESS_TERMINAL";

inline constexpr std::string_view kNativeEffectProducerClass = "SIGNED_BROKER_NATIVE_EFFECT";
inline constexpr std::string_view kLiveGateFinalizerProducerClass = "SIGNED_BROKER_LIVE_GATE_FINALIZER";
inline constexpr std::string_view kFinalizationGatePassed = "PASS_AFTER_CANDIDATE_REPLAY";

}  // namespace morve
