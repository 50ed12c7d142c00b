// When the update check runs and when its outcome is shown: once at launch
// when the user's preference allows it, and whenever the user asks. At most
// one check runs at a time (a request made meanwhile is answered by its
// outcome); an outcome waits until the workspace may show it, and only the
// latest unshown one survives. An update found at launch is shown; "up to
// date" and "failed" only to a user who asked. Also the alerts' texts.
//
// The controller is a plain object of the main thread: the check itself is
// started through `Start`, which calls back with the outcome on that thread
// later; showing is `Present`'s.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-records/update_manifest.h"
#include "strings/localization.h"

namespace morve::app {

namespace ProductUpdatePreference {

inline constexpr std::string_view kCheckAtLaunchKey = "settingsCheckForUpdatesOnLaunch";

// True when the user never chose (nothing stored), else the stored choice.
inline bool checkAtLaunchEnabled(std::optional<bool> stored) { return stored.value_or(true); }

}  // namespace ProductUpdatePreference

// An alert as the window shows it: the first button opens `pageURL` when it
// is not empty; every other button only closes the alert.
struct ProductUpdateAlert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  std::string pageURL;

  bool operator==(const ProductUpdateAlert&) const = default;
};

namespace ProductUpdateUI {

// "Update available", the published version, and the product page or later;
// the manifest's mandatory flag, minimum version and notes change nothing.
ProductUpdateAlert alert(const ProductUpdateAvailability& availability, const AlphaStrings& strings);
// The alert above for an update; otherwise the up-to-date or failure text
// with one OK button.
ProductUpdateAlert feedbackAlert(const ProductUpdateCheckResult& result, const AlphaStrings& strings);

}  // namespace ProductUpdateUI

// The running version from the bundle's "Contents/Info.plist"
// ("CFBundleShortVersionString"); empty when it cannot be read, which makes
// the check fail.
std::string bundleShortVersion(const std::string& bundle);

class ProductUpdateController {
 public:
  using Done = std::function<void(ProductUpdateCheckResult)>;
  // Starts one check; calls `done` once with its outcome, on the
  // controller's thread, after returning.
  using Start = std::function<void(Done)>;
  using Present = std::function<void(const ProductUpdateCheckResult&)>;

  // `launchPreference` reads the stored choice when the launch check is
  // considered.
  ProductUpdateController(Start start, Present present, std::function<std::optional<bool>()> launchPreference);

  // The first call considers the launch check (without feedback); every
  // call replaces `canPresent`.
  void checkAtLaunch(std::function<bool()> canPresent);
  // A check whose outcome is shown whatever it is.
  void checkNow(std::function<bool()> canPresent);
  // Shows the pending outcome when `canPresent` allows it.
  void presentPendingIfIdle();

  bool checking() const { return checking_; }

 private:
  void check(bool manual);
  void finished(ProductUpdateCheckResult result);

  Start start_;
  Present present_;
  std::function<std::optional<bool>()> launchPreference_;
  std::function<bool()> canPresent_ = [] { return false; };
  bool launchCheckStarted_ = false;
  bool checking_ = false;
  bool manualFeedbackRequested_ = false;
  std::optional<ProductUpdateCheckResult> pending_;
};

}  // namespace morve::app
