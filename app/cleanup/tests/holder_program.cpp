// Holds what its arguments name open until its standard input ends:
// "read PATH", "write PATH", "cwd PATH", "map PATH", "pipe", "socket",
// "eventfd". Writes "ready" once everything is held. Its working folder is
// "/" unless "cwd" says otherwise.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (::chdir("/") != 0) return 2;
  for (int index = 1; index < argc; ++index) {
    const char* what = argv[index];
    const char* path = index + 1 < argc ? argv[index + 1] : "";
    if (std::strcmp(what, "read") == 0 || std::strcmp(what, "write") == 0) {
      if (::open(path, what[0] == 'r' ? O_RDONLY : O_RDWR) < 0) return 3;
      ++index;
    } else if (std::strcmp(what, "cwd") == 0) {
      if (::chdir(path) != 0) return 3;
      ++index;
    } else if (std::strcmp(what, "map") == 0) {
      const int fd = ::open(path, O_RDONLY);
      if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 3;
      ::close(fd);
      ++index;
    } else if (std::strcmp(what, "pipe") == 0) {
      int ends[2];
      if (::pipe(ends) != 0) return 3;
    } else if (std::strcmp(what, "socket") == 0) {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 3;
    } else if (std::strcmp(what, "eventfd") == 0) {
      if (::eventfd(0, 0) < 0) return 3;
    } else {
      return 2;
    }
  }
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 4;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
