#include "core/append/append_dispatcher.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/uuid.h"

namespace morve {

const char* name(AppendDispatchErrorCode code) {
  switch (code) {
    case AppendDispatchErrorCode::binding: return "binding";
    case AppendDispatchErrorCode::order: return "order";
    case AppendDispatchErrorCode::consumer: return "consumer";
    case AppendDispatchErrorCode::proof: return "proof";
    case AppendDispatchErrorCode::returning: return "returning";
    case AppendDispatchErrorCode::receipt: return "receipt";
    case AppendDispatchErrorCode::format: return "format";
  }
  return "binding";
}

namespace {

using Code = AppendDispatchErrorCode;

[[noreturn]] void refuse(Code code) { throw AppendDispatchError(code); }

// Copies `text` into a fixed field that must keep its terminating zero.
void copyField(std::string_view text, char* field, std::size_t size) {
  if (text.empty() || text.size() >= size) refuse(Code::binding);
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

// The native key of the attempt; the UUIDs in the lowercase form the native
// layer requires.
ap_key keyOf(const AppendDispatchBinding& binding) {
  const std::optional<Uuid> operation = Uuid::parse(binding.operationId);
  const std::optional<Uuid> attempt = Uuid::parse(binding.attemptId);
  if (!operation || !attempt) refuse(Code::binding);
  ap_key key{};
  copyField(operation->lowercase(), key.target.operation_uuid, sizeof key.target.operation_uuid);
  copyField(binding.targetIdentity, key.target.target_digest, sizeof key.target.target_digest);
  copyField(binding.generation, key.target.generation_digest, sizeof key.target.generation_digest);
  copyField(attempt->lowercase(), key.attempt, sizeof key.attempt);
  copyField(binding.sourceDigest, key.source, sizeof key.source);
  copyField(binding.profileDigest, key.profile, sizeof key.profile);
  if (!ap_key_valid(&key)) refuse(Code::binding);
  return key;
}

}  // namespace

void AppendDispatchBinding::validate() const {
  const bool valid = Uuid::parse(operationId).has_value() && operationId.size() == 36 &&
                     Uuid::parse(attemptId).has_value() && attemptId.size() == 36 &&
                     isLowerHexDigest(targetIdentity) && isLowerHexDigest(generation) &&
                     isLowerHexDigest(sourceDigest) && isLowerHexDigest(profileDigest) && capacity > 0 &&
                     logicalSector == 512 && (filesystem == "EXT2" || filesystem == "EXT3");
  if (!valid) refuse(Code::binding);
}

std::shared_ptr<AppendDispatcher> AppendDispatcher::takePhysical(const AppendDispatchBinding& binding,
                                                                 alpha_live_fd*& lease, v2_phaseb_da_handle*& claim,
                                                                 const alpha_fd_binding& fdBinding,
                                                                 const v2_phaseb_da_binding& daBinding) {
  binding.validate();
  if (lease == nullptr || claim == nullptr) refuse(Code::binding);
  if (fdBinding.exact_bytes != binding.capacity || fdBinding.logical_sector_bytes != binding.logicalSector) {
    refuse(Code::binding);
  }
  const ap_key key = keyOf(binding);
  ap_record* record = nullptr;
  if (ap_take_captured(&lease, &claim, &fdBinding, &daBinding, &key, &record) != AP_OK || record == nullptr) {
    refuse(Code::binding);
  }
  return std::make_shared<AppendDispatcher>(PrivateTag{}, binding, key, record);
}

AppendDispatcher::AppendDispatcher(PrivateTag, AppendDispatchBinding binding, ap_key key, ap_record* record)
    : binding_(std::move(binding)), key_(key), record_(record) {
  report_.binding = binding_;
}

AppendDispatcher::~AppendDispatcher() = default;

AppendDispatchReport AppendDispatcher::snapshot() const {
  const std::lock_guard lock(mutex_);
  return report_;
}

void AppendDispatcher::closeMaster() {
  const std::lock_guard lock(mutex_);
  if (record_ == nullptr) refuse(Code::order);
  for (const AppendConsumerRecord& consumer : report_.consumers) {
    if (!consumer.closedAt) refuse(Code::order);
  }
  ap_close_receipt receipt{};
  const std::int32_t result = ap_close(&record_, &key_, &receipt);
  if (record_ != nullptr) refuse(Code::proof);
  // Released, but not cleanly: the owners are gone all the same.
  (void)result;
  report_.cleanup = std::string(cleanupClosed);
  report_.hostReturn = "ATTEMPTED";
}

void AppendDispatcher::sourceReference(const Bytes& manifest) {
  const std::lock_guard lock(mutex_);
  if (manifest.empty()) refuse(Code::binding);
  if (reference_) refuse(Code::order);
  reference_ = manifest;
}

const std::optional<Bytes>& AppendDispatcher::reference() const {
  const std::lock_guard lock(mutex_);
  return reference_;
}

void AppendDispatcher::recordReceipt(AppendDispatchReceipt receipt) {
  const std::lock_guard lock(mutex_);
  if (report_.cleanup != cleanupClosed || report_.receipt) refuse(Code::order);
  report_.receipt = std::move(receipt);
}

bool AppendDispatcher::ownsTarget() const {
  const std::lock_guard lock(mutex_);
  return record_ != nullptr;
}

}  // namespace morve
