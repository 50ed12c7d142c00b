// Small file helpers shared by the test programs. Header-only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace morve::testing {

// The whole content of a file, or "" when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();  // a read error (a folder, say) ends the text instead of throwing
  return text.str();
}

// Copies a built program into a test bundle, executable by everyone.
inline void copyProgram(const std::string& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

}  // namespace morve::testing
