// What the carrier's machine is given: the fixed kernel command line, the
// payload share made of exactly "dcp_0000".. "dcp_<n-1>" real folders, and
// the kernel and initial RAM disk as real, non-empty files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "carrier/carrier_vm.h"
#include "core/protocol/metadata_copy_access.h"
#include "core/source/frozen_manifest.h"
#include "platform/crypto.h"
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
  options.binding.operationUUID = *Uuid::parse("123E4567-E89B-42D3-A456-426614174000");
  options.expectedBytes = 2147483648ull;
  options.logicalSector = 512;
  options.mode = "verify";
  EXPECT_EQ(CarrierVM::kernelCommandLine(options),
            "console=hvc0 loglevel=1 panic=0 rdinit=/init no_timer_check maxcpus=1 noreplace-smp pci=noacpi "
            "no_ipi_broadcast=1 tsc=reliable "
            "morve.target_serial=ALPHA_123e4567e89b "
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

  // A writer copying from a lent disk shares no host folder, and only when
  // the broker planned none; without a lent disk nothing changes.
  EXPECT_TRUE(CarrierVM::payloadShare(session(0), true).empty());
  EXPECT_EQ(CarrierVM::payloadShare(session(2), true).size(), 2u);
  EXPECT_EQ(errorOf([&] { CarrierVM::payloadShare(session(0), false); }), CarrierErrorCode::rendezvous);
  CarrierRendezvous::Session unplanned = session(0);
  unplanned.payloadRoots.reset();
  EXPECT_EQ(errorOf([&] { CarrierVM::payloadShare(unplanned, true); }), CarrierErrorCode::rendezvous);
  CarrierRendezvous::Session shortDigest = session(0);
  shortDigest.sourceShareDigest = std::string(63, '3');
  EXPECT_EQ(errorOf([&] { CarrierVM::payloadShare(shortDigest, true); }), CarrierErrorCode::rendezvous);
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

// Whether a writer borrows a source disk is decided by its control folder's
// reference manifest alone.
TEST(CarrierMachine, AWriterBorrowsASourceOnlyForItsOwnReadyMetadataManifest) {
  CarrierOptions options;
  options.binding.operationUUID = *Uuid::parse("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
  options.mode = "write";
  const auto documentWith = [&](const Json& access, int version) {
    Json document = {{"operation_uuid", options.binding.operationUUID.lowercase()},
                     {"schema_version", version},
                     {"state", "METADATA_READY"},
                     {"generator", {{"source_access", access}}}};
    std::string hashed = V2FrozenManifestInspection::metadataDomain();
    hashed += V2MetadataCopyAccess::canonical(document);
    document["manifest_sha256"] = sha256Hex(std::string_view(hashed));
    return document;
  };
  const Json access = {{"borrowSocket", "/tmp/morve-source-borrow-x/s"}, {"scope", "OWNED_FILE"}};
  const Json ready = documentWith(access, 4);

  struct Case {
    const char* what;
    std::optional<Json> manifest;  // nothing: no REFERENCE_MANIFEST.json
    bool append;
    bool copyAccessFile;
    std::string digest;
    bool borrows;
    bool fails = false;
  };
  const std::string readyDigest = ready["manifest_sha256"];
  const Json older = documentWith(access, 2);
  const Json emptyAccess = documentWith(Json::object(), 4);
  const std::vector<Case> cases = {
      {"its ready manifest", ready, false, false, readyDigest, true},
      {"no reference manifest", std::nullopt, false, false, readyDigest, false},
      {"a manifest of another version", older, false, false, older["manifest_sha256"], false},
      {"an empty access block", emptyAccess, false, false, emptyAccess["manifest_sha256"], false},
      {"an append phase without its copy-access file", ready, true, false, readyDigest, false},
      {"an append phase with it", ready, true, true, readyDigest, true},
      {"a manifest of another digest", ready, false, false, std::string(64, 'e'), false, true},
  };
  for (const Case& c : cases) {
    testing::TemporaryFolder control("morve-control");
    if (c.manifest) std::ofstream(control.path() / "REFERENCE_MANIFEST.json") << c.manifest->dump();
    if (c.copyAccessFile) std::ofstream(control.path() / "SOURCE_COPY_ACCESS.json") << "{}";
    CarrierOptions asked = options;
    asked.appendPhysical = c.append;
    asked.binding.manifestDigest = c.digest;
    if (c.fails) {
      EXPECT_ANY_THROW(CarrierVM::sourceAccess(asked, control.path().string())) << c.what;
      continue;
    }
    const std::optional<Json> found = CarrierVM::sourceAccess(asked, control.path().string());
    EXPECT_EQ(found.has_value(), c.borrows) << c.what;
    if (found) EXPECT_EQ(*found, access) << c.what;
  }
}

}  // namespace
}  // namespace morve
