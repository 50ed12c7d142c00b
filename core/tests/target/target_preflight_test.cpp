/*
 * Checks the read-only preflight that turns a disk name into a target token, using a fake USB
 * stick laid over a real loop device. The expected identity is obtained a second way, by a direct
 * native observation of the same stick, and compared with the token. Refusals are read as error
 * codes from the thrown exception.
 */
#include "core/target/target_preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/native/testing/usb_disk_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using testing::FakeUsbDisk;
using testing::LoopDevice;

const Uuid kOperation = *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
const std::set<std::string> kSystemDisk{"sda"};

// A call that throws nothing is recorded as a failure. The code returned then only satisfies the
// signature, and it also differs from the invalidField that the tests expect.
V2TargetTokenErrorCode failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const V2TargetTokenError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no V2TargetTokenError";
  return V2TargetTokenErrorCode::unsupportedVersion;
}

class TargetPreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    loop_ = LoopDevice::create(64ull << 20, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    roots_ = disk_->roots();
  }

  V2NativePreflightToken preflight(std::string_view name, const std::set<std::string>& excluded,
                                   const Uuid& operation = kOperation) {
    return V2TargetPreflightV2::observeReadOnly(operation, name, excluded, &roots_);
  }

  // Members are destroyed in reverse order, so the fake disk goes before the loop device it was
  // built on.
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  v2_phaseb_roots roots_{};
};

TEST_F(TargetPreflight, GivesTheTokenAndBothDigestsOfTheDisk) {
  const V2NativePreflightToken token = preflight("sdb", kSystemDisk);
  v2_phaseb_target_observation observation{};
  ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &observation), V2_PHASEB_OK);
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);

  EXPECT_EQ(token.operationUUID, kOperation);
  EXPECT_EQ(token.wholeDiskLocator, "sdb");
  EXPECT_EQ(token.identity, identity);
  EXPECT_EQ(token.identity.wholeDisk(), "sdb");
  EXPECT_EQ(token.targetTokenDigest, identity.operationToken(kOperation));
  EXPECT_EQ(token.targetGeneration, identity.generationDigest());
  EXPECT_TRUE(isLowerHexDigest(token.targetTokenDigest));
  EXPECT_TRUE(isLowerHexDigest(token.targetGeneration));
  EXPECT_NO_THROW(token.identity.requireBinding(kOperation, token.targetTokenDigest, token.targetGeneration));
  EXPECT_EQ(token.identity.children().size(), 2u);
}

TEST_F(TargetPreflight, AnotherOperationGetsAnotherTokenOfTheSameGeneration) {
  const V2NativePreflightToken first = preflight("sdb", kSystemDisk);
  const V2NativePreflightToken second = preflight("sdb", kSystemDisk, Uuid::random());
  // The operation enters the token digest but not the generation digest, so the same disk keeps
  // its generation across operations.
  EXPECT_NE(first.targetTokenDigest, second.targetTokenDigest);
  EXPECT_EQ(first.targetGeneration, second.targetGeneration);
}

TEST_F(TargetPreflight, RefusesExcludedDisksAndNamesThatAreNotWholeDisks) {
  const std::set<std::string> nothing;
  // An empty exclusion set is refused even though it does not name sdb, so the caller has to state
  // at least one disk to keep out.
  EXPECT_EQ(failureOf([&] { preflight("sdb", nothing); }), V2TargetTokenErrorCode::invalidField);
  EXPECT_EQ(failureOf([&] { preflight("sdb", {"sda", "sdb"}); }), V2TargetTokenErrorCode::invalidField);
  // The explicit length 5 keeps the zero byte in the name; read as a C string it would shrink to
  // the valid "sdb".
  for (const std::string& name :
       std::vector<std::string>{"sdb1", "/dev/sdb", "", std::string("sdb\0c", 5), "sdc"}) {
    EXPECT_EQ(failureOf([&] { preflight(name, kSystemDisk); }), V2TargetTokenErrorCode::invalidField) << name;
  }
}

TEST_F(TargetPreflight, RefusesATokenThatFailsValidation) {
  // A model of blanks only observes, but makes no token.
  FakeUsbDisk::write(disk_->stickDirectory() / "product", "   \n");
  v2_phaseb_target_observation observation{};
  // The native observation succeeds, which places the refusal below in the token's own validation.
  ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &observation), V2_PHASEB_OK);
  EXPECT_EQ(failureOf([&] { preflight("sdb", kSystemDisk); }), V2TargetTokenErrorCode::invalidField);
}

}  // namespace
}  // namespace morve
