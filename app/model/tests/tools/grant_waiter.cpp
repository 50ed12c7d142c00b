// A stand-in for the runtime client of an append waiting for the
// application's grant: "<program> --append-single <configuration>" prints
// "waiting", then looks for the grant beside its configuration until it
// holds the exact text for the configuration's request and this process,
// prints "granted" and ends 0. A configuration it cannot read leaves it
// waiting for a grant that names no request.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string contents(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(256, '\0');
  const ssize_t count = ::read(fd, text.data(), text.size());
  ::close(fd);
  return count > 0 ? text.substr(0, static_cast<std::size_t>(count)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--append-single") return 64;
  const std::filesystem::path configuration(argv[2]);
  const nlohmann::json document = nlohmann::json::parse(contents(configuration), nullptr, false);
  std::string request = "none";
  if (document.is_object() && document.contains("gui_activation") && document["gui_activation"].is_object()) {
    request = document["gui_activation"].value("requestId", "none");
  }
  const std::string expected =
      "APPEND_ACTIVATION_GRANT request=" + request + " pid=" + std::to_string(::getpid()) + "\n";
  std::cout << "waiting\n" << std::flush;
  while (contents(configuration.parent_path() / "APPEND_ACTIVATION_GRANT") != expected) ::usleep(10000);
  std::cout << "granted\n" << std::flush;
  return 0;
}
