// The bounded read-only inspection of the source: one small Linux machine
// (the reference guest's source-inspection role) whose only disk is the
// captured source, attached read-only by descriptor, and whose only
// writable place is the caller's empty cache folder, shared as
// "ext_source_cache". The run passes when the guest powers the machine off
// within 600 s, with at most 4 MiB of console, and its console holds
// "EXT_SOURCE_EVENT RESULT=PASS" as a line of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve::hathel {

inline constexpr std::string_view kInspectionPassLine = "EXT_SOURCE_EVENT RESULT=PASS";
inline constexpr std::string_view kDefaultSourceToken = "EXT_SOURCE_RO";
inline constexpr std::string_view kCacheShareTag = "ext_source_cache";
inline constexpr std::uint64_t kDefaultCacheLimitBytes = 67'108'864;
inline constexpr std::size_t kMaxTranscriptBytes = 4'194'304;
inline constexpr std::uint64_t kInspectionMilliseconds = 600'000;

// The SHA-256 of the reference guest's kernel and source-inspection initial
// RAM disk this build installs (empty when it built no guest): the only
// guest files an inspection boots.
namespace InspectionGuestPins {
extern const std::string_view kernel;
extern const std::string_view initrd;
}  // namespace InspectionGuestPins

class SourceVM {
 public:
  // `source` is a read-only duplicate of the captured source (a disk or an
  // owned image file alike), closed when the machine goes; `config` the
  // merged inspection settings.
  SourceVM(UniqueFd source, Json config);

  // Prepares the cache, runs the machine and returns its console when the
  // inspection passed. Throws SessionFailure: rejected with
  // "INSPECTION_GUEST_MISSING" (no kernel, initial RAM disk or cache named,
  // or no such kernel or initial RAM disk file), "INSPECTION_TOKEN",
  // "CACHE_MUST_BE_EMPTY_OWNED_DIRECTORY", "CACHE_LIMIT",
  // "SELECTED_ROOT_NAMES", "INSPECTION_GUEST_UNPINNED" (a kernel or initial
  // RAM disk other than the build's), "BOUNDED_VM_FAILED_OR_TIMEOUT"; inspection with
  // the transcript when the machine stopped in time without the pass line.
  // A cache folder that cannot be examined or written throws the
  // platform's error (std::filesystem::filesystem_error).
  Bytes execute();

 private:
  UniqueFd source_;
  Json config_;
};

}  // namespace morve::hathel
