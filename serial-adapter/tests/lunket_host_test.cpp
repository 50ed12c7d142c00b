// Lunket as an outside host uses it: loaded with dlopen, reached only
// through its three exported functions, every reply freed with free().
// Whole batches run to their end by answering the commands in the replies
// the way the native side would; refused creations and requests come back
// as a null handle or an error reply, never a crash (the sanitizer build
// also proves that no reply or instance leaks on any of these paths).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/bridge/bridge_fixture.h"
#include "platform/clock.h"

namespace morve {
namespace {

using namespace bridge_testing;

// The library, opened once for the whole program.
class Library {
 public:
  using Create = void* (*)(const char*);
  using Call = char* (*)(void*, const char*);
  using Destroy = void (*)(void*);

  static const Library& get() {
    static const Library library;
    return library;
  }

  void* handle = nullptr;
  Create create = nullptr;
  Call call = nullptr;
  Destroy destroy = nullptr;

 private:
  Library() {
    handle = ::dlopen(MORVE_TEST_LUNKET, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    create = reinterpret_cast<Create>(::dlsym(handle, "s4_bridge_create"));
    call = reinterpret_cast<Call>(::dlsym(handle, "s4_bridge_call"));
    destroy = reinterpret_cast<Destroy>(::dlsym(handle, "s4_bridge_destroy"));
  }
};

// One reply, parsed, after its text was freed as the host must.
Json takeReply(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return Json();
  std::string copy(text);
  std::free(text);
  return Json::parse(copy);
}

Json createDocument(const BatchSpec& spec, const std::vector<S4JobContext>& contexts,
                    const std::string& epoch = kEpoch) {
  Json list = Json::array();
  for (const S4JobContext& context : contexts) list.push_back(context.toJson());
  return Json{{"spec", spec.toJson()}, {"contexts", list}, {"epoch", epoch}};
}

// A handle owned by the test; destroyed on every way out.
class Batch {
 public:
  explicit Batch(const std::string& document) : handle_(Library::get().create(document.c_str())) {}
  ~Batch() { Library::get().destroy(handle_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void* handle() const { return handle_; }
  Json request(const Json& document) const { return raw(document.dump()); }
  Json raw(const std::string& text) const { return takeReply(Library::get().call(handle_, text.c_str())); }

 private:
  void* handle_;
};

class LunketHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const Library& library = Library::get();
    ASSERT_NE(library.handle, nullptr) << ::dlerror();
    ASSERT_NE(library.create, nullptr);
    ASSERT_NE(library.call, nullptr);
    ASSERT_NE(library.destroy, nullptr);
  }

  std::unique_ptr<Batch> open(int jobs, const std::string& policy, const std::string& mode = "morv") {
    spec_ = batch_testing::batch(jobs, policy);
    contexts_ = contextsFor(spec_, mode);
    auto batch = std::make_unique<Batch>(createDocument(spec_, contexts_).dump());
    EXPECT_NE(batch->handle(), nullptr);
    return batch;
  }

  static Json command(const std::string& name, Json members = Json::object()) {
    members["command"] = name;
    return members;
  }

  BatchSpec spec_;
  std::vector<S4JobContext> contexts_;
  TemporaryFolder reports_;
};

// The native side of a batch, answering each command of each reply with
// the requests the native side sends, until nothing is left to do.
class NativeSide {
 public:
  NativeSide(const Batch& batch, const std::vector<S4JobContext>& contexts, const std::filesystem::path& reports)
      : batch_(batch), contexts_(contexts), reports_(reports) {}

  Json send(Json request) {
    request["now"] = now_;
    Json reply = batch_.request(request);
    EXPECT_EQ(reply.value("accepted", false), true) << request.value("command", "") << ": " << reply.dump();
    for (const Json& command : reply.value("commands", Json::array())) pending_.push_back(command);
    last_ = reply;
    return reply;
  }

  // Commits the batch, starts as many jobs as the policy runs at once and
  // answers commands; a Serial host starts the next job when one ends.
  void run(int startAtOnce, const std::set<int>& failing = {}) {
    now_ = kAuthorizedAt;
    send(Json{{"command", "commitCaptured"}});
    now_ = kStart;
    for (int n = 0; n < startAtOnce; ++n) send(Json{{"command", "activate"}, {"operation", operation(n)}});
    for (;;) {
      while (!pending_.empty()) {
        const Json command = pending_.front();
        pending_.erase(pending_.begin());
        const int slot = command.at("slot").get<int>();
        log.push_back(command.at("type").get<std::string>() + ":" + std::to_string(slot));
        EXPECT_EQ(command.at("operation"), operation(slot));
        answer(command.at("type").get<std::string>(), slot, failing.contains(slot));
      }
      const std::optional<int> waiting = firstWithState("waiting");
      if (!waiting) return;
      send(Json{{"command", "activate"}, {"operation", operation(*waiting)}});
    }
  }

  const Json& lastReply() const { return last_; }
  std::vector<std::string> log;

 private:
  const std::string& operation(int slot) const { return contexts_[static_cast<std::size_t>(slot)].key.operationId; }
  const S4JobContext& job(int slot) const { return contexts_[static_cast<std::size_t>(slot)]; }
  double tick() { return now_ += 1; }

  Json jobRecord(int slot) const { return last_.at("snapshot").at("aggregate").at("jobs").at(slot); }

  std::optional<int> firstWithState(const std::string& state) const {
    for (std::size_t n = 0; n < contexts_.size(); ++n) {
      if (jobRecord(static_cast<int>(n)).at("state") == state) return static_cast<int>(n);
    }
    return std::nullopt;
  }

  void sendCallback(int slot, const std::string& kind, std::optional<std::string> reason,
                    std::optional<JobProgress> progress = std::nullopt) {
    send(Json{{"command", "callback"},
              {"callback", callback(job(slot), kind, tick(), std::move(reason), std::move(progress)).toJson()}});
  }

  void answer(const std::string& type, int slot, bool failing) {
    if (type == "writer") {
      sendCallback(slot, "stage", "FORMATTING");
      sendCallback(slot, "stage", "COPYING");
      if (failing) {
        sendCallback(slot, "fatal", "TARGET_IO_FAILURE");
        return;
      }
      sendCallback(slot, "progress", std::nullopt, JobProgress{"writer", 100, 100});
      const Json reply = send(Json{{"command", "nativeStage"}, {"stage", writerReceipt(job(slot), tick()).toJson()}});
      EXPECT_TRUE(reply.contains("stageDiagnostic"));
    } else if (type == "verifier") {
      sendCallback(slot, "stage", "VERIFYING");
      send(Json{{"command", "nativeStage"}, {"stage", verifyReceipt(job(slot), tick()).toJson()}});
    } else if (type == "release") {
      const bool success = jobRecord(slot).value("outcome", "") == "success";
      const Outcome outcome = success ? Outcome::success : Outcome::failed;
      const S4IndividualReport notice = reportFor(job(slot), outcome, reports_, tick());
      send(Json{{"command", "report"}, {"individualReport", notice.toJson()}});
      const S4CleanupReceipt receipt = cleanReceipt(job(slot), tick(), success ? "success" : "failed");
      send(Json{{"command", "cleanupReceived"}, {"receipt", receipt.toJson()}});
      send(Json{{"command", "receipt"}, {"receipt", receipt.toJson()}, {"report", notice.reference.toJson()}});
      send(Json{{"command", "clientExited"}, {"operation", operation(slot)}});
    }
  }

  const Batch& batch_;
  const std::vector<S4JobContext>& contexts_;
  std::filesystem::path reports_;
  std::vector<Json> pending_;
  Json last_;
  double now_ = kStart;
};

struct Shape {
  int jobs;
  const char* policy;
  int startAtOnce;
};

class LunketBatchRun : public LunketHost, public ::testing::WithParamInterface<Shape> {};

TEST_P(LunketBatchRun, RunsTheBatchToItsEndThroughTheThreeFunctions) {
  const Shape shape = GetParam();
  const std::unique_ptr<Batch> batch = open(shape.jobs, shape.policy);
  ASSERT_NE(batch->handle(), nullptr);
  NativeSide side(*batch, contexts_, reports_.path());
  side.run(shape.startAtOnce);

  const Json& reply = side.lastReply();
  EXPECT_EQ(reply.at("snapshot").at("state"), "complete") << reply.dump();
  EXPECT_TRUE(reply.at("mayUnregister").get<bool>());
  std::vector<std::string> operations;
  for (const S4JobContext& context : contexts_) operations.push_back(context.key.operationId);
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(reply.at("closedOperations"), Json(operations));
  for (const Json& job : reply.at("snapshot").at("aggregate").at("jobs")) EXPECT_EQ(job.at("state"), "complete");
  EXPECT_EQ(side.log.size(), static_cast<std::size_t>(3 * shape.jobs)) << "one writer, verifier and release each";
  if (std::string(shape.policy) == "Serial") {
    std::vector<std::string> expected;
    for (int n = 0; n < shape.jobs; ++n) {
      for (const char* type : {"writer:", "verifier:", "release:"}) expected.push_back(type + std::to_string(n));
    }
    EXPECT_EQ(side.log, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(OneToFourTargets, LunketBatchRun,
                         ::testing::Values(Shape{1, "Serial", 1}, Shape{3, "Serial", 1}, Shape{4, "Serial", 1},
                                           Shape{2, "Parallel", 2}, Shape{4, "Parallel", 4}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.policy) + std::to_string(info.param.jobs);
                         });

TEST_F(LunketHost, AFailedParallelTargetEndsAloneAndIsReturned) {
  const std::unique_ptr<Batch> batch = open(3, "Parallel");
  NativeSide side(*batch, contexts_, reports_.path());
  side.run(3, {1});
  const Json jobs = side.lastReply().at("snapshot").at("aggregate").at("jobs");
  EXPECT_EQ(jobs.at(0).at("state"), "complete");
  EXPECT_EQ(jobs.at(1).at("state"), "failed");
  EXPECT_EQ(jobs.at(1).at("reason"), "TARGET_IO_FAILURE");
  EXPECT_EQ(jobs.at(2).at("state"), "complete");
  EXPECT_EQ(side.lastReply().at("snapshot").at("state"), "failed");
  EXPECT_TRUE(side.lastReply().at("mayUnregister").get<bool>());
}

TEST_F(LunketHost, RefusesCreateDocumentsThatDescribeNoValidBatch) {
  const BatchSpec spec = batch_testing::batch(2, "Parallel");
  const std::vector<S4JobContext> contexts = contextsFor(spec);
  std::vector<S4JobContext> swapped{contexts[1], contexts[0]};
  std::vector<S4JobContext> wrongSlot = contexts;
  wrongSlot[1].slot = 3;
  std::vector<S4JobContext> sharedHandle = contexts;
  sharedHandle[1].masterHandleId = sharedHandle[0].masterHandleId;
  Json withoutEpoch = createDocument(spec, contexts);
  withoutEpoch.erase("epoch");
  Json contextsNotArray = createDocument(spec, contexts);
  contextsNotArray["contexts"] = contexts[0].toJson();
  BatchSpec fiveJobs = batch_testing::batch(4, "Serial");
  fiveJobs.jobs.push_back(batch_testing::job(4));

  const std::map<std::string, std::string> refused{
      {"empty text", ""},
      {"not JSON", "{\"spec\":"},
      {"an array", "[]"},
      {"no epoch", withoutEpoch.dump()},
      {"contexts not an array", contextsNotArray.dump()},
      {"contexts out of job order", createDocument(spec, swapped).dump()},
      {"a context off its slot", createDocument(spec, wrongSlot).dump()},
      {"a master handle used twice", createDocument(spec, sharedHandle).dump()},
      {"fewer contexts than jobs", createDocument(spec, {contexts[0]}).dump()},
      {"five jobs", createDocument(fiveJobs, contextsFor(fiveJobs)).dump()},
      {"a repeated member", "{\"epoch\":\"a\",\"epoch\":\"b\"}"},
  };
  for (const auto& [what, text] : refused) {
    void* handle = Library::get().create(text.c_str());
    EXPECT_EQ(handle, nullptr) << what;
    Library::get().destroy(handle);
  }
  EXPECT_EQ(Library::get().create(nullptr), nullptr);
  Library::get().destroy(nullptr);

  Json extra = createDocument(spec, contexts, "");
  extra["comment"] = "ignored";
  Batch accepted(extra.dump());
  EXPECT_NE(accepted.handle(), nullptr) << "extra members and an empty epoch pass creation";
  const Json reply = accepted.request(command("commitCaptured", {{"now", kAuthorizedAt}}));
  EXPECT_EQ(reply.at("accepted"), false);
  EXPECT_EQ(reply.at("reason"), "BATCH_AUTHORIZATION_REJECTED") << "an authorization needs an epoch";
}

TEST_F(LunketHost, AnswersMalformedRequestsWithAnErrorReply) {
  const std::unique_ptr<Batch> batch = open(2, "Serial");
  const std::map<std::string, std::string> refused{
      {"not JSON", "{\"command\":"},
      {"empty", ""},
      {"no command", "{}"},
      {"command not text", "{\"command\":7}"},
      {"now not a number", "{\"command\":\"snapshot\",\"now\":\"soon\"}"},
      {"now a flag", "{\"command\":\"snapshot\",\"now\":true}"},
      {"operation not text", "{\"command\":\"snapshot\",\"operation\":1}"},
      {"a stage of the wrong form, for another command", "{\"command\":\"snapshot\",\"stage\":{}}"},
      {"a receipt not an object", "{\"command\":\"snapshot\",\"receipt\":[]}"},
      {"a repeated member", "{\"command\":\"snapshot\",\"command\":\"cancel\"}"},
      {"an array", "[\"snapshot\"]"},
      {"ill-formed UTF-8", "{\"command\":\"snap\xff\xfeshot\"}"},
      {"a lone surrogate byte run", "{\"command\":\"\xed\xa0\x80\"}"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const auto& [what, text] : refused) {
    const Json reply = batch->raw(text);
    EXPECT_EQ(reply.at("accepted"), false) << what;
    EXPECT_TRUE(reply.at("reason").is_string() && !reply.at("reason").get<std::string>().empty()) << what;
    EXPECT_FALSE(reply.contains("stageDiagnostic")) << what;
  }
  const Json nullRequest = takeReply(Library::get().call(batch->handle(), nullptr));
  EXPECT_EQ(nullRequest.at("accepted"), false);
  const Json nullHandle = takeReply(Library::get().call(nullptr, "{\"command\":\"snapshot\"}"));
  EXPECT_EQ(nullHandle.at("accepted"), false);

  // Text after a NUL is not read: the request ends at it.
  const std::string cut = std::string("{\"command\":\"snapshot\"}") + '\0' + "garbage";
  EXPECT_EQ(takeReply(Library::get().call(batch->handle(), cut.c_str())).at("accepted"), true);

  const Json fresh = batch->request(command("snapshot"));
  EXPECT_EQ(fresh.at("accepted"), true) << "the handle stays usable";
  EXPECT_EQ(fresh.at("commands"), Json::array());
  EXPECT_EQ(fresh.at("mayUnregister"), false);
  EXPECT_EQ(fresh.at("closedOperations"), Json::array());
  EXPECT_EQ(fresh.at("snapshot").at("state"), "preparing");
  EXPECT_FALSE(fresh.contains("stageDiagnostic"));
}

TEST_F(LunketHost, RefusesCommandsThatDoNotFitTheBatchOrItsState) {
  const std::unique_ptr<Batch> batch = open(2, "Serial");
  const std::string stranger = freshId();
  struct Case {
    const char* what;
    Json request;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"an unknown command", command("launch"), "binding"},
      {"a name right only without case", command("Snapshot"), "binding"},
      {"activate before the commit", command("activate", {{"operation", contexts_[0].key.operationId}}),
       "NO_EXECUTION_SLOT"},
      {"activate without an operation", command("activate"), "binding"},
      {"activate of an operation not in the batch", command("activate", {{"operation", stranger}}), "binding"},
      {"cancelTarget of an operation not in the batch", command("cancelTarget", {{"operation", stranger}}), "binding"},
      {"transportFailed without an operation", command("transportFailed"), "binding"},
      {"clientExited without an operation", command("clientExited"), "binding"},
      {"nativeStage without a stage", command("nativeStage"), "evidence"},
      {"callback without a callback", command("callback"), "evidence"},
      {"report without a report", command("report"), "evidence"},
      {"receipt without a receipt", command("receipt"), "evidence"},
      {"cleanupReceived without a receipt", command("cleanupReceived"), "evidence"},
      {"captureAdmissionAndCancel on writing jobs", command("captureAdmissionAndCancel"), "binding"},
  };
  for (const Case& c : cases) {
    const Json reply = batch->request(c.request);
    EXPECT_EQ(reply.at("accepted"), false) << c.what;
    EXPECT_EQ(reply.value("reason", ""), c.reason) << c.what;
    EXPECT_FALSE(reply.contains("stageDiagnostic")) << c.what;
  }
  EXPECT_EQ(batch->request(command("clientExited", {{"operation", stranger}})).at("accepted"), true)
      << "the lifetime ignores operations of other batches";

  ASSERT_EQ(batch->request(command("commitCaptured", {{"now", kAuthorizedAt}})).at("accepted"), true);
  const Json again = batch->request(command("commitCaptured", {{"now", kAuthorizedAt}}));
  EXPECT_EQ(again.at("reason"), "PREP_STATE");
  const Json snapshot = batch->request(command("snapshot"));
  EXPECT_EQ(snapshot.at("snapshot").at("state"), "ready") << "the refused second commit changed nothing";
  for (const Json& job : snapshot.at("snapshot").at("aggregate").at("jobs")) EXPECT_EQ(job.at("state"), "waiting");
}

// Every text a batch keeps comes back in every later reply, so no text of a
// host document may be large: one over the bound refuses the document before
// anything is kept, one at the bound is kept whole.
TEST_F(LunketHost, RefusesTextsTooLongToKeepAndKeepsTextsAtTheBound) {
  const std::string atBound(4096, 'r');
  const std::string overBound(4097, 'r');
  const std::unique_ptr<Batch> batch = open(1, "Serial");
  EXPECT_EQ(Library::get().create(createDocument(spec_, contexts_, overBound).dump().c_str()), nullptr)
      << "an epoch over the bound";
  const std::string& operation = contexts_[0].key.operationId;
  ASSERT_EQ(batch->request(command("commitCaptured", {{"now", kAuthorizedAt}})).at("accepted"), true);
  ASSERT_EQ(batch->request(command("activate", {{"operation", operation}, {"now", kStart}})).at("accepted"), true);
  const Json refused = batch->request(
      command("transportFailed", {{"operation", operation}, {"reason", std::string(16 << 20, 'x')}, {"now", kStart}}));
  EXPECT_EQ(refused.at("accepted"), false);
  EXPECT_NE(refused.at("reason").get<std::string>().find("reason"), std::string::npos)
      << "the refusal names the member: " << refused.at("reason");
  EXPECT_EQ(batch->request(command("snapshot")).at("snapshot").at("aggregate").at("jobs").at(0).at("state"), "active")
      << "the refused report changed nothing";
  EXPECT_EQ(batch->request(command("transportFailed", {{"operation", operation}, {"reason", overBound}})).at("accepted"),
            false);

  const Json failed = batch->request(command("transportFailed", {{"operation", operation}, {"reason", atBound}}));
  ASSERT_EQ(failed.at("accepted"), true) << failed.dump().substr(0, 400);
  EXPECT_EQ(failed.at("snapshot").at("aggregate").at("jobs").at(0).at("reason"), atBound);
}

TEST_F(LunketHost, AStageTheBridgeRefusesComesBackWithItsDiagnostic) {
  const std::unique_ptr<Batch> batch = open(1, "Serial");
  // The second half runs on the system's own clock, so the batch is
  // authorized close to it: authorized at the fixed test time, a machine up
  // longer than the execution window would find the job past its deadline.
  const double authorizedAt = std::max(kAuthorizedAt, uptimeSeconds() - 20);
  const double start = authorizedAt + 10;
  ASSERT_EQ(batch->request(command("commitCaptured", {{"now", authorizedAt}})).at("accepted"), true);
  // A verify receipt while the job still waits for its writer.
  const Json refused =
      batch->request(command("nativeStage", {{"stage", verifyReceipt(contexts_[0], start).toJson()}, {"now", start}}));
  EXPECT_EQ(refused.at("accepted"), false);
  EXPECT_EQ(refused.at("reason"), "binding");
  ASSERT_TRUE(refused.contains("stageDiagnostic"));
  const Json& diagnostic = refused.at("stageDiagnostic");
  EXPECT_EQ(diagnostic.at("clockSource"), "callerSuppliedTestClock");
  EXPECT_GE(diagnostic.at("handlerFinishedAt").get<double>(), diagnostic.at("handlerEnteredAt").get<double>());
  EXPECT_GT(diagnostic.at("handlerEnteredAt").get<double>(), 0.0) << "real uptime, not the caller's clock";
  EXPECT_FALSE(batch->request(command("snapshot")).contains("stageDiagnostic")) << "it lasts one request";

  ASSERT_EQ(batch->request(command("activate", {{"operation", contexts_[0].key.operationId}})).at("accepted"), true);
  const Json accepted = batch->request(command("nativeStage", {{"stage", writerReceipt(contexts_[0], uptimeSeconds()).toJson()}}));
  EXPECT_EQ(accepted.at("accepted"), true) << accepted.dump();
  EXPECT_EQ(accepted.at("stageDiagnostic").at("clockSource"), "systemUptime");
  EXPECT_EQ(accepted.at("commands"), Json::array({Json{{"operation", contexts_[0].key.operationId}, {"slot", 0}, {"type", "verifier"}}}));
}

TEST_F(LunketHost, CommandsOfAFailedRequestComeWithTheNextAcceptedReply) {
  const std::unique_ptr<Batch> batch = open(2, "Serial");
  const S4JobContext& first = contexts_[0];
  double now = kStart;
  const auto send = [&](Json request) {
    request["now"] = now += 1;
    return batch->request(request);
  };
  ASSERT_EQ(batch->request(command("commitCaptured", {{"now", kAuthorizedAt}})).at("accepted"), true);
  ASSERT_EQ(send(command("activate", {{"operation", first.key.operationId}})).at("accepted"), true);
  ASSERT_EQ(send(command("nativeStage", {{"stage", writerReceipt(first, now + 1).toJson()}})).at("accepted"), true);
  const Json verified = send(command("nativeStage", {{"stage", verifyReceipt(first, now + 1).toJson()}}));
  ASSERT_EQ(verified.at("accepted"), true) << verified.dump();
  // The first target did not come back: its return is refused, and in a
  // Serial batch the rest of the queue is stopped and released meanwhile.
  const S4IndividualReport notice = reportFor(first, Outcome::success, reports_.path(), now + 1);
  ASSERT_EQ(send(command("report", {{"individualReport", notice.toJson()}})).at("accepted"), true);
  const Json refused = send(command("receipt", {{"receipt", failedReturnReceipt(first, now + 1).toJson()}}));
  ASSERT_EQ(refused.at("accepted"), false) << refused.dump();
  EXPECT_EQ(refused.at("reason"), "hostReturn");
  EXPECT_FALSE(refused.contains("commands"));
  const Json next = send(command("snapshot"));
  std::vector<std::string> issued;
  for (const Json& entry : next.at("commands")) issued.push_back(entry.at("type").get<std::string>() + ":" + entry.at("slot").dump());
  EXPECT_FALSE(issued.empty()) << "the stop's commands were kept for the next reply: " << next.dump();
  EXPECT_EQ(send(command("snapshot")).at("commands"), Json::array()) << "and delivered once";
}

TEST_F(LunketHost, CancelsAWholeBatchAndOneTarget) {
  const std::unique_ptr<Batch> batch = open(2, "Parallel");
  ASSERT_EQ(batch->request(command("commitCaptured", {{"now", kAuthorizedAt}})).at("accepted"), true);
  for (const S4JobContext& context : contexts_) {
    ASSERT_EQ(batch->request(command("activate", {{"operation", context.key.operationId}, {"now", kStart}})).at("accepted"), true);
  }
  const Json one = batch->request(command("cancelTarget", {{"operation", contexts_[1].key.operationId}, {"now", kStart}}));
  ASSERT_EQ(one.at("accepted"), true);
  for (const Json& issued : one.at("commands")) EXPECT_EQ(issued.at("slot"), 1) << one.dump();
  const Json all = batch->request(command("cancel", {{"now", kStart + 1}}));
  ASSERT_EQ(all.at("accepted"), true);
  bool cancelsFirst = false;
  for (const Json& issued : all.at("commands")) cancelsFirst |= issued.at("slot") == 0;
  EXPECT_TRUE(cancelsFirst) << all.dump();
  const Json lost = batch->request(command("transportFailed", {{"operation", contexts_[0].key.operationId}}));
  EXPECT_EQ(lost.at("accepted"), true) << lost.dump();
}

TEST_F(LunketHost, CaptureOnlyBatchesAreAdmittedAndCancelled) {
  const std::unique_ptr<Batch> batch = open(2, "Serial", "captureOnly");
  ASSERT_EQ(batch->request(command("commitCaptured", {{"now", kAuthorizedAt}})).at("accepted"), true);
  EXPECT_EQ(batch->request(command("activate", {{"operation", contexts_[0].key.operationId}})).at("reason"), "binding")
      << "a capture-only job is never written";
  const Json reply = batch->request(command("captureAdmissionAndCancel", {{"now", kStart}}));
  ASSERT_EQ(reply.at("accepted"), true) << reply.dump();
  std::set<std::string> types;
  for (const Json& issued : reply.at("commands")) types.insert(issued.at("type").get<std::string>());
  EXPECT_FALSE(types.contains("writer")) << reply.dump();
  EXPECT_TRUE(types.contains("release")) << reply.dump();
  EXPECT_EQ(reply.at("snapshot").at("state"), "stopping") << "until the targets are back";
}

TEST_F(LunketHost, HandlesFromOneDocumentAreIndependent) {
  const BatchSpec spec = batch_testing::batch(1, "Serial");
  const std::string document = createDocument(spec, contextsFor(spec)).dump();
  Batch first(document);
  Batch second(document);
  ASSERT_NE(first.handle(), nullptr);
  ASSERT_NE(second.handle(), first.handle());
  char* kept = Library::get().call(second.handle(), "{\"command\":\"snapshot\"}");
  ASSERT_EQ(first.request(command("commitCaptured", {{"now", kAuthorizedAt}})).at("accepted"), true);
  EXPECT_EQ(first.request(command("snapshot")).at("snapshot").at("state"), "ready");
  EXPECT_EQ(second.request(command("snapshot")).at("snapshot").at("state"), "preparing");
  EXPECT_EQ(takeReply(kept).at("snapshot").at("state"), "preparing") << "a reply outlives later ones";
}

TEST_F(LunketHost, RepliesAreCompactWithSortedMembers) {
  const std::unique_ptr<Batch> batch = open(1, "Serial");
  char* text = Library::get().call(batch->handle(), "{\"command\":\"snapshot\"}");
  ASSERT_NE(text, nullptr);
  const std::string reply(text);
  std::free(text);
  EXPECT_EQ(reply.rfind("{\"accepted\":true,\"closedOperations\":[],\"commands\":[],\"mayUnregister\":false,\"snapshot\":{", 0), 0u)
      << reply;
  std::string unescaped = reply;
  for (std::size_t at; (at = unescaped.find("\\/")) != std::string::npos;) unescaped.erase(at, 1);
  EXPECT_EQ(unescaped, Json::parse(reply).dump()) << "compact, every object's members sorted";
}

}  // namespace
}  // namespace morve
