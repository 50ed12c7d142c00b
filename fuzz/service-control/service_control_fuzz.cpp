// The broker's service-control documents: whatever a user-session client
// sends as a service document, the slot answers one compact, sorted JSON
// object of the document's own schema that never grants a physical effect or
// a media write, or refuses with one of the documents' reasons; a refused
// document changes nothing the slot holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/broker/broker_core.h"
#include "core/broker/ledger.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/service/service_control.h"
#include "fuzz/fuzz_slot_core.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace {

using namespace morve;

using morve::fuzz::require;

constexpr std::string_view kEpoch = "6f1d2c7a-3b4e-4f5a-8c9d-0e1f2a3b4c5d";

// The provider with every check passing, so that inputs reach every branch
// of the documents; the latch still refuses a token that is no UUID.
class OpenProvider : public V2ServiceControlProvider {
 public:
  int slot(const V2BrokerCore&) const override { return 1; }
  std::string epoch() const override { return std::string(kEpoch); }
  void retirementLatch(const std::string& token, const V2ValidatedPeer&, bool) override {
    if (!Uuid::parse(token)) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  }
  bool retirementReady(const V2BrokerCore&, const V2ValidatedPeer&) const override { return true; }
  bool cycleNeedsReset(const V2BrokerCore&) const override { return true; }
  bool cycleOwnersExpired(const V2ValidatedPeer&) const override { return true; }
  void cycleAssess(const V2BrokerCore&, const V2ValidatedPeer&, const std::string&, bool, bool) override {}
  bool cycleCanPrepare(const std::string&, const V2ValidatedPeer&) const override { return true; }
  void cycleRecordStopped(const V2BrokerCore&, const std::string&, const V2ValidatedPeer&, bool) override {}
  std::string completeExecutionCycle(const std::string&, const V2ValidatedPeer&, const std::string&) override {
    return "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  }
  void recordRecoverySlot(const V2BrokerCore&, bool) override {}
  std::string completeRecovery(const std::string&, const V2ValidatedPeer&, const std::string&) override {
    return "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  }
  bool maintenanceLeaseMatches(std::string_view) const override { return true; }
};

V2BrokerCore& slotCore() { return *fuzz::slotCore(); }

bool knownReason(std::string_view reason) {
  for (const std::string_view known :
       {"invalidRequest", "untrustedPeer", "bindingDrift", "outOfOrder", "journalIO", "productionUnavailable"}) {
    if (reason == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> document = parseJsonStrict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const std::optional<std::string_view> schema = V2ServiceControl::schemaOf(*document);
  V2BrokerCore& core = slotCore();
  OpenProvider provider;
  const V2ValidatedPeer peer = fuzz::applicationPeer();
  core.stateQueue()->sync([&] {
    try {
      const Bytes body = V2ServiceControl::answer(core, provider, peer, *document, size);
      require(schema.has_value());
      const std::string text(body.begin(), body.end());
      const std::optional<Json> reply = parseJsonStrict(text);
      require(reply && reply->is_object());
      require(canonicalJson(*reply, CanonicalForm::targetToken) == text);
      require(reply->at("schema") == *schema);
      require(!reply->contains("physicalEffects") || reply->at("physicalEffects") == false);
      require(!reply->contains("mediaWriteAuthorized") || reply->at("mediaWriteAuthorized") == false);
    } catch (const V2BrokerError& error) {
      require(knownReason(error.text()));
    }
    // Nothing of an operation is ever made by a service document.
    const V2BrokerCore::State& state = core.state();
    require(!state.active && !state.orphaned && !state.coordinator && !core.liveLifetime());
    return 0;
  });
  return 0;
}
