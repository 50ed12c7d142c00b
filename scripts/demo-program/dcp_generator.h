// A small, valid SMPTE DCP for the demonstration and the benchmark: asset
// map, volume index, packing list (with each asset's size and SHA-1 hash),
// composition playlist of one reel, and a picture and a sound track file of
// the sizes asked for. The track files hold deterministic noise behind a
// short header (no real essence: nothing in the system decodes it), so that
// their bytes neither compress nor repeat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morve::demo {

struct GeneratedDcp {
  std::filesystem::path folder;
  // Every byte of the package's files.
  std::uint64_t bytes = 0;
};

// Writes the package into `folder` (created; must not hold a package yet).
// `title` names the composition and the folder's files; at least one byte
// per track file; `trackNamePrefix` opens both track files' names (a test
// gives them names that look like other text). Throws std::runtime_error
// when a file cannot be written.
GeneratedDcp generateSmpteDcp(const std::filesystem::path& folder, const std::string& title,
                              std::uint64_t pictureBytes, std::uint64_t soundBytes,
                              const std::string& trackNamePrefix = "");

}  // namespace morve::demo
