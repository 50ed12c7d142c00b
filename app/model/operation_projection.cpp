#include "app/model/operation_projection.h"

#include <set>

#include "app/model/runner_json.h"
#include "platform/uuid.h"

namespace morve::app {
namespace {

[[noreturn]] void refuse() { throw BindingRefusal("OPERATION_PROJECTION_BINDING"); }

std::string requiredText(const nlohmann::json& scope, std::string_view key) {
  auto value = RunnerJson::text(scope, key);
  if (!value) refuse();
  return *value;
}

std::string oneOf(const nlohmann::json& scope, std::string_view key, std::initializer_list<std::string_view> allowed) {
  std::string value = requiredText(scope, key);
  for (const auto candidate : allowed) {
    if (value == candidate) return value;
  }
  refuse();
}

std::string uuidText(const nlohmann::json& scope, std::string_view key) {
  std::string value = requiredText(scope, key);
  if (!Uuid::parse(value)) refuse();
  return value;
}

}  // namespace

CanonicalOperationProjection CanonicalOperationProjection::fromJson(const nlohmann::json& scope) {
  if (!scope.is_object()) refuse();
  CanonicalOperationProjection projection;
  const auto generation = RunnerJson::integer(scope, "selectionGeneration");
  const nlohmann::json* generationValue = RunnerJson::member(scope, "selectionGeneration");
  if (!generation || *generation < 0 || !generationValue->is_number_integer()) refuse();
  projection.generation = *generation;
  projection.selectionIdentity = requiredText(scope, "selectionIdentity");
  projection.intent = uuidText(scope, "startIntent");
  projection.workspaceID = uuidText(scope, "workspaceOperationId");
  const auto targets = RunnerJson::texts(scope, "targetSerials");
  if (!targets || targets->empty() || targets->size() > 4) refuse();
  if (std::set<std::string>(targets->begin(), targets->end()).size() != targets->size()) refuse();
  projection.targets = *targets;
  projection.operation = oneOf(scope, "operation", {"MORV", "APPEND"});
  projection.execution = oneOf(scope, "execution", {"Serial", "Parallel"});
  projection.filesystem = oneOf(scope, "filesystem", {"EXT2", "EXT3"});
  return projection;
}

}  // namespace morve::app
