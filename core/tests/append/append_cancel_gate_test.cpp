// The pre-commit cancel gate on its own, as the runtime client asks it: one
// status reply and job context of an append cancelled before its commit,
// whose writer closed with its machine stopped and removed its own staging,
// changed one fact per row; each row says what both decisions answer (yes,
// no, or which refusal). And the profile table the client takes the file
// system from.
#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/append/append_cancel_gate.h"
#include "core/append/append_records.h"
#include "core/model/pinned_digests.h"
#include "platform/canonical_json.h"

namespace morve {
namespace {

constexpr const char* kOperation = "6b1f0e2d-3c4a-4b5c-8d6e-7f8091a2b3c4";
constexpr const char* kAttempt = "0c1d2e3f-4a5b-4c6d-9e7f-8091a2b3c4d5";
constexpr const char* kOtherUuid = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
const std::string kWriterTranscript(64, 'e');

AppendDispatchBinding gateBinding() {
  return {.operationId = kOperation,
          .attemptId = kAttempt,
          .targetIdentity = std::string(64, 'a'),
          .generation = std::string(64, 'b'),
          .sourceDigest = std::string(64, 'c'),
          .profileDigest = std::string(64, 'd'),
          .capacity = 64ull << 20,
          .logicalSector = 512,
          .filesystem = "EXT3"};
}

AppendConsumerRecord closedConsumer(const AppendDispatchBinding& binding, const std::string& phase,
                                    const std::string& transcript) {
  return {.consumerId = kOtherUuid,
          .operationId = binding.operationId,
          .attemptId = binding.attemptId,
          .targetIdentity = binding.targetIdentity,
          .generation = binding.generation,
          .phase = phase,
          .pid = 4242,
          .openedAt = "2026-12-18T10:00:00Z",
          .closedAt = "2026-12-18T10:01:00Z",
          .accepted = phase == "INSPECTOR",
          .transcriptSHA256 = transcript,
          .vmStopped = true};
}

// The five inputs of both decisions.
struct GateInputs {
  Json status;
  Json context;
  std::string source;
  std::string profile;
  std::string filesystem;

  Json& report() { return status["report"]; }
  Json& writer() { return report()["consumers"][1]; }
  // Sets one identity text wherever the documents name it.
  void setOperation(const std::string& id) {
    context["key"]["operationId"] = id;
    report()["binding"]["operationId"] = id;
    for (Json& consumer : report()["consumers"]) consumer["operationId"] = id;
    report()["staging"]["path"] = ".morve-append-" + id;
  }
  void setAttempt(const std::string& id) {
    context["key"]["attemptId"] = id;
    report()["binding"]["attemptId"] = id;
    for (Json& consumer : report()["consumers"]) consumer["attemptId"] = id;
  }
  void setGeneration(const std::string& digest) {
    context["target"]["generation"] = digest;
    report()["binding"]["generation"] = digest;
    for (Json& consumer : report()["consumers"]) consumer["generation"] = digest;
  }
  void setCapacity(const Json& value) {
    context["target"]["capacity"] = value;
    report()["binding"]["capacity"] = value;
  }
};

// A cancel confirmed while the writer ran: the writer's own run removed its
// staging, nothing durable, the transport ended.
GateInputs cancelledBeforeCommit() {
  const AppendDispatchBinding binding = gateBinding();
  AppendDispatchReport report;
  report.cancelRequested = true;
  report.binding = binding;
  report.scope = "PHYSICAL";
  report.consumers = {closedConsumer(binding, "INSPECTOR", std::string(64, '1')),
                      closedConsumer(binding, "WRITER", kWriterTranscript)};
  report.staging = {{"cleanup", "PASS_OPERATION_STAGE_REMOVED"},
                    {"cleanupMethod", "SAME_WRITER_MOUNT"},
                    {"cleanupTranscriptSHA256", kWriterTranscript},
                    {"path", std::string(".morve-append-") + kOperation}};
  report.finalResult = "FAILED_PRE_COMMIT";
  const Json context{{"slot", 0},
                     {"key",
                      {{"batchId", kOtherUuid},
                       {"jobId", kOtherUuid},
                       {"attemptId", binding.attemptId},
                       {"operationId", binding.operationId}}},
                     {"target",
                      {{"stableDigest", binding.targetIdentity},
                       {"generation", binding.generation},
                       {"capacity", binding.capacity},
                       {"logicalSector", binding.logicalSector},
                       {"external", true},
                       {"systemOrSource", false},
                       {"transport", "USB"},
                       {"kind", "physical"}}},
                     {"masterHandleId", kOtherUuid},
                     {"freezeDigest", std::string(64, 'f')},
                     {"mode", "append"}};
  return {.status = Json{{"accepted", true}, {"report", toJson(report)}, {"transport", {{"state", "PHASE_RETIRED"}}}},
          .context = context,
          .source = binding.sourceDigest,
          .profile = binding.profileDigest,
          .filesystem = binding.filesystem};
}

enum class Answer { yes, no, binding, closure, otherError };

const char* nameOf(Answer answer) {
  switch (answer) {
    case Answer::yes: return "yes";
    case Answer::no: return "no";
    case Answer::binding: return "binding";
    case Answer::closure: return "closure";
    case Answer::otherError: return "another error";
  }
  return "?";
}

Answer answerOf(const std::function<bool()>& decision) {
  try {
    return decision() ? Answer::yes : Answer::no;
  } catch (const AppendCancelGateError& error) {
    return error.code() == AppendCancelGateErrorCode::binding ? Answer::binding : Answer::closure;
  } catch (const std::exception&) {
    return Answer::otherError;
  }
}

TEST(AppendPrecommitCancelGate, AnswersOnlyForOneOperationCancelledBeforeItsCommit) {
  using A = Answer;
  struct Case {
    const char* what;
    std::function<void(GateInputs&)> change;
    Answer skip;        // skipStagedVerifier
    Answer sameWriter;  // sameWriterCleanupComplete
  };
  const std::vector<Case> cases = {
      {"as built", [](GateInputs&) {}, A::yes, A::yes},
      {"upper-case UUIDs on every side", [](GateInputs& in) {
         in.setOperation("6B1F0E2D-3C4A-4B5C-8D6E-7F8091A2B3C4");
         in.setAttempt("0C1D2E3F-4A5B-4C6D-9E7F-8091A2B3C4D5");
       }, A::yes, A::yes},
      {"ext2 on every side", [](GateInputs& in) {
         in.filesystem = "EXT2";
         in.report()["binding"]["filesystem"] = "EXT2";
       }, A::yes, A::yes},
      {"capacity 0 on both sides", [](GateInputs& in) { in.setCapacity(0); }, A::yes, A::yes},

      // Step 1: a status that was not accepted, whatever it says.
      {"status not accepted", [](GateInputs& in) { in.status["accepted"] = false; }, A::binding, A::binding},
      {"status not accepted, no cancel", [](GateInputs& in) {
         in.status["accepted"] = false;
         in.report()["cancelRequested"] = false;
       }, A::binding, A::binding},
      {"accepted missing", [](GateInputs& in) { in.status.erase("accepted"); }, A::binding, A::binding},
      {"accepted as text", [](GateInputs& in) { in.status["accepted"] = "true"; }, A::binding, A::binding},
      {"report missing", [](GateInputs& in) { in.status.erase("report"); }, A::binding, A::no},
      {"report an array", [](GateInputs& in) { in.status["report"] = Json::array(); }, A::binding, A::no},
      {"status an array", [](GateInputs& in) { in.status = Json::array(); }, A::binding, A::no},
      {"not accepted, staging not claimed", [](GateInputs& in) {
         in.status["accepted"] = false;
         in.report().erase("staging");
       }, A::binding, A::no},

      // Step 2: without a confirmed cancel nothing else is looked at.
      {"no cancel", [](GateInputs& in) { in.report()["cancelRequested"] = false; }, A::no, A::no},
      {"cancel missing", [](GateInputs& in) { in.report().erase("cancelRequested"); }, A::no, A::no},
      {"cancel as text", [](GateInputs& in) { in.report()["cancelRequested"] = "true"; }, A::no, A::no},
      {"no cancel, binding of another operation", [](GateInputs& in) {
         in.report()["cancelRequested"] = false;
         in.report()["binding"]["operationId"] = kOtherUuid;
       }, A::no, A::no},
      {"no cancel, no job context", [](GateInputs& in) {
         in.report()["cancelRequested"] = false;
         in.context = Json::object();
       }, A::no, A::no},

      // Step 3: the documents must be there and the identifiers UUIDs.
      {"report binding missing", [](GateInputs& in) { in.report().erase("binding"); }, A::binding, A::binding},
      {"context key missing", [](GateInputs& in) { in.context.erase("key"); }, A::binding, A::binding},
      {"context target a text", [](GateInputs& in) { in.context["target"] = "physical"; }, A::binding, A::binding},
      {"operation not a UUID", [](GateInputs& in) { in.setOperation("operation-1"); }, A::binding, A::binding},
      {"operation a UUID without hyphens", [](GateInputs& in) {
         in.setOperation("6b1f0e2d3c4a4b5c8d6e7f8091a2b3c4");
       }, A::binding, A::binding},
      {"attempt not a UUID", [](GateInputs& in) { in.setAttempt(""); }, A::binding, A::binding},
      {"attempt missing", [](GateInputs& in) { in.context["key"].erase("attemptId"); }, A::binding, A::binding},
      {"stable digest a number", [](GateInputs& in) { in.context["target"]["stableDigest"] = 7; }, A::binding,
       A::binding},
      {"generation missing", [](GateInputs& in) { in.context["target"].erase("generation"); }, A::binding,
       A::binding},

      // Step 4: digests in lowercase, a pinned file system.
      {"generation upper-case on every side", [](GateInputs& in) { in.setGeneration(std::string(64, 'B')); },
       A::binding, A::binding},
      {"stable digest short on both sides", [](GateInputs& in) {
         in.context["target"]["stableDigest"] = std::string(63, 'a');
         in.report()["binding"]["targetIdentity"] = std::string(63, 'a');
       }, A::binding, A::binding},
      {"source upper-case on both sides", [](GateInputs& in) {
         in.source = std::string(64, 'C');
         in.report()["binding"]["sourceDigest"] = in.source;
       }, A::binding, A::binding},
      {"profile empty on both sides", [](GateInputs& in) {
         in.profile.clear();
         in.report()["binding"]["profileDigest"] = "";
       }, A::binding, A::binding},
      {"file system lower-case on both sides", [](GateInputs& in) {
         in.filesystem = "ext3";
         in.report()["binding"]["filesystem"] = "ext3";
       }, A::binding, A::binding},

      // Step 5: the report's binding is exactly this job's.
      {"binding of another operation", [](GateInputs& in) { in.report()["binding"]["operationId"] = kOtherUuid; },
       A::binding, A::binding},
      {"binding of another attempt", [](GateInputs& in) { in.report()["binding"]["attemptId"] = kOtherUuid; },
       A::binding, A::binding},
      {"binding of another target", [](GateInputs& in) {
         in.report()["binding"]["targetIdentity"] = std::string(64, '9');
       }, A::binding, A::binding},
      {"binding of another generation", [](GateInputs& in) {
         in.report()["binding"]["generation"] = std::string(64, '9');
       }, A::binding, A::binding},
      {"binding of another capacity", [](GateInputs& in) { in.report()["binding"]["capacity"] = 1; }, A::binding,
       A::binding},
      {"binding of another sector size", [](GateInputs& in) { in.report()["binding"]["logicalSector"] = 4096; },
       A::binding, A::binding},
      {"binding of another source", [](GateInputs& in) { in.source = std::string(64, '9'); }, A::binding,
       A::binding},
      {"binding of another profile", [](GateInputs& in) { in.profile = std::string(64, '9'); }, A::binding,
       A::binding},
      {"binding of another file system", [](GateInputs& in) { in.filesystem = "EXT2"; }, A::binding, A::binding},
      {"capacity as text on both sides", [](GateInputs& in) { in.setCapacity("67108864"); }, A::binding,
       A::binding},
      {"capacity negative on both sides", [](GateInputs& in) { in.setCapacity(-1); }, A::binding, A::binding},
      {"capacity 1.5 on both sides", [](GateInputs& in) { in.setCapacity(1.5); }, A::binding, A::binding},
      {"capacity a Boolean on both sides", [](GateInputs& in) { in.setCapacity(true); }, A::binding, A::binding},
      {"capacity missing on both sides", [](GateInputs& in) {
         in.context["target"].erase("capacity");
         in.report()["binding"].erase("capacity");
       }, A::binding, A::binding},
      {"sector missing from the job", [](GateInputs& in) { in.context["target"].erase("logicalSector"); },
       A::binding, A::binding},

      // Step 6: only before the commit with nothing durable.
      {"commit durable", [](GateInputs& in) { in.report()["commitState"] = "COMMIT_DURABLE"; }, A::no, A::no},
      {"commit uncertain", [](GateInputs& in) { in.report()["commitState"] = "UNCERTAIN_COMMIT"; }, A::no, A::no},
      {"commit state missing", [](GateInputs& in) { in.report().erase("commitState"); }, A::no, A::no},
      {"durability true", [](GateInputs& in) { in.report()["durability"] = true; }, A::no, A::no},
      {"durability missing", [](GateInputs& in) { in.report().erase("durability"); }, A::no, A::no},
      {"durability as text", [](GateInputs& in) { in.report()["durability"] = "false"; }, A::no, A::no},
      {"commit durable, transport still waiting", [](GateInputs& in) {
         in.report()["commitState"] = "COMMIT_DURABLE";
         in.status["transport"]["state"] = "AWAITING_SIGNED_CONSUMER";
       }, A::no, A::no},

      // Step 7: the transport ended and the writer is proven closed.
      {"transport failed", [](GateInputs& in) { in.status["transport"]["state"] = "TRANSPORT_FAILED"; }, A::yes,
       A::yes},
      {"phase failed", [](GateInputs& in) { in.status["transport"]["state"] = "PHASE_FAILED"; }, A::yes, A::yes},
      {"transport awaiting its consumer", [](GateInputs& in) {
         in.status["transport"]["state"] = "AWAITING_SIGNED_CONSUMER";
       }, A::closure, A::closure},
      {"transport state lower-case", [](GateInputs& in) { in.status["transport"]["state"] = "phase_retired"; },
       A::closure, A::closure},
      {"transport without a state", [](GateInputs& in) { in.status["transport"] = Json::object(); }, A::closure,
       A::closure},
      {"no transport", [](GateInputs& in) { in.status.erase("transport"); }, A::closure, A::closure},
      {"transport with a value not a text", [](GateInputs& in) { in.status["transport"]["port"] = 5; }, A::closure,
       A::closure},
      {"consumers not a list", [](GateInputs& in) { in.report()["consumers"] = Json::object(); }, A::closure,
       A::closure},
      {"consumers missing", [](GateInputs& in) { in.report().erase("consumers"); }, A::closure, A::closure},
      {"a consumer not an object", [](GateInputs& in) { in.report()["consumers"][0] = "INSPECTOR"; }, A::closure,
       A::closure},
      {"no writer", [](GateInputs& in) { in.report()["consumers"].erase(1); }, A::closure, A::closure},
      {"no consumer at all", [](GateInputs& in) { in.report()["consumers"] = Json::array(); }, A::closure,
       A::closure},
      {"writer of another operation", [](GateInputs& in) { in.writer()["operationId"] = kOtherUuid; }, A::closure,
       A::closure},
      {"writer of another attempt", [](GateInputs& in) { in.writer()["attemptId"] = kOtherUuid; }, A::closure,
       A::closure},
      {"writer of another target", [](GateInputs& in) { in.writer()["targetIdentity"] = std::string(64, '9'); },
       A::closure, A::closure},
      {"writer of another generation", [](GateInputs& in) { in.writer()["generation"] = std::string(64, '9'); },
       A::closure, A::closure},
      {"writer not closed", [](GateInputs& in) { in.writer().erase("closedAt"); }, A::closure, A::closure},
      {"writer closed at an empty time", [](GateInputs& in) { in.writer()["closedAt"] = ""; }, A::closure,
       A::closure},
      {"writer machine not stopped", [](GateInputs& in) { in.writer()["vmStopped"] = false; }, A::closure,
       A::closure},
      {"writer machine stop as text", [](GateInputs& in) { in.writer()["vmStopped"] = "true"; }, A::closure,
       A::closure},
      {"two writers, the last one not stopped", [](GateInputs& in) {
         Json second = in.writer();
         second["vmStopped"] = false;
         in.report()["consumers"].push_back(second);
       }, A::closure, A::closure},
      {"two writers, only the last one stopped", [](GateInputs& in) {
         Json second = in.writer();
         in.writer()["vmStopped"] = false;
         in.report()["consumers"].push_back(second);
       }, A::yes, A::no},

      // The same writer's removal: only the writer's own proof of its own staging.
      {"a verifier after the writer", [](GateInputs& in) {
         Json verifier = in.writer();
         verifier["phase"] = "VERIFIER";
         in.report()["consumers"].push_back(verifier);
       }, A::yes, A::no},
      {"staging missing", [](GateInputs& in) { in.report().erase("staging"); }, A::yes, A::no},
      {"staging with a value not a text", [](GateInputs& in) { in.report()["staging"]["bytes"] = 0; }, A::yes,
       A::no},
      {"staging still to be removed", [](GateInputs& in) { in.report()["staging"]["cleanup"] = "PENDING"; }, A::yes,
       A::no},
      {"staging removed by the cleanup phase", [](GateInputs& in) {
         in.report()["staging"]["cleanupMethod"] = "CLEANUP_PHASE";
       }, A::yes, A::no},
      {"removal without its transcript digest", [](GateInputs& in) {
         in.report()["staging"].erase("cleanupTranscriptSHA256");
       }, A::yes, A::no},
      {"removal digest upper-case on both sides", [](GateInputs& in) {
         in.report()["staging"]["cleanupTranscriptSHA256"] = std::string(64, 'E');
         in.writer()["transcriptSHA256"] = std::string(64, 'E');
       }, A::yes, A::no},
      {"removal digest of another transcript", [](GateInputs& in) {
         in.writer()["transcriptSHA256"] = std::string(64, '9');
       }, A::yes, A::no},
      {"writer without a transcript digest", [](GateInputs& in) { in.writer().erase("transcriptSHA256"); }, A::yes,
       A::no},
      {"staging of another operation", [](GateInputs& in) {
         in.report()["staging"]["path"] = std::string(".morve-append-") + kOtherUuid;
       }, A::yes, A::no},
      {"staging named without its prefix", [](GateInputs& in) { in.report()["staging"]["path"] = kOperation; },
       A::yes, A::no},
      {"staging missing, cancel refused for closure", [](GateInputs& in) {
         in.report().erase("staging");
         in.status["transport"]["state"] = "AWAITING_SIGNED_CONSUMER";
       }, A::closure, A::no},
  };
  for (const Case& c : cases) {
    GateInputs in = cancelledBeforeCommit();
    c.change(in);
    const Answer skip = answerOf([&] {
      return AppendPrecommitCancelGate::skipStagedVerifier(in.status, in.context, in.source, in.profile,
                                                           in.filesystem);
    });
    const Answer sameWriter = answerOf([&] {
      return AppendPrecommitCancelGate::sameWriterCleanupComplete(in.status, in.context, in.source, in.profile,
                                                                  in.filesystem);
    });
    EXPECT_EQ(nameOf(skip), std::string(nameOf(c.skip))) << c.what << ": skipStagedVerifier";
    EXPECT_EQ(nameOf(sameWriter), std::string(nameOf(c.sameWriter))) << c.what << ": sameWriterCleanupComplete";
  }
}

TEST(AppendProfileTable, NamesTheFileSystemOfEachRowAndRefusesEveryOtherPair) {
  struct Case {
    std::string id;
    std::string digest;
    const char* fileSystem;  // nullptr: refused
  };
  std::string upperExt3(kProfile7FeatureDigest);
  for (char& c : upperExt3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ext3Id(kProfile7FeatureID);
  const std::string ext3Digest(kProfile7FeatureDigest);
  const std::string ext2Id(kProfileExt2SingleMediaID);
  const std::string ext2Digest(kProfileExt2SingleMediaDigest);
  const std::vector<Case> cases = {
      {ext3Id, ext3Digest, "EXT3"},
      {ext2Id, ext2Digest, "EXT2"},
      {ext3Id, ext2Digest, nullptr},
      {ext2Id, ext3Digest, nullptr},
      {ext3Id, upperExt3, nullptr},
      {ext3Id, ext3Digest.substr(1), nullptr},
      {ext3Id, ext3Digest + "0", nullptr},
      {ext3Id, "", nullptr},
      {"", ext3Digest, nullptr},
      {"PROFILE_UNKNOWN", ext3Digest, nullptr},
      {"profile_7_feature", ext3Digest, nullptr},
      {ext3Id + " ", ext3Digest, nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\", digest \"" + c.digest + "\"");
    if (c.fileSystem != nullptr) {
      EXPECT_EQ(AppendPrecommitCancelGate::filesystem(c.id, c.digest), c.fileSystem);
      EXPECT_EQ(AppendDispatchBinding::filesystemOf(c.id, c.digest), c.fileSystem);
      continue;
    }
    try {
      (void)AppendPrecommitCancelGate::filesystem(c.id, c.digest);
      ADD_FAILURE() << "accepted";
    } catch (const AppendCancelGateError& error) {
      EXPECT_EQ(error.code(), AppendCancelGateErrorCode::binding);
    }
  }
}

}  // namespace
}  // namespace morve
