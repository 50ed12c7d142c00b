// The DCP sources of the job being prepared, as the workspace keeps them:
// the runner's source items and the serials of the disks they lie on, their
// classification and the problems it names, the error of the last source
// request, a source load ("ext") or classification under way, the folders
// still being handed over, whether every local source's identity can be
// told, the notices of a possible duplicate, and the idle refresh (at most
// once per interval, one at a time, its failures counted).
//
// The state is changed only by the events below, each keeping the
// sources' rules; the workspace tells the views of every change.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/source_classification.h"
#include "core/protocol/source_item.h"

namespace morve::app {

class WorkspaceSources {
 public:
  using SourceItem = RunnerMessages::SourceItem;

  // The source request under way: none, one that classifies the sources
  // (a folder, an exclusion), or the load of a medium ("ext"), which
  // classifies them too.
  enum class Request { none, classification, load };

  // The last source request counts from `wall`: the first idle refresh
  // waits a whole interval from the workspace's start.
  explicit WorkspaceSources(double wall = 0) : lastIdleRefresh_(wall) {}

  // The classification of each source item that has one, in item order.
  std::vector<RunnerMessages::SourceClassification> classifications() const;
  // Every item classified READY, no request or folder hand-over under way,
  // no request error and every local source's identity told.
  bool classificationReady(bool requesting) const;
  std::vector<std::string> excludedFiles() const;
  // One line per problem: the request's error, an identity that cannot be
  // told (`identityUnavailable` is its text), each detail of a classification.
  std::vector<std::string> classificationProblems(const std::string& identityUnavailable) const;
  // Parallel targets need folder sources only, on no selected physical disk.
  bool parallelEligible() const;
  // Whether a source item lies on the volume mounted at `path` (standardized).
  bool holdsSourceMountedAt(const std::string& path) const;

  // A source request of `kind` sent at `wall`: the last request's error
  // goes, and the idle refresh counts from it.
  void beginRequest(Request kind, double wall);
  // Whatever request ran has ended.
  void requestEnded();
  // A source request's reply that named the selected folders, or its failure.
  void requestConfirmed() { requestError_.reset(); }
  void requestFailed(std::string message) { requestError_ = std::move(message); }
  // A folder refused as a duplicate: the error from before the request
  // stands again, and a notice tells of the duplicate.
  void duplicateRefused(std::optional<std::string> kept);
  // A folder dropped as a possible duplicate before it was sent.
  void noticeDuplicate() { ++noticeRevision_; }

  // The runner's items and the serials of the disks they lie on; whether
  // they changed.
  bool showItems(const std::vector<SourceItem>& items);
  bool showSerials(const std::set<std::string>& serials);
  // The runner's connection closed: no sources are known any more.
  void connectionClosed();

  void setLocalIdentityReady(bool ready) { localIdentityReady_ = ready; }
  // The folders still being handed over, never fewer than none.
  void setPendingFolderSelections(int count) { pendingFolderSelections_ = std::max(count, 0); }
  void beginFolderHandOver() { ++pendingFolderSelections_; }
  void endFolderHandOver() { setPendingFolderSelections(pendingFolderSelections_ - 1); }

  // An idle refresh known by `id`, sent; ended (a later one's id ends
  // nothing).
  void beginIdleRefresh(std::string id) { idleRefreshID_ = std::move(id); }
  void endIdleRefresh(const std::string& id);
  bool idleRefreshRunning(const std::string& id) const { return idleRefreshID_ == id; }
  // An idle refresh that failed or did not end in time.
  void idleRefreshFailed(const std::string& message);
  // True once `interval` seconds passed since the last source request; the
  // refresh then counts from `wall`.
  bool idleRefreshDue(double wall, double interval);
  // The next poll refreshes the sources at once.
  void refreshAtOnce() { lastIdleRefresh_ = 0; }
  bool idleRefreshInProgress() const { return idleRefreshID_.has_value(); }

  const std::vector<SourceItem>& items() const { return items_; }
  const std::set<std::string>& serials() const { return serials_; }
  const std::optional<std::string>& requestError() const { return requestError_; }
  Request request() const { return request_; }
  // When the running load was sent, on the wall clock.
  const std::optional<double>& loadingStartedAt() const { return loadingStartedAt_; }
  bool localIdentityReady() const { return localIdentityReady_; }
  int pendingFolderSelections() const { return pendingFolderSelections_; }
  long long noticeRevision() const { return noticeRevision_; }
  int idleRefreshFailures() const { return idleRefreshFailures_; }

 private:
  std::vector<SourceItem> items_;
  std::set<std::string> serials_;
  std::optional<std::string> requestError_;
  Request request_ = Request::none;
  std::optional<double> loadingStartedAt_;
  bool localIdentityReady_ = true;
  int pendingFolderSelections_ = 0;
  long long noticeRevision_ = 0;
  int idleRefreshFailures_ = 0;
  std::optional<std::string> idleRefreshID_;
  // The wall clock of the last source request.
  double lastIdleRefresh_ = 0;
};

}  // namespace morve::app
