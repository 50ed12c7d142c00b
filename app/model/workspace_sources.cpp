#include "app/model/workspace_sources.h"

#include <algorithm>

#include "app/model/runner_json.h"
#include "app/model/selection_rules.h"
#include "app/sources/source_folder_access.h"

namespace morve::app {

Json WorkspaceSources::classifications() const {
  Json found = Json::array();
  for (const Json& item : items) {
    if (const Json* classification = RunnerJson::object(item, "sourceClassification")) found.push_back(*classification);
  }
  return found;
}

bool WorkspaceSources::classificationReady(bool requesting) const {
  if (!localIdentityReady || requestError || items.empty()) return false;
  const Json found = classifications();
  if (found.size() != items.size()) return false;
  const bool allReady = std::all_of(found.begin(), found.end(), [](const Json& classification) {
    return RunnerJson::text(classification, "state") == "READY";
  });
  return allReady && !requesting && pendingFolderSelections == 0;
}

std::vector<std::string> WorkspaceSources::excludedFiles() const {
  std::vector<std::string> files;
  for (const Json& classification : classifications()) {
    if (const auto excluded = RunnerJson::texts(classification, "excludedFiles")) {
      files.insert(files.end(), excluded->begin(), excluded->end());
    }
  }
  return files;
}

std::vector<std::string> WorkspaceSources::classificationProblems(const std::string& identityUnavailable) const {
  std::vector<std::string> lines;
  if (requestError) lines.push_back(*requestError);
  if (!localIdentityReady) lines.push_back("SOURCE_IDENTITY_UNVERIFIED \u2014 " + identityUnavailable);
  for (const Json& classification : classifications()) {
    const Json* details = RunnerJson::listOfObjects(classification, "details");
    if (details == nullptr) continue;
    for (const Json& detail : *details) {
      std::string line = RunnerJson::text(detail, "reason").value_or("UNKNOWN") + ": " +
                         RunnerJson::text(detail, "path").value_or("UNKNOWN");
      if (const auto attributes = RunnerJson::texts(detail, "attributes"); attributes && !attributes->empty()) {
        line += " \u00b7 ";
        for (std::size_t index = 0; index < attributes->size(); ++index) {
          line += (index == 0 ? "" : ", ") + (*attributes)[index];
        }
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

bool WorkspaceSources::parallelEligible() const {
  std::vector<std::string> providers;
  for (const Json& item : items) providers.push_back(RunnerJson::text(item, "provider").value_or("UNKNOWN"));
  return CanonicalSelectionRules::permitsParallelSources(providers, serials);
}

bool WorkspaceSources::holdsSourceMountedAt(const std::string& path) const {
  return std::any_of(items.begin(), items.end(), [&](const Json& item) {
    const Json* location = RunnerJson::object(item, "sourceLocation");
    const Json* selection = location != nullptr ? RunnerJson::object(*location, "selection") : nullptr;
    const auto mountPoint = selection != nullptr ? RunnerJson::text(*selection, "mount_point") : std::nullopt;
    return mountPoint && !mountPoint->empty() && mountPoint->front() == '/' && standardizedPath(*mountPoint) == path;
  });
}

void WorkspaceSources::idleRefreshFailed(const std::string& message) {
  ++idleRefreshFailures;
  requestError = message;
}

bool WorkspaceSources::idleRefreshDue(double wall, double interval) {
  if (wall - lastIdleRefresh < interval) return false;
  lastIdleRefresh = wall;
  return true;
}

}  // namespace morve::app
