#include "core/service/json_control_routing.h"

#include <string>
#include <string_view>

#include "core/service/rejection_reason.h"
#include "core/service/s4b_provider.h"
#include "platform/canonical_json.h"

namespace morve {

namespace {

// The batch provider's statics behind the handlers' interface.
class ProviderServices final : public V2ServiceControlProvider {
 public:
  int slot(const V2BrokerCore& core) const override { return S4BProvider::requireSlot(core); }
  std::string epoch() const override { return S4BProvider::epoch(); }
  void retirementLatch(const std::string& token, const V2ValidatedPeer& peer, bool cancel) override {
    S4BProvider::retirementLatch(token, peer, cancel);
  }
  bool retirementReady(const V2BrokerCore& core, const V2ValidatedPeer& peer) const override {
    return S4BProvider::retirementReady(core, peer);
  }
  bool cycleNeedsReset(const V2BrokerCore& core) const override { return S4BProvider::cycleNeedsReset(core); }
  bool cycleOwnersExpired(const V2ValidatedPeer& peer) const override { return S4BProvider::cycleOwnersExpired(peer); }
  void cycleAssess(const V2BrokerCore& core, const V2ValidatedPeer& peer, const std::string& token, bool eligible,
                   bool hadState) override {
    S4BProvider::cycleAssess(core, peer, token, eligible, hadState);
  }
  bool cycleCanPrepare(const std::string& token, const V2ValidatedPeer& peer) const override {
    return S4BProvider::cycleCanPrepare(token, peer);
  }
  void cycleRecordStopped(const V2BrokerCore& core, const std::string& token, const V2ValidatedPeer& peer,
                          bool stopped) override {
    S4BProvider::cycleRecordStopped(core, token, peer, stopped);
  }
  std::string completeExecutionCycle(const std::string& token, const V2ValidatedPeer& peer,
                                     const std::string& expectedEpoch) override {
    return S4BProvider::completeExecutionCycle(token, peer, expectedEpoch);
  }
  void recordRecoverySlot(const V2BrokerCore& core, bool ready) override {
    S4BProvider::recordRecoverySlot(core, ready);
  }
  std::string completeRecovery(const std::string& token, const V2ValidatedPeer& peer,
                               const std::string& expectedEpoch) override {
    return S4BProvider::completeRecovery(token, peer, expectedEpoch);
  }
  bool completeRetirement(const std::string& token, const V2ValidatedPeer& peer) override {
    return S4BProvider::completeRetirement(token, peer);
  }
};

// The reader refused the bytes: they are not one JSON object or array.
struct ParseRefusal {
  std::string description;
};

Json parsed(const Bytes& document) {
  const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  std::optional<Json> value;
  try {
    value = parseJsonStrictOrThrow(text);
  } catch (const Json::parse_error& error) {
    throw ParseRefusal{error.what()};
  }
  if (!value) throw ParseRefusal{"The data is not valid JSON: a duplicate member or nesting too deep."};
  if (!value->is_object() && !value->is_array()) {
    throw ParseRefusal{"The data is not valid JSON: the top level is neither an object nor an array."};
  }
  return *std::move(value);
}

// A reason that quotes bytes of the refused document may hold what is no
// UTF-8: each such byte becomes U+FFFD, so that the rejection can be
// written at all.
std::string writableText(const std::string& text) {
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

Bytes rejection(const std::string& reason, const std::optional<Json>& diagnostics) {
  Json object{{"accepted", false}, {"reason", reason}};
  if (diagnostics) object["nativeDiagnostics"] = *diagnostics;
  std::string text;
  try {
    text = canonicalJson(object, CanonicalForm::platformWriter);
  } catch (const std::exception&) {
    // Never an empty answer: the reason alone, made writable.
    text = canonicalJson(Json{{"accepted", false}, {"reason", writableText(reason)}}, CanonicalForm::platformWriter);
  }
  return Bytes(text.begin(), text.end());
}

}  // namespace

V2ServiceControlProvider& S4JsonControlRouting::serviceProvider() {
  static ProviderServices provider;
  return provider;
}

Bytes S4JsonControlRouting::answer(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer,
                                   const Bytes& document) {
  std::string reason;
  try {
    const Json request = parsed(document);
    if (V2ServiceControl::schemaOf(request)) {
      return V2ServiceControl::answer(*core, serviceProvider(), peer, request, document.size());
    }
    return S4BProvider::control(core, peer, document);
  } catch (const ParseRefusal& refusal) {
    reason = refusal.description;
  } catch (const std::exception& error) {
    reason = rejectionReason(error);
  }
  std::optional<Json> diagnostics;
  try {
    diagnostics = S4BProvider::failureDiagnostic(core, peer, document);
  } catch (const std::exception&) {
    diagnostics.reset();
  }
  return rejection(reason, diagnostics);
}

}  // namespace morve
