// The machine mode's records read back as both ends write them, and the
// command lines that are no command refused.
#include "core/protocol/machine_batch.h"

#include <gtest/gtest.h>

namespace morve::MachineBatch {
namespace {

// A valid job that the tests alter. Its two targets differ in name, operation and serial, so a
// mixed-up target would show in a comparison. No source stick is set, because the job names a
// source folder.
Job someJob() {
  return {.operationId = "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b",
          .session = "/run/session",
          .source = "/data/FEATURE",
          .execution = "Parallel",
          .filesystem = "ext2",
          .label = "FEATURE",
          .targets = {{"sdb", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50", std::string(64, 'a')},
                      {"sdc", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51", std::string(64, 'b')}},
          .sysfsRoot = {},
          .devRoot = {},
          .bootIdFile = {}};
}

TEST(MachineBatchRecords, AJobAndEveryCommandReadBackAsWritten) {
  EXPECT_EQ(Job::fromJson(someJob().toJson()), someJob());
  // Folder and stick exclude each other, so the folder is cleared before the stick is named; a job
  // with both is refused below.
  Job fromStick = someJob();
  fromStick.source.clear();
  fromStick.sourceStick = "sdd";
  fromStick.execution = "Serial";
  EXPECT_EQ(Job::fromJson(fromStick.toJson()), fromStick);
  // Each kind fills just the members it needs: go its request and digest, cancelTarget the
  // operation of one target, cancel none.
  for (const Command& command : {Command{CommandKind::go, "REQUEST", std::string(64, '1'), {}},
                                 Command{CommandKind::cancel, {}, {}, {}},
                                 Command{CommandKind::cancelTarget, {}, {}, "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"}}) {
    // The command goes through its text form, since readCommand takes a line and not a parsed
    // document.
    EXPECT_EQ(readCommand(command.toJson().dump()), command) << command.toJson();
  }
}

TEST(MachineBatchRecords, AJobOutOfFormIsRefused) {
  const struct {
    const char* why;
    // Applied as a JSON merge patch: null removes a member and an array replaces the old one
    // whole. The stick that is no text therefore comes with a null source, or the job would also
    // fail for having both.
    Json patch;
  } cases[] = {{"another schema", {{"schema", "morve_machine_batch_job_v0"}}},
               {"an upper-case operation", {{"operationId", "0F6E1C3A-7B2D-4E8F-9A1B-2C3D4E5F6A7B"}}},
               {"no session", {{"session", nullptr}}},
               {"no source", {{"source", nullptr}}},
               {"an empty source", {{"source", ""}}},
               {"a folder and a stick", {{"sourceStick", "sdd"}}},
               {"a stick that is no text", {{"source", nullptr}, {"sourceStick", 4}}},
               {"a label that is no text", {{"label", 7}}},
               {"no targets", {{"targets", Json::array()}}},
               {"a target without its operation", {{"targets", {{{"name", "sdb"}, {"serialSHA256", "x"}}}}}},
               {"five targets",
                {{"targets", Json::array({someJob().toJson()["targets"][0], someJob().toJson()["targets"][0],
                                          someJob().toJson()["targets"][0], someJob().toJson()["targets"][0],
                                          someJob().toJson()["targets"][0]})}}}};
  for (const auto& c : cases) {
    // A fresh document for each case, since merge_patch changes it in place and the spoilt members
    // would otherwise pile up.
    Json document = someJob().toJson();
    document.merge_patch(c.patch);
    EXPECT_THROW(Job::fromJson(document), std::invalid_argument) << c.why;
  }
}

// A bad job throws, but a bad line just gives no value, even when it is not JSON at all. The
// command word must match in case, and a go without its digest is no command.
TEST(MachineBatchRecords, LinesThatAreNoCommandAreRefused) {
  for (const char* line : {"", "go", "[]", R"({"command":"GO"})", R"({"command":"go","requestId":"R"})",
                           R"({"command":"go","requestId":"","requestDigest":"D"})",
                           R"({"command":"cancelTarget"})", R"({"command":"cancelTarget","operationId":1})",
                           R"({"command":true})"}) {
    EXPECT_FALSE(readCommand(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace morve::MachineBatch
