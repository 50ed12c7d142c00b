// For tests only: a live lifetime of a disk that is not there, made without
// observing it or importing any rights, for tests of what surrounds the
// lifetime (its installation in the core, the checks before the target is
// touched). Nothing is journaled at creation.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/live/live_lifetime.h"

namespace morve::testing {

struct LiveLifetimeProbe {
  // A whole external USB disk named `wholeDisk` with no partitions.
  static v2_phaseb_target_observation absentObservation(std::string_view wholeDisk = "sdzz",
                                                        std::uint64_t mediaRegistryID = 77) {
    v2_phaseb_target_observation o{};
    const auto set = [](char* field, std::size_t size, std::string_view text) {
      std::memset(field, 0, size);
      std::memcpy(field, text.data(), std::min(text.size(), size - 1));
    };
    set(o.whole_disk, sizeof o.whole_disk, wholeDisk);
    set(o.usb_model, sizeof o.usb_model, "Absent Stick");
    set(o.serial_sha256, sizeof o.serial_sha256,
        "155f8b3b8288d69415266cb4578a3a1cf816159214ef99cd8d0e24c9531710e9");
    o.media_registry_id = mediaRegistryID;
    o.usb_registry_id = 4294970001u;
    o.usb_location_id = 337641472u;
    o.raw_rdev = 2064;
    o.block_rdev = 2064;
    o.exact_bytes = 1 << 20;
    o.logical_sector_bytes = 512;
    o.physical_sector_bytes = 512;
    o.vendor_id = 0x0781;
    o.product_id = 0x5583;
    o.whole = o.external = o.removable = o.writable = o.nonvirtual = 1;
    return o;
  }

  static std::shared_ptr<V2BrokerLiveLifetime> unobserved(
      std::shared_ptr<V2BrokerCore> core, std::shared_ptr<V2BrokerEffectAnchor> anchor,
      const v2_phaseb_target_observation& snapshot = absentObservation(), V2LivePlaces places = {},
      V2LiveServices services = {}) {
    return std::make_shared<V2BrokerLiveLifetime>(
        V2BrokerLiveLifetime::PrivateTag{}, std::move(core), std::move(anchor), nullptr,
        AuthorizationExternalForm{}, snapshot, V2TargetIdentityV2::fromNative(snapshot), places,
        std::move(services));
  }
};

}  // namespace morve::testing
