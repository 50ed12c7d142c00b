/*
 * Runs the probe registry against a root-only loop device presented as a fake USB disk. A test
 * begins a probe, which claims the disk, then ends it through a finish, the exit of the carrier
 * process or the time limit; a separate exclusive open shows at each stage whether the claim is
 * held. Registry calls run on one serial queue, and the begin reply supplies the operation and
 * nonce that a finish must send back. Admission also depends on two fixture flags, which the
 * registry reads through callbacks.
 */
#include "core/rendezvous/read_only_probe_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/protocol/bounded_samples.h"
#include "core/model/broker_error.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/target/target_token.h"
#include "core/tests/rendezvous/carrier_test_support.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using carrier_test::WaitingChild;
using Code = V2BrokerErrorCode;
using testing::FakeUsbDisk;
using testing::LoopDevice;

// 64 << 20 is 67108864 bytes. The same constant sizes the device, fills the transcript and is
// expected back as decimal text in the replies.
constexpr std::uint64_t kLoopBytes = 64ull << 20;
// Contains hex letters, so its upper-case and lower-case spellings differ; the finish test for an
// upper-case operation depends on that.
const Uuid kOperation = *Uuid::parse("5d6e7f80-91a2-4b3c-8d4e-5f6071829304");

class ReadOnlyProbeTest : public ::testing::Test {
 protected:
  // Order matters: the disk fixture gives the paths and roots, the observation through those roots
  // gives token and generation, and the registry comes last because its options take all the
  // paths. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to attach and claim a loop device";
    std::string whyNot;
    loop_ = LoopDevice::create(kLoopBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    // One partition, with a device number nothing on this machine uses; the
    // mount table and the swap list the claim reads are empty fixtures.
    fs::remove_all(disk_->diskDirectory() / "sdb2");
    FakeUsbDisk::write(disk_->diskDirectory() / "sdb1" / "dev", "7:250\n");
    const fs::path places = disk_->nodePath().parent_path();
    mountinfo_ = (places / "mountinfo").string();
    swaps_ = (places / "swaps").string();
    // Only the path is named; unlike the two files above, nothing is written to it here.
    noSystemd_ = (places / "no-systemd").string();
    std::ofstream(mountinfo_).flush();
    // Header row only, so no swap area is listed. The temporary stream closes at the end of the
    // statement, which puts the text in the file before a begin can read it.
    std::ofstream(swaps_) << "Filename\tType\tSize\tUsed\tPriority\n";
    roots_ = disk_->roots();

    v2_phaseb_target_observation observation{};
    ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &observation), V2_PHASEB_OK);
    const auto identity = V2TargetIdentityV2::fromNative(observation);
    // The token depends on the operation and the generation does not. A request for a different
    // operation on the same disk therefore needs a new token but can keep generation_.
    token_ = identity.operationToken(kOperation);
    generation_ = identity.generationDigest();
    registry_ = makeRegistry(10min);
  }

  // Passes c_str() pointers of fixture strings and lambdas that capture the fixture, so those
  // strings must not be reassigned while a registry may use them. The flags are read when the
  // lambdas run, so a test can flip one without building a new registry.
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> makeRegistry(std::chrono::milliseconds limit) {
    V2ProductReadOnlyProbeRegistry::Options options;
    options.native = {roots_, mountinfo_.c_str(), swaps_.c_str(), noSystemd_.c_str(), 0};
    options.retiring = [this] { return retiring_; };
    // Accepts exactly the operation, uid and audit session that beginRequest() and peer() supply;
    // changing a number in one place means changing it in the other.
    options.boundToPeerSession = [](const Uuid& operation, const V2CarrierPeerFacts& peer) {
      return operation == kOperation && peer.uid == 501 && peer.auditSession == 100007;
    };
    options.slotIdle = [this] { return slotIdle_; };
    options.timeLimit = limit;
    // The carrier-exit test sleeps 60ms, three of these intervals, to show that nothing was
    // released; keep the two in proportion.
    options.exitPollInterval = 20ms;
    return std::make_shared<V2ProductReadOnlyProbeRegistry>(queue_, options);
  }

  V2CarrierPeerFacts peer(pid_t pid) const {
    return {.uid = 501, .auditSession = 100007, .pid = pid, .admittedRole = "verify"};
  }

  // Five keys that a begin accepts. The operation is sent in upper case here, while the reply is
  // expected in lower case.
  Json beginRequest() const {
    return {{"schema", 1},
            {"operation_uuid", kOperation.uppercase()},
            {"bsd_locator", "sdb"},
            {"target_token", token_},
            {"target_generation", generation_}};
  }

  // The figures agree with each other at 4096 bytes a block: 1000 blocks are 4096000 total, 1000 -
  // 100 = 900 used are 3686400, 100 free are 409600, and 100 - 50 reserved leave 204800 available.
  std::string probeTranscript() const {
    return "MORVE_PROBE_V1 DEVICE_BYTES=" + std::to_string(kLoopBytes) +
           "\nMORVE_PROBE_V1 FS_BLOCKS=1000 FREE_BLOCKS=100 RESERVED_BLOCKS=50 BLOCK_SIZE=4096\n"
           "MORVE_PROBE_V1 FILESYSTEM=EXT3 TOTAL_BYTES=4096000 USED_BYTES=3686400 "
           "FREE_BYTES=409600 AVAILABLE_BYTES=204800\n"
           "MORVE_PROBE_V1 ENTRY_HEX=41 KIND=DIR DCP_LIKE=1\n"
           "MORVE_PROBE_V1 STATUS=PASS ERROR=NONE\n";
  }

  // Takes operation and nonce from the begin reply, so the request fits only that probe. The
  // samples are equal filler of the accepted length, not a digest of the disk, and the transcript
  // must travel as JSON binary.
  Json finishRequest(const Json& begun, const std::string& transcript) const {
    return {{"schema", 1},
            {"operation_uuid", begun["operation_uuid"]},
            {"probe_nonce", begun["probe_nonce"]},
            {"transcript", Json::binary(Bytes(transcript.begin(), transcript.end()))},
            {"before_samples", std::string(64, 'f')},
            {"after_samples", std::string(64, 'f')}};
  }

  // The error of `call` on the queue, as its refusal reply reason.
  std::optional<std::string> refusal(const std::function<void()>& call) {
    // The call runs inside the queue already, so callers pass the bare registry call. The
    // exception is caught and turned into a reply there too, rather than leaving the queue.
    return queue_->sync([&]() -> std::optional<std::string> {
      try {
        call();
      } catch (const std::exception& error) {
        const Json reply = V2ProductReadOnlyProbeRegistry::refusalReply(error);
        EXPECT_EQ(reply["physical_authority"], false);
        return reply["reason"].get<std::string>();
      }
      // No exception means no refusal; comparing this empty optional with an expected reason fails
      // the test.
      return std::nullopt;
    });
  }

  // errno of someone else's exclusive open of the disk: EBUSY while claimed.
  int exclusiveOpenError() const {
    // On a Linux block device, O_EXCL without O_CREAT fails with EBUSY while another holder has it
    // exclusively. The descriptor closes on return, so the check leaves no claim of its own.
    const UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd ? 0 : errno;
  }

  bool retirementReady() {
    return queue_->sync([&] { return registry_->retirementReady(); });
  }

  // Declared first and so destroyed last: the fixture drops registry_ before its own reference to
  // the queue, and before the strings and flags the registry's options refer to.
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("probe-test-state");
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  v2_phaseb_roots roots_{};
  std::string mountinfo_;
  std::string swaps_;
  std::string noSystemd_;
  std::string token_;
  std::string generation_;
  bool retiring_ = false;
  // False by default, so a begin passes only through boundToPeerSession unless a test sets this.
  bool slotIdle_ = false;
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> registry_;
  // A live child process whose pid stands for the peer in most tests.
  WaitingChild carrier_;
};

TEST_F(ReadOnlyProbeTest, ClaimsTheDiskUntilFinishAndAnswersTheSelectionMetadata) {
  const Json begun = queue_->sync([&] { return registry_->begin(beginRequest(), peer(carrier_.pid())); });
  EXPECT_EQ(begun["operation_uuid"], kOperation.lowercase());
  EXPECT_EQ(begun["exact_bytes"], std::to_string(kLoopBytes));
  EXPECT_EQ(begun["logical_sector"], "512");
  EXPECT_EQ(begun["physical_authority"], false);
  // Pins the exact number of reply fields, so a new field fails here until the test is updated.
  EXPECT_EQ(begun.size(), 8u);
  EXPECT_EQ(exclusiveOpenError(), EBUSY) << "claimed";
  EXPECT_FALSE(retirementReady());
  // The request is identical to the accepted one; only the probe already held makes it fail.
  EXPECT_EQ(refusal([&] { registry_->begin(beginRequest(), peer(carrier_.pid())); }), "invalidRequest")
      << "one probe at a time";

  const Json finished = queue_->sync(
      [&] { return registry_->finish(finishRequest(begun, probeTranscript()), peer(carrier_.pid())); });
  EXPECT_EQ(finished.size(), 17u);
  EXPECT_EQ(finished["filesystem"], "EXT3");
  EXPECT_EQ(finished["probe_status"], "PASS");
  EXPECT_EQ(finished["device_bytes"], std::to_string(kLoopBytes));
  EXPECT_EQ(finished["dcp_like_count"], 1);
  // The transcript's ENTRY_HEX=41 comes back as hex text, not decoded to a character.
  EXPECT_EQ(finished["entries"][0]["name_hex"], "41");
  EXPECT_EQ(finished["physical_authority"], false);
  // The carrier's samples are not the disk's: the broker does not vouch.
  EXPECT_EQ(finished["bounded_samples_unchanged"], false);
  EXPECT_EQ(exclusiveOpenError(), 0) << "released";
  EXPECT_TRUE(retirementReady());
}

// The carrier's two samples always agree with each other here, so the result turns on how they
// compare with what the broker sees on the disk. Each pass finishes its probe, which frees the
// disk for the next begin.
TEST_F(ReadOnlyProbeTest, VouchesForAnUnchangedDiskOnlyByItsOwnSamples) {
  // Opens without O_EXCL, so it does not contend for the exclusive claim.
  const auto diskSamples = [&] {
    const UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC));
    return boundedSampleDigest(fd.get(), kLoopBytes);
  };
  struct Case {
    const char* what;
    bool changeTheDisk;
    bool carrierSamplesTheDisk;
    bool unchanged;
  };
  for (const Case& c : std::vector<Case>{{"the disk stayed and the carrier saw it", false, true, true},
                                         {"the carrier's samples are another disk's", false, false, false},
                                         {"the disk changed under the claim", true, true, false}}) {
    // Taken again on every pass and before the claim, so it describes the disk as it was when the
    // probe began.
    const std::string before = diskSamples();
    const Json begun = queue_->sync([&] { return registry_->begin(beginRequest(), peer(carrier_.pid())); });
    if (c.changeTheDisk) {
      const UniqueFd fd(::open(loop_->path().c_str(), O_WRONLY | O_CLOEXEC));
      const std::string bytes = "changed " + std::to_string(::time(nullptr));
      // Writes at offset 1048583, seven bytes past 1 MiB, while the claim is held; a claim bars
      // other exclusive opens, not plain ones. The expected false depends on this offset lying in
      // a sampled region.
      ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 1048576 + 7), static_cast<ssize_t>(bytes.size()));
      ::fsync(fd.get());
    }
    Json request = finishRequest(begun, probeTranscript());
    // In the changed-disk row the carrier reports the old digest twice, so its samples alone would
    // suggest that nothing happened.
    request["before_samples"] = request["after_samples"] = c.carrierSamplesTheDisk ? before : std::string(64, 'f');
    const Json finished = queue_->sync([&] { return registry_->finish(request, peer(carrier_.pid())); });
    // A mismatch is no refusal: the finish is accepted in all three rows and only the unchanged
    // flag differs.
    EXPECT_EQ(finished["accepted"], true) << c.what;
    EXPECT_EQ(finished["bounded_samples_unchanged"], c.unchanged) << c.what;
  }
}

TEST_F(ReadOnlyProbeTest, BeginRefusesBeforeClaimingAnything) {
  struct Case {
    const char* name;
    std::function<Json()> request;
    V2CarrierPeerFacts peer;
    std::string reason;
  };
  const pid_t pid = carrier_.pid();
  // Returns a builder for the good request with one key replaced, or removed when the value is
  // null. Key and value are captured by copy because the builder runs later, in the loop.
  auto edited = [&](const char* key, Json value) {
    return std::function<Json()>([this, key, value] {
      Json r = beginRequest();
      if (value.is_null()) {
        r.erase(key);
      } else {
        r[key] = value;
      }
      return r;
    });
  };
  const std::function<Json()> plain = [this] { return beginRequest(); };
  auto otherUser = peer(pid);
  otherUser.uid = 502;
  auto root = peer(pid);
  root.uid = 0;
  auto noSession = peer(pid);
  // 2^32 - 1, the largest 32-bit value, marks a peer without an audit session.
  noSession.auditSession = 4294967295u;
  // Each row departs from the accepted request or peer in one respect. The unbound operation still
  // carries the token of kOperation, yet expects invalidRequest, so the binding failure is
  // reported ahead of the token mismatch.
  const std::vector<Case> cases = {
      {"a sixth key", edited("extra", 1), peer(pid), "invalidRequest"},
      {"a key missing", edited("target_generation", nullptr), peer(pid), "invalidRequest"},
      {"schema as text", edited("schema", "1"), peer(pid), "invalidRequest"},
      {"a partition", edited("bsd_locator", "sdb1"), peer(pid), "invalidRequest"},
      {"a path", edited("bsd_locator", "/dev/sdb"), peer(pid), "invalidRequest"},
      {"root", plain, root, "invalidRequest"},
      {"no audit session", plain, noSession, "invalidRequest"},
      {"another user's session", plain, otherUser, "invalidRequest"},
      {"an operation not bound to the session", edited("operation_uuid", Uuid::random().lowercase()),
       peer(pid), "invalidRequest"},
      {"a token of another operation", edited("target_token", std::string(64, 'a')), peer(pid),
       "identityDrift"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { registry_->begin(c.request(), c.peer); }), c.reason) << c.name;
    EXPECT_EQ(exclusiveOpenError(), 0) << c.name << " left a claim";
    EXPECT_TRUE(retirementReady()) << c.name;
  }
  // Set last, since a retiring registry refuses even the unedited request.
  retiring_ = true;
  EXPECT_EQ(refusal([&] { registry_->begin(beginRequest(), peer(pid)); }), "invalidRequest");
}

TEST_F(ReadOnlyProbeTest, AnIdleSlotLetsTheUserProbeADiskBeforeAnyOperationExists) {
  // The carrier names an operation of its own, bound to nothing.
  const Uuid own = Uuid::random();
  v2_phaseb_target_observation observation{};
  ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &observation), V2_PHASEB_OK);
  const auto identity = V2TargetIdentityV2::fromNative(observation);
  Json request = beginRequest();
  request["operation_uuid"] = own.lowercase();
  // Operation and token must change together; the generation from beginRequest() still fits the
  // same disk.
  request["target_token"] = identity.operationToken(own);
  const pid_t pid = carrier_.pid();
  EXPECT_EQ(refusal([&] { registry_->begin(request, peer(pid)); }), "invalidRequest") << "a busy slot";
  slotIdle_ = true;
  auto noSession = peer(pid);
  // An idle slot lifts the need for a bound operation, not the need for an audit session.
  noSession.auditSession = 4294967295u;
  EXPECT_EQ(refusal([&] { registry_->begin(request, noSession); }), "invalidRequest");
  Json foreignToken = request;
  // token_ was made for kOperation, so it does not match the operation named in this request.
  foreignToken["target_token"] = token_;
  EXPECT_EQ(refusal([&] { registry_->begin(foreignToken, peer(pid)); }), "identityDrift");
  EXPECT_EQ(exclusiveOpenError(), 0);

  const Json begun = queue_->sync([&] { return registry_->begin(request, peer(pid)); });
  EXPECT_EQ(begun["operation_uuid"], own.lowercase());
  EXPECT_EQ(begun["physical_authority"], false);
  EXPECT_EQ(exclusiveOpenError(), EBUSY);
  const Json finished = queue_->sync([&] { return registry_->finish(finishRequest(begun, probeTranscript()), peer(pid)); });
  EXPECT_EQ(finished["probe_status"], "PASS");
  EXPECT_EQ(exclusiveOpenError(), 0);
  EXPECT_TRUE(retirementReady());
}

// Every faulty finish reuses the same begin reply, so the claim must survive each one for the next
// check to see EBUSY.
TEST_F(ReadOnlyProbeTest, FinishFaultsKeepTheProbeUntilACorrectFinish) {
  const Json begun = queue_->sync([&] { return registry_->begin(beginRequest(), peer(carrier_.pid())); });
  const std::string good = probeTranscript();
  struct Case {
    const char* name;
    Json request;
    V2CarrierPeerFacts peer;
  };
  Json upper = finishRequest(begun, good);
  upper["operation_uuid"] = kOperation.uppercase();
  Json longSamples = finishRequest(begun, good);
  // Both samples get 65 characters so that they stay equal and the length is the only fault.
  longSamples["before_samples"] = std::string(65, 'f');
  longSamples["after_samples"] = std::string(65, 'f');
  Json unequal = finishRequest(begun, good);
  unequal["after_samples"] = std::string(64, 'e');
  Json textTranscript = finishRequest(begun, good);
  // The same characters as a JSON string instead of binary.
  textTranscript["transcript"] = good;
  auto otherRole = peer(carrier_.pid());
  otherRole.admittedRole = "write";
  // The oversized transcript is 65537 bytes, one more than 65536. The last row differs from a good
  // finish only in the peer's role.
  const std::vector<Case> cases = {
      {"upper-case operation", upper, peer(carrier_.pid())},
      {"65-byte samples", longSamples, peer(carrier_.pid())},
      {"unequal samples", unequal, peer(carrier_.pid())},
      {"transcript as text", textTranscript, peer(carrier_.pid())},
      {"transcript of 65537 bytes", finishRequest(begun, std::string(65537, 'n')), peer(carrier_.pid())},
      {"another admitted role", finishRequest(begun, good), otherRole},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { registry_->finish(c.request, c.peer); }), "invalidRequest") << c.name;
    EXPECT_EQ(exclusiveOpenError(), EBUSY) << c.name << " released the claim";
  }
  // A transcript that does not parse ends the probe all the same.
  EXPECT_EQ(refusal([&] { registry_->finish(finishRequest(begun, "MORVE_PROBE_V1 STATUS=pass\n"), peer(carrier_.pid())); }),
            "productionUnavailable");
  EXPECT_EQ(exclusiveOpenError(), 0);
  // This request was well formed all along; it fails now because the unparsable transcript already
  // ended the probe.
  EXPECT_EQ(refusal([&] { registry_->finish(finishRequest(begun, good), peer(carrier_.pid())); }),
            "invalidRequest")
      << "no active probe";
}

TEST_F(ReadOnlyProbeTest, AProbeWhoseCarrierIsGoneOrOutlivesItsLimitIsReleased) {
  {
    // A separate child, so it can be ended here while carrier_ stays alive for the second half.
    WaitingChild carrier;
    queue_->sync([&] { registry_->begin(beginRequest(), peer(carrier.pid())); });
    queue_->sync([&] { registry_->invalidatePeer(carrier.pid() + 1); });
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(exclusiveOpenError(), EBUSY) << "another pid changes nothing";
    queue_->sync([&] { registry_->invalidatePeer(carrier.pid()); });
    // Invalidating the right pid is not enough: the claim stays through several polls until the
    // process itself has exited.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(exclusiveOpenError(), EBUSY) << "the process still runs";
    const LogCapture log;
    carrier.end();
    // Waits up to 1000 x 10ms, about ten seconds, and stops as soon as the claim is gone. This
    // registry's limit is ten minutes, so the release comes from the exit.
    for (int i = 0; i < 1000 && !retirementReady(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(retirementReady());
    EXPECT_EQ(exclusiveOpenError(), 0);
  }
  // A probe that holds the disk past its limit lets go of it.
  registry_ = makeRegistry(100ms);
  // carrier_ keeps running and is never invalidated, which leaves the 100ms limit as the cause of
  // the release.
  queue_->sync([&] { registry_->begin(beginRequest(), peer(carrier_.pid())); });
  EXPECT_EQ(exclusiveOpenError(), EBUSY);
  for (int i = 0; i < 1000 && !retirementReady(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(retirementReady());
  EXPECT_EQ(exclusiveOpenError(), 0);
}

}  // namespace
}  // namespace morve
