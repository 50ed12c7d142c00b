/*
 * Decides from the arguments and the effective user whether to print the self-check, refuse, or
 * open the window. The order matters: arguments are judged before the user, so the self-check also
 * works as root. Results go to standard output and failure lines to standard error.
 */
#include "uninstaller/klevin_entry.h"

#include <unistd.h>

#include <cstdio>

#include "platform/canonical_json.h"
#include "uninstaller/uninstaller_checks.h"

namespace morve::uninstaller {
namespace {

void writeTo(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int describeUninstaller(const std::string& bundle) {
  try {
    // Comes before the document is built, so a manifest that fails to load never leads to a line
    // saying it was validated.
    const GUIProductManifest manifest = GUIProductManifest::preload(bundle);
    const Json document{{"components", manifest.components.size()},
                        {"effects", false},
                        {"identifier", kUninstallerIdentifier},
                        {"manifestValidated", true}};
    writeTo(stdout, document.dump());
    return 0;
  } catch (const UninstallerFailure& failure) {
    writeTo(stderr, failure.what());
  } catch (const std::exception&) {
    writeTo(stderr, "MANIFEST_QA_FAILED");
  }
  return kSelfCheckFailedStatus;
}

int klevinEntry(const std::vector<std::string>& arguments, const std::function<int()>& runWindow) {
  // The whole list is compared, so "--describe" followed by anything else is refused.
  if (arguments == std::vector<std::string>{"--describe"}) return describeUninstaller(ownBundle());
  if (!arguments.empty()) {
    writeTo(stderr, "UNSUPPORTED_ARGUMENTS");
    return kUsageStatus;
  }
  if (::geteuid() == 0) {
    writeTo(stderr, "GUI_REQUIRES_USER_CONTEXT");
    return kRootRefusedStatus;
  }
  return runWindow();
}

}  // namespace morve::uninstaller
