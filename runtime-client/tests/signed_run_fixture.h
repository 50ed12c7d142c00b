// A signed run's world for tests of the client's own decisions: a source
// folder the share contract accepts, an operation configuration for it in a
// folder of its own, and a scripted broker that walks the preflight's
// steps the way the real broker answers them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/scope/endpoint_scope.h"
#include "core/source/filesystem_identity.h"
#include "core/tests/source/source_tree.h"
#include "runtime-client/broker_link.h"
#include "runtime-client/client_control.h"
#include "runtime-client/tests/scripted_broker.h"

namespace morve::testing {

inline const std::string kOperation = "3f2c1a90-5b7e-4d21-9c3a-0e8f6d4b2a17";
// Carried by accepted replies only; refusedStep leaves the sessionID key out altogether.
inline const std::string kSession = "8d0f3b6a-2c1e-4f5a-9b7d-6e4c2a1f0b93";

inline std::string digestOf(char c, std::size_t length) { return std::string(length, c); }

// The accepted reply the broker gives to a state step of phase `phase`.
inline Json acceptedStep(const std::string& phase, std::int64_t sequence, const std::string& reason = "OK") {
  // The digest is one digit from '1' to '8' repeated 64 times and follows the sequence: sequence 1
  // gives all '2', 7 gives all '8', and 8 wraps round to '1'.
  return Json{{"accepted", true},      {"reason", reason},         {"phase", phase},
              {"sessionID", kSession}, {"sequence", sequence},     {"journalDigest", std::string(64, static_cast<char>('1' + sequence % 8))},
              {"trustClass", "PRODUCTION_TRUST"}, {"physicalAuthority", false}, {"productionComplete", false},
              {"ready", false}};
}

inline Json refusedStep(const std::string& reason) {
  return Json{{"accepted", false},         {"reason", reason},           {"phase", "REJECTED"},
              {"sequence", 0},             {"journalDigest", ""},        {"trustClass", "DEV_UNQUALIFIED"},
              {"physicalAuthority", false}, {"productionComplete", false}, {"ready", false}};
}

// The empty last member is the transport's detail, which an answered call does not need.
inline BrokerStepOutcome replied(Json reply) { return {BrokerCallEnd::replied, std::move(reply), {}}; }

// Setup changes process-wide state, namely the broker connector and possibly the user ids, and
// TearDown puts it back. A test adjusts configuration_ and the script first, then writes the
// configuration and runs the client.
class SignedRunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp here, yet TearDown still runs: script_ is then null and
    // switchedUser_ false, so nothing there may rely on the steps below.
    if (!tree_.usable()) GTEST_SKIP() << "no temporary folder on a filesystem a source may lie on";
    tree_.makeFolder("source/DCP_A");
    configFolder_ = tree_.makeFolder("job", 0700);
    configuration_ = Json{
        {"schema", "v2_alpha_signed_safe_preflight_v1"},
        {"authority", "OWNED_FILE_ONLY_CLIENT_PROPOSAL"},
        {"operation_uuid", kOperation},
        {"selected_names", Json::array({"DCP_A"})},
        {"manifest_digest", digestOf('a', 64)},
        {"source_identity_digest", digestOf('b', 64)},
        {"payload_policy_digest", digestOf('c', 64)},
        {"source_base", tree_.base()},
        {"control_path", tree_.control()},
        {"source_class", V2SourceFilesystemIdentity::observe(tree_.base()).sourceClass()},
        {"s4_slot", 2},
        {"s4_batch_digest", digestOf('e', 64)},
        {"target_token_digest", digestOf('f', 64)},
        {"target_generation", digestOf('9', 64)},
        {"profile_id", "PROFILE_7_FEATURE"},
        {"profile_digest", digestOf('7', 64)},
        {"target_bsd_locator", "sdq"},
    };
    // The client never runs as root: as root, the test becomes the
    // stand-in user (keeping root as its saved id to come back).
    if (::geteuid() == 0) {
      // The walk yields what lies under the top folder but not the folder itself, which is why
      // that one gets its own chown afterwards. lchown changes a symbolic link rather than its
      // target.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.top())) {
        if (::lchown(entry.path().c_str(), requestingUser(), requestingUser()) != 0) FAIL() << "chown";
      }
      // The order matters: ownership and group change while the process is still root, because
      // giving up the user id first would take away the right to do either. The third argument
      // leaves 0 as the saved id.
      if (::chown(tree_.top().c_str(), requestingUser(), requestingUser()) != 0 ||
          ::setresgid(requestingUser(), requestingUser(), 0) != 0 ||
          ::setresuid(requestingUser(), requestingUser(), 0) != 0) {
        FAIL() << "cannot become the stand-in user";
      }
      // Set only after both ids have changed, so TearDown tries to regain root only when it was
      // really given up.
      switchedUser_ = true;
    }
    script_ = std::make_shared<BrokerScript>();
    // Every connection shares the one script, so recorded calls and the count carry on across
    // reconnects. The lambda holds `this`, so it must not outlive the fixture.
    setBrokerConnector([this]() -> std::unique_ptr<BrokerConnection> {
      ++script_->connections;
      return std::make_unique<ScriptedBroker>(script_);
    });
  }

  void TearDown() override {
    // Removed first, since the installed connector points into this fixture.
    setBrokerConnector({});
    S4ClientControl::resetForTesting();
    S4EndpointScope::reset();
    // The saved ids of 0 permit this return; the user id goes first so that the group change runs
    // as root again.
    if (switchedUser_ && (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0)) FAIL() << "cannot become root again";
  }

  std::string writeConfiguration(const Json& document) const {
    const std::string path = configFolder_ + "/operation.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. A second call replaces the first call's file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << document.dump();
    return path;
  }
  std::string writeConfiguration() const { return writeConfiguration(configuration_); }

  // The broker of the preflight: every step accepted with its phase and the
  // sequences the real broker gives (`sequenceOffset` added).
  void answerPreflight(std::int64_t sequenceOffset = 0) {
    // The offset is captured by value because the script keeps this handler after answerPreflight
    // has returned.
    script_->methodAnswer = [sequenceOffset](std::string_view method, const Json& request, int) {
      const std::string phase = request.contains("control") ? request["control"]["phase"].get<std::string>()
                                                           : request.value("phase", std::string());
      // The sequence is read from the same place as the phase, and before the phase is looked at,
      // so each request must carry one even where the answer ignores it.
      const std::int64_t sequence =
          (request.contains("control") ? request["control"]["sequence"] : request["sequence"]).get<std::int64_t>();
      if (phase == "BIND") return replied(acceptedStep("BIND", 1 + sequenceOffset, "CONTROL_PLANE_ONLY"));
      if (phase == "PREFLIGHT_ACCEPTED") return replied(acceptedStep("PREFLIGHT_ACCEPTED", 2 + sequenceOffset));
      if (phase == "COORDINATOR_BOUND_REQUEST") return replied(acceptedStep("COORDINATOR_BOUND", 3 + sequenceOffset));
      if (phase == "CAPACITY_READ_ONLY") {
        // This reply echoes the request's sequence and takes no number of its own: with an offset
        // of 10 the other steps answer 11, 12, 13 and 14, whether or not capacity is asked in
        // between.
        return replied(acceptedStep("CAPACITY_READ_ONLY_OBSERVED", sequence,
                                    "ADMIT_NORMAL:LOW:projected=10:reserve=2:budget=100:warning=false:" +
                                        std::string(64, 'a')));
      }
      if (phase == "HUMAN_READY_PENDING") return replied(acceptedStep("HUMAN_READY_PENDING", 4 + sequenceOffset));
      (void)method;
      // A phase not listed above looks like a broker that never answers, not like a refusal.
      return BrokerStepOutcome{BrokerCallEnd::timedOut, {}, {}};
    };
  }

  // Lists the calls in the order recorded, using the method's name for a request that has no
  // phase.
  std::vector<std::string> calledPhases() const {
    std::vector<std::string> phases;
    for (const auto& call : script_->calls) {
      phases.push_back(call.request.contains("control") ? call.request["control"]["phase"].get<std::string>()
                                                        : call.request.value("phase", std::string(call.method)));
    }
    return phases;
  }

  SourceTree tree_;
  bool switchedUser_ = false;
  std::string configFolder_;
  Json configuration_;
  // Shared with the connections, so a test can still read the recorded calls after the client has
  // dropped its connection.
  std::shared_ptr<BrokerScript> script_;
};

}  // namespace morve::testing
