/*
 * Checks the log lines of h8Note and h8Reject through a LogCapture that collects what is logged
 * while it is in scope. Both write the same form, a phase, the process identity and a detail;
 * h8Reject also hands the error back for its caller to throw.
 */
#include "core/scope/handoff_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/scope/endpoint_scope.h"
#include "platform/log.h"

namespace morve {
namespace {

// Read from the running process, as these numbers change from run to run.
std::string identity() {
  return "pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) +
         " euid=" + std::to_string(::geteuid());
}

TEST(HandoffLogTest, WritesOneNoticeLineToTheHandoffCategory) {
  LogCapture capture;
  h8Note("CLAIM", "disk=sdb");
  h8Note("CLOSE");

  const auto records = capture.records();
  // Stops the test here on a wrong count, because records[0] and records[1] are indexed below.
  ASSERT_EQ(records.size(), 2u);
  for (const LogRecord& record : records) {
    EXPECT_EQ(record.subsystem, "com.brindlemoss.qel-dcp-morve.hybridc.h8");
    EXPECT_EQ(record.category, "Handoff");
    EXPECT_EQ(record.level, LogLevel::notice);
  }
  EXPECT_EQ(records[0].message, "H8 phase=CLAIM " + identity() + " disk=sdb");
  // An empty detail keeps the separating blank.
  EXPECT_EQ(records[1].message, "H8 phase=CLOSE " + identity() + " ");
}

TEST(HandoffLogTest, RejectLogsTheSiteAndReturnsTheSameError) {
  LogCapture capture;
  // A text of its own shows that the error is passed on whole, not rebuilt from its code.
  const S4EndpointScope::ScopeError original(S4EndpointScope::ScopeErrorCode::invalid, "kept text");
  const S4EndpointScope::ScopeError returned = h8Reject(original, "configure.slot");

  EXPECT_EQ(returned.code(), original.code());
  EXPECT_STREQ(returned.what(), "kept text");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"H8 phase=REJECT " + identity() + " site=configure.slot"});
}

TEST(HandoffLogTest, RejectedErrorIsThrowable) {
  LogCapture capture;
  const S4EndpointScope::ScopeError error(S4EndpointScope::ScopeErrorCode::invalid);
  // h8Reject only logs and returns; the throw belongs to the call site.
  EXPECT_THROW(throw h8Reject(error, "configure"), S4EndpointScope::ScopeError);
}

}  // namespace
}  // namespace morve
