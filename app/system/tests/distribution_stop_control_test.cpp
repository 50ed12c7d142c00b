// Stop requests written into a job's own folders: what is written where,
// what is refused, that a request is written once, whole, and never
// rewritten, and the time limit of the forced stop's work.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <stop_token>
#include <thread>

#include "app/system/distribution_stop_control.h"
#include "app/system/roro_error.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;
namespace StopControl = DistributionStopControl;
using morve::testing::fileText;
using morve::testing::TemporaryFolder;

// Runs the stop functions against a real folder tree and reads back the files they leave, so
// bytes, mode and inode are checked as well as return values. The fixture builds a session folder
// with one operation folder, its intake record and two job folders; a test changes something in
// that tree, then publishes a request or records an outcome. A refusal arrives as
// DistributionServiceFailure, which refusal() turns into a string the tests can compare. The
// attempt tests need no folder: they hold the work back and watch the worker count, which they
// share, so those that start a worker in this process wait for its end.
constexpr const char* kOperation = "3f2c1a9e-5b7d-4c1e-9a2b-0d4e6f8a1b2c";
constexpr const char* kJob0 = "11111111-2222-4333-8444-555555555555";
// The intake record spells this identifier in upper case while the job's configuration has it in
// lower case, and the job must still be notified. kJob0 has no letters, so only this one exercises
// the difference.
constexpr const char* kJob1 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::vector<std::string> kTargets = {"serial-a", "serial-b"};

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the mode is set. An existing file is truncated and written again. The explicit 0600 keeps the
// result independent of the umask.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(0600));
}

// The serials are stored exactly as given and in that order, because a publish naming the same
// targets in another order is refused. The snapshot below keeps its two entries whatever serials
// are passed.
nlohmann::json intake(const std::vector<std::string>& serials = kTargets) {
  nlohmann::json record = {{"operation", "MORV"}, {"execution", "Serial"}, {"targets", nlohmann::json::array()}};
  for (const std::string& serial : serials) record["targets"].push_back({{"serialSHA256", serial}});
  // A list holding one name-value pair becomes an object, and a list of two such objects an array.
  // Position ties them to the folders: entry 0 carries the identifier of job0, entry 1 that of
  // job1.
  record["targetSnapshot"] = {{"targets", {{{"operationUUID", "11111111-2222-4333-8444-555555555555"}},
                                           {{"operationUUID", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"}}}}};
  return record;
}

// A session folder with one MORV operation of two targets whose job folders
// both carry their configuration.
class StopRequests : public ::testing::Test {
 protected:
  // Expects the session folder to exist already. The damage test calls this again by hand after
  // recreating that folder. Modes are set explicitly because a group-writable operation folder is
  // refused, and the umask would otherwise decide.
  void SetUp() override {
    fs::create_directory(operation());
    fs::permissions(operation(), fs::perms(0700));
    writeFile(operation() / "INTAKE.json", intake().dump());
    addJob(0, kJob0);
    addJob(1, kJob1);
  }

  fs::path operation() const { return session_.path() / (std::string("operation-") + kOperation); }
  fs::path job(int index) const { return operation() / ("job" + std::to_string(index)); }

  // May be called for a job that already exists: create_directory then changes nothing and the
  // configuration is overwritten. The case of a job belonging to another operation relies on this.
  void addJob(int index, const std::string& uuid) {
    fs::create_directory(job(index));
    fs::permissions(job(index), fs::perms(0700));
    writeFile(job(index) / "S4_CONFIG.json", nlohmann::json{{"operation_uuid", uuid}}.dump());
  }

  nlohmann::json publishMorve(const std::vector<std::string>& targets = kTargets, const std::string& id = kOperation) {
    return StopControl::publish(session_.path(), id, "MORV", "Serial", targets);
  }

  TemporaryFolder session_{"morve-stop"};
};

// Catches the service's own failure and nothing else, so an exception of another type escapes and
// fails the test instead of passing for a refusal.
std::string refusal(const std::function<void()>& work) {
  try {
    work();
  } catch (const DistributionServiceFailure& failure) {
    return failure.reasonCode();
  }
  return "accepted";
}

TEST_F(StopRequests, MorvePublishWritesTheOperationRequestAndOneRequestPerConfiguredJob) {
  // The result says that the stop was asked for, not that it happened: stopConfirmed stays false
  // even with every request written.
  EXPECT_EQ(publishMorve(), (nlohmann::json{{"requested", true}, {"operation", "MORV"}, {"clientsNotified", 2},
                                            {"stopConfirmed", false}}));
  EXPECT_EQ(fileText(operation() / "cancel.req"), "CANCEL\n");
  EXPECT_FALSE(fs::exists(operation() / "append-cancel.req"));
  EXPECT_EQ(fileText(job(0) / "CLIENT_CANCEL_REQUEST"), std::string("CANCEL ") + kJob0 + "\n");
  EXPECT_EQ(fileText(job(1) / "CLIENT_CANCEL_REQUEST"), std::string("CANCEL ") + kJob1 + "\n");
  struct stat status{};
  ASSERT_EQ(::stat((operation() / "cancel.req").c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison also
  // fails if one of those is set.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(StopRequests, PublishingAgainReturnsTheSameResultAndChangesNothing) {
  const nlohmann::json first = publishMorve();
  struct stat before{};
  ASSERT_EQ(::stat((job(1) / "CLIENT_CANCEL_REQUEST").c_str(), &before), 0);
  EXPECT_EQ(publishMorve(), first);
  struct stat after{};
  ASSERT_EQ(::stat((job(1) / "CLIENT_CANCEL_REQUEST").c_str(), &after), 0);
  // The same inode rules out a new file renamed over the old one, and the same modification time
  // rules out a rewrite in place. Neither check would show both.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(StopRequests, JobsWithoutFolderOrConfigurationAreSkipped) {
  fs::remove(job(1) / "S4_CONFIG.json");
  EXPECT_EQ(publishMorve()["clientsNotified"], 1);
  fs::remove_all(job(1));
  // job0 still holds its request from the first publish and is counted again, since the count
  // covers requests in place and not only new ones. The missing job1 must not be created just to
  // hold a request.
  EXPECT_EQ(publishMorve()["clientsNotified"], 1);
  EXPECT_FALSE(fs::exists(job(1)));
}

TEST_F(StopRequests, UpperCaseIdentifierNamesTheLowerCaseFolder) {
  std::string upper = kOperation;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The folder on disk has the lower-case name, so the identifier has to be lowered before the
  // path is built; otherwise a case-sensitive file system would not find it.
  EXPECT_EQ(publishMorve(kTargets, upper)["clientsNotified"], 2);
}

TEST_F(StopRequests, RefusedArgumentsWriteNothing) {
  const std::string hyphenless = "3f2c1a9e5b7d4c1e9a2b0d4e6f8a1b2c";
  // The lambdas run in the loop below, all on one tree, which works because a refused call leaves
  // it unchanged. The last two cases are well-formed requests that merely disagree with the intake
  // record. All refusals carry the same reason code, so the case name is what identifies a
  // failure.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"braces", [&] { publishMorve(kTargets, std::string("{") + kOperation + "}"); }},
      {"no hyphens", [&] { publishMorve(kTargets, hyphenless); }},
      {"no target", [&] { publishMorve({}); }},
      {"five targets", [&] { publishMorve({"a", "b", "c", "d", "e"}); }},
      {"repeated target", [&] { publishMorve({"serial-a", "serial-a"}); }},
      {"unknown operation", [&] { StopControl::publish(session_.path(), kOperation, "ERASE", "Serial", kTargets); }},
      {"unknown execution", [&] { StopControl::publish(session_.path(), kOperation, "MORV", "Batch", kTargets); }},
      {"targets in another order", [&] { publishMorve({"serial-b", "serial-a"}); }},
      {"other execution than recorded", [&] { StopControl::publish(session_.path(), kOperation, "MORV", "Parallel", kTargets); }},
  };
  for (const auto& [name, work] : cases) {
    EXPECT_EQ(refusal(work), "NATIVE_STOP_UNCONFIRMED") << name;
    EXPECT_FALSE(fs::exists(operation() / "cancel.req")) << name;
  }
}

TEST_F(StopRequests, UnsafeOrDamagedFoldersAndFilesAreRefused) {
  // Each damage leaves the rest of the tree valid, so it alone can cause the refusal. The
  // oversized intake, for example, is padded with blanks after the closing brace: it still parses
  // as the same record and only its length is wrong.
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"operation folder a link",
       [&] {
         // The real folder keeps its contents and stays reachable through the link, so a reader
         // that followed links would find everything in order.
         fs::rename(operation(), session_.path() / "real");
         fs::create_directory_symlink(session_.path() / "real", operation());
       }},
      {"operation folder group-writable", [&] { fs::permissions(operation(), fs::perms(0770)); }},
      {"intake empty", [&] { writeFile(operation() / "INTAKE.json", ""); }},
      {"intake an empty object", [&] { writeFile(operation() / "INTAKE.json", "{}"); }},
      {"intake past 4 MiB",
       [&] { writeFile(operation() / "INTAKE.json", intake().dump() + std::string(4 * 1024 * 1024, ' ')); }},
      {"intake with two links", [&] { fs::create_hard_link(operation() / "INTAKE.json", session_.path() / "second"); }},
      {"job folder a link",
       [&] {
         fs::rename(job(1), session_.path() / "job1");
         fs::create_directory_symlink(session_.path() / "job1", job(1));
       }},
      {"job configuration a link",
       [&] {
         fs::rename(job(1) / "S4_CONFIG.json", session_.path() / "config");
         fs::create_symlink(session_.path() / "config", job(1) / "S4_CONFIG.json");
       }},
      {"job of another operation", [&] { addJob(1, "99999999-2222-4333-8444-555555555555"); }},
      {"request already there with other bytes", [&] { writeFile(job(1) / "CLIENT_CANCEL_REQUEST", "CANCEL\n"); }},
  };
  for (const auto& [name, damage] : damages) {
    // Each case starts from a new tree, since links and renamed folders from the one before would
    // spoil it. The session folder is recreated at the same path, which keeps session_ usable, and
    // must be there before SetUp fills it.
    TearDown();
    fs::remove_all(session_.path());
    fs::create_directory(session_.path());
    fs::permissions(session_.path(), fs::perms(0700));
    SetUp();
    damage();
    EXPECT_EQ(refusal([&] { publishMorve(); }), "NATIVE_STOP_UNCONFIRMED") << name;
  }
}

TEST_F(StopRequests, ExistingRequestWithTheSameBytesCounts) {
  // The match covers the whole file, final newline included: 7 bytes of "CANCEL ", 36 of
  // identifier and 1 newline make 44. The damage case with a bare "CANCEL\n" shows the opposite
  // result.
  writeFile(job(0) / "CLIENT_CANCEL_REQUEST", std::string("CANCEL ") + kJob0 + "\n");
  EXPECT_EQ(publishMorve()["clientsNotified"], 2);
}

TEST_F(StopRequests, AppendWritesBothOperationRequestsAndNotifiesNoJob) {
  writeFile(operation() / "APPEND.json", nlohmann::json{{"operation", "APPEND"}, {"targetSerial", "serial-a"}}.dump());
  // Parallel is accepted here although the intake record says Serial, so an append is not held to
  // the execution recorded there.
  EXPECT_EQ(StopControl::publish(session_.path(), kOperation, "APPEND", "Parallel", {"serial-a"}),
            (nlohmann::json{{"requested", true}, {"operation", "APPEND"}, {"clientsNotified", 0}, {"stopConfirmed", false}}));
  EXPECT_EQ(fileText(operation() / "cancel.req"), "CANCEL\n");
  EXPECT_EQ(fileText(operation() / "append-cancel.req"), "CANCEL\n");
  EXPECT_FALSE(fs::exists(job(0) / "CLIENT_CANCEL_REQUEST"));
  // serial-b is one of the intake's targets but not the one in APPEND.json, so being listed in the
  // intake is not enough for an append.
  EXPECT_EQ(refusal([&] { StopControl::publish(session_.path(), kOperation, "APPEND", "Serial", {"serial-b"}); }),
            "NATIVE_STOP_UNCONFIRMED");
}

// A request whose write fails leaves its name free, so the next publish
// writes it instead of being refused by a partial file.
TEST_F(StopRequests, FailedWriteLeavesNothingThatBlocksTheNextPublish) {
  std::string failed;
  // The refusal is caught inside the callback and its code kept in an outer string, so no
  // exception passes through the helper that makes fsync fail.
  ASSERT_TRUE(morve::testing::runWithFailingCall(SYS_fsync, EIO, [&] { failed = refusal([&] { publishMorve(); }); }));
  EXPECT_EQ(failed, "NATIVE_STOP_UNCONFIRMED");
  EXPECT_FALSE(fs::exists(operation() / "cancel.req"));
  // Looks for a leftover working file: a clean final name alone would not show that the failed
  // attempt had tidied up after itself.
  for (const auto& entry : fs::directory_iterator(operation())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".morve-")) << entry.path();
  }
  EXPECT_EQ(publishMorve()["clientsNotified"], 2);
  EXPECT_EQ(fileText(operation() / "cancel.req"), "CANCEL\n");
}

TEST_F(StopRequests, OutcomeIsRecordedOnceSortedAndCompact) {
  const nlohmann::json outcome = {{"stopConfirmed", false}, {"requested", true}, {"reasonCode", "NATIVE_STOP_UNCONFIRMED"}};
  StopControl::recordOutcome(session_.path(), kOperation, outcome);
  // The record has no final newline, unlike the requests. Its keys come out in alphabetical order
  // whatever order they were given in, so equal outcomes always give equal bytes.
  EXPECT_EQ(fileText(operation() / "FINAL_STOP_RESULT.json"),
            R"({"reasonCode":"NATIVE_STOP_UNCONFIRMED","requested":true,"stopConfirmed":false})");
  EXPECT_NO_THROW(StopControl::recordOutcome(session_.path(), kOperation, outcome));
  // The first outcome stands: the same one again is accepted, a different one is refused.
  EXPECT_EQ(refusal([&] { StopControl::recordOutcome(session_.path(), kOperation, {{"requested", false}}); }),
            "NATIVE_STOP_UNCONFIRMED");
}

TEST_F(StopRequests, OutcomeOfMoreThan8192BytesIsRefused) {
  const std::string prefix = R"({"a":")";
  // The text around the value takes 6 bytes before it and 2 after, and 'x' needs no escaping. For
  // 8193 that leaves 8185 letters, and 6 + 8185 + 2 = 8193.
  const auto sized = [&](std::size_t size) { return nlohmann::json{{"a", std::string(size - prefix.size() - 2, 'x')}}; };
  ASSERT_EQ(sized(8193).dump().size(), 8193u);
  EXPECT_EQ(refusal([&] { StopControl::recordOutcome(session_.path(), kOperation, sized(8193)); }), "NATIVE_STOP_UNCONFIRMED");
  // Comes second on purpose: had the oversized outcome left a file, this different one would be
  // refused as well.
  EXPECT_EQ(refusal([&] { StopControl::recordOutcome(session_.path(), kOperation, sized(8192)); }), "accepted");
}

// A worker is counted until its thread ends, a moment after its result is
// handed over: each test waits for its own, so the next one counts from a
// settled figure.
void waitForWorkersToEnd(int before) {
  while (StopControl::runningWorkers() > before) std::this_thread::yield();
}

TEST(StopAttempt, WorkThatEndsFirstGivesItsResult) {
  const int before = StopControl::runningWorkers();
  EXPECT_EQ(StopControl::attempt(std::chrono::minutes(5), [] { return nlohmann::json{{"requested", true}}; }),
            (nlohmann::json{{"requested", true}}));
  waitForWorkersToEnd(before);
}

TEST(StopAttempt, DeadlineFirstGivesTheTimeoutResultAndDropsTheLateOne) {
  // The worker outlives the call to attempt, so its lambda holds copies of the shared future and
  // of the pointer to finished, not references to this test's locals.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> ended = finished->get_future();
  const int before = StopControl::runningWorkers();
  // The work is held until the deadline has won, whatever the machine's speed.
  const nlohmann::json result = StopControl::attempt(std::chrono::milliseconds(50), [released, finished] {
    released.wait();
    finished->set_value();
    return nlohmann::json{{"requested", true}};
  });
  EXPECT_EQ(result, (nlohmann::json{{"requested", false}, {"stopConfirmed", false},
                                    {"reasonCode", "FINAL_STOP_CONFIRMATION_TIMEOUT"}}));
  // Released only after the timeout result is in hand. The work then runs to its end and returns
  // requested true, which nobody receives.
  release->set_value();
  ended.wait();
  waitForWorkersToEnd(before);
}

TEST(StopAttempt, AQuitEndsTheWaitAndTheWorkerIsCountedUntilItsEnd) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::stop_source quit;
  const int before = StopControl::runningWorkers();
  // attempt blocks its caller, so it runs on a second thread while this one asks for the stop. The
  // stop may come before or during the wait; both must give the timeout result, long before the
  // hour is over.
  std::future<nlohmann::json> waiting = std::async(std::launch::async, [&] {
    return StopControl::attempt(std::chrono::hours(1), [released] {
      released.wait();
      return nlohmann::json{{"requested", true}};
    }, quit.get_token());
  });
  quit.request_stop();
  EXPECT_EQ(waiting.get(), (nlohmann::json{{"requested", false}, {"stopConfirmed", false},
                                           {"reasonCode", "FINAL_STOP_CONFIRMATION_TIMEOUT"}}));
  // Exact because the work is still held: the wait has ended, but its worker has not and must
  // still be counted.
  EXPECT_EQ(StopControl::runningWorkers(), before + 1);
  release->set_value();
  waitForWorkersToEnd(before);
}

// The program's way out: with a worker still running the process ends at
// once with its status, before any static object is destroyed under it.
TEST(StopAttempt, TheProgramEndsAtOnceWhileAWorkerStillRuns) {
  // The block runs in a child process. The stop is already requested, so attempt returns while its
  // worker sits in pause(). Status 7 can then only come from endProcessIfWorkersRemain; if that
  // returned, abort() would end the child by a signal and fail the check.
  EXPECT_EXIT(
      {
        std::stop_source quit;
        quit.request_stop();
        StopControl::attempt(std::chrono::hours(1), [] {
          ::pause();
          // Gives the lambda the result type that attempt expects.
          return nlohmann::json::object();
        }, quit.get_token());
        std::cout << "leaving";
        StopControl::endProcessIfWorkersRemain(7);
        std::abort();
      },
      ::testing::ExitedWithCode(7), "");
  // Without a running worker it returns and the program ends as usual.
  const int before = StopControl::runningWorkers();
  // The guard protects the test program itself: with a worker left over from elsewhere, this call
  // would end the whole run with status 7.
  if (before == 0) StopControl::endProcessIfWorkersRemain(7);
  SUCCEED();
}

}  // namespace
}  // namespace morve::app
