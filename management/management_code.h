// Every failure code of the management tools, as one enum and one table of
// their texts ("SERVICE_STOP_FAILED"), which are what the tools print and the
// uninstaller and the package scripts read. A code either stands whole or
// is a stem whose text ends in "_" and continues with an error number in
// decimal ("NODE_REMOVE_13") or with a name (a component's id, the user-data
// cleanup's own code).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace morve::management {

enum class ManagementCode {
  aclPresent,
  aclRead,
  administratorAuthorizationRequired,
  ancestorLinkOrType,
  ancestorMissing,
  ancestorOpen,
  ancestorOwner,
  ancestorWritable,
  anotherCurrentManagementOperation,
  childJson,
  childOutputBound,
  childRead,
  childStart,
  childTimeout,
  codeCreate,
  codeId,
  codeManifestPublish,
  codeRequirement,
  codeSignature,
  componentCopy,
  componentCopyLink,
  componentCopyRead,
  componentCopyType,
  componentDefinition,
  componentDestinationTypeOrOwner,
  componentPublish,
  componentSwap,
  deploymentLockChanged,
  deploymentLockOpen,
  deploymentLockProtection,
  deploymentLockRemove,
  directoryCreate,
  fixedExecutableLocationRequired,
  fixedOperationOnly,
  interlockChanged,
  interlockOwnerChanged,
  interlockPublish,
  interlockRead,
  interlockReadLength,
  interlockRemove,
  interlockReplaced,
  legacyComponentBound,
  legacyComponentScope,
  legacyComponentTypeConflict,
  legacyInterlockTypeOrProtection,
  legacyManagementProcessRunning,
  loggedInUserRequired,
  managementOperationFailed,
  manifestComponents,
  manifestComponentScope,
  manifestIdentity,
  manifestLink,
  manifestNodes,
  manifestNodeScope,
  manifestNodeType,
  manifestRelease,
  manifestRoot,
  manifestStage,
  morveOrNativeProcessRunning,
  morvePrivateRuntimeStillRunning,
  nativeBrokerStillRunning,
  nativeOwnerReply,
  nativeRetirementNeedsConsoleUser,
  nativeRetirementNotConfirmed,
  nodeRemove,
  nodeStat,
  nodeTypeOrOwner,
  noCurrentInterlock,
  ownerCommand,
  ownerMissingWithRegisteredService,
  packagekitRootRequired,
  packageRemovalFailed,
  parentOpen,
  parentProtection,
  pathStat,
  payloadComponentMissingWith,
  preflightRoot,
  processVisibility,
  protectedRootScope,
  readdirFailed,
  readdirOpen,
  relativePath,
  rootChanged,
  rootDup,
  rootMoved,
  rootOpen,
  rootProtection,
  rootRemove,
  rootStat,
  serviceReappeared,
  serviceRegistrationNotConfirmed,
  serviceStatusUnknown,
  serviceStillPresent,
  serviceStopFailed,
  stagingAncestorProtection,
  stagingAncestorType,
  stagingItemOpen,
  stagingItemProtection,
  stagingItemWritable,
  stagingLinkChanged,
  stagingLinkRead,
  stagingPayloadIncomplete,
  stagingPayloadMissing,
  stagingReaddir,
  stagingReaddirFailed,
  unexpectedStagingItem,
  uninstallPolicyScope,
  unlistedReplacementItemsRetained,
  unregistered,
  userCacheBound,
  userCacheChanged,
  userCacheOpen,
  userCacheRead,
  userCacheRemains,
  userCacheType,
  userCacheTypeOwnerOrVolume,
  userCleanupFailed,
  userCleanupFailedWith,
  userCleanupResult,
  userContextChanged,
  userDataContext,
  userDataParentChanged,
  userDataParentOpen,
  userDataParentOwnerOrVolume,
  userHomeChanged,
  userHomeOpen,
  userHomeOwner,
  userHomeUnavailable,
  userPreferencesRead,
  userPreferencesRemain,
  userPreferencesWrite
};

enum class CodeForm {
  whole,        // the text is the whole code
  errorNumber,  // the text is a stem that an errno in decimal continues
  named,        // the text is a stem that a name continues
};

struct CodeFacts {
  ManagementCode code;
  std::string_view text;
  CodeForm form;
};

inline constexpr CodeFacts kManagementCodes[] = {
    {ManagementCode::aclPresent, "ACL_PRESENT", CodeForm::whole},
    {ManagementCode::aclRead, "ACL_READ", CodeForm::whole},
    {ManagementCode::administratorAuthorizationRequired, "ADMINISTRATOR_AUTHORIZATION_REQUIRED", CodeForm::whole},
    {ManagementCode::ancestorLinkOrType, "ANCESTOR_LINK_OR_TYPE", CodeForm::whole},
    {ManagementCode::ancestorMissing, "ANCESTOR_MISSING", CodeForm::whole},
    {ManagementCode::ancestorOpen, "ANCESTOR_OPEN", CodeForm::whole},
    {ManagementCode::ancestorOwner, "ANCESTOR_OWNER", CodeForm::whole},
    {ManagementCode::ancestorWritable, "ANCESTOR_WRITABLE", CodeForm::whole},
    {ManagementCode::anotherCurrentManagementOperation, "ANOTHER_CURRENT_MANAGEMENT_OPERATION", CodeForm::whole},
    {ManagementCode::childJson, "CHILD_JSON", CodeForm::whole},
    {ManagementCode::childOutputBound, "CHILD_OUTPUT_BOUND", CodeForm::whole},
    {ManagementCode::childRead, "CHILD_READ", CodeForm::whole},
    {ManagementCode::childStart, "CHILD_START", CodeForm::whole},
    {ManagementCode::childTimeout, "CHILD_TIMEOUT", CodeForm::whole},
    {ManagementCode::codeCreate, "CODE_CREATE", CodeForm::whole},
    {ManagementCode::codeId, "CODE_ID", CodeForm::whole},
    {ManagementCode::codeManifestPublish, "CODE_MANIFEST_PUBLISH", CodeForm::whole},
    {ManagementCode::codeRequirement, "CODE_REQUIREMENT", CodeForm::whole},
    {ManagementCode::codeSignature, "CODE_SIGNATURE", CodeForm::whole},
    {ManagementCode::componentCopy, "COMPONENT_COPY_", CodeForm::errorNumber},
    {ManagementCode::componentCopyLink, "COMPONENT_COPY_LINK", CodeForm::whole},
    {ManagementCode::componentCopyRead, "COMPONENT_COPY_READ", CodeForm::whole},
    {ManagementCode::componentCopyType, "COMPONENT_COPY_TYPE", CodeForm::whole},
    {ManagementCode::componentDefinition, "COMPONENT_DEFINITION", CodeForm::whole},
    {ManagementCode::componentDestinationTypeOrOwner, "COMPONENT_DESTINATION_TYPE_OR_OWNER", CodeForm::whole},
    {ManagementCode::componentPublish, "COMPONENT_PUBLISH", CodeForm::whole},
    {ManagementCode::componentSwap, "COMPONENT_SWAP", CodeForm::whole},
    {ManagementCode::deploymentLockChanged, "DEPLOYMENT_LOCK_CHANGED", CodeForm::whole},
    {ManagementCode::deploymentLockOpen, "DEPLOYMENT_LOCK_OPEN", CodeForm::whole},
    {ManagementCode::deploymentLockProtection, "DEPLOYMENT_LOCK_PROTECTION", CodeForm::whole},
    {ManagementCode::deploymentLockRemove, "DEPLOYMENT_LOCK_REMOVE", CodeForm::whole},
    {ManagementCode::directoryCreate, "DIRECTORY_CREATE", CodeForm::whole},
    {ManagementCode::fixedExecutableLocationRequired, "FIXED_EXECUTABLE_LOCATION_REQUIRED", CodeForm::whole},
    {ManagementCode::fixedOperationOnly, "FIXED_OPERATION_ONLY", CodeForm::whole},
    {ManagementCode::interlockChanged, "INTERLOCK_CHANGED", CodeForm::whole},
    {ManagementCode::interlockOwnerChanged, "INTERLOCK_OWNER_CHANGED", CodeForm::whole},
    {ManagementCode::interlockPublish, "INTERLOCK_PUBLISH", CodeForm::whole},
    {ManagementCode::interlockRead, "INTERLOCK_READ", CodeForm::whole},
    {ManagementCode::interlockReadLength, "INTERLOCK_READ_LENGTH", CodeForm::whole},
    {ManagementCode::interlockRemove, "INTERLOCK_REMOVE", CodeForm::whole},
    {ManagementCode::interlockReplaced, "INTERLOCK_REPLACED", CodeForm::whole},
    {ManagementCode::legacyComponentBound, "LEGACY_COMPONENT_BOUND", CodeForm::whole},
    {ManagementCode::legacyComponentScope, "LEGACY_COMPONENT_SCOPE", CodeForm::whole},
    {ManagementCode::legacyComponentTypeConflict, "LEGACY_COMPONENT_TYPE_CONFLICT", CodeForm::whole},
    {ManagementCode::legacyInterlockTypeOrProtection, "LEGACY_INTERLOCK_TYPE_OR_PROTECTION", CodeForm::whole},
    {ManagementCode::legacyManagementProcessRunning, "LEGACY_MANAGEMENT_PROCESS_RUNNING", CodeForm::whole},
    {ManagementCode::loggedInUserRequired, "LOGGED_IN_USER_REQUIRED", CodeForm::whole},
    {ManagementCode::managementOperationFailed, "MANAGEMENT_OPERATION_FAILED", CodeForm::whole},
    {ManagementCode::manifestComponents, "MANIFEST_COMPONENTS", CodeForm::whole},
    {ManagementCode::manifestComponentScope, "MANIFEST_COMPONENT_SCOPE", CodeForm::whole},
    {ManagementCode::manifestIdentity, "MANIFEST_IDENTITY", CodeForm::whole},
    {ManagementCode::manifestLink, "MANIFEST_LINK", CodeForm::whole},
    {ManagementCode::manifestNodes, "MANIFEST_NODES", CodeForm::whole},
    {ManagementCode::manifestNodeScope, "MANIFEST_NODE_SCOPE", CodeForm::whole},
    {ManagementCode::manifestNodeType, "MANIFEST_NODE_TYPE", CodeForm::whole},
    {ManagementCode::manifestRelease, "MANIFEST_RELEASE", CodeForm::whole},
    {ManagementCode::manifestRoot, "MANIFEST_ROOT", CodeForm::whole},
    {ManagementCode::manifestStage, "MANIFEST_STAGE", CodeForm::whole},
    {ManagementCode::morveOrNativeProcessRunning, "MORVE_OR_NATIVE_PROCESS_RUNNING", CodeForm::whole},
    {ManagementCode::morvePrivateRuntimeStillRunning, "MORVE_PRIVATE_RUNTIME_STILL_RUNNING", CodeForm::whole},
    {ManagementCode::nativeBrokerStillRunning, "NATIVE_BROKER_STILL_RUNNING", CodeForm::whole},
    {ManagementCode::nativeOwnerReply, "NATIVE_OWNER_REPLY", CodeForm::whole},
    {ManagementCode::nativeRetirementNeedsConsoleUser, "NATIVE_RETIREMENT_NEEDS_CONSOLE_USER", CodeForm::whole},
    {ManagementCode::nativeRetirementNotConfirmed, "NATIVE_RETIREMENT_NOT_CONFIRMED", CodeForm::whole},
    {ManagementCode::nodeRemove, "NODE_REMOVE_", CodeForm::errorNumber},
    {ManagementCode::nodeStat, "NODE_STAT_", CodeForm::errorNumber},
    {ManagementCode::nodeTypeOrOwner, "NODE_TYPE_OR_OWNER", CodeForm::whole},
    {ManagementCode::noCurrentInterlock, "NO_CURRENT_INTERLOCK", CodeForm::whole},
    {ManagementCode::ownerCommand, "OWNER_COMMAND", CodeForm::whole},
    {ManagementCode::ownerMissingWithRegisteredService, "OWNER_MISSING_WITH_REGISTERED_SERVICE", CodeForm::whole},
    {ManagementCode::packagekitRootRequired, "PACKAGEKIT_ROOT_REQUIRED", CodeForm::whole},
    {ManagementCode::packageRemovalFailed, "PACKAGE_REMOVAL_FAILED", CodeForm::whole},
    {ManagementCode::parentOpen, "PARENT_OPEN_", CodeForm::errorNumber},
    {ManagementCode::parentProtection, "PARENT_PROTECTION", CodeForm::whole},
    {ManagementCode::pathStat, "PATH_STAT_", CodeForm::errorNumber},
    {ManagementCode::payloadComponentMissingWith, "PAYLOAD_COMPONENT_MISSING_", CodeForm::named},
    {ManagementCode::preflightRoot, "PREFLIGHT_ROOT", CodeForm::whole},
    {ManagementCode::processVisibility, "PROCESS_VISIBILITY", CodeForm::whole},
    {ManagementCode::protectedRootScope, "PROTECTED_ROOT_SCOPE", CodeForm::whole},
    {ManagementCode::readdirFailed, "READDIR_FAILED", CodeForm::whole},
    {ManagementCode::readdirOpen, "READDIR_OPEN", CodeForm::whole},
    {ManagementCode::relativePath, "RELATIVE_PATH", CodeForm::whole},
    {ManagementCode::rootChanged, "ROOT_CHANGED", CodeForm::whole},
    {ManagementCode::rootDup, "ROOT_DUP", CodeForm::whole},
    {ManagementCode::rootMoved, "ROOT_MOVED", CodeForm::whole},
    {ManagementCode::rootOpen, "ROOT_OPEN_", CodeForm::errorNumber},
    {ManagementCode::rootProtection, "ROOT_PROTECTION", CodeForm::whole},
    {ManagementCode::rootRemove, "ROOT_REMOVE_", CodeForm::errorNumber},
    {ManagementCode::rootStat, "ROOT_STAT", CodeForm::whole},
    {ManagementCode::serviceReappeared, "SERVICE_REAPPEARED", CodeForm::whole},
    {ManagementCode::serviceRegistrationNotConfirmed, "SERVICE_REGISTRATION_NOT_CONFIRMED", CodeForm::whole},
    {ManagementCode::serviceStatusUnknown, "SERVICE_STATUS_UNKNOWN", CodeForm::whole},
    {ManagementCode::serviceStillPresent, "SERVICE_STILL_PRESENT", CodeForm::whole},
    {ManagementCode::serviceStopFailed, "SERVICE_STOP_FAILED", CodeForm::whole},
    {ManagementCode::stagingAncestorProtection, "STAGING_ANCESTOR_PROTECTION", CodeForm::whole},
    {ManagementCode::stagingAncestorType, "STAGING_ANCESTOR_TYPE", CodeForm::whole},
    {ManagementCode::stagingItemOpen, "STAGING_ITEM_OPEN", CodeForm::whole},
    {ManagementCode::stagingItemProtection, "STAGING_ITEM_PROTECTION", CodeForm::whole},
    {ManagementCode::stagingItemWritable, "STAGING_ITEM_WRITABLE", CodeForm::whole},
    {ManagementCode::stagingLinkChanged, "STAGING_LINK_CHANGED", CodeForm::whole},
    {ManagementCode::stagingLinkRead, "STAGING_LINK_READ", CodeForm::whole},
    {ManagementCode::stagingPayloadIncomplete, "STAGING_PAYLOAD_INCOMPLETE", CodeForm::whole},
    {ManagementCode::stagingPayloadMissing, "STAGING_PAYLOAD_MISSING", CodeForm::whole},
    {ManagementCode::stagingReaddir, "STAGING_READDIR", CodeForm::whole},
    {ManagementCode::stagingReaddirFailed, "STAGING_READDIR_FAILED", CodeForm::whole},
    {ManagementCode::unexpectedStagingItem, "UNEXPECTED_STAGING_ITEM", CodeForm::whole},
    {ManagementCode::uninstallPolicyScope, "UNINSTALL_POLICY_SCOPE", CodeForm::whole},
    {ManagementCode::unlistedReplacementItemsRetained, "UNLISTED_REPLACEMENT_ITEMS_RETAINED", CodeForm::whole},
    {ManagementCode::unregistered, "UNREGISTERED", CodeForm::whole},
    {ManagementCode::userCacheBound, "USER_CACHE_BOUND", CodeForm::whole},
    {ManagementCode::userCacheChanged, "USER_CACHE_CHANGED", CodeForm::whole},
    {ManagementCode::userCacheOpen, "USER_CACHE_OPEN", CodeForm::whole},
    {ManagementCode::userCacheRead, "USER_CACHE_READ", CodeForm::whole},
    {ManagementCode::userCacheRemains, "USER_CACHE_REMAINS", CodeForm::whole},
    {ManagementCode::userCacheType, "USER_CACHE_TYPE", CodeForm::whole},
    {ManagementCode::userCacheTypeOwnerOrVolume, "USER_CACHE_TYPE_OWNER_OR_VOLUME", CodeForm::whole},
    {ManagementCode::userCleanupFailed, "USER_CLEANUP_FAILED", CodeForm::whole},
    {ManagementCode::userCleanupFailedWith, "USER_CLEANUP_FAILED_", CodeForm::named},
    {ManagementCode::userCleanupResult, "USER_CLEANUP_RESULT", CodeForm::whole},
    {ManagementCode::userContextChanged, "USER_CONTEXT_CHANGED", CodeForm::whole},
    {ManagementCode::userDataContext, "USER_DATA_CONTEXT", CodeForm::whole},
    {ManagementCode::userDataParentChanged, "USER_DATA_PARENT_CHANGED", CodeForm::whole},
    {ManagementCode::userDataParentOpen, "USER_DATA_PARENT_OPEN", CodeForm::whole},
    {ManagementCode::userDataParentOwnerOrVolume, "USER_DATA_PARENT_OWNER_OR_VOLUME", CodeForm::whole},
    {ManagementCode::userHomeChanged, "USER_HOME_CHANGED", CodeForm::whole},
    {ManagementCode::userHomeOpen, "USER_HOME_OPEN", CodeForm::whole},
    {ManagementCode::userHomeOwner, "USER_HOME_OWNER", CodeForm::whole},
    {ManagementCode::userHomeUnavailable, "USER_HOME_UNAVAILABLE", CodeForm::whole},
    {ManagementCode::userPreferencesRead, "USER_PREFERENCES_READ", CodeForm::whole},
    {ManagementCode::userPreferencesRemain, "USER_PREFERENCES_REMAIN", CodeForm::whole},
    {ManagementCode::userPreferencesWrite, "USER_PREFERENCES_WRITE", CodeForm::whole}
};

inline constexpr std::size_t kManagementCodeCount = sizeof kManagementCodes / sizeof kManagementCodes[0];

namespace detail {
constexpr bool tableInOrder() {
  for (std::size_t index = 0; index < kManagementCodeCount; ++index) {
    if (static_cast<std::size_t>(kManagementCodes[index].code) != index) return false;
    for (std::size_t other = 0; other < index; ++other) {
      if (kManagementCodes[other].text == kManagementCodes[index].text) return false;
    }
    if ((kManagementCodes[index].form != CodeForm::whole) != kManagementCodes[index].text.ends_with('_')) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::tableInOrder(), "one row per code, in the enum's order, no two texts alike, stems end in _");

constexpr const CodeFacts& facts(ManagementCode code) { return kManagementCodes[static_cast<std::size_t>(code)]; }
constexpr std::string_view text(ManagementCode code) { return facts(code).text; }

// The code a whole printed text names ("NODE_REMOVE_13" is NODE_REMOVE_'s);
// nothing for a text no row holds, or a stem without what continues it.
std::optional<ManagementCode> codeOf(std::string_view printed);

// A code as the failure sites name it: the text of a row, checked when the
// program is compiled, so a code no row holds (a misspelt or renamed one)
// does not build.
struct CodeText {
  consteval CodeText(const char* written) : code(named(written)) {}
  constexpr CodeText(ManagementCode known) : code(known) {}
  ManagementCode code;

 private:
  static consteval ManagementCode named(const char* written) {
    const std::string_view wanted(written);
    for (const CodeFacts& row : kManagementCodes) {
      if (row.text == wanted) return row.code;
    }
    throw "no management code has this text";
  }
};

}  // namespace morve::management
