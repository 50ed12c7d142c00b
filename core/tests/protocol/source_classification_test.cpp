// A source's classification as the runner writes it into its source item,
// and read back from the item as the job and the workspace read it.
#include "core/protocol/source_classification.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

// Runs two tables of cases through the conversion between a SourceClassification and its JSON. The
// first table compares whole JSON values and reads them back, while the second only reads,
// starting from damaged JSON. ofItem takes the whole source item and not the bare classification,
// so itemWith puts each value under the item's sourceClassification key.
Json itemWith(const Json& classification) { return {{"id", "folder-1"}, {"sourceClassification", classification}}; }

TEST(SourceClassificationRecord, IsWrittenAsTheRunnerAlwaysWroteItAndReadsBackAsItself) {
  // One case carries a detail without attributes, a detail with two, and a digest. The first
  // detail is written with no attributes key and the other cases with no digest key, whereas
  // excludedFiles and details are written even when empty, as empty arrays.
  SourceClassification detailed = SourceClassification::refused("LINK", "A/l");
  detailed.details.push_back({.reason = "UNSUPPORTED_NAME", .path = "A/x:y", .attributes = {"symlink", "dangling"}});
  detailed.digest = std::string(64, 'd');
  const struct {
    const char* name;
    SourceClassification classification;
    Json written;
  } cases[] = {
      {"ready", SourceClassification::ready(), {{"state", "READY"}, {"excludedFiles", Json::array()}, {"details", Json::array()}}},
      {"ready with files left out", SourceClassification::ready({"A/.DS_Store", "A/._x"}),
       {{"state", "READY"}, {"excludedFiles", {"A/.DS_Store", "A/._x"}}, {"details", Json::array()}}},
      {"refused", SourceClassification::refused("SOURCE_INSPECTION_UNAVAILABLE", "sdb"),
       {{"state", "REFUSED"},
        {"excludedFiles", Json::array()},
        {"details", {{{"reason", "SOURCE_INSPECTION_UNAVAILABLE"}, {"path", "sdb"}}}}}},
      {"problems with attributes and a digest", detailed,
       {{"state", "REFUSED"},
        {"excludedFiles", Json::array()},
        {"details",
         {{{"reason", "LINK"}, {"path", "A/l"}},
          {{"reason", "UNSUPPORTED_NAME"}, {"path", "A/x:y"}, {"attributes", {"symlink", "dangling"}}}}},
        {"digest", std::string(64, 'd')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.classification.toJson(), c.written);
    // Reading starts from the JSON spelled out in the table, not from the output of toJson, so a
    // mistake made alike in writing and reading cannot cancel itself out.
    EXPECT_EQ(SourceClassification::ofItem(itemWith(c.written)), c.classification);
  }
  EXPECT_TRUE(SourceClassification::ready().isReady());
  EXPECT_FALSE(SourceClassification::refused("R", "p").isReady());
}

// What the workspace takes of a classification out of its form: each
// member on its own, never the whole item refused for one of them.
TEST(SourceClassificationRecord, AMemberOutOfItsFormCountsAsMissing) {
  // The result is nullopt only where no classification object is found; a damaged object still
  // gives a value. Lists fall as a whole: {"a", 2} loses the good "a" too, and one detail that is
  // no object drops its valid neighbour. A detail that is an object stays, with UNKNOWN for a
  // reason or path that is no text.
  const struct {
    const char* name;
    Json item;
    std::optional<SourceClassification> read;
  } cases[] = {
      {"no item", Json::array(), std::nullopt},
      {"no classification", Json{{"id", "folder-1"}}, std::nullopt},
      {"a classification that is no object", itemWith("READY"), std::nullopt},
      {"a state in another case", itemWith({{"state", "Ready"}}), SourceClassification{.state = "Ready"}},
      {"a state that is no text", itemWith({{"state", 1}}), SourceClassification{}},
      {"exclusions that are no list of texts", itemWith({{"state", "READY"}, {"excludedFiles", {"a", 2}}}),
       SourceClassification::ready()},
      {"a detail that is no object", itemWith({{"details", {{{"reason", "R"}, {"path", "p"}}, "p"}}}),
       SourceClassification{}},
      {"a detail without its words", itemWith({{"details", {{{"reason", 7}, {"attributes", {"hidden", 3}}}}}}),
       SourceClassification{.details = {{.reason = "UNKNOWN", .path = "UNKNOWN"}}}},
      {"a digest that is no text", itemWith({{"state", "READY"}, {"digest", 5}}), SourceClassification::ready()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SourceClassification::ofItem(c.item), c.read);
  }
}

}  // namespace
}  // namespace morve::RunnerMessages
