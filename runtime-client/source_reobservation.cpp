/*
 * Asks the broker for a source challenge, runs the source producer helper with that challenge's
 * values and accepts the run only if its output repeats the expected ones. The checks after the
 * verifier and after the host return share one routine, reobserve, and differ in a constant record
 * and in whether the wait can switch to a fixed rhythm. The challenge comes first because its
 * nonce, sequence and journal digest are arguments of the helper. Drift that the producer reports
 * on standard error is noted in S4ClientControl, which outlasts the exception thrown here. A
 * second helper mode, run without a challenge, looks for drift after some other failure.
 */
#include "runtime-client/source_reobservation.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/broker_error_reason.h"
#include "core/model/entry_names.h"
#include "core/bridge/native_callback.h"
#include "core/dcp/dcp_classification.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/source_evidence_request.h"
#include "platform/crypto.h"
#include "runtime-client/broker_steps.h"
#include "runtime-client/client_control.h"
#include "runtime-client/helper_runs.h"
#include "runtime-client/unavailable.h"

namespace morve {

namespace {

[[noreturn]] void fail(V2BrokerErrorCode code) { throw V2BrokerError(code); }

// Bounds one ask, not the whole wait: waitForChallenge compares the deadline before an ask and
// does not shorten the call itself.
constexpr std::chrono::milliseconds kChallengeWait{10'000};
constexpr std::chrono::milliseconds kProducerLimit{120'000};

// The pieces are views into `text`, so they are valid only while its storage lives. With
// `keepEmpty`, "a\n" gives "a" and "", and an empty text gives one empty piece; without it, an
// empty text gives none.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) return pieces;
    // After a trailing separator `start` equals the text's size. That is still a valid position
    // for substr, which then yields the last, empty piece.
    start = end + 1;
  }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// std::from_chars takes no leading '+', so the sign is removed by hand. The rest must be used up
// to its end and fit 64 bits: "12x", a lone "-" and an overflowing number are refused.
bool isSignedInteger(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// What differs between the two checks. `reason` must match the accepted reply and `purpose` the
// producer's line, so an answer meant for one check does not pass for the other.
struct Moment {
  std::string_view method;
  std::string_view reason;
  std::string_view mode;
  std::string_view purpose;
};

constexpr Moment kAfterVerifier{V2AlphaBrokerXPC::prepareSourceAfter, "BROKER_SOURCE_AFTER_SLOT_CREATED",
                                "--source-after-read-only", "SOURCE_AFTER"};
constexpr Moment kAfterHostReturn{V2AlphaBrokerXPC::prepareHostReturnSource, "BROKER_HOST_RETURN_SOURCE_SLOT_CREATED",
                                  "--host-return-source-read-only", "SOURCE_HOST_RETURN"};

V2SignedSourceAfterChallenge reobserve(const Moment& moment, BrokerConnection& proxy,
                                       const std::filesystem::path& appURL, const std::string& configPath,
                                       const Uuid& operation, const Uuid& session,
                                       std::chrono::steady_clock::time_point deadline,
                                       const V2SignedSourceAfterOrchestrator::OperationEnded& ended,
                                       const V2SignedSourceAfterOrchestrator::WaitStarted& started) {
  // Checked before the broker is asked, so a wrong path opens no challenge. A trailing slash fails
  // too: "/x/A.app/" has an empty extension.
  if (appURL.extension() != ".app") fail(V2BrokerErrorCode::invalidRequest);
  const V2AlphaSourceAfterPrepareRequest request{operation.lowercase(), session.lowercase()};
  const V2SignedSourceAfterChallenge challenge = V2SignedSourceAfterOrchestrator::waitForChallenge(
      [&] { return challengeReply(proxy.call(moment.method, request.record(), kChallengeWait, -1)); }, deadline,
      1.0, moment.reason, ended, started);
  const HelperRun run = runCheckedHelper(
      appURL, V2BrokerConstants::sourceProducerID,
      {std::string(moment.mode), configPath, session.lowercase(), challenge.journalDigest(),
       std::to_string(challenge.sequence()), challenge.nonce().lowercase()},
      kProducerLimit);
  // An empty status means the helper did not end within its limit, so it is tested before it is
  // dereferenced. Any text on standard error fails the run, even with a successful exit and a good
  // verdict line.
  if (!run.status || !run.status->succeeded() || !run.standardError.empty() ||
      !V2SignedSourceAfterOrchestrator::expectedProducerOutput(decodedUtf8(run.standardOutput), operation,
                                                               challenge.nonce(), moment.purpose)) {
    // The producer's own failure line says what it found; the user sees it
    // beside the client's failure.
    const std::string said = decodedUtf8(run.standardError);
    // The source no longer being the one frozen is the failure's true
    // cause, whatever the client does next: the run ends under it.
    if (sourceProducerFoundDrift(said)) S4ClientControl::noteFailureCause(std::string(kSourceDrift));
    if (!said.empty()) std::cerr << said << (said.back() == '\n' ? "" : "\n") << std::flush;
    if (!run.status) std::cerr << "V2_SOURCE_PRODUCER_TIMEOUT purpose=" << moment.purpose << '\n' << std::flush;
    const std::string purpose(moment.purpose);
    // The next check dereferences the status, so it relies on unavailable() not returning.
    if (!run.status) unavailable("source producer (" + purpose + "): no end within " +
                                 std::to_string(kProducerLimit.count()) + " ms");
    if (!run.status->succeeded()) unavailable("source producer (" + purpose + "): " + describe(*run.status));
    // The run ended successfully here, so what is left is error text or a wrong verdict line;
    // error text is named first.
    unavailable("source producer (" + purpose + "): " +
                (run.standardError.empty() ? "its verdict line is not the expected one" : "it wrote an error"));
  }
  return challenge;
}

}  // namespace

V2SignedSourceAfterChallenge::V2SignedSourceAfterChallenge(const V2AlphaSourceChallengeReply& reply,
                                                           std::string_view expectedReason) {
  if (!reply.accepted || reply.reason != expectedReason) fail(V2BrokerErrorCode::untrustedPeer);
  const std::optional<Uuid> nonce = Uuid::parse(reply.nonce);
  // Sequence 0 is refused as well as negative ones. The digest needs both tests, one for its
  // characters and one for its length.
  if (!nonce || reply.journalSequence <= 0 || !isLowerHexDigest(reply.journalDigest) ||
      reply.journalDigest.size() != 64) {
    fail(V2BrokerErrorCode::untrustedPeer);
  }
  nonce_ = *nonce;
  sequence_ = reply.journalSequence;
  journalDigest_ = reply.journalDigest;
}

namespace V2SignedSourceAfterOrchestrator {

V2SignedSourceAfterChallenge waitForChallenge(const ChallengePrepare& prepare,
                                              std::chrono::steady_clock::time_point deadline, double interval,
                                              std::string_view expectedReason, const OperationEnded& ended,
                                              const WaitStarted& started) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(interval > 0.0 && interval <= 5.0)) fail(V2BrokerErrorCode::invalidRequest);
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
  std::optional<Clock::time_point> rhythm;
  for (;;) {
    // Tested before each ask, so with a deadline already past the broker is not asked even once.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "V2_SIGNED_SOURCE_CHALLENGE_REJECT deadline\n" << std::flush;
      unavailable("source challenge " + std::string(expectedReason) + ": still not open at its time limit");
    }
    const std::optional<V2AlphaSourceChallengeReply> reply = prepare();
    if (!reply) unavailable("source challenge " + std::string(expectedReason) + ": no reply");
    // An accepted reply with another reason is not asked again: the constructor throws
    // untrustedPeer.
    if (reply->accepted) return V2SignedSourceAfterChallenge(*reply, expectedReason);
    if (v2BrokerErrorCodeOf(reply->reason) != V2BrokerErrorCode::outOfOrder) {
      std::cerr << "V2_SIGNED_SOURCE_CHALLENGE_REJECT " << reply->reason << '\n' << std::flush;
      unavailable("source challenge " + std::string(expectedReason) + " refused: " + escapedName(reply->reason));
    }
    // Not yet, or never: a broker that has already ended the operation
    // (its host return failed, its session gone) will not open it.
    if (ended) {
      if (const std::optional<std::string> reason = ended()) {
        std::cerr << "V2_SIGNED_SOURCE_CHALLENGE_REJECT operationEnded reason=" << *reason << '\n' << std::flush;
        unavailable("source challenge " + std::string(expectedReason) +
                    ": the broker ended the operation: " + escapedName(*reason));
      }
    }
    const Clock::time_point now = Clock::now();
    // Once the rhythm is set, `started` is not asked again and the starting moment stays fixed.
    if (!rhythm && started && started()) rhythm = now;
    Clock::time_point next = now + step;
    // Picks the first beat after `now`. With the rhythm begun at 0 s and a step of 1 s, 3.4 s
    // gives 3 whole steps and so 4 s; exactly 3 s gives 4 s as well. Beats missed during a slow
    // ask are skipped, not made up.
    if (rhythm) next = *rhythm + step * ((now - *rhythm) / step + 1);
    // Waking no later than the deadline lets the check at the top of the loop end the wait on
    // time.
    std::this_thread::sleep_until(std::min(next, deadline));
  }
}

bool expectedProducerOutput(std::string_view output, const Uuid& operation, const Uuid& nonce,
                            std::string_view purpose) {
  // Empty pieces are kept so that one line with its newline gives exactly two, the second empty. A
  // missing newline gives one piece, and a second line gives a non-empty piece or a third.
  const std::vector<std::string_view> lines = split(output, '\n', true);
  if (lines.size() != 2 || !lines[1].empty()) return false;
  const std::vector<std::string_view> fields = split(lines[0], ' ', false);
  if (fields.size() != 9) return false;
  // substr throws when the field is shorter than the prefix, so every use must come after
  // startsWith has passed for that field. This is why digestsWellFormed stands last in the &&
  // chain.
  const auto after = [](std::string_view field, std::string_view prefix) { return field.substr(prefix.size()); };
  const auto digestsWellFormed = [&] {
    for (const auto& [field, prefix] : {std::pair{fields[5], std::string_view("manifest=")},
                                        std::pair{fields[6], std::string_view("source_anchor=")}}) {
      const std::string_view digest = after(field, prefix);
      if (digest.size() != 64 || !isLowerHexDigest(digest)) return false;
    }
    return true;
  };
  // The file and byte counts must be integers but are not compared with anything; purpose,
  // operation and nonce must match exactly.
  return fields[0] == "V2_SIGNED_SOURCE_PRODUCER_PASS" && fields[1] == "purpose=" + std::string(purpose) &&
         fields[2] == "operation=" + operation.lowercase() && startsWith(fields[3], "files=") &&
         isSignedInteger(after(fields[3], "files=")) && startsWith(fields[4], "bytes=") &&
         isSignedInteger(after(fields[4], "bytes=")) && startsWith(fields[5], "manifest=") &&
         startsWith(fields[6], "source_anchor=") && fields[7] == "producer_nonce=" + nonce.lowercase() &&
         fields[8] == "physical_writes=0" && digestsWellFormed();
}

bool noteWhetherTheSourceChanged(const std::string& configPath) {
  try {
    // Neither the exit status nor a time-out is looked at: without the drift report on standard
    // error the answer is false.
    const HelperRun run = runCheckedHelper(runtimeAppURL(), V2BrokerConstants::sourceProducerID,
                                           {"--inspect-owned-source-after-read-only", configPath}, kProducerLimit);
    if (!sourceProducerFoundDrift(decodedUtf8(run.standardError))) return false;
  } catch (const std::exception& error) {
    std::cerr << "V2_SOURCE_PRODUCER_UNAVAILABLE reason=" << error.what() << '\n' << std::flush;
    return false;
  }
  std::cerr << "V2_SOURCE_CHANGED_SINCE_FROZEN\n" << std::flush;
  S4ClientControl::noteFailureCause(std::string(kSourceDrift));
  return true;
}

V2SignedSourceAfterChallenge reobserveAfterVerifier(BrokerConnection& proxy, const std::filesystem::path& appURL,
                                                    const std::string& configPath, const Uuid& operation,
                                                    const Uuid& brokerSession,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const OperationEnded& ended) {
  // With no `started`, each pause is counted from the end of the ask before it.
  return reobserve(kAfterVerifier, proxy, appURL, configPath, operation, brokerSession, deadline, ended, {});
}

V2SignedSourceAfterChallenge reobserveAfterHostReturn(BrokerConnection& proxy, const std::filesystem::path& appURL,
                                                      const std::string& configPath, const Uuid& operation,
                                                      const Uuid& brokerSession,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const OperationEnded& ended, const WaitStarted& released) {
  return reobserve(kAfterHostReturn, proxy, appURL, configPath, operation, brokerSession, deadline, ended, released);
}

}  // namespace V2SignedSourceAfterOrchestrator

}  // namespace morve
