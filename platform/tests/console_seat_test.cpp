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

// Only an ordinary user at the console counts: at least UID_MIN of the
// root's login.defs (1000 without one), and not nobody.
TEST(ConsoleSeatTest, AnOrdinaryConsoleUserIsAtLeastUidMinAndNotNobody) {
  struct Case {
    const char* loginDefs;  // nullptr: no login.defs
    const char* activeUid;
    std::optional<uid_t> user;
  };
  const Case cases[] = {
      {nullptr, "1000", 1000},
      {nullptr, "999", std::nullopt},
      {"UID_MIN 500\n", "500", 500},
      {"# users\nUID_MAX 60000\nUID_MIN\t2000\n", "1500", std::nullopt},
      {"UID_MIN 2000\n", "2000", 2000},
      {nullptr, "65534", std::nullopt},
      {nullptr, "0", std::nullopt},
  };
  for (const Case& c : cases) {
    const testing::TemporarySystemRoot root;
    root.makeFolders("/run/systemd/seats");
    root.makeFolders("/etc");
    if (c.loginDefs != nullptr) testing::TemporarySystemRoot::writeFile(root / "/etc/login.defs", c.loginDefs, 0644);
    testing::TemporarySystemRoot::writeFile(root / "/run/systemd/seats/seat0",
                                            std::string("ACTIVE_UID=") + c.activeUid + "\n", 0644);
    EXPECT_EQ(ordinaryConsoleUser(), c.user) << c.activeUid << " with " << (c.loginDefs ? c.loginDefs : "none");
  }
}

}  // namespace
}  // namespace morve
