/*
 * Checks which observed disks the batch road accepts for a slot. Every row starts from the same
 * observation, changes at most one property of the disk or the slot number, and builds a lifetime
 * from it for a fresh core harness. That lifetime then goes to the candidate check, so a row can
 * be refused at either of two points.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/live/batch_road.h"
#include "core/tests/live/live_lifetime_testing.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"

namespace morve {
namespace {

using core_test::brokerErrorOf;
using core_test::CoreHarness;
using Code = V2BrokerErrorCode;

// One rule for the sector size: a batch target has 512-byte logical
// sectors; 4096-byte ones are refused before anything is touched.
TEST(BatchCandidate, OnlyAWholeExternalWritableDiskOf512ByteSectorsFitsASlot) {
  struct Case {
    const char* name;
    std::function<void(v2_phaseb_target_observation&)> change;
    int slot;
    bool fits;
  };
  // Slots 0 and 3 fit while -1 and 4 do not, which pins both ends of the range. A disk that is
  // external but not removable still fits.
  const std::vector<Case> cases = {
      {"usb stick", [](v2_phaseb_target_observation&) {}, 0, true},
      {"last slot", [](v2_phaseb_target_observation&) {}, 3, true},
      {"no such slot", [](v2_phaseb_target_observation&) {}, 4, false},
      {"negative slot", [](v2_phaseb_target_observation&) {}, -1, false},
      {"4096-byte sectors", [](v2_phaseb_target_observation& o) { o.logical_sector_bytes = o.physical_sector_bytes = 4096; }, 0, false},
      {"internal", [](v2_phaseb_target_observation& o) { o.external = 0; }, 0, false},
      {"read-only", [](v2_phaseb_target_observation& o) { o.writable = 0; }, 0, false},
      {"not removable", [](v2_phaseb_target_observation& o) { o.removable = 0; }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness harness;
    const auto anchor = harness.bindSessionWithAnchor();
    v2_phaseb_target_observation observation = testing::LiveLifetimeProbe::absentObservation();
    c.change(observation);
    std::shared_ptr<V2BrokerLiveLifetime> lifetime;
    try {
      // Building the lifetime may already throw for a bad observation. That counts as a refusal,
      // so a row expected to fit fails the test there.
      lifetime = testing::LiveLifetimeProbe::unobserved(harness.core(), anchor, observation);
    } catch (const std::exception&) {
      // An identity the target model itself refuses never becomes a candidate.
      EXPECT_FALSE(c.fits);
      continue;
    }
    // An empty error means the check threw no broker error.
    const auto error = brokerErrorOf([&] { V2BatchRoad::s4EnforceCandidate(*lifetime, c.slot); });
    if (c.fits) {
      EXPECT_FALSE(error);
    } else {
      EXPECT_EQ(error, Code::bindingDrift);
    }
  }
}

}  // namespace
}  // namespace morve
