// The workspace's published state as one document, for the tests that
// wait on a field or print the whole state when a wait fails. It is read
// through the workspace's own accessors; no view reads it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/model/canonical_workspace.h"

namespace morve::app::testing {

namespace published_state_detail {

using Json = nlohmann::json;

// Turns an optional field into its document. convert runs only when there is a value; an absent
// one becomes Json(), which is null, so the key stays in the document and a test can compare it
// with null.
template <typename T, typename F>
Json optionalDocument(const std::optional<T>& value, F&& convert) {
  return value ? convert(*value) : Json();
}

// A named function, because the Json constructor itself cannot be passed as convert.
inline Json text(const std::string& value) { return Json(value); }

inline Json rowDocument(const CanonicalTargetProgress& row) {
  Json document{{"id", row.id()},
                {"phase", row.phase},
                {"state", row.state},
                {"canCancel", row.canCancel},
                {"cancelPending", row.cancelPending},
                {"resourceRecoveryComplete", row.resourceRecoveryComplete},
                {"diagnostic", row.displayedDiagnostic()}};
  // Byte counts are left out when absent, unlike the optional top-level fields, which turn null. A
  // count of 0 is still written, since the test is for presence and not for the number.
  if (row.completedBytes) document["completedBytes"] = *row.completedBytes;
  if (row.totalBytes) document["totalBytes"] = *row.totalBytes;
  return document;
}

}  // namespace published_state_detail

// "rows", "items", "orderedTargets", "phase" (its text), "liveProgress",
// "waiting", "lastResult" (as its record writes it), the notices, the
// confirmation's id, the selection's words, the batch's rows and summary,
// "errorDiagnostics", "status" and the flags, null where a value is absent.
inline const nlohmann::json& errorDiagnostics(const CanonicalWorkspace& workspace) {
  // Reads the member itself, not an accessor. The result refers into the workspace and must not
  // outlive it; publishedState() copies it.
  return workspace.errorDiagnostics_;
}

// Builds a fresh document from the workspace and its run on each call. Nothing in it follows later
// changes, so a test that waits must call this again for every look.
inline nlohmann::json publishedState(const CanonicalWorkspace& workspace) {
  using namespace published_state_detail;
  const WorkspaceRun& run = workspace.run();
  // Starting as an array keeps an empty list as [] where a default Json would print null.
  Json sourceRows = Json::array();
  for (const RunnerMessages::SourceRow& row : workspace.sourceRows()) sourceRows.push_back(row.toJson());
  // Keyed by serial, and {} when no target has a row. This leaves under the key targetProgress;
  // the key rows holds sourceRows instead.
  Json rows = Json::object();
  for (const auto& [serial, row] : run.targetRows()) rows[serial] = rowDocument(row);
  Json notices = Json::array();
  for (const auto& notice : workspace.targetNotices()) {
    notices.push_back({{"id", notice.id}, {"outcome", notice.outcome}, {"diagnostic", notice.diagnostic}});
  }
  // Each entry is a pair that starts with a string, which is what makes nlohmann::json read the
  // braces as an object; one entry of another shape would turn the whole into an array. Keys are
  // kept sorted, so a printed state does not follow the order below.
  return {
      {"rows", sourceRows},
      {"items", RunnerMessages::sourceItemsJson(workspace.sources().items())},
      {"orderedTargets", workspace.orderedTargets()},
      {"phase", runner_phase::text(run.phase())},
      {"liveProgress",
       optionalDocument(run.liveProgress(), [](const RunnerMessages::LiveProgress& progress) { return progress.toJson(); })},
      {"waiting", run.waiting()},
      {"lastResult",
       optionalDocument(run.lastResult(), [](const RunnerMessages::JobResult& result) { return result.toJson(); })},
      {"singleSuccessOperationID", optionalDocument(workspace.singleSuccessOperationID(), text)},
      {"terminalNotice", optionalDocument(workspace.terminalNotice(),
                                          [](const RoroTerminalNotice& notice) {
                                            // Any kind but cancelled is written as failed, so a
                                            // further kind would need its own branch to be told
                                            // apart. Naming Json gives the lambda its return type,
                                            // which bare braces could not.
                                            return Json{{"kind", notice.kind == RoroTerminalNotice::Kind::cancelled
                                                                     ? "cancelled"
                                                                     : "failed"},
                                                        {"diagnostic", notice.diagnostic}};
                                          })},
      {"awaitingCancelAcknowledgement", run.awaitingCancelAcknowledgement()},
      {"recoveryBlocked", workspace.recoveryBlocked()},
      {"diagnostic", optionalDocument(workspace.diagnostic(), text)},
      {"destructiveConfirmation", optionalDocument(workspace.destructiveConfirmation(),
                                                   [](const CanonicalDestructiveConfirmation& c) { return Json(c.id); })},
      {"operation", RunnerMessages::operationText(workspace.operation())},
      {"execution", RunnerMessages::executionText(workspace.execution())},
      {"activeExecution", RunnerMessages::executionText(run.execution())},
      {"filesystem", workspace.filesystem()},
      {"preparationRevision", workspace.preparationRevision()},
      {"targetProgress", rows},
      {"targetNotices", notices},
      {"batchSummary", optionalDocument(workspace.batchSummary(),
                                        [](const CanonicalBatchSummary& summary) {
                                          return Json{{"id", summary.id},
                                                      {"outcome", summary.outcome},
                                                      {"complete", summary.complete},
                                                      {"titleKey", summary.titleKey()}};
                                        })},
      {"targetCancelRequests", run.targetCancelRequests()},
      {"errorDiagnostics", errorDiagnostics(workspace)},
      {"status", workspace.status()},
      {"busy", workspace.busy()},
      {"cancelRequested", run.cancelRequested()},
      {"requesting", workspace.requesting()},
  };
}

}  // namespace morve::app::testing
