// The durable writes, digests and times of append mode. Every append file
// (receipt, report, timing) is written through appendPersist; every digest
// text an append document carries is appendDigest; every wall-clock stamp is
// appendTime.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/append/append_records.h"
#include "platform/bytes.h"
#include "platform/durable_file.h"

namespace morve {

inline constexpr std::size_t kAppendPersistMaxBytes = 4'194'304;
inline constexpr std::string_view kAppendTemporaryPrefix = ".append-";

// Writes `bytes` to the absolute `path` durably: a temporary ".append-" and
// a lowercase UUID beside it, written whole, given `mode` (0600 or 0644
// only), flushed, moved into place, the folder flushed, and the file read
// back and compared. With IfExists::refuse the name is written once: an
// existing file is never replaced (it is accepted only when it already holds
// exactly `bytes`, so that a retry of a write that reached the disk passes).
// Every refusal is AppendDispatchError receipt, whose detail names the step
// and errno when the disk refused; a failure before the move
// leaves `path` as it was and no temporary behind.
void appendPersist(ByteView bytes, const std::filesystem::path& path, mode_t mode = 0600,
                   IfExists ifExists = IfExists::replace);

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string appendDigest(ByteView bytes);

// Now as "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds).
std::string appendTime();

// Copies `text` into a fixed field that keeps at least one terminating zero;
// binding for an empty or too long text (the field is then unchanged).
void appendPut(std::string_view text, char* field, std::size_t width);
template <std::size_t N>
void appendPut(std::string_view text, char (&field)[N]) {
  appendPut(text, field, N);
}

}  // namespace morve
