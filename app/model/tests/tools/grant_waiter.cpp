// A stand-in for the runtime client of an append waiting for the
// application's grant: "<program> --append-single <configuration>" prints
// "waiting", then looks for the grant beside its configuration until it
// holds the exact text for the configuration's request and this process,
// prints "granted" and ends 0. A configuration it cannot read leaves it
// waiting for a grant that names no request.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/protocol/append_agreement.h"

namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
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
  std::cout << "waiting\n" << std::flush;
  while (!morve::AppendAgreement::grantGiven(configuration.parent_path(), request, ::getpid())) ::usleep(10000);
  std::cout << "granted\n" << std::flush;
  return 0;
}
