// Fixtures shared by the ledger's tests: a sample binding, a chain that
// tracks its own tail, and raw access to journal files for damaging them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/broker/ledger.h"
#include "platform/testing/temporary_folder.h"

namespace morve::ledger_test {

using testing::TemporaryFolder;

inline const std::string kZeroDigest(64, '0');

inline std::string digestOf(char c) { return std::string(64, c); }

// A binding as the core passes it; the generation holds a "/" so that the
// row encoding's escaped solidus is always exercised.
inline V2BrokerBinding sampleBinding() {
  return V2BrokerBinding{
      .operationUUID = *Uuid::parse("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"),
      .targetTokenDigest = digestOf('a'),
      .targetGeneration = "generation/7",
      .profileID = "PROFILE_EXT2_SINGLE_MEDIA",
      .profileVersion = 3,
      .profileDigest = digestOf('b'),
      .manifestDigest = digestOf('c'),
      .sourceJournalAnchor = digestOf('d'),
      .sourceIdentityDigest = "",
      .payloadPolicyDigest = "",
      .sourceShareDigest = "",
      .volumeLabelHex = "",
      .volumeLabelCapacityEvidenceSHA256 = "",
  };
}

// Appends rows one after the other, passing the tail as the core does.
struct Chain {
  Uuid operation = Uuid::random();
  V2BrokerBinding binding = sampleBinding();
  std::string previous = kZeroDigest;
  std::int64_t sequence = 0;
  std::vector<std::string> digests;

  std::string append(V2BrokerLedger& ledger, std::string_view phase,
                     const V2LedgerAppend& optional = {}) {
    const bool create = sequence == 0;
    std::string digest =
        ledger.append(operation, phase, binding, previous, sequence + 1, create, optional);
    previous = digest;
    ++sequence;
    digests.push_back(digest);
    return digest;
  }
};

// The session facts every effect, cancel and live gate row carries.
struct Session {
  Uuid id = Uuid::random();
  std::string formDigest = digestOf('e');
};

inline V2LedgerAppend nativeEffectRow(const Session& session, V2BrokerNativeEffect effect,
                                      std::string detail = "native_result=0") {
  return {.authorizationFormDigest = session.formDigest,
          .nativeEffect = effect,
          .nativeResultDigest = digestOf('f'),
          .nativeResultDetail = std::move(detail),
          .sessionID = session.id};
}

inline V2LedgerAppend cancelRow(const Session& session, std::string detail = "client cancelled") {
  return {.authorizationFormDigest = session.formDigest,
          .sessionID = session.id,
          .cancelDetail = std::move(detail)};
}

inline std::vector<Json> sampleReceipts(std::size_t count) {
  std::vector<Json> receipts;
  for (std::size_t index = 0; index < count; ++index) {
    receipts.push_back(Json{{"evidence_digest", digestOf('4')},
                            {"name", "gate/" + std::to_string(index + 1)},
                            {"ordinal", index + 1},
                            {"producer_digest", digestOf('5')},
                            {"producer_role", "BROKER"}});
  }
  return receipts;
}

// A live gate row of `phase` as the success finalisation writes it.
inline V2LedgerAppend liveGateRow(const Session& session, std::string_view phase) {
  V2LedgerAppend row{.authorizationFormDigest = session.formDigest,
                     .sessionID = session.id,
                     .liveGateSetDigest = digestOf('9')};
  if (phase == "LIVE_13_GATES_DURABLE") row.liveGateReceipts = sampleReceipts(13);
  row.liveTerminal = phase == "LIVE_SUCCESS_TERMINAL";
  return row;
}

inline V2SourceShareContract shareContractFor(const Chain& chain) {
  V2SourceShareContract contract;
  contract.operationUUID = chain.operation;
  contract.manifestDigest = chain.binding.manifestDigest;
  contract.sourceIdentityDigest = digestOf('1');
  contract.payloadPolicyDigest = digestOf('2');
  contract.storedDigest = digestOf('3');
  return contract;
}

// Every row of a live success, in the order the broker writes them.
inline void writeSuccessJournal(V2BrokerLedger& ledger, Chain& chain) {
  const Session session;
  chain.append(ledger, "OPERATION_BOUND", {.ownerUID = 501, .ownerAuditSession = 100007});
  chain.append(ledger, "PREFLIGHT_ACCEPTED");
  chain.append(ledger, "HUMAN_READY_PENDING");
  chain.append(ledger, "HUMAN_READY_CONFIRMED");
  chain.append(ledger, "COORDINATOR_BOUND",
               {.sourceShare = shareContractFor(chain), .coordinatorNonce = Uuid::random()});
  chain.append(ledger, "DESTRUCTIVE_INTENT_DURABLE",
               {.authorizationFormDigest = session.formDigest});
  chain.append(ledger, "NATIVE_EFFECT_DA_OPENED",
               nativeEffectRow(session, V2BrokerNativeEffect::daOpened));
  chain.append(ledger, "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE",
               nativeEffectRow(session, V2BrokerNativeEffect::hostReturnObserved));
  for (const std::string_view phase :
       {"LIVE_13_GATES_DURABLE", "LIVE_SUCCESS_CANDIDATE_DURABLE", "LIVE_SUCCESS_TERMINAL"}) {
    chain.append(ledger, phase, liveGateRow(session, phase));
  }
}

// A binding whose source share rows carry the digests shareContractFor
// names, as a bound coordinator's do.
inline V2BrokerBinding sourceBoundBinding(const Uuid& operation = sampleBinding().operationUUID) {
  V2BrokerBinding binding = sampleBinding();
  binding.operationUUID = operation;
  binding.sourceIdentityDigest = digestOf('1');
  binding.payloadPolicyDigest = digestOf('2');
  binding.sourceShareDigest = digestOf('3');
  return binding;
}

// Every row of a run cancelled while its writer ran, in the order the broker
// writes them, ending in the live cancel terminal. The chain's binding must
// be a sourceBoundBinding.
inline void writeCancelledJournal(V2BrokerLedger& ledger, Chain& chain, const Session& session,
                                  std::string writerDetail = "cancelled-clean:writer stopped") {
  const auto effect = [&](V2BrokerNativeEffect kind, std::string detail = "native_result=0") {
    chain.append(ledger, std::string("NATIVE_EFFECT_") + std::string(text(kind)),
                 nativeEffectRow(session, kind, std::move(detail)));
  };
  chain.append(ledger, "OPERATION_BOUND", {.ownerUID = 501, .ownerAuditSession = 100007});
  chain.append(ledger, "PREFLIGHT_ACCEPTED");
  chain.append(ledger, "COORDINATOR_BOUND",
               {.sourceShare = shareContractFor(chain), .coordinatorNonce = Uuid::random()});
  chain.append(ledger, "HUMAN_READY_PENDING");
  chain.append(ledger, "HUMAN_READY_CONFIRMED");
  chain.append(ledger, "DESTRUCTIVE_INTENT_DURABLE", {.authorizationFormDigest = session.formDigest});
  effect(V2BrokerNativeEffect::writerReleased, std::move(writerDetail));
  effect(V2BrokerNativeEffect::sourceAfterStable);
  effect(V2BrokerNativeEffect::daReleased);
  effect(V2BrokerNativeEffect::hostReturnObserved);
  for (const std::string_view phase : {"CANCEL_REQUESTED_DURABLE", "CANCEL_SAFE_STOP_DURABLE", "LIVE_CANCELLED_TERMINAL"}) {
    chain.append(ledger, phase, cancelRow(session));
  }
}

// The error code a call throws, or nothing when it succeeds.
inline std::optional<V2BrokerErrorCode> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file's bytes in place, keeping its owner and mode. The file is
// never cut to zero first, which would make ext4 flush it on close.
inline void writeText(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
  ::close(fd);
}

// The stored lines of a journal, each without its line feed.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The stored line of `row` with a correct digest, as a forger would make it.
inline std::string forgedLine(Json row) {
  row.erase("digest");
  row["digest"] = V2BrokerLedger::hash(asBytes(V2BrokerLedger::encode(row)));
  return V2BrokerLedger::encode(row);
}

inline std::vector<std::string> digestsOf(const std::vector<Json>& rows) {
  std::vector<std::string> digests;
  for (const Json& row : rows) digests.push_back(row.at("digest").get<std::string>());
  return digests;
}

}  // namespace morve::ledger_test
