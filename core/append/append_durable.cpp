/*
 * Publishes a document through publishFile, then opens the result again by its path and compares
 * it with the bytes asked for, so a normal return means both agreed. Failures of the durable-file
 * layer are turned into the one receipt error on the way. The digest, the time stamp and the
 * fixed-field copy are small helpers that share no state with it.
 */
#include "core/append/append_durable.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/crypto.h"

namespace morve {

namespace {

[[noreturn]] void refuse() { throw AppendDispatchError(AppendDispatchErrorCode::receipt); }

// The disk refused the write or the read-back: the step and errno go with
// the refusal, so that the caller can name a failing state disk.
[[noreturn]] void refuseFor(const DurableFileError& cause) {
  AppendDispatchError error(AppendDispatchErrorCode::receipt);
  error.setDetail(cause.detail().empty() ? std::string(cause.what()) : cause.what() + std::string(": ") + cause.detail());
  throw error;
}

Bytes readBack(const std::filesystem::path& path) {
  const UniqueFd folder = openDirectory(path.parent_path());
  // The limit is one byte above the largest document admitted for writing, so a file of exactly
  // 4,194,304 bytes stays below it.
  return readSmallFileAt(folder.get(), path.filename().string(), kAppendPersistMaxBytes + 1);
}

}  // namespace

void appendPersist(ByteView bytes, const std::filesystem::path& path, mode_t mode, IfExists ifExists) {
  if (bytes.size() > kAppendPersistMaxBytes || (mode != 0600 && mode != 0644)) refuse();
  if (!path.is_absolute() || !path.has_filename()) refuse();
  const PublishOptions options{.mode = mode, .temporaryPrefix = std::string(kAppendTemporaryPrefix),
                               .temporaryCase = TemporaryCase::lower};
  try {
    publishFile(path, bytes, ifExists, options);
  } catch (const DurableFileError& error) {
    if (error.code() != DurableFileErrorCode::alreadyExists) refuseFor(error);
    // Written once already: a retry of the same bytes passes, anything
    // else would replace what was sealed.
    Bytes existing;
    try {
      existing = readBack(path);
    } catch (const DurableFileError&) {
      refuse();
    }
    // The four-iterator comparison covers the lengths too, so a file holding only a prefix of the
    // bytes is refused.
    if (!std::equal(existing.begin(), existing.end(), bytes.begin(), bytes.end())) refuse();
    return;
  }
  Bytes written;
  try {
    written = readBack(path);
  } catch (const DurableFileError& error) {
    refuseFor(error);
  }
  // publishFile has returned by now, so a refusal here can leave the new file at the path.
  if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) refuse();
}

std::string appendDigest(ByteView bytes) { return sha256Hex(bytes); }

std::string appendTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void appendPut(std::string_view text, char* field, std::size_t width) {
  // Checked before the field is touched: a width of 8 takes up to 7 characters, and 8 are refused
  // because no zero would follow.
  if (text.empty() || text.size() >= width) throw AppendDispatchError(AppendDispatchErrorCode::binding);
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
}

}  // namespace morve
