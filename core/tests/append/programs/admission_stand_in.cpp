// The programs an append phase admission starts or accepts, in one small
// file the admission tests install under each name in their bundle:
//
//   <name> validate-initrd <8 arguments>   the initial RAM disk check: with a
//     reference document beginning "check-exit=N\n" it prints the rest and
//     exits N ("check-hang" waits until it is killed); otherwise it prints
//     its arguments, its environment and its standard input's kind, and
//     exits 0.
//   <name> consume <login uid> <uid>       a phase consumer: opens an audit
//     session, drops to <uid>, prints "session N", reads a socket path on
//     standard input, connects and reads until the other end closes.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

int check(int argc, char** argv) {
  std::ifstream reference(argv[8], std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(reference), {});
  if (text.starts_with("check-hang")) {
    for (;;) ::pause();
  }
  if (text.starts_with("check-exit=")) {
    const std::size_t end = text.find('\n');
    std::cout << text.substr(end + 1) << std::flush;
    return std::atoi(text.substr(11, end - 11).c_str());
  }
  for (int index = 1; index < argc; ++index) std::cout << "arg " << argv[index] << "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) std::cout << "env " << *entry << "\n";
  struct stat input {};
  struct stat null {};
  const bool isNull = ::fstat(0, &input) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(input.st_mode) &&
                      input.st_rdev == null.st_rdev;
  std::cout << "stdin " << (isNull ? "null" : "other") << "\n";
  return 0;
}

int consume(char** argv) {
  {
    std::ofstream login("/proc/self/loginuid");
    login << argv[2];
    login.flush();
    if (!login) return std::puts("error loginuid"), 1;
  }
  const auto uid = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return std::puts("error setuid"), 1;
  }
  std::ifstream session("/proc/self/sessionid");
  std::string id;
  session >> id;
  std::cout << "session " << id << std::endl;
  std::string path;
  if (!std::getline(std::cin, path)) return 1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::cout << "error connect" << std::endl;
    return 2;
  }
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 10 && std::strcmp(argv[1], "validate-initrd") == 0) return check(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "consume") == 0) return consume(argv);
  return 64;
}
