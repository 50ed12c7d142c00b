// The services the installed product gives the application's workspace:
// the bundle's preparation runner, the privileged service's inspection and
// admission, the disk services of the target start, the held folder access,
// the source cleanup, the stored preferences and the verified foreground
// hand-over. Ambrel builds its workspace over them, and so does every
// program that drives the real window over an installed product.
#pragma once

#include <string>

#include "app/model/canonical_workspace.h"

namespace morve::app::window {

// The workspace's options for the installed bundle at `bundle`, keeping its
// state in `storage`.
CanonicalWorkspace::Options installedWorkspaceOptions(const std::string& bundle, const std::string& storage);

}  // namespace morve::app::window
