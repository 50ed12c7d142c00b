// Ombrin run as a program: its contract, listings of real SMPTE and Interop
// packages (on a folder and on an ext3 medium mounted from an image), the
// refusals of unsafe packages, selection replays, and capacity answers that
// equal the capacity model's for the same sources.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capacity/capacity_assessment.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/reference_manifest_writer.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/testing/privileged.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temporary_folder.h"
#include "scripts/demo-program/dcp_generator.h"
#include "source-inspector/package_access.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::DcpStandard;
using testing::TemporaryFolder;

// The document stays a null Json unless the program ended with status 0 and its output parsed, so
// tests check the status before they read it.
struct Reply {
  int status = -1;
  Json document;
  std::string err;
};

// Runs the program and checks the output rules that hold for its JSON answers: on success one line
// of canonical JSON, on failure nothing on standard output. The checks live here so that each test
// calling it repeats them.
Reply ombrin(const std::vector<std::string>& arguments) {
  const auto run = testing::runProgram(MORVE_TEST_OMBRIN, arguments);
  Reply reply{run.status, Json(), run.err};
  if (run.status == 0) {
    EXPECT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    // The strict parse gets the text without its final newline; the comparison below adds the
    // newline back, so the whole output is checked byte for byte.
    const auto parsed = parseJsonStrict(run.out.substr(0, run.out.size() - 1));
    EXPECT_TRUE(parsed.has_value()) << run.out;
    if (parsed) {
      reply.document = *parsed;
      // Compact, keys sorted, "/" escaped: the platform writer's form.
      EXPECT_EQ(run.out, canonicalJson(*parsed, CanonicalForm::escapedSlash) + "\n");
    }
  } else {
    // A failed run must leave standard output empty, so a caller cannot take a partial answer for
    // a real one.
    EXPECT_EQ(run.out, "");
  }
  return reply;
}

// Each call overwrites the same request.json, and the temporary stream closes before the program
// starts. The tests that list packages keep them in a subfolder, so the request file is not among
// the entries being listed.
Reply ask(const TemporaryFolder& folder, const Json& request) {
  const auto path = folder / "request.json";
  std::ofstream(path, std::ios::trunc) << request.dump();
  return ombrin({path.string()});
}

// Keyed by name, so it loses the order of the list and would merge entries with equal names. Tests
// that care about order or number must allow for that.
std::map<std::string, std::string> rejectedByName(const Json& listing) {
  std::map<std::string, std::string> byName;
  for (const auto& entry : listing["rejected"]) byName[entry["name"]] = entry["diagnostic"];
  return byName;
}

void makeSmpte(const fs::path& folder, const std::string& title) {
  demo::generateSmpteDcp(folder, title, 4096, 2048);
}

TEST(InspectorProgram, ContractIsFixedAndArgumentsAreExact) {
  const auto contract = ombrin({"--contract"});
  ASSERT_EQ(contract.status, 0);
  // Compared as parsed values, so the spacing and key order of this literal do not matter;
  // ombrin() has already checked the exact bytes.
  EXPECT_EQ(contract.document, Json::parse(R"({"cloneMode":false,"exclusionDeletesSource":false,
    "fullDCPValidation":false,"mixedList":true,"operations":["MORV","APPEND","SERIAL"],
    "physicalMediaLimit":1,"providers":["FolderSource","ExtMediaSource"],
    "runtimeComponent":"embedded native source provider; hosting Morve owns canonical VM assets",
    "sourceWRITE":false})"));
  // One argument is the rule: none at all, an extra one after --contract, and two file names must
  // each fail with the same code.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--contract", "x"}, {"a", "b"}}) {
    const auto run = ombrin(arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("ARGUMENTS"), std::string::npos) << run.err;
  }
  TemporaryFolder folder("ombrin");
  // Valid JSON, but an array where the request has to be an object.
  std::ofstream(folder / "bad.json") << "[1,2]";
  EXPECT_NE(ombrin({(folder / "bad.json").string()}).status, 0);
  EXPECT_NE(ombrin({(folder / "missing.json").string()}).status, 0);
}

TEST(InspectorProgram, AnswersHelpWithItsUsageOnStandardOutput) {
  for (const char* asked : {"--help", "-h"}) {
    // Calls runProgram directly because help is plain text with status 0, which ombrin() would try
    // to parse as JSON and report as a failure.
    const auto run = testing::runProgram(MORVE_TEST_OMBRIN, {asked});
    EXPECT_EQ(run.status, 0) << asked;
    EXPECT_EQ(run.out.rfind("usage: Ombrin REQUEST-FILE\n", 0), 0U) << run.out;
    EXPECT_EQ(run.err, "") << asked;
  }
  const auto twice = ombrin({"--help", "--help"});
  EXPECT_NE(twice.status, 0);
  EXPECT_NE(twice.err.find("ARGUMENTS"), std::string::npos) << twice.err;
}

TEST(InspectorProgram, ListsSmpteAndInteropPackagesInPathOrder) {
  TemporaryFolder folder("ombrin-list");
  const auto root = folder / "source";
  makeSmpte(root / "Zeta_SMPTE", "Zeta");
  testing::writePackage(root / "Alpha_Interop", testing::dcpPackage(DcpStandard::interop));
  // None of these three entries may show up as a package or as a refusal; the empty rejected list
  // and the count of two items below depend on it.
  fs::create_directories(root / "lost+found");
  fs::create_directories(root / ".hidden");
  std::ofstream(root / ".DS_Store") << "x";

  const auto reply = ask(folder, {{"root", root.string()}, {"provider", "FolderSource"}});
  ASSERT_EQ(reply.status, 0) << reply.err;
  const Json& listing = reply.document;
  EXPECT_EQ(listing["recognition"], "minimum safe package access; not full Validation");
  EXPECT_EQ(listing["rejected"], Json::array());
  ASSERT_EQ(listing["items"].size(), 2U);
  // Zeta was written first but comes second, so the order follows the path and not the time of
  // creation.
  const Json& interop = listing["items"][0];
  const Json& smpte = listing["items"][1];
  EXPECT_EQ(interop["displayName"], "Alpha_Interop");
  EXPECT_EQ(interop["packageIdentity"], "urn:uuid:77777777-7777-4777-8777-777777777777");
  EXPECT_EQ(interop["provider"], "FolderSource");
  // A plain folder has no medium behind it, so both members are absent instead of empty.
  EXPECT_FALSE(interop.contains("mediaIdentity"));
  EXPECT_FALSE(interop.contains("generation"));
  // For a folder source the identifier is the SHA-256 of the full package path, so moving the
  // package changes it.
  EXPECT_EQ(interop["sourceId"], sha256Hex(std::string_view((root / "Alpha_Interop").string())));
  // The stray notes.txt is walked but not counted; the subtitle's folder is.
  std::vector<std::string> paths;
  // Entry paths begin with the package folder's own name, and that folder is itself the first
  // entry.
  for (const auto& entry : interop["capacityEntries"]) paths.push_back(entry["path"]);
  EXPECT_EQ(paths.front(), "Alpha_Interop");
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "Alpha_Interop/notes.txt"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "Alpha_Interop/sub"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "Alpha_Interop/sub/font.ttf"), 1);
  EXPECT_EQ(interop["assetIDs"].size(), 6U);

  EXPECT_EQ(smpte["displayName"], "Zeta_SMPTE");
  EXPECT_EQ(smpte["fileCount"], 6);
  std::uint64_t sum = 0;
  // The sum runs over folders as well as files, so the package total has to agree with the same
  // entries that a capacity question sends back.
  for (const auto& entry : smpte["capacityEntries"]) sum += entry["size_bytes"].get<std::uint64_t>();
  EXPECT_EQ(smpte["bytes"].get<std::uint64_t>(), sum);
  EXPECT_EQ(smpte["sourcePath"], (root / "Zeta_SMPTE").string());

  // One package as the root itself, through a path with "..": same source id.
  const auto single = ask(folder, {{"root", (root / "Alpha_Interop" / ".." / "Zeta_SMPTE").string()},
                                   {"provider", "FolderSource"},
                                   {"single", true}});
  ASSERT_EQ(single.status, 0) << single.err;
  ASSERT_EQ(single.document["items"].size(), 1U);
  EXPECT_EQ(single.document["items"][0]["sourceId"], smpte["sourceId"]);
  // The path is reported in a different spelling while the identifier stays equal, so the
  // identifier does not depend on how the root was written.
  EXPECT_NE(single.document["items"][0]["sourcePath"], smpte["sourcePath"]);
}

// All the bad packages share one root with one good package. The request must still succeed, with
// each bad package refused under its own name and code, so one refusal does not stop the listing.
TEST(InspectorProgram, RefusesEachUnsafePackageAndListsTheRest) {
  TemporaryFolder folder("ombrin-refusals");
  const auto root = folder / "source";
  const auto smpte = testing::dcpPackage(DcpStandard::smpte);
  const std::string assetMap = testing::assetMapPathOf(DcpStandard::smpte);
  testing::writePackage(root / "good", smpte);

  testing::writePackage(root / "symlink", smpte);
  // The link points at a file inside the same package and is refused all the same.
  fs::create_symlink("picture.mxf", root / "symlink" / "alias.mxf");

  testing::writePackage(root / "nested", smpte);
  // The inner copy is complete in itself; what is refused is the outer folder that holds it.
  testing::writePackage(root / "nested" / "inner", smpte);

  auto missing = smpte;
  // The asset map is left as it was, so it still refers to the sound file that is no longer
  // written.
  missing.erase("sound.mxf");
  testing::writePackage(root / "missing_chunk", missing);

  testing::writePackage(root / "too_many", smpte);
  fs::create_directories(root / "too_many" / "extra");
  // 100000 entries in all: the package's files, the folder, and empty files.
  const int fill = 100001 - static_cast<int>(smpte.size()) - 1;
  for (int index = 0; index < fill; ++index) {
    std::ofstream(root / "too_many" / "extra" / std::to_string(index));
  }

  auto large = smpte;
  // Pads the asset map to 16777217 bytes, one more than 16 MiB. A map of 1000 bytes gets 16776217
  // spaces. White space after the root element keeps the XML well formed, so size is the one thing
  // wrong with it.
  large[assetMap] += std::string(16 * 1024 * 1024 + 1 - large[assetMap].size(), ' ');
  testing::writePackage(root / "large_xml", large);

  auto entity = smpte;
  // The declaration goes in front of the root element, and declaring the entity is enough for a
  // refusal.
  testing::replaceOnce(entity, assetMap, "<AssetMap", "<!DOCTYPE AssetMap [<!ENTITY e \"x\">]>\n<AssetMap");
  testing::writePackage(root / "entity", entity);

  auto badUuid = smpte;
  // The same 32 digits without their hyphens, so the check concerns the written form of the UUID
  // and not its value.
  testing::replaceOnce(badUuid, assetMap, "<Id>urn:uuid:77777777-7777-4777-8777-777777777777</Id>",
                       "<Id>urn:uuid:77777777777747778777777777777777</Id>");
  testing::writePackage(root / "bad_uuid", badUuid);

  // Names no program may write or show as they are: each such folder alone
  // is refused, by name, as Marnock refuses it; one that is not UTF-8 is
  // named in its escaped form.
  const std::vector<std::pair<std::string, std::string>> unsafeNames = {
      {"za\xff", "za\\xff"},           {"zb\nline", "zb\nline"},       {"zc\xc2\x85", "zc\xc2\x85"},
      {"zd\\back", "zd\\back"},        {"ze\u200bgap", "ze\u200bgap"}, {"zf\u202eflip", "zf\u202eflip"},
      {"zg\u2066isolate", "zg\u2066isolate"}, {"zh\ufeffmark", "zh\ufeffmark"},
  };
  for (const auto& [name, shown] : unsafeNames) testing::writePackage(root / name, smpte);
  testing::writePackage(root / "zi_inner", smpte);
  // The folder name itself is plain; a file inside it carries the direction override U+202E, and
  // the whole package is refused for it.
  std::ofstream(root / "zi_inner" / "notes\u202etxt.xml") << "x";

  const auto reply = ask(folder, {{"root", root.string()}, {"provider", "FolderSource"}});
  ASSERT_EQ(reply.status, 0) << reply.err;
  ASSERT_EQ(reply.document["items"].size(), 1U);
  EXPECT_EQ(reply.document["items"][0]["displayName"], "good");
  const auto rejected = rejectedByName(reply.document);
  const std::map<std::string, std::string> expected = {
      {"symlink", "rejected(\"UNSAFE_PACKAGE_ENTRY\")"},
      {"nested", "rejected(\"NESTED_PACKAGE\")"},
      {"missing_chunk", "DCP_REFERENCED_FILE_MISSING"},
      {"too_many", "rejected(\"PACKAGE_ENTRY_LIMIT\")"},
      {"large_xml", "DCP_XML_BOUND"},
      {"entity", "DCP_XML_ENTITY"},
      {"bad_uuid", "rejected(\"PACKAGE_UUID\")"},
      {"zi_inner", "rejected(\"UNSAFE_SOURCE_NAME\")"},
  };
  // The lookups below show that each expected name is present; the equal count shows that nothing
  // else was refused.
  ASSERT_EQ(rejected.size(), expected.size() + unsafeNames.size());
  for (const auto& [name, shown] : unsafeNames) {
    ASSERT_TRUE(rejected.contains(shown)) << shown;
    EXPECT_EQ(rejected.at(shown), "rejected(\"UNSAFE_SOURCE_NAME\")") << shown;
  }
  for (const auto& [name, code] : expected) {
    ASSERT_TRUE(rejected.contains(name)) << name;
    // Compares the start only, so a diagnostic may carry more detail after its code.
    EXPECT_EQ(rejected.at(name).rfind(code, 0), 0U) << name << ": " << rejected.at(name);
  }
  // The rejected list keeps the candidates' path order.
  std::vector<std::string> order;
  // Read from the answer itself, because the map built above is sorted by its keys whatever the
  // program sent.
  for (const auto& entry : reply.document["rejected"]) order.push_back(entry["name"]);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(InspectorProgram, RefusesAnUnknownProviderForTheWholeRequest) {
  TemporaryFolder folder("ombrin-provider");
  // An unknown provider fails the run as a whole; it does not come back as a list of refused
  // packages.
  const auto reply = ask(folder, {{"root", folder.string()}, {"provider", "Elsewhere"}});
  EXPECT_NE(reply.status, 0);
  EXPECT_NE(reply.err.find("PROVIDER"), std::string::npos) << reply.err;
  // The provider is valid here, so what fails is the root folder that does not exist.
  const auto unlisted = ask(folder, {{"root", (folder / "none").string()}, {"provider", "FolderSource"}});
  EXPECT_NE(unlisted.status, 0);
}

// A medium's top: an ext3 file system made in an image and mounted.
TEST(InspectorProgram, ListsTheTopOfAMountedExt3Medium) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to mount an image";
  TemporaryFolder folder("ombrin-ext3");
  const auto image = (folder / "medium.img").string();
  const auto point = folder / "medium";
  fs::create_directories(point);
  // truncate makes a sparse 16 MiB file, and -F lets mke2fs format it although it is not a block
  // device. The paths are quoted for the shell.
  const std::string make = "truncate -s 16M '" + image + "' && mke2fs -q -t ext3 -F '" + image + "'";
  if (std::system(make.c_str()) != 0) MORVE_SKIP_PRIVILEGED() << "mke2fs is missing";
  if (std::system(("mount -o loop '" + image + "' '" + point.string() + "'").c_str()) != 0) {
    MORVE_SKIP_PRIVILEGED() << "cannot mount a loop device here";
  }
  // Declared after the temporary folder and so destroyed before it: the medium is detached before
  // the folder's own clean-up. As a destructor it also runs when an ASSERT leaves the test early.
  // MNT_DETACH lets the unmount go through even if something still holds the medium open.
  struct Unmount {
    std::string point;
    ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
  } unmount{point.string()};
  // mke2fs creates lost+found, so finding it proves that the image is mounted and that the
  // packages are not going into the bare folder underneath. The listing must then pass over it.
  ASSERT_TRUE(fs::exists(point / "lost+found"));
  makeSmpte(point / "Feature_EXT3", "Feature on ext3");
  testing::writePackage(point / "Interop_EXT3", testing::dcpPackage(DcpStandard::interop));

  const auto reply = ask(folder, {{"root", point.string()},
                                  {"provider", "ExtMediaSource"},
                                  {"mediaIdentity", "medium-1"},
                                  {"generation", "gen|7"}});
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.document["rejected"], Json::array());
  ASSERT_EQ(reply.document["items"].size(), 2U);
  for (const auto& item : reply.document["items"]) {
    EXPECT_EQ(item["provider"], "ExtMediaSource");
    EXPECT_EQ(item["mediaIdentity"], "medium-1");
    EXPECT_EQ(item["generation"], "gen|7");
    // For a medium the identifier is built from the provider, medium, generation, package identity
    // and folder name. The mount point is not among them, so the same medium mounted elsewhere
    // keeps its identifiers.
    EXPECT_EQ(item["sourceId"], MinimumPackageAccess::mediaSourceId("ExtMediaSource", "medium-1", "gen|7",
                                                                    item["packageIdentity"], item["displayName"]));
  }
  EXPECT_EQ(reply.document["items"][0]["displayName"], "Feature_EXT3");
}

// The capacity question for a listed package gets the model's own answer for
// the frozen manifest of the same source, the way the batch coordinator asks it.
TEST(InspectorProgram, CapacityAnswersEqualTheModelForTheSameSource) {
  TemporaryFolder folder("ombrin-capacity");
  const auto base = folder / "source";
  makeSmpte(base / "Capacity_Test", "Capacity Test");
  const auto listing = ask(folder, {{"root", base.string()}, {"provider", "FolderSource"}});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const Json package = listing.document["items"][0];

  std::int64_t files = 0, directories = 0;
  // The conditional picks which counter to raise; an entry that is not a directory counts as a
  // file.
  for (const auto& entry : package["capacityEntries"]) (entry["type"] == "directory" ? directories : files) += 1;
  const Json reference = {{"included",
                           {{"file_count", files}, {"directory_count", directories},
                            {"entries", package["capacityEntries"]}}}};
  // Freezes the same package straight from disk. Its random identifier is not sent to the program,
  // so the answers can be equal only if the capacity result does not depend on it.
  const auto frozen = V2ReferenceManifestWriter::freeze(base.string(), {"Capacity_Test"}, Uuid::random(), false,
                                                        V2ReferenceManifestWriter::Form::metadataOnly);
  for (const bool ext2 : {true, false}) {
    // The smallest size is exactly 2 GiB, 2 x 1024 x 1024 x 1024 bytes, the lowest the model
    // accepts. With two file systems and three sizes, six answers are compared.
    for (const std::uint64_t exactBytes : {2'147'483'648ULL, 8'000'000'000ULL, 64'000'000'000ULL}) {
      const auto answer = ask(folder, {{"capacity", {{"reference", reference},
                                                     {"exactBytes", exactBytes},
                                                     {"filesystem", ext2 ? "EXT2" : "EXT3"}}}});
      ASSERT_EQ(answer.status, 0) << answer.err;
      const auto& profile = ext2 ? V2FrozenManifestInspection::pinnedEXT2AlphaProfile()
                                 : V2FrozenManifestInspection::pinnedEXT3AlphaProfile();
      const auto model = V2BrokerCapacityAssessment::assess(
          frozen.bytes, profile, V2FrozenManifestInspection::pinnedPolicy(), files, directories, exactBytes,
          V2BrokerCapacityAssessment::logicalSectorBytes);
      EXPECT_EQ(answer.document, model.toJson()) << exactBytes << (ext2 ? " ext2" : " ext3");
    }
  }
  // Lower-case "ext3" is no capacity question: the request falls through to a listing.
  const auto notCapacity = ask(folder, {{"capacity", {{"reference", reference},
                                                      {"exactBytes", 8'000'000'000ULL},
                                                      {"filesystem", "ext3"}}}});
  // The request has no root or provider, so the listing it falls through to cannot succeed.
  EXPECT_NE(notCapacity.status, 0);
  // A target below 2 GiB is refused by the model: a request-level failure.
  const auto tooSmall = ask(folder, {{"capacity", {{"reference", reference},
                                                   {"exactBytes", 1'000'000'000ULL},
                                                   {"filesystem", "EXT2"}}}});
  // The reference and file system are the same as in the accepted questions, so the size is what
  // gets it refused.
  EXPECT_NE(tooSmall.status, 0);
}

// The actions run in order on one selection that starts empty. Each gives one observation,
// accepted or not, with the rows as they stand afterwards, so a refusal shows the previous rows
// again.
TEST(InspectorProgram, ReplaysASelectionWithOneObservationPerAction) {
  TemporaryFolder folder("ombrin-selection");
  const auto base = folder / "source";
  makeSmpte(base / "One", "One");
  makeSmpte(base / "Two", "Two");
  const auto listing = ask(folder, {{"root", base.string()}, {"provider", "FolderSource"}});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const Json items = listing.document["items"];
  ASSERT_EQ(items.size(), 2U);

  // The catalog has two items, so position 5 and position -1 both lie outside it. The unknown
  // action and the empty object check that a malformed step is answered in its place and does not
  // end the replay.
  const Json actions = Json::parse(R"([
    {"action":"add","indexes":[0]},
    {"action":"add","indexes":[0]},
    {"action":"add","indexes":[5]},
    {"action":"exclude","index":-1},
    {"action":"rename"},
    {},
    {"action":"add","indexes":[1]},
    {"action":"admit"},
    {"action":"exclude","index":0},
    {"action":"exclude","index":0}
  ])");
  const auto reply = ask(folder, {{"items", items}, {"actions", actions}});
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.document["sourceWrites"], 0);
  const Json& observations = reply.document["observations"];
  ASSERT_EQ(observations.size(), actions.size());
  struct Expected {
    bool accepted;
    std::int64_t revision;  // accepted only
    std::string diagnostic;
    std::size_t rows;
  };
  // The revision goes up with each accepted add or exclude, but not with admit, which repeats 2.
  // Refusals leave it alone: after five of them the next add gives 2. The second exclude of
  // position 0 removes no row, yet it is accepted and moves the revision from 3 to 4.
  const std::vector<Expected> expected = {
      {true, 1, "", 1},
      {false, 0, "rejected(\"DUPLICATE_SOURCE\")", 1},
      {false, 0, "rejected(\"MODEL_ACTION\")", 1},  // a position outside the catalog
      {false, 0, "rejected(\"MODEL_ACTION\")", 1},
      {false, 0, "rejected(\"MODEL_ACTION\")", 1},
      {false, 0, "rejected(\"MODEL_ACTION\")", 1},
      {true, 2, "", 2},
      {true, 2, "", 2},
      {true, 3, "", 1},
      {true, 4, "", 1},
  };
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const Json& observation = observations[index];
    EXPECT_EQ(observation["accepted"], expected[index].accepted) << index;
    EXPECT_EQ(observation["rows"].size(), expected[index].rows) << index;
    // An observation carries either a revision or a diagnostic and not both, so a reader can tell
    // the outcome from either member.
    if (expected[index].accepted) {
      EXPECT_EQ(observation["revision"], expected[index].revision) << index;
      EXPECT_FALSE(observation.contains("diagnostic"));
    } else {
      EXPECT_EQ(observation["diagnostic"], expected[index].diagnostic) << index;
      EXPECT_FALSE(observation.contains("revision"));
    }
  }
  EXPECT_EQ(observations[0]["rows"][0], Json({{"id", items[0]["sourceId"]}, {"name", "One"}, {"remove", "\u00d7"}}));

  // Leaving out the actions is allowed and gives an empty list of observations, not an error.
  const auto none = ask(folder, {{"items", items}});
  ASSERT_EQ(none.status, 0);
  EXPECT_EQ(none.document, Json({{"observations", Json::array()}, {"sourceWrites", 0}}));
  Json broken = items;
  // Items are checked even when there is nothing to replay: one without its asset identifiers
  // fails the whole request.
  broken[0].erase("assetIDs");
  EXPECT_NE(ask(folder, {{"items", broken}}).status, 0);
}

}  // namespace
}  // namespace morve
