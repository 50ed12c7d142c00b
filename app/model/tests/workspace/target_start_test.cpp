// The start of a job through the service's admission and the wait for an
// idle source refresh; the fresh target start of a MORV: the snapshot taken off the main thread
// under its deadline and bound to its start, the start commit's refusal of
// a target on a protected disk, and the pre-start identity failure the user
// sees and the runner is told of.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/system/roro_error.h"
#include "core/source/filesystem_identity.h"
#include "strings/localization.h"
#include "app/model/testing/published_state.h"

namespace morve::app {
namespace {

using namespace testing;

// None of these equals a target's mediaRegistryID (10 and 11), so by default no target shares a
// disk with the system, the work storage or the source. A case breaks the separation by putting 10
// or 11 into one of the sets.
constexpr std::uint64_t kSystemDisk = 1;
constexpr std::uint64_t kWorkDisk = 2;
constexpr std::uint64_t kSourceDisk = 3;

RunnerMessages::TargetSelection selection() {
  RunnerMessages::TargetSelection list;
  // A gets registry id 10 and usb id 110, B gets 11 and 111. The order A, B is also the one
  // workspace() sets as ordered targets, and a start with another order is refused.
  for (const auto& [serial, name, registry] : {std::tuple{kTargetA, "sdb", 10ULL}, std::tuple{kTargetB, "sdc", 11ULL}}) {
    list.push_back({.wholeDisk = name,
                    .serialSHA256 = serial,
                    .mediaRegistryID = registry,
                    .usbRegistryID = registry + 100,
                    .exactBytes = 4000000000ULL,
                    .logicalSectorBytes = 512});
  }
  return list;
}

// The validated snapshot: one entry per selected disk with its identity.
Json validatedSnapshot(const RunnerMessages::TargetSelection& selected) {
  Json targets = Json::array();
  for (std::size_t n = 0; n < selected.size(); ++n) {
    // The index supplies the last digit of the UUID, so target 0 ends in "50" and target 1 in
    // "51". The form holds for at most ten targets.
    targets.push_back({{"identity", selected[n].toJson()},
                       {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c5" + std::to_string(n)}});
  }
  return {{"schema", "morve_target_start_snapshot_v1"}, {"targets", targets}};
}

// The runner's listing of a chosen disk: its identity beside its name.
RunnerMessages::MediaEntry listedDisk(const RunnerMessages::TargetChoice& choice) {
  // The entry and its nested identity are filled from the same choice, so a start that builds its
  // choices from this listing arrives at the same values as selection().
  return {.wholeDisk = choice.wholeDisk,
          .model = "Stick",
          .bytes = choice.exactBytes,
          .currentFormat = "FAT32",
          .identity = {.serialSHA256 = choice.serialSHA256,
                       .mediaRegistryID = choice.mediaRegistryID,
                       .usbRegistryID = choice.usbRegistryID,
                       .exactBytes = choice.exactBytes,
                       .logicalSectorBytes = choice.logicalSectorBytes},
          .identityModel = "Stick"};
}

std::vector<RunnerMessages::MediaEntry> listedSelection() {
  std::vector<RunnerMessages::MediaEntry> media;
  for (const RunnerMessages::TargetChoice& choice : selection()) media.push_back(listedDisk(choice));
  return media;
}

Json mediaReply(const Json& media) { return {{"reply", {{"accepted", true}, {"media", media}}}}; }

// The runner's answer to the one source folder the workspace selects.
Json folderReply(const std::string& path) {
  // The digest is observed from the real folder, so the folder has to exist before this is called.
  // StartFixture creates it first.
  const Json item{{"id", "folder-1"},
                  {"name", "Feature"},
                  {"provider", "FolderSource"},
                  {"sourcePath", path},
                  {"sourceClassification", {{"state", "READY"}, {"excludedFiles", Json::array()}, {"details", Json::array()}}},
                  {"sourceLocation", {{"state", "READY"}, {"digest", V2SourceFilesystemIdentity::observe(path).selectionDigest()}}}};
  return {{"reply", {{"accepted", true}, {"items", {item}}, {"rows", {{{"id", "folder-1"}, {"name", "Feature"}}}}}}};
}

// Holds the runner, the workspace's options and the switches the tests flip. The option callbacks
// capture this and read the members when they are called, so the fixture must outlive its
// workspace. Tests declare it before the workspace, which gives the right order of destruction.
struct StartFixture {
  explicit StartFixture(Json script) {
    std::filesystem::create_directories(source());
    // The folder reply goes to the front because workspace() adds the source folder before a test
    // sends anything of its own. The script passed in therefore holds only the replies after that
    // one.
    script.insert(script.begin(), folderReply(source()));
    runner.write(script);
    options.storage = runner.storage();
    options.runner = runner.command();
    options.pipeTimeouts = quickTimeouts();
    // Maps the three known paths to the sets a case may have changed. A path outside them gives
    // nullopt, the same answer as a set that was reset: the disk cannot be told.
    options.physicalRegistryIDs = [this](const std::string& path) -> std::optional<std::set<std::uint64_t>> {
      if (path == "/") return systemIDs;
      if (path == runner.storage()) return workIDs;
      if (path == source()) return sourceIDs;
      return std::nullopt;
    };
    // Waits while a test holds it, then records the selection and either throws or returns a small
    // document. The selection is written before the atomic flag, so a thread that sees taken as
    // true also sees the whole selection. A failing snapshot sets the flag too, so taken means
    // attempted, not succeeded.
    options.takeTargetSnapshot = [this](const RunnerMessages::TargetSelection& selected, const std::string& id) {
      if (hold.valid()) hold.wait();
      takenSelection = selected;
      taken = true;
      if (!takeFailure.empty()) throw std::runtime_error(takeFailure);
      return Json{{"selection", RunnerMessages::toJson(selected)}, {"id", id}}.dump();
    };
    // The count goes up before any refusal, so it tells whether the service was asked, not whether
    // it admitted the start.
    options.requireStartupAdmission = [this] {
      ++startupAdmissions;
      if (startupRefusal) std::rethrow_exception(startupRefusal);
    };
    // Expected to run off the main thread, hence the atomic flag and counter. The thread is noted
    // before the wait and the count raised after it, so a held preparation is not counted until it
    // is released.
    options.prepareOperationAdmission = [this] {
      preparedOffMain = std::this_thread::get_id() != mainThread;
      if (admissionHold.valid()) admissionHold.wait();
      ++operationAdmissions;
      if (operationRefusal) std::rethrow_exception(operationRefusal);
    };
    // With validateFailure set, the snapshot is taken but fails its check. Otherwise the document
    // must carry the same selection and id that takeTargetSnapshot was given, so a snapshot that
    // belongs to another start would fail the test here.
    options.validateTargetSnapshot = [this](const std::string& document, const RunnerMessages::TargetSelection& selected,
                                            const std::string& id, double) {
      if (!validateFailure.empty()) throw std::runtime_error(validateFailure);
      EXPECT_EQ(Json::parse(document), (Json{{"selection", RunnerMessages::toJson(selected)}, {"id", id}}));
      return validatedSnapshot(selected);
    };
  }

  std::string source() const { return runner.storage() + "/Feature"; }

  // Brings a workspace to the point where a start is allowed: the source is added and answered,
  // its identity marked ready, then execution, target order and selection are set. The wait has to
  // come before the classification check, since the folder reply arrives later. Changes to options
  // must be made before this call, because the constructor receives them here.
  std::unique_ptr<CanonicalWorkspace> workspace() {
    // The folder batch steps on the application's timers.
    application();
    auto made = std::make_unique<CanonicalWorkspace>(options);
    made->addFolderURLs({source()});
    EXPECT_TRUE(waitUntil([&] { return !made->requesting() && made->sources().pendingFolderSelections() == 0; }));
    made->setLocalSourceIdentityReady(true);
    EXPECT_TRUE(made->sourceClassificationReady()) << publishedState(*made);
    made->setExecution(JobExecution::parallel);
    made->setOrderedTargets({kTargetA, kTargetB});
    made->observeSelectionIdentity("selection-1");
    return made;
  }

  // Leaves out the "folder" request that workspace() causes, so a test compares only what its own
  // steps sent, in order.
  std::vector<std::string> actionsSent() const {
    std::vector<std::string> actions;
    for (const Json& request : runner.requests()) {
      if (request.value("action", "") != "folder") actions.push_back(request.value("action", ""));
    }
    return actions;
  }

  ScriptedRunner runner;
  CanonicalWorkspace::Options options;
  // A reset optional and an empty set are different values, but a start treats both as a disk that
  // cannot be told.
  std::optional<std::set<std::uint64_t>> systemIDs = std::set<std::uint64_t>{kSystemDisk};
  std::optional<std::set<std::uint64_t>> workIDs = std::set<std::uint64_t>{kWorkDisk};
  std::optional<std::set<std::uint64_t>> sourceIDs = std::set<std::uint64_t>{kSourceDisk};
  std::string takeFailure;
  std::string validateFailure;
  // Not valid() unless a test assigns it, and the callback checks that first, because waiting on a
  // future without shared state is undefined.
  std::shared_future<void> hold;
  // Written before `taken` is set.
  RunnerMessages::TargetSelection takenSelection;
  std::atomic<bool> taken = false;
  std::exception_ptr startupRefusal;
  std::exception_ptr operationRefusal;
  std::shared_future<void> admissionHold;
  // Taken while the fixture is built, so the fixture has to be created on the same thread that
  // later drives the workspace.
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> startupAdmissions = 0;
  std::atomic<int> operationAdmissions = 0;
  std::atomic<bool> preparedOffMain = false;
};

// An array of one reply: it can serve as a whole script or, through its first element, as one
// entry of a longer one.
const Json kStartAccepted =
    Json::array({{{"reply", {{"accepted", true}, {"operationScope", operationScope({kTargetA, kTargetB})}}}}});

const Json kNoticeAccepted = Json::array({{{"reply", {{"accepted", true}}}}});

// Covers runner requests only. A snapshot or a service admission in progress has to be waited for
// separately.
bool idle(const CanonicalWorkspace& workspace) { return !workspace.requesting(); }

// Every way the start is refused: the user sees a failed pre-start result
// naming the code, role and reason; the runner hears role, reason and file
// system, never the code; no "start" is sent.
TEST(FreshTargetStart, ARefusedStartShowsItsReasonAndTellsTheRunner) {
  const struct {
    const char* why;
    // Changes one thing in an otherwise valid start. For the disk cases the ids decide: a work set
    // of {11} collides with target B, while a system set of {10, 1} or a source set of {10}
    // collides with target A.
    std::function<void(StartFixture&, RunnerMessages::TargetSelection&)> arrange;
    std::string role;
    // A snapshot error passes through as the reason only if it is a known snapshot code:
    // TARGET_SNAPSHOT_IDENTITY_DRIFT is kept, while NSCocoaErrorDomain becomes
    // TARGET_SNAPSHOT_UNAVAILABLE.
    std::string reason;
    // Does not follow from the role. A target on a protected disk has role TARGET but the source
    // code SOURCE_IDENTITY_UNVERIFIED; the snapshot refusals have TARGET_IDENTITY_UNVERIFIED.
    std::string code;
  } cases[] = {
      {"the selection is not the ordered targets", [](StartFixture&, RunnerMessages::TargetSelection& selected) { std::swap(selected[0], selected[1]); },
       "TARGET", "TARGET_SNAPSHOT_SELECTION", "TARGET_IDENTITY_UNVERIFIED"},
      {"the disks drifted", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.takeFailure = "TARGET_SNAPSHOT_IDENTITY_DRIFT"; },
       "TARGET", "TARGET_SNAPSHOT_IDENTITY_DRIFT", "TARGET_IDENTITY_UNVERIFIED"},
      {"an error that is no snapshot code", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.takeFailure = "NSCocoaErrorDomain"; },
       "TARGET", "TARGET_SNAPSHOT_UNAVAILABLE", "TARGET_IDENTITY_UNVERIFIED"},
      {"the check before the start", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.validateFailure = "TARGET_SNAPSHOT_BINDING"; },
       "TARGET", "TARGET_SNAPSHOT_BINDING", "TARGET_IDENTITY_UNVERIFIED"},
      {"a target on the work storage's disk", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.workIDs = std::set<std::uint64_t>{11}; },
       "TARGET", "SOURCE_TARGET_SEPARATION", "SOURCE_IDENTITY_UNVERIFIED"},
      {"a target on the system disk", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.systemIDs = std::set<std::uint64_t>{10, 1}; },
       "TARGET", "SOURCE_TARGET_SEPARATION", "SOURCE_IDENTITY_UNVERIFIED"},
      {"the system disk cannot be told", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.systemIDs.reset(); },
       "SYSTEM", "LOCAL_PHYSICAL_IDENTITY_UNVERIFIED", "SOURCE_IDENTITY_UNVERIFIED"},
      {"the work storage's disk cannot be told", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.workIDs = std::set<std::uint64_t>{}; },
       "WORK", "LOCAL_PHYSICAL_IDENTITY_UNVERIFIED", "SOURCE_IDENTITY_UNVERIFIED"},
      {"a target on a local source's disk", [](StartFixture& f, RunnerMessages::TargetSelection&) { f.sourceIDs = std::set<std::uint64_t>{10}; },
       "TARGET", "SOURCE_TARGET_SEPARATION", "SOURCE_IDENTITY_UNVERIFIED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own fixture, so requests and results of the case before cannot satisfy
    // its checks.
    StartFixture fixture(kNoticeAccepted);
    RunnerMessages::TargetSelection selected = selection();
    c.arrange(fixture, selected);
    auto workspace = fixture.workspace();
    workspace->beginFreshTargetStart(selected);
    // Both conditions are needed, as the notice to the runner is a request of its own that follows
    // the failed snapshot. Waiting for one alone could read the state too early.
    ASSERT_TRUE(waitUntil([&] { return !workspace->targetSnapshotInProgress() && idle(*workspace); }));
    const Json state = publishedState(*workspace);
    const std::string detail = "role=" + c.role + " reason=" + c.reason + " filesystem=UNKNOWN";
    ASSERT_TRUE(state["lastResult"].is_object()) << state;
    EXPECT_EQ(state["lastResult"]["result"], "FAILED");
    EXPECT_TRUE(state["lastResult"]["diagnostic"].get<std::string>().starts_with(c.code + ": ")) << state["lastResult"];
    EXPECT_EQ(state["errorDiagnostics"]["phase"], "PRESTART");
    EXPECT_EQ(state["errorDiagnostics"]["technicalDetail"], detail);
    // The refusal is its own only related diagnostic, so the array holds the same text once.
    EXPECT_EQ(state["errorDiagnostics"]["relatedDiagnostics"], Json::array({detail}));
    EXPECT_EQ(fixture.actionsSent(), std::vector<std::string>{"identityFailure"});
    const Json notice = fixture.runner.requests().back();
    EXPECT_EQ(notice["role"], c.role);
    EXPECT_EQ(notice["reason"], c.reason);
    EXPECT_EQ(notice["filesystem"], "UNKNOWN");
    EXPECT_FALSE(notice.contains("code"));
  }
}

// The listing and the disks the job started on are two records: the
// snapshot's targets go out with the start and stay the job's, and a
// listing that no longer holds one (pulled) changes only the listing.
TEST(FreshTargetStart, AnAcceptedSnapshotIsKeptApartFromTheListingAndGoesOutWithTheStart) {
  const std::vector<RunnerMessages::MediaEntry> listed = listedSelection();
  // Three replies in the order they are asked for: a listing with both disks, the accepted start,
  // and a listing with B alone, as if A had been pulled.
  StartFixture fixture(Json::array({mediaReply(RunnerMessages::toJson(listed)),
                                    {{"reply", {{"accepted", true}, {"operationScope", operationScope({kTargetA, kTargetB})}}}},
                                    mediaReply(Json::array({listed[1].toJson()}))}));
  auto workspace = fixture.workspace();
  workspace->refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return idle(*workspace); }));
  // Listing the disks must not fill the job's record; it appears with the start further down.
  EXPECT_FALSE(workspace->startedTargets());
  workspace->beginFreshTargetStart(selection());
  ASSERT_TRUE(waitUntil([&] { return !workspace->targetSnapshotInProgress() && idle(*workspace); }));
  EXPECT_EQ(workspace->media(), listed) << "the snapshot is no listing";
  ASSERT_TRUE(workspace->startedTargets());
  EXPECT_EQ(workspace->startedTargets()->toJson(), validatedSnapshot(selection()));
  ASSERT_EQ(fixture.actionsSent(), (std::vector<std::string>{"media", "start"}));
  // The start names its targets twice: as the whole validated snapshot and as a short list that
  // holds only the serials.
  const Json spec = fixture.runner.requests().back()["spec"];
  EXPECT_EQ(spec["targetSnapshot"], validatedSnapshot(selection()));
  EXPECT_EQ(spec["targets"], Json::array({{{"serialSHA256", kTargetA}}, {{"serialSHA256", kTargetB}}}));
  EXPECT_TRUE(workspace->busy());

  workspace->refreshMedia();
  // Being idle does not prove that the second refresh was sent. The third action, after "media"
  // and "start", does.
  ASSERT_TRUE(waitUntil([&] { return idle(*workspace) && fixture.actionsSent().size() == 3; }));
  EXPECT_EQ(workspace->media(), std::vector<RunnerMessages::MediaEntry>{listed[1]});
  ASSERT_TRUE(workspace->startedTargets());
  ASSERT_NE(workspace->startedTargets()->targetOf(kTargetA), nullptr) << "the pulled drive is still the job's";
  // A is no longer listed, so its id 10 can only come from the record made at the start.
  EXPECT_EQ(workspace->startedTargets()->targetOf(kTargetA)->mediaRegistryID, 10u);
}

// The first target's registry identifier as the runner lists it, through
// the model: held as read, written back without a made-up 0, and handed to
// the start button's start as the target's choice; a choice is never made
// with a number the listing did not give.
TEST(FreshTargetStart, AListedRegistryIdentifierCrossesTheModelAsTheRunnerGaveIt) {
  // A null registry removes the field. The value -1 cannot be an unsigned id and is held as
  // nullopt, while 0 is a given number and is held as 0. An empty refusal marks the case whose
  // start goes through.
  const struct {
    const char* why;
    Json registry;
    std::optional<std::uint64_t> held;
    std::vector<std::string> sent;
    std::string refusal;
  } cases[] = {
      {"given", 10, 10, {"media", "start"}, ""},
      {"not given: no choice, refused before any snapshot", nullptr, std::nullopt, {"media", "identityFailure"},
       "TARGET_SNAPSHOT_SELECTION"},
      {"out of form, as not given", -1, std::nullopt, {"media", "identityFailure"}, "TARGET_SNAPSHOT_SELECTION"},
      {"given as 0: chosen as given, refused by the commit", 0, 0, {"media", "identityFailure"},
       "TARGET_IDENTITY_UNVERIFIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json listing = RunnerMessages::toJson(listedSelection());
    // The listing carries the id twice, beside the disk's name and inside its identity. Both
    // copies are changed, or the model could still read the old 10 from the other one.
    for (Json* identity : {&listing[0], &listing[0]["identity"]}) {
      identity->erase("mediaRegistryID");
      if (!c.registry.is_null()) (*identity)["mediaRegistryID"] = c.registry;
    }
    // A start that goes through needs a reply with an operation scope; a refused one needs only
    // the plain acceptance of its notice.
    StartFixture fixture(Json::array({mediaReply(listing), c.refusal.empty() ? kStartAccepted[0] : kNoticeAccepted[0]}));
    auto workspace = fixture.workspace();
    workspace->refreshMedia();
    ASSERT_TRUE(waitUntil([&] { return idle(*workspace); }));
    ASSERT_EQ(workspace->media().size(), 2u);
    EXPECT_EQ(workspace->media()[0].identity.mediaRegistryID, c.held);
    const Json back = workspace->media()[0].toJson();
    EXPECT_EQ(back.contains("mediaRegistryID"), c.held.has_value()) << back.dump();
    EXPECT_EQ(back["identity"].contains("mediaRegistryID"), c.held.has_value()) << back.dump();

    // Called without a selection, so the choices come from the listing. Other tests hand in
    // selection() themselves.
    workspace->start();
    ASSERT_TRUE(waitUntil([&] {
      return !workspace->service().admissionInProgress() && !workspace->targetSnapshotInProgress() && idle(*workspace);
    }));
    EXPECT_EQ(fixture.actionsSent(), c.sent);
    // Separates the two kinds of refusal: without an id the start ends before any snapshot, while
    // an id of 0 still has its snapshot taken and is turned down afterwards.
    EXPECT_EQ(fixture.taken, c.held.has_value());
    if (c.held) {
      // Only the first target's id differs between cases. For a held 10 this equals selection(),
      // for a held 0 just that one field changes.
      RunnerMessages::TargetChoice chosen = selection()[0];
      chosen.mediaRegistryID = *c.held;
      EXPECT_EQ(fixture.takenSelection, (RunnerMessages::TargetSelection{chosen, selection()[1]}));
    }
    if (!c.refusal.empty()) {
      EXPECT_EQ(fixture.runner.requests().back()["reason"], c.refusal);
    } else {
      EXPECT_EQ(fixture.runner.requests().back()["spec"]["targetSnapshot"]["targets"][0]["identity"]["mediaRegistryID"],
                *c.held);
    }
  }
}

// A snapshot that outlives its deadline fails the start at the deadline;
// its late result, and one taken while the selection changed, send
// nothing; the change itself says nothing.
TEST(FreshTargetStart, ALateOrOutdatedSnapshotStartsNothing) {
  for (const bool changeSelection : {false, true}) {
    SCOPED_TRACE(changeSelection ? "the label edited meanwhile" : "past the deadline");
    StartFixture fixture(kNoticeAccepted);
    std::promise<void> release;
    // Blocks the snapshot callback until set_value() below, so that the deadline or the edit
    // surely comes before its result.
    fixture.hold = release.get_future().share();
    // At 0.05 seconds the deadline passes while the snapshot is held. At 600 it cannot pass within
    // the test, so the edit alone is what makes the snapshot outdated.
    fixture.options.targetSnapshotSeconds = changeSelection ? 600 : 0.05;
    auto workspace = fixture.workspace();
    workspace->beginFreshTargetStart(selection());
    EXPECT_TRUE(workspace->targetSnapshotInProgress());
    if (changeSelection) {
      // The callback is still held at this point and runs to its end later; its result then
      // belongs to a selection that no longer exists.
      workspace->setVolumeLabel("EDITED");
    } else {
      ASSERT_TRUE(waitUntil([&] { return !workspace->targetSnapshotInProgress() && idle(*workspace); }));
      EXPECT_EQ(morve::app::testing::errorDiagnostics(*workspace)["technicalDetail"],
                "role=TARGET reason=TARGET_SNAPSHOT_TIMEOUT filesystem=UNKNOWN");
    }
    release.set_value();
    // taken is part of the condition because the snapshot may already count as over, by deadline
    // or edit, while the callback has yet to finish.
    ASSERT_TRUE(waitUntil([&] { return fixture.taken.load() && !workspace->targetSnapshotInProgress() && idle(*workspace); }));
    // Whatever the late result brought has been handled by now or is dropped
    // with the workspace.
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
    ASSERT_TRUE(waitUntil([&] { return idle(*workspace); }));
    const std::vector<std::string> expected =
        changeSelection ? std::vector<std::string>{} : std::vector<std::string>{"identityFailure"};
    // The one notice in the deadline case was sent when the time ran out. Its late result must not
    // add a "start" or a second notice.
    EXPECT_EQ(fixture.actionsSent(), expected);
    if (changeSelection) EXPECT_TRUE(publishedState(*workspace)["lastResult"].is_null());
  }
}

// The start button's road: the service's admission on the main thread, its
// preparation off it, then the snapshot and "start"; each refusal of the
// service shows its alert with its reason and sends nothing, and one that
// asks for the user's approval holds for every later start.
TEST(JobStart, GoesThroughTheServicesAdmissionToTheSnapshotAndTheStart) {
  // Keeps the failure's type inside the exception_ptr, which matters to the outcome:
  // approvalRequired gives SERVICE_REQUIRES_APPROVAL from either step, while a plain runtime_error
  // gives a reason that depends on the step that threw it.
  const auto failure = [](DistributionServiceFailure::Case which, const std::string& detail = {}) {
    return std::make_exception_ptr(DistributionServiceFailure::of(which, detail));
  };
  const struct {
    const char* why;
    // Thrown by the first step, on requireStartupAdmission; a null pointer admits. The operation
    // pointer below does the same for the preparation that follows.
    std::exception_ptr startup;
    std::exception_ptr operation;
    std::optional<std::string> reason;
    bool approval;
  } cases[] = {
      {"both admit", nullptr, nullptr, std::nullopt, false},
      {"the service needs approval", failure(DistributionServiceFailure::Case::approvalRequired), nullptr,
       "SERVICE_REQUIRES_APPROVAL", true},
      {"the observation fails", std::make_exception_ptr(std::runtime_error("gone")), nullptr,
       "SERVICE_OBSERVATION_UNAVAILABLE", false},
      {"the preparation fails", nullptr, std::make_exception_ptr(std::runtime_error("gone")), "SERVICE_ADMISSION_FAILED",
       false},
      {"the preparation needs approval", nullptr, failure(DistributionServiceFailure::Case::approvalRequired),
       "SERVICE_REQUIRES_APPROVAL", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StartFixture fixture(kStartAccepted);
    fixture.startupRefusal = c.startup;
    fixture.operationRefusal = c.operation;
    auto workspace = fixture.workspace();
    workspace->start(selection());
    ASSERT_TRUE(waitUntil([&] {
      return !workspace->service().admissionInProgress() && !workspace->targetSnapshotInProgress() && idle(*workspace);
    }));
    // A startup refusal ends the admission before the preparation. Otherwise the preparation
    // counts once even when it throws, as the fixture counts before it rethrows.
    EXPECT_EQ(fixture.operationAdmissions, c.startup ? 0 : 1);
    if (!c.startup) {
      EXPECT_TRUE(fixture.preparedOffMain);
    }
    if (!c.reason) {
      ASSERT_EQ(fixture.actionsSent(), std::vector<std::string>{"start"});
      EXPECT_EQ(fixture.runner.requests().back()["spec"]["targetSnapshot"], validatedSnapshot(selection()));
      EXPECT_FALSE(workspace->service().alert());
      continue;
    }
    // The refusal comes before the snapshot, and unlike a refused snapshot it sends the runner no
    // "identityFailure" either.
    EXPECT_FALSE(fixture.taken);
    EXPECT_EQ(fixture.actionsSent(), std::vector<std::string>{});
    ASSERT_TRUE(workspace->service().alert());
    EXPECT_EQ(workspace->service().alert()->approval, c.approval);
    EXPECT_EQ(morve::app::testing::errorDiagnostics(*workspace)["code"], *c.reason);
    // Only a request for approval lasts. After a failed observation or preparation
    // restartRequired() stays false and a new start may be tried.
    EXPECT_EQ(workspace->service().restartRequired(), c.approval);
    // Once approval was asked for, a start asks again without looking at
    // the selection or the service; otherwise the next start is judged
    // afresh (here dropped by its check).
    workspace->answerServiceAdmissionAlert(CanonicalWorkspace::AlertResponse::second);
    const int admissions = fixture.startupAdmissions;
    // The check returns false and would drop an ordinary start without an alert. An alert that
    // appears all the same, when approval is pending, shows that this is decided before the check.
    // The service is asked in neither case, so the count stays as it was.
    workspace->start(selection(), [] { return false; });
    EXPECT_EQ(workspace->service().alert().has_value(), c.approval);
    if (c.approval) {
      EXPECT_EQ(morve::app::testing::errorDiagnostics(*workspace)["code"], "SERVICE_RESTART_REQUIRED");
    }
    EXPECT_EQ(fixture.startupAdmissions, admissions);
  }
}

// A start the selection or the caller's check does not allow is dropped
// before the service is asked, without a word.
TEST(JobStart, AStartTheSelectionDoesNotAllowIsDroppedSilently) {
  const struct {
    const char* why;
    // Breaks one precondition after workspace() has made everything ready, so nothing else can
    // explain the dropped start.
    std::function<void(CanonicalWorkspace&)> arrange;
    // Left empty in the cases where the caller gives no check of its own.
    std::function<bool()> revalidate;
  } cases[] = {
      {"the caller's check fails", [](CanonicalWorkspace&) {}, [] { return false; }},
      {"a target is unavailable",
       [](CanonicalWorkspace& w) { w.targetObservationsDidChange({"a", "b"}, {kTargetB}); }, {}},
      {"no target", [](CanonicalWorkspace& w) { w.setOrderedTargets({}); }, {}},
      {"the sources' identity is not ready", [](CanonicalWorkspace& w) { w.setLocalSourceIdentityReady(false); }, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StartFixture fixture(kStartAccepted);
    auto workspace = fixture.workspace();
    c.arrange(*workspace);
    // Read after arrange, because the arranged change may itself set a diagnostic. Only start()
    // must leave it alone.
    const auto diagnostic = workspace->diagnostic();
    workspace->start(selection(), c.revalidate);
    ASSERT_TRUE(waitUntil([&] { return !workspace->service().admissionInProgress() && idle(*workspace); }));
    EXPECT_EQ(fixture.startupAdmissions, 0);
    EXPECT_FALSE(fixture.taken);
    EXPECT_EQ(fixture.actionsSent(), std::vector<std::string>{});
    EXPECT_EQ(workspace->diagnostic(), diagnostic);
    EXPECT_FALSE(workspace->service().alert());
  }
}

// The selection changes while the service's preparation runs: a second
// press does nothing meanwhile; success then starts nothing, and a failure
// is still shown.
TEST(JobStart, AnAdmissionOutlivedByTheSelectionStartsNothing) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the preparation fails" : "the preparation admits");
    StartFixture fixture(kStartAccepted);
    std::promise<void> release;
    // Keeps the preparation waiting, so everything up to set_value() happens while the admission
    // is surely in progress.
    fixture.admissionHold = release.get_future().share();
    if (fails) fixture.operationRefusal = std::make_exception_ptr(std::runtime_error("gone"));
    auto workspace = fixture.workspace();
    workspace->start(selection());
    EXPECT_TRUE(workspace->service().admissionInProgress());
    EXPECT_TRUE(workspace->locked());
    // The startup count stays at 1, so the second press was neither run nor queued for later.
    workspace->start(selection());
    EXPECT_EQ(fixture.startupAdmissions, 1);
    // Has to come before the release. In the other order the admission could end first and the
    // start would rightly go on.
    workspace->preparationDidChange();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return !workspace->service().admissionInProgress() && idle(*workspace); }));
    // The change does not cancel the preparation. It runs to its end, and only then is a success
    // dropped or a failure turned into an alert.
    EXPECT_EQ(fixture.operationAdmissions, 1);
    EXPECT_FALSE(fixture.taken);
    EXPECT_FALSE(workspace->targetSnapshotInProgress());
    EXPECT_EQ(fixture.actionsSent(), std::vector<std::string>{});
    EXPECT_EQ(workspace->service().alert().has_value(), fails);
  }
}

// A start pressed while an idle source refresh is in flight waits for it:
// replayed when the refresh ends in time with nothing changed, else the
// user is asked to press start again and nothing is sent.
TEST(JobStart, WaitsForAnIdleSourceRefreshAndReplaysOnlyWhatStillHolds) {
  const struct {
    const char* why;
    // A wait of 600 seconds cannot run out within the test, so there the end of the refresh, the
    // edit or the failure decides. With 0.05 it runs out while the refresh is still held.
    double waitSeconds;
    std::function<void(CanonicalWorkspace&)> meanwhile;
    bool replayed;
  } cases[] = {
      {"the refresh ends in time", 600, [](CanonicalWorkspace&) {}, true},
      {"the refresh outlasts the wait", 0.05, [](CanonicalWorkspace&) {}, false},
      {"the label is edited meanwhile", 600, [](CanonicalWorkspace& w) { w.setVolumeLabel("EDITED"); }, false},
      {"the refresh fails meanwhile", 600, [](CanonicalWorkspace& w) { w.idleSourceRefreshFailed("refresh failed"); },
       false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The real script needs this fixture's source path and gate, so it is written once the fixture
    // exists. It has to begin with the folder reply for workspace() again.
    StartFixture fixture(Json::array());
    // The hold entry stands between the folder reply and the refresh reply, which keeps the
    // refresh open until release("refresh") below.
    Json script = Json::array({folderReply(fixture.source()), {{"holdUntil", fixture.runner.gate("refresh")}},
                               folderReply(fixture.source())});
    for (const Json& entry : kStartAccepted) script.push_back(entry);
    fixture.runner.write(script);
    fixture.options.startRefreshWaitSeconds = c.waitSeconds;
    auto workspace = fixture.workspace();
    workspace->refreshSources();
    ASSERT_TRUE(workspace->idleSourceRefreshInProgress());
    workspace->start(selection());
    EXPECT_TRUE(workspace->awaitingSourceRefreshForStart());
    // The press is only remembered for now; the service is not asked until the start is replayed.
    EXPECT_EQ(fixture.startupAdmissions, 0);
    c.meanwhile(*workspace);
    // Picks out the 0.05 second case. Its wait must run out before the refresh is released, or the
    // refresh could end in time and the start be replayed.
    if (c.waitSeconds < 1) {
      ASSERT_TRUE(waitUntil([&] { return !workspace->awaitingSourceRefreshForStart(); }));
    }
    fixture.runner.release("refresh");
    // A replayed start goes through refresh, admission, snapshot and request in turn. Checking all
    // of them keeps the wait from ending between two stages.
    ASSERT_TRUE(waitUntil([&] {
      return !workspace->awaitingSourceRefreshForStart() && !workspace->idleSourceRefreshInProgress() &&
             !workspace->service().admissionInProgress() && !workspace->targetSnapshotInProgress() && idle(*workspace);
    }));
    if (c.replayed) {
      EXPECT_EQ(fixture.actionsSent(), (std::vector<std::string>{"refreshSources", "start"}));
      continue;
    }
    EXPECT_EQ(fixture.actionsSent(), std::vector<std::string>{"refreshSources"});
    EXPECT_EQ(fixture.startupAdmissions, 0);
    // The request to press start again is what remains in all three cases, also after the failed
    // refresh, whose own text "refresh failed" is not the one left showing.
    EXPECT_EQ(workspace->diagnostic(), std::optional<std::string>(AlphaStrings().t("sourceRefreshRetry")));
  }
}

}  // namespace
}  // namespace morve::app
