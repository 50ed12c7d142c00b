// The update controller's check over the product's update checker: the
// check runs on a thread of its own and its outcome is handed back to the
// main thread by `toMainThread`, which the window's event loop provides.
// The thread is joined when the returned function (the controller holding
// it) goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/model/product_update_checker.h"
#include "app/system/product_update_controller.h"

namespace morve::app {

ProductUpdateController::Start productUpdateCheckStart(std::shared_ptr<const ProductUpdateChecker> checker,
                                                       std::string currentVersion,
                                                       std::function<void(std::function<void()>)> toMainThread);

}  // namespace morve::app
