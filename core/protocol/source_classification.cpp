/*
 * Builds a classification, writes it as JSON and reads it back out of a source item. ready() and
 * refused() fill the record, toJson() turns it into one object, and ofItem() finds that object
 * inside the item. A malformed member does not fail the read but falls back to a default, so a
 * caller decides by isReady(), which an empty state does not satisfy.
 */
#include "core/protocol/source_classification.h"

#include <algorithm>

#include "platform/json_fields.h"

namespace morve::RunnerMessages {

namespace {

// A missing member and one that is no list of texts both end as an empty list, so a caller cannot
// tell the two apart.
std::vector<std::string> textsOr(const Json& object, std::string_view key) {
  const Json* member = jsonMember(object, key);
  if (member == nullptr) return {};
  return jsonTexts(*member).value_or(std::vector<std::string>{});
}

SourceProblem problemOf(const Json& detail) {
  return {.reason = jsonText(detail, "reason").value_or("UNKNOWN"),
          .path = jsonText(detail, "path").value_or("UNKNOWN"),
          .attributes = textsOr(detail, "attributes")};
}

}  // namespace

SourceClassification SourceClassification::ready(std::vector<std::string> excluded) {
  return {.state = std::string(kReady), .excludedFiles = std::move(excluded)};
}

SourceClassification SourceClassification::refused(std::string reason, std::string path) {
  return {.state = std::string(kRefused), .details = {{.reason = std::move(reason), .path = std::move(path)}}};
}

Json SourceClassification::toJson() const {
  Json problems = Json::array();
  for (const SourceProblem& problem : details) {
    Json detail{{"reason", problem.reason}, {"path", problem.path}};
    if (!problem.attributes.empty()) detail["attributes"] = problem.attributes;
    problems.push_back(std::move(detail));
  }
  Json classification{{"state", state}, {"excludedFiles", excludedFiles}, {"details", std::move(problems)}};
  if (digest) classification["digest"] = *digest;
  return classification;
}

std::optional<SourceClassification> SourceClassification::ofItem(const Json& item) {
  const Json* found = item.is_object() ? jsonMember(item, "sourceClassification") : nullptr;
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const Json& value = *found;
  SourceClassification classification;
  classification.state = jsonText(value, "state").value_or("");
  classification.excludedFiles = textsOr(value, "excludedFiles");
  const Json* details = jsonMember(value, "details");
  // One element that is no object drops the whole list: [{"reason":"A"}, 3] leaves no details,
  // while the state read above stays as it was. problemOf() can therefore count on being given an
  // object.
  if (details != nullptr && details->is_array() &&
      std::all_of(details->begin(), details->end(), [](const Json& detail) { return detail.is_object(); })) {
    for (const Json& detail : *details) classification.details.push_back(problemOf(detail));
  }
  classification.digest = jsonText(value, "digest");
  return classification;
}

}  // namespace morve::RunnerMessages
