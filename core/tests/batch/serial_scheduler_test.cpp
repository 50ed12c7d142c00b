// Construction, set digest and admission of the batch scheduler.
#include "core/batch/serial_scheduler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>

#include "core/tests/batch/batch_fixture.h"
#include "platform/canonical_json.h"

namespace morve {
namespace {

using namespace batch_testing;

// Gives the error code as text, or nothing if the scheduler could be built. Only SchedulerError is
// caught, so an exception of another type fails the test instead of passing as a refusal.
std::optional<std::string> constructionRefusal(const BatchSpec& spec) {
  try {
    SerialScheduler scheduler(spec);
    return std::nullopt;
  } catch (const SchedulerError& error) {
    return std::string(error.what());
  }
}

// A table of single changes to an otherwise valid batch. Cases with two faults fix the order of
// the checks: a lower-case policy wins over five jobs, and a short digest in the fifth job wins
// over the limit of four. Moving a check inside the constructor can therefore change the code a
// caller sees.
TEST(SerialSchedulerConstructionTest, RefusesWithTheFirstFailingStepsCode) {
  const struct {
    const char* label;
    int jobs;
    const char* policy;
    std::function<void(BatchSpec&)> change;
    const char* code;
  } cases[] = {
      {"batch id without hyphens", 1, "Serial", [](BatchSpec& b) { b.batchId = "0b6c9c1e3f0a4c558f7e2d9a1b3c4d5e"; },
       "INVALID_BATCH"},
      {"no jobs", 1, "Serial", [](BatchSpec& b) { b.jobs.clear(); }, "INVALID_BATCH"},
      {"upper-case source digest letter", 1, "Serial",
       [](BatchSpec& b) { b.sourceDigest = "A" + b.sourceDigest.substr(1); }, "INVALID_BATCH"},
      {"63-character source digest", 1, "Serial", [](BatchSpec& b) { b.sourceDigest.pop_back(); }, "INVALID_BATCH"},
      {"65-character source digest", 1, "Serial", [](BatchSpec& b) { b.sourceDigest += "0"; }, "INVALID_BATCH"},
      {"lower-case file system", 1, "Serial", [](BatchSpec& b) { b.filesystem = "ext3"; }, "INVALID_BATCH"},
      {"empty label policy", 1, "Serial", [](BatchSpec& b) { b.volumeLabelPolicy.clear(); }, "INVALID_BATCH"},
      {"lower-case policy, even with five jobs", 5, "serial", [](BatchSpec&) {}, "INVALID_BATCH"},
      {"source that is not UTF-8", 1, "Serial", [](BatchSpec& b) { b.source = "\xff"; }, "INVALID_BATCH"},
      {"shared stable digest", 2, "Serial",
       [](BatchSpec& b) { b.jobs[1].target.stableDigest = b.jobs[0].target.stableDigest; },
       "DUPLICATE_JOB_OR_TARGET"},
      {"shared job id", 2, "Parallel", [](BatchSpec& b) { b.jobs[1].jobId = b.jobs[0].jobId; },
       "DUPLICATE_JOB_OR_TARGET"},
      {"shared operation id", 2, "Parallel", [](BatchSpec& b) { b.jobs[1].operationId = b.jobs[0].operationId; },
       "DUPLICATE_JOB_OR_TARGET"},
      {"five jobs, one short digest", 5, "Serial", [](BatchSpec& b) { b.jobs[4].prepEvidence.pop_back(); },
       "INVALID_PREP_OR_IDENTITY"},
      {"attempt id not a UUID", 1, "Serial", [](BatchSpec& b) { b.jobs[0].attemptId = "attempt"; },
       "INVALID_PREP_OR_IDENTITY"},
      {"upper-case generation", 1, "Serial",
       [](BatchSpec& b) { b.jobs[0].target.generation = "F" + b.jobs[0].target.generation.substr(1); },
       "INVALID_PREP_OR_IDENTITY"},
      {"zero capacity", 1, "Serial", [](BatchSpec& b) { b.jobs[0].target.capacity = 0; },
       "INVALID_PREP_OR_IDENTITY"},
      {"capacity not a multiple of 512", 1, "Serial", [](BatchSpec& b) { b.jobs[0].target.capacity = 1'000'000; },
       "INVALID_PREP_OR_IDENTITY"},
      {"capacity not a multiple of 4096", 1, "Serial",
       [](BatchSpec& b) {
         // 1,000,000 / 4096 is about 244.14, so the capacity does not fill whole sectors. On the
         // default 512-byte sectors it comes to 1953.125 and is refused as well.
         b.jobs[0].target.capacity = 1'000'000;
         b.jobs[0].target.logicalSector = 4096;
       },
       "INVALID_PREP_OR_IDENTITY"},
      {"1024-byte sectors", 1, "Serial", [](BatchSpec& b) { b.jobs[0].target.logicalSector = 1024; },
       "INVALID_PREP_OR_IDENTITY"},
      {"internal drive", 1, "Serial", [](BatchSpec& b) { b.jobs[0].target.external = false; },
       "INVALID_PREP_OR_IDENTITY"},
      {"system or source drive", 1, "Serial", [](BatchSpec& b) { b.jobs[0].target.systemOrSource = true; },
       "INVALID_PREP_OR_IDENTITY"},
      {"no transport", 1, "Serial", [](BatchSpec& b) { b.jobs[0].target.transport.clear(); },
       "INVALID_PREP_OR_IDENTITY"},
      {"five jobs", 5, "Serial", [](BatchSpec&) {}, "PARALLEL_TARGET_LIMIT"},
      {"one parallel job", 1, "Parallel", [](BatchSpec&) {}, "PARALLEL_TARGET_LIMIT"},
  };
  for (const auto& c : cases) {
    // The spec is built anew for each case, so a change cannot leak into the next one.
    BatchSpec spec = batch(c.jobs, c.policy);
    c.change(spec);
    EXPECT_EQ(constructionRefusal(spec), std::optional<std::string>(c.code)) << c.label;
  }
}

// The counterpart of the refusals above: each case sits just inside a rule, so a check that is
// made too strict shows up here.
TEST(SerialSchedulerConstructionTest, AcceptsTheEdgesOfEachRule) {
  const struct {
    const char* label;
    int jobs;
    const char* policy;
    std::function<void(BatchSpec&)> change;
  } cases[] = {
      {"upper-case batch id", 1, "Serial", [](BatchSpec& b) { b.batchId = "0B6C9C1E-3F0A-4C55-8F7E-2D9A1B3C4D5E"; }},
      {"1,024,000 bytes on 4096-byte sectors", 1, "Serial",
       [](BatchSpec& b) {
         // 1,024,000 / 4096 is exactly 250, the accepted neighbour of the refused 1,000,000.
         b.jobs[0].target.capacity = 1'024'000;
         b.jobs[0].target.logicalSector = 4096;
       }},
      {"one text as job id and as another job's attempt id", 2, "Serial",
       [](BatchSpec& b) { b.jobs[1].attemptId = b.jobs[0].jobId; }},
      {"four parallel jobs", 4, "Parallel", [](BatchSpec&) {}},
      {"owned-file target, empty name and source", 1, "Serial",
       [](BatchSpec& b) {
         // The kind of the target does not matter for construction. The name and the source may be
         // empty, while an empty label policy or transport is refused.
         b.jobs[0].target.kind = ResourceKind::ownedFile;
         b.jobs[0].humanName.clear();
         b.source.clear();
       }},
  };
  for (const auto& c : cases) {
    BatchSpec spec = batch(c.jobs, c.policy);
    c.change(spec);
    EXPECT_EQ(constructionRefusal(spec), std::nullopt) << c.label;
  }
}

TEST(SerialSchedulerConstructionTest, StartsPreparingWithEveryJobQueued) {
  const SerialScheduler scheduler(batch(3));
  const SchedulerSnapshot snapshot = scheduler.snapshot();
  EXPECT_EQ(snapshot.state, BatchState::preparing);
  EXPECT_EQ(snapshot.rejectedCallbacks, 0);
  EXPECT_EQ(snapshot.authorizationEvents, 0);
  // Three jobs and still a limit of one, because batch() without a policy argument makes a Serial
  // batch.
  EXPECT_EQ(snapshot.maxActiveJobs, 1);
  EXPECT_TRUE(snapshot.activeJobIds.empty());
  for (const JobRecord& record : snapshot.aggregate.jobs) {
    EXPECT_EQ(record.state, JobState::queued);
    // A job has no handle until its target is captured.
    EXPECT_FALSE(record.handleId);
  }
}

// Fixes the exact bytes that go into the digest: keys sorted, no white space, every solidus
// escaped. Any change to that form changes the digest of every batch, so a receipt made with the
// old form would no longer match.
TEST(SetDigestTest, HashesTheSortedCompactJsonWithEscapedSolidus) {
  BatchSpec spec = batch(1);
  spec.source = "/Volumes/A \"B\"\\\n\x01\xc3\xa9";
  spec.jobs[0].humanName = "Drive/1";
  const JobSpec& j = spec.jobs[0];
  const std::string expected =
      std::string("{\"batchId\":\"") + kBatchId +
      "\",\"executionPolicy\":\"Serial\",\"filesystem\":\"EXT3\",\"jobs\":[{\"attemptId\":\"" + j.attemptId +
      "\",\"humanName\":\"Drive\\/1\",\"jobId\":\"" + j.jobId + "\",\"operationId\":\"" + j.operationId +
      "\",\"prepEvidence\":\"" + j.prepEvidence + "\",\"target\":{\"capacity\":1024000,\"external\":true," +
      "\"generation\":\"" + j.target.generation + "\",\"kind\":\"physical\",\"logicalSector\":512," +
      "\"stableDigest\":\"" + j.target.stableDigest + "\",\"systemOrSource\":false,\"transport\":\"USB\"}}]," +
      "\"source\":\"\\/Volumes\\/A \\\"B\\\"\\\\\\n\\u0001\xc3\xa9\",\"sourceDigest\":\"" + spec.sourceDigest +
      "\",\"volumeLabelPolicy\":\"DCP_LABEL\"}";
  // The text is compared before its hash, so a difference shows up readably here and not just as
  // two unlike digests.
  EXPECT_EQ(canonicalJson(spec.toJson(), CanonicalForm::escapedSlash), expected);
  EXPECT_EQ(SerialScheduler(spec).setDigest(), sha256Hex(expected));
}

TEST(SetDigestTest, CoversUnexaminedFieldsButNotTheDecodedKeyOrder) {
  const BatchSpec spec = batch(2);
  const std::string digest = SerialScheduler(spec).setDigest();
  BatchSpec renamed = spec;
  // Construction accepts any change of this name, even an empty one, but the digest covers it. A
  // batch with a renamed drive therefore needs its own authorization.
  renamed.jobs[1].humanName = "Another name";
  EXPECT_NE(SerialScheduler(renamed).setDigest(), digest);

  // Writes the same batch by hand with its top-level members in another order. The source and the
  // label must repeat the fixture's values, or the digests would differ for a reason that has
  // nothing to do with order.
  const std::string reordered = std::string("{\"jobs\":") + spec.toJson()["jobs"].dump() +
                                ",\"volumeLabelPolicy\":\"DCP_LABEL\",\"source\":\"/Volumes/Source/DCP\"" +
                                ",\"sourceDigest\":\"" + spec.sourceDigest + "\",\"filesystem\":\"EXT3\"" +
                                ",\"executionPolicy\":\"Serial\",\"batchId\":\"" + kBatchId + "\"}";
  EXPECT_EQ(SerialScheduler(BatchSpec::fromJsonText(reordered)).setDigest(), digest);
}

TEST(GrantsTest, OneGrantPerJobInOrderUnchangedByTheRun) {
  const auto scheduler = admittedScheduler(3);
  const std::vector<TargetGrant> grants = scheduler->grants();
  ASSERT_EQ(grants.size(), 3u);
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const JobSpec& job = scheduler->spec().jobs[i];
    // The key joins the batch id with the three ids of the job. Later calls name the job by this
    // key, and one that differs in a field is refused.
    EXPECT_EQ(grants[i].key, (CallbackKey{kBatchId, job.jobId, job.attemptId, job.operationId}));
    EXPECT_EQ(grants[i].target, job.target);
    EXPECT_EQ(grants[i].prepEvidence, job.prepEvidence);
    EXPECT_EQ(grants[i].setDigest, scheduler->setDigest());
  }
  // The cancel alters the jobs' states, and the grants still compare equal, so a caller may keep
  // the list it read earlier.
  scheduler->cancel(kAuthorizedAt);
  EXPECT_EQ(scheduler->grants(), grants);
}

// Does for any single step what constructionRefusal() does for the constructor: the code as text,
// or nothing if the step went through.
std::optional<std::string> refusalOf(const std::function<void()>& step) {
  try {
    step();
    return std::nullopt;
  } catch (const SchedulerError& error) {
    return std::string(error.what());
  }
}

TEST(AdmissionTest, PrepareAndAuthorizeHoldTheirOrder) {
  SerialScheduler scheduler(batch(1));
  // Authorizing before prepare() and authorizing twice give the same code, while a second
  // prepare() has a code of its own.
  EXPECT_EQ(refusalOf([&] { scheduler.authorize(receiptFor(scheduler), kAuthorizedAt); }),
            "BATCH_AUTHORIZATION_REJECTED");
  scheduler.prepare();
  EXPECT_EQ(refusalOf([&] { scheduler.prepare(); }), "PREP_STATE");
  scheduler.authorize(receiptFor(scheduler), kAuthorizedAt);
  EXPECT_EQ(refusalOf([&] { scheduler.authorize(receiptFor(scheduler), kAuthorizedAt); }),
            "BATCH_AUTHORIZATION_REJECTED");
  const SchedulerSnapshot snapshot = scheduler.snapshot();
  EXPECT_EQ(snapshot.state, BatchState::authorized);
  // Three calls of authorize() were made and one went through, so the count holds accepted
  // authorizations only. The refused calls are not counted as rejected callbacks either.
  EXPECT_EQ(snapshot.authorizationEvents, 1);
  EXPECT_EQ(snapshot.aggregate.startedAt, kAuthorizedAt);
  EXPECT_FALSE(snapshot.aggregate.endedAt);
  EXPECT_EQ(snapshot.rejectedCallbacks, 0);
}

// Each case spoils one field of a fitting receipt or the time. The checks after the refusal matter
// as much as the code: the batch must stay as prepare() left it, with nothing half taken over.
TEST(AdmissionTest, RefusesAReceiptThatDoesNotFitAndChangesNothing) {
  const struct {
    const char* label;
    std::function<void(BatchAuthorizationReceipt&)> change;
    double now;
  } cases[] = {
      {"no event", [](BatchAuthorizationReceipt& r) { r.authorizationEvents = 0; }, kAuthorizedAt},
      {"two events", [](BatchAuthorizationReceipt& r) { r.authorizationEvents = 2; }, kAuthorizedAt},
      {"lower-case operation", [](BatchAuthorizationReceipt& r) { r.operation = "morv"; }, kAuthorizedAt},
      {"empty epoch", [](BatchAuthorizationReceipt& r) { r.providerEpoch.clear(); }, kAuthorizedAt},
      {"other batch", [](BatchAuthorizationReceipt& r) { r.batchId = uuidText(9, 9); }, kAuthorizedAt},
      {"upper-case set digest",
       [](BatchAuthorizationReceipt& r) {
         // The cast to unsigned char is needed because toupper() is undefined for a negative char
         // value. The digest is compared as text, so the same hex digits in upper case do not
         // match.
         for (char& c : r.setDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       kAuthorizedAt},
      {"now at the capture deadline", [](BatchAuthorizationReceipt&) {}, kCaptureDeadline},
      {"now not a number", [](BatchAuthorizationReceipt&) {}, std::numeric_limits<double>::quiet_NaN()},
      {"now minus infinity", [](BatchAuthorizationReceipt&) {}, -std::numeric_limits<double>::infinity()},
      {"execution deadline at the capture deadline",
       [](BatchAuthorizationReceipt& r) { r.executionDeadline = r.captureDeadline; }, kAuthorizedAt},
  };
  for (const auto& c : cases) {
    SerialScheduler scheduler(batch(1));
    scheduler.prepare();
    BatchAuthorizationReceipt receipt = receiptFor(scheduler);
    c.change(receipt);
    EXPECT_EQ(refusalOf([&] { scheduler.authorize(receipt, c.now); }), "BATCH_AUTHORIZATION_REJECTED") << c.label;
    EXPECT_EQ(scheduler.snapshot().state, BatchState::preparing) << c.label;
    EXPECT_EQ(scheduler.snapshot().authorizationEvents, 0) << c.label;
    EXPECT_EQ(jobIn(scheduler.snapshot(), 0).state, JobState::prepared) << c.label;
  }
}

TEST(AdmissionTest, CaptureAdmitsOnlyTheJobsOwnTargetUnderAFreshHandle) {
  const struct {
    const char* label;
    std::function<void(CapturedAuthority&)> change;
    double now;
  } cases[] = {
      {"other attempt", [](CapturedAuthority& a) { a.key.attemptId = uuidText(9, 0); }, kAuthorizedAt},
      {"other transport", [](CapturedAuthority& a) { a.target.transport = "Thunderbolt"; }, kAuthorizedAt},
      {"other generation", [](CapturedAuthority& a) { a.target.generation = digest("moved"); }, kAuthorizedAt},
      {"other epoch", [](CapturedAuthority& a) { a.providerEpoch = uuidText(8, 8); }, kAuthorizedAt},
      {"empty handle", [](CapturedAuthority& a) { a.handleId.clear(); }, kAuthorizedAt},
      {"handle of job 0", [](CapturedAuthority& a) { a.handleId = handleFor(0); }, kAuthorizedAt},
      {"after the capture deadline", [](CapturedAuthority&) {}, kCaptureDeadline + 0.001},
  };
  for (const auto& c : cases) {
    SerialScheduler scheduler(batch(2));
    scheduler.prepare();
    scheduler.authorize(receiptFor(scheduler), kAuthorizedAt);
    // Job 0 is captured first so that its handle is already taken when the table offers it again
    // for job 1. It also leaves job 1 as the one job still to be captured.
    scheduler.captured(authorityFor(scheduler.grants()[0], 0), kAuthorizedAt);
    CapturedAuthority authority = authorityFor(scheduler.grants()[1], 1);
    c.change(authority);
    // The same code is given for a wrong key, target, epoch, handle or time, so the code does not
    // tell which part failed.
    EXPECT_EQ(refusalOf([&] { scheduler.captured(authority, c.now); }), "CAPTURE_REJECTED") << c.label;
    EXPECT_EQ(jobIn(scheduler.snapshot(), 1).state, JobState::authorized) << c.label;
    // Refusals during admission are thrown to the caller and leave this count alone. It belongs to
    // the calls that answer without throwing.
    EXPECT_EQ(scheduler.snapshot().rejectedCallbacks, 0) << c.label;
  }
}

TEST(AdmissionTest, CommitNeedsEveryCaptureWithinTheWindow) {
  SerialScheduler scheduler(batch(3));
  scheduler.prepare();
  scheduler.authorize(receiptFor(scheduler), kAuthorizedAt);
  const auto grants = scheduler.grants();
  scheduler.captured(authorityFor(grants[0], 0), kAuthorizedAt);
  // Job 0 already has its handle. A second capture is refused even under an unused one, so a
  // handle cannot be swapped once it is set.
  EXPECT_EQ(refusalOf([&] { scheduler.captured(authorityFor(grants[0], 7), kAuthorizedAt); }), "CAPTURE_REJECTED");
  scheduler.captured(authorityFor(grants[1], 1), kCaptureDeadline);
  // Two captures out of three are not enough. The refusal leaves the batch capturing and the two
  // captures in place, so the missing one can still be added below.
  EXPECT_EQ(refusalOf([&] { scheduler.commitCapture(kCaptureDeadline); }), "PARTIAL_CAPTURE_NO_WRITER");
  EXPECT_EQ(scheduler.snapshot().state, BatchState::capturing);
  EXPECT_EQ(jobIn(scheduler.snapshot(), 1).state, JobState::captured);
  scheduler.captured(authorityFor(grants[2], 2), kCaptureDeadline);
  // All three are captured now, and the time alone refuses the commit. The call right after it, at
  // the deadline itself, succeeds, so the limit is inclusive.
  EXPECT_EQ(refusalOf([&] { scheduler.commitCapture(kCaptureDeadline + 1); }), "PARTIAL_CAPTURE_NO_WRITER");
  scheduler.commitCapture(kCaptureDeadline);
  const SchedulerSnapshot snapshot = scheduler.snapshot();
  EXPECT_EQ(snapshot.state, BatchState::ready);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(jobIn(snapshot, n).state, JobState::waiting);
    EXPECT_EQ(jobIn(snapshot, n).handleId, handleFor(n));
  }
  // After the commit the set is closed: the time is early enough and the handle is unused, but the
  // batch has left the state in which it takes captures.
  EXPECT_EQ(refusalOf([&] { scheduler.captured(authorityFor(grants[2], 9), kAuthorizedAt); }), "CAPTURE_REJECTED");
}

// Every code the scheduler can throw, each reached through its operation.
TEST(SchedulerErrorTest, EveryCodeIsReachableAndPrintsAsItself) {
  // Gives a two-job scheduler that is prepared but not authorized, the starting point of several
  // cases below. The table's functions capture it by reference, which holds because they run
  // inside this test.
  const auto prepared = [] {
    auto s = std::make_shared<SerialScheduler>(batch(2));
    s->prepare();
    return s;
  };
  const struct {
    const char* code;
    std::function<void()> step;
  } cases[] = {
      {"INVALID_BATCH", [] { SerialScheduler{batch(1, "serial")}; }},
      {"DUPLICATE_JOB_OR_TARGET",
       [] {
         BatchSpec spec = batch(2);
         spec.jobs[1].attemptId = spec.jobs[0].attemptId;
         // The braces are needed: with round brackets the statement would declare a variable named
         // spec instead of building a scheduler from the one above.
         SerialScheduler{spec};
       }},
      {"INVALID_PREP_OR_IDENTITY",
       [] {
         BatchSpec spec = batch(1);
         spec.jobs[0].target.transport.clear();
         SerialScheduler{spec};
       }},
      {"PARALLEL_TARGET_LIMIT", [] { SerialScheduler{batch(1, "Parallel")}; }},
      {"PREP_STATE", [&] { prepared()->prepare(); }},
      {"BATCH_AUTHORIZATION_REJECTED",
       [&] {
         auto s = prepared();
         BatchAuthorizationReceipt receipt = receiptFor(*s);
         receipt.operation = "APPEND";
         s->authorize(receipt, kAuthorizedAt);
       }},
      {"CAPTURE_REJECTED",
       [&] {
         auto s = prepared();
         // No authorization came before this, so even a fitting target with a fitting handle
         // cannot be captured.
         s->captured(authorityFor(s->grants()[0], 0), kAuthorizedAt);
       }},
      {"PARTIAL_CAPTURE_NO_WRITER",
       [&] {
         auto s = prepared();
         s->authorize(receiptFor(*s), kAuthorizedAt);
         s->captured(authorityFor(s->grants()[0], 0), kAuthorizedAt);
         // One of the two targets is captured and the time is within the window, so the missing
         // capture is the sole reason for the refusal.
         s->commitCapture(kAuthorizedAt);
       }},
      {"NO_EXECUTION_SLOT",
       [] {
         auto s = admittedScheduler(2);
         s->activate(target(0), kEpoch, kAuthorizedAt);
         // The batch is Serial and job 0 holds its one slot. This is the code behind the throwing
         // activate() calls in a Serial batch with a job still running.
         s->activate(target(1), kEpoch, kAuthorizedAt);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.step), std::optional<std::string>(c.code)) << c.code;
  // The text is the code and nothing more, which is why the helpers above can compare what()
  // directly with the expected string.
  EXPECT_STREQ(SchedulerError(SchedulerErrorCode::prepState).what(), "PREP_STATE");
}

}  // namespace
}  // namespace morve
