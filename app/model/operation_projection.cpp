#include "app/model/operation_projection.h"

#include <set>

#include "platform/uuid.h"

namespace morve::app {
namespace {

[[noreturn]] void refuse() { throw BindingRefusal("OPERATION_PROJECTION_BINDING"); }

// `value` when it is one of `allowed`.
std::string oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (const auto candidate : allowed) {
    if (value == candidate) return value;
  }
  refuse();
}

template <typename T>
T known(const std::optional<T>& value) {
  if (!value) refuse();
  return *value;
}

std::string uuidText(const std::optional<std::string>& value) {
  if (!value || !Uuid::parse(*value)) refuse();
  return *value;
}

}  // namespace

CanonicalOperationProjection CanonicalOperationProjection::fromJson(const nlohmann::json& scope) {
  const std::optional<RunnerMessages::OperationScope> read = RunnerMessages::OperationScope::read(scope);
  if (!read) refuse();
  return fromScope(*read);
}

CanonicalOperationProjection CanonicalOperationProjection::fromScope(const RunnerMessages::OperationScope& scope) {
  CanonicalOperationProjection projection;
  if (!scope.selectionGeneration || *scope.selectionGeneration < 0 || !scope.selectionIdentity) refuse();
  projection.generation = *scope.selectionGeneration;
  projection.selectionIdentity = *scope.selectionIdentity;
  projection.intent = uuidText(scope.startIntent);
  projection.workspaceID = uuidText(scope.workspaceOperationId);
  const std::vector<std::string>& targets = scope.targetSerials;
  if (targets.empty() || targets.size() > 4) refuse();
  if (std::set<std::string>(targets.begin(), targets.end()).size() != targets.size()) refuse();
  projection.targets = targets;
  projection.operation = known(RunnerMessages::operationNamed(scope.operation));
  projection.execution = known(RunnerMessages::executionNamed(scope.execution));
  projection.filesystem = oneOf(scope.filesystem, {"EXT2", "EXT3"});
  return projection;
}

}  // namespace morve::app
