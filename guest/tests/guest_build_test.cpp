// guest/build is reproducible: building again from the same packages and
// the same program gives byte-identical images; each image holds the
// programs its role runs and nothing of a shell or of kernel modules; and
// the kernel is its uncompressed image, built from Debian's source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    defined(MORVE_GUEST_INIT) && defined(MORVE_GUEST_KERNEL)
  const fs::path images = imagesFolder();
  if (images.empty() || !fs::exists(images / "SHA256SUMS")) {
    MORVE_SKIP_PRIVILEGED() << "the guest images were not built (MORVE_GUEST=OFF)";
  }
  morve::testing::TemporaryFolder again("morve-guest-rebuild");
  // The build's package cache: the same package versions, nothing fetched.
  const std::string command = std::string("'") + MORVE_GUEST_BUILD_SCRIPT + "' --out '" +
                              again.string() + "' --kernel '" + MORVE_GUEST_KERNEL + "' --program '" + MORVE_GUEST_PROGRAM +
                              "' --nottle '" + MORVE_GUEST_NOTTLE + "' --init '" + MORVE_GUEST_INIT + "' --cache '" + (images / "packages").string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readAll(again / "SHA256SUMS"), readAll(images / "SHA256SUMS"));
#else
  MORVE_SKIP_PRIVILEGED() << "the guest images are not part of this build";
#endif
}

// Whether a 64-bit little-endian ELF file names a program interpreter
// (a PT_INTERP program header): a dynamically linked program does.
bool asksForAnInterpreter(const std::string& elf) {
  const auto number = [&](std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t n = size; n-- > 0;) value = value << 8 | static_cast<unsigned char>(elf.at(at + n));
    return value;
  };
  const std::uint64_t table = number(0x20, 8), entrySize = number(0x36, 2), entries = number(0x38, 2);
  for (std::uint64_t n = 0; n < entries; ++n) {
    if (number(table + n * entrySize, 4) == 3) return true;
  }
  return false;
}

// What each role's program runs is in its image, and only that: /init is
// the static program itself (no shell, no busybox), the file system tools
// only where the role runs them, with the libraries they load.
TEST(GuestBuild, EachImageHoldsWhatItsRoleRunsAndNoShell) {
  const fs::path images = imagesFolder();
  if (images.empty() || !fs::exists(images / "SHA256SUMS")) {
    MORVE_SKIP_PRIVILEGED() << "the guest images were not built (MORVE_GUEST=OFF)";
  }
  const std::vector<std::string> checking = {"sbin/e2fsck", "sbin/dumpe2fs", "etc/mtab",
                                             "lib64/ld-linux-x86-64.so.2", "lib/x86_64-linux-gnu/libc.so.6",
                                             "lib/x86_64-linux-gnu/libext2fs.so.2"};
  const std::vector<std::string> formatting = {"sbin/mke2fs", "etc/mke2fs.conf"};
  const std::vector<std::string> copying = {"bin/nottle"};
  struct Role {
    std::string name;
    bool checks, formats, copies;
  };
  const std::vector<Role> roles = {
      {"writer", true, true, false},            {"verifier", true, false, false},
      {"probe", false, false, false},           {"source-inspector", false, false, false},
      {"append-inspector", true, false, true},  {"append-writer", true, false, true},
      {"append-verifier", true, false, true},   {"append-commit", true, false, true},
      {"append-final-read", true, false, true}, {"append-cleanup", true, false, true},
  };
  for (const Role& role : roles) {
    SCOPED_TRACE(role.name);
    morve::testing::TemporaryFolder unpacked("morve-guest-image");
    const std::string command = "cd '" + unpacked.string() + "' && cpio -i -d --quiet < '" +
                                (images / ("initrd-" + role.name + ".cpio")).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path root = unpacked.path();
    const std::string init = readAll(root / "init");
    EXPECT_TRUE(init.starts_with("\x7f" "ELF")) << "/init is the static program, not a script";
    EXPECT_FALSE(asksForAnInterpreter(init)) << "/init is linked statically";
    EXPECT_TRUE(fs::is_regular_file(root / "bin/morve-guest"));
    EXPECT_EQ(readAll(root / "etc/morve/role"), role.name + "\n");
    for (const char* gone : {"bin/busybox", "bin/sh", "bin/morve-load-modules", "lib/modules", "etc/morve/modules"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
    }
    const auto expect = [&](const std::vector<std::string>& paths, bool present) {
      for (const std::string& path : paths) EXPECT_EQ(fs::exists(root / path), present) << path;
    };
    expect(checking, role.checks);
    expect(formatting, role.formats);
    expect(copying, role.copies);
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
  EXPECT_TRUE(readAll(images / "packages.txt").starts_with("Package: linux-source-")) << "the kernel's source comes first";
}

}  // namespace
}  // namespace morve::guest::testing
