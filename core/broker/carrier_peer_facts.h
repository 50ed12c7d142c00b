// What the carrier rendezvous service saw of a connected carrier process:
// its user, audit session and process ID, and the role its code signature
// admits it to ("write" or "verify"; none when it admits neither).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morve {

struct V2CarrierPeerFacts {
  std::uint32_t uid = 0;
  std::uint32_t auditSession = 0;
  std::int32_t pid = 0;
  std::optional<std::string> admittedRole;

  bool operator==(const V2CarrierPeerFacts&) const = default;
};

}  // namespace morve
