// The per-target rows of a multiple-target MORV batch as the runner reports
// them, admitted only as a whole list that fits the started operation and
// the rows admitted before (one batch, fixed bindings, sequences that only
// grow, finished targets stay finished); each finished target's end notice
// once; and the batch's closed summary.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/operation_projection.h"
#include "core/protocol/runner_messages.h"

namespace morve::app {

struct CanonicalTargetProgress {
  static constexpr std::array<std::string_view, 10> bindingFields = {
      "providerEpoch", "batchId",          "batchDigest",      "jobId",          "attemptId",
      "operationId",   "targetStableDigest", "targetGeneration", "sourceGeneration", "filesystemIntent"};

  std::map<std::string, std::string> binding;
  std::string serialSHA256;
  std::uint64_t sequence = 0;
  std::string phase;
  std::string state;
  std::optional<std::uint64_t> completedBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::int64_t> estimatedRemainingSeconds;
  bool resourceRecoveryComplete = false;
  bool canCancel = false;
  bool userBatchCancelled = false;
  bool cancelPending = false;
  bool cancelledBeforeStart = false;
  std::string diagnostic;
  std::optional<std::string> reportPath;

  // Throws BindingRefusal "PARALLEL_SNAPSHOT_BINDING". Flags must be JSON
  // Booleans and counts JSON numbers: the number 1 is no flag.
  static CanonicalTargetProgress fromJson(const nlohmann::json& row);
  // The same for a row already read (TargetRow::readLenient): the length
  // limits and the terminal states' recovery.
  static CanonicalTargetProgress fromRecord(const RunnerMessages::TargetRow& row);

  std::string id() const;
  bool terminal() const;
  bool completedSuccessfully() const { return terminal() && state == "COMPLETE"; }
  std::optional<double> fraction() const;
  bool showsProgress() const;
  std::string displayedDiagnostic() const;
  std::optional<std::string> userStopDetailKey() const;

  bool operator==(const CanonicalTargetProgress&) const = default;
};

using TargetRows = std::map<std::string, CanonicalTargetProgress>;

// Whether two row maps present the same on screen: the same targets, and
// every shown field equal, the cancel states included (a row whose cancel
// became pending, or that turned out cancelled before its start, reads
// differently although its other fields did not change). Only `sequence`
// and the serial itself are left out.
bool sameTargetPresentation(const TargetRows& a, const TargetRows& b);

struct CanonicalTargetNotice {
  std::string id;
  std::string serialSHA256;
  std::string outcome;
  std::string diagnostic;

  bool operator==(const CanonicalTargetNotice&) const = default;
};

struct CanonicalBatchSummary {
  std::string id;
  std::int64_t complete = 0;
  std::int64_t cancelled = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::string outcome;
  std::int64_t selectedCount = 0;
  bool allCancelled = false;

  // The summary once every selected target ended and gave its resources
  // back; nothing otherwise.
  static std::optional<CanonicalBatchSummary> closed(const TargetRows& rows, const std::vector<std::string>& selected);
  std::string titleKey() const;

  bool operator==(const CanonicalBatchSummary&) const = default;
};

class CanonicalTargetSnapshotGate {
 public:
  CanonicalTargetSnapshotGate() = default;
  explicit CanonicalTargetSnapshotGate(TargetRows rows) : rows_(std::move(rows)) {}

  const TargetRows& rows() const { return rows_; }
  void reset();
  // Admits one reply's rows whole or not at all (BindingRefusal
  // "PARALLEL_SNAPSHOT_BINDING", the gate unchanged); returns the end
  // notices not handed out before, in the selected order.
  std::vector<CanonicalTargetNotice> observe(const nlohmann::json& rows, const std::vector<std::string>& selected,
                                             const std::string& filesystem,
                                             const std::optional<CanonicalOperationProjection>& scope);

 private:
  TargetRows rows_;
  std::set<std::string> seenNotices_;
  std::optional<CanonicalOperationProjection> projection_;
};

}  // namespace morve::app
