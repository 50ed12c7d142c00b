// The signed safe preflight: the way into every signed operation, from the
// operation's binding up to the human-ready point, in one of its modes.
#include <unistd.h>

#include <iostream>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/entry_names.h"
#include "core/scope/endpoint_scope.h"
#include "core/protocol/broker_interfaces.h"
#include "runtime-client/append_activation.h"
#include "runtime-client/append_documents.h"
#include "runtime-client/broker_steps.h"
#include "runtime-client/client_control.h"
#include "runtime-client/helper_runs.h"
#include "runtime-client/operation_configuration.h"
#include "runtime-client/physical_run.h"
#include "runtime-client/physical_runs.h"
#include "runtime-client/unavailable.h"

namespace morve::V2AlphaQualificationClient {

namespace {

namespace methods = V2AlphaBrokerXPC;
using std::chrono::milliseconds;

constexpr milliseconds kStepWait{10'000};
constexpr milliseconds kSourceProducerLimit{120'000};
// The carrier waits at most ten seconds for the broker's answer to its
// probe; a carrier that hangs past this is given up.
constexpr milliseconds kPeerProbeLimit{60'000};

[[noreturn]] void fail(V2BrokerErrorCode code) { throw V2BrokerError(code); }

// Flushed line by line, so that a caller reading through a pipe sees each result when it is
// reached and not at exit.
void printLine(const std::string& line) { std::cout << line << '\n' << std::flush; }

// Strips blanks at both ends: " PASS\n" becomes "PASS". For text of blanks only, the first loop
// runs to the end, the second does nothing, and the result is empty.
std::string trimmed(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Walks the broker through the preflight as a chain: each state request carries the journal digest
// and session of an earlier accepted reply, so the steps cannot be reordered or skipped. The
// configuration and the connection are held by reference and must outlive the object.
class Preflight {
 public:
  Preflight(const OperationConfiguration& configuration, std::string configPath, BrokerConnection& proxy)
      : config_(configuration), configPath_(std::move(configPath)), proxy_(proxy) {}

  // One state step: the accepted reply of phase `expected`, or
  // productionUnavailable (with the rejection line for a reply that came
  // but is not acceptable).
  V2AlphaBrokerReply accept(std::string_view expected, std::string_view method, const Json& record) {
    const BrokerStepOutcome outcome = proxy_.call(method, record, kStepWait, -1);
    const std::optional<V2AlphaBrokerReply> reply = stepReply(outcome);
    if (!reply) unavailable("preflight " + std::string(method) + ": " + missingReply(outcome));
    // The preflight accepts no claim of physical authority, completion or readiness, even in a
    // reply that is otherwise accepted. A session must be present, which is why later steps may
    // dereference sessionID without a test of their own.
    if (!reply->accepted || reply->phase != expected || reply->trustClass != "PRODUCTION_TRUST" ||
        !reply->sessionID || reply->physicalAuthority || reply->productionComplete || reply->ready) {
      std::cerr << "V2_SIGNED_PREFLIGHT_REJECT phase=" << expected << " reason=" << reply->reason << '\n'
                << std::flush;
      unavailable("preflight " + std::string(method) + ": expected " + std::string(expected) + ", " +
                  stepReplyFacts(*reply));
    }
    return *reply;
  }

  // The modes leave at different depths, and the earliest exit wins when several are set:
  // sourceOnly after the coordinator is bound, capacityOnly after the capacity reading,
  // physicalAlpha by handing over at the human-ready point. With none of them, the run ends there
  // itself, after the optional peer probe.
  void run(std::optional<std::uint32_t> peerProbeAuditSession, bool capacityOnly, bool sourceOnly,
           bool physicalAlpha) {
    const std::string& operation = config_.operation;
    // The first link has no earlier reply to build on: it starts from the configuration's journal
    // anchor and names no session.
    const V2AlphaBrokerReply bound = accept(
        "BIND", methods::submit,
        config_.request(1, "BIND", "SOURCE_FROZEN", config_.journalAnchor, std::nullopt).record());
    // With a label configured, the broker has to echo it together with its capacity evidence. For
    // hex 4142 and evidence E the reason must be exactly "CONTROL_PLANE_ONLY_LABEL_BOUND=4142:E".
    // Without a label the reason is not compared.
    if (!config_.volumeLabelHex.empty() &&
        bound.reason != "CONTROL_PLANE_ONLY_LABEL_BOUND=" + config_.volumeLabelHex + ":" +
                            config_.volumeLabelCapacityEvidence) {
      fail(V2BrokerErrorCode::bindingDrift);
    }
    const V2AlphaBrokerReply preflight =
        accept("PREFLIGHT_ACCEPTED", methods::submit,
               config_.request(2, "PREFLIGHT_ACCEPTED", "OPERATION_BOUND", bound.journalDigest, bound.sessionID)
                   .record());
    // Only a JSON true starts the source producer; an absent member, false or another type, such
    // as the text "true", skips it. The type is tested first because get<bool> throws on other
    // types.
    const auto delegated = config_.document.find("delegated_source_producer");
    if (delegated != config_.document.end() && delegated->is_boolean() && delegated->get<bool>()) {
      // Returns only when the producer has passed; a failure throws, so the coordinator hand-off
      // below is not sent then.
      proveSource(preflight);
    }
    V2AlphaBrokerCoordinatorHandoff handoff;
    // Builds on the preflight reply whether or not the source producer ran, since the producer's
    // result goes no further than its printed line.
    handoff.control = config_.request(3, "COORDINATOR_BOUND_REQUEST", "PREFLIGHT_ACCEPTED",
                                      preflight.journalDigest, preflight.sessionID);
    handoff.sourceIdentityDigest = config_.sourceIdentityDigest;
    handoff.payloadPolicyDigest = config_.payloadPolicyDigest;
    handoff.sourceClass = config_.sourceClass;
    handoff.sourceBase = config_.sourceBase;
    handoff.selectedNames = config_.selectedNames;
    handoff.controlPath = config_.controlPath;
    handoff.shareDigest = config_.shareDigest;
    // These limits are fixed here and not taken from the configuration: payload and control are
    // read-only, and there is no network device.
    handoff.payloadReadOnly = true;
    handoff.controlReadOnly = true;
    handoff.networkDeviceCount = 0;
    const V2AlphaBrokerReply coordinator = accept("COORDINATOR_BOUND", methods::submitCoordinator, handoff.record());

    if (sourceOnly) {
      printLine("v2_signed_source_only=PASS operation=" + operation +
                " coordinator=COORDINATOR_BOUND physical_writes=0 complete=false ready=false");
      return;
    }
    if (capacityOnly || physicalAlpha) {
      V2AlphaBrokerCapacityRequest capacity;
      capacity.wholeDiskLocator = config_.value("target_bsd_locator");
      // Reuses the coordinator reply's own sequence number, where the state steps use the fixed
      // numbers 1 to 4. The reading is an observation beside the chain, not a link in it.
      capacity.control = config_.request(coordinator.sequence, "CAPACITY_READ_ONLY", "COORDINATOR_BOUND",
                                         coordinator.journalDigest, coordinator.sessionID);
      const V2AlphaBrokerReply observed =
          accept("CAPACITY_READ_ONLY_OBSERVED", methods::observeCapacity, capacity.record());
      printLine("v2_signed_capacity_read_only=" + observed.reason + " operation=" + operation +
                " physical_writes=0 complete=false ready=false");
      if (capacityOnly) return;
    }
    // Continues from the coordinator's digest and not from the capacity reply, so this step is the
    // same whether or not the capacity was read.
    const V2AlphaBrokerReply ready = accept(
        "HUMAN_READY_PENDING", methods::submit,
        config_.request(4, "HUMAN_READY_PENDING", "COORDINATOR_BOUND", coordinator.journalDigest,
                        coordinator.sessionID)
            .record());
    if (physicalAlpha) {
      // The connection is passed on still open, with the ready reply as the next link. An
      // exception from the physical run, its cancellation included, passes through to the caller.
      // A peer probe session given along with physicalAlpha is not used.
      continueFirstPhysicalAlpha(config_, configPath_, ready, proxy_);
      return;
    }
    // Comes after the human-ready reply because the carrier is given that reply's session, and
    // before the pass line, so a failed probe leaves that line unprinted.
    if (peerProbeAuditSession) probeCarrierPeer(*ready.sessionID, *peerProbeAuditSession);
    printLine("v2_signed_coordinator=HUMAN_READY_PENDING operation=" + operation +
              " sequence=" + std::to_string(ready.sequence) + " physical=false complete=false ready=false");
  }

 private:
  // The broker's source challenge, then the source producer with it.
  void proveSource(const V2AlphaBrokerReply& preflight) {
    // Repeats the preflight reply's sequence, digest and session, and the producer below receives
    // the same three values, so the challenge and the proof refer to one state of the journal.
    const V2AlphaBrokerRequest request = config_.request(preflight.sequence, "SOURCE_PRODUCER_PREPARE",
                                                         "PREFLIGHT_ACCEPTED", preflight.journalDigest,
                                                         preflight.sessionID);
    const BrokerStepOutcome outcome = proxy_.call(methods::prepareSourceProducer, request.record(), kStepWait, -1);
    const std::optional<V2AlphaSourceChallengeReply> challenge = challengeReply(outcome);
    if (!challenge) unavailable("source challenge: " + missingReply(outcome));
    if (!challenge->accepted) unavailable("source challenge refused: " + escapedName(challenge->reason));
    // The nonce becomes a command-line argument of the producer, so its form is checked before the
    // process is started.
    if (!Uuid::parse(challenge->nonce)) unavailable("source challenge: its nonce is no UUID");
    const HelperRun run = runCheckedHelper(
        runtimeAppURL(), V2BrokerConstants::sourceProducerID,
        {"--qualify-read-only", configPath_, *preflight.sessionID, preflight.journalDigest,
         std::to_string(preflight.sequence), challenge->nonce},
        kSourceProducerLimit);
    // No status means that the producer did not end within its limit; that is reported apart from
    // a producer that ended and failed.
    if (!run.status) {
      unavailable("source producer: no end within " + std::to_string(kSourceProducerLimit.count()) + " ms");
    }
    const std::string out = decodedUtf8(run.standardOutput);
    const std::string err = decodedUtf8(run.standardError);
    const std::string verdict = "V2_SIGNED_SOURCE_PRODUCER_PASS purpose=SOURCE_BEFORE operation=" + config_.operation;
    // All three must hold: a successful exit, the verdict line naming this operation, and nothing
    // on standard error. A single warning there rejects a run that otherwise passed.
    if (run.status->succeeded() && out.find(verdict) != std::string::npos && err.empty()) {
      printLine(trimmed(out));
      return;
    }
    std::cerr << "V2_SOURCE_PRODUCER_REJECT " << err << std::flush;
    fail(V2BrokerErrorCode::sourceShareMismatch);
  }

  // Starts the carrier in its peer probe form with the live session and this process's own user
  // and group, and accepts it by the same three conditions as the source producer. A carrier that
  // ends without passing is untrustedPeer; one that does not end in time is reported as
  // unavailable.
  void probeCarrierPeer(const std::string& session, std::uint32_t auditSession) {
    const std::string uid = std::to_string(::getuid());
    const HelperRun run = runCheckedHelper(
        runtimeAppURL(), V2BrokerConstants::carrierID,
        {"--v2-peer-probe", "--operation", config_.operation, "--broker-session", session, "--target-digest",
         config_.value("target_token_digest"), "--target-generation", config_.value("target_generation"),
         "--profile-digest", config_.value("profile_digest"), "--manifest-digest", config_.manifestDigest,
         "--expected-uid", uid, "--expected-gid", std::to_string(::getgid()), "--expected-asid",
         std::to_string(auditSession), "--expected-rdev", "0", "--expected-bytes", "2147483648", "--logical-sector",
         "512", "--kernel", "/tmp/v2alpha-peer-probe-no-kernel", "--initrd", "/tmp/v2alpha-peer-probe-no-initrd",
         "--mode", "verify", "--s4-slot", std::to_string(S4EndpointScope::slot())},
        kPeerProbeLimit);
    if (!run.status) {
      unavailable("carrier peer probe: no end within " + std::to_string(kPeerProbeLimit.count()) + " ms");
    }
    // Output is decoded only after the status test, so a carrier that ran out of time is not
    // judged by what it had printed.
    const std::string out = decodedUtf8(run.standardOutput);
    const std::string err = decodedUtf8(run.standardError);
    if (run.status->succeeded() &&
        out.find("V2_SIGNED_CARRIER_PEER_PROBE_PASS operation=" + config_.operation) != std::string::npos &&
        err.empty()) {
      printLine("v2_signed_carrier_peer=PASS operation=" + config_.operation + " user_uid=" + uid +
                " audit_session=" + std::to_string(auditSession) + " physical=false");
      return;
    }
    std::cerr << "V2_SIGNED_PEER_PROBE_REJECT " << err << std::flush;
    fail(V2BrokerErrorCode::untrustedPeer);
  }

  const OperationConfiguration& config_;
  const std::string configPath_;
  BrokerConnection& proxy_;
};

}  // namespace

// Picks the authority the configuration is read under, then runs the preflight. physicalAlpha
// takes precedence over capacityOnly here, and sourceOnly or a peer probe alone uses the
// owned-file authority. The configuration is read before the connection object is made, so a
// configuration error ends the run first.
void signedSafePreflight(const std::string& configPath, std::optional<std::uint32_t> peerProbeAuditSession,
                         bool capacityOnly, bool sourceOnly, bool physicalAlpha) {
  const std::string_view authority = physicalAlpha  ? kPhysicalAuthority
                                     : capacityOnly ? kCapacityAuthority
                                                    : kOwnedFileAuthority;
  const OperationConfiguration configuration = OperationConfiguration::read(configPath, authority);
  // An append configuration is judged whole before the first broker call.
  if (physicalAlpha && S4ClientControl::appendMode()) {
    AppendDocuments::checkConfiguration(configuration.document, configuration.operation);
    if (configuration.document.contains("gui_activation")) {
      AppendAuthorizationActivation::checkRequest(configuration.document);
    }
  }
  // Declared after the configuration and kept until the run returns, as Preflight only borrows
  // both.
  RunConnection connection;
  Preflight(configuration, configPath, connection.proxy())
      .run(peerProbeAuditSession, capacityOnly, sourceOnly, physicalAlpha);
}

}  // namespace morve::V2AlphaQualificationClient
