// The live lifetime's native holds as the batch road, its stage evidence and
// the append hand-over read and move them. Internal to this folder; every
// use runs on the core's state queue.
#pragma once

#include <memory>

#include "core/live/live_lifetime.h"

namespace morve {

struct V2BatchLifetimeAccess {
  using Stage = V2BrokerLiveLifetime::Stage;

  static Stage& stage(V2BrokerLiveLifetime& l) { return l.stage_; }
  static v2_phaseb_da_handle*& da(V2BrokerLiveLifetime& l) { return l.da_; }
  static alpha_live_fd*& fd(V2BrokerLiveLifetime& l) { return l.fd_; }
  static const v2_phaseb_da_handle* da(const V2BrokerLiveLifetime& l) { return l.da_; }
  static const alpha_live_fd* fd(const V2BrokerLiveLifetime& l) { return l.fd_; }
  static const alpha_fd_closed_proof* fdCloseProof(const V2BrokerLiveLifetime& l) { return l.fdCloseProof_; }
  static const v2_remote_carrier* remoteCarrier(const V2BrokerLiveLifetime& l) { return l.remoteCarrier_; }
  static const v2_remote_carrier* verifierCarrier(const V2BrokerLiveLifetime& l) { return l.verifierCarrier_; }
  static std::int32_t verifierBorrowedRWFD(const V2BrokerLiveLifetime& l) { return l.verifierBorrowedRWFD_; }
  static V2BrokerNativeTargetReobserver* reobserver(V2BrokerLiveLifetime& l) { return l.reobserver_.get(); }
  static const V2LivePlaces& places(const V2BrokerLiveLifetime& l) { return l.places_; }
  static std::shared_ptr<AppendDispatcher>& appendDispatcher(V2BrokerLiveLifetime& l) { return l.appendDispatcher_; }
  static const std::shared_ptr<AppendDispatcher>& appendDispatcher(const V2BrokerLiveLifetime& l) {
    return l.appendDispatcher_;
  }
};

}  // namespace morve
