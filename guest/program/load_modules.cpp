// morve-load-modules: /init's first step in the reference guest. Loads the
// kernel modules its list names (whitespace-separated paths below
// /lib/modules, every module after the ones it needs), in order, all from
// this one process: a fork of insmod per module cost a noticeable share of
// a boot under emulation. A module the kernel already holds counts as
// loaded; each one that does not load is named on standard error, and the
// status is then 1. A program of its own, so that the guest program can be
// replaced (as test guests do) without losing the modules.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morve-load-modules LIST\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::fprintf(stderr, "morve-load-modules: cannot read %s\n", argv[1]);
    return 1;
  }
  int status = 0;
  for (std::string name; list >> name;) {
    const std::string path = "/lib/modules/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const long loaded = fd < 0 ? -1 : ::syscall(SYS_finit_module, fd, "", 0);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (loaded != 0 && error != EEXIST) {
      std::fprintf(stderr, "morve-load-modules: cannot load %s: %s\n", path.c_str(), std::strerror(error));
      status = 1;
    }
  }
  return status;
}
