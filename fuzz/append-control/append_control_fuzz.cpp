// The broker's control channel as the daemon answers a user-session client:
// every control document passes S4JsonControlRouting::answer, which sends
// the append's documents (a job context of mode "append") to the installed
// append capture provider and the rest to the batch route. Whatever the
// document, the answer is one JSON object (a reply, or the rejection with
// its reason) and nothing escapes; since no input binds an operation, no
// document leaves a registration, an append owner or a dispatcher behind.
// The listener's reader of the waiting status sees every document first:
// it never throws, and a wait it reads is inside the bound it grants.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/append/append_phase_transport.h"
#include "core/model/broker_error.h"
#include "core/protocol/append_status_wait.h"
#include "core/service/append_capture_provider.h"
#include "core/service/json_control_routing.h"
#include "core/service/s4b_provider.h"
#include "fuzz/fuzz_promises.h"
#include "fuzz/fuzz_slot_core.h"
#include "platform/canonical_json.h"

namespace {

using namespace morve;
using morve::fuzz::require;

// No phase ever starts: no input gets that far.
class IdleTransport final : public AppendPhaseTransport {
 public:
  void start(const std::shared_ptr<V2BrokerCore>&, const std::shared_ptr<AppendDispatcher>&,
             const AppendDispatchBinding&, const V2ValidatedPeer&, const Json&, const Bytes&,
             const std::optional<Bytes>&, std::uint64_t, bool, AppendPhaseRetiredHook) override {
    throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  }
  AppendPhaseStatus status() const override { return {}; }
  std::uint64_t revision() const override { return 0; }
  std::optional<AppendVisualProgressSample> visualProgress() const override { return std::nullopt; }
  bool cancelActiveConsumer(const AppendDispatchBinding&) override { return false; }
  bool recoveryReady() const override { return true; }
  void completeRecovery() override {}
};

// The slot-0 core with the append capture provider installed, once.
struct Channel {
  Channel() : core(fuzz::slotCore()) {
    {
      const std::lock_guard guard(S4BProvider::lock());
      S4BProvider::cores().assign({core});
    }
    provider = installAppendCaptureProvider(std::make_shared<IdleTransport>(),
                                            {.validBundle = [] { return std::filesystem::path("/nonexistent"); },
                                             .stateFolder = std::filesystem::path("/nonexistent")});
  }
  std::shared_ptr<V2BrokerCore> core;
  std::shared_ptr<AppendCaptureProvider> provider;
};

Channel& channel() {
  static Channel made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel& slot = channel();
  const Bytes document(data, data + size);
  if (const std::optional<AppendStatusWait::Request> wait = AppendStatusWait::read(ByteView(document))) {
    require(wait->wait >= std::chrono::milliseconds(1) && wait->wait <= AppendStatusWait::kLongestWait);
  }
  const V2ValidatedPeer peer = fuzz::applicationPeer();
  slot.core->stateQueue()->sync([&] {
    const Bytes answer = S4JsonControlRouting::answer(slot.core, peer, document);
    const std::optional<Json> reply = parseJsonStrict(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
    require(reply && reply->is_object());
    const std::lock_guard guard(S4BProvider::lock());
    const S4BatchState& state = S4BProvider::batchState();
    require(state.registrations.empty() && state.appendCore == nullptr);
    require(!slot.provider->registered() && slot.provider->dispatcher() == nullptr);
    return 0;
  });
  return 0;
}
