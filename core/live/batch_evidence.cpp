#include "core/live/batch_evidence.h"

#include "core/live/batch_lifetime_access.h"
#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/native/disk_claim.h"
#include "core/native/retained_descriptor.h"
#include "core/target/target_token.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;
using Access = V2BatchLifetimeAccess;

// The digest of the journal's last row of `operation`, when that row is the
// native effect row `phase`.
std::string closingRowDigest(const V2BrokerCore& core, const Uuid& operation, std::string_view phase) {
  const Json last = core.ledger().last(operation);
  const std::optional<std::string> digest = jsonText(last, "digest");
  if (!jsonTextIs(last, "phase", phase) || !digest) throw V2BrokerError(Code::journalMismatch);
  return *digest;
}

}  // namespace

V2BatchStageEvidence::Evidence V2BatchStageEvidence::s4NativeStageEvidence(const V2BrokerCore& core,
                                                                           std::string_view kind) {
  const std::shared_ptr<V2BrokerLiveLifetime> lifetime = V2BatchRoad::lifetimeOf(core);
  const std::optional<V2BrokerCore::Session>& active = core.state().active;
  if (!lifetime || !active || !active->effectAnchor || lifetime->anchor().get() != active->effectAnchor.get()) {
    throw V2BrokerError(Code::outOfOrder);
  }
  const Uuid& operation = active->binding.operationUUID;
  if (kind == kindWriter) {
    s4RetainedWriterProof(*lifetime);
    return Evidence{.barrier = WriterBarrier{true, true, true, true, true, true, true},
                    .proof = std::nullopt,
                    .digest = closingRowDigest(core, operation, "NATIVE_EFFECT_WRITER_RELEASED_PROVIDER_RETAINED")};
  }
  if (kind == kindVerify) {
    s4ReleasedVerifierProof(*lifetime);
    return Evidence{.barrier = std::nullopt,
                    .proof = VerificationProof{true, true, true, true, true, true},
                    .digest = closingRowDigest(core, operation, "NATIVE_EFFECT_VERIFIER_RELEASED_DURABLE")};
  }
  throw V2BrokerError(Code::invalidRequest);
}

void V2BatchStageEvidence::s4RetainedWriterProof(V2BrokerLiveLifetime& lifetime) {
  v2_phaseb_da_handle* da = Access::da(lifetime);
  alpha_live_fd* fd = Access::fd(lifetime);
  V2BrokerNativeTargetReobserver* reobserver = Access::reobserver(lifetime);
  if (lifetime.stage() != Stage::writerReleased || fd == nullptr || Access::fdCloseProof(lifetime) != nullptr ||
      da == nullptr || Access::remoteCarrier(lifetime) == nullptr || reobserver == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  if (alpha_live_fd_revalidate(fd, &lifetime.fdBinding()) != 0 ||
      v2_phaseb_da_claim_continuity(da, &lifetime.daBinding()) != 0) {
    throw V2BrokerError(Code::bindingDrift);
  }
  const v2_phaseb_target_observation fresh = reobserver->observeForFreshVerifier(da, lifetime.daBinding());
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(fresh);
  if (identity.generationDigest() != lifetime.anchor()->binding().targetGeneration ||
      identity.exactBytes() != lifetime.identity().exactBytes()) {
    throw V2BrokerError(Code::bindingDrift);
  }
}

void V2BatchStageEvidence::s4ReleasedVerifierProof(const V2BrokerLiveLifetime& lifetime) {
  const bool released = lifetime.stage() == Stage::verifierReleased && !lifetime.cancelledVerifier() &&
                        Access::fd(lifetime) == nullptr && Access::fdCloseProof(lifetime) != nullptr &&
                        Access::verifierCarrier(lifetime) == nullptr &&
                        Access::verifierBorrowedRWFD(lifetime) < 0 && Access::da(lifetime) != nullptr;
  if (!released) throw V2BrokerError(Code::outOfOrder);
}

}  // namespace morve
