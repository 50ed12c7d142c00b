#include "runtime-client/native_stage_watch.h"

#include <optional>
#include <thread>
#include <utility>

#include "core/model/broker_error.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_operation_records.h"
#include "runtime-client/broker_steps.h"
#include "runtime-client/unavailable.h"

namespace morve {

NativeStageWatch::NativeStageWatch(BrokerConnection& proxy, const Uuid& operation, const Uuid& sessionUUID,
                                   std::string session, std::chrono::milliseconds replyWait,
                                   std::function<void()> pause)
    : proxy_(proxy),
      operation_(operation),
      sessionUUID_(sessionUUID),
      session_(std::move(session)),
      replyWait_(replyWait),
      pause_(pause ? std::move(pause) : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

V2AlphaBrokerReply NativeStageWatch::read() {
  const Json request = V2AlphaSourceAfterPrepareRequest{operation_.lowercase(), sessionUUID_.lowercase()}.record();
  const std::optional<V2AlphaBrokerReply> reply =
      stepReply(proxy_.call(V2AlphaBrokerXPC::readNativeStage, request, replyWait_, -1));
  if (!reply) unavailable("no reply to the stage read");
  if (!reply->accepted || reply->reason != "OBSERVATION_ONLY" || reply->sessionID != session_ ||
      reply->trustClass != "PRODUCTION_TRUST" || reply->phase.rfind("NATIVE_STAGE_", 0) != 0 ||
      reply->physicalAuthority || reply->productionComplete || reply->ready) {
    unavailable("stage read refused, accepted=" + std::string(reply->accepted ? "true" : "false") +
                " reason=" + reply->reason + " phase=" + reply->phase);
  }
  return *reply;
}

std::string NativeStageWatch::waitFor(std::initializer_list<std::string_view> wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      unavailable("time limit passed waiting for " + std::string(*wanted.begin()));
    }
    const V2AlphaBrokerReply reply = read();
    for (std::string_view stage : wanted) {
      if (reply.phase == stage) return reply.phase;
    }
    if (reply.phase == "NATIVE_STAGE_RECOVERY_REQUIRED") unavailable("the broker requires recovery");
    pause_();
  }
}

}  // namespace morve
