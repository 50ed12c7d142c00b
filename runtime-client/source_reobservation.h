// The source checks after the verifier and after the target's return to the
// host: a broker-issued challenge, the source producer run read-only with
// it, and its single verdict line judged for this purpose, operation and
// nonce.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/broker_operation_records.h"
#include "platform/uuid.h"
#include "runtime-client/broker_link.h"

namespace morve {

// An accepted challenge: the nonce to echo and the journal position to quote.
class V2SignedSourceAfterChallenge {
 public:
  // untrustedPeer unless the reply is accepted with `expectedReason`, a UUID
  // nonce, a positive sequence and a 64-character lowercase hex digest.
  V2SignedSourceAfterChallenge(const V2AlphaSourceChallengeReply& reply,
                               std::string_view expectedReason = "BROKER_SOURCE_AFTER_SLOT_CREATED");

  const Uuid& nonce() const { return nonce_; }
  std::int64_t sequence() const { return sequence_; }
  const std::string& journalDigest() const { return journalDigest_; }

 private:
  Uuid nonce_;
  std::int64_t sequence_ = 0;
  std::string journalDigest_;
};

namespace V2SignedSourceAfterOrchestrator {

// Sends one challenge request and gives back its reply (nothing when none
// came in time or it is out of form).
using ChallengePrepare = std::function<std::optional<V2AlphaSourceChallengeReply>()>;

// Asks the broker whether it has already ended the operation: its reason
// when it has (the challenge can then never open), nothing while it goes on.
using OperationEnded = std::function<std::optional<std::string>()>;
// Whether the broker's operation stood, when `ended` last asked, where the
// time the challenge waits for is counted from (the release, for the host
// return's minute).
using WaitStarted = std::function<bool()>;

// Asks until the broker opens the challenge: "outOfOrder" refusals are asked
// again after `interval` (0 < interval <= 5 s, else invalidRequest) until
// the monotonic `deadline`; any other refusal or no reply is
// productionUnavailable. After each "outOfOrder", `ended` (when given) is
// asked: an operation the broker has ended is productionUnavailable at once,
// its reason on standard error. From the first "outOfOrder" after which
// `started` (when given) says so, the asks keep a rhythm of `interval` from
// that moment: the time each ask takes does not add up over a minute of
// them, and the ask that finds the challenge open comes just after it
// opened.
V2SignedSourceAfterChallenge waitForChallenge(const ChallengePrepare& prepare,
                                              std::chrono::steady_clock::time_point deadline,
                                              double interval = 1.0,
                                              std::string_view expectedReason = "BROKER_SOURCE_AFTER_SLOT_CREATED",
                                              const OperationEnded& ended = {}, const WaitStarted& started = {});

// Whether `output` is exactly one verdict line, with its newline, for this
// purpose, operation and nonce, reporting no physical write.
bool expectedProducerOutput(std::string_view output, const Uuid& operation, const Uuid& nonce,
                            std::string_view purpose = "SOURCE_AFTER");

// Whether the source is no longer the one frozen before the run: the source
// producer's own read-only inspection of it, asked for a failure whose cause
// is not known yet (a read-back that disagrees with the DCP may be the
// source that changed under the copy). Notes the cause "SOURCE_DRIFT" for
// the failure return when it is; false when the inspection passes or
// cannot tell (outside an installed bundle too, where there is no producer
// to ask): it never throws, since the failure it looks into must go on.
bool noteWhetherTheSourceChanged(const std::string& configPath);

V2SignedSourceAfterChallenge reobserveAfterVerifier(BrokerConnection& proxy, const std::filesystem::path& appURL,
                                                    const std::string& configPath, const Uuid& operation,
                                                    const Uuid& brokerSession,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const OperationEnded& ended = {});
V2SignedSourceAfterChallenge reobserveAfterHostReturn(BrokerConnection& proxy, const std::filesystem::path& appURL,
                                                      const std::string& configPath, const Uuid& operation,
                                                      const Uuid& brokerSession,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const OperationEnded& ended = {},
                                                      const WaitStarted& released = {});

}  // namespace V2SignedSourceAfterOrchestrator

}  // namespace morve
