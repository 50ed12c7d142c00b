/*
 * Leads one carrier process at a time from registration through the lending of a disk descriptor
 * to an observed exit, and then seals what it printed into a proof. A writer comes first; a
 * verifier can register once the writer is sealed and the verifier step has been enabled. The
 * sealed proofs stay here for the host return methods to check and hand out, until teardown clears
 * them and retires the operation. The current registration, the proofs and the flags together form
 * one state machine on the core's state queue, and calls that do not fit its state throw.
 */
#include "core/rendezvous/rendezvous_registry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <utility>

#include "core/broker/control_folder.h"
#include "core/model/broker_error.h"
#include "core/native/descriptor_passing.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/scope/handoff_log.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

[[noreturn]] void outOfOrder() { throw V2BrokerError(Code::outOfOrder); }

// Copies `text` and its terminating zero into a fixed field of the lending
// record, zero-filling the rest; a text that does not fit is refused.
template <std::size_t N>
void copyField(std::string_view text, char (&field)[N]) {
  if (text.size() + 1 > N) {
    throw h8Reject(V2BrokerError(Code::invalidRequest), "V2CarrierRendezvous_handoffRetainedFD_11");
  }
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

// fstat fails on a closed descriptor, and the type test matters because send and shutdown are
// later used on the channel and fail on anything but a socket.
bool isOpenSocket(const UniqueFd& channel) {
  struct stat status {};
  return channel.valid() && ::fstat(channel.get(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

V2CarrierRendezvousRegistry::V2CarrierRendezvousRegistry(std::shared_ptr<V2BrokerCore> core)
    : core_(std::move(core)) {
  // The core is needed from the first call on, as its state queue guards this object's state.
  if (!core_) throw V2BrokerError(Code::invalidRequest);
}

V2CarrierRendezvousRegistry::~V2CarrierRendezvousRegistry() { releaseRegistered(); }

void V2CarrierRendezvousRegistry::requireOnStateQueue(std::string_view member) const {
  core_->stateQueue()->requireCurrent("V2CarrierRendezvousRegistry." + std::string(member));
}

// A writer fits until a writer has been sealed, completed or cancelled. A verifier needs a sealed
// writer and the enabled flag, and no cancelled verifier before it. An unknown role fits no state.
// So after a completed writer, "verify" is still refused until
// enableVerifierAfterDurableWriterRelease has run.
bool V2CarrierRendezvousRegistry::roleFitsState(std::string_view role) const {
  if (role == roleWrite) return !sealedWriter_ && !sealedCancelledWriter_;
  if (role == roleVerify) return verifierEligible_ && sealedWriter_ && !sealedCancelledVerifier_;
  return false;
}

// The checks and both caller-supplied steps run before admit, which is what stores the
// registration. A throw from any of them leaves the registry as it was, and the channel, which is
// owned by the parameter, is closed.
V2CarrierRendezvousRegistry::Registration V2CarrierRendezvousRegistry::registerCarrier(
    const Json& request, UniqueFd channel, const V2CarrierPeerFacts& peer,
    const RegistrationSteps& steps) {
  requireOnStateQueue("registerCarrier");
  const auto invalid = [] { return V2BrokerError(Code::invalidRequest); };
  if (registered_) throw invalid();
  static constexpr std::array keys = {"schema",          "operation_uuid", "broker_session_uuid",
                                      "target_digest",   "target_generation",
                                      "profile_digest",  "manifest_digest", "role"};
  // The eight names differ, so the equal count together with the presence test below rules out
  // extra keys.
  if (!request.is_object() || request.size() != keys.size()) throw invalid();
  for (const char* key : keys) {
    if (!request.contains(key)) throw invalid();
  }
  const Json& schema = request.at("schema");
  if (!schema.is_number_integer() || readStrictUnsigned(schema) != 1u) throw invalid();
  auto uuidOf = [&](const char* key) {
    const Json& value = request.at(key);
    const auto uuid = value.is_string() ? Uuid::parse(value.get_ref<const std::string&>())
                                        : std::nullopt;
    if (!uuid) throw V2BrokerError(Code::invalidRequest);
    return *uuid;
  };
  const Uuid operation = uuidOf("operation_uuid");
  const Uuid session = uuidOf("broker_session_uuid");
  auto textOf = [&](const char* key) {
    const Json& value = request.at(key);
    if (!value.is_string()) throw V2BrokerError(Code::invalidRequest);
    return value.get<std::string>();
  };
  const V2CarrierOperationBinding binding{operation,
                                          session,
                                          textOf("target_digest"),
                                          textOf("target_generation"),
                                          textOf("profile_digest"),
                                          textOf("manifest_digest")};
  const std::string role = textOf("role");
  // The role in the request must match the one the peer was admitted for; a peer without an
  // admitted role is refused. A carrier admitted to verify cannot register as the writer by asking
  // for it.
  if (!peer.admittedRole || *peer.admittedRole != role) throw invalid();
  if (!roleFitsState(role)) throw invalid();
  // A retired operation is refused for good, even though its proofs have been cleared and the
  // state would otherwise fit a new writer.
  if (retiredOperations_.contains(operation)) throw V2BrokerError(Code::replay);
  // Both steps are tested before the first one is called, so a half-configured caller fails before
  // the peer gate has run.
  if (!steps.checkPeerGate || !steps.sourceRuntimePlan) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  steps.checkPeerGate(binding, peer);
  // The plan is obtained before admit: if it fails, no registration is left behind to block the
  // next carrier.
  SourceRuntimePlan plan = steps.sourceRuntimePlan(operation, session);
  const Uuid nonce = admit(binding, peer, role, std::move(channel));
  if (role == roleVerify && steps.verifierEnrolled) {
    // The callback is queued and not called here, so it runs after this method has returned on the
    // serial queue and finds the verifier registered. The weak pointer lets the registry go in the
    // meantime, in which case the callback is dropped.
    core_->stateQueue()->async([weak = weak_from_this(), enrolled = steps.verifierEnrolled] {
      if (const auto registry = weak.lock()) enrolled(registry);
    });
  }
  return {nonce, std::move(plan)};
}

// Repeats the state and replay checks of registerCarrier, since the caller's steps ran in between.
// The role check must come before the pid comparison: for a verifier it guarantees that
// sealedWriter_ is set.
Uuid V2CarrierRendezvousRegistry::admit(const V2CarrierOperationBinding& binding,
                                        const V2CarrierPeerFacts& peer, std::string_view role,
                                        UniqueFd channel) {
  requireOnStateQueue("admit");
  if (registered_ || !roleFitsState(role)) throw V2BrokerError(Code::invalidRequest);
  if (retiredOperations_.contains(binding.operationUUID)) throw V2BrokerError(Code::replay);
  // The verifier must be another process than the one that wrote.
  if (role == roleVerify && sealedWriter_->pid() == peer.pid) throw V2BrokerError(Code::replay);
  if (!isOpenSocket(channel)) throw V2BrokerError(Code::invalidRequest);

  v2_peer_exit_watch* exitWatch = nullptr;
  // The watch is made before the registration is stored, because the later steps judge the carrier
  // by it. If it cannot be made, nothing is stored.
  if (v2_peer_exit_watch_create(peer.pid, &exitWatch) != V2_EXIT_WATCH_CREATED ||
      exitWatch == nullptr) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  // The nonce names this registration: it goes into the lending record, the transcript's frame and
  // the proof, and a writer and verifier with equal nonces are refused.
  const Uuid nonce = Uuid::random();
  registered_.emplace(Registered{.binding = binding,
                                 .peer = peer,
                                 .nonce = nonce,
                                 .role = std::string(role),
                                 .channel = std::move(channel),
                                 .exitWatch = exitWatch});
  return nonce;
}

// Gives the pid while the descriptor can still be lent: the registration is unspent, connected,
// equal in role and binding, and its process is seen alive. The watch is polled last, after the
// cheaper tests. A watch that reports an error counts as unusable.
std::int32_t V2CarrierRendezvousRegistry::registeredPeerPID(
    const V2CarrierOperationBinding& binding, std::string_view role) const {
  requireOnStateQueue("registeredPeerPID");
  const bool usable = registered_ && !registered_->spent && registered_->connectionValid &&
                      registered_->role == role && registered_->binding == binding &&
                      v2_peer_exit_watch_poll(registered_->exitWatch) == V2_EXIT_WATCH_ALIVE;
  if (!usable) {
    throw h8Reject(V2BrokerError(Code::replay), "V2CarrierRendezvous_registeredPeerPID_14");
  }
  return registered_->peer.pid;
}

// An error of the watch answers false, the same as a living process; this reports observed exits
// alone.
bool V2CarrierRendezvousRegistry::peerExitObserved() const {
  requireOnStateQueue("peerExitObserved");
  return registered_ && v2_peer_exit_watch_poll(registered_->exitWatch) == V2_EXIT_WATCH_EXITED;
}

// The registration is marked and not released, because sealing needs its transcript and exit watch
// after the connection has ended. A late notice for an earlier carrier's pid changes nothing.
void V2CarrierRendezvousRegistry::invalidatePeer(std::int32_t pid) {
  requireOnStateQueue("invalidatePeer");
  if (registered_ && registered_->peer.pid == pid) registered_->connectionValid = false;
}

const std::shared_ptr<SerialQueue>& V2CarrierRendezvousRegistry::queue() const {
  return core_->stateQueue();
}

void V2CarrierRendezvousRegistry::setProducerContextSource(ProducerContextSource source) {
  requireOnStateQueue("setProducerContextSource");
  producerContextSource_ = std::move(source);
}

// The source is asked anew at each call, so a seal uses the context as it stands at sealing and
// not the one from the handoff.
V2BrokerProducerContext V2CarrierRendezvousRegistry::producerContext(
    const V2CarrierOperationBinding& binding) const {
  if (!producerContextSource_) throw V2BrokerError(Code::productionUnavailable);
  return producerContextSource_(binding);
}

// There is progress to show once the descriptor was lent and a transcript is being captured, and
// while the connection lasts. Before that, after it, or for another operation or session the
// answer is empty.
std::optional<V2GuestVisualProgress> V2CarrierRendezvousRegistry::visualProgress(
    const Uuid& operation, const Uuid& session, std::uint64_t totalBytes) const {
  requireOnStateQueue("visualProgress");
  if (!registered_ || !registered_->connectionValid || !registered_->spent ||
      !(registered_->binding.operationUUID == operation) ||
      !(registered_->binding.brokerSessionUUID == session) || !registered_->transcript) {
    return std::nullopt;
  }
  return registered_->transcript->visualProgress(registered_->role, totalBytes);
}

// Fills a lending record from the registration, sends the descriptor once under a lease and then
// starts capturing what the carrier prints. A carrier that was already lent to, has disconnected
// or is not seen alive is refused with replay.
void V2CarrierRendezvousRegistry::handoffRetainedFD(int fd, std::uint64_t expectedRdev,
                                                    std::uint64_t exactBytes,
                                                    std::uint32_t logicalSector,
                                                    std::string_view role) {
  requireOnStateQueue("handoffRetainedFD");
  if (!registered_ || registered_->role != role || registered_->spent ||
      !registered_->connectionValid ||
      v2_peer_exit_watch_poll(registered_->exitWatch) != V2_EXIT_WATCH_ALIVE) {
    throw h8Reject(V2BrokerError(Code::replay), "V2CarrierRendezvous_handoffRetainedFD_10");
  }
  // Fetched before the registration is spent: if the source throws, the carrier can still be lent
  // to later.
  const V2BrokerProducerContext context = producerContext(registered_->binding);
  h8Note("PRODUCER_CONTEXT_OK");
  // Set before the first step that can fail part way. A failed lease or send is therefore not
  // repeated for this carrier; a second call is refused with replay.
  registered_->spent = true;

  const bool verifier = role == roleVerify;
  v2_user_carrier_fd_binding record{};
  // The memset also clears padding between the members, which the initializer need not do.
  std::memset(&record, 0, sizeof record);
  record.role = verifier ? V2_USER_FD_ROLE_VERIFIER : V2_USER_FD_ROLE_BORROWER;
  const V2CarrierOperationBinding& binding = registered_->binding;
  copyField(binding.operationUUID.lowercase(), record.operation_uuid);
  copyField(binding.targetDigest, record.target_digest);
  copyField(binding.targetGeneration, record.generation_digest);
  copyField(binding.profileDigest, record.profile_digest);
  copyField(binding.manifestDigest, record.manifest_digest);
  copyField(registered_->nonce.lowercase(), record.nonce);
  record.expected_rdev = expectedRdev;
  record.expected_bytes = exactBytes;
  record.logical_sector_bytes = logicalSector;
  // The verifier only reads: it is lent a read-only descriptor.
  record.access = verifier ? V2_USER_FD_ACCESS_READ_ONLY : V2_USER_FD_ACCESS_READ_WRITE;

  h8Note("LEASE_CREATE_BEGIN");
  v2_user_fd_lease* lease = nullptr;
  // The lease is made for the uid and pid recorded at registration, so the descriptor is meant for
  // that process and not for whoever holds the other end of the socket.
  if (v2_user_fd_lease_create(&record, registered_->peer.uid, registered_->peer.pid, &lease) !=
          V2_USER_FD_LEASE_CREATED ||
      lease == nullptr) {
    throw h8Reject(V2BrokerError(Code::productionUnavailable),
                   "V2CarrierRendezvous_handoffRetainedFD_12");
  }
  // Destroys the lease on each way out from here, whether by a throw or after a successful send.
  struct LeaseGuard {
    v2_user_fd_lease** lease;
    ~LeaseGuard() { v2_user_fd_lease_destroy(lease); }
  } guard{&lease};

  // The flags are read for the log alone. On Linux a mode of 0 means read-only and 2 read-write;
  // -1 says that the flags could not be read.
  const int flags = ::fcntl(fd, F_GETFL);
  h8Note("H7_FD_SEND_BEGIN", "expected_uid=" + std::to_string(registered_->peer.uid) +
                                 " expected_pid=" + std::to_string(registered_->peer.pid) +
                                 " mode=" + std::to_string(flags < 0 ? -1 : (flags & O_ACCMODE)));
  if (v2_user_fd_send_once(lease, registered_->channel.get(), fd, V2_USER_FD_DEVICE) !=
      V2_USER_FD_SENT) {
    throw h8Reject(V2BrokerError(Code::productionUnavailable),
                   "V2CarrierRendezvous_handoffRetainedFD_13");
  }
  h8Note("H7_FD_SEND_OK");

  // The frame binds the coming transcript to this operation, carrier and journal position, so that
  // it cannot be taken for the output of another.
  V2TranscriptFrameBinding frame{.operation = binding.operationUUID,
                                 .brokerSession = binding.brokerSessionUUID,
                                 .targetDigest = binding.targetDigest,
                                 .targetGeneration = binding.targetGeneration,
                                 .profileDigest = binding.profileDigest,
                                 .manifestDigest = binding.manifestDigest,
                                 .sourceShareDigest = context.sourceShareDigest,
                                 .producerRole = std::string(role),
                                 .producerNonce = registered_->nonce,
                                 .peerPID = registered_->peer.pid,
                                 .journalSequence = context.journalSequence};
  h8Note("TRANSCRIPT_CREATE_BEGIN");
  // Created after the descriptor went out. The sealing methods demand a transcript, so a handoff
  // that failed earlier leaves a spent registration that cannot be sealed.
  registered_->transcript =
      V2CarrierTranscriptCapture::create(registered_->channel.get(), std::move(frame));
  h8Note("TRANSCRIPT_CREATE_OK");
}

// Checks that a carrier is registered, was lent to and has the given binding; an empty role
// accepts either one. It does not look at the exit watch, so callers must test the exit themselves
// before they rely on the transcript.
const V2CarrierRendezvousRegistry::Registered& V2CarrierRendezvousRegistry::exitedLentCarrier(
    const V2CarrierOperationBinding& binding, std::string_view role) const {
  if (!registered_) outOfOrder();
  if (!role.empty() && registered_->role != role) outOfOrder();
  if (!registered_->spent || !(registered_->binding == binding)) outOfOrder();
  return *registered_;
}

// The identity comes from the registration and not from the caller. `carrier` refers to the
// current registration, so the proof must be built before releaseRegistered destroys it.
std::shared_ptr<const V2SealedCarrierProof> V2CarrierRendezvousRegistry::makeProof(
    const V2BrokerProducerContext& context, const Registered& carrier, std::string transcriptDigest,
    std::string_view role, std::string frameDigest, std::string detailedEvidenceDigest) {
  return std::make_shared<const V2SealedCarrierProof>(
      context, carrier.peer.pid, carrier.peer.uid, carrier.peer.auditSession, carrier.nonce,
      std::move(transcriptDigest), std::string(role), std::move(frameDigest),
      std::move(detailedEvidenceDigest));
}

namespace {

// An error of the watch is not an exit, so a carrier whose end cannot be confirmed is not sealed
// or released on the strength of this test.
bool exited(v2_peer_exit_watch* watch) {
  return v2_peer_exit_watch_poll(watch) == V2_EXIT_WATCH_EXITED;
}

}  // namespace

// Tells why the target failed, if the transcript gives a reason. It changes nothing, so the
// registration is still there for a seal or a teardown afterwards.
std::optional<std::string> V2CarrierRendezvousRegistry::targetFailureReasonAfterObservedExit(
    const V2CarrierOperationBinding& binding) const {
  requireOnStateQueue("targetFailureReasonAfterObservedExit");
  const Registered& carrier = exitedLentCarrier(binding, "");
  if (!exited(carrier.exitWatch) || !carrier.transcript) outOfOrder();
  const std::string serial = v2TargetSerial(binding.operationUUID);
  // A verifier that passed by its own reckoning but read back other contents
  // than the writer recorded found this target's mismatch all the same.
  if (carrier.role == roleVerify && sealedCopyHashes_) {
    bool pass = false;
    try {
      // Called for whether it throws, as the returned digest is not used. A normal return means
      // that the verifier reported success.
      carrier.transcript->verifierResult(binding.operationUUID, serial, binding.profileDigest,
                                         binding.manifestDigest);
      pass = true;
    } catch (const std::exception&) {
      // A verifier that failed by its own reckoning is no mismatch case.
    }
    // The comparison is made for a verifier that reported success. One that reported a failure
    // keeps its own reason, taken from the transcript below.
    if (pass && V2DetailedVerifierTranscript::readBackDiffers(carrier.transcript->completedBytes(),
                                                              *sealedCopyHashes_)) {
      return std::string(kTargetVerifyMismatch);
    }
  }
  return carrier.transcript->targetFailureReason(carrier.role, binding.operationUUID, serial,
                                                 binding.profileDigest, binding.manifestDigest);
}

// Turns the output of a writer that has exited into the proof a verifier depends on. The
// transcript is parsed before any member changes, so a transcript that is refused leaves the
// registration and the seals as they were.
std::shared_ptr<const V2SealedCarrierProof> V2CarrierRendezvousRegistry::sealWriterAfterObservedExit(
    const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("sealWriterAfterObservedExit");
  const Registered& carrier = exitedLentCarrier(binding, roleWrite);
  if (!exited(carrier.exitWatch) || !carrier.transcript) outOfOrder();
  const V2BrokerProducerContext context = producerContext(binding);
  const std::string serial = v2TargetSerial(binding.operationUUID);
  // A profile ID is passed for comparison when the context has one; an empty one is passed as
  // absent and not as an empty text. The view points into `context`, which outlives the call.
  const std::string digest = carrier.transcript->writerResult(
      binding.operationUUID, serial, binding.profileDigest, binding.manifestDigest,
      context.brokerBinding.profileID.empty()
          ? std::nullopt
          : std::optional<std::string_view>(context.brokerBinding.profileID));
  const V2BrokerTranscriptFrame frame = carrier.transcript->brokerFrame();
  auto proof = makeProof(context, carrier, digest, V2SealedCarrierProof::roleWrite,
                         frame.frameDigest);
  // Without a qualified manifest the plan is empty bytes, and the transcript code decides what
  // hashes it can still give.
  const Bytes plan = context.qualifiedManifest ? context.qualifiedManifest->inspection().canonicalBytes
                                               : Bytes();
  auto hashes = carrier.transcript->sealedCopyHashes(plan, binding.operationUUID, serial,
                                                     binding.profileDigest, binding.manifestDigest);
  // Stored before publishWriterDigests, which reads the member. The document is published before
  // sealedWriter_ is set, and no verifier can be enabled without that proof, so publication has
  // been tried before a verifier starts.
  sealedCopyHashes_ = std::move(hashes);
  publishWriterDigests(context, binding);
  sealedWriter_ = proof;
  // Ends the life of `carrier`, which must not be used below this line. It also frees the place
  // for the verifier.
  releaseRegistered();
  return proof;
}

// The map gives the paths in sorted order and the canonical form fixes the layout, so equal hashes
// give equal bytes. The operation and the manifest digest tie the document to one write.
std::string V2CarrierRendezvousRegistry::writerDigestsDocument(const Uuid& operation, std::string_view manifestDigest,
                                                              const std::map<std::string, std::string>& hashes) {
  Json files = Json::object();
  for (const auto& [path, digest] : hashes) files[path] = digest;
  const Json document{{"schema", std::string(writerDigestsSchema)},
                      {"operation_uuid", operation.lowercase()},
                      {"manifest_sha256", std::string(manifestDigest)},
                      {"files", std::move(files)}};
  return canonicalJson(document, CanonicalForm::frozenManifest);
}

// The verifier compares what it reads back with the digests the writer
// recorded; a manifest frozen without file digests gives it nothing else.
// Without this document the broker's own comparison still stands, so a
// failed publication is logged and the operation goes on.
void V2CarrierRendezvousRegistry::publishWriterDigests(const V2BrokerProducerContext& context,
                                                       const V2CarrierOperationBinding& binding) const {
  // With no recorded hashes there is nothing to publish, and this passes without a log line.
  if (!sealedCopyHashes_) return;
  try {
    publishControlFile(context.source, std::string(writerDigestsName),
                       writerDigestsDocument(binding.operationUUID, binding.manifestDigest, *sealedCopyHashes_));
  } catch (const V2BrokerError& error) {
    // This handler comes before the general one because detail() exists on the broker's own error,
    // and the log would otherwise lose it.
    h8Note("WRITER_DIGESTS_UNPUBLISHED", "operation=" + binding.operationUUID.lowercase() + " error=" + error.what() +
                                             (error.detail().empty() ? "" : " detail=" + error.detail()));
  } catch (const std::exception& error) {
    h8Note("WRITER_DIGESTS_UNPUBLISHED",
           "operation=" + binding.operationUUID.lowercase() + " error=" + error.what());
  }
}

// Seals a writer that stopped on request. sealedWriter_ stays empty, so no verifier can register
// after it, and the cancelled seal keeps a second writer out as well. No copy hashes are recorded.
std::shared_ptr<const V2SealedCarrierProof>
V2CarrierRendezvousRegistry::sealCancelledWriterAfterObservedExit(
    const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("sealCancelledWriterAfterObservedExit");
  const Registered& carrier = exitedLentCarrier(binding, roleWrite);
  if (sealedWriter_ || sealedCancelledWriter_) outOfOrder();
  if (!exited(carrier.exitWatch) || !carrier.transcript) outOfOrder();
  const V2BrokerProducerContext context = producerContext(binding);
  // Throws if the transcript does not bear out a cancelled write; the registration then stays for
  // another judgement.
  const std::string digest = carrier.transcript->cancelledWriterResult(
      binding.operationUUID, v2TargetSerial(binding.operationUUID), binding.profileDigest,
      binding.manifestDigest);
  const V2BrokerTranscriptFrame frame = carrier.transcript->brokerFrame();
  auto proof = makeProof(context, carrier, digest, V2SealedCarrierProof::roleCancelledWrite,
                         frame.frameDigest);
  sealedCancelledWriter_ = proof;
  releaseRegistered();
  return proof;
}

// Judges the verifier's transcript twice, by its result and in detail against the manifest and the
// writer's hashes, and seals it if both agree. The writer's proof must belong to the same
// operation.
std::shared_ptr<const V2SealedCarrierProof>
V2CarrierRendezvousRegistry::sealVerifierAfterObservedExit(const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("sealVerifierAfterObservedExit");
  const Registered& carrier = exitedLentCarrier(binding, roleVerify);
  if (!sealedWriter_ || !(sealedWriter_->operation() == binding.operationUUID)) outOfOrder();
  // Two proofs from one process or one registration would show no independent reading. The pid was
  // compared at admission too; the nonce is compared here.
  if (carrier.peer.pid == sealedWriter_->pid() || carrier.nonce == sealedWriter_->nonce()) {
    outOfOrder();
  }
  if (!exited(carrier.exitWatch) || !carrier.transcript) outOfOrder();
  const std::string serial = v2TargetSerial(binding.operationUUID);
  const std::string digest = carrier.transcript->verifierResult(
      binding.operationUUID, serial, binding.profileDigest, binding.manifestDigest);
  const V2BrokerProducerContext context = producerContext(binding);
  const V2BrokerTranscriptFrame frame = carrier.transcript->brokerFrame();
  // The detailed judgement needs a manifest to compare with, so its absence is refused and not
  // skipped.
  if (!context.qualifiedManifest) throw V2BrokerError(Code::bindingDrift);
  const V2DetailedVerifierObservation observation = carrier.transcript->detailedVerifierResult(
      *context.qualifiedManifest, context.brokerBinding, serial, sealedCopyHashes_);
  // Both readings must rest on the same transcript, and the detailed one on the manifest of the
  // present context. A difference means that the binding moved between them.
  if (observation.transcriptDigest != digest ||
      observation.manifestDigest != context.qualifiedManifest->inspection().digest) {
    throw V2BrokerError(Code::bindingDrift);
  }
  auto proof = makeProof(context, carrier, digest, V2SealedCarrierProof::roleVerify,
                         frame.frameDigest, observation.evidenceDigest);
  sealedVerifier_ = proof;
  releaseRegistered();
  // Closes the verifier step: another verifier no longer fits the state, and the host return
  // methods demand that the flag is down.
  verifierEligible_ = false;
  return proof;
}

// Seals a verifier that was told to stop. The request must have gone out first: one that ended by
// itself before any stop byte was sent cannot be sealed as cancelled and has to be judged by its
// normal result.
std::shared_ptr<const V2SealedCarrierProof>
V2CarrierRendezvousRegistry::sealCancelledVerifierAfterObservedExit(
    const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("sealCancelledVerifierAfterObservedExit");
  if (!verifierStopRequested_) outOfOrder();
  const Registered& carrier = exitedLentCarrier(binding, roleVerify);
  if (sealedVerifier_ || sealedCancelledVerifier_) outOfOrder();
  if (!sealedWriter_ || !(sealedWriter_->operation() == binding.operationUUID)) outOfOrder();
  if (carrier.peer.pid == sealedWriter_->pid() || carrier.nonce == sealedWriter_->nonce()) {
    outOfOrder();
  }
  if (!exited(carrier.exitWatch) || !carrier.transcript) outOfOrder();
  // A cancelled reading proves no contents, so no detailed evidence is computed and the proof
  // carries none.
  const std::string digest = carrier.transcript->cancelledReadOnlyResult(
      binding.operationUUID, binding.profileDigest, binding.manifestDigest);
  const V2BrokerProducerContext context = producerContext(binding);
  const V2BrokerTranscriptFrame frame = carrier.transcript->brokerFrame();
  auto proof = makeProof(context, carrier, digest, V2SealedCarrierProof::roleCancelledVerify,
                         frame.frameDigest);
  sealedCancelledVerifier_ = proof;
  releaseRegistered();
  verifierEligible_ = false;
  return proof;
}

// Returns a reference to the member, not a copy: it lasts as long as the registry and shows the
// new value after a later writer is sealed.
const std::optional<std::map<std::string, std::string>>&
V2CarrierRendezvousRegistry::sealedCopyHashes() const {
  requireOnStateQueue("sealedCopyHashes");
  return sealedCopyHashes_;
}

// Raises the flag that roleFitsState asks for. The writer's seal must belong to this operation and
// its registration must be gone. A second call is refused with replay, as the step is open
// already.
void V2CarrierRendezvousRegistry::enableVerifierAfterDurableWriterRelease(const Uuid& operation) {
  requireOnStateQueue("enableVerifierAfterDurableWriterRelease");
  if (!sealedWriter_ || !(sealedWriter_->operation() == operation) || registered_ ||
      verifierEligible_) {
    throw V2BrokerError(Code::replay);
  }
  verifierEligible_ = true;
}

// Clears away a verifier that has registered but was lent nothing. True means that none is left;
// false means that its process still runs and the caller has to ask again. A verifier that already
// holds the descriptor is refused here and is stopped through requestVerifierReadOnlyStop.
bool V2CarrierRendezvousRegistry::drainUnstartedVerifierForCancel(const Uuid& operation) {
  requireOnStateQueue("drainUnstartedVerifierForCancel");
  if (!sealedWriter_ || !(sealedWriter_->operation() == operation)) outOfOrder();
  if (!registered_) return true;
  if (!(registered_->binding.operationUUID == operation) || registered_->role != roleVerify ||
      registered_->spent) {
    outOfOrder();
  }
  ::shutdown(registered_->channel.get(), SHUT_WR);
  if (exited(registered_->exitWatch)) {
    releaseRegistered();
    return true;
  }
  return false;
}

// Turns a completed write into a cancelled one when the user stops before a verifier ran. The new
// proof keeps the writer's identity, nonce and digests and changes the role, so it can still be
// traced to the real transcript.
std::shared_ptr<const V2SealedCarrierProof>
V2CarrierRendezvousRegistry::cancelCompletedWriterBeforeVerifier(
    const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("cancelCompletedWriterBeforeVerifier");
  if (registered_ || !sealedWriter_ || !(sealedWriter_->context().binding == binding) ||
      sealedWriter_->role() != V2SealedCarrierProof::roleWrite || sealedVerifier_ ||
      sealedCancelledVerifier_ || sealedCancelledWriter_) {
    outOfOrder();
  }
  const V2SealedCarrierProof& writer = *sealedWriter_;
  auto proof = std::make_shared<const V2SealedCarrierProof>(
      writer.context(), writer.pid(), writer.uid(), writer.auditSession(), writer.nonce(),
      writer.transcriptDigest(), std::string(V2SealedCarrierProof::roleCancelledWriteAfterComplete),
      writer.frameDigest(), "");
  // The new proof is complete before this reset, because `writer` refers to the object released
  // here. Moving the seal also matters to cancelledHostReturnProducerProof, which refuses while
  // sealedWriter_ is set.
  sealedWriter_.reset();
  sealedCancelledWriter_ = proof;
  verifierEligible_ = false;
  return proof;
}

// Names the role of a carrier that still runs and is connected. Nothing registered or an observed
// exit gives an empty answer.
std::optional<std::string> V2CarrierRendezvousRegistry::abandonedCycleRole(
    const V2CarrierOperationBinding& binding) const {
  requireOnStateQueue("abandonedCycleRole");
  if (!registered_) return std::nullopt;
  if (!(registered_->binding == binding)) throw V2BrokerError(Code::bindingDrift);
  const std::int32_t poll = v2_peer_exit_watch_poll(registered_->exitWatch);
  if (poll == V2_EXIT_WATCH_EXITED) return std::nullopt;
  if (poll == V2_EXIT_WATCH_ALIVE && registered_->connectionValid) return registered_->role;
  // What remains is unclear: the watch reports an error, or the process lives on without its
  // connection. That is refused and not reported as either running or gone.
  throw V2BrokerError(Code::productionUnavailable);
}

// Asks a verifier that was lent the descriptor to stop, by one byte on its channel. Repeating the
// request after a successful one sends no second byte.
void V2CarrierRendezvousRegistry::requestVerifierReadOnlyStop(
    const V2CarrierOperationBinding& binding) {
  requireOnStateQueue("requestVerifierReadOnlyStop");
  if (!registered_ || registered_->role != roleVerify || !registered_->spent ||
      !(registered_->binding == binding)) {
    outOfOrder();
  }
  if (verifierStopRequested_) return;
  // A verifier whose session has already ended reads nothing more: there is
  // nothing to stop, and its exit is judged by what it printed.
  if (!registered_->connectionValid) return;
  const char byte = stopByte;
  // MSG_DONTWAIT keeps a full socket from blocking the state queue, and MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that could end the broker.
  if (::send(registered_->channel.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  // Set after the byte has gone out, so a failed send can be repeated and does not allow a
  // cancelled seal.
  verifierStopRequested_ = true;
}

// Hands out the writer's and verifier's proofs once the cycle is closed: no carrier registered,
// the verifier step shut, the operation not retired. Nothing is cleared, so the pair can be asked
// for again until teardown.
V2CarrierRendezvousRegistry::ProofPair V2CarrierRendezvousRegistry::successHostReturnProducerProof(
    const Uuid& operation) const {
  requireOnStateQueue("successHostReturnProducerProof");
  if (registered_ || verifierEligible_ || retiredOperations_.contains(operation)) outOfOrder();
  if (!sealedWriter_ || !sealedVerifier_) outOfOrder();
  const auto& w = *sealedWriter_;
  const auto& v = *sealedVerifier_;
  if (!(w.operation() == operation) || !(v.operation() == operation)) outOfOrder();
  if (w.role() != V2SealedCarrierProof::roleWrite || v.role() != V2SealedCarrierProof::roleVerify) {
    outOfOrder();
  }
  if (w.pid() == v.pid() || w.nonce() == v.nonce()) outOfOrder();
  // The proofs were sealed at different times, each with the context of its moment. Unequal
  // bindings mean that they do not describe the same target and plan.
  if (!(w.context().brokerBinding == v.context().brokerBinding) ||
      !(w.context().binding == v.context().binding)) {
    outOfOrder();
  }
  // The writer's proof carries no detailed evidence and the verifier's carries 64 characters of
  // it, so proofs in swapped places would fail here too.
  if (!w.detailedEvidenceDigest().empty() || v.detailedEvidenceDigest().size() != 64) outOfOrder();
  return {sealedWriter_, sealedVerifier_};
}

// Covers both ways a write ends as cancelled: stopped while it ran, or completed and then
// cancelled before a verifier. A writer or verifier that is still sealed as complete contradicts
// that and is refused.
std::shared_ptr<const V2SealedCarrierProof>
V2CarrierRendezvousRegistry::cancelledHostReturnProducerProof(const Uuid& operation) const {
  requireOnStateQueue("cancelledHostReturnProducerProof");
  if (registered_ || verifierEligible_ || retiredOperations_.contains(operation)) outOfOrder();
  if (sealedWriter_ || sealedVerifier_) outOfOrder();
  if (!sealedCancelledWriter_ || !(sealedCancelledWriter_->operation() == operation)) outOfOrder();
  const std::string& role = sealedCancelledWriter_->role();
  if (role != V2SealedCarrierProof::roleCancelledWrite &&
      role != V2SealedCarrierProof::roleCancelledWriteAfterComplete) {
    outOfOrder();
  }
  if (!sealedCancelledWriter_->detailedEvidenceDigest().empty()) outOfOrder();
  return sealedCancelledWriter_;
}

// The write is complete here and the reading was stopped, so the pair holds a full writer's proof
// and a cancelled verifier's. A completed verifier's proof rules this outcome out.
V2CarrierRendezvousRegistry::ProofPair V2CarrierRendezvousRegistry::cancelledVerifierHostReturnProof(
    const Uuid& operation) const {
  requireOnStateQueue("cancelledVerifierHostReturnProof");
  if (registered_ || verifierEligible_ || retiredOperations_.contains(operation)) outOfOrder();
  if (!sealedWriter_ || !sealedCancelledVerifier_ || sealedVerifier_) outOfOrder();
  const auto& w = *sealedWriter_;
  const auto& x = *sealedCancelledVerifier_;
  if (!(w.operation() == operation) || !(x.operation() == operation)) outOfOrder();
  if (w.role() != V2SealedCarrierProof::roleWrite ||
      x.role() != V2SealedCarrierProof::roleCancelledVerify) {
    outOfOrder();
  }
  if (w.pid() == x.pid() || w.nonce() == x.nonce()) outOfOrder();
  if (!(w.context().binding == x.context().binding) ||
      !(w.context().brokerBinding == x.context().brokerBinding)) {
    outOfOrder();
  }
  if (!x.detailedEvidenceDigest().empty()) outOfOrder();
  return {sealedWriter_, sealedCancelledVerifier_};
}

// True when nothing of the operation can still be running: it is retired, no carrier is
// registered, or its carrier's exit was observed. A registered carrier of another operation gives
// false, as does a watch that cannot tell.
bool V2CarrierRendezvousRegistry::canTeardown(const Uuid& operation) const {
  requireOnStateQueue("canTeardown");
  if (retiredOperations_.contains(operation)) return true;
  if (!registered_) return true;
  if (registered_->binding.operationUUID == operation) return exited(registered_->exitWatch);
  return false;
}

// Ends an operation for good. Repeating the call for a retired operation does nothing, so a caller
// may retry after an interruption.
void V2CarrierRendezvousRegistry::teardownAfterObservedExit(const Uuid& operation) {
  requireOnStateQueue("teardownAfterObservedExit");
  if (retiredOperations_.contains(operation)) return;
  if (!registered_) {
    // Without a registration the proofs tell whose cycle this is. Checking the writer's is enough,
    // because a verifier is sealed for the same operation as the sealed writer.
    if ((sealedWriter_ && !(sealedWriter_->operation() == operation)) ||
        (sealedCancelledWriter_ && !(sealedCancelledWriter_->operation() == operation))) {
      throw V2BrokerError(Code::bindingDrift);
    }
  } else {
    // The process must be seen gone before its registration is dropped, since a living carrier may
    // still hold the lent descriptor.
    if (!canTeardown(operation) || !(registered_->binding.operationUUID == operation)) {
      throw V2BrokerError(Code::productionUnavailable);
    }
    releaseRegistered();
  }
  // Clearing the seals and flags lets another operation register its writer. The retired set keeps
  // what must outlast them, so that a late request for this operation is answered as a replay.
  sealedWriter_.reset();
  sealedCancelledWriter_.reset();
  sealedCancelledVerifier_.reset();
  verifierStopRequested_ = false;
  sealedVerifier_.reset();
  verifierEligible_ = false;
  retiredOperations_.insert(operation);
}

void V2CarrierRendezvousRegistry::releaseRegistered() {
  if (!registered_) return;
  // The capture never owns the channel; it goes first, so nothing reads a
  // closed descriptor.
  if (registered_->transcript) registered_->transcript->stopReading();
  registered_->transcript.reset();
  registered_->channel.reset();
  // The watch is held by a plain pointer, so it is destroyed by hand before the registration that
  // holds the pointer goes.
  v2_peer_exit_watch_destroy(&registered_->exitWatch);
  registered_.reset();
}

}  // namespace morve
