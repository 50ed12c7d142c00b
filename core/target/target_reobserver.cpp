#include "core/target/target_reobserver.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "core/model/broker_error.h"
#include "core/target/host_return_window.h"
#include "core/target/target_token.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"

namespace morve {

namespace {

std::string qualifiedTypeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return {field, ::strnlen(field, N)};
}

// Every identity field but the partition list, which a write replaces.
bool sameWholeDisk(const V2TargetIdentityV2& a, const V2TargetIdentityV2& b) {
  return a.schemaVersion() == b.schemaVersion() && a.wholeDisk() == b.wholeDisk() &&
         a.protocolName() == b.protocolName() && a.usbModel() == b.usbModel() &&
         a.serialSHA256() == b.serialSHA256() && a.vendorID() == b.vendorID() &&
         a.productID() == b.productID() && a.usbLocationID() == b.usbLocationID() &&
         a.usbRegistryID() == b.usbRegistryID() && a.mediaRegistryID() == b.mediaRegistryID() &&
         a.rawRdev() == b.rawRdev() && a.blockRdev() == b.blockRdev() &&
         a.exactBytes() == b.exactBytes() && a.logicalSectorBytes() == b.logicalSectorBytes() &&
         a.physicalSectorBytes() == b.physicalSectorBytes() && a.whole() == b.whole() &&
         a.external() == b.external() && a.removable() == b.removable() &&
         a.writable() == b.writable() && a.nonvirtual() == b.nonvirtual();
}

// The token digest is of no use after the write: the identity it covers
// includes the partitions the write replaced. The generation digest covers
// only the attachment, so it must still be the bound one.
void requireSameWholeDiskOfGeneration(const V2TargetIdentityV2& before,
                                      const V2TargetIdentityV2& fresh,
                                      std::string_view boundGeneration) {
  const bool sameGeneration =
      constantTimeEqual(asBytes(fresh.generationDigest()), asBytes(boundGeneration));
  if (!sameWholeDisk(before, fresh) || !sameGeneration) {
    throw V2EffectError(V2EffectErrorCode::identityDrift);
  }
}

std::string callResult(std::int32_t result, std::string_view locator) {
  return "return=" + std::to_string(result) + " locator=" + std::string(locator);
}

std::string recordSummary(const v2_phaseb_target_observation& record) {
  return "registry=" + std::to_string(record.media_registry_id) +
         " rdev=" + std::to_string(record.raw_rdev) +
         " bytes=" + std::to_string(record.exact_bytes);
}

std::string identitySummary(const V2TargetIdentityV2& identity) {
  std::string children;
  for (const V2TargetChildV2& child : identity.children()) {
    if (!children.empty()) children += ",";
    children += child.bsd + ":" + std::to_string(child.registryID) + ":" +
                std::to_string(child.exactBytes);
  }
  return "whole=" + identity.wholeDisk() + " serial=" + identity.serialSHA256() +
         " bytes=" + std::to_string(identity.exactBytes()) +
         " registry=" + std::to_string(identity.mediaRegistryID()) +
         " rdev=" + std::to_string(identity.rawRdev()) + " children=" + children;
}

}  // namespace

ErrorDomainAndCode errorDomainAndCodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FamilyError<V2BrokerErrorCode>& caught) {
    return enumerationDomainAndCode("morve::V2BrokerError", caught.code());
  } catch (const V2EffectError& caught) {
    return errorDomainAndCode(caught);
  } catch (const V2TargetTokenError& caught) {
    return enumerationDomainAndCode("morve::V2TargetTokenError", caught.code());
  } catch (const V2HostReturnWindowError& caught) {
    return errorDomainAndCode(caught);
  } catch (const DispatchError& caught) {
    return enumerationDomainAndCode("morve::DispatchError", caught.code());
  } catch (const std::exception& caught) {
    return {qualifiedTypeName(typeid(caught)), 0};
  } catch (...) {
    return {"unknown", 0};
  }
}

V2TargetObservationFailure::V2TargetObservationFailure(const char* function, std::string check,
                                                       std::string expected, std::string actual,
                                                       std::exception_ptr underlying)
    : check_(std::move(check)),
      expected_(std::move(expected)),
      actual_(std::move(actual)),
      underlying_(std::move(underlying)) {
  description_ = std::string("function=") + function + " check=" + check_ +
                 " expected=" + expected_ + " actual=" + actual_;
  if (underlying_) {
    underlyingDomainAndCode_ = errorDomainAndCodeOf(underlying_);
    description_ += " underlying=" + errorText(underlying_) +
                    " domain=" + underlyingDomainAndCode_->domain +
                    " code=" + std::to_string(underlyingDomainAndCode_->code);
  }
}

V2FreshVerifierObservationFailure::V2FreshVerifierObservationFailure(std::string check,
                                                                     std::string expected,
                                                                     std::string actual,
                                                                     std::exception_ptr underlying)
    : V2TargetObservationFailure("observeForFreshVerifier", std::move(check), std::move(expected),
                                 std::move(actual), std::move(underlying)) {}

V2HostReturnObservationFailure::V2HostReturnObservationFailure(std::string check,
                                                               std::string expected,
                                                               std::string actual,
                                                               std::exception_ptr underlying)
    : V2TargetObservationFailure("observeAfterRelease", std::move(check), std::move(expected),
                                 std::move(actual), std::move(underlying)) {}

void V2BrokerNativeTargetReobserver::AuthorizationRelease::operator()(
    v2_phaseb_authorization* authorization) const {
  v2_phaseb_release_authorization(&authorization);
}

V2BrokerNativeTargetReobserver::V2BrokerNativeTargetReobserver(
    std::shared_ptr<V2BrokerEffectAnchor> anchor, std::string wholeDiskLocator,
    const v2_phaseb_roots* roots) {
  if (!anchor) throw V2EffectError(V2EffectErrorCode::invalidBinding);
  anchor->requireCurrent();
  anchor_ = std::move(anchor);
  wholeDiskLocator_ = std::move(wholeDiskLocator);
  if (roots != nullptr) {
    if (roots->sysfs != nullptr) roots_.sysfs = roots->sysfs;
    if (roots->dev != nullptr) roots_.dev = roots->dev;
    if (roots->boot_id_path != nullptr) roots_.bootIdPath = roots->boot_id_path;
  }
  // The native call reads the locator up to its first zero byte; a locator
  // with one inside would observe a disk other than the one it names.
  if (!v2_phaseb_is_whole_disk_name(wholeDiskLocator_.data(), wholeDiskLocator_.size())) {
    throw V2EffectError(V2EffectErrorCode::identityDrift);
  }
  v2_phaseb_target_observation observed{};
  if (observe(observed) != V2_PHASEB_OK) throw V2EffectError(V2EffectErrorCode::identityDrift);
  const V2BrokerBinding& binding = anchor_->binding();
  V2TargetIdentityV2::fromNative(observed).requireBinding(
      binding.operationUUID, binding.targetTokenDigest, binding.targetGeneration);
  before_ = observed;
}

V2BrokerNativeTargetReobserver::~V2BrokerNativeTargetReobserver() = default;

void V2BrokerNativeTargetReobserver::importAlreadyGranted(const AuthorizationExternalForm& form) {
  anchor_->requireCurrent();
  if (importedAuthorization_) throw V2EffectError(V2EffectErrorCode::replay);
  v2_phaseb_authorization* imported = nullptr;
  const std::int32_t result = v2_phaseb_import_granted_for_observation(&form, &before_, &imported);
  std::unique_ptr<v2_phaseb_authorization, AuthorizationRelease> owned(imported);
  if (result != V2_PHASEB_RIGHTS_OK || !owned) {
    throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  }
  importedAuthorization_ = std::move(owned);
}

v2_phaseb_target_observation V2BrokerNativeTargetReobserver::observeAfterAuthorization() {
  anchor_->requireCurrent();
  if (!importedAuthorization_) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  v2_phaseb_target_observation fresh{};
  if (observe(fresh) != V2_PHASEB_OK || v2_phaseb_compare_target(&before_, &fresh) != V2_PHASEB_OK) {
    throw V2EffectError(V2EffectErrorCode::identityDrift);
  }
  const V2BrokerBinding& binding = anchor_->binding();
  V2TargetIdentityV2::fromNative(fresh).requireBinding(
      binding.operationUUID, binding.targetTokenDigest, binding.targetGeneration);
  return fresh;
}

v2_phaseb_target_observation V2BrokerNativeTargetReobserver::observeForFreshVerifier(
    v2_phaseb_da_handle* daOwner, v2_phaseb_da_binding daBinding) {
  try {
    anchor_->requireCurrent();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    throw V2FreshVerifierObservationFailure("anchor.requireCurrent", "current writer-released operation",
                                            errorText(error), error);
  }
  // A claim that holds on another operation's binding or another disk says
  // nothing about this target: it is refused as the native check refuses a
  // binding that does not match.
  const bool ours = claimBindingIsOurs(daBinding);
  const std::int32_t claimBefore =
      ours ? v2_phaseb_da_claim_continuity(daOwner, &daBinding) : V2_PHASEB_DA_REFUSED;
  if (claimBefore != V2_PHASEB_DA_OK) {
    throw V2FreshVerifierObservationFailure("DA_claim_before_observation", "V2_PHASEB_DA_OK=0",
                                            callResult(claimBefore, wholeDiskLocator_));
  }

  v2_phaseb_target_observation fresh{};
  if (const std::int32_t observed = observe(fresh); observed != V2_PHASEB_OK) {
    throw V2FreshVerifierObservationFailure("native_target_observation", "V2_PHASEB_OBSERVE_OK=0",
                                            callResult(observed, wholeDiskLocator_));
  }
  try {
    requirePostWriteWholeDisk(fresh);
  } catch (...) {
    throw V2FreshVerifierObservationFailure("post_write_whole_disk_identity",
                                            recordSummary(before_),
                                            recordSummary(fresh) + " locator=" + wholeDiskLocator_,
                                            std::current_exception());
  }
  if (afterFreshVerifierObservation_) afterFreshVerifierObservation_();

  const std::int32_t claimAfter = v2_phaseb_da_claim_continuity(daOwner, &daBinding);
  if (claimAfter != V2_PHASEB_DA_OK) {
    throw V2FreshVerifierObservationFailure("DA_claim_after_observation", "V2_PHASEB_DA_OK=0",
                                            callResult(claimAfter, wholeDiskLocator_));
  }
  return fresh;
}

v2_phaseb_target_observation V2BrokerNativeTargetReobserver::observeAfterRelease() {
  try {
    anchor_->requireCurrent();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    throw V2HostReturnObservationFailure("anchor.requireCurrent", "current released operation",
                                         errorText(error), error);
  }
  v2_phaseb_target_observation fresh{};
  if (const std::int32_t observed = observe(fresh); observed != V2_PHASEB_OK) {
    throw V2HostReturnObservationFailure("native_target_observation",
                                         callResult(V2_PHASEB_OK, wholeDiskLocator_),
                                         callResult(observed, wholeDiskLocator_));
  }
  const V2TargetIdentityV2 beforeIdentity = V2TargetIdentityV2::fromNative(before_);
  const V2TargetIdentityV2 freshIdentity = V2TargetIdentityV2::fromNative(fresh);
  try {
    requireSameWholeDiskOfGeneration(beforeIdentity, freshIdentity,
                                     anchor_->binding().targetGeneration);
  } catch (...) {
    throw V2HostReturnObservationFailure("post_write_whole_disk_identity",
                                         identitySummary(beforeIdentity),
                                         identitySummary(freshIdentity), std::current_exception());
  }
  return fresh;
}

std::int32_t V2BrokerNativeTargetReobserver::observe(v2_phaseb_target_observation& out) const {
  const v2_phaseb_roots roots{roots_.sysfs ? roots_.sysfs->c_str() : nullptr,
                              roots_.dev ? roots_.dev->c_str() : nullptr,
                              roots_.bootIdPath ? roots_.bootIdPath->c_str() : nullptr};
  out = {};
  return v2_phaseb_observe_target_at(&roots, wholeDiskLocator_.c_str(), &out);
}

void V2BrokerNativeTargetReobserver::requirePostWriteWholeDisk(
    const v2_phaseb_target_observation& fresh) const {
  requireSameWholeDiskOfGeneration(V2TargetIdentityV2::fromNative(before_),
                                   V2TargetIdentityV2::fromNative(fresh),
                                   anchor_->binding().targetGeneration);
}

bool V2BrokerNativeTargetReobserver::claimBindingIsOurs(const v2_phaseb_da_binding& daBinding) const {
  const V2BrokerBinding& binding = anchor_->binding();
  return fieldText(daBinding.operation_uuid) == binding.operationUUID.lowercase() &&
         fieldText(daBinding.target_digest) == binding.targetTokenDigest &&
         fieldText(daBinding.generation_digest) == binding.targetGeneration &&
         fieldText(daBinding.whole_disk) == wholeDiskLocator_ &&
         daBinding.expected_media_registry_id == before_.media_registry_id &&
         daBinding.exact_bytes == before_.exact_bytes;
}

}  // namespace morve
