// What the preparation runner found of one selected source, as the source
// item of its answer carries it ("sourceClassification"): the "state"
// ("READY" when a job may read the source, "REFUSED" otherwise), the
// "excludedFiles" that are no part of the package, one of the "details"
// per problem ("reason", "path" and, where told, "attributes") and, where
// one was taken, the package's "digest". The runner writes it with
// toJson(); the runner's job and the application's workspace read it with
// the readers below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"

namespace morve::RunnerMessages {

struct SourceProblem {
  std::string reason;
  std::string path;
  std::vector<std::string> attributes;
  bool operator==(const SourceProblem&) const = default;
};

struct SourceClassification {
  static constexpr std::string_view kReady = "READY";
  static constexpr std::string_view kRefused = "REFUSED";

  std::string state;
  std::vector<std::string> excludedFiles;
  std::vector<SourceProblem> details;
  std::optional<std::string> digest;

  // A source a job may read, leaving `excluded` out; one refused for
  // `reason` at `path`.
  static SourceClassification ready(std::vector<std::string> excluded = {});
  static SourceClassification refused(std::string reason, std::string path);

  bool isReady() const { return state == kReady; }

  // "attributes" only where a problem has some, "digest" only when taken.
  Json toJson() const;
  // The classification of a source item (its "sourceClassification"), as
  // the workspace takes it: nothing for an item that is no object or has
  // no classification object. A member out of its form counts as missing:
  // "state" empty, "excludedFiles" and "details" none unless a list of
  // texts and of objects, a problem's "reason" and "path" "UNKNOWN" unless
  // text, its "attributes" none unless a list of texts, "digest" unset
  // unless text.
  static std::optional<SourceClassification> ofItem(const Json& item);
  bool operator==(const SourceClassification&) const = default;
};

}  // namespace morve::RunnerMessages
