// The one way the application finds its own parts: every relative path is
// resolved inside the application bundle (no absolute or dot paths, no
// symbolic link on the way, the target inside the bundle and present), so
// nothing outside the installed bundle is ever started or trusted.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace morve::app::DistributionRuntime {

inline constexpr std::string_view kRuntimeApp = "Contents/Helpers/MorveRuntime.app";
inline constexpr std::string_view kRuntimeClient = "Contents/MacOS/Corvath";
inline constexpr std::string_view kRuntimeBinding = "Contents/Resources/alpha_runtime_binding.json";

// The application bundle this program runs from ("<name>.app" around its
// "Contents"), found from /proc/self/exe. Throws RoroMorvError
// (runtimeMissing) when the program lies in no bundle.
std::string product();

// The component at `relative` inside `bundle`: runtimeInvalid for an
// absolute, empty or dot path or a symbolic link anywhere on the way;
// runtimeMissing when it is absent, outside the bundle or (with
// `executable`) not executable.
std::string component(const std::string& bundle, const std::string& relative, bool executable);

// The runtime application when `binding` maps "alpha_app" to
// "Contents/Helpers/MorveRuntime.app" (runtimeInvalid otherwise).
std::string alphaApp(const std::string& bundle, const std::optional<std::map<std::string, std::string>>& binding);

}  // namespace morve::app::DistributionRuntime
