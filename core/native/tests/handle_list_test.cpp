// Handles of the native layer name their record by an identity that is
// never reused, not by its address.
#include "core/native/handle_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "core/native/exit_watch.h"

namespace morve {
namespace {

struct Probe {
  int value = 0;
};

// A record freed and another made at its address: the old handle must not
// pass as the new one. Re-listing the very same object gives that address
// every time.
TEST(HandleList, AFreedHandleNeverNamesARecordAtTheSameAddress) {
  HandleList<Probe> list(::getpid());
  const std::lock_guard lock(list.mutex());
  auto record = std::make_unique<Probe>();
  Probe* const address = record.get();
  Probe* const first = list.add(std::move(record));
  EXPECT_EQ(list.find(first), address);

  std::unique_ptr<Probe> taken = list.take(first);
  ASSERT_EQ(taken.get(), address);
  EXPECT_FALSE(list.contains(first));
  Probe* const second = list.add(std::move(taken));
  EXPECT_NE(second, first);
  EXPECT_EQ(list.find(second), address);
  EXPECT_FALSE(list.contains(first)) << "the freed handle passes as the new record";
  EXPECT_FALSE(list.contains(address)) << "a record's address is not its handle";
  EXPECT_EQ(list.take(first), nullptr);
}

TEST(HandleList, HandlesAreNeverReissued) {
  HandleList<Probe> list(::getpid());
  const std::lock_guard lock(list.mutex());
  std::set<Probe*> seen;
  for (int round = 0; round < 100; ++round) {
    Probe* const handle = list.add(std::make_unique<Probe>());
    EXPECT_TRUE(seen.insert(handle).second);
    list.take(handle);
  }
}

// The same through a family's own calls: a destroyed exit watch stays
// refused after new watches are made.
TEST(HandleList, ADestroyedExitWatchStaysRefused) {
  v2_peer_exit_watch* stale = nullptr;
  ASSERT_EQ(v2_peer_exit_watch_create(::getpid(), &stale), V2_EXIT_WATCH_CREATED);
  v2_peer_exit_watch* copy = stale;
  v2_peer_exit_watch_destroy(&copy);
  std::vector<v2_peer_exit_watch*> fresh(8, nullptr);
  for (v2_peer_exit_watch*& watch : fresh) ASSERT_EQ(v2_peer_exit_watch_create(::getpid(), &watch), V2_EXIT_WATCH_CREATED);
  EXPECT_EQ(v2_peer_exit_watch_poll(stale), V2_EXIT_WATCH_ERROR);
  for (v2_peer_exit_watch*& watch : fresh) {
    EXPECT_NE(watch, stale);
    EXPECT_NE(v2_peer_exit_watch_poll(watch), V2_EXIT_WATCH_ERROR);
    v2_peer_exit_watch_destroy(&watch);
  }
}

}  // namespace
}  // namespace morve
