// What the carrier's machine is given: the fixed kernel command line, the
// payload share made of exactly "dcp_0000".. "dcp_<n-1>" real folders, and
// the kernel and initial RAM disk as real, non-empty files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "carrier/carrier_vm.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

std::optional<CarrierErrorCode> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CarrierError& error) {
    return error.code();
  }
  return std::nullopt;
}

TEST(CarrierMachine, TheKernelCommandLineIsFixed) {
  CarrierOptions options;
  options.operation = *Uuid::parse("123E4567-E89B-42D3-A456-426614174000");
  options.expectedBytes = 2147483648ull;
  options.logicalSector = 512;
  options.mode = "verify";
  EXPECT_EQ(CarrierVM::kernelCommandLine(options),
            "console=hvc0 panic=0 rdinit=/init morve.target_serial=ALPHA_123e4567e89b "
            "morve.target_bytes=2147483648 morve.target_blocksize=512 morve.mode=verify");
}

TEST(CarrierMachine, ThePayloadShareIsExactlyTheNumberedRealFolders) {
  testing::TemporaryFolder folder("morve-roots");
  std::map<std::string, std::string> roots;
  for (int i = 0; i < 65; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "dcp_%04d", i);
    fs::create_directories(folder.path() / name);
    roots[name] = (folder.path() / name).string();
  }
  fs::create_directory_symlink(folder.path() / "dcp_0000", folder.path() / "link");
  auto session = [&](int count) {
    CarrierRendezvous::Session made;
    made.sourceShareDigest = std::string(64, '3');
    made.payloadRoots.emplace();
    for (const auto& [name, path] : roots) {
      if (static_cast<int>(made.payloadRoots->size()) == count) break;
      made.payloadRoots->emplace(name, path);
    }
    return made;
  };
  const auto sixtyFour = CarrierVM::selectedRootShare(session(64));
  ASSERT_EQ(sixtyFour.size(), 64u);
  EXPECT_EQ(sixtyFour.front().name, "dcp_0000");
  EXPECT_EQ(sixtyFour.back().name, "dcp_0063");

  struct Case {
    const char* what;
    CarrierRendezvous::Session session;
    std::optional<CarrierErrorCode> error;
  };
  std::vector<Case> cases;
  cases.push_back({"65 roots", session(65), CarrierErrorCode::rendezvous});
  cases.push_back({"no roots", session(0), CarrierErrorCode::rendezvous});
  {
    CarrierRendezvous::Session gap = session(3);
    gap.payloadRoots->erase("dcp_0001");
    cases.push_back({"a gap in the numbering", std::move(gap), CarrierErrorCode::rendezvous});
  }
  {
    CarrierRendezvous::Session digest = session(1);
    digest.sourceShareDigest = std::string(63, '3');
    cases.push_back({"a short source digest", std::move(digest), CarrierErrorCode::rendezvous});
  }
  {
    CarrierRendezvous::Session link = session(1);
    (*link.payloadRoots)["dcp_0000"] = (folder.path() / "link").string();
    cases.push_back({"a root that is a link", std::move(link), CarrierErrorCode::arguments});
  }
  {
    CarrierRendezvous::Session missing = session(1);
    (*missing.payloadRoots)["dcp_0000"] = (folder.path() / "absent").string();
    cases.push_back({"a root that is missing", std::move(missing), CarrierErrorCode::arguments});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { CarrierVM::selectedRootShare(c.session); }), c.error) << c.what;
  }
}

TEST(CarrierMachine, BootFilesMustBeRealNonEmptyFiles) {
  testing::TemporaryFolder folder("morve-boot");
  const fs::path kernel = folder.path() / "vmlinuz";
  std::ofstream(kernel) << "kernel";
  const fs::path empty = folder.path() / "empty";
  std::ofstream{empty};
  fs::create_symlink(kernel, folder.path() / "link");
  EXPECT_EQ(CarrierVM::regularFile(kernel.string()), kernel.string());
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>(empty.string()),
        std::optional<std::string>((folder.path() / "link").string()),
        std::optional<std::string>(folder.path().string())}) {
    EXPECT_EQ(errorOf([&] { CarrierVM::regularFile(path); }), CarrierErrorCode::arguments) << path.value_or("none");
  }
  EXPECT_EQ(errorOf([&] { CarrierVM::directory((folder.path() / "link").string()); }), CarrierErrorCode::arguments);
}

}  // namespace
}  // namespace morve
