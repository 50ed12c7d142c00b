// The console user from logind's seat0 state file.
#include "platform/console_seat.h"

#include <gtest/gtest.h>

#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

TEST(ConsoleSeatTest, OnlyAPlainDecimalActiveUidNamesTheConsoleUser) {
  struct Case {
    const char* file;
    std::optional<uid_t> user;
  };
  const Case cases[] = {
      {"ACTIVE=c1\nACTIVE_UID=1500\nUIDS=1500\n", 1500},
      {"ACTIVE_UID=1500", 1500},
      {"ACTIVE_UID=1500\nACTIVE_UID=1501\n", 1501},
      {"ACTIVE_UID=4294967294\n", 4294967294u},
      {"ACTIVE=c1\nUIDS=1500\n", std::nullopt},
      {"", std::nullopt},
      {"ACTIVE_UID=\n", std::nullopt},
      {"ACTIVE_UID=4294967295\n", std::nullopt},
      {"ACTIVE_UID=99999999999\n", std::nullopt},
      {"ACTIVE_UID=+1500\n", std::nullopt},
      {"ACTIVE_UID=1500 \n", std::nullopt},
      {"ACTIVE_UID=-1\n", std::nullopt},
      {" ACTIVE_UID=1500\n", std::nullopt},
      {"ACTIVE_UID=1500\nACTIVE_UID=x\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(activeSeatUser(c.file), c.user) << c.file;
}

TEST(ConsoleSeatTest, BelowASystemRootTheRootsOwnSeatFileHolds) {
  const testing::TemporarySystemRoot root;
  EXPECT_EQ(consoleSeatUser(), std::nullopt) << "no seat file";
  root.makeFolders("/run/systemd/seats");
  testing::TemporarySystemRoot::writeFile(root / "/run/systemd/seats/seat0", "ACTIVE=c2\nACTIVE_UID=1547\n", 0644);
  EXPECT_EQ(consoleSeatUser(), 1547u);
}

}  // namespace
}  // namespace morve
