// Preparing one target's write with a test preparation runner: the work
// folder and its two documents, the refusals before anything is written,
// and the signing step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/pipeline/morv_adapter_prepare.h"
#include "app/pipeline/morv_adapter_run.h"
#include "app/system/roro_error.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

// Runs RoroMorvAdapter::prepare and confirmApproved against services that the fixture fakes, while
// the work folder is a real temporary one whose files are read back. The fakes record each disk
// observation, runner command and label check, so a test can prove that a step did not happen as
// well as that it did. By default the services describe a target that is accepted; a refusal test
// changes one answer and expects a particular error key.
const Uuid kOperation = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");

// The default registry ID agrees with kSelected. Any other value describes a different medium
// under the same device name.
V2TargetIdentityV2 sdb(std::uint64_t mediaRegistry = 5) {
  return V2TargetIdentityV2::make({.wholeDisk = "sdb", .usbModel = "Stick", .serialSHA256 = std::string(64, 'a'),
                                   .vendorID = 1, .productID = 2, .usbLocationID = 3, .usbRegistryID = 4,
                                   .mediaRegistryID = mediaRegistry, .rawRdev = 0x810, .blockRdev = 0x810,
                                   .exactBytes = 1ULL << 30, .logicalSectorBytes = 512, .physicalSectorBytes = 512,
                                   .whole = true, .external = true, .removable = true, .writable = true,
                                   .nonvirtual = true, .children = {}});
}

// Device name, media registry ID, USB registry ID and size, equal to what sdb() reports by
// default.
const RoroObservedDisk kSelected{"sdb", 5, 4, 1ULL << 30};

// Read in binary so tests can compare exact bytes. A missing file gives an empty text.
std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  // Keeps the permission bits and drops the file type. The structure starts zeroed, so a missing
  // path gives 0 and fails the comparison.
  return status.st_mode & 07777;
}

class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() {
    services_.temporaryRoot = folder_.path();
    // Every path reports sda, which is therefore the one disk the observation must be told to
    // exclude.
    services_.wholeDiskNames = [](const auto&) { return std::optional(std::set<std::string>{"sda"}); };
    // Differs from the target's registry ID 5, so the source does not appear to lie on the target.
    services_.physicalRegistryIDs = [](const auto&) { return std::optional(std::set<std::uint64_t>{99}); };
    services_.observeReadOnly = [this](const Uuid& operation, const std::string& disk, const std::set<std::string>& excluded) {
      observed_.push_back(disk);
      EXPECT_EQ(excluded, std::set<std::string>{"sda"});
      // Reads the member at call time, so a test can swap the medium after the fixture is built.
      const V2TargetIdentityV2 identity = sdb(observedRegistry_);
      return V2NativePreflightToken{operation, disk, identity.operationToken(operation), identity.generationDigest(), identity};
    };
    // Plays both runner commands: "prepare" finds the work folder through the input document and
    // writes the prepared file there, and any other command writes the signed file beside its
    // argument, if signs_ is set.
    services_.runPreparation = [this](const std::vector<std::string>& arguments) {
      runner_.push_back(arguments);
      if (arguments[0] == "prepare") {
        const auto input = nlohmann::json::parse(readText(arguments[1]));
        // The temporary stream closes at the end of the statement, so the content is on disk when
        // the runner returns.
        std::ofstream(std::filesystem::path(input["work_dir"].get<std::string>()) / "PREPARED_CONFIG.json") << "{\"prepared\":1}";
      } else if (signs_) {
        std::ofstream(std::filesystem::path(arguments[1]).parent_path() / std::string(kSignedConfigName)) << "{}";
      }
    };
    services_.verifyRuntime = [] { return std::string("/opt/product/MorveRuntime.app"); };
    services_.verifyVolumeLabelContract = [this](const std::string& app) { labelContracts_.push_back(app); };
    services_.runtimeBindingPath = "/opt/product/Contents/Resources/alpha_runtime_binding.json";
    services_.helperDir = "/opt/product/Contents/Helpers";
  }

  RoroMorvProposal prepare(const std::string& label = "") {
    // The "/./" in the source path is deliberate: the input document must hold the normalised
    // path.
    return RoroMorvAdapter::prepare("/media/stick/DCPs/./FILM", kSelected, "LOCAL_APFS_EXTERNAL", label,
                                    RoroMorvFilesystem::ext3, kOperation, services_);
  }

  // Gives the error key, or "accepted" when prepare() succeeds. Other exception types escape and
  // fail the test.
  std::string refusal(const std::string& label = "") {
    try {
      prepare(label);
    } catch (const RoroMorvError& error) {
      return error.key();
    }
    return "accepted";
  }

  testing::TemporaryFolder folder_{"morve-prepare"};
  RoroMorvPrepareServices services_;
  std::vector<std::string> observed_;
  std::vector<std::vector<std::string>> runner_;
  std::vector<std::string> labelContracts_;
  std::uint64_t observedRegistry_ = 5;
  bool signs_ = true;
};

TEST_F(PrepareTest, WritesTheEvidenceAndInputAndProposesThePreparedJob) {
  const RoroMorvProposal proposal = prepare();
  // The proposal names the resolved folder, so a temporary root reached through a symbolic link
  // must be resolved here too.
  const auto work = std::filesystem::canonical(folder_.path()) / ("morve-beta-morv-" + kOperation.lowercase());
  EXPECT_EQ(proposal.workURL(), work);
  EXPECT_EQ(modeOf(work), 0700u);
  EXPECT_EQ(modeOf(work / "PREP_INPUT.json"), 0600u);
  const std::string w = nlohmann::json(work.string()).dump();
  std::string escaped;
  // The document writes each slash as "\/", which dump() does not do. The quotes are cut off
  // first, so /tmp/a becomes \/tmp\/a.
  for (char c : w.substr(1, w.size() - 2)) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // Comparing the whole text pins the key order, the escaping and the absence of spaces, which a
  // parsed comparison would miss.
  EXPECT_EQ(readText(work / "PREP_INPUT.json"),
            "{\"helper_dir\":\"\\/opt\\/product\\/Contents\\/Helpers\",\"operation_uuid\":\"" + kOperation.lowercase() +
                "\",\"runtime_binding_path\":\"\\/opt\\/product\\/Contents\\/Resources\\/alpha_runtime_binding.json\","
                "\"source_class\":\"LOCAL_APFS_EXTERNAL\",\"source_path\":\"\\/media\\/stick\\/DCPs\\/FILM\","
                "\"target_evidence_path\":\"" + escaped + "\\/TARGET_PREFLIGHT.json\",\"target_filesystem\":\"EXT3\","
                "\"volume_label_hex\":\"\",\"work_dir\":\"" + escaped + "\"}");
  const auto evidence = nlohmann::json::parse(readText(work / "TARGET_PREFLIGHT.json"));
  EXPECT_EQ(evidence["operationToken"], sdb().operationToken(kOperation));
  EXPECT_EQ(evidence["identity"], nlohmann::json::parse(sdb().toJson().dump()));
  // The digest covers the exact bytes the runner wrote, not a reformatted copy.
  EXPECT_EQ(proposal.preparedSHA256(), sha256Hex(std::string_view("{\"prepared\":1}")));
  EXPECT_EQ(proposal.alphaAppURL(), "/opt/product/MorveRuntime.app");
  EXPECT_FALSE(proposal.requiresVolumeLabelContract());
  EXPECT_TRUE(labelContracts_.empty()) << "no label, no label contract";
}

TEST_F(PrepareTest, ALabelNeedsTheRuntimesLabelContract) {
  const RoroMorvProposal proposal = prepare("FILMÉ");
  EXPECT_TRUE(proposal.requiresVolumeLabelContract());
  EXPECT_EQ(labelContracts_, std::vector<std::string>{"/opt/product/MorveRuntime.app"});
  const auto input = nlohmann::json::parse(readText(proposal.workURL() / "PREP_INPUT.json"));
  // The hex is of the UTF-8 bytes: F, I, L, M are 46 49 4c 4d, and É takes two bytes, c3 89.
  EXPECT_EQ(input["volume_label_hex"], "46494c4dc389");
}

TEST_F(PrepareTest, RefusesBeforeWritingAnything) {
  EXPECT_EQ(refusal(std::string(17, 'x')), "volumeLabelTooLong");
  // The label is refused before the disk is even looked at.
  EXPECT_TRUE(observed_.empty());
  services_.wholeDiskNames = [](const std::filesystem::path& path) {
    // An empty set for the root is a present answer that names no disk, and it must count as
    // unknown, not as nothing to exclude.
    return path == "/" ? std::optional(std::set<std::string>{}) : std::optional(std::set<std::string>{"sda"});
  };
  EXPECT_EQ(refusal(), "systemStorageUnknown");
  services_.wholeDiskNames = [](const auto&) { return std::optional(std::set<std::string>{"sda"}); };
  observedRegistry_ = 6;
  EXPECT_EQ(refusal(), "targetChanged") << "another medium under the same name";
  observedRegistry_ = 5;
  // Now the source reports the target's own media registry ID. The device names still differ, so
  // only the ID can reveal it.
  services_.physicalRegistryIDs = [](const auto&) { return std::optional(std::set<std::uint64_t>{5}); };
  EXPECT_EQ(refusal(), "targetChanged") << "the target holds the source";
  // Holds after all four refusals together: no runner command and no work folder.
  EXPECT_TRUE(runner_.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(PrepareTest, NeverReusesAWorkFolder) {
  // Even an empty folder of the same operation is enough to refuse.
  std::filesystem::create_directory(RoroMorvAdapter::workFolder(folder_.path(), kOperation));
  EXPECT_EQ(refusal(), "workspaceExists");
  EXPECT_TRUE(runner_.empty());
}

TEST_F(PrepareTest, ConfirmingSignsThePreparedConfiguration) {
  const RoroMorvProposal proposal = prepare();
  RoroMorvAdapter::confirmApproved(proposal, services_);
  EXPECT_EQ(runner_.back(), (std::vector<std::string>{"confirm", proposal.preparedURL().string(), proposal.preparedSHA256()}));
  // The first signing left this file behind; with it in place the second attempt would look
  // signed.
  std::filesystem::remove(proposal.workURL() / std::string(kSignedConfigName));
  // The runner still returns normally, so the missing file alone must cause the failure.
  signs_ = false;
  try {
    RoroMorvAdapter::confirmApproved(proposal, services_);
    ADD_FAILURE() << "confirmed without a signed configuration";
  } catch (const RoroMorvError& error) {
    EXPECT_EQ(error.key(), "prepFailed");
  }
}

}  // namespace
}  // namespace morve::app
