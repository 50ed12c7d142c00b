#include "preparation-runner/runner.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "preparation-runner/runner_frame.h"

namespace morve::runner {
namespace {

struct Exchange {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the runner over pipes with `input` as everything the application
// sends, and collects every line it answers.
Exchange exchange(const std::string& input, const std::vector<std::string>& arguments = {"/bundle", "/session"}) {
  ::signal(SIGPIPE, SIG_IGN);
  int requests[2];
  int replies[2];
  EXPECT_EQ(::pipe(requests), 0);
  EXPECT_EQ(::pipe(replies), 0);
  // The application writes while the runner reads: an input past the pipe's
  // buffer would block a writer that went first.
  std::thread application([&] {
    writeAll(requests[1], input);
    ::close(requests[1]);
  });
  Exchange result;
  result.status = runPreparationRunner(arguments, requests[0], replies[1]);
  ::close(requests[0]);
  application.join();
  ::close(replies[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t count; (count = ::read(replies[0], buffer, sizeof buffer)) > 0;) output.append(buffer, count);
  ::close(replies[0]);
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) result.lines.push_back(line);
  return result;
}

using Json = nlohmann::json;

TEST(PreparationRunner, StartsWithItsStartupLineAndClosesOnRequest) {
  const Exchange run = exchange("{\"action\":\"close\",\"requestId\":\"A\",\"selectionGeneration\":4}\n"
                                "{\"action\":\"status\",\"requestId\":\"B\"}\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(Json::parse(run.lines[0]), (Json{{"accepted", true}, {"workspaceReady", true}}));
  EXPECT_EQ(Json::parse(run.lines[1]), (Json{{"accepted", true}, {"requestId", "A"}, {"selectionGeneration", 4}}));
}

TEST(PreparationRunner, RefusesEveryRequestItCannotServeWithTheErrorReply) {
  const Exchange run = exchange(
      "{\"action\":\"start\",\"requestId\":\"S\",\"selectionGeneration\":1}\n"
      "[\"no object\"]\n"
      "{\"action\":7,\"requestId\":\"N\"}\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(Json::parse(run.lines[1]), (Json{{"accepted", false},
                                             {"diagnostic", "RUNNER_ACTION_UNAVAILABLE"},
                                             {"requestId", "S"},
                                             {"selectionGeneration", 1}}));
  EXPECT_EQ(Json::parse(run.lines[2]), (Json{{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}}));
  EXPECT_EQ(Json::parse(run.lines[3]),
            (Json{{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}, {"requestId", "N"}}));
}

TEST(PreparationRunner, EndsOnAFramePastTheApplicationsLimit) {
  const Exchange run = exchange(std::string(kLargestRequestFrame, 'x'));
  EXPECT_EQ(run.status, kExitProtocol);
}

TEST(PreparationRunner, RefusesACommandLineWithoutTwoAbsoluteFolders) {
  EXPECT_EQ(exchange("", {"/bundle"}).status, kExitUsage);
  EXPECT_EQ(exchange("", {"bundle", "/session"}).status, kExitUsage);
}

}  // namespace
}  // namespace morve::runner
