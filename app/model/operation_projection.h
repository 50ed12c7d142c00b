// The operation a workspace started, as the runner describes it under
// "operationScope": every job reply must carry an equal one, and replies
// about an operation already closed are dropped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/runner_messages.h"

namespace morve::app {

// A refusal of one of the model's checking constructors: an upper-case
// domain word ("OPERATION_PROJECTION_BINDING", "CONTROL_BINDING", ...),
// code 1, nothing further.
class BindingRefusal : public std::runtime_error {
 public:
  explicit BindingRefusal(std::string domain) : std::runtime_error(domain), domain_(std::move(domain)) {}
  const std::string& domain() const { return domain_; }
  int code() const { return 1; }

 private:
  std::string domain_;
};

struct CanonicalOperationProjection {
  std::int64_t generation = 0;
  std::string selectionIdentity;
  std::string intent;
  std::string workspaceID;
  std::vector<std::string> targets;
  RunnerMessages::JobOperation operation = RunnerMessages::JobOperation::morv;
  RunnerMessages::JobExecution execution = RunnerMessages::JobExecution::serial;
  std::string filesystem;

  // Every key required and strictly typed; throws BindingRefusal
  // "OPERATION_PROJECTION_BINDING".
  static CanonicalOperationProjection fromJson(const nlohmann::json& scope);
  // The runner's operation scope as read: its start's binding must be
  // there, the identifiers UUIDs, one to four distinct targets and the
  // modes known ones; throws as fromJson.
  static CanonicalOperationProjection fromScope(const RunnerMessages::OperationScope& scope);

  bool operator==(const CanonicalOperationProjection&) const = default;
};

}  // namespace morve::app
