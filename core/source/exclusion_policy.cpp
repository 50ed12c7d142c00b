/*
 * Judges an exclusion ledger in two ways, both starting with `checkLedger` and `checkedPath`. The
 * attested check collects included, excluded and service folder paths into one set and compares it
 * with the metadata inventory. The detailed check feeds the entries in ledger order to one
 * `DetailedValidation`, which opens the parent folder on disk, compares identity and rule, and
 * gathers excluded paths, churn and expected warnings until `finish` compares the warnings. A
 * refusal is thrown at the first failed `require`, so no partial result reaches the caller.
 */
#include "core/source/exclusion_policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "core/source/appledouble.h"
#include "core/dcp/dcp_classification.h"
#include "core/source/filesystem_identity.h"
#include "core/source/manifest_entry_checks.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using namespace std::string_view_literals;
using Code = V2FrozenManifestErrorCode;
using Inspection = V2FrozenManifestInspection;
using Policy = V2AcceptedExclusionPolicy;

// The zero byte closing the domain is hashed with it.
constexpr std::string_view kLedgerDomain = "MORVE_EXCLUSION_LEDGER_HASH\0"sv;
// The `sv` literal keeps the embedded zero, which a conversion from a plain character pointer
// would cut off. The 27 letters and underscores plus that zero give 28, and a changed size would
// change every ledger digest.
static_assert(kLedgerDomain.size() == 28 && kLedgerDomain.back() == '\0');

constexpr std::string_view kUserRule = "USER_ADDITIONAL_FILE_V2";
constexpr std::string_view kDsStoreRule = "MAC_DS_STORE_V1";
constexpr std::string_view kAppleDoubleRule = "MAC_APPLEDOUBLE_V1";
constexpr std::string_view kServiceRule = "MAC_SERVICE_DIR_V1";

constexpr std::string_view kDsStoreName = ".DS_Store";
constexpr std::string_view kAppleDoublePrefix = "._";
// These two are written as the `rule_id` of a manifest warning, not of a ledger entry.
constexpr std::string_view kResourceForkWarning = "APPLEDOUBLE_RESOURCE_FORK_PRESENT";
constexpr std::string_view kDotIncludedWarning = "UNKNOWN_DOT_INCLUDED_V1";

// What a ledger entry must say for one rule. Unset members are decided by
// what is observed (an AppleDouble companion's resource fork).
struct RuleShape {
  std::string_view observedType;
  std::string_view action;
  std::string_view ruleId;
  std::string_view category;
  // When unset, `matchesShape` skips the member, so the caller has to check it itself.
  std::optional<std::string_view> resourceForkState;
  std::optional<bool> warningRequired;
  // True demands an object in `subtree_accounting`, false demands an explicit null; a missing
  // member satisfies neither.
  bool subtreeAccounting;
};

constexpr RuleShape kUserShape{.observedType = "regular_file",
                               .action = "EXCLUDE",
                               .ruleId = kUserRule,
                               .category = "USER_ADDITIONAL",
                               .resourceForkState = "NOT_APPLICABLE",
                               .warningRequired = true,
                               .subtreeAccounting = false};
constexpr RuleShape kDsStoreShape{.observedType = "regular_file",
                                  .action = "EXCLUDE",
                                  .ruleId = kDsStoreRule,
                                  .category = "FINDER_METADATA",
                                  .resourceForkState = "NOT_APPLICABLE",
                                  .warningRequired = false,
                                  .subtreeAccounting = false};
// The two unset members are settled by the callers: `checkAttestedRule` accepts the state without
// a resource fork and no warning, while `checkAppleDouble` compares both with what it reads from
// the companion.
constexpr RuleShape kAppleDoubleShape{.observedType = "regular_file",
                                      .action = "EXCLUDE",
                                      .ruleId = kAppleDoubleRule,
                                      .category = "APPLEDOUBLE_METADATA",
                                      .resourceForkState = std::nullopt,
                                      .warningRequired = std::nullopt,
                                      .subtreeAccounting = false};
constexpr RuleShape kServiceShape{.observedType = "directory",
                                  .action = "EXCLUDE_SUBTREE",
                                  .ruleId = kServiceRule,
                                  .category = "MACOS_VOLUME_SERVICE",
                                  .resourceForkState = "NOT_APPLICABLE",
                                  .warningRequired = false,
                                  .subtreeAccounting = true};

[[noreturn]] void fail(Code code) { throw V2FrozenManifestError(code); }

void require(bool condition, Code code) {
  if (!condition) fail(code);
}

bool isServiceFolderName(std::string_view name) {
  return name == ".Spotlight-V100" || name == ".Trashes" || name == ".fseventsd";
}

// The folders a Linux host keeps at the top of a filesystem for itself:
// fsck's "lost+found" and a desktop's per-user trash ".Trash-<uid>". Unlike
// the macOS service folders they are admitted by no rule, so a ledger that
// names one is refused as a policy breach rather than taken for a user file.
bool isHostServiceFolderName(std::string_view name) {
  // ".Trash-1000" matches; ".Trash-" and ".Trash-abc" do not. The macOS name ".Trashes" lacks the
  // dash and so stays with `isServiceFolderName`.
  constexpr std::string_view kTrashPrefix = ".Trash-";
  if (name == "lost+found") return true;
  if (!name.starts_with(kTrashPrefix) || name.size() == kTrashPrefix.size()) return false;
  return std::all_of(name.begin() + kTrashPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The pointer leads into the JSON value itself and holds only while that value lives unchanged.
// Null stands for both a missing member and one that is not a string, so the result of
// `jsonMember` can be passed straight in.
const std::string* textOf(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Empty for a missing member or one that cannot be read as a signed 64-bit integer. Two empty
// results compare equal, so a comparison means something only when one side is known to hold a
// number.
std::optional<std::int64_t> integerOf(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return readStrictSigned(*value, INT64_MIN, INT64_MAX);
}

bool isOne(const Json& value) { return readStrictUnsigned(value) == 1u; }

// Object keys are unique, so equal counts together with every wanted key being present leave no
// room for an extra one. Later `at()` calls on these keys rely on this having passed.
bool hasExactly(const Json& object, const std::set<std::string>& keys) {
  return object.is_object() && object.size() == keys.size() &&
         std::all_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return object.contains(key); });
}

bool isArrayOfObjects(const Json* value, std::size_t maximum) {
  return value != nullptr && value->is_array() && value->size() <= maximum &&
         std::all_of(value->begin(), value->end(),
                     [](const Json& item) { return item.is_object(); });
}

// Compares the members that a rule fixes. Path, identity, size and policy version are left to the
// callers, as is whether the rule suits the entry's name.
bool matchesShape(const Json& entry, const RuleShape& shape) {
  const Json* accounting = jsonMember(entry, "subtree_accounting");
  return jsonTextIs(entry, "observed_type", shape.observedType) &&
         jsonTextIs(entry, "action", shape.action) && jsonTextIs(entry, "rule_id", shape.ruleId) &&
         jsonTextIs(entry, "category", shape.category) &&
         (!shape.resourceForkState ||
          jsonTextIs(entry, "resource_fork_state", *shape.resourceForkState)) &&
         (!shape.warningRequired || jsonFlagIs(entry, "warning_required", *shape.warningRequired)) &&
         accounting != nullptr &&
         (shape.subtreeAccounting ? accounting->is_object() : accounting->is_null());
}

// True when a member of `paths` lies below `path`. Paths below one folder
// are contiguous in byte order, so one ordered look-up answers.
bool holdsPathBelow(const std::set<std::string>& paths, const std::string& path) {
  // The slash keeps a sibling from matching. With "A/f.txt" and "A/f/x" in the set and "A/f" asked
  // for, the look-up starts at "A/f/", passes over "A/f.txt" because "." sorts before "/", and
  // lands on "A/f/x".
  const std::string prefix = path + "/";
  const auto candidate = paths.lower_bound(prefix);
  return candidate != paths.end() && candidate->starts_with(prefix);
}

std::string deviceText(const struct stat& status) {
  // The number is cut to 32 bits and printed as signed, so 4294967295 becomes "-1". Recorded `dev`
  // texts are compared with this exact form, both for entries and for service folder children.
  const auto device = static_cast<std::uint32_t>(sourceDeviceNumber(status.st_dev));
  return std::to_string(static_cast<std::int32_t>(device));
}

// Two seconds and five nanoseconds give "2000000005". A time that does not fit 64 bits gives
// nothing, which `checkIdentity` treats as a changed time.
std::optional<std::string> nanosecondsText(const struct timespec& time) {
  std::int64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), 1'000'000'000LL, &total) ||
      __builtin_add_overflow(total, static_cast<std::int64_t>(time.tv_nsec), &total)) {
    return std::nullopt;
  }
  return std::to_string(total);
}

// Form, schema and digest of the ledger itself. The digest covers the
// entries passed beside the ledger, so they must be the ledger's own.
void checkLedger(const Json& ledger, const Json& entries) {
  static const std::set<std::string> kLedgerKeys = {"schema_version", "entries", "ledger_sha256"};
  // The key check comes first so that the `at()` calls cannot meet a missing member, and the size
  // limit comes before the entries are compared and hashed.
  require(hasExactly(ledger, kLedgerKeys) && isOne(ledger.at("schema_version")) &&
              entries.is_array() && entries.size() <= Policy::maxEntries &&
              ledger.at("entries") == entries,
          Code::policy);
  // `ledgerDigest` hashes a document with schema version 1, which matches the ledger because its
  // own version was just checked.
  const std::string digest = Policy::ledgerDigest(entries);
  require(jsonTextIs(ledger, "ledger_sha256", digest), Code::policy);
}

// The path of an entry whose key set and path are well formed.
const std::string& checkedPath(const Json& entry) {
  // With the exact key set established here, callers may use `entry.at()` on any of the twelve
  // members. The returned reference points into `entry`.
  require(hasExactly(entry, Policy::keys()), Code::policy);
  const std::string* path = textOf(jsonMember(entry, "path"));
  // The path is recorded twice and both forms must agree: "A/b" needs the hex text "412f62".
  require(path != nullptr && Inspection::cleanPath(*path) &&
              jsonTextIs(entry, "path_utf8_hex", Policy::rawHex(*path)),
          Code::policy);
  return *path;
}

// ---- attested shape -------------------------------------------------------

void checkAttestedChildren(const Json& accounting, const std::string& path,
                           std::set<std::string>& accounted) {
  // Adds a service folder's recorded descendants to `accounted`, judging them by their text alone.
  const Json* children = jsonMember(accounting, "children");
  // The order of the conditions matters: `children` is dereferenced for its size only after
  // `isArrayOfObjects` has ruled out null.
  require(jsonTextIs(accounting, "state", "COMPLETE") &&
              isArrayOfObjects(children, Policy::maxEntries) &&
              integerOf(jsonMember(accounting, "entry_count")) ==
                  static_cast<std::int64_t>(children->size()),
          Code::policy);
  const std::string prefix = path + "/";
  for (const Json& child : *children) {
    const std::string* hex = textOf(jsonMember(child, "path_utf8_hex"));
    const auto decoded = hex != nullptr ? Policy::decodeHex(*hex) : std::nullopt;
    require(decoded.has_value(), Code::policy);
    const std::string childPath = toText(*decoded);
    // A child must lie below its own service folder, and the insert refuses one that is repeated,
    // included, or already accounted for by an earlier entry.
    require(isValidUtf8(childPath) && childPath.starts_with(prefix) &&
                Inspection::cleanPath(childPath) && accounted.insert(childPath).second,
            Code::policy);
  }
}

// Here the recorded `rule_id` selects the case and the name is then tested against it; `checkRule`
// works the other way round, from the name to the rule.
void checkAttestedRule(const Json& entry, const std::string& path, const std::string& name,
                       std::set<std::string>& accounted) {
  const std::string* rule = textOf(jsonMember(entry, "rule_id"));
  require(rule != nullptr, Code::policy);
  if (*rule == kUserRule) {
    require(matchesShape(entry, kUserShape), Code::policy);
  } else if (*rule == kDsStoreRule) {
    require(matchesShape(entry, kDsStoreShape) && name == kDsStoreName, Code::policy);
  } else if (*rule == kAppleDoubleRule) {
    require(matchesShape(entry, kAppleDoubleShape) &&
                jsonTextIs(entry, "resource_fork_state", appledouble::kNoResourceFork) &&
                jsonFlagIs(entry, "warning_required", false) && name.starts_with(kAppleDoublePrefix),
            Code::policy);
  } else {
    // An unknown rule also ends here and is refused by the first comparison, before the accounting
    // is looked at.
    require(
        *rule == kServiceRule && isServiceFolderName(name) && matchesShape(entry, kServiceShape),
        Code::policy);
    checkAttestedChildren(entry.at("subtree_accounting"), path, accounted);
  }
}

// ---- detailed validation ----------------------------------------------------

using Roots = std::map<std::string, const V2SourceShareContract::Root*>;

// Ordered by path hex, then rule. Lowercase hex sorts like the bytes it encodes, so this is also
// the byte order of the paths.
struct Warning {
  std::string pathHex;
  std::string ruleId;

  bool operator<(const Warning& other) const {
    return std::tie(pathHex, ruleId) < std::tie(other.pathHex, other.ruleId);
  }
};

// An excluded file or folder as it is on disk now: the open folder that
// holds it, its name there, and its status.
struct Observed {
  // Kept open so that `checkAppleDouble` reads the companion through the same folder in which its
  // status was taken.
  UniqueFd folder;
  std::string name;
  struct stat status {};
  std::string absolutePath;
};

// Reaches the entry from its root one component at a time, so that no link
// anywhere below the root is followed, and takes its status there.
Observed observe(const V2SourceShareContract::Root& root,
                 const std::vector<std::string>& components) {
  Observed observed;
  // The first component names the root and the last is the entry itself. {"A", "x", "y"} leaves
  // {"x"} to open, and {"A", "x"} leaves nothing. At least two components are needed, or the range
  // would run backwards; `checkEntry` makes sure of that beforehand.
  const std::vector<std::string> between(components.begin() + 1, components.end() - 1);
  observed.folder = V2FrozenManifestEntryChecks::openRelative(root, between, true);
  observed.name = components.back();
  // A link in the last place is described rather than followed, and `kind` then refuses it. The
  // device comparison refuses an entry that lies on another filesystem mounted below the root.
  require(::fstatat(observed.folder.get(), observed.name.c_str(), &observed.status,
                    AT_SYMLINK_NOFOLLOW) == 0 &&
              sourceDeviceNumber(observed.status.st_dev) == root.device,
          Code::sourceDrift);
  // The root's name gives way to its path: with the root "A" at "/mnt/a", "A/x/y" becomes
  // "/mnt/a/x/y". Only the service folder walk uses this text.
  observed.absolutePath = root.path;
  for (std::size_t i = 1; i < components.size(); ++i) observed.absolutePath += "/" + components[i];
  return observed;
}

// State of one detailed validation: `checkEntry` runs once per entry in ledger order, then
// `finish` once. It keeps pointers to the roots and a reference to the included paths, so both
// must outlive it.
class DetailedValidation {
 public:
  DetailedValidation(const std::vector<V2SourceShareContract::Root>& roots,
                     const std::set<std::string>& includedPaths, Policy::Options options)
      : includedPaths_(includedPaths), options_(options) {
    for (const V2SourceShareContract::Root& root : roots) {
      // Entries find their root by name, so a second root of the same name is refused instead of
      // being silently dropped by the map.
      require(roots_.emplace(root.name, &root).second, Code::policy);
    }
  }

  void checkEntry(const Json& entry) {
    const std::string& path = checkedPath(entry);
    const std::vector<std::string> components = pathComponents(path);
    const auto root = roots_.find(components.front());
    require(root != roots_.end() && components.size() >= 2 && isOne(entry.at("policy_version")),
            Code::policy);
    // Must come before the typed read of `observed_type` below, which would otherwise throw a JSON
    // library error in place of a policy refusal.
    checkMemberTypes(entry);
    // Paths must rise strictly in byte order: "A/b" after "A/c" is refused, and so is "A/b" twice.
    require(previous_.empty() || previous_ < path, Code::policy);
    // `excluded_` also holds the descendants of service folders already checked, so an entry
    // inside one of them fails the insert. The last condition refuses an excluded folder that
    // still has an included path below it.
    require(excluded_.insert(path).second && !includedPaths_.contains(path) &&
                !holdsPathBelow(includedPaths_, path),
            Code::policy);
    previous_ = path;

    Observed observed = observe(*root->second, components);
    // The type is settled before identity and rule, so a file that has turned into a folder counts
    // as source drift, not as a breach of policy.
    require(Policy::kind(observed.status) == entry.at("observed_type").get<std::string>(),
            Code::sourceDrift);
    checkIdentity(entry, path, observed.status);
    checkRule(entry, path, observed);
  }

  Policy::Validation finish(const Json& warnings) {
    // For an unclassified manifest, an included path whose last component starts with a dot calls
    // for a warning: "A/.x" does, while "A/.x/y" does not on account of its parent.
    if (!options_.classified) {
      for (const std::string& path : includedPaths_) {
        const std::vector<std::string> components = pathComponents(path);
        if (!components.empty() && components.back().starts_with('.')) {
          expectedWarnings_.push_back({Policy::rawHex(path), std::string(kDotIncludedWarning)});
        }
      }
    }
    std::sort(expectedWarnings_.begin(), expectedWarnings_.end());
    Json expected = Json::array();
    for (const Warning& warning : expectedWarnings_) {
      expected.push_back({{"path_utf8_hex", warning.pathHex}, {"rule_id", warning.ruleId}});
    }
    // Compared as whole arrays, so a missing, extra, repeated or misplaced warning is refused. The
    // sort above fixes the order the manifest must use.
    require(Policy::same(expected, warnings), Code::policy);
    // Moves `excluded_` out, so the object is spent afterwards. `churn_` is a set, which gives
    // unique paths in ascending order.
    return {std::move(excluded_), std::vector<std::string>(churn_.begin(), churn_.end())};
  }

 private:
  static void checkMemberTypes(const Json& entry) {
    // The remaining members are covered elsewhere: the path pair by `checkedPath`, the policy
    // version by `checkEntry`, and `subtree_accounting` by `matchesShape`.
    require(entry.at("observed_type").is_string() && entry.at("observed_identity").is_object() &&
                entry.at("observed_size_bytes").is_number_integer() &&
                entry.at("resource_fork_state").is_string() &&
                entry.at("warning_required").is_boolean() && entry.at("action").is_string() &&
                entry.at("rule_id").is_string() && entry.at("category").is_string(),
            Code::policy);
  }

  // Strictly, the entry must be exactly as frozen. With churn allowed,
  // metadata the system itself rewrites may change content, but must stay
  // the same file; a user-added file never may.
  void checkIdentity(const Json& entry, const std::string& path, const struct stat& status) {
    const Json& identity = entry.at("observed_identity");
    const auto recordedSize = integerOf(&entry.at("observed_size_bytes"));
    // The rule is read from the entry before `checkRule` has confirmed it. An entry claiming the
    // user rule gets the strict comparison whatever its name.
    if (!options_.allowExcludedContentChurn || jsonTextIs(entry, "rule_id", kUserRule)) {
      require(recordedSize == static_cast<std::int64_t>(status.st_size), Code::sourceDrift);
      V2FrozenManifestEntryChecks::sourceIdentity(identity, status);
      return;
    }
    // Device, inode and link count must match even with churn allowed. A ".DS_Store" rewritten in
    // place passes, while one replaced by a new file with another inode is source drift.
    require(
        jsonTextIs(identity, "dev", deviceText(status)) &&
            jsonTextIs(identity, "ino", std::to_string(status.st_ino)) &&
            jsonMember(identity, "nlink") != nullptr &&
            readStrictUnsigned(identity.at("nlink")) == static_cast<std::uint64_t>(status.st_nlink),
        Code::sourceDrift);
    const auto sameTime = [&](std::string_view key, const struct timespec& time) {
      const auto text = nanosecondsText(time);
      return text.has_value() && jsonTextIs(identity, key, *text);
    };
    // Any difference in size or time records the path as churn and lets validation go on. Service
    // folders pass through here too, so a folder whose times moved is reported even if its
    // children are unchanged.
    if (recordedSize != static_cast<std::int64_t>(status.st_size) ||
        !sameTime("mtime_ns", status.st_mtim) || !sameTime("ctime_ns", status.st_ctim)) {
      churn_.insert(path);
    }
  }

  void checkRule(const Json& entry, const std::string& path, const Observed& observed) {
    const std::string& name = observed.name;
    // Comes before the other cases because the last one would otherwise take such a name for a
    // user file in a classified manifest.
    if (isHostServiceFolderName(name)) fail(Code::policy);
    // The name decides which rule applies, and `matchesShape` then insists that the entry claims
    // that same rule. A ".DS_Store" recorded as a user file is therefore refused.
    if (name == kDsStoreName) {
      require(matchesShape(entry, kDsStoreShape), Code::policy);
    } else if (isServiceFolderName(name)) {
      require(matchesShape(entry, kServiceShape), Code::policy);
      checkServiceFolder(entry.at("subtree_accounting"), path, observed.absolutePath);
    } else if (name.starts_with(kAppleDoublePrefix)) {
      require(matchesShape(entry, kAppleDoubleShape), Code::policy);
      checkAppleDouble(entry, path, observed);
    } else {
      // Any other name can be excluded only as a user file, and only in a classified manifest.
      require(options_.classified && matchesShape(entry, kUserShape), Code::policy);
    }
  }

  void checkAppleDouble(const Json& entry, const std::string& path, const Observed& observed) {
    // The partner is checked first, so a companion standing alone is refused before its content is
    // read.
    Policy::regularPair(observed.folder.get(), observed.name);
    const std::string state =
        Policy::appleDoubleResource(observed.folder.get(), observed.name, observed.status);
    const bool present = state == appledouble::kResourceForkPresent;
    // The recorded state and warning flag must both follow from the companion as read now. A
    // resource fork is refused outright in a classified manifest; otherwise it calls for a
    // warning, which `finish` expects to find.
    require(!(options_.classified && present) && jsonTextIs(entry, "resource_fork_state", state) &&
                jsonFlagIs(entry, "warning_required", present),
            Code::policy);
    if (present)
      expectedWarnings_.push_back({Policy::rawHex(path), std::string(kResourceForkWarning)});
  }

  // `body` has the layout of a recorded `subtree_accounting`, so the two can be compared directly;
  // `descendants` holds the same paths as plain text.
  struct Subtree {
    Json body;
    std::vector<std::string> descendants;
  };

  // The accounting of everything below the service folder as it is now.
  static Subtree subtree(const std::string& absolutePath, const std::string& path) {
    const std::string prefix = absolutePath + "/";
    Subtree result;
    std::set<std::string> seen;
    std::vector<std::pair<std::string, Json>> children;
    std::uint64_t fileCount = 0;
    std::uint64_t totalBytes = 0;
    for (const std::string& item : V2DCPSourceClassification::entries(absolutePath)) {
      require(item.starts_with(prefix), Code::sourceDrift);
      // Swaps the absolute prefix for the ledger path: "/mnt/a/.Trashes/501/f" under the entry
      // "A/.Trashes" becomes "A/.Trashes/501/f".
      const std::string relative = path + "/" + item.substr(prefix.size());
      // The count is tested before the insert, so exactly `maxEntries` descendants are accepted
      // and one more is refused.
      require(Inspection::cleanPath(relative) && seen.size() < Policy::maxEntries &&
                  seen.insert(relative).second,
              Code::policy);
      struct stat status {};
      // A link is described as itself, and `kind` then refuses it as source drift, so a service
      // folder holding a link does not validate.
      require(::lstat(item.c_str(), &status) == 0, Code::sourceDrift);
      const std::string type = Policy::kind(status);
      // Folders count as entries with size 0 but stay out of the file count and total. One folder
      // with two files of 10 and 5 bytes gives `entry_count` 3, `file_count` 2 and `total_bytes`
      // 15.
      const std::uint64_t size =
          S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
      if (S_ISREG(status.st_mode)) {
        ++fileCount;
        totalBytes += size;
      }
      const std::string hex = Policy::rawHex(relative);
      children.emplace_back(hex, Json{{"path_utf8_hex", hex},
                                      {"type", type},
                                      {"dev", deviceText(status)},
                                      {"ino", std::to_string(status.st_ino)},
                                      {"size_bytes", size}});
      result.descendants.push_back(relative);
    }
    // Both comparisons go by position, so the children need a fixed order that does not depend on
    // the walk.
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (auto& child : children) list.push_back(std::move(child.second));
    // Taken before `list` is moved into the body.
    const std::size_t entryCount = list.size();
    result.body = {{"state", "COMPLETE"},
                   {"entry_count", entryCount},
                   {"file_count", fileCount},
                   {"total_bytes", totalBytes},
                   {"children", std::move(list)}};
    return result;
  }

  void checkServiceFolder(const Json& recorded, const std::string& path,
                          const std::string& absolutePath) {
    const Subtree rebuilt = subtree(absolutePath, path);
    if (options_.allowExcludedContentChurn) {
      compareStructure(recorded, rebuilt.body, path);
    } else {
      require(Policy::same(recorded, rebuilt.body), Code::sourceDrift);
    }
    // Descendants join `excluded_` after the accounting has matched. One that is also included, or
    // already excluded, is refused.
    for (const std::string& descendant : rebuilt.descendants) {
      require(excluded_.insert(descendant).second && !includedPaths_.contains(descendant),
              Code::policy);
    }
  }

  // With churn allowed a service folder must hold the same files and
  // folders as frozen; only their sizes may differ.
  void compareStructure(const Json& recorded, const Json& rebuilt, const std::string& path) {
    const Json* recordedChildren = jsonMember(recorded, "children");
    const Json& rebuiltChildren = rebuilt.at("children");
    // An unreadable number equals only another unreadable one. The rebuilt side has real integers
    // for these keys, so a count missing from the record fails the check.
    const auto sameInteger = [&](std::string_view key, const Json& a, const Json& b) {
      return integerOf(jsonMember(a, key)) == integerOf(jsonMember(b, key));
    };
    // No limit of its own is needed on the recorded list, since its length must equal that of the
    // rebuilt one. `total_bytes` takes no part, because changed sizes may move it.
    require(isArrayOfObjects(recordedChildren, SIZE_MAX) &&
                sameInteger("entry_count", recorded, rebuilt) &&
                sameInteger("file_count", recorded, rebuilt) &&
                recordedChildren->size() == rebuiltChildren.size(),
            Code::sourceDrift);
    bool sizesDiffer = false;
    for (std::size_t i = 0; i < rebuiltChildren.size(); ++i) {
      const Json& before = (*recordedChildren)[i];
      const Json& now = rebuiltChildren[i];
      // A child's path, type, device and inode must all match at the same position, so a file
      // deleted and created anew under its old name is drift as soon as its inode differs.
      for (const std::string_view key : {"path_utf8_hex"sv, "type"sv, "dev"sv, "ino"sv}) {
        const std::string* a = textOf(jsonMember(before, key));
        const std::string* b = textOf(jsonMember(now, key));
        require(a == nullptr ? b == nullptr : b != nullptr && *a == *b, Code::sourceDrift);
      }
      sizesDiffer = sizesDiffer || !sameInteger("size_bytes", before, now);
    }
    // Churn is reported for the service folder entry, not for the child whose size changed. The
    // set absorbs the case where `checkIdentity` has already added the path.
    if (sizesDiffer) churn_.insert(path);
  }

  Roots roots_;
  const std::set<std::string>& includedPaths_;
  const Policy::Options options_;
  std::set<std::string> excluded_;
  std::set<std::string> churn_;
  std::vector<Warning> expectedWarnings_;
  // Path of the last ledger entry, for the order check. Service folder descendants do not move it.
  std::string previous_;
};

}  // namespace

const std::string& V2AcceptedExclusionPolicy::ledgerDomain() {
  static const std::string kDomain(kLedgerDomain);
  return kDomain;
}

const std::set<std::string>& V2AcceptedExclusionPolicy::keys() {
  static const std::set<std::string> kKeys = {"path",
                                              "path_utf8_hex",
                                              "observed_type",
                                              "action",
                                              "rule_id",
                                              "category",
                                              "policy_version",
                                              "observed_size_bytes",
                                              "observed_identity",
                                              "subtree_accounting",
                                              "resource_fork_state",
                                              "warning_required"};
  return kKeys;
}

std::string V2AcceptedExclusionPolicy::ledgerDigest(const Json& entries) {
  Json document = Json::object();
  document["entries"] = entries;
  document["schema_version"] = 1;
  // The domain's closing zero byte separates it from the JSON text that follows in the hashed
  // bytes.
  return Inspection::sha(ledgerDomain() + Inspection::canonical(document));
}

std::string V2AcceptedExclusionPolicy::rawHex(std::string_view text) {
  return Inspection::hex(asBytes(text));
}

std::optional<Bytes> V2AcceptedExclusionPolicy::decodeHex(std::string_view text) {
  return decodeLowerHex(text);
}

bool V2AcceptedExclusionPolicy::same(const Json& a, const Json& b) {
  return Inspection::canonical(a) == Inspection::canonical(b);
}

std::string V2AcceptedExclusionPolicy::kind(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISREG(status.st_mode)) return "regular_file";
  fail(Code::sourceDrift);
}

void V2AcceptedExclusionPolicy::validateAttestedShape(const Json& ledger, const Json& entries,
                                                      const std::set<std::string>& included,
                                                      const std::set<std::string>& metadata) {
  checkLedger(ledger, entries);
  std::set<std::string> seen;
  // Starts as the included paths and grows with each entry and each service folder child. With "A"
  // and "A/f" included and "A/.DS_Store" excluded, the inventory must be exactly those three
  // paths.
  std::set<std::string> accounted = included;
  for (const Json& entry : entries) {
    const std::string& path = checkedPath(entry);
    require(seen.insert(path).second && !included.contains(path) &&
                !holdsPathBelow(included, path) && isOne(entry.at("policy_version")) &&
                entry.at("observed_identity").is_object() &&
                readStrictUnsigned(entry.at("observed_size_bytes")).has_value(),
            Code::policy);
    const std::vector<std::string> components = pathComponents(path);
    // An entry already accounted for lies inside an earlier service folder:
    // one path would be excluded twice.
    require(components.size() >= 2 && included.contains(components.front()) &&
                accounted.insert(path).second,
            Code::policy);
    // May add the children of a service folder to `accounted`, which is how a later entry inside
    // that folder is caught. If the inner entry comes first, the child's own insert fails instead.
    checkAttestedRule(entry, path, components.back(), accounted);
  }
  // Equality works both ways: a path in the inventory that nobody accounts for is refused just
  // like an accounted path the inventory lacks.
  require(accounted == metadata, Code::inventory);
}

V2AcceptedExclusionPolicy::Validation V2AcceptedExclusionPolicy::validateDetailed(
    const Json& ledger, const Json& entries, const Json& warnings,
    const std::vector<V2SourceShareContract::Root>& roots,
    const std::set<std::string>& includedPaths, Options options) {
  checkLedger(ledger, entries);
  DetailedValidation validation(roots, includedPaths, options);
  // The order of the loop matters, since the checks on sorting and on overlap with service folders
  // depend on the entries seen before.
  for (const Json& entry : entries) validation.checkEntry(entry);
  return validation.finish(warnings);
}

std::set<std::string> V2AcceptedExclusionPolicy::validate(
    const Json& ledger, const Json& entries, const Json& warnings,
    const std::vector<V2SourceShareContract::Root>& roots,
    const std::set<std::string>& includedPaths, bool allowExcludedContentChurn) {
  // With `classified` false, a user file entry is refused and included dot names need their
  // warnings. Churned paths are dropped here, so a caller who wants them has to use
  // `validateDetailed`.
  return validateDetailed(
             ledger, entries, warnings, roots, includedPaths,
             {.allowExcludedContentChurn = allowExcludedContentChurn, .classified = false})
      .excludedPaths;
}

}  // namespace morve
