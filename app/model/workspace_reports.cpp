/*
 * Turns a finished job's result into report files and remembers their paths. applyResult picks one
 * source in a fixed order; a presented result goes on to present, which parses it, replaces the
 * old state and saves it whole and then per target. Stored paths are checked on disk again
 * whenever existingURL, links or popupText reads them, so a file deleted later drops out without
 * any state change. The object has no lock of its own.
 */
#include "app/model/workspace_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/model/runner_json.h"
#include "platform/uuid.h"
#include "platform/write_all.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kHumanReportLimit = 262144;

// A new file of `text` in `folder`, readable by its owner only.
std::string writeTextReport(const fs::path& folder, const std::string& text) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path file = folder / ("APPEND_" + Uuid::random().uppercase() + ".txt");
  // O_EXCL and O_NOFOLLOW make a name that already exists, even as a symbolic link, an error
  // instead of a file to write over.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  if (!writeAll(fd, text)) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category());
  }
  // A write error can surface as late as close, so the path is returned only after close succeeds.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
  return file.string();
}

}  // namespace

std::optional<std::string> existingReport(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  struct stat status {};
  if (::lstat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return std::nullopt;
  return path;
}

// revision_ stays as it is: it only counts up, so a number seen before a clear does not come back
// for a later result.
void WorkspaceReports::clear() {
  presented_.reset();
  url_.reset();
  targetURLs_.clear();
  error_.reset();
  archived_ = false;
}

void WorkspaceReports::present(std::string_view data, bool archived, const Directory& directory,
                               const std::string& failedText) {
  // Parsing comes before clear, so bytes that are no result throw while the previous report is
  // still in place.
  RoroMorvPresentedResult result = RoroMorvPresentedResult::fromData(data);
  // Counted here because result is moved from below.
  const std::size_t jobs = result.reports().size();
  clear();
  presented_ = std::move(result);
  archived_ = archived;
  try {
    const std::string folder = directory();
    // The inner try keeps a failed save of the whole report from stopping the per-target ones; the
    // outer one catches a directory that cannot be given, where nothing is saved but the result
    // stays presented.
    try {
      url_ = presented_->save(folder, "system");
    } catch (const std::exception&) {
      error_ = failedText;
    }
    if (jobs >= 2) saveTargetReports(data, folder, failedText);
  } catch (const std::exception&) {
    error_ = failedText;
  }
  // Raised after failed saves too, since the presented result has changed either way.
  ++revision_;
}

// Each report its own presented result of one job. The document is read in
// its own key order, which the timings keep.
void WorkspaceReports::saveTargetReports(std::string_view data, const std::string& directory,
                                         const std::string& failedText) {
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(data);
  } catch (const std::exception&) {
    error_ = failedText;
    return;
  }
  if (!document.is_object() || !document.contains("reports") || !document["reports"].is_array()) return;
  const auto reports = document["reports"];
  // One entry that is no object skips the per-target reports altogether, without setting an error.
  if (!std::all_of(reports.begin(), reports.end(), [](const auto& entry) { return entry.is_object(); })) return;
  for (const auto& report : reports) {
    try {
      // The copy keeps the document's other top-level keys; reports A, B and C give three
      // documents, holding [A], [B] and [C].
      auto single = document;
      single["reports"] = nlohmann::ordered_json::array({report});
      const auto result = RoroMorvPresentedResult::fromData(single.dump());
      const auto url = existingReport(result.save(directory, "system", std::nullopt, true));
      if (url) targetURLs_[result.reports().front().operationId] = *url;
    } catch (const std::exception&) {
      // The loop goes on, so one failing target costs only its own link.
      error_ = failedText;
    }
  }
}

void WorkspaceReports::applyResult(const RunnerMessages::JobResult& result, const Directory& directory,
                                   const std::string& failedText) {
  if (result.morvReport) {
    try {
      present(result.morvReport->dump(), false, directory, failedText);
    } catch (const std::exception& failure) {
      // Reached when present rejects the data, not when a save fails: present handles that itself
      // with failedText.
      error_ = failure.what();
    }
    return;
  }
  const auto human = result.notes.humanReportText;
  // The limit is inclusive and counts bytes: 262144 are written, while 262145 fall through to
  // reportError.
  if (human && human->size() <= kHumanReportLimit) {
    try {
      url_ = writeTextReport(directory(), *human);
    } catch (const std::exception&) {
      error_ = failedText;
    }
    return;
  }
  error_ = result.notes.reportError;
}

std::optional<std::string> WorkspaceReports::existingURL() const { return existingReport(url_); }

std::vector<WorkspaceReports::Link> WorkspaceReports::links() const {
  std::vector<Link> found;
  if (!presented_) return found;
  for (const auto& job : presented_->reports()) {
    const auto entry = targetURLs_.find(job.operationId);
    if (entry == targetURLs_.end()) continue;
    if (const auto url = existingReport(entry->second)) found.push_back({job.operationId, job.target, *url});
  }
  return found;
}

std::optional<std::string> WorkspaceReports::popupText(const std::string& locale) const {
  if (!presented_) return std::nullopt;
  // Keyed by the job's operation id, as the popup looks its jobs up: two
  // targets of one model share a target name, never an operation.
  std::map<std::string, std::string> perTarget;
  for (const auto& link : links()) perTarget.emplace(link.id, link.url);
  // A single job passes no map at all, while a batch whose files are all gone passes an empty one,
  // so popupText can tell the two apart.
  const auto perTargetMap =
      presented_->reports().size() < 2 ? std::nullopt : std::optional<std::map<std::string, std::string>>(perTarget);
  return presented_->popupText(locale, existingURL(), perTargetMap);
}

}  // namespace morve::app
