// The batch provider's process-wide state for one test: four slot cores on
// journals of their own, installed as the provider's cores, and the batch
// tables, the retirement and the epoch's users starting empty. Everything is
// put back as it was when the test ends, so tests of the provider may run in
// any order in one process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/broker/ledger.h"
#include "core/broker/validated_peer.h"
#include "core/model/broker_constants.h"
#include "core/service/s4b_provider.h"
#include "core/tests/service/live_audit_session.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve::provider_test {

class ProviderSlots {
 public:
  // `given` replaces the cores of those slots (a test's own scene).
  explicit ProviderSlots(std::map<int, std::shared_ptr<V2BrokerCore>> given = {}) {
    const std::lock_guard guard(S4BProvider::lock());
    savedCores_ = S4BProvider::cores();
    savedStores_ = S4BProvider::stores();
    S4BProvider::cores().clear();
    S4BProvider::stores().clear();
    for (int slot = 0; slot < 4; ++slot) {
      auto& folder = folders_[slot];
      const auto journal = folder.path() / "journal";
      std::filesystem::create_directory(journal);
      std::filesystem::permissions(journal, std::filesystem::perms::owner_all);
      auto ledger = std::make_shared<V2BrokerLedger>(journal.string(), static_cast<std::uint32_t>(::geteuid()));
      cores_[slot] = given.contains(slot) ? given.at(slot)
                                          : V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
      S4BProvider::cores().push_back(cores_[slot]);
      S4BProvider::stores()[slot] =
          std::make_shared<S4DurableReceiptStore>(folder.path() / "returns", static_cast<std::uint32_t>(::geteuid()));
    }
    reset();
  }

  ~ProviderSlots() {
    // Cleanups the provider queued onto the slots' queues finish first.
    for (const auto& core : cores_) core->stateQueue()->sync([] { return 0; });
    const std::lock_guard guard(S4BProvider::lock());
    reset();
    S4BProvider::cores() = savedCores_;
    S4BProvider::stores() = savedStores_;
  }

  ProviderSlots(const ProviderSlots&) = delete;
  ProviderSlots& operator=(const ProviderSlots&) = delete;

  const std::shared_ptr<V2BrokerCore>& core(int slot) const { return cores_.at(static_cast<std::size_t>(slot)); }

  static S4BatchState& state() { return S4BProvider::batchState(); }

 private:
  static void reset() {
    S4BatchState& state = S4BProvider::batchState();
    state.clearBatch();
    state.retirement.reset();
    state.recoverySlots.clear();
    state.cycleToken.reset();
    state.cycleAssessed.clear();
    state.cycleStopped.clear();
    state.cycleHadState = false;
    state.appendCore.reset();
    state.append.reset();
  }

  std::array<testing::TemporaryFolder, 4> folders_;
  std::array<std::shared_ptr<V2BrokerCore>, 4> cores_;
  std::vector<std::shared_ptr<V2BrokerCore>> savedCores_;
  std::map<int, std::shared_ptr<S4DurableReceiptStore>> savedStores_;
};

// A runtime client's validated peer.
inline V2ValidatedPeer clientPeer(std::uint32_t uid = 501, std::uint32_t auditSession = 100007,
                                  std::int32_t pid = ::getpid(), Uuid connection = Uuid::random()) {
  return V2ValidatedPeer::signedPeer(connection, std::string(V2BrokerConstants::appID), uid, auditSession, pid);
}

// The pid of a process that has ended and been reaped.
inline std::int32_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Reaped for sure: a zombie still answers kill(pid, 0) as a live process.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::int32_t>(child);
}

}  // namespace morve::provider_test
