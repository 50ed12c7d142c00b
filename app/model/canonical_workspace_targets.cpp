// The workspace's bookkeeping around the target list and a batch's report
// folder: the observation gates, the selection identity, and the per-target
// text reports and stage timings read, under strict checks, from the folder
// the runner names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/model/canonical_workspace.h"
#include "app/model/runner_json.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kDiagnosticLimit = 262144;

// Compares paths by where they really lead: ".." and "." are removed textually first, then links
// are followed for as much of the path as exists. If the filesystem query fails, the result is
// empty and the textual form is returned instead, so a caller gets a string to compare and no
// exception from a failed lookup.
std::string resolved(const std::string& path) {
  std::error_code ignored;
  const fs::path result = fs::weakly_canonical(fs::path(path).lexically_normal(), ignored);
  return (result.empty() ? fs::path(path).lexically_normal() : result).string();
}

bool namedWithUuid(const fs::path& path, std::string_view prefix) {
  const std::string name = path.filename().string();
  return name.starts_with(prefix) && Uuid::parse(name.substr(prefix.size())).has_value();
}

std::string lower(std::string text) {
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Uses lstat, so a symbolic link is judged as a link and refused, even when it points to a good
// file. A missing or empty file gives false as well.
bool regularNonEmpty(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

// The index matters beyond the lookup: it becomes the number in the target's "job" folder name, so
// the list has to be in the order in which those folders were numbered.
std::optional<std::size_t> firstPosition(const std::vector<std::string>& list, const std::string& serial) {
  const auto found = std::find(list.begin(), list.end(), serial);
  if (found == list.end()) return std::nullopt;
  return static_cast<std::size_t>(found - list.begin());
}

// The file's bytes when it is a regular file of 1 to 256 KiB that did not
// change while it was read.
std::optional<std::string> readStable(const std::string& path) {
  // O_NOFOLLOW refuses a link only in the last path component. Links in the folders above are
  // ruled out by the caller, which compares the path with its resolved form first.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
      static_cast<std::size_t>(before.st_size) > kDiagnosticLimit) {
    return std::nullopt;
  }
  // One byte more than the limit, so a file that grows past 262144 bytes after the first fstat
  // yields a total that cannot equal before.st_size and is refused.
  std::string bytes(kDiagnosticLimit + 1, '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t step = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return std::nullopt;
    if (step == 0) break;
    total += static_cast<std::size_t>(step);
  }
  struct stat after {};
  // The byte count catches a file that was cut or extended during the read, and the second fstat
  // catches a rewrite of equal length through its modification time. Both stats use the open
  // descriptor, so renaming another file over the path does not mix two files.
  if (total != static_cast<std::size_t>(before.st_size) || ::fstat(fd.get(), &after) != 0 ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return std::nullopt;
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace

// Hands out a token tied to the current preparationRevision_. The caller keeps it and gives it
// back to finishPreparationObservation, which says whether the result may still be used.
std::optional<Uuid> CanonicalWorkspace::beginPreparationObservation() {
  if (locked()) return std::nullopt;
  const auto token = targetWatch_.beginObservation(preparationRevision_);
  if (token) emit changed();
  return token;
}

bool CanonicalWorkspace::finishPreparationObservation(const Uuid& token) {
  const bool current = targetWatch_.finishObservation(token, preparationRevision_);
  emit changed();
  // The signal has already gone out, also for an outdated token, so a directly connected slot that
  // locks the workspace or starts quitting is taken into account here. False means that the
  // observation must be dropped.
  return current && !locked() && !quitting_;
}

bool CanonicalWorkspace::beginMediaDiscovery() { return targetWatch_.beginDiscovery(); }

bool CanonicalWorkspace::finishMediaDiscovery() { return targetWatch_.finishDiscovery(); }

void CanonicalWorkspace::targetObservationsDidChange(const std::vector<std::string>& observations,
                                                     const std::set<std::string>& unavailable) {
  const std::string identity = TargetWatch::selectionIdentity(observations, unavailable);
  if (targetWatch_.setUnavailable(unavailable)) emit changed();
  // Compared before observeSelectionIdentity receives the new identity, while selectionIdentity_
  // still stands for the previous selection. The flag is only raised here: an unchanged selection
  // with nothing unavailable leaves it as it was.
  if (!unavailable.empty() || identity != selectionIdentity_) appendCapacityInvalidated_ = true;
  observeSelectionIdentity(identity);
}

void CanonicalWorkspace::observeBatchReportRoot(const std::optional<std::string>& path) {
  // No path means no news, so the earlier root stays. A path that is given but fails a check below
  // clears it.
  if (!path) return;
  const fs::path root(resolved(*path));
  // The accepted shape is <storage>/.../morve-beta-session-<uuid>/operation-<uuid>, tested on the
  // resolved path so that a link cannot lead outside the storage. The added "/" keeps a sibling
  // such as /data/store2 from passing for /data/store.
  const bool accepted = path->starts_with("/") && root.string().starts_with(resolved(options_.storage) + "/") &&
                        namedWithUuid(root, "operation-") && namedWithUuid(root.parent_path(), "morve-beta-session-");
  batchReportRoot_ = accepted ? std::optional<std::string>(root.string()) : std::nullopt;
}

// Tries two sources in order: the report linked to the row's operationId, then the path in the row
// itself, accepted only inside this target's own job folder. A link whose file is missing or empty
// falls through to the second source. Rows that are not terminal have no report yet.
std::optional<std::string> CanonicalWorkspace::existingTargetReport(const std::string& serial) const {
  const auto row = run_.targetRows().find(serial);
  if (row == run_.targetRows().end() || !row->second.terminal()) return std::nullopt;
  const auto operation = row->second.binding.find("operationId");
  if (operation != row->second.binding.end()) {
    const auto link = reports_.targetURLs().find(operation->second);
    if (link != reports_.targetURLs().end() && regularNonEmpty(link->second)) return link->second;
  }
  const auto position = firstPosition(resultTargetIDs(), serial);
  if (!row->second.reportPath || !batchReportRoot_ || !position) return std::nullopt;
  const fs::path candidate = fs::path(*row->second.reportPath).lexically_normal();
  // For the target at position 2 this is <root>/job2/reports/.
  const std::string expected =
      (fs::path(*batchReportRoot_) / ("job" + std::to_string(*position)) / "reports").string() + "/";
  if (lower(candidate.extension().string()) != ".txt") return std::nullopt;
  // The resolved parent must equal the expected folder exactly, so a subfolder, another target's
  // job folder or a link leading elsewhere is refused.
  if (fs::path(resolved(candidate.string())).parent_path().string() + "/" != expected) return std::nullopt;
  if (!regularNonEmpty(candidate.string())) return std::nullopt;
  return candidate.string();
}

// Builds the timings in layers: the diagnostic file read once per operation, then the values of
// the presented report, then the stages that a skipped or cancelled row rules out. Anything but a
// terminal row with an operationId gives an empty result.
CanonicalCompletionTimings CanonicalWorkspace::targetCompletionTimings(const std::string& serial) const {
  const auto row = run_.targetRows().find(serial);
  if (row == run_.targetRows().end() || !row->second.terminal()) return {};
  const auto binding = row->second.binding.find("operationId");
  if (binding == row->second.binding.end()) return {};
  const std::string& operation = binding->second;
  auto cached = completionTimingCache_.find(operation);
  if (cached == completionTimingCache_.end()) {
    CanonicalCompletionTimings read;
    const auto position = firstPosition(resultTargetIDs(), serial);
    // Besides checking the identifier, the UUID test keeps path separators out of the file name
    // assembled from it below.
    if (Uuid::parse(operation) && batchReportRoot_ && position) {
      const fs::path file = (fs::path(*batchReportRoot_) / ("job" + std::to_string(*position)) / "diagnostics" /
                             ("morv-" + lower(operation) + ".json"))
                                .lexically_normal();
      // Equality with the resolved form means that no component of the path is a link. Anything
      // else is treated as if there were no diagnostic.
      if (resolved(file.string()) == file.string()) {
        if (const auto bytes = readStable(file.string())) {
          // With exceptions turned off, malformed text gives a discarded value, which fails the
          // is_object test below instead of throwing out of this const getter.
          const Json record = Json::parse(*bytes, nullptr, false);
          const std::string& state = row->second.state;
          // Puts the row's state into the outcome words handed to the diagnostic reader. SKIPPED
          // counts as FAILED, and a state not listed here becomes UNKNOWN.
          const std::string outcome = state == "COMPLETE"    ? "SUCCESS"
                                      : state == "CANCELLED" ? "CANCELLED"
                                      : state == "FAILED" || state == "SKIPPED" ? "FAILED"
                                                                                 : "UNKNOWN";
          if (record.is_object()) read = CanonicalCompletionTimings::diagnostic(record, operation, outcome);
        }
      }
    }
    // An empty result is stored too, so later calls for this operation answer from memory while
    // the entry lasts.
    cached = completionTimingCache_.emplace(operation, read).first;
  }
  // A copy, so that the report's values and the row's state added below never enter the cache.
  // They are worked out afresh on each call.
  CanonicalCompletionTimings timings = cached->second;
  if (reports_.presented()) {
    const auto& reports = reports_.presented()->reports();
    const auto report = std::find_if(reports.begin(), reports.end(),
                                     [&](const auto& job) { return job.operationId == operation; });
    if (report != reports.end()) {
      for (const auto& stage : CanonicalCompletionTimings::stages()) {
        for (const auto& [name, value] : report->timings) {
          // A value in the report replaces the one from the diagnostic. A stage that the report
          // lists without a value keeps the earlier measurement.
          if (name == stage && value) timings.measured[stage] = *value;
        }
      }
      if (report->formatResult == "NOT_PERFORMED") timings.notPerformed.insert("format");
    }
  }
  if (row->second.state == "SKIPPED" || row->second.cancelledBeforeStart) {
    timings.notPerformed.insert({"format", "copy", "verify"});
  }
  return timings;
}

// A measured value wins even when the stage is also marked as not performed; only then does the
// text tell "not performed" from "not observed".
std::string CanonicalWorkspace::completionTiming(const std::string& serial, const std::string& stage,
                                                 const AlphaStrings& strings) const {
  const auto timings = targetCompletionTimings(serial);
  if (const auto found = timings.measured.find(stage); found != timings.measured.end()) return found->second;
  return strings.t(timings.notPerformed.contains(stage) ? "completionNotPerformed" : "notObserved");
}

// The card has no room for that distinction in its result: both cases without a measurement give
// the same dash.
std::string CanonicalWorkspace::targetCardTiming(const std::string& serial, const std::string& stage) const {
  const auto timings = targetCompletionTimings(serial);
  const auto found = timings.measured.find(stage);
  return found != timings.measured.end() ? found->second : std::string("\u2014");
}

}  // namespace morve::app
