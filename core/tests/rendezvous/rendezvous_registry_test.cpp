/*
 * Exercises V2CarrierRendezvousRegistry through a fixture that owns a core harness, one registry
 * on that core, a random binding and a live child process acting as the writer. Calls travel
 * through onQueue to the core's queue, since the registry throws DispatchError when called from
 * the test thread. A typical path admits the writer with a socket channel and then asks
 * registeredPeerPID for its pid under the same binding. Refused lookups are expected to give
 * Code::replay and to leave a fixed log line.
 */
#include "core/rendezvous/rendezvous_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/rendezvous/carrier_test_support.h"
#include "platform/log.h"

namespace morve {
namespace {

using namespace core_test;
using carrier_test::pipeChannel;
using carrier_test::socketChannel;
using carrier_test::WaitingChild;
using Code = V2BrokerErrorCode;

constexpr const char* kRejectLine = "site=V2CarrierRendezvous_registeredPeerPID_14";

V2CarrierOperationBinding sampleBinding() {
  return {Uuid::random(), Uuid::random(), digestOf('a'), digestOf('b'), digestOf('c'),
          digestOf('d')};
}

// The admitted role here stays "write" even where a test passes another role to admit, so those
// cases vary only the separate role argument.
V2CarrierPeerFacts writerFacts(pid_t pid) {
  return {.uid = 501, .auditSession = 100007, .pid = pid, .admittedRole = "write"};
}

class RendezvousRegistryTest : public ::testing::Test {
 protected:
  template <typename Work>
  auto onQueue(Work&& work) {
    return harness_.onQueue(std::forward<Work>(work));
  }

  Uuid admitWriter() {
    return onQueue([&] {
      return registry_->admit(binding_, writerFacts(writer_.pid()), "write", socketChannel());
    });
  }

  // Returns nullopt when the lookup names a peer. It also checks the log in both directions: a
  // refusal must write kRejectLine and a successful lookup must not.
  std::optional<Code> pidLookupError(const V2CarrierOperationBinding& binding,
                                     std::string_view role = "write") {
    return onQueue([&] {
      // Opened before the lookup, because it has to be listening when the refusal is logged.
      const LogCapture capture;
      const auto error = brokerErrorOf([&] { registry_->registeredPeerPID(binding, role); });
      EXPECT_EQ(error.has_value(), logged(capture, kRejectLine));
      return error;
    });
  }

  // Must stay declared before registry_, whose initializer calls harness_.core(); members are
  // built in declaration order and destroyed in reverse.
  CoreHarness harness_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_ =
      std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
  V2CarrierOperationBinding binding_ = sampleBinding();
  WaitingChild writer_;
};

TEST_F(RendezvousRegistryTest, NamesTheRegisteredWriterOfExactlyItsBinding) {
  EXPECT_EQ(pidLookupError(binding_), Code::replay) << "nothing registered";
  admitWriter();
  EXPECT_EQ(onQueue([&] { return registry_->registeredPeerPID(binding_); }), writer_.pid());
  EXPECT_EQ(pidLookupError(binding_, "verify"), Code::replay);

  // Each entry alters one field of a copy, so the admitted binding_ stays as it was. The digit '0'
  // is used because sampleBinding builds its digests from 'a' to 'd'.
  const std::vector<std::function<void(V2CarrierOperationBinding&)>> changes = {
      [](auto& b) { b.operationUUID = Uuid::random(); },
      [](auto& b) { b.brokerSessionUUID = Uuid::random(); },
      [](auto& b) { b.targetDigest = digestOf('0'); },
      [](auto& b) { b.targetGeneration = digestOf('0'); },
      [](auto& b) { b.profileDigest = digestOf('0'); },
      [](auto& b) { b.manifestDigest = digestOf('0'); },
  };
  for (std::size_t field = 0; field < changes.size(); ++field) {
    V2CarrierOperationBinding other = binding_;
    changes[field](other);
    // If the lookup ignored a field, its round would find the writer and give no error; "field 2",
    // for example, points at targetDigest.
    EXPECT_EQ(pidLookupError(other), Code::replay) << "field " << field;
  }
}

TEST_F(RendezvousRegistryTest, AWriterWhoseConnectionEndedOrWhoseProcessExitedIsNotNamed) {
  admitWriter();
  onQueue([&] {
    // A pid that is not the registered one must leave both the registration and the exit flag
    // alone.
    registry_->invalidatePeer(writer_.pid() + 1);
    EXPECT_EQ(registry_->registeredPeerPID(binding_), writer_.pid());
    EXPECT_FALSE(registry_->peerExitObserved());
  });
  writer_.end();
  EXPECT_EQ(pidLookupError(binding_), Code::replay) << "exited";
  // Read after the refused lookup, so the check does not tell whether the lookup or the exit
  // itself set the flag.
  EXPECT_TRUE(onQueue([&] { return registry_->peerExitObserved(); }));

  // A live writer whose service connection ended.
  CoreHarness harness;
  // A second registry is needed because the first has already seen an exit. This child is still
  // running, so the refusal can only come from invalidatePeer.
  auto registry = std::make_shared<V2CarrierRendezvousRegistry>(harness.core());
  WaitingChild writer;
  harness.onQueue([&] {
    registry->admit(binding_, writerFacts(writer.pid()), "write", socketChannel());
    registry->invalidatePeer(writer.pid());
    const LogCapture capture;
    EXPECT_EQ(brokerErrorOf([&] { registry->registeredPeerPID(binding_); }), Code::replay);
    EXPECT_TRUE(logged(capture, kRejectLine));
  });
}

TEST_F(RendezvousRegistryTest, AdmitsOneWriterWithASocketChannelAndALiveProcess) {
  // Channel and pid are functions, so a row's descriptor is opened only when that row runs and
  // goes to admit as a temporary.
  struct Case {
    std::string name;
    std::function<UniqueFd()> channel;
    std::string role;
    std::function<pid_t()> pid;
    Code expected;
  };
  WaitingChild gone;
  const pid_t gonePid = gone.pid();
  gone.end();
  // Each row spoils one part of an otherwise admissible call. "Write" shows that the role is
  // matched by exact case, and the exited process is the one row with a different error code.
  const std::vector<Case> cases = {
      {"pipe channel", pipeChannel, "write", [&] { return writer_.pid(); }, Code::invalidRequest},
      {"file channel", [] { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, "write",
       [&] { return writer_.pid(); }, Code::invalidRequest},
      {"no channel", [] { return UniqueFd(); }, "write", [&] { return writer_.pid(); },
       Code::invalidRequest},
      {"verifier before it was enabled", socketChannel, "verify", [&] { return writer_.pid(); },
       Code::invalidRequest},
      {"unknown role", socketChannel, "Write", [&] { return writer_.pid(); }, Code::invalidRequest},
      {"process already gone", socketChannel, "write", [&] { return gonePid; },
       Code::productionUnavailable},
  };
  for (const Case& c : cases) {
    onQueue([&] {
      EXPECT_EQ(brokerErrorOf([&] {
                  registry_->admit(binding_, writerFacts(c.pid()), c.role, c.channel());
                }),
                c.expected)
          << c.name;
    });
    // The rows share one registry, so a carrier kept from a refused call would show up here and
    // would also block admitWriter below.
    EXPECT_EQ(pidLookupError(binding_), Code::replay) << c.name << " stored a carrier";
  }

  const Uuid nonce = admitWriter();
  EXPECT_NE(nonce, Uuid());
  // The second writer is alive and brings a proper socket, so it is refused only because the
  // binding is already taken, and the first pid must survive the attempt.
  WaitingChild second;
  onQueue([&] {
    EXPECT_EQ(brokerErrorOf([&] {
                registry_->admit(binding_, writerFacts(second.pid()), "write", socketChannel());
              }),
              Code::invalidRequest);
    EXPECT_EQ(registry_->registeredPeerPID(binding_), writer_.pid());
  });
}

TEST_F(RendezvousRegistryTest, RunsOnlyOnTheCoresStateQueue) {
  EXPECT_THROW(registry_->registeredPeerPID(binding_), DispatchError);
  // The arguments are the ones admitWriter uses, so the calling thread is the only thing wrong;
  // the last lookup then shows that nothing was stored.
  EXPECT_THROW(registry_->admit(binding_, writerFacts(writer_.pid()), "write", socketChannel()),
               DispatchError);
  EXPECT_THROW(registry_->invalidatePeer(writer_.pid()), DispatchError);
  EXPECT_THROW(registry_->peerExitObserved(), DispatchError);
  EXPECT_EQ(pidLookupError(binding_), Code::replay);
}

TEST(RendezvousRegistry, RefusesANullCore) {
  EXPECT_EQ(brokerErrorOf([] { V2CarrierRendezvousRegistry registry(nullptr); }),
            Code::invalidRequest);
}

}  // namespace
}  // namespace morve
