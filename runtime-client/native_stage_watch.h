// The broker's native stage of a live operation, as a physical run follows
// it between the carriers: one checked read, and the wait for a stage.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/protocol/broker_step_records.h"
#include "platform/uuid.h"
#include "runtime-client/broker_link.h"

namespace morve {

class NativeStageWatch {
 public:
  // `session` is the session as the broker's ready reply named it; every
  // read waits `replyWait` for the broker's answer; between two reads of a
  // wait `pause` runs (one second unless a test says otherwise).
  NativeStageWatch(BrokerConnection& proxy, const Uuid& operation, const Uuid& sessionUUID, std::string session,
                   std::chrono::milliseconds replyWait, std::function<void()> pause = {});

  // The stage reply, only when the broker answered it as an observation of
  // this session with nothing granted; productionUnavailable otherwise (no
  // reply in time included). No retry.
  V2AlphaBrokerReply read();

  // Reads until the phase is one of `wanted` (returned) and fails with
  // productionUnavailable on "NATIVE_STAGE_RECOVERY_REQUIRED", at once, and
  // when `limit` has passed without a wanted phase. Any other stage is
  // read again after the pause.
  std::string waitFor(std::initializer_list<std::string_view> wanted, std::chrono::milliseconds limit);

 private:
  BrokerConnection& proxy_;
  Uuid operation_;
  Uuid sessionUUID_;
  std::string session_;
  std::chrono::milliseconds replyWait_;
  std::function<void()> pause_;
};

}  // namespace morve
