/*
 * Sorts the manifest's and the ledger's paths into per-root sets, passes the candidates and
 * metadata to the DCP classification, and compares the essential set it returns with the files the
 * manifest includes. Paths are held relative to their root, and no state carries over between
 * roots.
 */
#include "core/source/classification_crosscheck.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/dcp/dcp_classification.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

constexpr std::string_view kUserAdditionalRule = "USER_ADDITIONAL_FILE_V2";

// The "path" of `object` with `prefix` removed, when it is a text that
// starts with the prefix.
std::optional<std::string> pathBelow(const Json& object, const std::string& prefix) {
  const std::string* path = jsonTextMember(object, "path");
  if (path == nullptr || !path->starts_with(prefix)) return std::nullopt;
  return path->substr(prefix.size());
}

struct RootSets {
  std::set<std::string> manifestFiles;
  std::set<std::string> candidates;
  std::set<std::string> metadata;
};

RootSets setsOf(const std::string& rootName, const Json& entries, const Json& excluded) {
  // The slash keeps root "A" from claiming "AB/x.mxf", which starts with "A" but not with "A/".
  const std::string prefix = rootName + "/";
  RootSets sets;
  for (const Json& entry : entries) {
    if (!jsonTextIs(entry, "type", "regular_file")) continue;
    if (auto relative = pathBelow(entry, prefix)) sets.manifestFiles.insert(std::move(*relative));
  }
  // User additional files join only this set, so one that the packaging needs turns up as
  // essential but not in manifestFiles, and the comparison fails.
  sets.candidates = sets.manifestFiles;
  for (const Json& item : excluded) {
    auto relative = pathBelow(item, prefix);
    if (!relative) continue;
    if (jsonTextIs(item, "rule_id", kUserAdditionalRule)) {
      sets.candidates.insert(std::move(*relative));
    } else {
      sets.metadata.insert(std::move(*relative));
    }
  }
  return sets;
}

}  // namespace

void validateClassification(const std::vector<V2SourceShareContract::Root>& roots,
                            const Json& entries, const Json& excluded) {
  // A value that is not an array counts as empty; the named local keeps the references below
  // valid.
  const Json empty = Json::array();
  const Json& entryList = entries.is_array() ? entries : empty;
  const Json& excludedList = excluded.is_array() ? excluded : empty;
  for (const V2SourceShareContract::Root& root : roots) {
    const RootSets sets = setsOf(root.name, entryList, excludedList);
    const std::set<std::string> essential =
        V2DCPSourceClassification::essential(root.path, sets.candidates, sets.metadata);
    // Set equality catches both directions: with {a, b} included, {a} and {a, b, c} both mismatch.
    if (essential != sets.manifestFiles) {
      V2DCPSourceClassification::reject("DCP_CLASSIFICATION_MISMATCH", root.name);
    }
  }
}

}  // namespace morve
