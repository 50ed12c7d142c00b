/*
 * Checks that a snapshot document is accepted only when it fits the chosen drives, the request and
 * the time. The helpers build a selection and a matching JSON document by hand, and a table of
 * cases changes one thing at a time before the text goes to the validator. Further tests use
 * device roots that do not exist, so that the error code tells whether a call was refused for its
 * selection or got as far as looking for the disk. The last tests run as root on loop devices
 * described as USB sticks, where the snapshot is taken from the device tree and compared with a
 * separate observation.
 */
#include "disk-listing/target_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/target/target_token.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

const Uuid kRequest = *Uuid::parse("5e0c3a1d-7b2f-4c6e-9a8d-1f2e3d4c5b6a");
// A quarter is exact in binary, so adding 5.0 gives an age of exactly five seconds. At this size a
// double moves in steps of about 0.24 microseconds, which keeps 5.001 apart from 5.0.
constexpr double kObservedAt = 1800000000.25;

// The digest letter is repeated to 64 characters for the serial and also shifts the media ID: 'a'
// has code 97 and gives 1097, 'b' gives 1098. Choices with different letters therefore differ in
// both fields, while the USB ID, the size of 4 GiB and the sector size stay equal.
TargetChoice selection(const std::string& name, char digest) {
  return {name, std::string(64, digest), 1000 + static_cast<std::uint64_t>(digest), 2000, 4ull << 30, 512};
}

// Repeats the choice's own values, so the identity matches it by construction. The five flags are
// fixed to what the validator accepts; the NotWritable case turns one of them over.
Json identityFor(const TargetChoice& chosen) {
  return {{"wholeBSD", chosen.wholeDisk},       {"serialSHA256", chosen.serialSHA256},
          {"mediaRegistryID", chosen.mediaRegistryID}, {"usbRegistryID", chosen.usbRegistryID},
          {"exactBytes", chosen.exactBytes},   {"logicalSectorBytes", chosen.logicalSectorBytes},
          {"whole", true}, {"external", true}, {"writable", true}, {"nonvirtual", true}, {"removable", false}};
}

// Targets come in the order of the selection. Their generation digests are made of '0' for the
// first and '1' for the second, so they differ, while both share one operation token, which the
// validator accepts.
Json documentFor(const TargetSelection& chosen) {
  Json targets = Json::array();
  // Two operation UUIDs are at hand, so the selection passed in must hold no more than two drives.
  const char* operations[] = {"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa"};
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    targets.push_back({{"bsdLocator", chosen[i].wholeDisk},
                       {"generationDigest", std::string(64, static_cast<char>('0' + i))},
                       {"identity", identityFor(chosen[i])},
                       {"label", "Ultra Fit"},
                       {"operationToken", std::string(64, 'e')},
                       {"operationUUID", operations[i]}});
  }
  return {{"observedAt", kObservedAt}, {"schema", "morve_target_start_snapshot_v1"},
          {"scope", "SELECTED_EXACT_PHYSICAL_TARGETS"}, {"snapshotId", kRequest.lowercase()}, {"targets", targets}};
}

struct ValidationCase {
  std::string name;
  // Applied to an otherwise valid document before it is turned into text.
  std::function<void(Json&)> change;
  // Added to the observation time to give the validator's "now"; a negative value puts the
  // observation in the future.
  double secondsAfter = 0;
  // Empty when the document must be accepted.
  std::optional<TargetSnapshotErrorCode> expected;
};

// Faults of the document as a whole (schema, snapshot ID, time, number of targets) expect the
// binding code, and faults within a target expect identityDrift. Letter case matters for the
// snapshot ID but not for an operation UUID.
std::vector<ValidationCase> validationCases() {
  return {
      {"AsWritten", [](Json&) {}, 0, std::nullopt},
      {"ExactlyFiveSecondsLater", [](Json&) {}, 5.0, std::nullopt},
      {"FiveSecondsAndAMillisecondLater", [](Json&) {}, 5.001, TargetSnapshotErrorCode::binding},
      {"ObservedInTheFuture", [](Json&) {}, -0.5, TargetSnapshotErrorCode::binding},
      {"UppercaseSnapshotId", [](Json& d) { d["snapshotId"] = kRequest.uppercase(); }, 0, TargetSnapshotErrorCode::binding},
      {"UppercaseOperationUuid", [](Json& d) { d["targets"][0]["operationUUID"] = "11111111-2222-4333-8444-55555555555A"; }, 0, std::nullopt},
      {"SharedOperationUuid", [](Json& d) { d["targets"][1]["operationUUID"] = d["targets"][0]["operationUUID"]; }, 0,
       TargetSnapshotErrorCode::identityDrift},
      {"SharedGenerationDigest", [](Json& d) { d["targets"][1]["generationDigest"] = d["targets"][0]["generationDigest"]; }, 0,
       TargetSnapshotErrorCode::identityDrift},
      {"UppercaseDigest", [](Json& d) { d["targets"][0]["generationDigest"] = std::string(64, 'A'); }, 0,
       TargetSnapshotErrorCode::identityDrift},
      {"ShortToken", [](Json& d) { d["targets"][0]["operationToken"] = std::string(63, 'e'); }, 0,
       TargetSnapshotErrorCode::identityDrift},
      {"SizeAsText", [](Json& d) { d["targets"][0]["identity"]["exactBytes"] = std::to_string(4ull << 30); }, 0,
       TargetSnapshotErrorCode::identityDrift},
      {"NotWritable", [](Json& d) { d["targets"][1]["identity"]["writable"] = false; }, 0, TargetSnapshotErrorCode::identityDrift},
      {"OtherSerial", [](Json& d) { d["targets"][1]["identity"]["serialSHA256"] = std::string(64, 'f'); }, 0,
       TargetSnapshotErrorCode::identityDrift},
      {"OneTargetMissing", [](Json& d) { d["targets"].erase(1); }, 0, TargetSnapshotErrorCode::binding},
      {"OtherSchema", [](Json& d) { d["schema"] = "morve_target_start_snapshot_v2"; }, 0, TargetSnapshotErrorCode::binding},
      {"ObservedAtAsText", [](Json& d) { d["observedAt"] = "1800000000"; }, 0, TargetSnapshotErrorCode::binding},
  };
}

class SnapshotValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(SnapshotValidation, BindsTheSelectionRequestAndTime) {
  const TargetSelection chosen = {selection("sdb", 'a'), selection("sdc", 'b')};
  Json document = documentFor(chosen);
  GetParam().change(document);
  const std::string bytes = document.dump();
  const double now = kObservedAt + GetParam().secondsAfter;
  if (!GetParam().expected) {
    // The expected value is parsed from the same text, so both sides have gone through the same
    // number formatting.
    EXPECT_EQ(validatedTargetSnapshot(bytes, chosen, kRequest, now), Json::parse(bytes));
    return;
  }
  try {
    validatedTargetSnapshot(bytes, chosen, kRequest, now);
    // Reached only when the validator returned without throwing.
    ADD_FAILURE() << "accepted";
  } catch (const TargetSnapshotError& error) {
    EXPECT_EQ(error.code(), *GetParam().expected) << error.what();
  }
}

// The case name becomes part of the test name, so it must be unique and hold only characters
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Table, SnapshotValidation, ::testing::ValuesIn(validationCases()),
                         [](const auto& info) { return info.param.name; });

// Returns the code of the TargetSnapshotError that the step throws; another exception type passes
// through and fails the test. Without an error the failure is recorded first, so the value
// returned at the end cannot make a test pass that expects binding.
TargetSnapshotErrorCode failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const TargetSnapshotError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no error";
  return TargetSnapshotErrorCode::binding;
}

TEST(TargetSnapshot, RefusesABadSelectionBeforeObservingAndAnOversizedDocumentUnread) {
  // Nothing can be observed under these roots, so a selection that passes the first check ends as
  // missing.
  const native::DeviceRoots nowhere{"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/boot_id"};
  const auto take = [&](TargetSelection chosen) {
    return failureOf([&] { selectedTargetSnapshot(nowhere, chosen, kRequest); });
  };
  EXPECT_EQ(take({}), TargetSnapshotErrorCode::selection);
  EXPECT_EQ(take(TargetSelection(5, selection("sdb", 'a'))), TargetSnapshotErrorCode::selection);
  // The two choices differ in serial and media ID and share only the disk name among the fields
  // that tell drives apart here.
  EXPECT_EQ(take({selection("sdb", 'a'), selection("sdb", 'b')}), TargetSnapshotErrorCode::selection);
  // The counterpart to the refusals above: a well-formed selection gets as far as the search for
  // the disk.
  EXPECT_EQ(take({selection("sdb", 'a')}), TargetSnapshotErrorCode::missing);
  const std::string oversized(kTargetSnapshotMaxBytes + 1, ' ');
  EXPECT_EQ(failureOf([&] { validatedTargetSnapshot(oversized, {selection("sdb", 'a')}, kRequest, kObservedAt); }),
            TargetSnapshotErrorCode::binding);
}

// The workspace's record carries a sector size of 64 bits, the identity
// one of 32: a wider choice is the workspace's fault, refused as the
// selection by both steps before a disk is looked at or a document read.
TEST(TargetSnapshot, RefusesASectorSizeBeyond32BitsAsTheSelection) {
  const native::DeviceRoots nowhere{"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/boot_id"};
  TargetChoice wide = selection("sdb", 'a');
  // This is 2 to the power of 32, one more than 32 bits hold; cut down to 32 bits it would become
  // 0.
  wide.logicalSectorBytes = 4294967296ULL;
  const Json document = documentFor({wide});
  EXPECT_EQ(failureOf([&] { selectedTargetSnapshot(nowhere, {wide}, kRequest); }), TargetSnapshotErrorCode::selection);
  EXPECT_EQ(failureOf([&] { validatedTargetSnapshot(document.dump(), {wide}, kRequest, kObservedAt); }),
            TargetSnapshotErrorCode::selection);
  wide.logicalSectorBytes = UINT32_MAX;
  EXPECT_EQ(failureOf([&] { selectedTargetSnapshot(nowhere, {wide}, kRequest); }), TargetSnapshotErrorCode::missing)
      << "the widest sector size an identity holds is looked for";
}

// Gives each test three loop devices described as USB sticks in a temporary device tree, so the
// code under test reads that tree and not the host's own.
class SnapshotOfSticks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes)";
    std::string whyNot;
    // Two sticks have exactly the smallest allowed size and the third is one 512-byte sector short
    // of it.
    const std::uint64_t sizes[] = {kTargetSnapshotMinimumBytes, kTargetSnapshotMinimumBytes, kTargetSnapshotMinimumBytes - 512};
    for (std::size_t i = 0; i < 3; ++i) {
      loops_[i] = morve::testing::LoopDevice::create(sizes[i], 512, whyNot);
      if (!loops_[i]) MORVE_SKIP_PRIVILEGED() << whyNot;
    }
    // The tests rely on this order giving the names sdb, sdc and sdd, with the short stick last.
    morve::testing::describeUsbSticks(tree_.path(), {loops_[0]->path(), loops_[1]->path(), loops_[2]->path()});
    roots_ = {(tree_.path() / "sys").string(), (tree_.path() / "dev").string(),
              (tree_.path() / "proc/sys/kernel/random/boot_id").string()};
  }

  // Reads the stick's present identity and copies it into a choice. The result is dereferenced
  // unchecked, so the stick must still be plugged in.
  TargetChoice chosen(const std::string& name) {
    const RoroWholeIdentity identity = *targetIdentity(roots_, name);
    return {name, identity.serialSHA256, identity.mediaRegistryID, identity.usbRegistryID, identity.exactBytes,
            identity.logicalSectorBytes};
  }

  // Declared before the tree, so the devices are destroyed after the tree that describes them.
  std::unique_ptr<morve::testing::LoopDevice> loops_[3];
  morve::testing::TemporaryFolder tree_{"morve-snapshot-tree-"};
  native::DeviceRoots roots_;
};

TEST_F(SnapshotOfSticks, GivesEachTargetItsOwnOperationBoundToItsIdentity) {
  // The sticks are chosen against their alphabetical order, so finding sdc first below shows that
  // the selection's order is kept.
  const TargetSelection selected = {chosen("sdc"), chosen("sdb")};
  const std::string document = selectedTargetSnapshot(roots_, selected, kRequest);
  const Json parsed = Json::parse(document);
  // The document's own time serves as "now", so its age is zero however slowly the test runs.
  const Json validated = validatedTargetSnapshot(document, selected, kRequest, parsed["observedAt"].get<double>());
  EXPECT_EQ(validated["snapshotId"], kRequest.lowercase());
  ASSERT_EQ(validated["targets"].size(), 2u);
  EXPECT_EQ(validated["targets"][0]["bsdLocator"], "sdc");
  EXPECT_NE(validated["targets"][0]["operationUUID"], validated["targets"][1]["operationUUID"]);
  // Observes each disk again through the C interface and checks that token and generation digest
  // fit that observation together with the operation UUID.
  for (const Json& target : validated["targets"]) {
    v2_phaseb_target_observation observation{};
    const v2_phaseb_roots observed{roots_.sysfs.c_str(), roots_.dev.c_str(), roots_.bootIdPath.c_str()};
    ASSERT_EQ(v2_phaseb_observe_target_at(&observed, target["bsdLocator"].get<std::string>().c_str(), &observation), 0);
    const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
    const Uuid operation = *Uuid::parse(target["operationUUID"].get<std::string>());
    EXPECT_NO_THROW(identity.requireBinding(operation, target["operationToken"].get<std::string>(),
                                            target["generationDigest"].get<std::string>()));
    EXPECT_EQ(target["identity"], identity.toJson());
  }
  // Searches the raw text, since parsing would hide whether blanks were written around the colon.
  EXPECT_NE(document.find("\"schema\":\"morve_target_start_snapshot_v1\""), std::string::npos);
}

TEST_F(SnapshotOfSticks, ADiskBelowTwoGibibytesOrAnotherDiskUnderTheNameDrifts) {
  EXPECT_EQ(failureOf([&] { selectedTargetSnapshot(roots_, {chosen("sdd")}, kRequest); }),
            TargetSnapshotErrorCode::identityDrift);
  // Everything but the serial is still sdb's, so that field alone causes the refusal.
  TargetChoice swapped = chosen("sdb");
  swapped.serialSHA256 = chosen("sdc").serialSHA256;
  EXPECT_EQ(failureOf([&] { selectedTargetSnapshot(roots_, {swapped}, kRequest); }),
            TargetSnapshotErrorCode::identityDrift);
  // Taken before the stick is unplugged, because chosen() needs it in the tree.
  const TargetChoice pulled = chosen("sdc");
  morve::testing::unplugUsbStick(tree_.path(), "sdc");
  EXPECT_EQ(failureOf([&] { selectedTargetSnapshot(roots_, {pulled}, kRequest); }), TargetSnapshotErrorCode::missing);
}

}  // namespace
}  // namespace morve::app
