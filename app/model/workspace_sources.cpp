/*
 * Holds the source items and derives from them whether a job may be prepared, which problems to
 * list and whether parallel targets are permitted. Nothing derived is stored: each question walks
 * the current items again, so new items take effect at once. Requests and idle refreshes share one
 * error text and one clock, so a request that begins clears the error and also puts off the next
 * idle refresh.
 */
#include "app/model/workspace_sources.h"

#include <algorithm>

#include "app/model/selection_rules.h"
#include "app/sources/source_folder_access.h"

namespace morve::app {

// Items without a classification are left out, so the result can be shorter than the item list and
// its positions need not match.
std::vector<RunnerMessages::SourceClassification> WorkspaceSources::classifications() const {
  std::vector<RunnerMessages::SourceClassification> found;
  for (const SourceItem& item : items_) {
    if (item.classification) found.push_back(*item.classification);
  }
  return found;
}

// The size comparison catches items not classified yet: three items with two classifications are
// not ready, even if both say READY. The check for no items is needed too, since all_of is true
// for an empty list.
bool WorkspaceSources::classificationReady(bool requesting) const {
  if (!localIdentityReady_ || requestError_ || items_.empty()) return false;
  const std::vector<RunnerMessages::SourceClassification> found = classifications();
  if (found.size() != items_.size()) return false;
  const bool allReady = std::all_of(found.begin(), found.end(), [](const RunnerMessages::SourceClassification& classification) {
    return classification.isReady();
  });
  return allReady && !requesting && pendingFolderSelections_ == 0;
}

std::vector<std::string> WorkspaceSources::excludedFiles() const {
  std::vector<std::string> files;
  for (const RunnerMessages::SourceClassification& classification : classifications()) {
    files.insert(files.end(), classification.excludedFiles.begin(), classification.excludedFiles.end());
  }
  return files;
}

// The request error comes first, then the identity line, then the details in item order. A detail
// with attributes a and b reads "reason: path · a, b"; without attributes it ends after the path.
std::vector<std::string> WorkspaceSources::classificationProblems(const std::string& identityUnavailable) const {
  std::vector<std::string> lines;
  if (requestError_) lines.push_back(*requestError_);
  if (!localIdentityReady_) lines.push_back("SOURCE_IDENTITY_UNVERIFIED \u2014 " + identityUnavailable);
  for (const RunnerMessages::SourceClassification& classification : classifications()) {
    for (const RunnerMessages::SourceProblem& problem : classification.details) {
      std::string line = problem.reason + ": " + problem.path;
      for (std::size_t index = 0; index < problem.attributes.size(); ++index) {
        line += (index == 0 ? " \u00b7 " : ", ") + problem.attributes[index];
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// An item without a provider is passed on as UNKNOWN instead of being skipped, so the rules judge
// every source.
bool WorkspaceSources::parallelEligible() const {
  std::vector<std::string> providers;
  for (const SourceItem& item : items_) providers.push_back(item.provider.empty() ? "UNKNOWN" : item.provider);
  return CanonicalSelectionRules::permitsParallelSources(providers, serials_);
}

// Only the item's mount point is standardized here, so the caller must pass `path` in that form
// already. Items without a local selection, or whose mount point is empty or relative, never
// match.
bool WorkspaceSources::holdsSourceMountedAt(const std::string& path) const {
  return std::any_of(items_.begin(), items_.end(), [&](const SourceItem& item) {
    if (!item.location || !item.location->selection) return false;
    const std::string& mountPoint = item.location->selection->mountPoint;
    return !mountPoint.empty() && mountPoint.front() == '/' && standardizedPath(mountPoint) == path;
  });
}

void WorkspaceSources::idleRefreshFailed(const std::string& message) {
  ++idleRefreshFailures_;
  requestError_ = message;
}

// A true answer also claims the turn. With the last request at 100 and an interval of 30, a call
// at 120 is false, one at 130 is true, and the next is due at 160.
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

// beginRequest() has already cleared the error, so the caller must have saved it beforehand to
// hand it back as `kept`; an empty `kept` leaves no error.
void WorkspaceSources::duplicateRefused(std::optional<std::string> kept) {
  requestError_ = std::move(kept);
  ++noticeRevision_;
}

// Equal items leave the state untouched and return false, so the caller can skip telling the
// views.
bool WorkspaceSources::showItems(const std::vector<SourceItem>& items) {
  if (items == items_) return false;
  items_ = items;
  return true;
}

bool WorkspaceSources::showSerials(const std::set<std::string>& serials) {
  if (serials == serials_) return false;
  serials_ = serials;
  return true;
}

// Only what the runner reported is forgotten; the request error, the counters and a running
// request stay as they are.
void WorkspaceSources::connectionClosed() {
  items_.clear();
  serials_.clear();
}

// An older refresh that ends late carries another id and so leaves the newer one running.
void WorkspaceSources::endIdleRefresh(const std::string& id) {
  if (idleRefreshID_ == id) idleRefreshID_.reset();
}

}  // namespace morve::app
