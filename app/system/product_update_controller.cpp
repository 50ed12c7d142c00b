/*
 * Builds the update alerts' texts and carries an outcome from the check to the window. Both entry
 * points, checkAtLaunch() and checkNow(), meet in check(), whose callback finished() decides from
 * manualFeedbackRequested_ and the outcome's type whether to store it in pending_. From there
 * presentPendingIfIdle() hands it to present_, either at once or on a later call when canPresent_
 * had refused.
 */
#include "app/system/product_update_controller.h"

#include "app-records/error_report.h"

namespace morve::app {

namespace ProductUpdateUI {

ProductUpdateAlert alert(const ProductUpdateAvailability& availability, const AlphaStrings& strings) {
  return ProductUpdateAlert{.message = strings.v1("updateAvailableTitle"),
                            .informative = strings.v1Format("updateAvailableVersionFormat",
                                                            {FormatArgument(availability.latestVersion)}),
                            .buttons = {strings.v1("openProductPage"), strings.v1("updateLater")},
                            .pageURL = availability.productPageURL};
}

ProductUpdateAlert feedbackAlert(const ProductUpdateCheckResult& result, const AlphaStrings& strings) {
  if (const auto* availability = std::get_if<ProductUpdateAvailability>(&result)) return alert(*availability, strings);
  const bool upToDate = std::holds_alternative<ProductUpdateUpToDate>(result);
  return ProductUpdateAlert{.message = strings.t(upToDate ? "manualUpdateUpToDate" : "manualUpdateCheckFailed"),
                            .informative = {},
                            .buttons = {strings.v1("ok")},
                            .pageURL = {}};
}

}  // namespace ProductUpdateUI

std::string bundleShortVersion(const std::string& bundle) { return readBundleVersion(bundle).version.value_or(""); }

ProductUpdateController::ProductUpdateController(Start start, Present present,
                                                 std::function<std::optional<bool>()> launchPreference)
    : start_(std::move(start)), present_(std::move(present)), launchPreference_(std::move(launchPreference)) {}

void ProductUpdateController::checkAtLaunch(std::function<bool()> canPresent) {
  canPresent_ = std::move(canPresent);
  if (launchCheckStarted_) return;
  launchCheckStarted_ = true;
  if (ProductUpdatePreference::checkAtLaunchEnabled(launchPreference_())) check(false);
}

void ProductUpdateController::checkNow(std::function<bool()> canPresent) {
  canPresent_ = std::move(canPresent);
  check(true);
}

void ProductUpdateController::presentPendingIfIdle() {
  if (!canPresent_() || !pending_) return;
  const ProductUpdateCheckResult result = *std::move(pending_);
  // A moved-from optional still holds a value, so it is emptied here, and before present_ runs, so
  // that a call back into this method finds nothing to show twice.
  pending_.reset();
  present_(result);
}

void ProductUpdateController::check(bool manual) {
  // Set before the checking_ test: a user who asks while the launch check runs gets that check's
  // outcome, even "up to date".
  if (manual) manualFeedbackRequested_ = true;
  if (checking_) return;
  checking_ = true;
  // The callback keeps a bare this, so the controller must outlive a running check.
  start_([this](ProductUpdateCheckResult result) { finished(std::move(result)); });
}

void ProductUpdateController::finished(ProductUpdateCheckResult result) {
  checking_ = false;
  const bool requested = manualFeedbackRequested_;
  manualFeedbackRequested_ = false;
  // An unasked "up to date" or failure leaves an older unshown outcome in pending_ untouched.
  if (requested || std::holds_alternative<ProductUpdateAvailability>(result)) pending_ = std::move(result);
  presentPendingIfIdle();
}

}  // namespace morve::app
