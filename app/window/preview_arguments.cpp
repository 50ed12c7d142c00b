/*
 * Finds the preview options in the command line and adds up a folder's file sizes.
 */
#include "app/window/preview_arguments.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>

namespace morve::app::window {

PreviewArguments previewArguments(const std::vector<std::string>& arguments) {
  PreviewArguments found;
  const auto take = [&](std::string_view option, std::optional<std::string>& value) {
    // The sum at + 1 keeps the value in range and holds for an empty list too. The value is taken
    // as it stands: "--preview-dcp --preview-media sda" gives dcp "--preview-media" and media
    // "sda".
    for (std::size_t at = 0; at + 1 < arguments.size(); ++at) {
      if (arguments[at] == option) {
        value = arguments[at + 1];
        return;
      }
    }
  };
  take("--preview-collision", found.collision);
  take("--preview-dcp", found.dcp);
  take("--preview-media", found.media);
  return found;
}

std::optional<std::int64_t> folderBytes(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(path, error))) return std::nullopt;
  std::int64_t total = 0;
  fs::recursive_directory_iterator entry(path, fs::directory_options::none, error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const fs::file_status status = entry->symlink_status(error);
    if (error) return std::nullopt;
    if (!fs::is_regular_file(status)) continue;
    const std::uintmax_t size = entry->file_size(error);
    if (error) return std::nullopt;
    // Compared against the room left, since adding first could overflow the signed total.
    if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max() - total)) return std::nullopt;
    total += static_cast<std::int64_t>(size);
  }
  // A failed increment also ends the loop, so a partial total is told from a whole one here.
  if (error) return std::nullopt;
  return total;
}

}  // namespace morve::app::window
