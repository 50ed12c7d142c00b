// The broker's witness of a released batch target: ownership from its
// probes, and the target observed again with its whole identity,
// generation and partitions.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bridge/capture_return_topology.h"
#include "core/bridge/native_return_witness.h"
#include "core/model/broker_error.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace morve {
namespace {

// Clears the whole field first and copies at most size - 1 bytes, so the text always ends in a
// zero byte and no old content remains behind it. Longer text is cut. The size must be at least 1,
// because size - 1 would wrap around at zero.
void copyText(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Every call returns the same values, so the captured and the returned observation start out equal
// and a test changes just the field it is about. The sizes are consistent: the partitions take
// 65536 + 63488 = 129024 sectors of the disk's 131072.
v2_phaseb_target_observation observedStick() {
  v2_phaseb_target_observation observation{};
  copyText(observation.whole_disk, sizeof observation.whole_disk, "sdb");
  copyText(observation.usb_model, sizeof observation.usb_model, "Ultra Fit");
  copyText(observation.serial_sha256, sizeof observation.serial_sha256, sha256Hex(std::string_view("serial")));
  observation.media_registry_id = 101;
  observation.usb_registry_id = 102;
  observation.usb_location_id = 103;
  observation.raw_rdev = observation.block_rdev = 0x800010;
  observation.exact_bytes = 512ULL * 131072;
  observation.logical_sector_bytes = observation.physical_sector_bytes = 512;
  observation.vendor_id = 0x0781;
  observation.product_id = 0x5583;
  observation.whole = observation.external = observation.removable = observation.writable = 1;
  observation.nonvirtual = 1;
  observation.child_count = 2;
  copyText(observation.children[0].bsd, sizeof observation.children[0].bsd, "sdb1");
  observation.children[0].media_registry_id = 201;
  observation.children[0].exact_bytes = 512ULL * 65536;
  copyText(observation.children[1].bsd, sizeof observation.children[1].bsd, "sdb2");
  observation.children[1].media_registry_id = 202;
  observation.children[1].exact_bytes = 512ULL * 63488;
  return observation;
}

class GoldenClosedWitness : public ::testing::Test {
 protected:
  // Builds a new witness on each call. The captured identity is converted at that moment, while
  // the probes, the observer and the clock read the fixture's fields when they are called. A test
  // can therefore set a field first and then ask a fresh witness. The source probe counts its
  // calls in the fixture, so the count spans all witnesses of one test.
  S4GoldenClosedWitness witness(bool preserveShape = true) {
    S4GoldenClosedWitness::Probes probes{[this] { return nativeClosed_; }, [this] { return serviceClosed_; },
                                         [this] {
                                           ++sourceAsked_;
                                           return true;
                                         }};
    return S4GoldenClosedWitness(
        V2TargetIdentityV2::fromNative(captured_), probes, kStarted, preserveShape,
        [this](const std::string& name, v2_phaseb_target_observation& out) {
          // The disk looked up must be the one named in the captured identity.
          EXPECT_EQ(name, "sdb");
          out = returned_;
          return result_;
        },
        [this] { return uptime_; });
  }

  static constexpr double kStarted = 500.0;
  v2_phaseb_target_observation captured_ = observedStick();
  v2_phaseb_target_observation returned_ = observedStick();
  std::int32_t result_ = V2_PHASEB_OK;
  // One second after the start, well inside the wait for partitions, unless a test moves the
  // clock.
  double uptime_ = kStarted + 1;
  bool nativeClosed_ = true;
  bool serviceClosed_ = true;
  int sourceAsked_ = 0;
};

TEST_F(GoldenClosedWitness, AsksTheSourceOnlyOnceEverythingIsReleased) {
  // With one of the two closed probes answering no, the observation is incomplete and the source
  // probe is not called, although it would answer yes.
  nativeClosed_ = false;
  EXPECT_EQ(witness().closedOwnership(), (S4OwnershipObservation{false, false, false, false, false, true, false}));
  nativeClosed_ = true;
  serviceClosed_ = false;
  EXPECT_FALSE(witness().closedOwnership().complete());
  EXPECT_EQ(sourceAsked_, 0);
  serviceClosed_ = true;
  EXPECT_TRUE(witness().closedOwnership().complete());
  // Exactly one call over three observations, namely the one made when both other probes said yes.
  EXPECT_EQ(sourceAsked_, 1);
}

TEST_F(GoldenClosedWitness, DigestsTheUnchangedTarget) {
  // The digest is the SHA-256 of the canonical JSON of the identity just observed, recomputed here
  // from the same observation.
  EXPECT_EQ(witness().nativeTopologyDigest(), sha256Hex(V2TargetIdentityV2::fromNative(returned_).canonicalJson()));
}

TEST_F(GoldenClosedWitness, RefusesATargetItCannotObserveOrThatIsAnotherAttachment) {
  const LogCapture log;
  // The observer itself fails here, so there is no identity to compare. The log line for this case
  // carries the observer's return code.
  result_ = V2_PHASEB_OBSERVATION_FAILED;
  EXPECT_THROW(witness().nativeTopologyDigest(), V2BrokerError);
  result_ = V2_PHASEB_OK;
  // Only the USB registry id differs; model, serial and sizes are unchanged. The same stick
  // plugged in again is thus not accepted as the target that was released.
  returned_.usb_registry_id = 999;
  try {
    witness().nativeTopologyDigest();
    FAIL() << "accepted a re-attached disk";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::bindingDrift);
  }
  // Compares the full list, so an additional or missing rejection line fails the test too.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "S4B_RETURN_TOPOLOGY_REJECT reason=OBSERVATION_UNAVAILABLE rc=122",
                                "S4B_RETURN_TOPOLOGY_REJECT reason=WHOLE_IDENTITY_OR_GENERATION_DRIFT"}));
}

TEST_F(GoldenClosedWitness, WaitsTwentySecondsForThePartitionsToReappear) {
  returned_.child_count = 0;
  // The start is at 500, so 519.9 is still pending and the caller may ask again, while at 520 the
  // wait is over and the answer is final. The limit itself already counts as too late.
  uptime_ = kStarted + 19.9;
  EXPECT_THROW(witness().nativeTopologyDigest(), S4ReturnPending);
  uptime_ = kStarted + 20;
  EXPECT_THROW(witness().nativeTopologyDigest(), S4ReturnTopologyError);
  // Without the duty to keep the layout, missing partitions are no obstacle, even though the
  // deadline has passed.
  EXPECT_NO_THROW(witness(false).nativeTopologyDigest()) << "a witness told not to keep the layout";
}

TEST_F(GoldenClosedWitness, RefusesAChangedPartitionLayout) {
  const LogCapture log;
  // One sector more in the second partition. The clock stands one second after the start, so a
  // layout that is present but different is rejected at once and not waited for.
  returned_.children[1].exact_bytes += 512;
  EXPECT_THROW(witness().nativeTopologyDigest(), S4ReturnTopologyError);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"S4B_RETURN_TOPOLOGY_REJECT reason=PARTITION_SHAPE_OR_GENERATION_DRIFT"});
}

}  // namespace
}  // namespace morve
