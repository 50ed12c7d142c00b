// Re-observation of an operation's bound target disk. A physical write is
// bound, through its effect anchor, to one exact disk; from the user's
// authorization until the disk is handed back to the host, the disk behind
// the whole-disk name must stay that disk: not swapped, renumbered or
// re-attached. Each check here takes a fresh native observation and fails on
// the first mismatch; nothing waits, retries or logs (callers log the error
// they catch).
//
// The live operation owns one re-observer and serialises every call to it.
// Calling order: construct, importAlreadyGranted(), observeAfterAuthorization(),
// then any number of observeForFreshVerifier() and observeAfterRelease().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/model/effect_anchor.h"
#include "core/model/error_domain.h"
#include "core/native/native.h"

namespace morve {

namespace testing {
struct TargetReobserverProbe;
}

// A failed check of one post-write observation. `check` names the check,
// `expected` and `actual` are what it required and found, `underlying` the
// error that caused the failure, if there was one. what() is the printed
// form:
//   "function=<function> check=<check> expected=<expected> actual=<actual>"
// followed, when there is an underlying error, by
//   " underlying=<its text> domain=<its domain> code=<its code>".
class V2TargetObservationFailure : public std::exception {
 public:
  const std::string& check() const { return check_; }
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }
  // Null when the failure had no underlying error; rethrow it to inspect it.
  const std::exception_ptr& underlying() const { return underlying_; }
  // The domain and code printed for the underlying error.
  const std::optional<ErrorDomainAndCode>& underlyingDomainAndCode() const {
    return underlyingDomainAndCode_;
  }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 protected:
  V2TargetObservationFailure(const char* function, std::string check, std::string expected,
                             std::string actual, std::exception_ptr underlying);

 private:
  std::string check_;
  std::string expected_;
  std::string actual_;
  std::exception_ptr underlying_;
  std::optional<ErrorDomainAndCode> underlyingDomainAndCode_;
  std::string description_;
};

// Thrown only by observeForFreshVerifier().
class V2FreshVerifierObservationFailure : public V2TargetObservationFailure {
 public:
  V2FreshVerifierObservationFailure(std::string check, std::string expected, std::string actual,
                                    std::exception_ptr underlying = nullptr);
};

// Thrown only by observeAfterRelease().
class V2HostReturnObservationFailure : public V2TargetObservationFailure {
 public:
  V2HostReturnObservationFailure(std::string check, std::string expected, std::string actual,
                                 std::exception_ptr underlying = nullptr);
};

// The domain and code of an error by the system's convention: for an error
// enumeration of this system (the broker, effect, target token, host-return
// window and dispatch families) the qualified name of its type and the
// position of its case; for any other exception its qualified type name and
// 0.
ErrorDomainAndCode errorDomainAndCodeOf(const std::exception_ptr& error);

class V2BrokerNativeTargetReobserver final {
 public:
  // Checks that `anchor` is current (its error passes through unchanged),
  // observes the whole disk `wholeDiskLocator` ("sdb") and requires it to be
  // the disk of the anchor's binding: operation, target token and
  // generation.
  // Throws V2EffectError invalidBinding for a null anchor, identityDrift
  // when the locator is not a whole-disk name or the observation fails, and
  // V2TargetTokenError invalidField or identityDrift from the identity and
  // its binding. `roots` says where observation looks; null means the
  // system's places. The re-observer keeps its own copy of the paths.
  V2BrokerNativeTargetReobserver(std::shared_ptr<V2BrokerEffectAnchor> anchor,
                                 std::string wholeDiskLocator, const v2_phaseb_roots* roots = nullptr);

  // Frees the imported authorization, destroying its rights.
  ~V2BrokerNativeTargetReobserver();

  V2BrokerNativeTargetReobserver(const V2BrokerNativeTargetReobserver&) = delete;
  V2BrokerNativeTargetReobserver& operator=(const V2BrokerNativeTargetReobserver&) = delete;

  // Imports the user's authorization, which must already grant the exact
  // rights of the disk and the partitions observed at construction. Throws
  // the anchor's error; V2EffectError replay when an authorization was
  // imported before (even the same form); V2BrokerError untrustedPeer when
  // the import is refused.
  void importAlreadyGranted(const AuthorizationExternalForm& form);

  // A fresh observation that must match the one taken at construction
  // exactly, partitions included, and still be bound to the operation.
  // Throws the anchor's error; V2BrokerError outOfOrder before the import;
  // V2EffectError identityDrift when the observation fails or differs;
  // V2TargetTokenError from the identity and its binding.
  v2_phaseb_target_observation observeAfterAuthorization();

  // While the disk claim `daOwner` is held: the claim must hold before and
  // after a fresh observation, and the whole disk must be unchanged and of
  // the bound generation (partitions may differ: the write replaced them).
  // `daBinding` must be this operation's claim on this disk. Throws
  // V2FreshVerifierObservationFailure only.
  v2_phaseb_target_observation observeForFreshVerifier(v2_phaseb_da_handle* daOwner,
                                                       v2_phaseb_da_binding daBinding);

  // After the claim was given back: the whole disk must be unchanged and of
  // the bound generation, partitions free to differ. Throws
  // V2HostReturnObservationFailure, or V2TargetTokenError invalidField when
  // an identity cannot be built from an observation.
  v2_phaseb_target_observation observeAfterRelease();

 private:
  friend struct testing::TargetReobserverProbe;

  struct AuthorizationRelease {
    void operator()(v2_phaseb_authorization* authorization) const;
  };

  struct Roots {
    std::optional<std::string> sysfs;
    std::optional<std::string> dev;
    std::optional<std::string> bootIdPath;
  };

  // The native observation of `wholeDiskLocator_` into a zeroed record.
  std::int32_t observe(v2_phaseb_target_observation& out) const;
  // Throws V2EffectError identityDrift unless `fresh` is the same whole disk
  // as `before_` (every identity field but the partitions) with the bound
  // generation digest; V2TargetTokenError from building the identities.
  void requirePostWriteWholeDisk(const v2_phaseb_target_observation& fresh) const;
  // Whether `daBinding` names this operation, its target and this disk.
  bool claimBindingIsOurs(const v2_phaseb_da_binding& daBinding) const;

  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::string wholeDiskLocator_;
  Roots roots_;
  v2_phaseb_target_observation before_{};
  std::unique_ptr<v2_phaseb_authorization, AuthorizationRelease> importedAuthorization_;
  // Tests only: runs in observeForFreshVerifier() between the whole-disk
  // check and the second claim check.
  std::function<void()> afterFreshVerifierObservation_;
};

}  // namespace morve
