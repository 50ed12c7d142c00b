// A batch from a source stick the host does not read: the command line
// takes it in place of a folder, Serial only; the source is classified and
// frozen from the reader's inspection cache alone; every job's manifest is
// sealed with the reader's copy access over the qualified batch form; and
// such a batch is checked, never started, while the daemon binds only
// folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "coordinator/batch_options.h"
#include "coordinator/job_preparation.h"
#include "coordinator/machine_mode.h"
#include "coordinator/stick_source.h"
#include "core/protocol/metadata_copy_access.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/source_volume_anchor.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;
using Line = std::vector<std::string_view>;

constexpr std::uint64_t kGiB = 1ull << 30;

// Names stand in the listings as the lowercase hexadecimal of their bytes, "DCP" as 444350, so a
// space or line feed in a name cannot be taken for the one that ends a field or a row.
std::string hexOf(const std::string& text) { return lowerHex(asBytes(text)); }

TEST(SourceStickOptions, TakeTheStickInPlaceOfAFolderForASerialBatchOnly) {
  const Options options = parseOptions(
      Line{"--source-stick", "sdd", "--target", "sdb", "--mode", "Serial", "--filesystem", "ext3", "--label", "A"});
  EXPECT_EQ(options.sourceStick, "sdd");
  EXPECT_TRUE(options.source.empty());
  // Each refused line still carries a mode, a filesystem and a label, as the accepted one does, so
  // what is left to refuse is the conflict its text names.
  const std::vector<std::pair<const char*, Line>> refused{
      {"a folder and a stick", Line{"--source", "/s", "--source-stick", "sdd", "--target", "sdb", "--mode", "Serial",
                                    "--filesystem", "ext3", "--label", "A"}},
      {"Parallel", Line{"--source-stick", "sdd", "--target", "sdb", "--target", "sdc", "--mode", "Parallel",
                        "--filesystem", "ext3", "--label", "A"}},
      {"the stick as a target", Line{"--source-stick", "sdb", "--target", "sdb", "--mode", "Serial", "--filesystem",
                                     "ext3", "--label", "A"}},
      {"the stick twice", Line{"--source-stick", "sdd", "--source-stick", "sde", "--target", "sdb", "--mode",
                               "Serial", "--filesystem", "ext3", "--label", "A"}},
  };
  for (const auto& [what, line] : refused) EXPECT_THROW(parseOptions(line), UsageError) << what;
}

// The runner's machine job from a stick stands for the same command line.
TEST(SourceStickOptions, AMachineJobFromAStickStandsForTheStickCommandLine) {
  MachineBatch::Job job{.operationId = "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b",
                        .session = "/run/session",
                        .source = {},
                        .sourceStick = "sdd",
                        .execution = "Serial",
                        .filesystem = "ext3",
                        .label = "FEATURE",
                        .targets = {{"sdb", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50", std::string(64, 'a')}},
                        .sysfsRoot = {},
                        .devRoot = {},
                        .bootIdFile = {}};
  const Options options = machineOptions(job);
  EXPECT_EQ(options.sourceStick, "sdd");
  EXPECT_TRUE(options.source.empty());
  EXPECT_EQ(options.targets, std::vector<std::string>{"sdb"});
  // The source read from the stick is frozen under the job's batch, whose
  // folder the runner and the stop requests look in.
  EXPECT_EQ(batchIdentifier(options).lowercase(), job.operationId);
  // A default Options belongs to no job, so each call makes a fresh identifier; one kept between
  // calls would make these two equal.
  EXPECT_NE(batchIdentifier(Options{}), batchIdentifier(Options{})) << "the command line's batch is new";
  job.sourceStick = "sdb";
  EXPECT_THROW(machineOptions(job), UsageError) << "the stick as a target";
}

// Builds what a reader's inspection leaves behind, in a temporary folder that lives as long as one
// test. The fixture opens no device: its stick is nothing but listings, XML files and JSON.
class StickSourceTest : public ::testing::Test {
 protected:
  // The reader's cache after an inspection of a stick holding `packages`
  // (and a folder that is none): the listings and the packages' documents.
  SourceInspection inspected(const std::map<std::string, testing::PackageFiles>& packages) {
    SourceInspection inspection{.cache = cache_.path(), .roots = {}, .tree = {}};
    // This root is listed even when `packages` is empty, so inspected({}) describes a stick with
    // one ordinary folder rather than an empty listing. It gets no rows in the tree.
    std::map<std::string, std::string> roots{{"Extras", " FOLDER"}};
    for (const auto& [root, files] : packages) {
      roots[root] = " DCP";
      // The map keeps one row for each path however many files share a folder, and sorts a folder
      // before what lies in it, since a prefix compares lower than the longer text.
      std::map<std::string, std::string> lines{{root, " DIR"}};
      for (const auto& [path, bytes] : files) {
        // Adds a row for each folder on the way to the file: reel/audio/a.mxf has slashes at 4 and
        // 10 and gives reel and reel/audio below the root. A path without a slash adds none.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          lines[root + "/" + path.substr(0, slash)] = " DIR";
        }
        lines[root + "/" + path] = " FILE " + std::to_string(bytes.size());
        // Other files exist only as a name and a size in the tree; the XML documents alone have
        // bytes in the cache.
        if (path.ends_with(".xml")) testing::writeFile(inspection.documentsOf(root) / path, bytes);
      }
      for (const auto& [path, kind] : lines) inspection.tree += hexOf(path) + kind + "\n";
    }
    for (const auto& [name, kind] : roots) inspection.roots += hexOf(name) + kind + "\n";
    return inspection;
  }

  static testing::PackageFiles package() {
    // Drops notes.txt, which no asset names, because a package holding such a file is refused, as
    // the last test shows.
    testing::PackageFiles files = testing::dcpPackage(testing::DcpStandard::smpte);
    files.erase("notes.txt");
    return files;
  }

  static Options options() {
    // Two targets in Serial mode give the plan two jobs, sdb in slot 0 and sdc in slot 1; the
    // tokens and the slot lookups below follow the same order.
    return parseOptions(Line{"--source-stick", "sdd", "--target", "sdb", "--target", "sdc", "--mode", "Serial",
                             "--filesystem", "ext3", "--label", "A", "--check-only"});
  }

  // Two tokens differ only in the disk name and in the numbers derived from `registry`: sdb with 3
  // gets device number 2051, sdc with 4 gets 2052, while model, serial hash and size stay equal.
  static V2TargetIdentityV2 tokenOf(const std::string& name, std::uint64_t registry) {
    return V2TargetIdentityV2::make({.wholeDisk = name,
                                     .usbModel = "Stick",
                                     .serialSHA256 = std::string(64, 'a'),
                                     .vendorID = 1,
                                     .productID = 2,
                                     .usbLocationID = registry,
                                     .usbRegistryID = registry,
                                     .mediaRegistryID = registry,
                                     .rawRdev = 2048 + registry,
                                     .blockRdev = 2048 + registry,
                                     .exactBytes = 3 * kGiB,
                                     .logicalSectorBytes = 512,
                                     .physicalSectorBytes = std::nullopt,
                                     .whole = true,
                                     .external = true,
                                     .removable = true,
                                     .writable = true,
                                     .nonvirtual = true,
                                     .children = {}});
  }

  // Freezing, manifest decoding and the contract check all use this one value. Generation and
  // identity are filled with different letters, so exchanging the two would break the comparisons.
  const Json access_{{"borrowSocket", "/tmp/morve-source-borrow-x/borrow"},
                     {"capacity", 1u << 30},
                     {"rdev", 2080},
                     {"readerPID", 4242},
                     {"scope", "PHYSICAL_READ_ONLY"},
                     {"sourceGeneration", std::string(64, 'b')},
                     {"sourceIdentity", std::string(64, 'c')}};
  testing::TemporaryFolder cache_;
};

TEST_F(StickSourceTest, EveryJobOfTheBatchCopiesFromTheLentStickUnderTheQualifiedForm) {
  const SourceInspection inspection = inspected({{"Feature_FTR", package()}, {"Trailer_TLR", package()}});
  const Uuid batch = Uuid::random();
  FrozenSource source = frozenFromInspection(inspection, access_, options(), "/dev/sdd", batch);
  EXPECT_EQ(source.layout.roots, (std::vector<std::string>{"Feature_FTR", "Trailer_TLR"})) << "the folder is none";
  EXPECT_TRUE(source.qualified);
  EXPECT_NO_THROW(checkCapacity(source.manifest, false, 3 * kGiB, "sdb"));
  EXPECT_THROW(checkCapacity(source.manifest, false, 1 << 20, "tiny"), Refusal);

  // The source is moved into the plan, so from here on it is read as plan.source and no longer
  // through the local variable.
  const BatchPlan plan = planBatchOf(options(), std::move(source), {tokenOf("sdb", 3), tokenOf("sdc", 4)});
  ASSERT_EQ(plan.jobs.size(), 2u);
  for (const PlannedJob& planned : plan.jobs) {
    const Uuid operation = *Uuid::parse(planned.job.operationId);
    // What the writer carrier decodes from its control folder.
    const std::optional<Json> decoded =
        V2MetadataCopyAccess::decode(ByteView(planned.manifest.bytes.data(), planned.manifest.bytes.size()), operation,
                                     planned.manifest.manifestDigest);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, access_);
    // Each package adds its files and one entry for its own folder: with five files each, that is
    // 2 * (5 + 1) = 12 entries. The inspection further down counts files alone and would give 10.
    EXPECT_EQ(planned.manifest.document["included"]["entries"].size(), 2 * (package().size() + 1));
  }
  EXPECT_EQ(plan.sourceIdentityDigest, plan.source.listedIdentityDigest);
  // Two empty digests would satisfy the comparison above, so the value itself is checked too.
  EXPECT_FALSE(plan.sourceIdentityDigest.empty());

  // Each job's configuration binds the lent stick the way the runtime client
  // and the source producer read it: the contract made from it, its anchor
  // the planned identity, the job's manifest inspected against it.
  const std::filesystem::path control = cache_.path() / "control";
  std::filesystem::create_directory(control);
  // The contract's requesting user is never 0 here: run as root, the test takes uid 4242 and gives
  // it the folder; otherwise it takes its own uid, which owns the folder already.
  const uid_t user = ::geteuid() == 0 ? 4242 : ::geteuid();
  // Set explicitly, because the mode create_directory gives depends on the umask.
  ASSERT_EQ(::chmod(control.c_str(), 0700), 0);
  if (::geteuid() == 0) ASSERT_EQ(::chown(control.c_str(), user, -1), 0);
  for (std::size_t slot = 0; slot < plan.jobs.size(); ++slot) {
    const PlannedJob& planned = plan.jobs[slot];
    const Json configuration = jobConfiguration(plan, slot, options().targets[slot], "41", Bundle{}, control);
    EXPECT_EQ(configuration["source_class"], "LENT_READ_ONLY");
    EXPECT_EQ(configuration["source_base"], "/dev/sdd");
    const Uuid operation = *Uuid::parse(planned.job.operationId);
    // The digests, the source and the names come from the configuration, not from the plan, so a
    // field that jobConfiguration leaves out or alters shows up in the checks that follow.
    const V2SourceShareContract contract = V2SourceShareContract::make({
        .operationUUID = operation,
        .manifestDigest = configuration["manifest_digest"],
        .sourceIdentityDigest = configuration["source_identity_digest"],
        .payloadPolicyDigest = configuration["payload_policy_digest"],
        .sourceClass = configuration["source_class"],
        .sourceBase = configuration["source_base"],
        .selectedNames = configuration["selected_names"],
        .controlPath = control.string(),
        .requestingUID = static_cast<std::uint32_t>(user),
        .lentSource = V2SourceShareContract::lentSourceOf(configuration),
    });
    ASSERT_EQ(contract.lentSource, lentOf(access_));
    EXPECT_EQ(V2NativeSourceVolumeAnchor::captureNative(contract).digest, plan.sourceIdentityDigest);
    // This local hides the reader's inspection of the same name until the loop body ends. Its
    // binding takes the digest of the very contract passed beside it.
    const V2FrozenManifestInspection inspection = V2FrozenManifestInspector::inspect(
        planned.manifest.bytes,
        V2FrozenManifestInspectionBinding{.operationUUID = operation,
                                          .manifestDigest = planned.manifest.manifestDigest,
                                          .profileDigest = configuration["profile_digest"],
                                          .payloadPolicyDigest = configuration["payload_policy_digest"],
                                          .sourceShareDigest = contract.digest()},
        contract);
    EXPECT_EQ(inspection.fileCount, static_cast<std::int64_t>(2 * package().size()));
  }
}

TEST_F(StickSourceTest, AStickWhosePackagesTheCacheDoesNotProveIsRefusedWithTheReason) {
  testing::PackageFiles withNotes = package();
  withNotes["notes.txt"] = "not part of the package";
  testing::PackageFiles withoutSound = package();
  withoutSound.erase("sound.mxf");
  // The cases are built before the loop starts, and both Feature_FTR packages write their
  // documents into the one cache folder. They are made to differ only in notes.txt and sound.mxf,
  // neither of them XML; a case with other XML needs its own root name.
  const struct {
    const char* what;
    SourceInspection inspection;
    std::string refusal;
  } cases[] = {
      {"no package on the stick", inspected({}), "DCP_ASSETMAP_MISSING: no DCP folder on the source"},
      {"a file no asset names", inspected({{"Feature_FTR", withNotes}}),
       "DCP_CLASSIFICATION_MISMATCH: Feature_FTR (not in the package: notes.txt)"},
      {"an asset missing", inspected({{"Feature_FTR", withoutSound}}), "DCP_REFERENCED_FILE_MISSING: sound.mxf"},
  };
  for (const auto& c : cases) {
    // EXPECT_THROW would see only the type, and here the whole text is compared. An exception of
    // another type leaves the loop and fails the test.
    try {
      frozenFromInspection(c.inspection, access_, options(), "/dev/sdd", Uuid::random());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(std::string(refusal.what()), c.refusal) << c.what;
    }
  }
}

}  // namespace
}  // namespace morve::coordinator
