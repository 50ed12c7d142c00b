// Ambrel's interface: the Qt application, the one workspace over the
// bundle's preparation runner, and the main window.
#pragma once

namespace morve::app::window {

// Runs the application's event loop until the main window closes; answers
// the exit status.
int runPreparationApplication(int argc, char** argv);

}  // namespace morve::app::window
