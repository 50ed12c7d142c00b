// A private folder for one test: made fresh (mode 0700) below the temporary
// directory or a given parent, and removed with everything in it when the
// object goes. Header-only, so any test program can use it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace morve::testing {

class TemporaryFolder {
 public:
  // "<temporary directory>/<stem>-XXXXXX"; the temporary directory is TMPDIR,
  // else /tmp.
  explicit TemporaryFolder(std::string_view stem = "morve-test")
      : TemporaryFolder(std::filesystem::temp_directory_path(), stem) {}

  // "<parent>/<stem>-XXXXXX", for a test that needs the folder on a given
  // filesystem.
  TemporaryFolder(const std::filesystem::path& parent, std::string_view stem) {
    std::string pattern = (parent / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
    path_ = pattern;
    // mkdtemp's 0700 is cut by the umask; the folder is private whatever it is.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  // A test may leave the folder itself unwritable; it is removed all the same.
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace morve::testing
