// The journal of a finished live write, read by a later broker that never
// saw the run: the test program started again knows only the operation's
// binding and session, finds the journal and proves its live success from
// the rows alone, and a fresh core over the journal answers the owner's
// durable-terminal query. LiveRoadReplay must be registered by exactly one
// test file of the program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/broker/ledger.h"
#include "core/model/broker_constants.h"
#include "core/broker/terminal_replay.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/testing/fresh_process.h"

namespace morve::live_test {

inline constexpr const char* kReplayFolder = "MORVE_LIVE_ROAD_REPLAY_FOLDER";
inline constexpr const char* kReplayBinding = "MORVE_LIVE_ROAD_REPLAY_BINDING";
inline constexpr const char* kReplaySession = "MORVE_LIVE_ROAD_REPLAY_SESSION";
inline constexpr int kReplayReportFd = 3;

// The binding's fields one per line, in declaration order (the volume label
// fields last, which may be empty).
inline std::string bindingLines(const V2BrokerBinding& binding) {
  std::string text;
  for (const std::string& field :
       {binding.operationUUID.lowercase(), binding.targetTokenDigest, binding.targetGeneration,
        binding.profileID, std::to_string(binding.profileVersion), binding.profileDigest,
        binding.manifestDigest, binding.sourceJournalAnchor, binding.sourceIdentityDigest,
        binding.payloadPolicyDigest, binding.sourceShareDigest, binding.volumeLabelHex,
        binding.volumeLabelCapacityEvidenceSHA256}) {
    text += field + "\n";
  }
  return text;
}

inline V2BrokerBinding bindingOfLines(const std::string& text) {
  std::vector<std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) fields.push_back(line);
  if (fields.size() != 13) throw std::runtime_error("binding lines");
  return V2BrokerBinding{.operationUUID = *Uuid::parse(fields[0]),
                         .targetTokenDigest = fields[1],
                         .targetGeneration = fields[2],
                         .profileID = fields[3],
                         .profileVersion = static_cast<std::uint32_t>(std::stoul(fields[4])),
                         .profileDigest = fields[5],
                         .manifestDigest = fields[6],
                         .sourceJournalAnchor = fields[7],
                         .sourceIdentityDigest = fields[8],
                         .payloadPolicyDigest = fields[9],
                         .sourceShareDigest = fields[10],
                         .volumeLabelHex = fields[11],
                         .volumeLabelCapacityEvidenceSHA256 = fields[12]};
}

// Started again with the replay variables set, this program is the later
// broker. It reports two lines: the live-success proof ("proof", sequence,
// digest) or its refusal, and the owner's durable-terminal answer (reason,
// phase, sequence, digest) or its refusal.
class LiveRoadReplay : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(kReplayFolder);
    if (folder == nullptr) return;
    std::string report;
    try {
      const V2BrokerBinding binding = bindingOfLines(std::getenv(kReplayBinding));
      const Uuid session = *Uuid::parse(std::getenv(kReplaySession));
      auto ledger = std::make_shared<V2BrokerLedger>(folder, static_cast<std::uint32_t>(::geteuid()));
      try {
        const V2LiveTerminalReplayProof proof = V2LiveTerminalReplayProof::validate(
            ledger->rows(binding.operationUUID),
            V2LiveTerminalReplayProof::Expected::fromBinding(binding, session));
        report = "proof " + std::to_string(proof.sequence) + " " + proof.digest + "\n";
      } catch (const std::exception& error) {
        report = std::string("refused ") + error.what() + "\n";
      }
      const auto core = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
      const V2ValidatedPeer owner = V2ValidatedPeer::signedPeer(
          Uuid::random(), std::string(V2BrokerConstants::appID), 501, 100007, 4242);
      report += core->stateQueue()->sync([&]() -> std::string {
        try {
          const V2BrokerResult result = core->readDurableTerminal(owner, binding);
          return result.reason() + " " + result.phase() + " " + std::to_string(result.sequence()) + " " +
                 result.journalDigest() + "\n";
        } catch (const std::exception& error) {
          return std::string("refused ") + error.what() + "\n";
        }
      });
    } catch (const std::exception& error) {
      report = std::string("unreadable ") + error.what() + "\n";
    }
    testing::reportToFirstRun(kReplayReportFd, report, 0);
  }
};

// What a later broker says of the journal of `harness`'s operation.
inline std::string answeredInAFreshProcess(core_test::CoreHarness& harness) {
  const testing::FreshRun replayed = testing::runTestProgramAgain(
      {std::string(kReplayFolder) + "=" + harness.folder().path().string(),
       std::string(kReplayBinding) + "=" + bindingLines(harness.binding()),
       std::string(kReplaySession) + "=" + harness.sessionID().lowercase()},
      kReplayReportFd);
  return replayed.exitStatus == 0 ? replayed.report : "exit " + std::to_string(replayed.exitStatus);
}

// The finished write of `harness`'s operation replays to its last row in a
// fresh run of the test program, and the owner is answered with that row.
inline void expectTheJournalReplaysInAFreshProcess(core_test::CoreHarness& harness) {
  const std::vector<Json> rows = harness.rows();
  ASSERT_FALSE(rows.empty());
  const std::string last = std::to_string(rows.size()) + " " + rows.back().at("digest").get<std::string>();
  const std::string answer = answeredInAFreshProcess(harness);
  EXPECT_TRUE(answer.starts_with("proof " + last + "\n")) << answer;
  EXPECT_TRUE(answer.ends_with(" " + last + "\n")) << answer;
}

}  // namespace morve::live_test
