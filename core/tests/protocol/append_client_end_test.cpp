// The client's line saying why an append ended without its report: it reads
// back as itself, and no other line, unknown cause or torn line is one.
#include "core/protocol/append_client_end.h"

#include <gtest/gtest.h>

namespace morve {
namespace {

TEST(AppendClientEndTest, ReadsBackAsItselfAndRefusesEveryOtherLine) {
  const AppendClientEnd end{"5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50", std::string(AppendClientEnd::kJournalIoFailure)};
  EXPECT_EQ(end.line(), "APPEND_CLIENT_ENDED operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50 cause=JOURNAL_IO_FAILURE");
  EXPECT_EQ(AppendClientEnd::read(end.line()), end);
  for (const char* line : {"", "APPEND_CLIENT_ENDED", "APPEND_CLIENT_ENDED operation=op",
                           "APPEND_CLIENT_ENDED operation= cause=JOURNAL_IO_FAILURE",
                           "APPEND_CLIENT_ENDED operation=op cause=", "APPEND_CLIENT_ENDED operation=op cause=DISK_FULL",
                           "APPEND_CLIENT_ENDED operation=op cause=JOURNAL_IO_FAILURE now",
                           "APPEND_CLIENT_ENDED operation=a b cause=JOURNAL_IO_FAILURE",
                           " APPEND_CLIENT_ENDED operation=op cause=JOURNAL_IO_FAILURE"}) {
    EXPECT_FALSE(AppendClientEnd::read(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace morve
