// "--prepare-service-retirement" and "--recover-operation-service".
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "runtime-client/json_text.h"
#include "runtime-client/service_commands.h"
#include "runtime-client/service_exchange.h"
#include "runtime-client/unavailable.h"

namespace morve::V2AlphaQualificationClient {

namespace {

constexpr std::chrono::milliseconds kReplyWait{10'000};

// A recovery right after a lost client waits for the daemon's verdict on
// what the client left: its cleanup gives the stick five minutes to come
// back to the host before it seals the append as failed.
constexpr std::chrono::seconds kRecoveryWait{330};
constexpr std::chrono::seconds kRecoveryPace{2};

// A slot that answered, in agreement with the others, that it is not ready
// yet: what a recovery may wait out.
struct SlotNotReady {
  int slot;
};
constexpr std::size_t kMaxReplyBytes = 8192;

// The programs whose running copies make retirement unsafe.
constexpr std::string_view kBusyPrograms[] = {"/Corvath", "/Sabrette", "/Falvane", "/Drisk", "/Tessmoor"};


// The file a process runs; the kernel marks a file removed since its start
// with " (deleted)", which says nothing about which program it was.
std::string& processListRoot() {
  static std::string root = "/proc";
  return root;
}

std::optional<std::string> executableOf(const std::string& pidText) {
  const std::string link = processListRoot() + "/" + pidText + "/exe";
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  std::string path(target.data(), static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

class Retirement {
 public:
  explicit Retirement(bool recovery) : recovery_(recovery), token_(freshLowercaseUuid()) {}

  ~Retirement() {
    if (!completed_ && !connections_.empty()) {
      try {
        exchange(*connections_.back(), true, false);
      } catch (...) {
        // Best effort: the run has already failed.
      }
    }
    for (const std::unique_ptr<BrokerConnection>& connection : connections_) connection->invalidate();
  }

  void run() {
    for (int slot = 0; slot < 4; ++slot) {
      connections_.push_back(connectSlot(slot));
      const Json reply = exchange(*connections_.back(), false, false);
      const std::string* slotEpoch = jsonTextMember(reply, "epoch");
      const bool agreed = jsonSigned(reply, "slot") == slot && jsonFlag(reply, "ready") == true &&
                          parsesAsUuid(slotEpoch) && (!epoch_ || *epoch_ == *slotEpoch);
      const bool notReadyYet = jsonSigned(reply, "slot") == slot && jsonFlag(reply, "ready") == false &&
                               parsesAsUuid(slotEpoch) && (!epoch_ || *epoch_ == *slotEpoch);
      if (recovery_ && notReadyYet) throw SlotNotReady{slot};
      if (!agreed) {
        unavailable("service retirement, slot " + std::to_string(slot) +
                    ": not ready, or its epoch is not the other slots'");
      }
      epoch_ = *slotEpoch;
    }
    Json result{{"physicalEffects", false}, {"slots", 4}, {"token", token_}};
    if (!recovery_) {
      // The broker disables its own unit once every slot is latched ready:
      // nobody is asked for a password, and no other unit can be named.
      const Json reply = exchange(*connections_.back(), false, false, true);
      if (jsonFlag(reply, "unregistered") != true) {
        unavailable("service retirement: the broker's service is still registered");
      }
      result["canUnregister"] = true;
      result["unregistered"] = true;
      result["epoch"] = *epoch_;
      result["schema"] = "morve_service_retirement_v1";
    } else {
      const Json reply = exchange(*connections_.back(), false, true);
      const std::string* previous = jsonTextMember(reply, "previousEpoch");
      const std::string* fresh = jsonTextMember(reply, "epoch");
      const bool recovered = jsonFlag(reply, "recovered") == true && previous != nullptr &&
                             *previous == *epoch_ && parsesAsUuid(fresh) && *fresh != *epoch_;
      if (!recovered) unavailable("service recovery: the broker did not recover to a new epoch");
      result["epoch"] = *fresh;
      result["previousEpoch"] = *epoch_;
      result["recovered"] = true;
      result["schema"] = "morve_service_recovery_v1";
    }
    completed_ = true;
    std::cout << sortedJsonText(result) << '\n' << std::flush;
  }

 private:
  Json exchange(BrokerConnection& connection, bool cancel, bool complete, bool unregister = false) {
    Json request{{"schema", recovery_ ? "morve_service_recovery_v1" : "morve_service_retirement_v1"},
                 {"token", token_},
                 {"cancel", cancel}};
    if (unregister) request["unregister"] = true;
    if (recovery_) {
      request["complete"] = complete;
      request["epoch"] = epoch_.value_or("");
    }
    const BrokerControlOutcome outcome = connection.s4BridgeControl(asBytes(sortedJsonText(request)), kReplyWait);
    const std::string call = recovery_ ? "service recovery" : "service retirement";
    const Json reply = parseJsonBytes(requireReply(outcome, kMaxReplyBytes, call));
    const std::string* token = jsonTextMember(reply, "token");
    if (!reply.is_object() || jsonFlag(reply, "accepted") != true) unavailable(call + ": " + refusalOf(reply));
    if (token == nullptr || *token != token_) unavailable(call + ": the reply carries another token");
    return reply;
  }

  bool recovery_;
  std::string token_;
  std::optional<std::string> epoch_;
  std::vector<std::unique_ptr<BrokerConnection>> connections_;
  bool completed_ = false;
};

}  // namespace

namespace {

// Below a system root (a test tree or the demonstration) only the programs
// installed below it are this product's: another root's programs talk to
// another daemon, and must not hold this one's retirement up.
bool belowSystemRoot(const std::string& executable, const std::string& root) {
  return root.empty() || executable.starts_with(root + "/");
}

}  // namespace

void setProcessListRoot(std::string root) { processListRoot() = root.empty() ? "/proc" : std::move(root); }

namespace {

// The first running program of the product other than this process, as
// "pid <n> (<path>)", or nothing. productionUnavailable, with the step and
// errno, when the process list cannot be read.
std::optional<std::string> busyProductProcess() {
  DIR* processes = ::opendir(processListRoot().c_str());
  if (processes == nullptr) {
    unavailable("process list: opendir " + processListRoot() + ": " + std::strerror(errno));
  }
  const std::string self = std::to_string(::getpid());
  const std::string root = systemRoot();
  std::optional<std::string> busy;
  int listingError = 0;
  while (!busy) {
    errno = 0;
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr) {
      listingError = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (!parseStrictDecimal(name, INT_MAX) || name == self) continue;
    const std::optional<std::string> executable = executableOf(name);
    if (!executable || !belowSystemRoot(*executable, root)) continue;
    for (const std::string_view program : kBusyPrograms) {
      if (!busy && executable->ends_with(program)) busy = "pid " + name + " (" + *executable + ")";
    }
  }
  const bool listed = busy || listingError == 0;
  ::closedir(processes);
  if (!listed) unavailable("process list: readdir " + processListRoot() + ": " + std::strerror(listingError));
  return busy;
}

}  // namespace

bool productProcessBusy() { return busyProductProcess().has_value(); }

namespace {

// A runtime client of the product still runs: an owner that is alive, whose
// work no recovery may end.
bool runtimeClientRuns(const std::string& busy) { return busy.ends_with("/Corvath)"); }

// Recovers the service once the daemon has ended what a lost client left:
// while a carrier or inspector of the lost operation still runs, or a slot
// still holds its operation, it waits (a line on standard error each time),
// for at most kRecoveryWait. A live runtime client refuses it at once.
void recoverWhenSettled() {
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryWait;
  for (;;) {
    std::string waitingFor;
    if (const std::optional<std::string> busy = busyProductProcess()) {
      if (runtimeClientRuns(*busy)) unavailable("a program of the product still runs: " + *busy);
      waitingFor = "the end of " + *busy;
    } else {
      try {
        Retirement(true).run();
        return;
      } catch (const SlotNotReady& pending) {
        waitingFor = "the daemon to end the operation of slot " + std::to_string(pending.slot);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      unavailable("service recovery: still waiting for " + waitingFor + " after " +
                  std::to_string(kRecoveryWait.count()) + " s");
    }
    std::cerr << "SERVICE_RECOVERY_WAITING for " << waitingFor << '\n' << std::flush;
    std::this_thread::sleep_for(kRecoveryPace);
  }
}

}  // namespace

void prepareServiceRetirement(bool recovery) {
  if (recovery) {
    recoverWhenSettled();
    return;
  }
  if (const std::optional<std::string> busy = busyProductProcess()) {
    unavailable("a program of the product still runs: " + *busy);
  }
  Retirement retirement(false);
  retirement.run();
}

}  // namespace morve::V2AlphaQualificationClient
