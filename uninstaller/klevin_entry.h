// Klevin's entry: "--describe" prints its self-check document; any other
// argument is refused (64); the window never runs as root (77); otherwise
// `runWindow` shows it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morve::uninstaller {

inline constexpr int kUsageStatus = 64;
inline constexpr int kRootRefusedStatus = 77;
inline constexpr int kSelfCheckFailedStatus = 78;

// {"components":N,"effects":false,"identifier":"...","manifestValidated":true}
// for the bundle at `bundle`, or the failure line and 78.
int describeUninstaller(const std::string& bundle);

int klevinEntry(const std::vector<std::string>& arguments, const std::function<int()>& runWindow);

}  // namespace morve::uninstaller
