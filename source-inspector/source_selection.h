// The user's choice of DCP source packages: which are selected, in order,
// the revision that counts accepted changes, and whether the selection may
// be written to a target now. Used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "source-inspector/source_package.h"

namespace morve {

class SourceSelection {
 public:
  // Appends `packages` after the selected ones, or refuses
  // "DUPLICATE_SOURCE", "DESTINATION_COLLISION" or "DUPLICATE_PACKAGE" and
  // changes nothing.
  void add(const std::vector<SourcePackage>& packages);
  // Removes every package of `sourceId`; counts as a change even when none is.
  void exclude(const std::string& sourceId);
  // Refuses "EMPTY_SELECTION", "SOURCE_EQUALS_TARGET" or
  // "SOURCE_UNAVAILABLE_OR_STALE"; never changes the selection.
  void admit(const std::optional<std::string>& targetIdentity,
             const std::map<std::string, std::string>& live) const;

  // One row per selected package: "id", "name" and the remove label "×".
  std::vector<std::map<std::string, std::string>> displayRows() const;
  const std::vector<SourcePackage>& items() const { return items_; }
  std::int64_t revision() const { return revision_; }

  // The name two packages may not share: composed, then lowercased.
  static std::string destinationKey(const std::string& displayName);

 private:
  std::vector<SourcePackage> items_;
  std::int64_t revision_ = 0;
};

}  // namespace morve
