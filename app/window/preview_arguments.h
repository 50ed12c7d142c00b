// The preview launch options: a DCP folder, a drive and a collision order
// given on the command line, so that a person (or a screenshot) sees the
// screen in that state at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morve::app::window {

struct PreviewArguments {
  std::optional<std::string> collision;  // "--preview-collision"
  std::optional<std::string> dcp;        // "--preview-dcp": a folder's path
  std::optional<std::string> media;      // "--preview-media": a drive's kernel name

  bool operator==(const PreviewArguments&) const = default;
};

// Every argument is looked at, the program's path included. An option
// counts only when a value follows it, and only its first occurrence with
// one does.
PreviewArguments previewArguments(const std::vector<std::string>& arguments);

// The total size of the regular files of the folder tree at `path`,
// symbolic links not followed; nothing when it cannot be read whole.
std::optional<std::int64_t> folderBytes(const std::string& path);

}  // namespace morve::app::window
