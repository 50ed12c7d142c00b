// What files a process holds open, as source cleanup records. Two inputs
// pass one judge: the open-file lister's field output (bytes, "-F0puftainD"
// with NUL terminators), and, on Linux, the kernel's own view of the process
// in /proc/<pid>/fd, fdinfo, cwd, root, exe and maps. Either way a listing
// that cannot be fully accounted for fails as a whole, and then no process
// is acted upon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cleanup/source_cleanup_records.h"

namespace morve::app {

inline constexpr std::size_t kOpenFileListingMaxBytes = 524288;
inline constexpr std::size_t kOpenFileListingMaxRecords = 2048;

// Asked about a mapped resource the policy names as extra; true accepts it.
using SourceCleanupResourceCheck = std::function<bool(const std::string& path)>;

namespace SourceCleanupLsof {

// The records of the lister's output for `process`, in output order; throws
// SourceCleanupError on the first refusal.
std::vector<SourceCleanupFD> parse(std::span<const std::uint8_t> output, const SourceCleanupProcess& process,
                                   const SourceCleanupResourceCheck& resourceCheck = {});

}  // namespace SourceCleanupLsof

// The records of a live process read from `procRoot`/<pid>: each numbered
// descriptor (access from fdinfo's flags; pipes, sockets and anonymous
// inodes typed "pipe", "socket" and "anon_inode" as the kernel names their
// links, and dropped like the lister's pipes and sockets), the working and
// root folders as "cwd" and "rtd", and every mapped file as "mem". The
// program's own text ("txt", and its mappings) is dropped when it is the
// process's `executable`. The budget is tested between entries (expired).
// The caller proves before and after that the pid still names the process.
std::vector<SourceCleanupFD> readProcessOpenFiles(const SourceCleanupProcess& process,
                                                  const SourceCleanupBudget& budget,
                                                  const SourceCleanupResourceCheck& resourceCheck = {},
                                                  std::string_view procRoot = "/proc");

// The target of a symbolic link such as /proc/<pid>/exe; nothing when it
// cannot be read (errno tells why).
std::optional<std::string> readLinkText(const std::string& path);

}  // namespace morve::app
