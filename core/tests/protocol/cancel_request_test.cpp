// A job's cancel request counts only as exactly "CANCEL <operation>\n";
// the batch and target stop files are found where the coordinator leaves
// them.
#include "core/protocol/cancel_request.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temporary_folder.h"

namespace morve::CancelRequest {
namespace {

namespace fs = std::filesystem;

// Puts files, folders, links and a FIFO where a job's cancel request belongs and checks what
// readJobRequest makes of them: absent, accepted or refused, with an errno and a cause text when
// the system call failed. The job tests take a fresh temporary folder for each case, so nothing is
// left over from the one before. The last test covers the batch and target stop files, which are
// looked up from the job's folder.
constexpr std::string_view kOperation = "5f0c1a8e-3b7d-4c2a-9e61-2d4f8b0a7c13";

TEST(CancelRequest, AJobRequestCountsOnlyWhenItIsExactlyTheCancelOfTheOperation) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    Reading reading;
  };
  const std::string exact = jobText(kOperation);
  // No file is absent, but an empty file is already refused. The other operation differs in its
  // last digit alone, 4 for 3, so the comparison must run to the end.
  const std::vector<Case> cases{
      {"no request yet", std::nullopt, Reading::absent},
      {"the request", exact, Reading::accepted},
      {"another operation", jobText("5f0c1a8e-3b7d-4c2a-9e61-2d4f8b0a7c14"), Reading::refused},
      {"upper case", "CANCEL 5F0C1A8E-3B7D-4C2A-9E61-2D4F8B0A7C13\n", Reading::refused},
      {"no line feed", exact.substr(0, exact.size() - 1), Reading::refused},
      {"a second line", exact + exact, Reading::refused},
      {"a carriage return", "CANCEL " + std::string(kOperation) + "\r\n", Reading::refused},
      {"empty", "", Reading::refused},
      {"the batch stop's text", std::string(batchStopText), Reading::refused},
  };
  for (const Case& c : cases) {
    const testing::TemporaryFolder job;
    if (c.content) std::ofstream(job.path() / jobFileName, std::ios::binary) << *c.content;
    const JobRequest request = readJobRequest(job.path(), kOperation);
    EXPECT_EQ(request.reading, c.reading) << c.what;
    // A file that was read but holds the wrong text is refused with error 0 and no cause; these
    // are kept for requests that could not be read.
    EXPECT_EQ(request.error, 0) << c.what;
    EXPECT_EQ(request.cause(), "") << c.what;
  }
}

// Causes root meets too, so that the test shows them whoever runs it.
TEST(CancelRequest, ARequestThatCannotBeReadIsRefusedWithItsStepAndErrno) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& request)> place;
    int error;
    std::string cause;
  };
  // The folder can be opened and fails at the read, while the links fail at the open, and the
  // cause names that step. ELOOP for the third case, whose target exists and holds the exact
  // request, shows that the link is not followed at all.
  const std::vector<Case> cases{
      {"a folder in its place", [](const fs::path& request) { fs::create_directory(request); }, EISDIR,
       "read CLIENT_CANCEL_REQUEST: EISDIR (Is a directory)"},
      {"a link to itself", [](const fs::path& request) { fs::create_symlink(request.filename(), request); }, ELOOP,
       "open CLIENT_CANCEL_REQUEST: ELOOP (Too many levels of symbolic links)"},
      {"a link to a valid request",
       [](const fs::path& request) {
         // The stream closes at the end of this statement, so the target is complete before the
         // link is made.
         std::ofstream(request.parent_path() / "real", std::ios::binary) << jobText(kOperation);
         fs::create_symlink("real", request);
       },
       ELOOP, "open CLIENT_CANCEL_REQUEST: ELOOP (Too many levels of symbolic links)"},
  };
  for (const Case& c : cases) {
    const testing::TemporaryFolder job;
    c.place(job.path() / jobFileName);
    const JobRequest request = readJobRequest(job.path(), kOperation);
    EXPECT_EQ(request.reading, Reading::refused) << c.what;
    EXPECT_EQ(request.error, c.error) << c.what;
    EXPECT_EQ(request.cause(), c.cause) << c.what;
  }
}

TEST(CancelRequest, AFifoInTheRequestsPlaceIsRefusedWithoutBlocking) {
  const testing::TemporaryFolder job;
  // Has to succeed for the test to mean something: with nothing in place the request would be
  // absent, not refused.
  ASSERT_EQ(::mkfifo((job.path() / jobFileName).c_str(), 0600), 0);
  const JobRequest request = readJobRequest(job.path(), kOperation);
  EXPECT_EQ(request.reading, Reading::refused);
}

TEST(CancelRequest, FindsTheBatchStopAboveTheJobFolderAndTheTargetStopInIt) {
  const testing::TemporaryFolder batch;
  const fs::path job = batch.path() / "job1";
  fs::create_directory(job);
  EXPECT_FALSE(batchStopRequested(job));
  EXPECT_FALSE(targetStopRequested(job));
  // Placed in the wrong folder on purpose, and before the right one is written, since afterwards
  // the answer would be true either way.
  std::ofstream(job / batchStopFileName) << batchStopText;
  EXPECT_FALSE(batchStopRequested(job)) << "the batch's stop lies in the batch's folder";
  // The lookup goes from the job's folder to its parent, so one file here is seen from the job
  // below it.
  std::ofstream(batch.path() / batchStopFileName) << batchStopText;
  EXPECT_TRUE(batchStopRequested(job));
  std::ofstream(job / targetStopFileName) << "{}";
  EXPECT_TRUE(targetStopRequested(job));
}

}  // namespace
}  // namespace morve::CancelRequest
