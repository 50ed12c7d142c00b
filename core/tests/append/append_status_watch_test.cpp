// The waiting status of an append, over the watch of its phase record and
// over a real listener of the bridge control method, as slot 0's listener
// parks it: a waiter is resumed at once when the revision it saw is already
// gone, by the next change otherwise, and at the end of its wait with the
// state unchanged, always once; a waiter whose connection closed, or that
// a closed watch held, is never resumed, and its caller learns so at once.
#include "core/append/append_status_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/broker/broker_admission.h"
#include "core/protocol/broker_interfaces.h"
#include "platform/dispatch.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace wait = AppendStatusWait;

// Outer limits only: never reached by a passing test.
constexpr auto kGenerous = 20s;

// A parked waiter's resume, counted, with a token that shows whether the
// watch still holds it.
// Declared before the watch in each test, so that the watch and whatever
// it still holds go first.
struct Resumes {
  std::atomic<int> count = 0;
  Semaphore resumed;
  std::vector<std::weak_ptr<int>> tokens;

  std::function<void()> next() {
    auto token = std::make_shared<int>(0);
    tokens.push_back(token);
    return [this, token] {
      ++count;
      resumed.signal();
    };
  }
  bool held(std::size_t index) const { return !tokens.at(index).expired(); }
};

// Waits until every resume the watch has queued so far has run: a waiter
// that saw an older revision is resumed at once, behind them.
void drain(AppendStatusWatch& watch) {
  Semaphore done;
  watch.park({.after = watch.revision() + 1, .wait = wait::kLongestWait}, Uuid::random(), [&done] { done.signal(); });
  ASSERT_TRUE(done.waitFor(kGenerous));
}

const wait::Request kLong{.after = 0, .wait = wait::kLongestWait};

TEST(AppendStatusWatchTest, AWaiterThatSawAnOlderRevisionIsResumedAtOnceWithoutParking) {
  Resumes resumes;
  AppendStatusWatch watch;
  watch.changed();
  watch.changed();
  EXPECT_EQ(watch.revision(), 2u);
  for (const std::uint64_t seen : {0u, 1u, 7u}) {
    watch.park({.after = seen, .wait = wait::kLongestWait}, Uuid::random(), resumes.next());
    EXPECT_EQ(watch.parked(), 0u) << "saw " << seen << ": nothing to wait for";
  }
  for (int resumed = 0; resumed < 3; ++resumed) ASSERT_TRUE(resumes.resumed.waitFor(kGenerous));
  EXPECT_EQ(resumes.count, 3);
}

TEST(AppendStatusWatchTest, AChangeResumesEveryParkedWaiterOnce) {
  Resumes resumes;
  AppendStatusWatch watch;
  watch.park(kLong, Uuid::random(), resumes.next());
  watch.park(kLong, Uuid::random(), resumes.next());
  EXPECT_EQ(watch.parked(), 2u);
  EXPECT_EQ(resumes.count, 0) << "nothing changed yet";
  watch.changed();
  EXPECT_EQ(watch.parked(), 0u);
  ASSERT_TRUE(resumes.resumed.waitFor(kGenerous));
  ASSERT_TRUE(resumes.resumed.waitFor(kGenerous));
  watch.changed();
  drain(watch);
  EXPECT_EQ(resumes.count, 2) << "a later change finds nobody left to resume";
  EXPECT_EQ(watch.revision(), 2u);
}

TEST(AppendStatusWatchTest, AtTheEndOfItsWaitAWaiterIsResumedOnceWithTheRevisionItSaw) {
  Resumes resumes;
  AppendStatusWatch watch;
  watch.park({.after = 0, .wait = 1ms}, Uuid::random(), resumes.next());
  ASSERT_TRUE(resumes.resumed.waitFor(kGenerous));
  EXPECT_EQ(watch.revision(), 0u);
  EXPECT_EQ(watch.parked(), 0u);
  watch.changed();
  drain(watch);
  EXPECT_EQ(resumes.count, 1) << "a change after the wait's end resumes it no more";
}

TEST(AppendStatusWatchTest, AClosedConnectionsWaitersAreDroppedAndOthersStay) {
  Resumes resumes;
  AppendStatusWatch watch;
  const Uuid closing = Uuid::random();
  const Uuid staying = Uuid::random();
  watch.park(kLong, closing, resumes.next());
  watch.park(kLong, staying, resumes.next());
  watch.park(kLong, closing, resumes.next());
  watch.drop(closing);
  EXPECT_EQ(watch.parked(), 1u);
  EXPECT_FALSE(resumes.held(0));
  EXPECT_FALSE(resumes.held(2));
  watch.changed();
  ASSERT_TRUE(resumes.resumed.waitFor(kGenerous));
  drain(watch);
  EXPECT_EQ(resumes.count, 1) << "only the open connection's waiter";
}

TEST(AppendStatusWatchTest, AClosedWatchDropsEveryWaiterAndParksNoneAfter) {
  Resumes resumes;
  AppendStatusWatch watch;
  watch.park(kLong, Uuid::random(), resumes.next());
  watch.changed();
  ASSERT_TRUE(resumes.resumed.waitFor(kGenerous));
  watch.park({.after = 1, .wait = wait::kLongestWait}, Uuid::random(), resumes.next());
  watch.close();
  EXPECT_EQ(watch.parked(), 0u);
  EXPECT_FALSE(resumes.held(1));
  watch.park({.after = 0, .wait = 1ms}, Uuid::random(), resumes.next());
  EXPECT_FALSE(resumes.held(2)) << "not parked, not resumed: dropped";
  watch.changed();
  EXPECT_EQ(watch.revision(), 2u);
  EXPECT_EQ(resumes.count, 1);
}

// ---------------------------------------------------------------------------
// Over a real listener: the bridge control handed to a state queue, as the
// daemon's slot 0 does, and answered with the revision the queue sees.

class ParkedStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/morve-status-wait-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    address_ = XpcServiceAddress{(base_ / "run").string(), "Test.Slot0.XPC"};
    XpcListenerConfiguration configuration{
        .address = address_,
        .interface = V2AlphaBrokerXPC::interface(),
        .handlers = v2QueuedHandlers(*V2AlphaBrokerXPC::interface(), stateQueue_,
                                     [this](const XpcPeer&, std::string_view, const XpcRecord&, int) {
                                       ++answered_;
                                       const std::string reply =
                                           Json{{"accepted", true}, {"revision", watch_->revision()}}.dump();
                                       return Json{{std::string(V2AlphaBrokerXPC::documentKey),
                                                    Json::binary(Bytes(reply.begin(), reply.end()))}};
                                     }),
        .acceptance = [](const XpcPeer&, const PinnedProcess&) { return XpcAcceptance::accept(); },
        .connectionClosed = [this](const XpcPeer&) { closed_.signal(); }};
    parkAppendStatusWaits(configuration, watch_);
    // Every request that reaches the listener, before any is parked.
    XpcHandler& control = configuration.handlers.at(std::string(V2AlphaBrokerXPC::s4BridgeControl));
    control = [this, parking = control](XpcRequest request, XpcReply reply) {
      ++arrived_;
      parking(std::move(request), std::move(reply));
    };
    listener_ = XpcListener::start(std::move(configuration));
  }

  void TearDown() override {
    listener_.reset();
    watch_->close();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  XpcConnection connect() const {
    return XpcConnection::connect(address_, V2AlphaBrokerXPC::interface(), XpcServerOwnerCheck{::geteuid()});
  }

  static Json status(const Json& members = Json::object()) {
    Json document = members;
    document["action"] = "status";
    document["context"] = Json{{"mode", "append"}, {"slot", 0}};
    document["session"] = Uuid::random().lowercase();
    return document;
  }

  // The revision of the reply to `document`.
  static std::uint64_t call(XpcConnection& connection, const Json& document,
                            std::chrono::nanoseconds limit = kGenerous) {
    const std::string text = document.dump();
    const XpcReplyMessage reply =
        connection.call(V2AlphaBrokerXPC::s4BridgeControl,
                        Json{{std::string(V2AlphaBrokerXPC::documentKey), Json::binary(Bytes(text.begin(), text.end()))}},
                        {}, limit);
    const Bytes bytes = reply.record.bytes(V2AlphaBrokerXPC::documentKey);
    return wait::revision(Json::parse(bytes.begin(), bytes.end())).value();
  }

  void awaitParked(std::size_t count) const {
    const auto limit = std::chrono::steady_clock::now() + kGenerous;
    while (watch_->parked() != count && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(watch_->parked(), count);
  }

  fs::path base_;
  XpcServiceAddress address_;
  std::shared_ptr<SerialQueue> stateQueue_ = SerialQueue::create("test state queue");
  std::shared_ptr<AppendStatusWatch> watch_ = std::make_shared<AppendStatusWatch>();
  std::atomic<int> arrived_ = 0;
  std::atomic<int> answered_ = 0;
  Semaphore closed_;
  std::unique_ptr<XpcListener> listener_;
};

TEST_F(ParkedStatusTest, APlainStatusAndOneThatSawAnOlderRevisionAreAnsweredWithoutParking) {
  watch_->changed();
  XpcConnection connection = connect();
  const struct {
    const char* label;
    Json document;
  } cases[] = {
      {"a plain status", status()},
      {"an older revision", status(wait::members({.after = 0, .wait = wait::kLongestWait}))},
      {"a revision of another daemon run", status(wait::members({.after = 9, .wait = wait::kLongestWait}))},
      {"a waiting member on another action",
       [] {
         Json progress = status(wait::members({.after = 1, .wait = wait::kLongestWait}));
         progress["action"] = "progress";
         return progress;
       }()},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(call(connection, row.document), 1u) << row.label;
    EXPECT_EQ(watch_->parked(), 0u) << row.label;
  }
  EXPECT_EQ(answered_, 4);
}

TEST_F(ParkedStatusTest, AWaitingStatusIsAnsweredByTheChangeWithTheNewRevision) {
  XpcConnection connection = connect();
  auto reply = std::async(std::launch::async, [&] { return call(connection, status(wait::members(kLong))); });
  awaitParked(1);
  EXPECT_EQ(answered_, 0) << "held off the state queue until the change";
  watch_->changed();
  ASSERT_EQ(reply.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(reply.get(), 1u);
  EXPECT_EQ(answered_, 1);
}

TEST_F(ParkedStatusTest, AtTheEndOfItsWaitTheSameRevisionIsAnswered) {
  watch_->changed();
  XpcConnection connection = connect();
  EXPECT_EQ(call(connection, status(wait::members({.after = 1, .wait = 1ms}))), 1u);
  EXPECT_EQ(watch_->parked(), 0u);
}

TEST_F(ParkedStatusTest, AWaiterWhoseConnectionClosedIsNeverAnswered) {
  {
    XpcConnection connection = connect();
    // The client gives up long before the broker's wait ends, and its
    // connection goes with the call.
    try {
      call(connection, status(wait::members(kLong)), 200ms);
      ADD_FAILURE() << "answered without a change";
    } catch (const XpcError& error) {
      EXPECT_EQ(error.code(), XpcErrorCode::timeout) << error.what();
    }
  }
  ASSERT_TRUE(closed_.waitFor(kGenerous));
  EXPECT_EQ(arrived_, 1);
  EXPECT_EQ(watch_->parked(), 0u) << "dropped with its connection";
  watch_->changed();
  drain(*watch_);
  stateQueue_->sync([] { return 0; });
  EXPECT_EQ(answered_, 0);
}

TEST_F(ParkedStatusTest, AClosedWatchEndsAWaitingCallAtOnce) {
  XpcConnection connection = connect();
  auto reply = std::async(std::launch::async, [&] {
    try {
      call(connection, status(wait::members(kLong)));
      return std::string("answered");
    } catch (const XpcError& error) {
      return std::string(name(error.code()));
    }
  });
  awaitParked(1);
  watch_->close();
  ASSERT_EQ(reply.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(reply.get(), "replyDropped");
  EXPECT_EQ(answered_, 0);
}

}  // namespace
}  // namespace morve
