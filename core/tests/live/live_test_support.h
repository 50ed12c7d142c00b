// A live write's surroundings for the lifetime's tests: a USB stick "sdb"
// described in a fixture sysfs tree over a real loop device, its device node
// under a temporary system root, the authorization service that minted the
// client's form for it, a slot core whose bound operation is the stick's, and
// stand-in carrier processes that receive the lent descriptor over a socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/broker/runtime_enable.h"
#include "core/model/broker_error.h"
#include "core/broker/live_carrier_registry.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/live/live_driver.h"
#include "core/live/live_lifetime.h"
#include "core/live/live_services.h"
#include "core/native/testing/descriptor_peer.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/model/pinned_digests.h"
#include "core/target/target_token.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "core/tests/rendezvous/test_carrier.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"

namespace morve::live_test {

namespace fs = std::filesystem;
using core_test::CoreHarness;
using testing::FakeUsbDisk;
using testing::LoopDevice;
using testing::TemporarySystemRoot;
using Stage = V2BrokerLiveLifetime::Stage;

// A carrier process: it receives one descriptor over its channel, keeps it
// until told to finish and then exits with 0 (3 when nothing came). Forked
// before the target is touched, so it inherits no copy of it.
class StandInCarrier {
 public:
  StandInCarrier() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ends[0]);
      run(ends[1]);
    }
    ::close(ends[1]);
    channel_ = UniqueFd(ends[0]);
  }
  ~StandInCarrier() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  StandInCarrier(const StandInCarrier&) = delete;
  StandInCarrier& operator=(const StandInCarrier&) = delete;

  pid_t pid() const { return pid_; }
  bool exited() const { return reaped_; }
  int status() const { return status_; }

  // One descriptor and one byte, as the registry lends it.
  void lend(int fd) const {
    if (!testing::sendDescriptor(channel_.get(), fd, 'D')) {
      throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
    }
  }

  // Lets the carrier close what it holds and exit; waits for it.
  void finish() {
    const char byte = 'F';
    (void)::send(channel_.get(), &byte, 1, MSG_NOSIGNAL);
    reap();
  }

  void crash() {
    ::kill(pid_, SIGKILL);
    reap();
  }

  // Reaps the carrier once something else has ended it; true when it has
  // ended. (A broker is never a carrier's parent; the test is.)
  bool reapIfEnded() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    reaped_ = true;
    return true;
  }

 private:
  [[noreturn]] static void run(int channel) {
    std::uint8_t byte = 0;
    UniqueFd received[1];
    if (receivePassedDescriptors(channel, std::span(&byte, 1), received, 0).descriptorCount != 1) ::_exit(3);
    (void)::read(channel, &byte, 1);
    received[0].reset();
    ::_exit(0);
  }

  void reap() {
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

  pid_t pid_ = -1;
  UniqueFd channel_;
  bool reaped_ = false;
  int status_ = 0;
};

// The core's producer context and the source producer's reports, as the
// core gives them once the source was qualified; the reports are handed in
// by the test.
class StandInEvidence : public V2LiveSourceEvidence {
 public:
  StandInEvidence(CoreHarness& harness, std::shared_ptr<V2BrokerQualifiedFrozenManifest> manifest)
      : harness_(harness), manifest_(std::move(manifest)) {}

  std::optional<V2BrokerSourceAfterObservation> sourceAfter;
  std::optional<V2BrokerSourceAfterObservation> hostReturnSource;

  V2BrokerProducerContext producerContext(const V2CarrierOperationBinding& binding) override {
    const V2BrokerCore::Session& session = *core_test::stateOf(*harness_.core()).active;
    V2BrokerProducerContext context;
    context.binding = binding;
    context.brokerBinding = session.binding;
    context.sourceShareDigest = session.binding.sourceShareDigest;
    context.coordinatorNonce = manifest_->coordinatorNonce();
    context.journalDigest = session.effectAnchor->ledgerDigest();
    context.journalSequence = session.effectAnchor->sequence();
    context.qualifiedManifest = manifest_;
    return context;
  }
  std::optional<V2BrokerSourceAfterObservation> consumeDelegatedSourceAfter(
      const Uuid&, const Uuid&, std::uint64_t) override {
    return std::exchange(sourceAfter, std::nullopt);
  }
  std::optional<V2BrokerSourceAfterObservation> consumeDelegatedHostReturnSource(
      const Uuid&, const Uuid&, std::uint64_t) override {
    return std::exchange(hostReturnSource, std::nullopt);
  }

  // An after-run observation of the qualified source.
  V2BrokerSourceAfterObservation observation(char fill) const {
    const V2BrokerBinding& binding = harness_.binding();
    return {.operation = binding.operationUUID,
            .sourceAnchorDigest = manifest_->sourceAnchor().digest,
            .manifestDigest = binding.manifestDigest,
            .sourceShareDigest = binding.sourceShareDigest,
            .journalSequence = 1,
            .observationDigest = core_test::digestOf(fill),
            .excludedContentChurnPathHex = {}};
  }

 private:
  CoreHarness& harness_;
  std::shared_ptr<V2BrokerQualifiedFrozenManifest> manifest_;
};

// A monotonic clock that moves on by `step` seconds at every reading. Read
// on the state queue, moved on by the test: under a lock.
class SteppingClock : public V2LiveClock {
 public:
  explicit SteppingClock(double step) : step_(step) {}
  double monotonicSeconds() const override {
    const std::lock_guard lock(mutex_);
    return seconds_ += step_;
  }
  std::chrono::system_clock::time_point now() const override {
    const std::lock_guard lock(mutex_);
    if (failingReadings_ > 0) {
      --failingReadings_;
      throw std::runtime_error("the wall clock cannot be read");
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(1.0e9 + seconds_)));
  }
  void advance(double seconds) {
    const std::lock_guard lock(mutex_);
    seconds_ += seconds;
  }
  void setStep(double step) {
    const std::lock_guard lock(mutex_);
    step_ = step;
  }
  // The next `count` wall-clock readings throw an error that is not the
  // broker's own.
  void failWallClockReadings(int count) {
    const std::lock_guard lock(mutex_);
    failingReadings_ = count;
  }
  int failingWallClockReadings() const {
    const std::lock_guard lock(mutex_);
    return failingReadings_;
  }

 private:
  mutable std::mutex mutex_;
  double step_;
  mutable double seconds_ = 1000;
  mutable int failingReadings_ = 0;
};

// The carrier registry with one writer and one verifier, each registered
// in turn, lent once and sealed after its exit, as the rendezvous registry
// does it.
class StandInRegistry : public V2LiveCarrierRegistry {
 public:
  StandInRegistry(StandInCarrier& writer, StandInCarrier& verifier,
                  V2CarrierOperationBinding binding)
      : writer_(writer), verifier_(verifier), binding_(std::move(binding)) {}

  std::shared_ptr<StandInEvidence> evidence;
  int handoffs = 0;
  int teardowns = 0;
  bool writerRegistered = true;
  bool verifierRegistered = false;
  bool writerAcknowledgesCancel = false;
  int verifierStopRequests = 0;
  // The target's own fault the writer's run reported: the writer then
  // leaves no proof, and the registry names this reason. Nothing by default.
  std::optional<std::string> targetFailureReason;
  // The access mode of the descriptor the verifier was lent.
  int verifierAccessMode = -1;

  std::int32_t registeredPeerPID(const V2CarrierOperationBinding& binding,
                                 std::string_view role) const override {
    const StandInCarrier* carrier = current(role);
    if (carrier == nullptr || !(binding == binding_) || carrier->exited()) {
      throw V2BrokerError(V2BrokerErrorCode::replay);
    }
    return carrier->pid();
  }
  std::optional<V2GuestVisualProgress> visualProgress(const Uuid&, const Uuid&, std::uint64_t) const override {
    return std::nullopt;
  }
  void handoffRetainedFD(int fd, std::uint64_t, std::uint64_t, std::uint32_t,
                         std::string_view role) override {
    StandInCarrier* carrier = current(role);
    if (carrier == nullptr) throw V2BrokerError(V2BrokerErrorCode::replay);
    if (role == "verify") {
      const int flags = ::fcntl(fd, F_GETFL);
      verifierAccessMode = flags < 0 ? -1 : (flags & O_ACCMODE);
    }
    carrier->lend(fd);
    ++handoffs;
    (role == "write" ? writerServed_ : verifierServed_) = true;
  }
  bool canTeardown(const Uuid&) const override {
    return (!writerServed_ || writer_.exited()) && (!verifierServed_ || verifier_.exited());
  }
  void teardownAfterObservedExit(const Uuid&) override { ++teardowns; }

  Proof sealWriterAfterObservedExit(const V2CarrierOperationBinding& binding) override {
    requireExited(writer_, binding);
    // A writer that failed on its target leaves no proof.
    if (targetFailureReason) throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
    writerProof_ = seal(binding, writer_, V2SealedCarrierProof::roleWrite, "");
    return writerProof_;
  }
  Proof sealCancelledWriterAfterObservedExit(const V2CarrierOperationBinding& binding) override {
    requireExited(writer_, binding);
    if (!writerAcknowledgesCancel) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    cancelledWriterProof_ = seal(binding, writer_, V2SealedCarrierProof::roleCancelledWrite, "");
    return cancelledWriterProof_;
  }
  void enableVerifierAfterDurableWriterRelease(const Uuid&) override {
    if (!writerProof_) throw V2BrokerError(V2BrokerErrorCode::replay);
    verifierEnabled_ = true;
  }
  Proof cancelCompletedWriterBeforeVerifier(const V2CarrierOperationBinding&) override {
    if (!writerProof_ || verifierServed_) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    cancelledWriterProof_ = std::make_shared<const V2SealedCarrierProof>(
        writerProof_->context(), writerProof_->pid(), writerProof_->uid(),
        writerProof_->auditSession(), writerProof_->nonce(), writerProof_->transcriptDigest(),
        std::string(V2SealedCarrierProof::roleCancelledWriteAfterComplete),
        writerProof_->frameDigest());
    writerProof_.reset();
    return cancelledWriterProof_;
  }
  bool drainUnstartedVerifierForCancel(const Uuid&) override { return !verifierServed_; }
  void requestVerifierReadOnlyStop(const V2CarrierOperationBinding&) override {
    ++verifierStopRequests;
  }
  // The carrier that was lent the target and still runs.
  std::optional<std::string> abandonedCycleRole(const V2CarrierOperationBinding& binding) const override {
    if (!(binding == binding_)) throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
    if (writerServed_ && !writer_.exited()) return "write";
    if (verifierServed_ && !verifier_.exited()) return "verify";
    return std::nullopt;
  }
  Proof sealVerifierAfterObservedExit(const V2CarrierOperationBinding& binding) override {
    requireExited(verifier_, binding);
    verifierProof_ = seal(binding, verifier_, V2SealedCarrierProof::roleVerify,
                          core_test::digestOf('2'));
    return verifierProof_;
  }
  Proof sealCancelledVerifierAfterObservedExit(const V2CarrierOperationBinding& binding) override {
    requireExited(verifier_, binding);
    cancelledVerifierProof_ = seal(binding, verifier_, V2SealedCarrierProof::roleCancelledVerify, "");
    return cancelledVerifierProof_;
  }
  std::optional<std::string> targetFailureReasonAfterObservedExit(
      const V2CarrierOperationBinding&) const override {
    return targetFailureReason;
  }
  std::pair<Proof, Proof> successHostReturnProducerProof(const Uuid&) const override {
    if (!writerProof_ || !verifierProof_) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    return {writerProof_, verifierProof_};
  }
  std::pair<Proof, Proof> cancelledVerifierHostReturnProof(const Uuid&) const override {
    if (!writerProof_ || !cancelledVerifierProof_ || verifierProof_) {
      throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    }
    return {writerProof_, cancelledVerifierProof_};
  }
  Proof cancelledHostReturnProducerProof(const Uuid&) const override {
    if (!cancelledWriterProof_ || writerProof_ || verifierProof_) {
      throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
    }
    return cancelledWriterProof_;
  }

  // The verifier registers, as the rendezvous service admits it.
  void registerVerifier() {
    if (!verifierEnabled_) throw V2BrokerError(V2BrokerErrorCode::replay);
    verifierRegistered = true;
  }

 private:
  StandInCarrier* current(std::string_view role) const {
    if (role == "write" && writerRegistered && !writerServed_) return &writer_;
    if (role == "verify" && verifierRegistered && !verifierServed_) return &verifier_;
    return nullptr;
  }
  void requireExited(const StandInCarrier& carrier, const V2CarrierOperationBinding& binding) const {
    if (!carrier.exited() || !(binding == binding_)) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  }
  Proof seal(const V2CarrierOperationBinding& binding, const StandInCarrier& carrier,
             std::string_view role, std::string detailed) {
    return std::make_shared<const V2SealedCarrierProof>(
        evidence->producerContext(binding), carrier.pid(), 501, 100007, Uuid::random(),
        core_test::digestOf('e'), std::string(role), core_test::digestOf('f'), std::move(detailed));
  }

  StandInCarrier& writer_;
  StandInCarrier& verifier_;
  V2CarrierOperationBinding binding_;
  bool writerServed_ = false;
  bool verifierServed_ = false;
  bool verifierEnabled_ = false;
  Proof writerProof_;
  Proof cancelledWriterProof_;
  Proof verifierProof_;
  Proof cancelledVerifierProof_;
};

inline constexpr std::uint64_t kStickBytes = 64ull << 20;

// The user of the client's session, which its carriers run as.
inline constexpr uid_t kClientUser = 501;

// The source side of the bound operation's binding, the same in every
// process of a test.
inline void applySourceDigests(V2BrokerBinding& binding) {
  binding.sourceIdentityDigest = core_test::digestOf('1');
  binding.payloadPolicyDigest = core_test::digestOf('2');
  binding.sourceShareDigest = core_test::digestOf('3');
}

// The stick, the authorization and a core bound to the stick's operation
// with its anchor. Skips (in the constructor's caller) when loop devices
// are missing: check `whyNot` first.
class LiveScene {
 public:
  // The slot's carrier registry: the stand-in that serves the two stand-in
  // carriers, or the rendezvous registry, with which test carriers register
  // and are sealed from their transcripts. Over the rendezvous registry the
  // operation is the one the guest transcripts of the carrier tests name,
  // and the lifetime takes its producer context and the source reports from
  // the core itself.
  enum class Registry { standIn, rendezvous };
  // The write profile the operation is bound to: the harness's own, whose
  // digest no profile table pins, or the pinned ext3 profile that the append
  // profile table accepts. Over the rendezvous registry it is always the
  // pinned one, which the guest transcripts name.
  enum class Profile { harness, pinned7Feature };

  // `serial`: the stick's USB serial number; sticks of one batch need
  // serials of their own.
  // `environment`: the slot core's, as the daemon would give it.
  explicit LiveScene(Registry kind = Registry::standIn, const std::string& serial = FakeUsbDisk::kSerial,
                     V2BrokerCore::Environment environment = {}, Profile profile = Profile::harness)
      : harness_(std::move(environment)) {
    writer_ = std::make_unique<StandInCarrier>();
    verifier_ = std::make_unique<StandInCarrier>();
    loop_ = LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) return;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    if (serial != FakeUsbDisk::kSerial) FakeUsbDisk::write(disk_->stickDirectory() / "serial", serial + "\n");
    roots_ = disk_->roots();
    work_ = disk_->sysfsRoot().parent_path() / "work";
    fs::create_directories(work_);
    mountInfo_ = (work_ / "mountinfo").string();
    swaps_ = (work_ / "swaps").string();
    noSystemd_ = (work_ / "no-systemd").string();
    FakeUsbDisk::write(mountInfo_, "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n");
    FakeUsbDisk::write(swaps_, "Filename\tType\tSize\tUsed\tPriority\n");
    places_.roots = roots_;
    places_.da = v2_phaseb_da_options{roots_, mountInfo_.c_str(), swaps_.c_str(),
                                      noSystemd_.c_str(), 0};

    systemRoot_ = std::make_unique<TemporarySystemRoot>();
    TemporarySystemRoot::setMode(systemRoot_->path(), 0755);
    systemRoot_->makeFolders("/run/morve", 0755);
    systemRoot_->makeFolders("/dev", 0755);
    if (::mknod((systemRoot_->path() / "dev" / "sdb").c_str(), S_IFBLK | 0600, loop_->device()) !=
        0) {
      whyNot = "cannot make a device node";
      return;
    }
    AuthorizationServicePolicy policy;
    policy.pkcheckPath = (systemRoot_->path() / "no-pkcheck").string();
    service_ = AuthorizationService::start(authorizations_, policy);
    form_ = mintForm({"sys.openfile.readonly./dev/sdb", "sys.openfile.readonly./dev/sdb1",
                      "sys.openfile.readonly./dev/sdb2", "sys.openfile.readwrite./dev/sdb"});

    v2_phaseb_target_observation observed{};
    if (v2_phaseb_observe_target_at(&roots_, "sdb", &observed) != V2_PHASEB_OK) {
      whyNot = "the fixture stick does not observe";
      return;
    }
    const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observed);
    if (kind == Registry::rendezvous) {
      harness_.setOperation(transcript_fixture::operation());
      harness_.bindingToBind().manifestDigest = transcript_fixture::manifestDigest;
    }
    if (kind == Registry::rendezvous || profile == Profile::pinned7Feature) {
      V2BrokerBinding& binding = harness_.bindingToBind();
      binding.profileID = std::string(kProfile7FeatureID);
      binding.profileDigest = transcript_fixture::profileDigest;
    }
    harness_.bindTarget(identity.operationToken(harness_.operation()), identity.generationDigest());
    applySourceDigests(harness_.bindingToBind());
    anchor_ = harness_.bindSessionWithAnchor();

    // The source as the coordinator binding qualified it, attested by a
    // signed source producer.
    coordinator_ = harness_.eligibleCoordinator(*anchor_, true);
    V2FrozenManifestInspection inspection;
    inspection.operation = harness_.operation();
    inspection.digest = harness_.binding().manifestDigest;
    inspection.sourceShareDigest = harness_.binding().sourceShareDigest;
    inspection.inspectionDigest = core_test::digestOf('6');
    inspection.profileDigest = harness_.binding().profileDigest;
    if (kind == Registry::rendezvous) {
      inspection.canonicalBytes = transcript_fixture::bytes(transcript_fixture::frozenManifest(4));
    }
    V2NativeSourceVolumeAnchor sourceAnchor;
    sourceAnchor.operation = harness_.operation();
    sourceAnchor.digest = harness_.binding().sourceIdentityDigest;
    sourceAnchor.sourceShareDigest = coordinator_->source().digest();
    sourceAnchor.authorityDigest = core_test::digestOf('7');
    manifest_ = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, sourceAnchor, harness_.sessionID(), coordinator_->nonce(),
        anchor_->ledgerDigest(), anchor_->sequence(), true);
    evidence_ = std::make_shared<StandInEvidence>(harness_, manifest_);
    services_.clock = clock_;
    if (kind == Registry::rendezvous) {
      useRendezvousRegistry();
    } else {
      registry_ = std::make_shared<StandInRegistry>(*writer_, *verifier_, carrierBinding());
      registry_->evidence = evidence_;
      services_.evidence = evidence_;
      slotRegistry_ = registry_;
    }
    harness_.onQueue([&] {
      V2BrokerCore& core = *harness_.core();
      core.installCarrierRegistry(slotRegistry_);
      core_test::stateOf(core).coordinator = coordinator_;
      core_test::stateOf(core).qualifiedManifest = manifest_;
    });
  }

  // Whatever a test left held is given back the way a lost client's is.
  ~LiveScene() {
    if (lifetime_) {
      harness_.onQueue([&] { harness_.core()->invalidate(harness_.connectionID()); });
      if (!writer_->exited()) writer_->crash();
      if (!verifier_->exited()) verifier_->crash();
      waitUntil([&] { return !harness_.onQueue([&] { return lifetime_->cleanupRunning(); }); });
      harness_.onQueue([&] { harness_.core()->detachLiveLifetime(); });
    }
    writer_.reset();
    verifier_.reset();
  }

  std::string whyNot;

  CoreHarness& harness() { return harness_; }
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor() const { return anchor_; }
  StandInCarrier& writer() { return *writer_; }
  StandInCarrier& verifier() { return *verifier_; }
  StandInRegistry& registry() { return *registry_; }
  V2LiveCarrierRegistry& slotRegistry() { return *slotRegistry_; }
  const std::shared_ptr<V2LiveCarrierRegistry>& slotRegistryPointer() { return slotRegistry_; }
  const std::shared_ptr<V2CarrierRendezvousRegistry>& rendezvous() const { return rendezvous_; }
  const std::shared_ptr<StandInRegistry>& sharedRegistry() const { return registry_; }
  StandInEvidence& evidence() { return *evidence_; }
  SteppingClock& clock() { return *clock_; }
  const LoopDevice& loop() const { return *loop_; }

  // Pulls the stick: its loop device is detached while whoever holds it
  // keeps it open, and the kernel ends it on the last close. From then on
  // the device's name is left alone: the kernel may give it to another
  // image. Returns what the device was attached to.
  std::string pullStick() {
    const std::string attachedTo = stickBackingFile();
    if (attachedTo.empty() || std::system(("losetup -d '" + loop_->path() + "'").c_str()) != 0) {
      throw std::runtime_error("the stick's loop device could not be detached");
    }
    loop_->forgetDevice();
    return attachedTo;
  }
  // The image the stick's loop device is attached to now; empty when none.
  std::string stickBackingFile() const {
    std::ifstream file(fs::path("/sys/block") / fs::path(loop_->path()).filename() / "loop" / "backing_file");
    std::string line;
    std::getline(file, line);
    return line;
  }
  FakeUsbDisk& disk() { return *disk_; }
  const AuthorizationExternalForm& form() const { return form_; }
  const V2LivePlaces& places() const { return places_; }
  std::shared_ptr<V2BrokerLiveLifetime>& lifetime() { return lifetime_; }
  // The scene's system root (MORVE_SYSROOT while the scene is the newest).
  const fs::path& systemRoot() const { return systemRoot_->path(); }

  template <typename Work>
  auto onQueue(Work&& work) {
    return harness_.onQueue(std::forward<Work>(work));
  }

  AuthorizationExternalForm mintForm(const std::vector<std::string>& rights) {
    const AuthorizationGrant grant =
        authorizations_.mint({.uid = 0, .auditSession = std::nullopt}, rights,
                             std::chrono::minutes(5));
    AuthorizationExternalForm form{};
    std::memcpy(form.bytes, grant.form.data(), sizeof form.bytes);
    return form;
  }

  // The services the lifetime made next is given.
  V2LiveServices& services() { return services_; }

  // The lifetime made from now on takes its producer context and the source
  // producer's reports from the slot core itself, as the daemon's does; the
  // reports then reach the core through deliverSourceReport().
  void useTheCoresEvidence() { services_.evidence = V2LiveSourceEvidence::ofCore(harness_.core()); }

  // The source producer's accepted after-run (or host-return) report, at the
  // journal position the operation stands at now, stored in the core as the
  // evidence request stores it.
  void deliverSourceReport(bool hostReturn, char fill) {
    onQueue([&] {
      V2BrokerCore::State& state = core_test::stateOf(*harness_.core());
      V2BrokerSourceAfterObservation observation = evidence_->observation(fill);
      observation.journalSequence = state.active->sequence;
      (hostReturn ? state.delegatedHostReturnSourceEvidence : state.delegatedSourceAfterEvidence) =
          observation;
    });
  }

  // Creates the lifetime and installs it in the core, as the authorization
  // request does.
  void createLifetime() {
    onQueue([&] {
      lifetime_ =
          V2BrokerLiveLifetime::create(harness_.core(), anchor_, "sdb", form_, places_, services_);
      harness_.core()->installLiveLifetime(lifetime_, *anchor_);
    });
  }

  // The client's exclusive read-write open of the disk, as the user
  // session's authorized open hands it over.
  UniqueFd clientDescriptor() const { return UniqueFd(::open(loop_->path().c_str(), O_RDWR | O_CLOEXEC)); }

  // True when nobody holds the disk exclusively any more: it could be
  // mounted again.
  bool diskFree() const {
    const UniqueFd exclusive(::open(loop_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return exclusive.valid();
  }

  V2CarrierOperationBinding carrierBinding() const {
    const V2BrokerBinding& binding = harness_.binding();
    return {binding.operationUUID, harness_.sessionID(), binding.targetTokenDigest,
            binding.targetGeneration, binding.profileDigest, binding.manifestDigest};
  }

  std::vector<std::string> phases() {
    std::vector<std::string> result;
    for (const Json& row : harness_.rows()) result.push_back(row.at("phase").get<std::string>());
    return result;
  }

  // The per-operation enable record in the broker's state root (root only).
  void installEnableRecord() {
    const std::string stateRoot = brokerStateRoot();
    fs::create_directories(stateRoot);
    TemporarySystemRoot::setMode(stateRoot, 0700);
    V2BrokerRuntimeEnable::install(harness_.operation(), harness_.binding().targetTokenDigest);
  }

  // ---- Driving the road, as the phase observer's ticks do ----

  Stage stage() { return onQueue([&] { return lifetime_->stage(); }); }

  void tick() {
    onQueue([&] { V2LiveDriver::phaseTick(harness_.core(), lifetime_, slotRegistry_); });
  }

  // The carrier registers with the rendezvous registry for the operation's
  // binding in `role`, through the core's own peer gate and source plan, as
  // the carrier service hands its request on; a verifier's enrolment then
  // follows on the state queue. Returns its rendezvous nonce.
  Uuid registerCarrier(carrier_test::TestCarrier& carrier, const char* role) {
    const V2CarrierOperationBinding binding = carrierBinding();
    const Json request = {{"schema", 1},
                          {"operation_uuid", binding.operationUUID.lowercase()},
                          {"broker_session_uuid", binding.brokerSessionUUID.lowercase()},
                          {"target_digest", binding.targetDigest},
                          {"target_generation", binding.targetGeneration},
                          {"profile_digest", binding.profileDigest},
                          {"manifest_digest", binding.manifestDigest},
                          {"role", role}};
    return onQueue([&] {
      return rendezvous_->registerCarrier(request, carrier.takeChannel(), carrier.facts(role), steps_).nonce;
    });
  }

  // Creation, preparation and the claim, with the client's own descriptor
  // closed afterwards as the client does once the broker holds it. False
  // when the client's open failed.
  bool acquire() {
    createLifetime();
    onQueue([&] { lifetime_->prepareSessionWritableAcquisition(); });
    const UniqueFd client = clientDescriptor();
    if (!client.valid()) return false;
    onQueue([&] { lifetime_->acceptSessionWritableFD(client.get()); });
    return true;
  }

  void startWriter() {
    acquire();
    onQueue([&] { lifetime_->handoffToRegisteredUserCarrier(*slotRegistry_); });
  }

  // The registered verifier is enrolled and given the target; the observer
  // it starts is stopped again, so that the test drives every tick.
  void enrolVerifier() {
    registry_->registerVerifier();
    onQueue([&] {
      V2LiveDriver::verifierPeerEnrolled(harness_.core(), registry_);
      V2LiveDriver::stopPhaseObserver(*harness_.core());
    });
  }

  // Ticks until the stage is `until`, the write failed or `limit` ticks
  // passed; true when `until` was reached.
  bool tickUntil(Stage until, int limit = 200) {
    for (int i = 0; i < limit && stage() != until && stage() != Stage::recoveryRequired; ++i) tick();
    return stage() == until;
  }

  // Ticks until the core lets go of the lifetime (its terminal written) or
  // the write failed.
  void tickToTerminal() {
    for (int i = 0; i < 200; ++i) {
      if (!onQueue([&] { return harness_.core()->liveLifetime() != nullptr; })) return;
      if (stage() == Stage::recoveryRequired) return;
      tick();
    }
  }

  // A whole successful write: writer, verifier, source reports, host return,
  // the success rows.
  void runSuccessfulWrite() {
    startWriter();
    writer_->finish();
    tickUntil(Stage::writerReleased);
    enrolVerifier();
    verifier_->finish();
    evidence_->sourceAfter = evidence_->observation('a');
    evidence_->hostReturnSource = evidence_->observation('b');
    tickToTerminal();
  }

  // The same write over the rendezvous registry: carriers that print the
  // guest's transcripts of a passing write and of its detailed read-back.
  void runSuccessfulWriteWithCarriers() {
    namespace fx = transcript_fixture;
    carrier_test::TestCarrier writer(fx::join(fx::writerLines()), kClientUser);
    registerCarrier(writer, "write");
    startWriter();
    writer.report();
    writer.go();
    writer.waitForExit();
    tickUntil(Stage::writerReleased);
    carrier_test::TestCarrier verifier(fx::join(fx::detailedVerifierLines()), kClientUser);
    registerCarrier(verifier, "verify");
    onQueue([&] { V2LiveDriver::stopPhaseObserver(*harness_.core()); });
    verifier.report();
    verifier.go();
    verifier.waitForExit();
    tickUntil(Stage::verifierReleased);
    deliverSourceReport(false, 'a');
    tickUntil(Stage::daReleased);
    deliverSourceReport(true, 'b');
    tickToTerminal();
  }

  static void waitUntil(const std::function<bool()>& condition,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the condition never held";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void useRendezvousRegistry() {
    rendezvous_ = std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
    slotRegistry_ = rendezvous_;
    services_.evidence = V2LiveSourceEvidence::ofCore(harness_.core());
    const std::weak_ptr<V2BrokerCore> weakCore = harness_.core();
    const auto core = [weakCore] {
      std::shared_ptr<V2BrokerCore> alive = weakCore.lock();
      if (!alive) throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
      return alive;
    };
    onQueue([&] {
      rendezvous_->setProducerContextSource(
          [core](const V2CarrierOperationBinding& binding) { return core()->producerContext(binding); });
    });
    steps_.checkPeerGate = [core](const V2CarrierOperationBinding& binding, const V2CarrierPeerFacts& peer) {
      core()->carrierPeerGate(binding.operationUUID, binding.brokerSessionUUID).check(peer, binding, false);
    };
    steps_.sourceRuntimePlan = [core](const Uuid& operation, const Uuid& session) {
      const V2BrokerCore::SourceRuntimePlan plan = core()->carrierSourceRuntimePlan(operation, session);
      return V2CarrierRendezvousRegistry::SourceRuntimePlan{plan.digest, plan.roots, plan.control};
    };
    steps_.verifierEnrolled = [weakCore](const std::shared_ptr<V2CarrierRendezvousRegistry>& registry) {
      if (const std::shared_ptr<V2BrokerCore> alive = weakCore.lock()) {
        V2LiveDriver::verifierPeerEnrolled(alive, registry);
      }
    };
  }

  std::unique_ptr<StandInCarrier> writer_;
  std::unique_ptr<StandInCarrier> verifier_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  v2_phaseb_roots roots_{};
  fs::path work_;
  std::string mountInfo_;
  std::string swaps_;
  std::string noSystemd_;
  V2LivePlaces places_;
  std::unique_ptr<TemporarySystemRoot> systemRoot_;
  AuthorizationRegistry authorizations_;
  std::unique_ptr<AuthorizationService> service_;
  AuthorizationExternalForm form_{};
  CoreHarness harness_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::shared_ptr<StandInRegistry> registry_;
  std::shared_ptr<V2CarrierRendezvousRegistry> rendezvous_;
  std::shared_ptr<V2LiveCarrierRegistry> slotRegistry_;
  V2CarrierRendezvousRegistry::RegistrationSteps steps_;
  std::shared_ptr<V2PhysicalOperationCoordinator> coordinator_;
  std::shared_ptr<V2BrokerQualifiedFrozenManifest> manifest_;
  std::shared_ptr<StandInEvidence> evidence_;
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>(1.0);
  V2LiveServices services_;
  std::shared_ptr<V2BrokerLiveLifetime> lifetime_;
};

}  // namespace morve::live_test
