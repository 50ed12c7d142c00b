// The workspace's requests to the preparation runner written byte for byte
// as the workspace has always sent them and read back as written, the lines
// that are no request refused with the runner's reason, and the replies
// read back as the runner writes them.
#include "core/protocol/runner_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

// Two different serials of 64 characters, the length of a SHA-256 digest in hex. The parentheses
// matter: braces would build a string of two characters from the 64 and the letter.
const std::string kSerialA(64, 'a');
const std::string kSerialB(64, 'b');

// Returned by value, so a caller can change its copy, as requestCases does when it adds the start
// intent. Without that change the intent is unset and its key must be missing from the line.
RequestEnvelope envelope() {
  return {.requestId = "7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60",
          .selectionGeneration = 12,
          .selectionIdentity = "sdb:" + kSerialA,
          .startIntent = std::nullopt};
}

// The snapshot's one target has an operation UUID but no identity. The start line must still carry
// it as given, because a snapshot is written back from the document it was read from and not from
// the targets recognised in it.
JobSpec morvSpec() {
  return {.operation = "MORV",
          .execution = "Parallel",
          .filesystem = "EXT3",
          .volumeLabelHex = "4645415455524531",
          .targets = {kSerialA, kSerialB},
          .guiCooperativeActivation = true,
          .targetSnapshot = TargetSnapshot::readLenient(
              Json{{"targets", Json::array({{{"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"}}})}})};
}

// The requestId here belongs to the confirmation and is repeated inside the binding. It differs
// from the id in envelope(), so a reader that mixed up the nested id and the outer one would be
// caught.
ConfirmationReply someDecision() {
  return {.schema = "morve_destructive_confirmation_decision_v1",
          .requestId = "REQUEST",
          .requestDigest = std::string(64, '1'),
          .canonicalBinding = "e30=",
          .binding = Json{{"operation", "MORV"}, {"requestId", "REQUEST"}},
          .decision = "CONFIRM"};
}

// The name does two jobs: it labels a failure, and it is the exact action word expected from
// actionName and accepted by kindOfAction. Renaming an entry for readability would break both
// checks.
struct RequestCase {
  const char* name;
  Request request;
  // The line as the workspace composed it by hand.
  std::string line;
};

// Members are written in alphabetical order, so this helper fits requests whose own keys sort
// between "action" and "requestId". Folder's "path" does, and can be passed in after the action
// word. Exclude's "sourceId" sorts after "selectionIdentity", so that line is spelled out in full,
// as are the other lines with late keys.
std::string withEnvelope(const std::string& members) {
  return "{\"action\":" + members +
         ",\"requestId\":\"7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60\",\"selectionGeneration\":12,"
         "\"selectionIdentity\":\"sdb:" +
         kSerialA + "\"}\n";
}

std::vector<RequestCase> requestCases() {
  RequestEnvelope started = envelope();
  started.startIntent = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
  const std::string label = "\"volumeLabelHex\":\"4645415455524531\"";
  // The lines are typed out rather than produced by the JSON library, so a changed key, order or
  // number format shows up as a difference. A start holds its targets as plain serials but writes
  // each as an object with a serialSHA256 member. Close is given an empty envelope, and its line
  // shows that unset envelope members are left out rather than written as null.
  return {
      {"start",
       {started, Start{morvSpec()}},
       "{\"action\":\"start\",\"requestId\":\"7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60\",\"selectionGeneration\":12,"
       "\"selectionIdentity\":\"sdb:" +
           kSerialA +
           "\",\"spec\":{\"execution\":\"Parallel\",\"filesystem\":\"EXT3\",\"guiCooperativeActivation\":true,"
           "\"operation\":\"MORV\",\"targetSnapshot\":{\"targets\":[{\"operationUUID\":"
           "\"5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50\"}]},\"targets\":[{\"serialSHA256\":\"" +
           kSerialA + "\"},{\"serialSHA256\":\"" + kSerialB + "\"}]," + label +
           "},\"startIntent\":\"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9\"}\n"},
      {"confirmation",
       {envelope(), Confirmation{someDecision()}},
       "{\"action\":\"confirmation\",\"reply\":{\"binding\":{\"operation\":\"MORV\",\"requestId\":\"REQUEST\"},"
       "\"canonicalBinding\":\"e30=\",\"decision\":\"CONFIRM\",\"requestDigest\":\"" +
           std::string(64, '1') +
           "\",\"requestId\":\"REQUEST\",\"schema\":\"morve_destructive_confirmation_decision_v1\"},"
           "\"requestId\":\"7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60\",\"selectionGeneration\":12,"
           "\"selectionIdentity\":\"sdb:" +
           kSerialA + "\"}\n"},
      {"cancel", {envelope(), Cancel{}}, withEnvelope("\"cancel\"")},
      {"cancelTarget",
       {envelope(), CancelTarget{{{"attemptId", "A1"}, {"jobId", "J1"}}}},
       withEnvelope("\"cancelTarget\",\"key\":{\"attemptId\":\"A1\",\"jobId\":\"J1\"}")},
      {"status", {envelope(), Status{}}, withEnvelope("\"status\"")},
      {"folder", {envelope(), Folder{"/media/DCP/Feature_FTR"}},
       withEnvelope("\"folder\",\"path\":\"/media/DCP/Feature_FTR\"")},
      {"exclude",
       {envelope(), Exclude{"SOURCE-1"}},
       "{\"action\":\"exclude\",\"requestId\":\"7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60\",\"selectionGeneration\":12,"
       "\"selectionIdentity\":\"sdb:" +
           kSerialA + "\",\"sourceId\":\"SOURCE-1\"}\n"},
      {"refreshSources", {envelope(), RefreshSources{}}, withEnvelope("\"refreshSources\"")},
      {"media", {envelope(), Media{}}, withEnvelope("\"media\"")},
      {"ext",
       {envelope(), Ext{Json{{"wholeDisk", "sdd"}}, {kSerialA}}},
       "{\"action\":\"ext\",\"observation\":{\"wholeDisk\":\"sdd\"},\"requestId\":"
       "\"7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60\",\"selectionGeneration\":12,\"selectionIdentity\":\"sdb:" +
           kSerialA + "\",\"targetSerials\":[\"" + kSerialA + "\"]}\n"},
      {"prepare", {envelope(), Prepare{}}, withEnvelope("\"prepare\"")},
      {"identityFailure",
       {envelope(), IdentityFailure{"target", "SERIAL_MISSING", "EXT2"}},
       "{\"action\":\"identityFailure\",\"filesystem\":\"EXT2\",\"reason\":\"SERIAL_MISSING\",\"requestId\":"
       "\"7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60\",\"role\":\"target\",\"selectionGeneration\":12,"
       "\"selectionIdentity\":\"sdb:" +
           kSerialA + "\"}\n"},
      {"close", {RequestEnvelope{}, Close{}}, "{\"action\":\"close\"}\n"},
      {"recheckStop", {envelope(), RecheckStop{}}, withEnvelope("\"recheckStop\"")},
  };
}

// Each entry is checked in both directions: the action word to and from its kind, the request to
// its line, and the line back to an equal request. One direction alone would miss a member that is
// written but not read.
TEST(RunnerRequests, EachKindIsTheWorkspacesLineAndReadsBackAsWritten) {
  const std::vector<RequestCase> cases = requestCases();
  // The count ties the table to the variant: a new alternative in RequestBody fails here until a
  // case is added for it. It is an ASSERT because the loop would otherwise run on and report a
  // table that is known to be incomplete.
  ASSERT_EQ(cases.size(), std::variant_size_v<RequestBody>) << "every kind has its line";
  for (const RequestCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(actionName(entry.request.kind()), entry.name);
    EXPECT_EQ(kindOfAction(entry.name), entry.request.kind());
    EXPECT_EQ(requestLine(entry.request), entry.line);
    // The reader takes the line without its newline. The view points into entry.line, which lives
    // in cases for the whole loop, so nothing is copied and nothing dangles.
    const RequestRead read = readRequest(std::string_view(entry.line).substr(0, entry.line.size() - 1));
    // The request is dereferenced on the next line, so the test must stop here if there is none;
    // the refusal then says why.
    ASSERT_TRUE(read.request) << read.refusal;
    EXPECT_EQ(*read.request, entry.request);
    EXPECT_TRUE(read.refusal.empty());
  }
}

// What the workspace composed by hand for the same requests, as JSON: the
// same line, whatever order the members were given in.
TEST(RunnerRequests, TheLineIsTheSameAsTheWorkspacesHandMadeObject) {
  // The JSON object sorts its keys, so dump gives the same text whatever order the members were
  // added in. That makes it a second source for the expected line, independent of the typed one in
  // requestCases.
  const Json probe{{"action", "status"},
                   {"requestId", "7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60"},
                   {"selectionGeneration", 12},
                   {"selectionIdentity", "sdb:" + kSerialA}};
  EXPECT_EQ(requestLine({envelope(), Status{}}), probe.dump() + "\n");
  // The members are deliberately unsorted here, and more are added to start afterwards. The empty
  // label and the false flag must still be written: an empty or false value is not the same as an
  // unset one.
  Json spec{{"operation", "APPEND"},
            {"execution", "Serial"},
            {"filesystem", "EXT2"},
            {"volumeLabelHex", ""},
            {"targets", Json::array({{{"serialSHA256", kSerialA}}})},
            {"guiCooperativeActivation", false}};
  Json start{{"action", "start"}, {"spec", spec}};
  start["requestId"] = "R";
  start["selectionGeneration"] = 3;
  start["selectionIdentity"] = "";
  start["startIntent"] = "I";
  // The typed twin of spec above. Its targetSnapshot is unset and spec has no such key, so the two
  // lines agree only if an unset snapshot is left out.
  const JobSpec typed{.operation = "APPEND",
                      .execution = "Serial",
                      .filesystem = "EXT2",
                      .volumeLabelHex = "",
                      .targets = {kSerialA},
                      .guiCooperativeActivation = false,
                      .targetSnapshot = std::nullopt};
  // The inner braces fill the envelope in field order: request id, generation, selection identity,
  // start intent. The empty selection identity is a set value, so its key is written with an empty
  // text.
  EXPECT_EQ(requestLine({{"R", 3, "", "I"}, Start{typed}}), start.dump() + "\n");
}

// A refusal carries more than its reason. The envelope holds those members that could be read, and
// kind is set once the action word is known, even when the rest of the request is out of form.
struct RefusedCase {
  const char* name;
  std::string line;
  std::string_view refusal;
  RequestEnvelope envelope;
  std::optional<RequestKind> kind;
};

// The round trips alone would still pass if both directions changed together, for instance to
// "serial". The literal comparisons below them pin the words that cross the wire.
TEST(RunnerRequests, TheJobsKindAndExecutionAreTheirWireWordsOnly) {
  for (const JobOperation operation : {JobOperation::morv, JobOperation::append}) {
    EXPECT_EQ(operationNamed(operationText(operation)), operation);
  }
  for (const JobExecution execution : {JobExecution::serial, JobExecution::parallel}) {
    EXPECT_EQ(executionNamed(executionText(execution)), execution);
  }
  EXPECT_EQ(operationText(JobOperation::morv), "MORV");
  EXPECT_EQ(operationText(JobOperation::append), "APPEND");
  EXPECT_EQ(executionText(JobExecution::serial), "Serial");
  EXPECT_EQ(executionText(JobExecution::parallel), "Parallel");
  // Matching is by exact case, and the two vocabularies differ in style: operations are all
  // capitals, executions have one capital. "Append" and "PARALLEL" are therefore both refused, as
  // is an empty text.
  for (const std::string_view other : {"morv", "Append", "COPY", ""}) EXPECT_FALSE(operationNamed(other)) << other;
  for (const std::string_view other : {"serial", "parallel", "PARALLEL", ""}) EXPECT_FALSE(executionNamed(other)) << other;
}

TEST(RunnerRequests, TheTargetSnapshotCrossesAsItCameAndOneOutOfFormIsTheJobsToRefuse) {
  // The first target is complete. The second has a text where its identity object should be, so it
  // names no disk and must disappear from the typed targets while staying in the document that is
  // written back.
  const Json document{{"takenAt", 12.5},
                      {"targets", Json::array({{{"identity", {{"wholeBSD", "sdb"}, {"serialSHA256", kSerialA},
                                                              {"mediaRegistryID", 7}}},
                                                {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"},
                                                {"label", "Stick"}},
                                               {{"identity", "none"}}})}};
  JobSpec spec = morvSpec();
  spec.targetSnapshot = TargetSnapshot::readLenient(document);
  EXPECT_EQ(spec.toJson()["targetSnapshot"], document) << "written back whole";
  const std::optional<JobSpec> read = JobSpec::read(spec.toJson());
  // Both levels of optional are checked before the lines below reach through them: the job itself,
  // then the snapshot inside it.
  ASSERT_TRUE(read && read->targetSnapshot);
  ASSERT_TRUE(read->targetSnapshot->wellFormed);
  ASSERT_EQ(read->targetSnapshot->targets.size(), 1u) << "a target naming no disk is left out";
  // The nested identity is flattened into the record, and "wholeBSD" becomes wholeDisk. The outer
  // parentheses keep the macro from splitting the initializer at its commas.
  EXPECT_EQ(read->targetSnapshot->targets[0],
            (SnapshotTarget{.wholeDisk = "sdb", .serialSHA256 = kSerialA, .mediaRegistryID = 7,
                            .operationUUID = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50", .label = "Stick"}));
  // A text, a "targets" that is no list, and an object without "targets". In each case the job
  // still reads, with wellFormed false and no targets, and the document goes back out unchanged.
  // Whoever uses a job must therefore look at wellFormed: an empty target list alone does not tell
  // a bad snapshot from one whose targets name no disk.
  for (const Json& malformed : {Json("snapshot"), Json{{"targets", Json::object()}}, Json::object()}) {
    Json line = spec.toJson();
    line["targetSnapshot"] = malformed;
    const std::optional<JobSpec> lenient = JobSpec::read(line);
    ASSERT_TRUE(lenient && lenient->targetSnapshot) << malformed;
    EXPECT_FALSE(lenient->targetSnapshot->wellFormed) << malformed;
    EXPECT_TRUE(lenient->targetSnapshot->targets.empty()) << malformed;
    EXPECT_EQ(lenient->toJson()["targetSnapshot"], malformed);
  }
}

TEST(RunnerRequests, ALineThatIsNoRequestIsRefusedWithItsReason) {
  // What remains of the envelope when the id and the generation were readable but the request was
  // refused.
  const RequestEnvelope named{.requestId = "N",
                              .selectionGeneration = 4,
                              .selectionIdentity = std::nullopt,
                              .startIntent = std::nullopt};
  // Used where the line gave no generation, and also where it gave 4.5: a fraction is dropped as
  // out of form, not rounded to 4.
  const RequestEnvelope onlyId{"N", std::nullopt, std::nullopt, std::nullopt};
  // The reason depends on how far the reading got. An action that is missing or no text makes the
  // line invalid, while a text that names no action makes it unavailable; "Status" falls in the
  // second group because case matters. After that, any bad member makes the request invalid. One
  // bad envelope member does not take the others with it: with a requestId of 7 and a generation
  // of 4, the id stays unset and the 4 is kept.
  const std::vector<RefusedCase> cases = {
      {"not JSON", "{\"action\":", kRequestInvalid, {}, std::nullopt},
      {"not an object", "[\"status\"]", kRequestInvalid, {}, std::nullopt},
      {"no action", "{\"requestId\":\"N\",\"selectionGeneration\":4}", kRequestInvalid, named, std::nullopt},
      {"an action that is no text", "{\"action\":7,\"requestId\":\"N\"}", kRequestInvalid, onlyId, std::nullopt},
      {"an unknown action", "{\"action\":\"defragment\",\"requestId\":\"N\",\"selectionGeneration\":4}",
       kActionUnavailable, named, std::nullopt},
      {"an action in another case", "{\"action\":\"Status\"}", kActionUnavailable, {}, std::nullopt},
      {"a request id that is no text", "{\"action\":\"status\",\"requestId\":7,\"selectionGeneration\":4}",
       kRequestInvalid, {std::nullopt, 4, std::nullopt, std::nullopt}, RequestKind::status},
      {"a generation with a fraction", "{\"action\":\"status\",\"requestId\":\"N\",\"selectionGeneration\":4.5}",
       kRequestInvalid, onlyId, RequestKind::status},
      {"a selection identity that is no text", "{\"action\":\"media\",\"selectionIdentity\":[]}", kRequestInvalid,
       {}, RequestKind::media},
      {"a folder without its path", "{\"action\":\"folder\",\"requestId\":\"N\"}", kRequestInvalid, onlyId,
       RequestKind::folder},
      {"a path that is no text", "{\"action\":\"folder\",\"path\":null}", kRequestInvalid, {}, RequestKind::folder},
      {"an exclude without its source", "{\"action\":\"exclude\"}", kRequestInvalid, {}, RequestKind::exclude},
      {"a start without its job", "{\"action\":\"start\"}", kRequestInvalid, {}, RequestKind::start},
      {"a job that is no object", "{\"action\":\"start\",\"spec\":\"MORV\"}", kRequestInvalid, {},
       RequestKind::start},
      {"a job without its operation", "{\"action\":\"start\",\"spec\":{\"targets\":[]}}", kRequestInvalid, {},
       RequestKind::start},
      {"a target without its serial", "{\"action\":\"start\",\"spec\":{\"operation\":\"MORV\",\"targets\":[{}]}}",
       kRequestInvalid, {}, RequestKind::start},
      {"a label that is no text",
       "{\"action\":\"start\",\"spec\":{\"operation\":\"MORV\",\"targets\":[],\"volumeLabelHex\":4}}",
       kRequestInvalid, {}, RequestKind::start},
      {"a confirmation without its answer", "{\"action\":\"confirmation\"}", kRequestInvalid, {},
       RequestKind::confirmation},
      {"an answer without its decision",
       "{\"action\":\"confirmation\",\"reply\":{\"schema\":\"s\",\"requestId\":\"r\",\"requestDigest\":\"d\","
       "\"canonicalBinding\":\"c\",\"binding\":{}}}",
       kRequestInvalid, {}, RequestKind::confirmation},
      {"an answer whose binding is no object",
       "{\"action\":\"confirmation\",\"reply\":{\"schema\":\"s\",\"requestId\":\"r\",\"requestDigest\":\"d\","
       "\"canonicalBinding\":\"c\",\"binding\":\"b\",\"decision\":\"CONFIRM\"}}",
       kRequestInvalid, {}, RequestKind::confirmation},
      {"a target cancel without its key", "{\"action\":\"cancelTarget\"}", kRequestInvalid, {},
       RequestKind::cancelTarget},
      {"a key that holds no text", "{\"action\":\"cancelTarget\",\"key\":{\"jobId\":1}}", kRequestInvalid, {},
       RequestKind::cancelTarget},
      {"a source disk without its record", "{\"action\":\"ext\",\"targetSerials\":[]}", kRequestInvalid, {},
       RequestKind::ext},
      {"target serials that are no texts", "{\"action\":\"ext\",\"observation\":{},\"targetSerials\":[7]}",
       kRequestInvalid, {}, RequestKind::ext},
      {"a notice without its role", "{\"action\":\"identityFailure\",\"reason\":\"r\",\"filesystem\":\"EXT2\"}",
       kRequestInvalid, {}, RequestKind::identityFailure},
  };
  // The whole result is compared for each line, not just the refusal, because the envelope lets an
  // answer name the request it refuses and the kind says which action it was.
  for (const RefusedCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    const RequestRead read = readRequest(std::string_view(entry.line));
    EXPECT_FALSE(read.request);
    EXPECT_EQ(read.refusal, entry.refusal);
    EXPECT_EQ(read.envelope, entry.envelope);
    EXPECT_EQ(read.kind, entry.kind);
  }
}

// Members the request does not know are left aside; a null start intent
// outside a start is still out of form.
TEST(RunnerRequests, MembersOfOtherKeysAreIgnored) {
  // This line has none of the envelope's members, and the request is still read: each of them may
  // be absent, but none may be present in the wrong type.
  const RequestRead read = readRequest(std::string_view("{\"action\":\"media\",\"comment\":[1,2]}"));
  ASSERT_TRUE(read.request);
  EXPECT_EQ(read.request->kind(), RequestKind::media);
  // Unknown members are not kept: the "comment" list is gone when the request is written again.
  // That differs from a target snapshot, which is written back whole.
  EXPECT_EQ(requestLine(*read.request), "{\"action\":\"media\"}\n");
  EXPECT_FALSE(readRequest(std::string_view("{\"action\":\"media\",\"startIntent\":null}")).request);
}

// A running row with all ten binding members. The recovery flag, cancelPending and the diagnostic
// are left at their defaults, which the written form in ATargetRowIsTheRunnersRow expects as
// false, false and an empty text. Changing a default, or a value here, changes the expectations of
// most reply tests below.
TargetRow someRow() {
  TargetRow row;
  row.binding = {{"providerEpoch", "B"},     {"batchId", "B"},          {"batchDigest", "D"},
                 {"jobId", "J"},             {"attemptId", "A"},        {"operationId", "O"},
                 {"targetStableDigest", "S"}, {"targetGeneration", "G"}, {"sourceGeneration", "D"},
                 {"filesystemIntent", "EXT3"}};
  row.serialSHA256 = kSerialA;
  row.sequence = 2;
  row.phase = "Copying";
  row.state = "RUNNING";
  row.canCancel = true;
  row.completedBytes = 1024;
  row.totalBytes = 4096;
  return row;
}

TEST(RunnerReplies, EachReplyReadsBackAsTheRunnerWroteIt) {
  // The refusal takes the request id and the generation from the request's envelope, so the sender
  // can match the answer to its question. preOperationClosed is set afterwards and is no part of
  // that copy.
  ReplyEnvelope refused = ReplyEnvelope::refusedFor(envelope(), "SOURCE_TARGET_SEPARATION");
  refused.preOperationClosed = true;
  EXPECT_EQ(refused.toJson(), (Json{{"accepted", false},
                                    {"diagnostic", "SOURCE_TARGET_SEPARATION"},
                                    {"preOperationClosed", true},
                                    {"requestId", "7D3F0A52-9C1B-4E2A-8F6D-1B2C3D4E5F60"},
                                    {"selectionGeneration", 12}}))
      << "the selection identity and the start intent are the request's, never the reply's";
  EXPECT_EQ(ReplyEnvelope::read(refused.toJson()), refused);
  // With nothing known about the request, the reply still tells whether it was accepted; that is
  // its one member.
  EXPECT_EQ(ReplyEnvelope::acceptedFor({}).toJson(), (Json{{"accepted", true}}));

  SourcesReply sources;
  sources.envelope = ReplyEnvelope::acceptedFor(envelope());
  sources.rows = {{"S1", "Feature_FTR"}};
  // A row is typed as an id and a name, but an item has further members, such as the provider
  // here, which must come back too.
  sources.items = Json::array({{{"id", "S1"}, {"name", "Feature_FTR"}, {"provider", "FolderSource"}}});
  sources.sourcePhysicalSerials = {kSerialB};
  EXPECT_EQ(SourcesReply::read(sources.toJson()), sources);
  EXPECT_EQ(sources.toJson()["rows"], (Json::array({{{"id", "S1"}, {"name", "Feature_FTR"}}})));

  MediaReply media;
  media.envelope = ReplyEnvelope::acceptedFor(envelope());
  // 8000000000 is above 4294967295, the largest 32-bit count, so a reader that narrowed the size
  // would not give back an equal reply.
  media.media = Json::array({{{"wholeDisk", "sdb"}, {"bytes", 8000000000ULL}}});
  EXPECT_EQ(MediaReply::read(media.toJson()), media);

  OperationScope scope;
  scope.workspaceOperationId = "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b";
  scope.targetSerials = {kSerialA, kSerialB};
  scope.operation = "MORV";
  scope.execution = "Parallel";
  scope.filesystem = "EXT3";
  scope.selectionGeneration = 12;
  scope.startIntent = "I";
  JobStatus status;
  // The live state is built from a phase id, not from text, so a phase that does not exist cannot
  // be set by a misspelling.
  status.live = LiveState::inPhase(runner_phase::Id::copying);
  status.live.targets = {someRow()};
  status.live.completedBytes = 1024;
  status.live.totalBytes = 4096;
  status.live.waiting = "the copy has not moved for 30 s; it is stopped after 120 s";
  // The same wait as the sentence above, but as values: 30 seconds gone of the 120 allowed. A
  // reader can use these without taking the sentence apart, so the two have to be kept in
  // agreement by whoever writes them.
  status.live.wait = LiveWait{.kind = "COPY_STALLED", .waitedSeconds = 30, .limitSeconds = 120};
  status.live.activation = Json{{"requestId", "REQUEST"}};
  status.active = "/session/operation-0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b";
  JobResult result;
  result.result = "FAILED";
  result.recoveryPending = true;
  result.operation = "MORV";
  result.diagnostic = "MORV_TARGET_FAILED";
  result.errorDiagnostics = Json{{"code", "MORV_TARGET_FAILED"}};
  result.targets = {someRow()};
  result.morvReport = Json{{"schema", "morve_presented_batch_v1"}};
  result.notes.stopVerification = "CONFIRMED";
  // Members that have no typed field are held here. They are written beside the typed ones, at the
  // top level of the result, and not under a key called "others".
  result.others = {{"batchNote", "kept"}};
  status.result = result;
  // The reply is put together from the request's envelope, the scope of the operation and the
  // job's status. Reading its JSON back must give an equal record, nested rows, notes and untyped
  // members included.
  const JobReply job = JobReply::of(envelope(), scope, status);
  EXPECT_EQ(JobReply::read(job.toJson()), job);
  const Json line = job.toJson();
  EXPECT_EQ(line["result"]["stopVerification"], "CONFIRMED") << "a note is written under its key";
  EXPECT_EQ(line["result"]["batchNote"], "kept") << "the members it does not type are kept";
  EXPECT_EQ(line["live"]["targets"][0]["jobId"], "J") << "the row's binding lies beside its other members";
  EXPECT_EQ(line["live"]["wait"], (Json{{"kind", "COPY_STALLED"}, {"waitedSeconds", 30}, {"limitSeconds", 120}}))
      << "the wait told apart, beside its sentence";
  // No report path was set on the row, and an unset member leaves no key. The envelope passed to
  // JobReply::of does have a selection identity, and the line after this checks that it does not
  // leak into the scope.
  EXPECT_FALSE(line["live"]["targets"][0].contains("reportPath"));
  EXPECT_FALSE(line["operationScope"].contains("selectionIdentity"));
}

// The rows and the result as the runner wrote them before they were
// records: the same members, the same values.
TEST(RunnerReplies, ATargetRowIsTheRunnersRow) {
  // The members are listed by group rather than by name, which does not matter since the object
  // sorts them. cancelledBeforeStart is missing here, so a row that was not cancelled before its
  // start must not write the flag.
  const Json written{{"attemptId", "A"},
                     {"batchDigest", "D"},
                     {"batchId", "B"},
                     {"filesystemIntent", "EXT3"},
                     {"jobId", "J"},
                     {"operationId", "O"},
                     {"providerEpoch", "B"},
                     {"sourceGeneration", "D"},
                     {"targetGeneration", "G"},
                     {"targetStableDigest", "S"},
                     {"serialSHA256", kSerialA},
                     {"sequence", 2},
                     {"phase", "Copying"},
                     {"state", "RUNNING"},
                     {"resourceRecoveryComplete", false},
                     {"canCancel", true},
                     {"cancelPending", false},
                     {"diagnostic", ""},
                     {"completedBytes", 1024},
                     {"totalBytes", 4096}};
  // The texts are compared, which is stricter than comparing the JSON values: 2 and 2.0 are equal
  // as values but not as text.
  EXPECT_EQ(someRow().toJson().dump(), written.dump());
  EXPECT_EQ(TargetRow::read(written), someRow());

  // A row cancelled before it started is the case in which the extra flag appears in the line. Its
  // recovery is already complete, so state and recovery are both changed to match.
  TargetRow notStarted = someRow();
  notStarted.state = "CANCELLED";
  notStarted.resourceRecoveryComplete = true;
  notStarted.cancelledBeforeStart = true;
  EXPECT_EQ(notStarted.toJson()["cancelledBeforeStart"], true);
  EXPECT_EQ(TargetRow::read(notStarted.toJson()), notStarted);
  // An optional flag may be absent, but in the wrong type it refuses the whole row instead of
  // being treated as absent.
  Json told = notStarted.toJson();
  told["cancelledBeforeStart"] = "yes";
  EXPECT_FALSE(TargetRow::read(told)) << "the flag, when told, is a boolean";
}

// Both readers take a row's binding by one rule: all ten members, each a
// text of 1 to 256 bytes. A row either reads its binding the same way in
// both, or in neither.
TEST(RunnerReplies, BothRowReadersTakeTheBindingByOneRule) {
  const Json full = someRow().toJson();
  // Works on a copy of the full row, so each case below differs from an accepted row in exactly
  // one binding member.
  const auto with = [&](std::string_view key, Json value) {
    Json row = full;
    row[std::string(key)] = std::move(value);
    return row;
  };
  Json partial = full;
  partial.erase("providerEpoch");
  // The limits are tried on both sides: 256 bytes is read and 257 is not, and an empty text falls
  // below the minimum of one. The last case shows that a number is not turned into text.
  const struct {
    const char* name;
    Json row;
    bool read;
  } cases[] = {
      {"all ten", full, true},
      {"one missing", partial, false},
      {"one empty", with("operationId", ""), false},
      {"one of 256 bytes", with("jobId", std::string(256, 'j')), true},
      {"one of 257 bytes", with("jobId", std::string(257, 'j')), false},
      {"one no text", with("attemptId", 7), false},
  };
  // The strict reader, the lenient reader and the binding reader itself must give the same
  // verdict. If one of them got its own rule, a row could be shown by one side and refused by the
  // other.
  for (const auto& entry : cases) {
    const std::optional<TargetRow> strict = TargetRow::read(entry.row);
    const std::optional<TargetRow> lenient = TargetRow::readLenient(entry.row);
    EXPECT_EQ(strict.has_value(), entry.read) << entry.name;
    EXPECT_EQ(lenient.has_value(), entry.read) << entry.name;
    if (strict && lenient) EXPECT_EQ(strict->binding, lenient->binding) << entry.name;
    EXPECT_EQ(readTargetBinding(entry.row).has_value(), entry.read) << entry.name;
  }
}

// The window's reading of a row: a row missing a member it needs is no
// row; the others out of form count as missing, an older "reason" stands
// in for the diagnostic and whole counts written "3.0" are counts.
TEST(RunnerReplies, ATargetRowReadLenientlyKeepsWhatTheWindowNeeds) {
  TargetRow bound = someRow();
  // emplace leaves keys that are already there alone, so someRow's values stay. Only a key that
  // someRow does not set would get the "x", which keeps this row fully bound if the list of keys
  // grows.
  for (const std::string_view key : kTargetBindingKeys) bound.binding.emplace(key, "x");
  const Json full = bound.toJson();
  // For a row in form the two readers must agree completely; leniency may show only in the cases
  // below.
  EXPECT_EQ(TargetRow::readLenient(full), TargetRow::read(full)) << "a row in form reads as the strict reader reads it";

  const auto without = [&](std::string_view key) {
    Json row = full;
    row.erase(std::string(key));
    return row;
  };
  const auto with = [&](std::string_view key, Json value) {
    Json row = full;
    row[std::string(key)] = std::move(value);
    return row;
  };
  // An expected value of nullopt means that the row is refused; otherwise the record is what must
  // be left after the bad member was dropped or replaced.
  struct Case {
    const char* name;
    Json row;
    std::optional<TargetRow> expected;
  };
  // False is what a missing or malformed cancelPending falls back to. It is set here to state that
  // result, even if the row already had it.
  TargetRow noCancelPending = bound;
  noCancelPending.cancelPending = false;
  TargetRow fromReason = bound;
  fromReason.diagnostic = "WRITE_FAILED";
  TargetRow noCounts = bound;
  noCounts.completedBytes.reset();
  noCounts.totalBytes.reset();
  TargetRow skippedByBatch = bound;
  skippedByBatch.userBatchCancelled = true;
  TargetRow wholeSequence = bound;
  wholeSequence.sequence = 3;
  // An estimate below zero is kept as it came, while a sequence below zero refuses the row.
  TargetRow remaining = bound;
  remaining.estimatedRemainingSeconds = -4;
  Json countless = without("completedBytes");
  countless.erase("totalBytes");
  Json reasonOnly = without("diagnostic");
  reasonOnly["reason"] = "WRITE_FAILED";
  // The diagnostic is present but empty, and it still wins. "reason" is looked at when the
  // diagnostic is missing, not when it is blank, so the expected row here is the unchanged one.
  Json reasonBeside = with("diagnostic", "");
  reasonBeside["reason"] = "WRITE_FAILED";
  // The cases fall into two groups. Without its binding, serial, sequence, phase, state, recovery
  // flag or cancel offer a row is refused. The rest is replaced or left out: a completedBytes of
  // "1024" unsets that count alone and keeps the total of 4096. A sequence of 3.0 is read as 3
  // because it is whole, while 2.5 refuses the row.
  const std::vector<Case> cases = {
      {"no object", Json::array(), std::nullopt},
      {"a binding member missing", without("providerEpoch"), std::nullopt},
      {"a binding member no text", with("operationId", 7), std::nullopt},
      {"no serial", without("serialSHA256"), std::nullopt},
      {"a negative sequence", with("sequence", -1), std::nullopt},
      {"a fractional sequence", with("sequence", 2.5), std::nullopt},
      {"no phase", without("phase"), std::nullopt},
      {"a state of another type", with("state", Json::array()), std::nullopt},
      {"recovery no flag", with("resourceRecoveryComplete", 1), std::nullopt},
      {"no cancel offer", without("canCancel"), std::nullopt},
      {"no cancelPending", without("cancelPending"), noCancelPending},
      {"cancelPending no flag", with("cancelPending", "true"), noCancelPending},
      {"reason for a missing diagnostic", reasonOnly, fromReason},
      {"a diagnostic told wins over the reason", reasonBeside, bound},
      {"counts out of form", with("completedBytes", "1024"), [&] {
         TargetRow row = bound;
         row.completedBytes.reset();
         return row;
       }()},
      {"counts missing", countless, noCounts},
      {"the batch cancel flag", with("userBatchCancelled", true), skippedByBatch},
      {"a whole sequence with a fraction part", with("sequence", 3.0), wholeSequence},
      {"a negative estimate", with("estimatedRemainingSeconds", -4.0), remaining},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(TargetRow::readLenient(entry.row), entry.expected) << entry.name;
  }
}

struct MalformedReply {
  const char* name;
  Json reply;
};

TEST(RunnerReplies, AReplyOutOfFormIsNone) {
  const Json ok{{"accepted", true}};
  // Adds one member to the smallest accepted reply. What surrounds the malformed member is thus in
  // form, and the refusal comes from that member.
  const auto with = [&](const char* key, Json value) {
    Json reply = ok;
    reply[key] = std::move(value);
    return reply;
  };
  const Json row = someRow().toJson();
  Json rowWithoutPhase = row;
  rowWithoutPhase.erase("phase");
  Json rowWithNumberBinding = row;
  rowWithNumberBinding["jobId"] = 7;
  // The envelope is part of every kind of reply, so each of the four readers must refuse these,
  // whatever else the reply holds.
  const std::vector<MalformedReply> envelopes = {
      {"not an object", Json::array({ok})},
      {"no accepted", Json{{"requestId", "R"}}},
      {"an accepted that is no boolean", Json{{"accepted", "true"}}},
      {"a generation that is no integer", with("selectionGeneration", "12")},
      {"a diagnostic that is no text", with("diagnostic", Json::object())},
  };
  for (const MalformedReply& entry : envelopes) {
    SCOPED_TRACE(entry.name);
    EXPECT_FALSE(ReplyEnvelope::read(entry.reply));
    EXPECT_FALSE(JobReply::read(entry.reply));
    EXPECT_FALSE(SourcesReply::read(entry.reply));
    EXPECT_FALSE(MediaReply::read(entry.reply));
  }
  // These envelopes are in form, so the fault lies deeper, and one fault anywhere inside refuses
  // the whole reply. A wait needs all three of its members. A row without its phase refuses not
  // just the row but the job reply around it, unlike the lenient reading of a result further down.
  const std::vector<MalformedReply> jobs = {
      {"a live state without its phase", with("live", Json::object())},
      {"a phase that is no text", with("live", Json{{"phase", 3}})},
      {"a phase text no phase has", with("live", Json{{"phase", "Cancelled"}})},
      {"a phase text in another case", with("live", Json{{"phase", "copying"}})},
      {"bytes below zero", with("live", Json{{"phase", "Copying"}, {"completedBytes", -1}})},
      {"a wait that is no object", with("live", Json{{"phase", "Preparing"}, {"wait", "HOST_RETURN"}})},
      {"a wait without its kind",
       with("live", Json{{"phase", "Preparing"}, {"wait", {{"waitedSeconds", 20}, {"limitSeconds", 180}}}})},
      {"a wait's kind that is no text",
       with("live", Json{{"phase", "Preparing"}, {"wait", {{"kind", 4}, {"waitedSeconds", 20}, {"limitSeconds", 180}}}})},
      {"waited seconds below zero",
       with("live", Json{{"phase", "Preparing"}, {"wait", {{"kind", "PHASE"}, {"waitedSeconds", -20}, {"limitSeconds", 180}}}})},
      {"a wait without its limit", with("live", Json{{"phase", "Preparing"}, {"wait", {{"kind", "PHASE"}, {"waitedSeconds", 20}}}})},
      {"a confirmation that is no object", with("live", Json{{"phase", "Preparing"}, {"confirmation", "yes"}})},
      {"rows that are no list", with("live", Json{{"phase", "Preparing"}, {"targets", Json::object()}})},
      {"a row without its phase", with("live", Json{{"phase", "Preparing"}, {"targets", Json::array({rowWithoutPhase})}})},
      {"a binding member that is no text",
       with("live", Json{{"phase", "Preparing"}, {"targets", Json::array({rowWithNumberBinding})}})},
      {"a result without its recovery",
       with("result", Json{{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}})},
      {"a scope without its operation", with("operationScope", Json{{"workspaceOperationId", "W"}})},
      {"an active folder that is no text", with("active", true)},
  };
  for (const MalformedReply& entry : jobs) {
    SCOPED_TRACE(entry.name);
    EXPECT_FALSE(JobReply::read(entry.reply));
  }
  // The bare accepted reply serves as a job reply without live state, but not as a sources reply,
  // which needs its lists. One row without a name, or one medium that is no object, refuses the
  // list and with it the reply.
  EXPECT_FALSE(SourcesReply::read(ok)) << "a sources reply names its sources";
  EXPECT_FALSE(SourcesReply::read(with("rows", Json::array({{{"id", "S1"}}}))));
  EXPECT_FALSE(MediaReply::read(with("media", Json::array({"sdb"}))));
  // At this level a line need only be a JSON object; whether its members make a reply is left to
  // the read functions above. A list and a line that breaks off are both refused.
  EXPECT_EQ(readReplyLine("{\"accepted\":true}"), ok);
  EXPECT_FALSE(readReplyLine("[true]"));
  EXPECT_FALSE(readReplyLine("{\"accepted\":"));
}

// Every phase crosses as its text and comes back as itself, whichever
// reader takes it; a text no phase has is refused by the strict reader and
// read as the untold phase by the lenient one, never as a phase it is not.
TEST(RunnerReplies, ThePhaseCrossesAsItsTextAndComesBackAsItself) {
  // The loop runs over the phase table itself, so a phase added there is covered without a change
  // here.
  for (const runner_phase::Phase& phase : runner_phase::kPhases) {
    SCOPED_TRACE(std::string(phase.text));
    const Json wire = LiveState::inPhase(phase.id).toJson();
    // A state that has just been put in a phase writes that phase and nothing else: counts, rows
    // and waits are unset and leave no keys.
    EXPECT_EQ(wire, (Json{{"phase", phase.text}}));
    const std::optional<LiveState> strict = LiveState::read(wire);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->phase, phase.id);
    EXPECT_EQ(LiveState::readLenient(wire).phase, phase.id);
  }
  // The cases below include "copying" and "Copying ". If the untold phase were copying itself, a
  // reader that wrongly accepted them would give the expected answer, so the test stops here in
  // that case.
  ASSERT_NE(LiveState::kUntoldPhase, runner_phase::Id::copying);
  const std::vector<std::pair<const char*, Json>> untold = {
      {"a text no phase has", Json{{"phase", "Cancelled"}, {"completedBytes", 1}, {"totalBytes", 2}}},
      {"a phase's text in another case", Json{{"phase", "copying"}, {"completedBytes", 1}, {"totalBytes", 2}}},
      {"a phase's text with a space after it", Json{{"phase", "Copying "}, {"completedBytes", 1}, {"totalBytes", 2}}},
      {"no phase", Json{{"completedBytes", 1}, {"totalBytes", 2}}},
      {"a phase that is no text", Json{{"phase", 11}, {"completedBytes", 1}, {"totalBytes", 2}}},
  };
  for (const auto& [name, live] : untold) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LiveState::read(live));
    const LiveState read = LiveState::readLenient(live);
    EXPECT_EQ(read.phase, LiveState::kUntoldPhase);
    EXPECT_EQ(read.completedBytes, 1u) << "the other members are read as they are";
    // The text that was not understood is lost: writing the state again gives "Waiting" and not,
    // say, "Cancelled". A state read leniently is therefore not fit for passing on the original
    // line.
    EXPECT_EQ(read.toJson()["phase"], "Waiting");
  }
}

// The workspace reads what it can of a reply: each member out of its form
// counts as missing, the others are read as a strict reader reads them.
TEST(RunnerReplies, ALenientReadKeepsTheMembersInForm) {
  struct LiveCase {
    const char* name;
    Json live;
    LiveState expected;
  };
  // The expected state has no completedBytes: the -1 is dropped, not set to zero, and the good
  // total of 4096 beside it stays.
  LiveState copying = LiveState::inPhase(runner_phase::Id::copying);
  copying.totalBytes = 4096;
  // Left at its default phase, which has to be the untold one, since the case that uses it gives
  // no phase. Its phaseComplete of "yes" is no boolean and must leave no trace either.
  LiveState waiting;
  waiting.waiting = "waiting for the drive";
  LiveState confirming = LiveState::inPhase(runner_phase::Id::preparing);
  confirming.confirmation = Json{{"requestId", "R"}};
  const Json row = someRow().toJson();
  Json rowWithoutPhase = row;
  rowWithoutPhase.erase("phase");
  // The expected state has no rows at all, although one of the two given was good. In a live state
  // one bad row drops the whole list; in a result, below, it is only left out itself.
  LiveState rowsOutOfForm = LiveState::inPhase(runner_phase::Id::preparing);
  LiveState withRows = LiveState::inPhase(runner_phase::Id::preparing);
  withRows.targets = {someRow()};
  const std::vector<LiveCase> lives = {
      {"bytes below zero beside good ones",
       Json{{"phase", "Copying"}, {"completedBytes", -1}, {"totalBytes", 4096}},
       copying},
      {"no phase", Json{{"waiting", "waiting for the drive"}, {"phaseComplete", "yes"}}, waiting},
      {"an activation that is no object",
       Json{{"phase", "Preparing"}, {"confirmation", {{"requestId", "R"}}}, {"activation", "now"}},
       confirming},
      {"one row out of form", Json{{"phase", "Preparing"}, {"targets", Json::array({row, rowWithoutPhase})}}, rowsOutOfForm},
      {"rows in form", Json{{"phase", "Preparing"}, {"targets", Json::array({row})}}, withRows},
      {"no object", Json::array({"Copying"}), LiveState{}},
  };
  for (const LiveCase& entry : lives) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(LiveState::readLenient(entry.live), entry.expected);
  }
  LiveState full = LiveState::inPhase(runner_phase::Id::verifying);
  full.phaseId = "V1";
  full.phaseComplete = true;
  full.phaseElapsedSeconds = 1.5;
  full.estimatedRemainingSeconds = 30;
  full.completedBytes = 1;
  full.totalBytes = 2;
  full.targets = {someRow()};
  // A state with many members set, to show that the lenient reader does not quietly lose something
  // that is in form.
  EXPECT_EQ(LiveState::readLenient(full.toJson()), full) << "a state in form reads as the strict reader reads it";

  ReplyEnvelope bound;
  bound.requestId = "R";
  bound.selectionGeneration = 12;
  EXPECT_EQ(ReplyEnvelope::readLenient(Json{{"requestId", "R"}, {"selectionGeneration", 12}}), bound)
      << "a reply without \"accepted\" still names its request";
  // Here 12.0 does not count as a generation, although a row's sequence of 3.0 is accepted as 3.
  // The request id is kept, and an accepted of "yes" is not taken for true.
  EXPECT_EQ(ReplyEnvelope::readLenient(Json{{"requestId", "R"}, {"selectionGeneration", 12.0}, {"accepted", "yes"}}),
            (ReplyEnvelope{.requestId = "R"}));
  // A boolean is not read as the number 1. With both members out of form nothing is left, and the
  // result equals an envelope that was never filled.
  EXPECT_EQ(ReplyEnvelope::readLenient(Json{{"requestId", 5}, {"selectionGeneration", true}}), ReplyEnvelope{});
  EXPECT_EQ(ReplyEnvelope::readLenient(Json::array()), ReplyEnvelope{});

  JobResult cancelled;
  cancelled.result = "CANCELLED";
  cancelled.resourceRecoveryComplete = true;
  cancelled.notes.closureTimedOut = true;
  // The 5 cannot be a stopVerification note, so it is kept among the untyped members under its own
  // key, while closureTimedOut, a proper boolean, goes into the notes.
  cancelled.others = {{"stopVerification", 5}};
  // The one row given is out of form and left out, so the list is present but empty. That is
  // different from an unset list, which would mean that the result told no rows.
  cancelled.targets = std::vector<TargetRow>{};
  EXPECT_EQ(JobResult::readLenient(Json{{"result", "CANCELLED"},
                                        {"resourceRecoveryComplete", true},
                                        {"recoveryPending", "no"},
                                        {"errorDiagnostics", "lost"},
                                        {"targets", Json::array({rowWithoutPhase})},
                                        {"closureTimedOut", true},
                                        {"stopVerification", 5}}),
            cancelled)
      << "a result without its recovery flags is read as the workspace reads it; a note out of its form is kept as it came";
  // The rows are read as the window reads a row: one out of that form is
  // left out and hides none of the others; one the strict reader refuses
  // for a member the window can do without is kept.
  Json rowWithoutCancelPending = row;
  // Two members the strict reader needs are removed and the older "reason" is put in place of the
  // diagnostic. The lenient reader fills cancelPending with false and takes the reason as the
  // diagnostic, which gives the row called older.
  rowWithoutCancelPending.erase("cancelPending");
  rowWithoutCancelPending.erase("diagnostic");
  rowWithoutCancelPending["reason"] = "HOST_RETURN_TARGET_VANISHED";
  TargetRow older = someRow();
  older.cancelPending = false;
  older.diagnostic = "HOST_RETURN_TARGET_VANISHED";
  // Good and bad entries alternate, so the result shows that reading goes on after a bad one and
  // that the rows kept stay in their order. The 7 is no object and is left out like the row
  // without a phase.
  const JobResult rows = JobResult::readLenient(
      Json{{"result", "FAILED"}, {"targets", Json::array({rowWithoutPhase, row, 7, rowWithoutCancelPending})}});
  ASSERT_TRUE(rows.targets);
  EXPECT_EQ(*rows.targets, (std::vector<TargetRow>{someRow(), older}));
  EXPECT_FALSE(JobResult::readLenient(Json{{"result", "FAILED"}, {"targets", "all"}}).targets)
      << "rows that are no list are none";
  JobResult strict;
  strict.result = "FAILED";
  strict.recoveryPending = true;
  strict.diagnostic = "D";
  strict.targets = {someRow()};
  // All the notes are set at once, flags and texts, so that one missing from either the writer or
  // the two readers makes the records differ.
  strict.notes = {.cancellationReason = "USER_AUTHORIZATION_CANCEL",
                  .serviceRequiresApproval = true,
                  .preCaptureClosed = false,
                  .closureTimedOut = true,
                  .stopVerification = "CONFIRMED",
                  .humanReportText = "report",
                  .reportError = "REPORT_FAILED",
                  .recovery = false};
  EXPECT_EQ(JobResult::readLenient(strict.toJson()), strict);
  EXPECT_EQ(JobResult::read(strict.toJson()), strict);
}

// The source lists a reply tells: a list that is missing or out of form is
// unset, an empty one is an empty list, and of the rows only the entries
// that are source rows remain.
TEST(RunnerReplies, TheSourceListsTellAMissingListFromAnEmptyOne) {
  const Json item{{"id", "S1"}, {"name", "Feature_FTR"}};
  // An empty pair of braces as the expected value means that all three lists are unset, which is
  // not the same as three empty lists.
  struct Case {
    const char* name;
    Json reply;
    SourceLists expected;
  };
  // Rows are judged one by one: S2 has no name and 5 is no object, so S1 and S3 remain, in that
  // order. Items and serials are taken whole or not at all: a single "S2" or 3 among good entries
  // unsets the list. A rows member that is itself no list is unset as well, not empty.
  const std::vector<Case> cases = {
      {"no lists", Json{{"accepted", true}}, {}},
      {"no object", Json::array(), {}},
      {"empty lists",
       Json{{"rows", Json::array()}, {"items", Json::array()}, {"sourcePhysicalSerials", Json::array()}},
       {std::vector<SourceRow>{}, std::vector<SourceItem>{}, std::vector<std::string>{}}},
      {"rows filtered one by one",
       Json{{"rows", Json::array({item, {{"id", "S2"}}, 5, {{"id", "S3"}, {"name", "Trailer_TLR"}}})}},
       {std::vector<SourceRow>{{"S1", "Feature_FTR"}, {"S3", "Trailer_TLR"}}, std::nullopt, std::nullopt}},
      {"lists out of form",
       Json{{"rows", item}, {"items", Json::array({item, "S2"})}, {"sourcePhysicalSerials", Json::array({kSerialA, 3})}},
       {}},
      {"every list in form",
       Json{{"rows", Json::array({item})}, {"items", Json::array({item})}, {"sourcePhysicalSerials", Json::array({kSerialB})}},
       {std::vector<SourceRow>{{"S1", "Feature_FTR"}}, std::vector<SourceItem>{SourceItem::readLenient(item).value()},
        std::vector<std::string>{kSerialB}}},
  };
  for (const Case& entry : cases) {
    // Comparing the whole record checks the two other lists as well, so a fault in one list must
    // not unset or fill another.
    EXPECT_EQ(SourcesReply::readLenient(entry.reply), entry.expected) << entry.name;
  }
}

}  // namespace
}  // namespace morve::RunnerMessages
