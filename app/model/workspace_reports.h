// The reports of the finished job: the presented result and the files it
// was saved to (one for the job and, for a batch, one per target), the text
// report of an append, and the error that kept one from being saved. The
// workspace owns one, names the folder the reports go to and tells the
// views of every change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-records/presented_result.h"
#include "core/protocol/runner_messages.h"

namespace morve::app {

class WorkspaceReports {
 public:
  struct Link {
    std::string id;
    std::string target;
    std::string url;
    bool operator==(const Link&) const = default;
  };
  // The folder reports go to; throws when none may be written now.
  using Directory = std::function<std::string()>;

  void clear();
  // Publishes the presented result of `data` (throws PresentedResultError
  // before anything changes when the bytes are none) and saves it; two or
  // more jobs are saved once more, each job in a report of its own. A
  // report not saved leaves `failedText` as the report error.
  void present(std::string_view data, bool archived, const Directory& directory, const std::string& failedText);
  // A result's report: its presented MORV result, else its finished text
  // report as a new file ("humanReportText"), else the runner's own report
  // error ("reportError").
  void applyResult(const RunnerMessages::JobResult& result, const Directory& directory, const std::string& failedText);

  const std::optional<RoroMorvPresentedResult>& presented() const { return presented_; }
  const std::optional<std::string>& url() const { return url_; }
  const std::map<std::string, std::string>& targetURLs() const { return targetURLs_; }
  const std::optional<std::string>& error() const { return error_; }
  bool archived() const { return archived_; }
  long long revision() const { return revision_; }
  // The job's report file while it is a regular, non-empty file.
  std::optional<std::string> existingURL() const;
  // Each job's own report file that still stands, in the result's order.
  std::vector<Link> links() const;
  std::optional<std::string> popupText(const std::string& locale) const;

 private:
  void saveTargetReports(std::string_view data, const std::string& directory, const std::string& failedText);

  std::optional<RoroMorvPresentedResult> presented_;
  std::optional<std::string> url_;
  std::map<std::string, std::string> targetURLs_;
  std::optional<std::string> error_;
  bool archived_ = false;
  long long revision_ = 0;
};

// A report file counts only as a regular, non-empty file; a symbolic link
// is judged by its own type.
std::optional<std::string> existingReport(const std::optional<std::string>& path);

}  // namespace morve::app
