/*
 * Derives 64-bit IDs by hashing a domain string and its fields with SHA-256, and packs a USB port
 * path into a number without hashing. A partition's ID takes its disk's ID as input, so it changes
 * whenever that does.
 */
#include "core/native/registry_ids.h"

#include <initializer_list>
#include <string>

namespace morve {

namespace {

constexpr std::size_t kMaxPortLevels = 7;

// Fields joined by single zero bytes after the domain, as every derived ID is.
std::uint64_t registryIdOf(std::string_view domain,
                           std::initializer_list<std::string_view> fields) {
  std::string material(domain);
  // The separator keeps field boundaries apart: bus 1 device 23 and bus 12 device 3 would
  // otherwise both append "123".
  for (const std::string_view field : fields) {
    material.push_back('\0');
    material.append(field);
  }
  return registryIdFromDigest(sha256(asBytes(material)));
}

}  // namespace

std::uint64_t registryIdFromDigest(const Sha256Digest& digest) {
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id == 0 ? 1 : id;
}

std::uint64_t mediaRegistryId(std::string_view bootId, std::uint64_t diskSequence) {
  return registryIdOf("morve-media-registry", {bootId, std::to_string(diskSequence)});
}

std::uint64_t partitionRegistryId(std::uint64_t mediaRegistryId, std::uint64_t partitionNumber) {
  return registryIdOf("morve-partition-registry",
                      {std::to_string(mediaRegistryId), std::to_string(partitionNumber)});
}

std::uint64_t usbRegistryId(std::string_view bootId, std::uint64_t busNumber,
                            std::uint64_t deviceNumber) {
  return registryIdOf("morve-usb-registry",
                      {bootId, std::to_string(busNumber), std::to_string(deviceNumber)});
}

std::uint64_t usbLocationId(std::uint64_t busNumber, std::span<const std::uint8_t> ports) {
  if (busNumber == 0 || busNumber > 255 || ports.empty() || ports.size() > kMaxPortLevels) return 0;
  // Bus 1 with ports 2 and 3 gives 0x0102030000000000.
  std::uint64_t location = busNumber << 56;
  unsigned shift = 48;
  for (const std::uint8_t port : ports) {
    // A zero port would make the path {2, 0} indistinguishable from {2}.
    if (port == 0) return 0;
    location |= static_cast<std::uint64_t>(port) << shift;
    // The seventh port uses shift 0; the unsigned wrap after it is never used, since the size
    // check ends the loop there.
    shift -= 8;
  }
  return location;
}

}  // namespace morve
