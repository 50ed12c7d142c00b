// The DCP sources of the job being prepared, as the workspace keeps them:
// the runner's source items and the serials of the disks they lie on, their
// classification and the problems it names, the error of the last source
// request, a source load ("ext") or classification under way, the folders
// still being handed over, whether every local source's identity can be
// told, the notices of a possible duplicate, and the idle refresh (at most
// once per interval, one at a time, its failures counted).
//
// The workspace writes the state through its publish(), so that every
// change is announced to the views; the rules over it live here.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morve::app {

class WorkspaceSources {
 public:
  using Json = nlohmann::json;

  // The classification of each source item that has one, in item order.
  Json classifications() const;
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

  // An idle refresh that failed or did not end in time.
  void idleRefreshFailed(const std::string& message);
  // True once `interval` seconds passed since the last source request; the
  // refresh then counts from `wall`.
  bool idleRefreshDue(double wall, double interval);
  bool idleRefreshInProgress() const { return idleRefreshID.has_value(); }

  Json items = Json::array();
  std::set<std::string> serials;
  std::optional<std::string> requestError;
  bool classifying = false;
  bool loading = false;
  // When the running load was sent, on the wall clock.
  std::optional<double> loadingStartedAt;
  bool localIdentityReady = true;
  int pendingFolderSelections = 0;
  long long noticeRevision = 0;
  int idleRefreshFailures = 0;
  std::optional<std::string> idleRefreshID;
  // The wall clock of the last source request; the workspace starts it at
  // its own start, so the first idle refresh waits a whole interval.
  double lastIdleRefresh = 0;
};

}  // namespace morve::app
