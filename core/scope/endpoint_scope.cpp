#include "core/scope/endpoint_scope.h"

#include <mutex>

#include "platform/crypto.h"

namespace morve {

bool S4QualificationPolicy::permits(std::string_view mode, int count) {
  if (mode == "Serial") return count >= 1 && count <= maximumTargets;
  if (mode == "Parallel") return count >= 2 && count <= maximumTargets;
  return false;
}

namespace S4EndpointScope {

namespace {

constexpr std::int64_t kHighestSlot = S4QualificationPolicy::targetCount - 1;

struct Scope {
  int slot = 0;
  std::string batchDigest;
};

// The scope is written at start-up only, but a lock costs nothing here and
// keeps slot and digest consistent with each other if that rule is broken.
std::mutex& scopeMutex() {
  static std::mutex mutex;
  return mutex;
}

Scope& scope() {
  static Scope value;
  return value;
}

[[noreturn]] void refuse() { throw ScopeError(ScopeErrorCode::invalid); }

}  // namespace

const char* name(ScopeErrorCode) { return "invalid"; }

int slot() {
  std::lock_guard lock(scopeMutex());
  return scope().slot;
}

std::string batchDigest() {
  std::lock_guard lock(scopeMutex());
  return scope().batchDigest;
}

std::string suffix() { return ".Slot" + std::to_string(slot()); }

void configure(const Json& configuration) {
  if (!configuration.is_object()) refuse();
  const auto slotMember = configuration.find("s4_slot");
  const auto digestMember = configuration.find("s4_batch_digest");
  if (slotMember == configuration.end() || digestMember == configuration.end()) refuse();
  // A fraction is a malformed slot, never rounded down to a valid one.
  const auto newSlot = readStrictSigned(*slotMember, 0, kHighestSlot);
  if (!newSlot || !digestMember->is_string()) refuse();
  const auto& newDigest = digestMember->get_ref<const std::string&>();
  if (!isLowerHexDigest(newDigest)) refuse();

  std::lock_guard lock(scopeMutex());
  scope().slot = static_cast<int>(*newSlot);
  scope().batchDigest = newDigest;
}

void fromArguments(const std::map<std::string, std::string>& options) {
  const auto option = options.find("--s4-slot");
  if (option == options.end()) refuse();
  // The standard integer reader of a command line: a leading sign is part
  // of a decimal integer ("+2" is slot 2), as the source producer reads its
  // numbers.
  const auto newSlot = parseSignedDecimal(option->second, 0, kHighestSlot);
  if (!newSlot) refuse();

  std::lock_guard lock(scopeMutex());
  scope().slot = static_cast<int>(*newSlot);
}

void reset() {
  std::lock_guard lock(scopeMutex());
  scope() = Scope{};
}

}  // namespace S4EndpointScope

}  // namespace morve
