// A job's cancel request counts only as exactly "CANCEL <operation>\n";
// the batch and target stop files are found where the coordinator leaves
// them.
#include "core/protocol/cancel_request.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temporary_folder.h"

namespace morve::CancelRequest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOperation = "5f0c1a8e-3b7d-4c2a-9e61-2d4f8b0a7c13";

TEST(CancelRequest, AJobRequestCountsOnlyWhenItIsExactlyTheCancelOfTheOperation) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    Reading reading;
  };
  const std::string exact = jobText(kOperation);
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
    EXPECT_EQ(readJobRequest(job.path(), kOperation), c.reading) << c.what;
  }
  const testing::TemporaryFolder job;
  fs::create_directory(job.path() / jobFileName);
  EXPECT_EQ(readJobRequest(job.path(), kOperation), Reading::refused) << "a folder in its place";
}

TEST(CancelRequest, FindsTheBatchStopAboveTheJobFolderAndTheTargetStopInIt) {
  const testing::TemporaryFolder batch;
  const fs::path job = batch.path() / "job1";
  fs::create_directory(job);
  EXPECT_FALSE(batchStopRequested(job));
  EXPECT_FALSE(targetStopRequested(job));
  std::ofstream(job / batchStopFileName) << batchStopText;
  EXPECT_FALSE(batchStopRequested(job)) << "the batch's stop lies in the batch's folder";
  std::ofstream(batch.path() / batchStopFileName) << batchStopText;
  EXPECT_TRUE(batchStopRequested(job));
  std::ofstream(job / targetStopFileName) << "{}";
  EXPECT_TRUE(targetStopRequested(job));
}

}  // namespace
}  // namespace morve::CancelRequest
