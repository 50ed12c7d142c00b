#include "app/product_update_launch.h"

#include <thread>

namespace morve::app {

ProductUpdateController::Start productUpdateCheckStart(std::shared_ptr<const ProductUpdateChecker> checker,
                                                       std::string currentVersion,
                                                       std::function<void(std::function<void()>)> toMainThread) {
  return [checker = std::move(checker), currentVersion = std::move(currentVersion),
          toMainThread = std::move(toMainThread)](ProductUpdateController::Done done) {
    // The checker is bounded by its own time limits, and never throws.
    std::thread([checker, currentVersion, toMainThread, done = std::move(done)] {
      ProductUpdateCheckResult result = checker->check(currentVersion, kSystemSelection);
      toMainThread([done, result = std::move(result)] { done(result); });
    }).detach();
  };
}

}  // namespace morve::app
