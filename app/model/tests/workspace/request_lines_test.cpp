// The exact lines the workspace's operations send the runner: each request
// is its record's encoding with the workspace's envelope, byte for byte as
// the runner reads it (only the fresh "requestId" differs from run to run).
#include "app/model/canonical_workspace.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"

namespace morve::app {
namespace {

using namespace testing;

// Pairs one workspace operation with the whole line it must send. `line` has ID where the run's
// own identifier stands, so it is compared only after withoutRequestID has treated the sent text.
struct LineCase {
  std::string name;
  std::function<void(CanonicalWorkspace&)> operation;
  std::string line;
};

// The request's identifier as a placeholder, after checking its form.
std::string withoutRequestID(const std::string& line) {
  // The pattern takes upper-case hexadecimal only, in groups of 8, 4, 4, 4 and 12. An identifier
  // of another form is left as it stands, so the later comparison with "ID" fails and the form is
  // checked without an assertion of its own.
  static const std::regex id("\"requestId\":\"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\"");
  return std::regex_replace(line, id, "\"requestId\":\"ID\"");
}

TEST(RequestLines, EachOperationSendsItsRecordWithTheEnvelope) {
  const std::vector<LineCase> cases{
      {"media", [](CanonicalWorkspace& w) { w.refreshMedia(); },
       R"({"action":"media","requestId":"ID","selectionGeneration":0,"selectionIdentity":""})"},
      {"listing", [](CanonicalWorkspace& w) { w.listMedia([](const std::vector<RunnerMessages::MediaEntry>*) {}); },
       R"({"action":"media","requestId":"ID","selectionGeneration":0,"selectionIdentity":""})"},
      {"idle refresh", [](CanonicalWorkspace& w) { w.refreshSources(); },
       R"({"action":"refreshSources","requestId":"ID","selectionGeneration":0,"selectionIdentity":""})"},
      {"exclude", [](CanonicalWorkspace& w) { w.exclude("dcp-1"); },
       R"({"action":"exclude","requestId":"ID","selectionGeneration":1,"selectionIdentity":"","sourceId":"dcp-1"})"},
      {"folder", [](CanonicalWorkspace& w) { w.addFolderURLs({"/media/stick/Feature"}); },
       R"({"action":"folder","path":"/media/stick/Feature","requestId":"ID","selectionGeneration":1,"selectionIdentity":""})"},
      {"ext",
       [](CanonicalWorkspace& w) {
         // The target is chosen before the source is loaded because the expected line names it in
         // "targetSerials".
         w.setOrderedTargets({kTargetA});
         w.loadSource({.wholeDisk = "sdb", .bytes = 4000000000ULL});
       },
       R"({"action":"ext","observation":)" +
           RunnerMessages::MediaEntry{.wholeDisk = "sdb", .bytes = 4000000000ULL}.toJson().dump() + R"(,"requestId":"ID",)"
       R"("selectionGeneration":1,"selectionIdentity":"","targetSerials":[")" +
           kTargetA + R"("]})"},
      {"identity failure", [](CanonicalWorkspace& w) { w.identityFailure("target", "TARGET_SERIAL_MISSING"); },
       R"({"action":"identityFailure","filesystem":"UNKNOWN","reason":"TARGET_SERIAL_MISSING","requestId":"ID",)"
       R"("role":"target","selectionGeneration":0,"selectionIdentity":""})"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runner and workspace, so the generation and the request log start
    // afresh and no case depends on the ones before it. The script holds one plain acceptance,
    // enough for the one request a case makes.
    const ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}}}}}));
    CanonicalWorkspace::Options options;
    options.storage = runner.storage();
    options.runner = runner.command();
    options.pipeTimeouts = quickTimeouts();
    application();
    CanonicalWorkspace workspace(options);
    c.operation(workspace);
    // Waits for the request to end and for exactly one logged line: an operation that sends
    // nothing, or that has sent two lines, does not meet the condition. The assertion also guards
    // the read of the first line below.
    ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && runner.requestLines().size() == 1; }));
    EXPECT_EQ(withoutRequestID(runner.requestLines()[0]), c.line);
  }
}

}  // namespace
}  // namespace morve::app
