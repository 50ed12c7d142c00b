// guest/build is reproducible: building again from the same packages and
// the same program gives byte-identical images; every module an image
// loads is in it, without the package's signature, and the kernel is its
// uncompressed image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
#if defined(MORVE_GUEST_BUILD_SCRIPT) && defined(MORVE_GUEST_PROGRAM) && defined(MORVE_GUEST_NOTTLE) && \
    defined(MORVE_GUEST_MODULE_LOADER)
  const fs::path images = imagesFolder();
  if (images.empty() || !fs::exists(images / "SHA256SUMS")) {
    MORVE_SKIP_PRIVILEGED() << "the guest images were not built (MORVE_GUEST=OFF)";
  }
  morve::testing::TemporaryFolder again("morve-guest-rebuild");
  // The build's package cache: the same package versions, nothing fetched.
  const std::string command = std::string("'") + MORVE_GUEST_BUILD_SCRIPT + "' --out '" +
                              again.string() + "' --program '" + MORVE_GUEST_PROGRAM +
                              "' --nottle '" + MORVE_GUEST_NOTTLE + "' --module-loader '" + MORVE_GUEST_MODULE_LOADER + "' --cache '" + (images / "packages").string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readAll(again / "SHA256SUMS"), readAll(images / "SHA256SUMS"));
#else
  MORVE_SKIP_PRIVILEGED() << "the guest images are not part of this build";
#endif
}

TEST(GuestBuild, EveryModuleAnImageLoadsIsInItWithoutItsSignature) {
  const fs::path images = imagesFolder();
  if (images.empty() || !fs::exists(images / "SHA256SUMS")) {
    MORVE_SKIP_PRIVILEGED() << "the guest images were not built (MORVE_GUEST=OFF)";
  }
  const std::string marker = "~Module signature appended~\n";
  for (const char* role : {"writer", "probe", "append-writer"}) {
    SCOPED_TRACE(role);
    morve::testing::TemporaryFolder unpacked("morve-guest-image");
    const std::string command = "cd '" + unpacked.string() + "' && cpio -i -d --quiet < '" +
                                (images / ("initrd-" + std::string(role) + ".cpio")).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream list(readAll(unpacked.path() / "etc/morve/modules"));
    int modules = 0;
    for (std::string module; list >> module; ++modules) {
      const std::string bytes = readAll(unpacked.path() / "lib/modules" / module);
      ASSERT_TRUE(bytes.starts_with("\x7f" "ELF")) << module;
      EXPECT_FALSE(bytes.ends_with(marker)) << module << " still carries its signature";
    }
    EXPECT_GE(modules, 10) << "virtio, the panic device, ext4 and their dependencies";
  }
}

// QEMU starts the kernel's ELF image at once, where the compressed one
// spent seconds unpacking itself under emulation.
TEST(GuestBuild, TheKernelIsItsUncompressedElfImage) {
  const fs::path images = imagesFolder();
  if (images.empty() || !fs::exists(images / "SHA256SUMS")) {
    MORVE_SKIP_PRIVILEGED() << "the guest images were not built (MORVE_GUEST=OFF)";
  }
  EXPECT_TRUE(readAll(images / "vmlinuz").starts_with("\x7f" "ELF\x02\x01"));
}

}  // namespace
}  // namespace morve::guest::testing
