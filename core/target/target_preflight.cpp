#include "core/target/target_preflight.h"

#include <cstring>
#include <utility>

namespace morve {

namespace {

[[noreturn]] void fail(V2TargetTokenErrorCode code) { throw V2TargetTokenError(code); }

}  // namespace

V2NativePreflightToken V2TargetPreflightV2::observeReadOnly(const Uuid& operation,
                                                            std::string_view wholeDiskLocator,
                                                            const std::set<std::string>& excludedWholeDisks) {
  return observeReadOnly(operation, wholeDiskLocator, excludedWholeDisks, nullptr);
}

V2NativePreflightToken V2TargetPreflightV2::observeReadOnly(const Uuid& operation,
                                                            std::string_view wholeDiskLocator,
                                                            const std::set<std::string>& excludedWholeDisks,
                                                            const v2_phaseb_roots* roots) {
  const std::string asked(wholeDiskLocator);
  if (excludedWholeDisks.empty() || excludedWholeDisks.contains(asked)) {
    fail(V2TargetTokenErrorCode::invalidField);
  }
  // The observation reads a zero-terminated name: a zero byte inside the
  // text would make it observe a shorter name than the one checked above.
  if (asked.find('\0') != std::string::npos) fail(V2TargetTokenErrorCode::invalidField);

  v2_phaseb_target_observation observation;
  std::memset(&observation, 0, sizeof observation);
  if (v2_phaseb_observe_target_at(roots, asked.c_str(), &observation) != V2_PHASEB_OK) {
    fail(V2TargetTokenErrorCode::invalidField);
  }
  V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
  if (identity.wholeDisk() != asked) fail(V2TargetTokenErrorCode::identityDrift);

  std::string token = identity.operationToken(operation);
  std::string generation = identity.generationDigest();
  return V2NativePreflightToken{operation, asked, std::move(token), std::move(generation),
                                std::move(identity)};
}

}  // namespace morve
