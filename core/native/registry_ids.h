// Identities of an attached USB disk derived from sysfs facts. The kernel has
// no registry entry IDs, so they are digests of what changes on every
// attachment (the boot ID with the disk sequence number, or with the bus
// address of the USB device); the location ID names the physical port.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto.h"

namespace morve {

// The first eight bytes of `digest`, big-endian; 1 in place of 0, since a
// registry ID of 0 means "none".
std::uint64_t registryIdFromDigest(const Sha256Digest& digest);

// `bootId` is the lowercase boot ID text.
std::uint64_t mediaRegistryId(std::string_view bootId, std::uint64_t diskSequence);
std::uint64_t partitionRegistryId(std::uint64_t mediaRegistryId, std::uint64_t partitionNumber);
std::uint64_t usbRegistryId(std::string_view bootId, std::uint64_t busNumber,
                            std::uint64_t deviceNumber);

// The bus number in the top byte, then one byte per port from the root hub
// down. 0 when the bus is not 1 to 255, or there are no ports or more than
// seven, or a port is 0.
std::uint64_t usbLocationId(std::uint64_t busNumber, std::span<const std::uint8_t> ports);

}  // namespace morve
