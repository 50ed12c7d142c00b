// The update controller over the real checker: the check runs off the main
// thread and its outcome comes back through the main thread's queue, which
// the test drains as the window's event loop would.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/window/product_update_launch.h"

namespace morve::app {
namespace {

// The main thread's queue: work posted from any thread, run when drained.
class MainQueue {
 public:
  void post(std::function<void()> work) {
    const std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
    posted_.notify_all();
  }
  // Waits for one posted work item, however long the check takes, and runs it.
  void runOne() {
    std::unique_lock guard(lock_);
    posted_.wait(guard, [&] { return !work_.empty(); });
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    guard.unlock();
    work();
  }

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> work_;
};

TEST(ProductUpdateLaunch, TheCheckersOutcomeIsShownOnTheMainThread) {
  const ProductUpdateSite site{.manifestURL = "https://updates.example.test/manifest.json",
                               .host = "updates.example.test",
                               .productPageURLs = {{"en", "https://updates.example.test/en/"},
                                                   {"ja", "https://updates.example.test/ja/"},
                                                   {"zh-Hans", "https://updates.example.test/zh/"}}};
  const std::string manifest =
      R"({"schemaVersion":1,"latestVersion":"2.1.0","minimumVersion":"2.0.0",)"
      R"("downloadUrlJa":"https://updates.example.test/ja/","downloadUrlEn":"https://updates.example.test/en/",)"
      R"("releaseNotesJa":"","releaseNotesEn":"","mandatory":false})";
  std::mutex requestLock;
  std::vector<std::thread::id> requestThreads;
  const auto checker = std::make_shared<const ProductUpdateChecker>(site, [&](const ProductUpdateRequest& request) {
    const std::lock_guard guard(requestLock);
    requestThreads.push_back(std::this_thread::get_id());
    return ProductUpdateResponse{.status = 200, .finalURL = request.url, .body = manifest};
  });
  MainQueue main;
  std::vector<ProductUpdateCheckResult> shown;
  std::vector<std::thread::id> shownThreads;
  ProductUpdateController controller(
      productUpdateCheckStart(checker, "2.0.0", [&](std::function<void()> work) { main.post(std::move(work)); }),
      [&](const ProductUpdateCheckResult& result) {
        shown.push_back(result);
        shownThreads.push_back(std::this_thread::get_id());
      },
      [] { return std::optional<bool>(); });

  controller.checkAtLaunch([] { return true; });
  EXPECT_TRUE(controller.checking());
  main.runOne();
  EXPECT_FALSE(controller.checking());
  ASSERT_EQ(shown.size(), 1u);
  const auto* availability = std::get_if<ProductUpdateAvailability>(&shown.front());
  ASSERT_NE(availability, nullptr);
  EXPECT_EQ(availability->latestVersion, "2.1.0");
  EXPECT_TRUE(shownThreads.front() == std::this_thread::get_id()) << "shown on the main thread";
  const std::lock_guard guard(requestLock);
  ASSERT_EQ(requestThreads.size(), 1u);
  EXPECT_TRUE(requestThreads.front() != std::this_thread::get_id()) << "the network is asked off the main thread";
}

// A check still running when its controller goes is waited for: its thread
// never outlives the function that started it.
TEST(ProductUpdateLaunch, AStartedCheckEndsBeforeItsStartFunctionGoes) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const auto checker = std::make_shared<const ProductUpdateChecker>(
      ProductUpdateSite::builtIn(), [released](const ProductUpdateRequest& request) {
        released.wait();
        return ProductUpdateResponse{.status = 404, .finalURL = request.url, .body = {}};
      });
  std::atomic<bool> handedBack{false};
  ProductUpdateController::Start start =
      productUpdateCheckStart(checker, "2.0.0", [&handedBack](std::function<void()>) { handedBack = true; });
  start([](const ProductUpdateCheckResult&) {});
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  start = nullptr;
  EXPECT_TRUE(handedBack) << "the function went while its check still ran";
  releaser.join();
}

}  // namespace
}  // namespace morve::app
