#include "app/sources/held_folder_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace morve::app {

namespace {

struct HeldFolders {
  std::map<std::string, int> descriptors;
  ~HeldFolders() {
    for (const auto& [path, fd] : descriptors) ::close(fd);
  }
};

}  // namespace

HeldFolderAccess heldFolderAccess() {
  auto held = std::make_shared<HeldFolders>();
  HeldFolderAccess access;
  access.start = [held](const std::string& chosen) {
    if (held->descriptors.contains(chosen)) return true;
    const int fd = ::open(chosen.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    held->descriptors[chosen] = fd;
    return true;
  };
  access.stop = [held](const std::string& chosen) {
    if (const auto found = held->descriptors.find(chosen); found != held->descriptors.end()) {
      ::close(found->second);
      held->descriptors.erase(found);
    }
  };
  return access;
}

}  // namespace morve::app
