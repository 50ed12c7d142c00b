/*
 * Follows a re-observer that looks at one disk again at several points of an operation and refuses
 * when it is no longer the bound one. The fixture observes a fake USB stick once, derives the
 * binding from that and issues an anchor for it; creation, authorization import, snapshot,
 * fresh-verifier check and after-release check then run against the same fake tree. Tests alter
 * that tree between two steps and compare the outcome, in places down to the full failure text.
 * The snapshot needs an import first, and the fresh-verifier check needs a disk claim, which the
 * teardown gives back.
 */
#include "core/target/target_reobserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model/broker_error.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/tests/target/target_reobserver_testing.h"
#include "core/target/target_token.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/dispatch.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::FakeUsbDisk;
using testing::LoopDevice;
using testing::TargetReobserverProbe;
using testing::TemporarySystemRoot;

constexpr std::uint64_t kLoopBytes = 64ull << 20;
// Smaller than the first device, so the swapped-in stick differs in size as well as in serial and
// device number.
constexpr std::uint64_t kOtherLoopBytes = 48ull << 20;
const Uuid kOperation = *Uuid::parse("5d0c1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f");
const Uuid kOtherOperation = *Uuid::parse("9e8d7c6b-5a49-4838-a7b6-c5d4e3f2a1b0");

// Zeroes the whole field and copies at most N - 1 characters, so the text always ends in a zero
// byte and no old bytes remain. Longer text is cut without notice: "sdb1" put in a field of 4
// becomes "sdb".
template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string upper(std::string text) {
  // toupper is undefined for most negative values, which a plain char can have, hence the cast to
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Stands in for the broker core: current until told otherwise.
class TestIssuer : public V2BrokerEffectAnchorIssuer {
 public:
  void requireCurrent(const V2BrokerEffectAnchor&) const override {
    if (refusal) throw *refusal;
  }
  // Empty means the anchor counts as current. A set value is thrown at every check until the test
  // resets it, since throw uses a copy.
  std::optional<V2BrokerError> refusal;
};

// "ok", or the family and case name of what `call` threw.
std::string outcomeOf(const std::function<void()>& call) {
  // The prefix keeps equal case names of different error families apart, such as
  // token:identityDrift and effect:identityDrift. The handler for std::exception stands last
  // because in an earlier place it would also take any family derived from it.
  try {
    call();
    return "ok";
  } catch (const V2EffectError& error) {
    return std::string("effect:") + error.what();
  } catch (const V2BrokerError& error) {
    return std::string("broker:") + error.what();
  } catch (const V2TargetTokenError& error) {
    return std::string("token:") + error.what();
  } catch (const std::exception& error) {
    return std::string("other:") + error.what();
  }
}

// How the disk behind "sdb" may change.
enum class Change {
  none,
  partitionAdded,
  partitionRemoved,
  reattached,      // a new disk sequence number: new media registry IDs
  usbReenumerated, // a new USB device number: a new USB registry ID
  otherDisk,       // another stick (serial, size, device) now named sdb
  vanished,
};

// These names become the suffixes of the parameterised tests, so they have to be unique and
// contain only characters that GoogleTest accepts in a test name.
const char* changeName(Change change) {
  switch (change) {
    case Change::none: return "none";
    case Change::partitionAdded: return "partitionAdded";
    case Change::partitionRemoved: return "partitionRemoved";
    case Change::reattached: return "reattached";
    case Change::usbReenumerated: return "usbReenumerated";
    case Change::otherDisk: return "otherDisk";
    case Change::vanished: return "vanished";
  }
  return "?";
}

// The USB stick sdb over a real loop device, an operation bound to it through
// an effect anchor, and an authorization service under a temporary system
// root that knows a form granting the stick's exact rights.
class TargetReobserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    loop_ = LoopDevice::create(kLoopBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    roots_ = disk_->roots();
    // This one observation is the reference for the rest of the test: token, generation and the
    // disk-claim binding are all derived from it, so it has to be taken before a change is
    // applied.
    ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &initial_), V2_PHASEB_OK);
    const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(initial_);
    binding_.operationUUID = kOperation;
    binding_.targetTokenDigest = identity.operationToken(kOperation);
    binding_.targetGeneration = identity.generationDigest();
    binding_.profileID = "PROFILE_EXT2_SINGLE_MEDIA";
    binding_.profileVersion = 1;
    binding_.profileDigest = std::string(64, 'c');
    binding_.manifestDigest = std::string(64, 'd');
    issuer_ = std::make_shared<TestIssuer>();
    anchor_ = anchorFor(binding_);

    // Nothing of the loop device is in this mount table, so the unmount
    // before a claim touches no real mount; no systemd, so no sleep
    // inhibitor is asked for.
    work_ = disk_->sysfsRoot().parent_path() / "work";
    fs::create_directories(work_);
    mountInfo_ = (work_ / "mountinfo").string();
    swaps_ = (work_ / "swaps").string();
    noSystemd_ = (work_ / "no-systemd").string();
    FakeUsbDisk::write(mountInfo_, "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n");
    FakeUsbDisk::write(swaps_, "Filename\tType\tSize\tUsed\tPriority\n");
    // options_ holds bare pointers into these strings, so the three members must not be reassigned
    // or destroyed while it is in use.
    options_ = {roots_, mountInfo_.c_str(), swaps_.c_str(), noSystemd_.c_str(), 0};

    systemRoot_ = std::make_unique<TemporarySystemRoot>();
    TemporarySystemRoot::setMode(systemRoot_->path(), 0755);
    systemRoot_->makeFolders("/run/morve", 0755);
    AuthorizationServicePolicy policy;
    // A path inside the temporary root keeps the service away from the host's own pkcheck.
    policy.pkcheckPath = (systemRoot_->path() / "no-pkcheck").string();
    service_ = AuthorizationService::start(registry_, policy);
    form_ = mintForm(exactRights());
  }

  void TearDown() override {
    // Claims go first, because giving one back opens the loop device again. The service goes
    // before the system root it runs under, and the fake disk before its loop devices. After a
    // skipped SetUp the pointers are null and the list is empty, so nothing is done.
    for (auto& [handle, binding] : claims_) releaseClaim(handle, binding);
    service_.reset();
    systemRoot_.reset();
    disk_.reset();
    otherLoop_.reset();
    loop_.reset();
  }

  std::shared_ptr<V2BrokerEffectAnchor> anchorFor(const V2BrokerBinding& binding) const {
    // The two identifiers are random per call, so two anchors for one binding are still different.
    // All of them are given the same issuer, which lets a test refuse them through issuer_.
    return V2BrokerEffectAnchor::issue(binding, Uuid::random(), Uuid::random(), std::string(64, 'f'),
                                       std::string(64, 'e'), 3, issuer_);
  }

  // The constructor already observes the disk and checks it against anchor_, so this throws when
  // the anchor is refused or the disk does not match.
  std::unique_ptr<V2BrokerNativeTargetReobserver> make(std::string locator = "sdb") const {
    return std::make_unique<V2BrokerNativeTargetReobserver>(anchor_, std::move(locator), &roots_);
  }

  // Reading is granted on the whole disk and both partitions, writing on the whole disk only.
  static std::vector<std::string> exactRights() {
    return {"sys.openfile.readonly./dev/sdb", "sys.openfile.readonly./dev/sdb1",
            "sys.openfile.readonly./dev/sdb2", "sys.openfile.readwrite./dev/sdb"};
  }

  AuthorizationExternalForm mintForm(const std::vector<std::string>& rights) {
    const AuthorizationGrant grant =
        registry_.mint({.uid = 0, .auditSession = std::nullopt}, rights, std::chrono::minutes(5));
    EXPECT_EQ(grant.verdict, AuthorizationVerdict::granted);
    AuthorizationExternalForm form{};
    // The bytes are the key by which the registry finds the rights again, so they are copied
    // exactly; the import test flips one byte and the form is refused.
    std::memcpy(form.bytes, grant.form.data(), sizeof form.bytes);
    return form;
  }

  // A re-observer past its authorization, as the live operation holds it.
  std::unique_ptr<V2BrokerNativeTargetReobserver> authorized() {
    // The order is fixed: the snapshot throws outOfOrder without an accepted import, and the
    // import works once per re-observer.
    auto reobserver = make();
    reobserver->importAlreadyGranted(form_);
    reobserver->observeAfterAuthorization();
    return reobserver;
  }

  v2_phaseb_da_binding daBinding(const V2BrokerBinding& binding) const {
    v2_phaseb_da_binding da{};
    setText(da.operation_uuid, binding.operationUUID.lowercase());
    setText(da.target_digest, binding.targetTokenDigest);
    setText(da.generation_digest, binding.targetGeneration);
    setText(da.whole_disk, "sdb");
    // Medium and size come from the first observation, not from the disk as it is now, so the
    // binding still describes the original after a change has been applied.
    da.expected_media_registry_id = initial_.media_registry_id;
    da.exact_bytes = initial_.exact_bytes;
    da.logical_sector_bytes = 512;
    return da;
  }
  v2_phaseb_da_binding daBinding() const { return daBinding(binding_); }

  // Opens, unmounts and claims the disk for `binding`; TearDown gives the
  // claim back.
  v2_phaseb_da_handle* claim(const v2_phaseb_da_binding& binding) {
    v2_phaseb_da_handle* handle = nullptr;
    // EXPECT is used here because the bare return inside ASSERT needs a void function. The binding
    // is stored with the handle below, since the release needs its digests.
    EXPECT_EQ(v2_phaseb_da_open_at(&options_, &binding, &handle), V2_PHASEB_DA_OK);
    EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
    EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_OK);
    claims_.emplace_back(handle, binding);
    return handle;
  }

  // The claim is given back only against the retained descriptor's closing
  // proof, as the live operation does before any carrier had the disk.
  void releaseClaim(v2_phaseb_da_handle*& handle, const v2_phaseb_da_binding& da) {
    // A null handle means there is nothing to give back. A failed assertion further down ends just
    // this call, so the loop in TearDown goes on with the next claim.
    if (handle == nullptr) return;
    alpha_fd_binding fd{};
    setText(fd.operation_uuid, da.operation_uuid);
    setText(fd.target_digest, da.target_digest);
    setText(fd.generation_digest, da.generation_digest);
    // The proof is tied to the original loop device, so this works from loop_ even when sdb has
    // been pointed at another one.
    ASSERT_TRUE(alpha_fd_rdev_encode(loop_->device(), &fd.expected_rdev));
    fd.exact_bytes = loop_->bytes();
    fd.logical_sector_bytes = 512;
    alpha_live_fd* live = nullptr;
    {
      // The session descriptor closes at the end of this block, so what the accept call kept in
      // live is all that remains for the closing proof.
      const UniqueFd session(::open(loop_->path().c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(session.valid());
      ASSERT_EQ(alpha_live_fd_accept(session.get(), &fd, &live), ALPHA_LIVE_FD_OK);
    }
    alpha_fd_closed_proof* proof = nullptr;
    ASSERT_EQ(alpha_live_fd_close_before_handoff(&live, &fd, &proof), ALPHA_LIVE_FD_OK);
    // Vanished counts as a proper release too, because several tests re-attach, swap or remove the
    // disk before teardown.
    const int32_t released = v2_phaseb_da_release_before_carrier(&handle, &proof, &fd);
    EXPECT_TRUE(released == V2_PHASEB_DA_OK || released == V2_PHASEB_DA_VANISHED) << released;
  }

  void setDiskSequence(std::uint64_t sequence) const {
    FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", std::to_string(sequence) + "\n");
  }

  void apply(Change change) {
    // The edits go to the fake tree. The first loop device stays as it is, which is why a claim
    // can still be closed against it at teardown.
    switch (change) {
      case Change::none:
        return;
      case Change::partitionAdded:
        disk_->addPartition("sdb3", 3, 1024);
        return;
      case Change::partitionRemoved:
        fs::remove_all(disk_->diskDirectory() / "sdb2");
        return;
      case Change::reattached:
        setDiskSequence(FakeUsbDisk::kDiskSequence + 1);
        return;
      case Change::usbReenumerated:
        FakeUsbDisk::write(disk_->stickDirectory() / "devnum", "6\n");
        return;
      case Change::otherDisk:
        becomeOtherDisk();
        return;
      case Change::vanished:
        // Link and node are both removed, so the name leads nowhere, neither through the sysfs
        // link nor through the device node.
        fs::remove(disk_->blockLink());
        fs::remove(disk_->nodePath());
        return;
    }
  }

  // Another stick, with its own serial, size and device, now named sdb.
  void becomeOtherDisk() {
    std::string whyNot;
    otherLoop_ = LoopDevice::create(kOtherLoopBytes, 512, whyNot);
    ASSERT_NE(otherLoop_, nullptr) << whyNot;
    const dev_t device = otherLoop_->device();
    FakeUsbDisk::write(disk_->stickDirectory() / "serial", "AA0102030405060708\n");
    // The size file counts sectors of 512 bytes: 50331648 / 512 = 98304.
    FakeUsbDisk::write(disk_->diskDirectory() / "size", std::to_string(kOtherLoopBytes / 512) + "\n");
    FakeUsbDisk::write(disk_->diskDirectory() / "dev",
                       std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "\n");
    // mknod fails on an existing path, so the old node has to go first.
    fs::remove(disk_->nodePath());
    ASSERT_EQ(::mknod(disk_->nodePath().c_str(), S_IFBLK | 0600, device), 0);
  }

  static std::string summary(const v2_phaseb_target_observation& record) {
    return "registry=" + std::to_string(record.media_registry_id) +
           " rdev=" + std::to_string(record.raw_rdev) + " bytes=" + std::to_string(record.exact_bytes);
  }

  // The after-release pattern of an observation. An identity keeps its
  // partitions in name order, whatever order sysfs listed them in.
  static std::string releaseSummary(const v2_phaseb_target_observation& record) {
    std::vector<std::string> children;
    for (std::size_t i = 0; i < record.child_count; ++i) {
      children.push_back(std::string(record.children[i].bsd) + ":" +
                         std::to_string(record.children[i].media_registry_id) + ":" +
                         std::to_string(record.children[i].exact_bytes));
    }
    std::sort(children.begin(), children.end());
    std::string joined;
    // Gives a list such as sdb1:id:bytes,sdb2:id:bytes. The comma is put before an entry only when
    // something is already there, so an observation without partitions yields an empty list.
    for (const std::string& child : children) joined += (joined.empty() ? "" : ",") + child;
    return std::string("whole=sdb serial=") + record.serial_sha256 +
           " bytes=" + std::to_string(record.exact_bytes) +
           " registry=" + std::to_string(record.media_registry_id) +
           " rdev=" + std::to_string(record.raw_rdev) + " children=" + joined;
  }

  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<LoopDevice> otherLoop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  v2_phaseb_roots roots_{};
  v2_phaseb_target_observation initial_{};
  V2BrokerBinding binding_;
  std::shared_ptr<TestIssuer> issuer_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  fs::path work_;
  std::string mountInfo_;
  std::string swaps_;
  std::string noSystemd_;
  v2_phaseb_da_options options_{};
  std::unique_ptr<TemporarySystemRoot> systemRoot_;
  // The service is started on this registry, which is declared before it and so is destroyed after
  // it.
  AuthorizationRegistry registry_;
  std::unique_ptr<AuthorizationService> service_;
  AuthorizationExternalForm form_{};
  // Each claim made by a test is kept with the binding it was made for; a test does not release
  // its own.
  std::vector<std::pair<v2_phaseb_da_handle*, v2_phaseb_da_binding>> claims_;
};

// ---------------------------------------------------------------------------
// The same disk

TEST_F(TargetReobserverTest, SameDiskPassesEveryCheckFromAuthorizationToHostReturn) {
  auto reobserver = make();
  reobserver->importAlreadyGranted(form_);
  const v2_phaseb_target_observation snapshot = reobserver->observeAfterAuthorization();
  EXPECT_EQ(v2_phaseb_compare_target(&initial_, &snapshot), V2_PHASEB_OK);

  v2_phaseb_da_handle* owner = claim(daBinding());
  // Runs twice to show that the check uses nothing up and may be repeated under the same claim.
  for (int call = 0; call < 2; ++call) {
    const v2_phaseb_target_observation fresh = reobserver->observeForFreshVerifier(owner, daBinding());
    EXPECT_EQ(v2_phaseb_compare_target(&snapshot, &fresh), V2_PHASEB_OK);
  }
  const v2_phaseb_target_observation returned = reobserver->observeAfterRelease();
  EXPECT_EQ(V2TargetIdentityV2::fromNative(returned).generationDigest(), binding_.targetGeneration)
      << "the host-return topology digest is the bound generation";
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(TargetReobserverTest, CreationRefusesATargetThatIsNotTheBoundOne) {
  struct Case {
    const char* name;
    std::function<void(V2BrokerBinding&)> bind;
    std::string locator;
    const char* outcome;
  };
  // A bad binding on the right disk ends in a token error, a bad name in an effect error, so the
  // prefix tells which check refused. "another operation" changes only the UUID: the token digest
  // was computed for the old one and no longer fits. The upper-case rows show that the digests are
  // compared with regard to case.
  const std::vector<Case> cases = {
      {"bound disk", [](V2BrokerBinding&) {}, "sdb", "ok"},
      {"token in upper case", [](V2BrokerBinding& b) { b.targetTokenDigest = upper(b.targetTokenDigest); },
       "sdb", "token:identityDrift"},
      {"generation in upper case",
       [](V2BrokerBinding& b) { b.targetGeneration = upper(b.targetGeneration); }, "sdb",
       "token:identityDrift"},
      {"another operation", [](V2BrokerBinding& b) { b.operationUUID = kOtherOperation; }, "sdb",
       "token:identityDrift"},
      {"another generation", [](V2BrokerBinding& b) { b.targetGeneration = std::string(64, 'a'); }, "sdb",
       "token:identityDrift"},
      {"a partition", [](V2BrokerBinding&) {}, "sdb1", "effect:identityDrift"},
      {"a device path", [](V2BrokerBinding&) {}, "/dev/sdb", "effect:identityDrift"},
      {"a zero byte inside", [](V2BrokerBinding&) {}, std::string("sdb\0c", 5), "effect:identityDrift"},
      {"no such disk", [](V2BrokerBinding&) {}, "sdc", "effect:identityDrift"},
  };
  for (const Case& c : cases) {
    V2BrokerBinding binding = binding_;
    c.bind(binding);
    const auto anchor = anchorFor(binding);
    EXPECT_EQ(outcomeOf([&] { V2BrokerNativeTargetReobserver reobserver(anchor, c.locator, &roots_); }),
              c.outcome)
        << c.name;
  }
}

TEST_F(TargetReobserverTest, CreationFailsWhenTheDiskIsGone) {
  apply(Change::vanished);
  EXPECT_EQ(outcomeOf([&] { make(); }), "effect:identityDrift");
}

TEST_F(TargetReobserverTest, CreationAsksTheAnchorFirstAndPassesItsErrorOn) {
  // With the disk gone, an observation would fail with identityDrift: the
  // anchor's error shows none was made.
  apply(Change::vanished);
  issuer_->refusal = V2BrokerError(V2BrokerErrorCode::journalMismatch);
  EXPECT_EQ(outcomeOf([&] { make(); }), "broker:journalMismatch");
  // The issuer is willing again, so the next refusal can only come from the revocation held in the
  // anchor.
  issuer_->refusal.reset();
  anchor_->revoke();
  EXPECT_EQ(outcomeOf([&] { make(); }), "broker:replay");
  // A null anchor is reported before the disk is looked at; the missing disk would give
  // identityDrift.
  EXPECT_EQ(outcomeOf([&] { V2BrokerNativeTargetReobserver reobserver(nullptr, "sdb", &roots_); }),
            "effect:invalidBinding");
}

// ---------------------------------------------------------------------------
// Authorization

TEST_F(TargetReobserverTest, AuthorizationIsImportedOnceAndBeforeTheSnapshot) {
  auto reobserver = make();
  EXPECT_EQ(outcomeOf([&] { reobserver->observeAfterAuthorization(); }), "broker:outOfOrder");

  AuthorizationExternalForm unknown = form_;
  unknown.bytes[0] ^= 0xff;
  EXPECT_EQ(outcomeOf([&] { reobserver->importAlreadyGranted(unknown); }), "broker:untrustedPeer");
  // Just the right to read sdb2 is missing, so a partial match must be refused like an unknown
  // form.
  const AuthorizationExternalForm withoutPartition = mintForm(
      {"sys.openfile.readonly./dev/sdb", "sys.openfile.readonly./dev/sdb1", "sys.openfile.readwrite./dev/sdb"});
  EXPECT_EQ(outcomeOf([&] { reobserver->importAlreadyGranted(withoutPartition); }), "broker:untrustedPeer");
  EXPECT_EQ(outcomeOf([&] { reobserver->observeAfterAuthorization(); }), "broker:outOfOrder")
      << "a refused import is no import";

  EXPECT_EQ(outcomeOf([&] { reobserver->importAlreadyGranted(form_); }), "ok");
  EXPECT_EQ(outcomeOf([&] { reobserver->importAlreadyGranted(form_); }), "effect:replay");
  EXPECT_EQ(outcomeOf([&] { reobserver->observeAfterAuthorization(); }), "ok");

  // Destroying the re-observer destroys the form's rights.
  const AuthorizationForm bytes = [&] {
    AuthorizationForm copy{};
    std::memcpy(copy.data(), form_.bytes, copy.size());
    return copy;
  }();
  // The check before the reset shows that the rights existed, so their loss afterwards is due to
  // the destructor.
  EXPECT_EQ(registry_.holdsAll(bytes, exactRights()), AuthorizationVerdict::granted);
  reobserver.reset();
  EXPECT_EQ(registry_.holdsAll(bytes, exactRights()), AuthorizationVerdict::unknownForm);
}

TEST_F(TargetReobserverTest, ARevokedAnchorStopsEveryCall) {
  auto reobserver = make();
  // The claim is made before the revocation so that the fresh-verifier call has a good handle,
  // leaving the anchor as the cause of the refusal.
  v2_phaseb_da_handle* owner = claim(daBinding());
  anchor_->revoke();
  EXPECT_EQ(outcomeOf([&] { reobserver->importAlreadyGranted(form_); }), "broker:replay");
  // Nothing has been imported, yet the answer is replay and not outOfOrder: the anchor is asked
  // before the order of calls.
  EXPECT_EQ(outcomeOf([&] { reobserver->observeAfterAuthorization(); }), "broker:replay");

  try {
    reobserver->observeForFreshVerifier(owner, daBinding());
    ADD_FAILURE() << "a revoked anchor was taken as current";
  } catch (const V2FreshVerifierObservationFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "function=observeForFreshVerifier check=anchor.requireCurrent expected=current "
              "writer-released operation actual=replay underlying=replay domain=morve::V2BrokerError code=5");
    // The observation methods wrap the anchor's error in their own failure type, and the original
    // exception stays reachable through underlying().
    EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(failure.underlying()); }), "broker:replay");
  }
  try {
    reobserver->observeAfterRelease();
    ADD_FAILURE() << "a revoked anchor was taken as current";
  } catch (const V2HostReturnObservationFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "function=observeAfterRelease check=anchor.requireCurrent expected=current released "
              "operation actual=replay underlying=replay domain=morve::V2BrokerError code=5");
  }
}

// ---------------------------------------------------------------------------
// Changes of the disk at each point

struct ChangeCase {
  Change change;
  // What each point makes of it: an outcome for observeAfterAuthorization;
  // "ok" or the failed check (with the start of its actual text) for
  // observeForFreshVerifier and observeAfterRelease.
  const char* afterAuthorization;
  const char* freshVerifierCheck;
  const char* freshVerifierActual;
  const char* afterReleaseCheck;
};

class TargetReobserverChange : public TargetReobserverTest,
                               public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(TargetReobserverChange, SnapshotRefusesItBeforeTheWrite) {
  const ChangeCase& expected = GetParam();
  auto reobserver = make();
  reobserver->importAlreadyGranted(form_);
  apply(expected.change);
  EXPECT_EQ(outcomeOf([&] { reobserver->observeAfterAuthorization(); }), expected.afterAuthorization);
}

TEST_P(TargetReobserverChange, PostWriteChecksJudgeOnlyTheWholeDisk) {
  const ChangeCase& expected = GetParam();
  auto reobserver = authorized();
  v2_phaseb_da_handle* owner = claim(daBinding());
  apply(expected.change);
  std::string check = "ok";
  std::string actual;
  try {
    reobserver->observeForFreshVerifier(owner, daBinding());
  } catch (const V2FreshVerifierObservationFailure& failure) {
    check = failure.check();
    actual = failure.actual();
  }
  EXPECT_EQ(check, expected.freshVerifierCheck);
  EXPECT_TRUE(actual.starts_with(expected.freshVerifierActual)) << actual;
  EXPECT_TRUE(actual.empty() || actual.ends_with(" locator=sdb")) << actual;

  // The same re-observer is used on after a failed check, and the after-release check must still
  // reach its own verdict.
  check = "ok";
  try {
    reobserver->observeAfterRelease();
  } catch (const V2HostReturnObservationFailure& failure) {
    check = failure.check();
  }
  EXPECT_EQ(check, expected.afterReleaseCheck);
}

// The claim check comes before the identity check, which decides the name in a row. A re-attached
// disk therefore fails the claim check in the fresh-verifier call, while the after-release call
// takes no claim and reports the identity instead. A vanished disk cannot be observed at all, so
// after release it stops at native_target_observation.
INSTANTIATE_TEST_SUITE_P(
    Changes, TargetReobserverChange,
    ::testing::Values(
        ChangeCase{Change::none, "ok", "ok", "", "ok"},
        // The write replaces the partitions: only the snapshot must keep them.
        ChangeCase{Change::partitionAdded, "effect:identityDrift", "ok", "", "ok"},
        ChangeCase{Change::partitionRemoved, "effect:identityDrift", "ok", "", "ok"},
        // The claim notices a re-attached, swapped or vanished disk itself.
        ChangeCase{Change::reattached, "effect:identityDrift", "DA_claim_before_observation", "return=103",
                   "post_write_whole_disk_identity"},
        ChangeCase{Change::otherDisk, "effect:identityDrift", "DA_claim_before_observation", "return=103",
                   "post_write_whole_disk_identity"},
        ChangeCase{Change::vanished, "effect:identityDrift", "DA_claim_before_observation", "return=103",
                   "native_target_observation"},
        // The claim looks at the medium only; the whole-disk identity sees
        // the USB device come back with a new address.
        ChangeCase{Change::usbReenumerated, "effect:identityDrift", "post_write_whole_disk_identity",
                   "registry=", "post_write_whole_disk_identity"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return changeName(info.param.change); });

// ---------------------------------------------------------------------------
// The failure texts

TEST_F(TargetReobserverTest, FreshVerifierPrintsTheWholeDiskMismatchWithItsCause) {
  auto reobserver = authorized();
  v2_phaseb_da_handle* owner = claim(daBinding());
  apply(Change::usbReenumerated);
  try {
    reobserver->observeForFreshVerifier(owner, daBinding());
    ADD_FAILURE() << "a re-enumerated stick passed";
  } catch (const V2FreshVerifierObservationFailure& failure) {
    // Only the USB address changed: the medium's registry, device and size
    // are the same on both sides.
    EXPECT_EQ(std::string(failure.what()),
              "function=observeForFreshVerifier check=post_write_whole_disk_identity expected=" +
                  summary(initial_) + " actual=" + summary(initial_) +
                  " locator=sdb underlying=identityDrift domain=morve::V2EffectError code=3");
    // Domain and code are also offered as values, so a caller need not parse the text; they must
    // agree with its last words.
    EXPECT_EQ(failure.underlyingDomainAndCode(), (ErrorDomainAndCode{"morve::V2EffectError", 3}));
  }
}

TEST_F(TargetReobserverTest, FreshVerifierPrintsTheClaimResult) {
  auto reobserver = authorized();
  v2_phaseb_da_handle* owner = claim(daBinding());
  apply(Change::reattached);
  try {
    reobserver->observeForFreshVerifier(owner, daBinding());
    ADD_FAILURE() << "a re-attached disk passed";
  } catch (const V2FreshVerifierObservationFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "function=observeForFreshVerifier check=DA_claim_before_observation "
              "expected=V2_PHASEB_DA_OK=0 actual=return=103 locator=sdb");
    // The native claim check returns a number and throws nothing, so there is no cause to attach.
    EXPECT_FALSE(failure.underlying());
  }
}

TEST_F(TargetReobserverTest, FreshVerifierFailsWhenTheClaimIsLostDuringTheObservation) {
  auto reobserver = authorized();
  v2_phaseb_da_handle* owner = claim(daBinding());
  bool observed = false;
  // The probe runs this between the observation and the second claim check. The first check and
  // the observation still see the old disk; only the last look at the claim can notice the new
  // sequence number.
  TargetReobserverProbe::runAfterFreshVerifierObservation(*reobserver, [&] {
    observed = true;
    setDiskSequence(FakeUsbDisk::kDiskSequence + 7);
  });
  try {
    reobserver->observeForFreshVerifier(owner, daBinding());
    ADD_FAILURE() << "a lost claim passed";
  } catch (const V2FreshVerifierObservationFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "function=observeForFreshVerifier check=DA_claim_after_observation "
              "expected=V2_PHASEB_DA_OK=0 actual=return=103 locator=sdb");
  }
  EXPECT_TRUE(observed) << "the observation itself succeeded";
}

TEST_F(TargetReobserverTest, FreshVerifierRefusesAClaimThatIsNotThisOperationsOnThisDisk) {
  auto reobserver = authorized();
  V2BrokerBinding other = binding_;
  other.operationUUID = kOtherOperation;
  // Another operation's claim holds on this very disk, and the native check
  // passes it with its own binding; it still proves nothing for this one.
  v2_phaseb_da_handle* foreign = claim(daBinding(other));
  // claims_.back() is the entry that claim() has just added, so the foreign handle is tested with
  // the binding it was made for.
  ASSERT_EQ(v2_phaseb_da_claim_continuity(foreign, &claims_.back().second), V2_PHASEB_DA_OK);

  v2_phaseb_da_binding ours = daBinding();
  v2_phaseb_da_binding wrongDisk = ours;
  setText(wrongDisk.whole_disk, "sdc");
  v2_phaseb_da_binding wrongMedium = ours;
  wrongMedium.expected_media_registry_id += 1;
  struct Case {
    const char* name;
    v2_phaseb_da_handle* owner;
    v2_phaseb_da_binding binding;
  };
  // All rows end in 107, unlike the 103 of a claim lost through a change of the disk. The first
  // row is the telling one: handle and binding agree with each other but not with the operation
  // this re-observer was created for, so agreement between the two cannot be enough.
  const std::vector<Case> cases = {
      {"another operation's claim", foreign, daBinding(other)},
      {"its claim with this operation's binding", foreign, ours},
      {"no claim at all", nullptr, ours},
      {"another disk name", foreign, wrongDisk},
      {"another medium", foreign, wrongMedium},
  };
  for (const Case& c : cases) {
    try {
      reobserver->observeForFreshVerifier(c.owner, c.binding);
      ADD_FAILURE() << c.name << " passed";
    } catch (const V2FreshVerifierObservationFailure& failure) {
      EXPECT_EQ(failure.check(), "DA_claim_before_observation") << c.name;
      EXPECT_EQ(failure.actual(), "return=107 locator=sdb") << c.name;
    }
  }
}

TEST_F(TargetReobserverTest, AfterReleasePrintsTheNativeResultOfAVanishedDisk) {
  auto reobserver = authorized();
  apply(Change::vanished);
  try {
    reobserver->observeAfterRelease();
    ADD_FAILURE() << "a vanished disk passed";
  } catch (const V2HostReturnObservationFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "function=observeAfterRelease check=native_target_observation expected=return=0 "
              "locator=sdb actual=return=122 locator=sdb");
    EXPECT_FALSE(failure.underlyingDomainAndCode());
  }
}

TEST_F(TargetReobserverTest, AfterReleasePrintsBothIdentitiesOfAReattachedDisk) {
  auto reobserver = authorized();
  apply(Change::reattached);
  v2_phaseb_target_observation reattached{};
  ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &reattached), V2_PHASEB_OK);
  // If the registry IDs were equal, both sides of the message would read the same and the
  // comparison below would prove little.
  ASSERT_NE(reattached.media_registry_id, initial_.media_registry_id);
  try {
    reobserver->observeAfterRelease();
    ADD_FAILURE() << "a re-attached disk passed";
  } catch (const V2HostReturnObservationFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "function=observeAfterRelease check=post_write_whole_disk_identity expected=" +
                  releaseSummary(initial_) + " actual=" + releaseSummary(reattached) +
                  " underlying=identityDrift domain=morve::V2EffectError code=3");
  }
}

// Needs no device and so uses no fixture: it runs even where the loop device cannot be created and
// the other tests are skipped.
TEST(TargetReobserverErrors, NamesTheDomainAndCodeOfEachUnderlyingError) {
  struct Case {
    std::exception_ptr error;
    ErrorDomainAndCode expected;
  };
  // Codes are counted per family: identityDrift is 3 in one and 2 in another, so a code means
  // something only together with its domain. The 105 given to targetUnmountFailed does not show up
  // as the code, which is 0. The std::runtime_error row gets its type name as domain and 0 as
  // code.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(V2BrokerError(V2BrokerErrorCode::journalMismatch)),
       {"morve::V2BrokerError", 7}},
      {std::make_exception_ptr(V2BrokerError::targetUnmountFailed(105)), {"morve::V2BrokerError", 0}},
      {std::make_exception_ptr(V2EffectError(V2EffectErrorCode::identityDrift)), {"morve::V2EffectError", 3}},
      {std::make_exception_ptr(V2TargetTokenError(V2TargetTokenErrorCode::identityDrift)),
       {"morve::V2TargetTokenError", 2}},
      {std::make_exception_ptr(DispatchError(DispatchErrorCode::syncWouldDeadlock)), {"morve::DispatchError", 1}},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), {"std::runtime_error", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(errorDomainAndCodeOf(c.error), c.expected) << c.expected.domain;

  const V2HostReturnObservationFailure failure(
      "anchor.requireCurrent", "current released operation", "calledOffQueue",
      std::make_exception_ptr(DispatchError(DispatchErrorCode::calledOffQueue)));
  EXPECT_EQ(std::string(failure.what()),
            "function=observeAfterRelease check=anchor.requireCurrent expected=current released operation "
            "actual=calledOffQueue underlying=calledOffQueue domain=morve::DispatchError code=0");
}

}  // namespace
}  // namespace morve
