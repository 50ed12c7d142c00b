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
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/live/live_carrier_registry.h"
#include "core/live/live_lifetime.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/target/target_token.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"

namespace morve::live_test {

namespace fs = std::filesystem;
using core_test::CoreHarness;
using testing::FakeUsbDisk;
using testing::LoopDevice;
using testing::TemporarySystemRoot;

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
    char byte = 'D';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    if (::sendmsg(channel_.get(), &message, MSG_NOSIGNAL) != 1) {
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

 private:
  [[noreturn]] static void run(int channel) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int received = -1;
    if (::recvmsg(channel, &message, 0) == 1) {
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_type == SCM_RIGHTS) std::memcpy(&received, CMSG_DATA(header), sizeof(int));
      }
    }
    if (received < 0) ::_exit(3);
    (void)::read(channel, &byte, 1);
    ::close(received);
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

// The registry's face as far as these tests need it: one registered writer,
// lent once; every proof operation refuses.
class StandInRegistry : public V2LiveCarrierRegistry {
 public:
  StandInRegistry(StandInCarrier& writer, V2CarrierOperationBinding binding)
      : writer_(writer), binding_(std::move(binding)) {}

  int handoffs = 0;
  int teardowns = 0;
  bool writerRegistered = true;

  std::int32_t registeredPeerPID(const V2CarrierOperationBinding& binding,
                                 std::string_view role) override {
    if (!writerRegistered || handoffs > 0 || role != "write" || !(binding == binding_) ||
        writer_.exited()) {
      throw V2BrokerError(V2BrokerErrorCode::replay);
    }
    return writer_.pid();
  }
  void handoffRetainedFD(std::int32_t fd, std::uint64_t, std::uint64_t, std::uint32_t,
                         std::string_view role) override {
    if (handoffs > 0 || role != "write") throw V2BrokerError(V2BrokerErrorCode::replay);
    writer_.lend(fd);
    ++handoffs;
  }
  bool canTeardown(const Uuid&) override { return handoffs == 0 || writer_.exited(); }
  void teardownAfterObservedExit(const Uuid&) override { ++teardowns; }

  Proof sealWriterAfterObservedExit(const V2CarrierOperationBinding&) override { return refuse(); }
  Proof sealCancelledWriterAfterObservedExit(const V2CarrierOperationBinding&) override {
    return refuse();
  }
  void enableVerifierAfterDurableWriterRelease(const Uuid&) override { refuse(); }
  Proof cancelCompletedWriterBeforeVerifier(const V2CarrierOperationBinding&) override {
    return refuse();
  }
  bool drainUnstartedVerifierForCancel(const Uuid&) override {
    refuse();
    return false;
  }
  void requestVerifierReadOnlyStop(const V2CarrierOperationBinding&) override { refuse(); }
  Proof sealVerifierAfterObservedExit(const V2CarrierOperationBinding&) override { return refuse(); }
  Proof sealCancelledVerifierAfterObservedExit(const V2CarrierOperationBinding&) override {
    return refuse();
  }
  std::optional<std::string> targetFailureReasonAfterObservedExit(
      const V2CarrierOperationBinding&) override {
    return std::nullopt;
  }
  std::pair<Proof, Proof> successHostReturnProducerProof(const Uuid&) override {
    refuse();
    return {};
  }
  std::pair<Proof, Proof> cancelledVerifierHostReturnProof(const Uuid&) override {
    refuse();
    return {};
  }
  Proof cancelledHostReturnProducerProof(const Uuid&) override { return refuse(); }

 private:
  static Proof refuse() { throw V2BrokerError(V2BrokerErrorCode::outOfOrder); }

  StandInCarrier& writer_;
  V2CarrierOperationBinding binding_;
};

inline constexpr std::uint64_t kStickBytes = 64ull << 20;

// The stick, the authorization and a core bound to the stick's operation
// with its anchor. Skips (in the constructor's caller) when loop devices
// are missing: check `whyNot` first.
class LiveScene {
 public:
  LiveScene() {
    writer_ = std::make_unique<StandInCarrier>();
    loop_ = LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) return;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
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
    harness_.bindTarget(identity.operationToken(harness_.operation()), identity.generationDigest());
    anchor_ = harness_.bindSessionWithAnchor();
    registry_ = std::make_shared<StandInRegistry>(*writer_, carrierBinding());
    harness_.onQueue([&] { harness_.core()->installCarrierRetirement(registry_); });
  }

  // Whatever a test left held is given back the way a lost client's is.
  ~LiveScene() {
    if (lifetime_) {
      harness_.onQueue([&] { harness_.core()->invalidate(harness_.connectionID()); });
      if (!writer_->exited()) writer_->crash();
      waitUntil([&] { return !harness_.onQueue([&] { return lifetime_->cleanupRunning(); }); });
      harness_.onQueue([&] { harness_.core()->detachLiveLifetime(); });
    }
    writer_.reset();
  }

  std::string whyNot;

  CoreHarness& harness() { return harness_; }
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor() const { return anchor_; }
  StandInCarrier& writer() { return *writer_; }
  StandInRegistry& registry() { return *registry_; }
  const LoopDevice& loop() const { return *loop_; }
  FakeUsbDisk& disk() { return *disk_; }
  const AuthorizationExternalForm& form() const { return form_; }
  const V2LivePlaces& places() const { return places_; }
  std::shared_ptr<V2BrokerLiveLifetime>& lifetime() { return lifetime_; }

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

  // Creates the lifetime and installs it in the core, as the authorization
  // request does.
  void createLifetime() {
    onQueue([&] {
      lifetime_ = V2BrokerLiveLifetime::create(harness_.core(), anchor_, "sdb", form_, places_);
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

  static void waitUntil(const std::function<bool()>& condition,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the condition never held";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::unique_ptr<StandInCarrier> writer_;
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
  std::shared_ptr<V2BrokerLiveLifetime> lifetime_;
};

}  // namespace morve::live_test
