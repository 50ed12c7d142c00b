#include "app/model/workspace_sources.h"

#include <algorithm>

#include "app/model/runner_json.h"
#include "app/model/selection_rules.h"
#include "app/sources/source_folder_access.h"

namespace morve::app {

Json WorkspaceSources::classifications() const {
  Json found = Json::array();
  for (const Json& item : items_) {
    if (const Json* classification = RunnerJson::object(item, "sourceClassification")) found.push_back(*classification);
  }
  return found;
}

bool WorkspaceSources::classificationReady(bool requesting) const {
  if (!localIdentityReady_ || requestError_ || items_.empty()) return false;
  const Json found = classifications();
  if (found.size() != items_.size()) return false;
  const bool allReady = std::all_of(found.begin(), found.end(), [](const Json& classification) {
    return RunnerJson::text(classification, "state") == "READY";
  });
  return allReady && !requesting && pendingFolderSelections_ == 0;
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
  if (requestError_) lines.push_back(*requestError_);
  if (!localIdentityReady_) lines.push_back("SOURCE_IDENTITY_UNVERIFIED \u2014 " + identityUnavailable);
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
  for (const Json& item : items_) providers.push_back(RunnerJson::text(item, "provider").value_or("UNKNOWN"));
  return CanonicalSelectionRules::permitsParallelSources(providers, serials_);
}

bool WorkspaceSources::holdsSourceMountedAt(const std::string& path) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Json& item) {
    const Json* location = RunnerJson::object(item, "sourceLocation");
    const Json* selection = location != nullptr ? RunnerJson::object(*location, "selection") : nullptr;
    const auto mountPoint = selection != nullptr ? RunnerJson::text(*selection, "mount_point") : std::nullopt;
    return mountPoint && !mountPoint->empty() && mountPoint->front() == '/' && standardizedPath(*mountPoint) == path;
  });
}

void WorkspaceSources::idleRefreshFailed(const std::string& message) {
  ++idleRefreshFailures_;
  requestError_ = message;
}

bool WorkspaceSources::idleRefreshDue(double wall, double interval) {
  if (wall - lastIdleRefresh_ < interval) return false;
  lastIdleRefresh_ = wall;
  return true;
}

void WorkspaceSources::beginRequest(Request kind, double wall) {
  requestError_.reset();
  request_ = kind;
  lastIdleRefresh_ = wall;
  if (kind == Request::load) loadingStartedAt_ = wall;
}

void WorkspaceSources::requestEnded() {
  request_ = Request::none;
  loadingStartedAt_.reset();
}

void WorkspaceSources::duplicateRefused(std::optional<std::string> kept) {
  requestError_ = std::move(kept);
  ++noticeRevision_;
}

bool WorkspaceSources::showItems(const Json& items) {
  if (items == items_) return false;
  items_ = items;
  return true;
}

bool WorkspaceSources::showSerials(const std::set<std::string>& serials) {
  if (serials == serials_) return false;
  serials_ = serials;
  return true;
}

void WorkspaceSources::connectionClosed() {
  items_ = Json::array();
  serials_.clear();
}

void WorkspaceSources::endIdleRefresh(const std::string& id) {
  if (idleRefreshID_ == id) idleRefreshID_.reset();
}

}  // namespace morve::app
