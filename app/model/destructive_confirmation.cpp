/*
 * Turns the runner's confirmation request into the value the user decides on, builds the answer
 * from it, and checks later activation requests against it. RunnerMessages does the validation in
 * fromJson, which then moves the fields over. The digest, canonical text and binding kept there
 * are what answer() echoes, and the identifiers and digests are what an activation request must
 * repeat. A mismatch found in those checks ends in a BindingRefusal, so a returned requester means
 * that every comparison held.
 */
#include "app/model/destructive_confirmation.h"

#include <set>

#include "app/model/runner_json.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

// Marked noreturn because callers dereference an optional or a pointer right after the check that
// calls it.
[[noreturn]] void refuseActivation() { throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING"); }

// Some fields change name on the way: stableIdentity becomes identity, capacity becomes bytes, and
// existingFilesystem becomes filesystem.
CanonicalDestructiveConfirmation::Target targetOf(const RunnerMessages::ConfirmationTarget& target) {
  return {.slot = target.slot,
          .operation = target.operationId,
          .identity = target.stableIdentity,
          .generation = target.generation,
          .label = target.label,
          .model = target.model,
          .bytes = target.capacity,
          .wholeDisk = target.wholeDisk,
          .filesystem = target.existingFilesystem};
}

}  // namespace

CanonicalActivationRequester activationRequesterOf(const Json& record) {
  const std::optional<CanonicalActivationRequester> requester = RunnerMessages::ActivationRequester::read(record);
  if (!requester) refuseActivation();
  return *requester;
}

namespace {

// The four texts every activation request repeats from the confirmation.
void requireSameConfirmation(const Json& request, const CanonicalDestructiveConfirmation& confirmation) {
  // Identifier and digest are compared for both the request and its batch, so reusing an
  // identifier with different content is refused as well.
  if (RunnerJson::text(request, "requestId") != confirmation.id ||
      RunnerJson::text(request, "requestDigest") != confirmation.requestDigest ||
      RunnerJson::text(request, "batchId") != confirmation.batch ||
      RunnerJson::text(request, "batchDigest") != confirmation.digest) {
    refuseActivation();
  }
}

CanonicalActivationRequester requesterOf(const Json& request) {
  const Json* requester = RunnerJson::object(request, "requester");
  if (requester == nullptr) refuseActivation();
  return activationRequesterOf(*requester);
}

}  // namespace

CanonicalActivationRequester CanonicalDestructiveConfirmation::morvActivationRequester(const Json& request) const {
  static const std::set<std::string> kKeys = {"schema", "requestId", "requestDigest", "batchId", "batchDigest", "requester"};
  // activationRequester is tested here because it is dereferenced further down, and a confirmation
  // without one has nobody to compare with.
  if (operation != "MORV" || !activationRequester || !request.is_object()) refuseActivation();
  std::set<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.insert(key);
  // The key set must match exactly: an additional key is refused just like a missing one.
  if (keys != kKeys || RunnerJson::text(request, "schema") != "morve_morv_activation_request_v1") refuseActivation();
  requireSameConfirmation(request, *this);
  const CanonicalActivationRequester requester = requesterOf(request);
  // The process named now must be the one named in the confirmation the user saw. A well-formed
  // record of another process is not enough.
  if (requester != *activationRequester) refuseActivation();
  return requester;
}

CanonicalActivationRequester CanonicalDestructiveConfirmation::appendActivationRequester(const Json& request) const {
  // The emptiness test must stay ahead of targets.front(), which is undefined on an empty vector.
  if (operation != "APPEND" || targets.empty() || !request.is_object()) refuseActivation();
  requireSameConfirmation(request, *this);
  const Target& target = targets.front();
  // Ties the request to one drive in one state: the operation, the drive's identity and its
  // generation must all agree with the confirmed target.
  if (RunnerJson::text(request, "operationId") != target.operation ||
      RunnerJson::text(request, "targetIdentity") != target.identity ||
      RunnerJson::text(request, "generation") != target.generation) {
    refuseActivation();
  }
  return requesterOf(request);
}

CanonicalDestructiveConfirmation CanonicalDestructiveConfirmation::fromJson(const nlohmann::json& request) {
  RunnerMessages::ConfirmationRequest read;
  try {
    read = RunnerMessages::ConfirmationRequest::read(request);
  } catch (const RunnerMessages::ConfirmationRefused& refusal) {
    // Only the reader's own refusal is translated, with a separate code when the requester record
    // was at fault. Other exceptions pass through unchanged.
    throw BindingRefusal(refusal.ofRequester() ? "AUTHORIZATION_ACTIVATION_BINDING" : "CONTROL_BINDING");
  }
  RunnerMessages::ConfirmationBinding& binding = read.binding;
  // Designated initialisers must follow the declaration order in the struct, so a new field has to
  // be placed at the same point in both. Strings and vectors are moved out of read, which must not
  // be used for them afterwards; targets is left out and filled below.
  CanonicalDestructiveConfirmation confirmation{.id = std::move(binding.requestId),
                                                .batch = std::move(binding.batchId),
                                                .digest = std::move(binding.batchDigest),
                                                .requestDigest = std::move(read.requestDigest),
                                                .filesystem = std::move(binding.filesystem),
                                                .sourceNames = std::move(binding.sourceNames),
                                                .sourceBytes = binding.sourceBytes,
                                                .operation = std::string(RunnerMessages::operationText(binding.operation)),
                                                .availableBytes = binding.availableBytes,
                                                .excludedFiles = std::move(binding.sourceExcludedFiles),
                                                .activationRequester = binding.activationRequester,
                                                .binding = std::move(read.bindingDocument),
                                                .canonical = std::move(read.canonicalBinding)};
  for (const RunnerMessages::ConfirmationTarget& target : binding.targets) confirmation.targets.push_back(targetOf(target));
  return confirmation;
}

// Confirming and cancelling differ only in the decision word. The rest comes from the stored
// request, so a cancellation is bound to its request as tightly as a confirmation.
RunnerMessages::ConfirmationReply CanonicalDestructiveConfirmation::answer(bool confirm) const {
  return {.schema = "morve_destructive_confirmation_decision_v1",
          .requestId = id,
          .requestDigest = requestDigest,
          .canonicalBinding = canonical,
          .binding = binding,
          .decision = confirm ? "CONFIRM" : "CANCEL"};
}

nlohmann::json CanonicalDestructiveConfirmation::decision(bool confirm) const { return answer(confirm).toJson(); }

}  // namespace morve::app
