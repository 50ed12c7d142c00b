/*
 * Keeps the ordered selection of packages and applies the rules for adding to it and for admitting
 * it to a target. Adding checks the combined list before it replaces the current one, so a refusal
 * leaves items and revision untouched. Admission only reads the items. Both refuse by throwing
 * through require(), and the first broken rule decides the code.
 */
#include "source-inspector/source_selection.h"

#include <set>

#include "platform/unicode.h"
#include "source-inspector/source_failure.h"

namespace morve {

std::string SourceSelection::destinationKey(const std::string& displayName) {
  // Composed again after lowercasing, so that canonically equivalent keys
  // compare equal byte for byte.
  return toNfc(toLowerDefault(toNfc(displayName)));
}

void SourceSelection::add(const std::vector<SourcePackage>& packages) {
  std::vector<SourcePackage> wouldBe = items_;
  wouldBe.insert(wouldBe.end(), packages.begin(), packages.end());
  std::set<std::string> sources, destinations, identities;
  // Each rule runs over the whole list before the next begins, so a package added twice is
  // reported as DUPLICATE_SOURCE although its name and identity collide too.
  for (const auto& package : wouldBe) require(sources.insert(package.sourceId).second, "DUPLICATE_SOURCE");
  for (const auto& package : wouldBe) {
    require(destinations.insert(destinationKey(package.displayName)).second, "DESTINATION_COLLISION");
  }
  for (const auto& package : wouldBe) {
    require(identities.insert(package.packageIdentity).second, "DUPLICATE_PACKAGE");
  }
  items_ = std::move(wouldBe);
  ++revision_;
}

void SourceSelection::exclude(const std::string& sourceId) {
  std::erase_if(items_, [&](const SourcePackage& package) { return package.sourceId == sourceId; });
  ++revision_;
}

void SourceSelection::admit(const std::optional<std::string>& targetIdentity,
                            const std::map<std::string, std::string>& live) const {
  require(!items_.empty(), "EMPTY_SELECTION");
  for (const auto& package : items_) {
    if (package.provider != "ExtMediaSource") continue;
    // Two optionals are compared: a missing media identity equals a missing target and is refused
    // here, before the presence check.
    require(package.mediaIdentity != targetIdentity, "SOURCE_EQUALS_TARGET");
    require(package.mediaIdentity.has_value(), "SOURCE_UNAVAILABLE_OR_STALE");
    const auto found = live.find(*package.mediaIdentity);
    const std::optional<std::string> current =
        found == live.end() ? std::nullopt : std::optional<std::string>(found->second);
    // No live entry matches only a package without a generation; live "H" against a recorded "G"
    // is refused.
    require(current == package.generation, "SOURCE_UNAVAILABLE_OR_STALE");
  }
}

std::vector<std::map<std::string, std::string>> SourceSelection::displayRows() const {
  std::vector<std::map<std::string, std::string>> rows;
  for (const auto& package : items_) {
    rows.push_back({{"id", package.sourceId}, {"name", package.displayName}, {"remove", "\u00d7"}});
  }
  return rows;
}

}  // namespace morve
