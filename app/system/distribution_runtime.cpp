/*
 * Turns bundle-relative paths into paths on disk and refuses those that leave the bundle.
 * `product` supplies the bundle root, `component` walks a relative path below it, and `alphaApp`
 * goes through `component` once the binding names the expected application. Failures are thrown as
 * RoroMorvError, and no state is kept between calls.
 */
#include "app/system/distribution_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/system/roro_error.h"
#include "platform/paths.h"

namespace morve::app::DistributionRuntime {

std::string product() {
  std::optional<std::string> contents;
  try {
    contents = currentBundleContentsFolder();
  } catch (const SystemPathError& error) {
    // Translated so that callers meet the same reason for a location that cannot be determined as
    // for a program outside a bundle.
    throw RoroMorvError::rejected("runtimeMissing", error.what());
  }
  if (!contents) throw RoroMorvError::rejected("runtimeMissing", "the program lies in no application bundle");
  return std::filesystem::path(*contents).parent_path().lexically_normal().string();
}

std::string component(const std::string& bundle, const std::string& relative, bool executable) {
  if (relative.empty() || relative.front() == '/') {
    throw RoroMorvError::rejected("runtimeInvalid", "component path \"" + relative + "\" is not relative");
  }
  const std::vector<std::string> parts = pathComponents(relative);
  if (parts.empty()) throw RoroMorvError::rejected("runtimeInvalid", "empty component path");
  std::string path = bundle;
  for (const std::string& part : parts) {
    if (part == "." || part == "..") {
      throw RoroMorvError::rejected("runtimeInvalid", "component path \"" + relative + "\" has a dot component");
    }
    path += "/" + part;
    // Each prefix is examined with lstat, which does not follow links; the canonical check below
    // would accept a link whose target is also inside the bundle.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      throw RoroMorvError::rejected("runtimeMissing", relative + " is missing");
    }
    if (S_ISLNK(info.st_mode)) {
      throw RoroMorvError::rejected("runtimeInvalid", relative + " passes a symbolic link");
    }
  }
  // A failed first call leaves `resolved` empty, so the prefix test refuses it even if the second
  // call clears `error`. The added slash keeps /opt/A.app2/x from passing as part of /opt/A.app.
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  const std::filesystem::path resolvedBundle = std::filesystem::canonical(bundle, error);
  if (error || !resolved.string().starts_with(resolvedBundle.string() + "/")) {
    throw RoroMorvError::rejected("runtimeMissing", relative + " lies outside the application bundle");
  }
  if (executable) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
      throw RoroMorvError::rejected("runtimeMissing", relative + " is not an executable file");
    }
  }
  return path;
}

std::string alphaApp(const std::string& bundle, const std::optional<std::map<std::string, std::string>>& binding) {
  if (!binding) throw RoroMorvError::rejected("runtimeInvalid", "no runtime binding");
  const auto found = binding->find("alpha_app");
  if (found == binding->end() || found->second != kRuntimeApp) {
    throw RoroMorvError::rejected("runtimeInvalid", "the runtime binding names another application");
  }
  return component(bundle, std::string(kRuntimeApp), false);
}

}  // namespace morve::app::DistributionRuntime
