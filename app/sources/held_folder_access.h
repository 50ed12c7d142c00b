// The Linux stand-in of scoped access to a chosen source folder: a
// descriptor of the folder opened at start and closed at stop, so the
// folder chosen is the folder kept while access is held.
#pragma once

#include <functional>
#include <string>

namespace morve::app {

struct HeldFolderAccess {
  // False when the folder cannot be opened as a folder.
  std::function<bool(const std::string& chosen)> start;
  std::function<void(const std::string& chosen)> stop;
};

// A pair sharing one table of descriptors, closed when both are gone.
HeldFolderAccess heldFolderAccess();

}  // namespace morve::app
