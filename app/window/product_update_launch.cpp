#include "app/window/product_update_launch.h"

#include <thread>

namespace morve::app {

ProductUpdateController::Start productUpdateCheckStart(std::shared_ptr<const ProductUpdateChecker> checker,
                                                       std::string currentVersion,
                                                       std::function<void(std::function<void()>)> toMainThread) {
  // The check's thread belongs to the start function: a new check joins the
  // one before (long done by then: the controller starts one at a time), and
  // the last copy of the function joins the last, so no check outlives the
  // controller that asked for it.
  auto running = std::make_shared<std::jthread>();
  return [checker = std::move(checker), currentVersion = std::move(currentVersion),
          toMainThread = std::move(toMainThread), running](ProductUpdateController::Done done) {
    // The checker is bounded by its own time limits, and never throws.
    *running = std::jthread([checker, currentVersion, toMainThread, done = std::move(done)] {
      ProductUpdateCheckResult result = checker->check(currentVersion, kSystemSelection);
      toMainThread([done, result = std::move(result)] { done(result); });
    });
  };
}

}  // namespace morve::app
