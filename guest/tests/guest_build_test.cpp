// guest/build is reproducible: building again from the same packages and
// the same program gives byte-identical images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "guest/tests/guest_machine.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve::guest::testing {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GuestBuild, RebuildingFromTheSamePackagesGivesIdenticalImages) {
#if defined(MORVE_GUEST_BUILD_SCRIPT) && defined(MORVE_GUEST_PROGRAM) && defined(MORVE_GUEST_NOTTLE)
  const fs::path images = imagesFolder();
  if (images.empty() || !fs::exists(images / "SHA256SUMS")) {
    MORVE_SKIP_PRIVILEGED() << "the guest images were not built (MORVE_GUEST=OFF)";
  }
  morve::testing::TemporaryFolder again("morve-guest-rebuild");
  // The build's package cache: the same package versions, nothing fetched.
  const std::string command = std::string("'") + MORVE_GUEST_BUILD_SCRIPT + "' --out '" +
                              again.string() + "' --program '" + MORVE_GUEST_PROGRAM +
                              "' --nottle '" + MORVE_GUEST_NOTTLE + "' --cache '" + (images / "packages").string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readAll(again / "SHA256SUMS"), readAll(images / "SHA256SUMS"));
#else
  MORVE_SKIP_PRIVILEGED() << "the guest images are not part of this build";
#endif
}

}  // namespace
}  // namespace morve::guest::testing
