// Random (version 4) UUIDs from the kernel's random source, in the two text
// cases the system writes: lowercase for digests, file names and journals,
// uppercase where a record keeps the platform's own spelling.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morve {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random();
  // Accepts the 36-character 8-4-4-4-12 form in either case; nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  std::string lowercase() const;
  std::string uppercase() const;

  bool operator==(const Uuid&) const = default;
};

// Fills `out` from getrandom(2), retrying interrupted and short reads.
void fillRandom(std::uint8_t* out, std::size_t size);

}  // namespace morve
