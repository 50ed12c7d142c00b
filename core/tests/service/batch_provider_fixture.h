// The batch provider's process-wide tables around slot cores of the tests'
// own: each slot a core over a ledger in a private folder and a receipt
// store, an admitted gate and registrations made as the JSON control makes
// them, captures recorded as a capture with its witness records them, and a
// release witness whose observations the test sets. Everything the fixture
// put into the provider is taken out again when it ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/durable_receipt_store.h"
#include "core/bridge/return_observer.h"
#include "core/service/batch_provider_state.h"
#include "core/service/s4b_provider.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve::provider_test {

// Sixty-four equal characters, so two digests match exactly when their letters do: '1' stands for
// the batch in context(), binding() and admission() alike.
inline std::string digest(char c) { return std::string(64, c); }

// Ownership and host return as the test says they are.
class ScriptedWitness : public S4NativeOwnershipWitness {
 public:
  // All seven flags start true, so a freshly captured slot reads as closed and returned. A test
  // that wants a slot still held must clear a flag itself.
  S4OwnershipObservation observation{true, true, true, true, true, true, true};
  std::string topology = digest('7');
  // Affects nativeTopologyDigest alone, which then throws S4ReturnPending in place of giving the
  // topology. A set failure is thrown first, so pending has no effect while failure is set.
  bool pending = false;
  // Thrown by the next observation when set.
  std::exception_ptr failure;
  // Counts closedOwnership calls, including those that throw, because the count goes up before
  // failure is looked at. Calls for the topology digest are not counted.
  int asked = 0;

  S4OwnershipObservation closedOwnership() override {
    ++asked;
    if (failure) std::rethrow_exception(failure);
    return observation;
  }
  std::string nativeTopologyDigest() override {
    if (failure) std::rethrow_exception(failure);
    if (pending) throw S4ReturnPending(S4ReturnPendingCode::topologyNotYetRestored);
    return topology;
  }
};

// Holds the provider's lock whenever it changes the shared tables. The identities made by
// context(), peer(), binding() and admission() have to agree slot by slot, so a value changed in
// one of them must be changed in the others too.
class ProviderScene {
 public:
  static constexpr std::string_view kIdentity = "com.brindlemoss.qel-dcp-morve.roro.Runtime";

  // At most four slots: connections_ and sessions_ have four entries and are indexed without a
  // check. The tables are emptied first, under the same lock that covers the filling, so cores()
  // starts at index 0 and a core's index is its slot.
  explicit ProviderScene(int slots = 4) {
    const std::lock_guard guard(S4BProvider::lock());
    reset();
    for (int slot = 0; slot < slots; ++slot) {
      harnesses_.push_back(std::make_unique<core_test::CoreHarness>());
      S4BProvider::cores().push_back(harnesses_.back()->core());
      const std::filesystem::path folder = receipts_.path() / ("slot" + std::to_string(slot));
      std::filesystem::create_directory(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      S4BProvider::stores()[slot] =
          std::make_shared<S4DurableReceiptStore>(folder / "returns", static_cast<uid_t>(::geteuid()));
      operations_.push_back(Uuid::random());
    }
  }
  ~ProviderScene() {
    // The queues are drained before the lock is taken. Queued work that wants the lock could not
    // finish while this thread held it and waited, and work left over would run against emptied
    // tables.
    drain();
    const std::lock_guard guard(S4BProvider::lock());
    reset();
    S4BProvider::setMonitorClockForTesting(nullptr);
  }
  ProviderScene(const ProviderScene&) = delete;
  ProviderScene& operator=(const ProviderScene&) = delete;

  const std::shared_ptr<V2BrokerCore>& core(int slot) const { return harnesses_.at(slot)->core(); }
  core_test::CoreHarness& harness(int slot) { return *harnesses_.at(slot); }
  // Takes no lock, so the caller must hold the provider's lock while it uses the tables, as
  // admit(), registerSlot() and capture() do.
  S4BatchState& state() { return S4BProvider::batchState(); }
  const S4DurableReceiptStore& store(int slot) { return *S4BProvider::stores().at(slot); }

  // Runs every slot's queued work.
  void drain() {
    // The empty job returns a value the caller waits for, so work queued ahead of it has run by
    // then.
    for (const auto& harness : harnesses_) harness->onQueue([] { return 0; });
  }

  template <typename Work>
  auto onQueue(int slot, Work&& work) {
    return harnesses_.at(slot)->onQueue(std::forward<Work>(work));
  }

  // One target of the batch per slot.
  static S4SerialActivationGate::Member member(int slot) {
    // The serial is 63 characters and one digit, 64 in all: slot 2 gives 63 times 'c' and then
    // '2'. A two-digit slot would make it 65. 1048576 bytes are 2048 whole sectors of 512.
    return {std::string(63, 'c') + std::to_string(slot), 1048576, 512};
  }

  void admit(int count, BatchExecutionPolicy execution) {
    std::vector<S4SerialActivationGate::Member> members;
    for (int slot = 0; slot < count; ++slot) members.push_back(member(slot));
    const std::lock_guard guard(S4BProvider::lock());
    // Installs a new gate with no captures, so admit() has to come before capture(), and a second
    // call drops what the earlier gate had recorded.
    state().admittedGate = std::make_shared<S4SerialActivationGate>(members, execution);
  }

  S4JobContext context(int slot, std::string mode = "morv") const {
    S4JobContext context;
    context.slot = slot;
    // The operation comes from operations_, as in binding() and admission(), so the three name the
    // same operation for a slot.
    context.key = CallbackKey{"6f1d1a4e-0000-4000-8000-000000000001", "job-" + std::to_string(slot),
                              "attempt-" + std::to_string(slot), operations_.at(slot).lowercase()};
    context.target.stableDigest = targetIdentity(slot);
    context.target.generation = std::string(63, 'b') + std::to_string(slot);
    context.target.capacity = member(slot).bytes;
    context.target.logicalSector = member(slot).sector;
    context.target.external = true;
    context.masterHandleId = "master-" + std::to_string(slot);
    context.freezeDigest = digest('1');
    context.mode = std::move(mode);
    return context;
  }

  V2ValidatedPeer peer(int slot) const {
    // 501 and 100007 are the uid and audit session that admission() records, so the registered
    // peer and the capture describe one user.
    return V2ValidatedPeer(connections_[slot], V2BrokerTrustClass::productionSigned, std::string(kIdentity), 501,
                           100007, 4000 + slot);
  }

  void registerSlot(int slot, std::string mode = "morv") {
    const std::lock_guard guard(S4BProvider::lock());
    // Registering a slot again replaces its earlier entry. The session is the one session()
    // returns, so a test can name it later.
    state().registrations.insert_or_assign(slot, S4Registration{context(slot, std::move(mode)), peer(slot), sessions_[slot]});
  }

  static std::string targetIdentity(int slot) { return std::string(63, 'a') + std::to_string(slot); }

  V2BrokerBinding binding(int slot) const {
    V2BrokerBinding binding;
    binding.operationUUID = operations_.at(slot);
    binding.sourceJournalAnchor = digest('1');
    binding.sourceIdentityDigest = digest('3');
    binding.targetTokenDigest = targetIdentity(slot);
    binding.targetGeneration = std::string(63, 'b') + std::to_string(slot);
    return binding;
  }

  S4CapturedAdmission admission(int slot) const {
    S4CapturedAdmission a;
    a.slot = slot;
    a.operation = operations_.at(slot).lowercase();
    a.batchDigest = digest('1');
    a.authorizationDigest = digest('2');
    a.sourceIdentity = digest('3');
    a.targetIdentity = targetIdentity(slot);
    a.generation = std::string(63, 'b') + std::to_string(slot);
    // Serial, size and sector are taken from member(), the same source admit() uses, because the
    // gate refuses a capture that differs from its member.
    a.readerSerial = member(slot).readerSerial;
    a.bytes = member(slot).bytes;
    a.sector = member(slot).sector;
    a.uid = 501;
    a.auditSession = 100007;
    return a;
  }

  // The slot captured as a capture with its witness leaves the tables.
  std::shared_ptr<ScriptedWitness> capture(int slot) {
    auto witness = std::make_shared<ScriptedWitness>();
    const std::lock_guard guard(S4BProvider::lock());
    state().bindings.insert_or_assign(slot, binding(slot));
    // The gate throws when it refuses. The binding is already in the table by then, but neither
    // the admission nor the witness is, so a refused slot keeps a binding alone.
    state().gate().capture(admission(slot));
    state().admissions.insert_or_assign(slot, admission(slot));
    state().witnesses.insert_or_assign(slot, witness);
    // The table and the test share this one witness, so a flag the test changes is what the
    // provider sees the next time it asks.
    return witness;
  }

  // A registered, captured member on every slot of a batch of `count`.
  std::vector<std::shared_ptr<ScriptedWitness>> capturedBatch(int count, BatchExecutionPolicy execution,
                                                             const std::string& mode = "morv") {
    // The gate must exist before the first capture(). A count above the number of slots the scene
    // was made with throws from operations_.at().
    admit(count, execution);
    std::vector<std::shared_ptr<ScriptedWitness>> witnesses;
    for (int slot = 0; slot < count; ++slot) {
      registerSlot(slot, mode);
      witnesses.push_back(capture(slot));
    }
    return witnesses;
  }

  void monitor(int slot) {
    // Runs on the slot's own queue and without the provider's lock held by the test.
    onQueue(slot, [&] {
      S4BProvider::monitor(core(slot));
      return 0;
    });
  }

  const Uuid& operation(int slot) const { return operations_.at(slot); }
  const Uuid& session(int slot) const { return sessions_[slot]; }

 private:
  // Takes no lock itself; the constructor and the destructor both hold it when they call this.
  void reset() {
    S4BProvider::cores().clear();
    S4BProvider::stores().clear();
    S4BatchState& tables = S4BProvider::batchState();
    tables.clearBatch();
    tables.retirement.reset();
    tables.recoverySlots.clear();
    tables.appendCore.reset();
    tables.append.reset();
  }

  // Declared before harnesses_, so it is destroyed after them and the receipt folders outlast the
  // slot cores.
  testing::TemporaryFolder receipts_{"morve-provider"};
  std::vector<std::unique_ptr<core_test::CoreHarness>> harnesses_;
  std::vector<Uuid> operations_;
  Uuid connections_[4] = {Uuid::random(), Uuid::random(), Uuid::random(), Uuid::random()};
  Uuid sessions_[4] = {Uuid::random(), Uuid::random(), Uuid::random(), Uuid::random()};
};

}  // namespace morve::provider_test
