#include "core/broker/runtime_enable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/model/broker_error.h"
#include "core/source/maintenance_interlock.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace morve::V2BrokerRuntimeEnable {
namespace {

constexpr std::size_t kMaxRecordBytes = 1023;
constexpr uid_t kRootUser = 0;

// The caller learns only that the operation is not enabled, never which
// check failed.
[[noreturn]] void refuse() { throw V2BrokerError(V2BrokerErrorCode::productionUnavailable); }

const Logger& runtimeEnableLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "RuntimeEnable");
  return log;
}

std::string recordName(const Uuid& operation) {
  return "physical-qualification-" + operation.lowercase() + ".json";
}

// The keys are already in sorted order and no value holds a "/", so the
// platform writer gives exactly the fixed 157-byte layout.
std::string recordBody(const Uuid& operation, std::string_view targetDigest) {
  const Json record = {
      {"operation_uuid", operation.lowercase()},
      {"schema", 1},
      {"target_token_digest", std::string(targetDigest)},
  };
  return canonicalJson(record, CanonicalForm::escapedSlash);
}

bool isRootOwnedAndPrivate(const struct stat& status) {
  return status.st_uid == kRootUser && (status.st_mode & 077) == 0;
}

// The state root, held for the rest of the call so that the record is made
// and read in the folder that was checked, whatever happens to its name.
UniqueFd openStateRoot() {
  UniqueFd folder;
  try {
    folder = openDirectory(root());
  } catch (const DurableFileError&) {
    refuse();
  } catch (const SystemPathError&) {
    refuse();
  }
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0 || !isRootOwnedAndPrivate(status)) refuse();
  return folder;
}

// A record that cannot be written: refused like every other check, with
// the failing step and errno kept in the error's detail and the log.
[[noreturn]] void refuseUnwritten(const DurableFileError& error) {
  const std::string detail = "enable record: " + std::string(error.what());
  runtimeEnableLog().error(detail);
  throw V2BrokerError::withDetail(V2BrokerErrorCode::productionUnavailable, detail);
}

void writeRecord(int folderFd, const std::string& name, const std::string& body) {
  // Linked into place, never renamed: whatever holds the name stays, and of
  // two installs of the same operation only one gets it.
  try {
    createFileOnceAt(folderFd, name, asBytes(body));
  } catch (const DurableFileError& error) {
    refuseUnwritten(error);
  }
}

// The record's bytes, read only from a root-owned private regular file of
// 1 to 1023 bytes that did not change size while it was read.
std::string readRecord(int folderFd, const std::string& name) {
  try {
    const UniqueFd file = openFileAt(folderFd, name, FileAccess::read);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !isRootOwnedAndPrivate(status) || status.st_size < 1 ||
        static_cast<std::size_t>(status.st_size) > kMaxRecordBytes) {
      refuse();
    }
    const Bytes content = readWholeFile(file.get(), kMaxRecordBytes);
    if (content.size() != static_cast<std::size_t>(status.st_size)) refuse();
    return toText(content);
  } catch (const DurableFileError&) {
    refuse();
  }
}

Json parseRecord(std::string_view body) {
  std::optional<Json> record = parseJsonStrict(body);
  if (!record) throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON);
  return std::move(*record);
}

// Content, not bytes, is checked: other spacing or key order is accepted,
// but "schema" must be the JSON integer 1 (not true, "1" or 1.0).
void requireRecordNames(const Json& record, const Uuid& operation, std::string_view targetDigest) {
  if (!record.is_object() || record.size() != 3 || !record.contains("operation_uuid") ||
      !record.contains("schema") || !record.contains("target_token_digest")) {
    refuse();
  }
  if (readStrictUnsigned(record.at("schema")) != 1u) refuse();
  if (!jsonTextIs(record, "operation_uuid", operation.lowercase())) refuse();
  if (!jsonTextIs(record, "target_token_digest", targetDigest)) refuse();
}

}  // namespace

std::string root() { return brokerStateRoot(); }

void install(const Uuid& operation, std::string_view targetDigest) {
  if (R4MaintenanceInterlock::blocked()) refuse();
  if (::geteuid() != kRootUser) refuse();
  if (!isLowerHexDigest(targetDigest)) refuse();
  const UniqueFd stateRoot = openStateRoot();
  const std::string body = recordBody(operation, targetDigest);
  if (body.empty() || body.size() > kMaxRecordBytes) refuse();
  writeRecord(stateRoot.get(), recordName(operation), body);
}

void requireEnabled(const Uuid& operation, std::string_view targetDigest) {
  const std::string name = recordName(operation);
  const UniqueFd stateRoot = openStateRoot();
  const Json record = parseRecord(readRecord(stateRoot.get(), name));
  requireRecordNames(record, operation, targetDigest);
}

}  // namespace morve::V2BrokerRuntimeEnable
