// A bundle that holds the shipped string tables, for tests of texts.
#pragma once

#include <filesystem>
#include <string>

#include "platform/testing/temporary_folder.h"

namespace morve::app::testing {

class ShippedTablesBundle {
 public:
  ShippedTablesBundle() {
    std::filesystem::create_directories(folder_ / "Test.app/Contents");
    std::filesystem::create_directory_symlink(MORVE_APP_RESOURCES, folder_ / "Test.app/Contents/Resources");
  }
  std::string path() const { return (folder_ / "Test.app").string(); }

 private:
  morve::testing::TemporaryFolder folder_{"morve-tables"};
};

}  // namespace morve::app::testing
