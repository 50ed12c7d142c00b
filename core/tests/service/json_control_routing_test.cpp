// The JSON control channel of a slot end to end below the socket: which
// documents reach the service handlers and which the batch control, the
// rejection document, and the batch control's checks before any table is
// read or changed.
#include <gtest/gtest.h>

#include <string>

#include "core/service/batch_json_control.h"
#include "core/service/json_control_routing.h"
#include "core/service/s4b_provider.h"
#include "core/tests/service/job_context_document.h"
#include "core/tests/service/provider_slots.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using provider_test::clientPeer;
using provider_test::ProviderSlots;

Json jobContext(int slot) { return provider_test::clientJobContext(slot); }

Json document(std::string action, Json context) {
  return Json{{"action", std::move(action)},
              {"context", std::move(context)},
              {"session", Uuid::random().lowercase()},
              {"canonicalBatch", ""}};
}

class JsonControlRoutingTest : public ::testing::Test {
 protected:
  Bytes send(int slot, const std::string& text, const V2ValidatedPeer& peer) {
    const Bytes request(text.begin(), text.end());
    return slots_.core(slot)->stateQueue()->sync(
        [&] { return S4JsonControlRouting::answer(slots_.core(slot), peer, request); });
  }
  Json ask(int slot, const std::string& text) {
    const Bytes reply = send(slot, text, peer_);
    return Json::parse(std::string(reply.begin(), reply.end()));
  }
  Json ask(int slot, const Json& request) { return ask(slot, request.dump()); }

  // A refusal is exactly {"accepted": false, "reason": ...}.
  void expectRefusal(const Json& reply, const std::string& reason) {
    EXPECT_EQ(reply["accepted"], false) << reply.dump();
    EXPECT_EQ(reply.value("reason", ""), reason) << reply.dump();
    EXPECT_EQ(reply.size(), 2u) << reply.dump();
  }

  ProviderSlots slots_;
  const V2ValidatedPeer peer_ = clientPeer();
};

TEST_F(JsonControlRoutingTest, BytesThatAreNoObjectOrArrayAreRefusedWithTheReadersWords) {
  for (const std::string& text : {std::string(), std::string("{\"action\":"), std::string("\"status\""),
                                 std::string("42"), std::string("{\"a\":1,\"a\":2}")}) {
    SCOPED_TRACE(text);
    const Json reply = ask(1, text);
    EXPECT_EQ(reply["accepted"], false);
    ASSERT_TRUE(reply["reason"].is_string());
    EXPECT_FALSE(reply["reason"].get<std::string>().empty());
    EXPECT_FALSE(reply.contains("nativeDiagnostics"));
  }
}

TEST_F(JsonControlRoutingTest, OnlyTheFiveServiceSchemasReachTheServiceHandlers) {
  const std::string nonce = Uuid::random().lowercase();
  const Json observed = ask(2, Json{{"schema", "morve_service_observation_v1"}, {"nonce", nonce}});
  EXPECT_EQ(observed["schema"], "morve_service_observation_v1") << observed.dump();
  EXPECT_EQ(observed["nonce"], nonce);
  EXPECT_EQ(observed["slot"], 2);
  EXPECT_EQ(observed["epoch"], S4BProvider::epoch());
  EXPECT_EQ(observed["cycleResetNeeded"], false);

  // A service handler's refusal is answered the same way.
  expectRefusal(ask(2, Json{{"schema", "morve_service_observation_v1"}}), "invalidRequest");

  // Anything else is the batch control's, which refuses a document that
  // has no action, and a batch document of an unregistered slot.
  expectRefusal(ask(2, Json{{"schema", "MORVE_SERVICE_OBSERVATION_V1"}, {"nonce", nonce}}), "invalidRequest");
  expectRefusal(ask(2, Json{{"schema", 7}, {"nonce", nonce}}), "invalidRequest");
  expectRefusal(ask(2, Json::array({Json{{"schema", "morve_service_observation_v1"}}})), "invalidRequest");
  expectRefusal(ask(2, document("status", jobContext(2))), "untrustedPeer");
}

TEST_F(JsonControlRoutingTest, TheBatchControlRefusesMalformedOrUnboundedDocumentsBeforeReadingAnyTable) {
  const auto with = [](Json request, const std::string& pointer, Json value) {
    request[Json::json_pointer(pointer)] = std::move(value);
    return request;
  };
  const auto without = [](Json request, const std::string& member) {
    request.erase(member);
    return request;
  };
  const Json good = document("status", jobContext(1));
  Json oversized = good;
  oversized["padding"] = std::string(S4BatchJsonControl::maximumDocumentBytes, ' ');
  Json wideContext = good;
  wideContext["context"]["padding"] = std::string(200, 'p');
  wideContext["context"]["padding2"] = std::string(200, 'p');
  wideContext["context"]["padding3"] = std::string(200, 'p');

  struct Case {
    const char* what;
    Json request;
    std::string reason;
  };
  const Case cases[] = {
      {"over the size bound", oversized, "invalidRequest"},
      {"no action", without(good, "action"), "invalidRequest"},
      {"action not text", with(good, "/action", 3), "invalidRequest"},
      {"no context", without(good, "context"), "invalidRequest"},
      {"context is text", with(good, "/context", "ctx"), "invalidRequest"},
      {"no session", without(good, "session"), "invalidRequest"},
      {"session not a UUID", with(good, "/session", "session-1"), "invalidRequest"},
      {"provider epoch not text", with(good, "/providerEpoch", 1), "invalidRequest"},
      {"reason too long", with(good, "/reason", std::string(257, 'r')), "invalidRequest"},
      {"context text too long", with(good, "/context/masterHandleId", std::string(257, 'm')), "invalidRequest"},
      {"context over its size bound", wideContext, "invalidRequest"},
      {"context with a long list", with(good, "/context/extra", Json(std::vector<int>(17, 0))), "invalidRequest"},
      {"fractional capacity", with(good, "/context/target/capacity", 1.5), "dataCorrupted"},
      {"negative capacity", with(good, "/context/target/capacity", -512), "dataCorrupted"},
      {"sector beyond 32 bits", with(good, "/context/target/logicalSector", 4294967808ULL), "dataCorrupted"},
      {"fractional slot", with(good, "/context/slot", 1.0), "dataCorrupted"},
      {"capacity as text", with(good, "/context/target/capacity", "512"), "typeMismatch"},
      {"another slot's context", with(good, "/context/slot", 2), "bindingDrift"},
      {"negative slot", with(good, "/context/slot", -1), "bindingDrift"},
      {"operation not a UUID", with(good, "/context/key/operationId", "op-1"), "bindingDrift"},
      {"unregistered slot", good, "untrustedPeer"},
      {"unknown action on an unregistered slot", with(good, "/action", "launch"), "untrustedPeer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json reply = ask(1, c.request);
    EXPECT_EQ(reply["accepted"], false) << reply.dump();
    EXPECT_NE(reply.value("reason", "").find(c.reason), std::string::npos) << reply.dump();
    EXPECT_TRUE(ProviderSlots::state().registrations.empty());
    EXPECT_FALSE(ProviderSlots::state().admittedGate);
  }
}

TEST_F(JsonControlRoutingTest, RegistrationRefusalsBeforeTheBindingIsRead) {
  struct Case {
    const char* what;
    std::string pointer;
    Json value;
    std::string reason;
  };
  const Case cases[] = {
      {"batch id not a UUID", "/context/key/batchId", "batch-1", "invalidRequest"},
      {"job id not a UUID", "/context/key/jobId", "job-1", "invalidRequest"},
      {"attempt id not a UUID", "/context/key/attemptId", "", "invalidRequest"},
      {"sector 1024", "/context/target/logicalSector", 1024, "invalidRequest"},
      {"no capacity", "/context/target/capacity", 0, "invalidRequest"},
      {"not external", "/context/target/external", false, "invalidRequest"},
      {"the system's own disk", "/context/target/systemOrSource", true, "invalidRequest"},
      {"an owned file", "/context/target/kind", "ownedFile", "invalidRequest"},
      {"unknown mode", "/context/mode", "write", "invalidRequest"},
      {"no master handle", "/context/masterHandleId", "", "invalidRequest"},
      // Well formed, but the slot's core has no session of this client.
      {"no bound session", "/context/target/logicalSector", 4096, "untrustedPeer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json request = document("register", jobContext(3));
    request[Json::json_pointer(c.pointer)] = c.value;
    expectRefusal(ask(3, request), c.reason);
  }
  // A retiring service registers nothing.
  S4BProvider::retirementLatch(Uuid::random().lowercase(), peer_, false);
  expectRefusal(ask(3, document("register", jobContext(3))), "outOfOrder");
  EXPECT_TRUE(ProviderSlots::state().registrations.empty());
}

TEST_F(JsonControlRoutingTest, AppendDocumentsAndTheBatchRouteExcludeEachOther) {
  Json appendContext = jobContext(0);
  appendContext["mode"] = "append";
  // Only slot 0 may take an append registration.
  Json appendRegister = document("register", appendContext);
  appendContext["slot"] = 1;
  expectRefusal(ask(1, document("register", appendContext)), "outOfOrder");
  // Not a register: nothing owns the broker yet.
  expectRefusal(ask(0, document("progress", appendRegister["context"])), "outOfOrder");
  // This build serves no append operation: the register is refused, and no
  // append owner is left behind.
  expectRefusal(ask(0, appendRegister), "productionUnavailable");
  EXPECT_FALSE(ProviderSlots::state().appendCore);
  expectRefusal(ask(2, document("status", jobContext(2))), "untrustedPeer");

  // While an append owns the broker every batch document is refused, status
  // included, on every slot; another core's append document is drift.
  ProviderSlots::state().appendCore = slots_.core(0);
  for (int slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE(slot);
    expectRefusal(ask(slot, document("status", jobContext(slot))), "outOfOrder");
  }
  ProviderSlots::state().appendCore = slots_.core(1);
  expectRefusal(ask(0, appendRegister), "bindingDrift");
}

}  // namespace
}  // namespace morve
