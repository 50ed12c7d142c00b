#include "app/system/distribution_stop_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "app/system/roro_error.h"
#include "core/protocol/cancel_request.h"
#include "platform/bytes.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::app::DistributionStopControl {

namespace {

constexpr std::size_t kReadChunk = 8192;

[[noreturn]] void refuse(std::string detail) {
  throw DistributionServiceFailure::of(DistributionServiceFailure::Case::ownersUnconfirmed, std::move(detail));
}

std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool ownedAndPrivate(const struct stat& status) { return status.st_uid == ::getuid() && (status.st_mode & 022) == 0; }

UniqueFd directory(int parent, const std::string& name) {
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!folder) refuse("open folder " + name);
  struct stat status{};
  if (::fstat(folder.get(), &status) != 0 || !ownedAndPrivate(status)) refuse("folder owner " + name);
  return folder;
}

// A regular file of this user with one link, read whole while it stays the
// same file of the same size and time.
std::string stableFileText(int folder, const std::string& name, std::size_t maxBytes) {
  const UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) refuse("open " + name);
  struct stat before{};
  if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || !ownedAndPrivate(before) || before.st_nlink != 1 ||
      before.st_size < 1 || static_cast<std::size_t>(before.st_size) > maxBytes) {
    refuse("file status " + name);
  }
  const auto size = static_cast<std::size_t>(before.st_size);
  std::string text;
  char chunk[kReadChunk];
  while (text.size() <= size) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse("read " + name);
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  struct stat after{};
  if (text.size() != size || ::fstat(file.get(), &after) != 0 || after.st_ino != before.st_ino ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    refuse("file changed while read " + name);
  }
  return text;
}

nlohmann::json object(int folder, const std::string& name) {
  nlohmann::json parsed = nlohmann::json::parse(stableFileText(folder, name, kMaxJobFileBytes));
  if (!parsed.is_object()) refuse("not an object " + name);
  return parsed;
}

// Links a complete temporary into place, so an interrupted write never
// leaves a partial request that would refuse every later publish; a request
// already there counts when its bytes are the same.
void marker(int folder, const std::string& name, std::string_view bytes) {
  try {
    createFileOnceAt(folder, name, asBytes(bytes));
    return;
  } catch (const DurableFileError& error) {
    if (error.code() != DurableFileErrorCode::alreadyExists) refuse("write " + name);
  }
  const UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) refuse("open existing " + name);
  struct stat status{};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || !ownedAndPrivate(status) || status.st_nlink != 1 ||
      static_cast<std::size_t>(status.st_size) != bytes.size()) {
    refuse("existing " + name);
  }
  std::string existing(bytes.size() + 1, '\0');
  const ssize_t got = ::read(file.get(), existing.data(), existing.size());
  if (got != static_cast<ssize_t>(bytes.size()) || std::string_view(existing.data(), bytes.size()) != bytes) {
    refuse("existing differs " + name);
  }
}

void requireText(const nlohmann::json& record, const char* key, std::string_view expected) {
  const std::string* value = jsonTextMember(record, key);
  if (value == nullptr || *value != expected) refuse(std::string("record ") + key);
}

struct OperationFolder {
  UniqueFd session;
  UniqueFd operation;
};

OperationFolder openOperationFolder(const std::filesystem::path& session, const Uuid& operation) {
  OperationFolder folders;
  folders.session = directory(AT_FDCWD, session.string());
  folders.operation = directory(folders.session.get(), "operation-" + operation.lowercase());
  return folders;
}

bool absent(int folder, const std::string& name) {
  struct stat status{};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::vector<std::string> recordSerials(const nlohmann::json& record) {
  const auto targets = record.find("targets");
  if (targets == record.end() || !targets->is_array()) refuse("record targets");
  std::vector<std::string> serials;
  for (const nlohmann::json& target : *targets) {
    if (!target.is_object()) continue;
    if (const std::string* serial = jsonTextMember(target, "serialSHA256")) serials.push_back(*serial);
  }
  return serials;
}

nlohmann::json snapshotTargets(const nlohmann::json& record) {
  const auto snapshot = record.find("targetSnapshot");
  if (snapshot == record.end() || !snapshot->is_object()) return nlohmann::json::array();
  const auto targets = snapshot->find("targets");
  return targets != snapshot->end() && targets->is_array() ? *targets : nlohmann::json::array();
}

// The job folder of `index` gets its request when its configuration names
// the operation the target snapshot gives that index. False when the job
// has no folder or configuration yet.
bool notifyJob(int operationFolder, std::size_t index, const nlohmann::json& snapshot, std::size_t targetCount) {
  const std::string jobName = "job" + std::to_string(index);
  if (absent(operationFolder, jobName)) return false;
  const UniqueFd job = directory(operationFolder, jobName);
  if (absent(job.get(), "S4_CONFIG.json")) return false;
  const nlohmann::json configuration = object(job.get(), "S4_CONFIG.json");
  const std::string* text = jsonTextMember(configuration, "operation_uuid");
  const std::optional<Uuid> jobOperation = text != nullptr ? Uuid::parse(*text) : std::nullopt;
  if (!jobOperation) refuse("job operation " + jobName);
  if (snapshot.size() != targetCount || !snapshot[index].is_object()) refuse("snapshot " + jobName);
  const std::string* snapshotOperation = jsonTextMember(snapshot[index], "operationUUID");
  if (snapshotOperation == nullptr || lowered(*snapshotOperation) != jobOperation->lowercase()) {
    refuse("snapshot operation " + jobName);
  }
  marker(job.get(), std::string(CancelRequest::jobFileName), CancelRequest::jobText(jobOperation->lowercase()));
  return true;
}

}  // namespace

nlohmann::json publish(const std::filesystem::path& session, std::string_view operationID, std::string_view operation,
                       std::string_view execution, const std::vector<std::string>& targets) {
  const std::optional<Uuid> operationUuid = Uuid::parse(operationID);
  if (!operationUuid || operationUuid->lowercase() != lowered(operationID)) refuse("operation identifier");
  const bool append = operation == "APPEND";
  if (!append && operation != "MORV") refuse("operation");
  if (execution != "Serial" && execution != "Parallel") refuse("execution");
  if (targets.empty() || targets.size() > 4 || std::set<std::string>(targets.begin(), targets.end()).size() != targets.size()) {
    refuse("targets");
  }

  const OperationFolder folders = openOperationFolder(session, *operationUuid);
  const int operationFolder = folders.operation.get();
  const nlohmann::json record = object(operationFolder, append ? "APPEND.json" : "INTAKE.json");
  if (record.empty()) refuse("empty record");
  if (append) {
    if (targets.size() != 1) refuse("targets");
    requireText(record, "operation", "APPEND");
    requireText(record, "targetSerial", targets.front());
  } else {
    requireText(record, "operation", operation);
    requireText(record, "execution", execution);
    if (recordSerials(record) != targets) refuse("record targets");
  }

  marker(operationFolder, std::string(CancelRequest::batchStopFileName), CancelRequest::batchStopText);
  int notified = 0;
  if (append) {
    marker(operationFolder, std::string(CancelRequest::appendStopFileName), CancelRequest::batchStopText);
  } else {
    const nlohmann::json snapshot = snapshotTargets(record);
    for (std::size_t index = 0; index < targets.size(); ++index) {
      if (notifyJob(operationFolder, index, snapshot, targets.size())) ++notified;
    }
  }
  return {{"requested", true}, {"operation", std::string(operation)}, {"clientsNotified", notified}, {"stopConfirmed", false}};
}

void recordOutcome(const std::filesystem::path& session, std::string_view operationID, const nlohmann::json& value) {
  const std::optional<Uuid> operationUuid = Uuid::parse(operationID);
  if (!operationUuid) refuse("operation identifier");
  const OperationFolder folders = openOperationFolder(session, *operationUuid);
  // Object keys come out sorted: the JSON object keeps them in order.
  const std::string encoded = value.dump();
  if (encoded.size() > kMaxOutcomeBytes) refuse("outcome too large");
  marker(folders.operation.get(), "FINAL_STOP_RESULT.json", encoded);
}

namespace {

// Counts the workers of `attempt` still running. Trivially destructible,
// so it stands for as long as any thread may touch it.
constinit std::atomic<int> workersRunning{0};

}  // namespace

nlohmann::json attempt(std::chrono::milliseconds limit, std::function<nlohmann::json()> work, std::stop_token quit) {
  struct Completion {
    std::mutex lock;
    std::condition_variable_any done;
    std::optional<nlohmann::json> value;
  };
  const auto completion = std::make_shared<Completion>();
  // The work keeps the completion alive and runs to its end even when the
  // deadline or the quit wins; its late result is dropped. The worker is
  // counted until its last step, so that the program's exit never destroys
  // what it still uses (endProcessIfWorkersRemain).
  workersRunning.fetch_add(1);
  try {
    std::thread([completion, work = std::move(work)]() mutable {
      nlohmann::json value;
      try {
        value = work();
      } catch (...) {
        value = {{"requested", false}, {"stopConfirmed", false}, {"reasonCode", "NATIVE_STOP_UNCONFIRMED"}};
      }
      work = nullptr;
      {
        const std::lock_guard held(completion->lock);
        if (!completion->value) completion->value = std::move(value);
        completion->done.notify_all();
      }
      workersRunning.fetch_sub(1);
    }).detach();
  } catch (...) {
    workersRunning.fetch_sub(1);
    throw;
  }
  std::unique_lock held(completion->lock);
  if (!completion->done.wait_for(held, quit, limit, [&] { return completion->value.has_value(); })) {
    completion->value = nlohmann::json{{"requested", false}, {"stopConfirmed", false}, {"reasonCode", "FINAL_STOP_CONFIRMATION_TIMEOUT"}};
  }
  return *completion->value;
}

int runningWorkers() { return workersRunning.load(); }

void endProcessIfWorkersRemain(int status) {
  if (workersRunning.load() == 0) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace morve::app::DistributionStopControl
