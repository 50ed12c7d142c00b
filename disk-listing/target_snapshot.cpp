/*
 * Writes a JSON snapshot of one to four selected disks and checks such a snapshot against the same
 * selection. Writing observes each disk, compares it with the choice, and gives it a random
 * operation UUID with a token derived from it. Validation first checks the document's form,
 * request ID and age, then each target in selection order. Both directions share snapshotIdentity,
 * so they hold a disk to the same rules, and both report failures by throwing a
 * TargetSnapshotError with a code.
 */
#include "disk-listing/target_snapshot.h"

#include <chrono>
#include <cmath>
#include <regex>
#include <set>

#include "core/native/target_observation.h"
#include "core/target/target_token.h"
#include "platform/json_fields.h"

namespace morve::app {
namespace {

[[noreturn]] void fail(TargetSnapshotErrorCode code) { throw TargetSnapshotError(code); }

// A set keeps one copy of each name, so any repeated disk makes it smaller than the selection.
bool distinctNames(const TargetSelection& selected) {
  std::set<std::string> names;
  for (const TargetChoice& selection : selected) names.insert(selection.wholeDisk);
  return names.size() == selected.size();
}

// The identity's sector size is 32 bits wide; a wider choice could never
// match it and is the workspace's fault, not the disk's.
void requireSelectionForm(const TargetSelection& selected) {
  for (const TargetChoice& choice : selected) {
    if (choice.logicalSectorBytes > UINT32_MAX) fail(TargetSnapshotErrorCode::selection);
  }
}

// An empty selection is refused as well as one of five or more.
bool countAcceptable(std::size_t count) { return count >= 1 && count <= 4; }

// The type is tested first, since get would throw on a value that is not a string. The pattern
// takes lower-case digits only, so the same digest in capitals fails.
bool lowerHex64(const Json& value) {
  static const std::regex pattern("^[0-9a-f]{64}$");
  return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

Json targetEntry(const native::DeviceRoots& roots, const TargetChoice& selection) {
  const v2_phaseb_roots observed{roots.sysfs.c_str(), roots.dev.c_str(), roots.bootIdPath.c_str()};
  v2_phaseb_target_observation observation{};
  // Any failed observation is reported as missing, whatever its cause; drift is kept for a disk
  // that was observed but differs from the choice.
  if (v2_phaseb_observe_target_at(&observed, selection.wholeDisk.c_str(), &observation) != V2_PHASEB_OK) {
    fail(TargetSnapshotErrorCode::missing);
  }
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
  // Each entry gets its own UUID, as checkTargets refuses a document in which two targets share
  // one.
  const Uuid operation = Uuid::random();
  const Json identityObject = identity.toJson();
  if (!snapshotIdentity(identityObject, selection) || identity.exactBytes() < kTargetSnapshotMinimumBytes) {
    fail(TargetSnapshotErrorCode::identityDrift);
  }
  return {{"bsdLocator", identity.wholeDisk()},
          {"generationDigest", identity.generationDigest()},
          {"identity", identityObject},
          {"label", identity.usbModel()},
          {"operationToken", identity.operationToken(operation)},
          {"operationUUID", operation.lowercase()}};
}

// The caller must already have made sure that `targets` has as many entries as `selected` and that
// each is an object. Entries pair with choices by index, so the same disks in another order fail
// as drift.
void checkTargets(const Json& targets, const TargetSelection& selected) {
  std::set<std::string> operations;
  std::set<std::string> generations;
  for (std::size_t index = 0; index < selected.size(); ++index) {
    const Json& target = targets[index];
    const auto identity = target.find("identity");
    if (identity == target.end() || !identity->is_object() || !snapshotIdentity(*identity, selected[index])) {
      fail(TargetSnapshotErrorCode::identityDrift);
    }
    const std::string* operation = jsonTextMember(target, "operationUUID");
    // insert reports false for a value already in the set, so one condition both records the UUID
    // and catches a duplicate. The text is parsed first, so malformed text is not recorded.
    if (operation == nullptr || !Uuid::parse(*operation) || !operations.insert(*operation).second) {
      fail(TargetSnapshotErrorCode::identityDrift);
    }
    const auto generation = target.find("generationDigest");
    // The digest gets the same treatment: two targets may not carry the same generation.
    if (generation == target.end() || !lowerHex64(*generation) || !generations.insert(generation->get<std::string>()).second) {
      fail(TargetSnapshotErrorCode::identityDrift);
    }
    const auto token = target.find("operationToken");
    if (token == target.end() || !lowerHex64(*token)) fail(TargetSnapshotErrorCode::identityDrift);
  }
}

}  // namespace

const char* name(TargetSnapshotErrorCode code) {
  switch (code) {
    case TargetSnapshotErrorCode::selection: return "TARGET_SNAPSHOT_SELECTION";
    case TargetSnapshotErrorCode::missing: return "TARGET_SNAPSHOT_MISSING";
    case TargetSnapshotErrorCode::identityDrift: return "TARGET_SNAPSHOT_IDENTITY_DRIFT";
    case TargetSnapshotErrorCode::binding: return "TARGET_SNAPSHOT_BINDING";
  }
  return "TARGET_SNAPSHOT_BINDING";
}

// A match on name and numbers is not enough: the identity must also state that the disk is whole,
// external, writable and nonvirtual.
bool snapshotIdentity(const Json& identity, const TargetChoice& selection) {
  return identity.is_object() && V2TargetIdentityV2::wholeDiskOf(identity) == selection.wholeDisk &&
         jsonTextIs(identity, "serialSHA256", selection.serialSHA256) &&
         jsonUnsigned(identity, "mediaRegistryID") == selection.mediaRegistryID &&
         jsonUnsigned(identity, "usbRegistryID") == selection.usbRegistryID &&
         jsonUnsigned(identity, "exactBytes") == selection.exactBytes &&
         jsonUnsigned(identity, "logicalSectorBytes", UINT32_MAX) == selection.logicalSectorBytes &&
         jsonFlagIs(identity, "whole", true) && jsonFlagIs(identity, "external", true) &&
         jsonFlagIs(identity, "writable", true) && jsonFlagIs(identity, "nonvirtual", true);
}

std::string selectedTargetSnapshot(const native::DeviceRoots& roots, const TargetSelection& selected,
                                   const Uuid& requestID) {
  // The whole selection is checked before the first disk is observed, so a bad choice in last
  // place fails without touching the earlier ones.
  requireSelectionForm(selected);
  if (!countAcceptable(selected.size()) || !distinctNames(selected)) fail(TargetSnapshotErrorCode::selection);
  Json targets = Json::array();
  // Entries keep the selection's order, which validation depends on.
  for (const TargetChoice& selection : selected) targets.push_back(targetEntry(roots, selection));
  // The time is taken after the last disk was observed, so slow observations do not shorten the
  // five seconds that validation allows.
  const double observedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json document = {{"observedAt", observedAt},
                         {"schema", kTargetSnapshotSchema},
                         {"scope", kTargetSnapshotScope},
                         {"snapshotId", requestID.lowercase()},
                         {"targets", targets}};
  return canonicalJson(document, CanonicalForm::platformWriter);
}

Json validatedTargetSnapshot(std::string_view document, const TargetSelection& selected,
                             const Uuid& requestID, double now) {
  requireSelectionForm(selected);
  // An oversized document is rejected before it is parsed.
  if (document.size() > kTargetSnapshotMaxBytes) fail(TargetSnapshotErrorCode::binding);
  const auto parsed = parseJsonStrict(document);
  if (!parsed || !parsed->is_object()) fail(TargetSnapshotErrorCode::binding);
  const Json& top = *parsed;
  const auto observedAt = top.find("observedAt");
  const auto targets = top.find("targets");
  // The order of the tests matters: the iterators are compared with end, and the time is known to
  // be a finite number, before their values are used. A snapshot observed at 100.0 is accepted at
  // 105.0, but refused at 105.5 as too old and at 99.5 as coming from the future.
  const bool shaped =
      jsonTextIs(top, "schema", std::string(kTargetSnapshotSchema)) &&
      jsonTextIs(top, "scope", std::string(kTargetSnapshotScope)) &&
      jsonTextIs(top, "snapshotId", requestID.lowercase()) && observedAt != top.end() && observedAt->is_number() &&
      !observedAt->is_boolean() && std::isfinite(observedAt->get<double>()) && now - observedAt->get<double>() >= 0 &&
      now - observedAt->get<double>() <= 5.0 && targets != top.end() && targets->is_array() &&
      targets->size() == selected.size() && countAcceptable(selected.size()) && distinctNames(selected);
  if (!shaped) fail(TargetSnapshotErrorCode::binding);
  // This must come before checkTargets, which looks up members in each entry without testing its
  // type.
  for (const Json& target : *targets) {
    if (!target.is_object()) fail(TargetSnapshotErrorCode::binding);
  }
  checkTargets(*targets, selected);
  return top;
}

}  // namespace morve::app
