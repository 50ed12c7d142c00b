/*
 * Strikes one fault into a running append at a chosen phase, then checks what Marnock says and
 * what the stick holds. A watcher follows Marnock's lines and, from a thread of its own, strikes
 * once a guest machine runs and enough has been written; the test parameter picks the fault and
 * the results allowed. The faulted run comes first, since the next append's recovery line is
 * checked against its operation. The proof of the drive comes after that next append, since it
 * expects DCP C there.
 */
#include "e2e/tests/append_fault.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "core/model/append_events.h"
#include "core/protocol/append_progress_record.h"

namespace morve::e2e {

// The seventh field of a block device's stat file counts the sectors written, in units of 512
// bytes. /dev/loop3 is read from /sys/block/loop3/stat, and a file that cannot be opened gives 0.
std::uint64_t sectorsWritten(const std::string& device) {
  std::ifstream stat("/sys/block/" + fs::path(device).filename().string() + "/stat");
  std::uint64_t field = 0;
  for (int n = 0; n < 7 && stat >> field; ++n) {
  }
  return field;
}

namespace {

std::string phaseLine(int phase, const char* event) {
  return std::string("APPEND_PHASE ") + std::to_string(phase) + " " + kAppendPhaseIds[phase] + " " + event;
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

FaultAtPhase::FaultAtPhase(int phase, bool afterFirstWrite, std::string device, Strike strike,
                           std::uint64_t afterBytes)
    : afterFirstWrite_(afterFirstWrite),
      afterBytes_(afterBytes),
      started_(phaseLine(phase, "STARTED")),
      retired_(phaseLine(phase, "RETIRED")),
      device_(std::move(device)),
      strike_(std::move(strike)) {}

// Called for the lines Marnock prints, so it does not wait itself: the waiting goes to a thread.
// joinable() keeps a repeated STARTED line from starting a second one, as assigning to a thread
// that is still joinable ends the program. The RETIRED line calls off a wait still going on.
void FaultAtPhase::operator()(const MarnockLine& line) {
  if (line.text == retired_) over_ = true;
  if (line.text != started_ || waiter_.joinable()) return;
  waiter_ = std::thread([this, marnock = line.program] { await(marnock); });
}

// Has to be called before struck() is read and before anything the strike uses is taken down: it
// calls off a wait still going on, or waits for a strike under way to finish. A second call does
// nothing more.
void FaultAtPhase::end() {
  over_ = true;
  if (waiter_.joinable()) waiter_.join();
}

void FaultAtPhase::await(pid_t marnock) {
  std::vector<pid_t> machines;
  while (!over_ && (machines = descendantsOf(marnock, "qemu-system")).empty()) pause();
  if (over_) return;
  if (afterFirstWrite_ || afterBytes_ != 0) {
    const std::uint64_t before = sectorsWritten(device_);
    // Rounded up to whole sectors: 1000 bytes make 1511 / 512 = 2. With no byte count given, 511 /
    // 512 = 0 is raised to 1, which stands for the first write.
    const std::uint64_t sectors = std::max<std::uint64_t>(1, (afterBytes_ + 511) / 512);
    while (!over_ && sectorsWritten(device_) - before < sectors) pause();
    if (over_) return;
  }
  struck_ = strike_(marnock, machines);
}

double longestGap(const MarnockRun& run) {
  double longest = 0;
  for (std::size_t index = 1; index < run.lines.size(); ++index) {
    longest = std::max(longest, run.lines[index].seconds - run.lines[index - 1].seconds);
  }
  return longest;
}

// Takes the first report line: "APPEND_REPORT result=COMPLETE bytes=9" gives COMPLETE. With
// nothing after the result, find returns npos and the rest of the line is taken.
std::optional<std::string> reportedResult(const MarnockRun& run) {
  const std::string head = "APPEND_REPORT result=";
  for (const MarnockLine& line : run.lines) {
    if (line.text.starts_with(head)) {
      const std::string rest = line.text.substr(head.size());
      return rest.substr(0, rest.find(' '));
    }
  }
  return std::nullopt;
}

std::vector<std::string> alternatives(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, '|');) words.push_back(word);
  return words;
}

fs::path serialFile(const fs::path& root, std::size_t index) {
  return root / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1" / ("2-1." + std::to_string(index + 1)) / "serial";
}

// The file system starts 1 MiB into the device. If the mount fails the constructor throws, and the
// destructor, with its umount, then does not run.
MountedOnTheHost::MountedOnTheHost(std::string device) : device_(std::move(device)) {
  const HostRun mounted = runHost({"mount", "-o", "loop,offset=1048576", device_, folder_.string()});
  if (mounted.status != 0) throw std::runtime_error("mount: " + mounted.output);
}

// The unmount comes first: a flush before it would miss what the unmount still writes.
MountedOnTheHost::~MountedOnTheHost() {
  runHost({"umount", folder_.string()});
  runHost({"blockdev", "--flushbufs", device_});
}

namespace {

constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 256ULL << 10;
// A DCP B the fault strikes inside: half again what the fault waits for.
std::uint64_t addedPictureBytes(const FaultCase& c) {
  // A fault after 8 MiB gets a picture of 12 MiB, so the writer still has work left when it
  // strikes; a row that waits for no bytes gets 1 MiB.
  return c.writtenBytes == 0 ? kPictureBytes : c.writtenBytes + c.writtenBytes / 2;
}

// Each row's longest silence of Marnock's, for the table's closing figures.
void sayLongestGap(const char* row, const char* run, const MarnockRun& marnock) {
  std::printf("MARNOCK_LONGEST_GAP row=%s run=%s seconds=%.1f lines=%zu\n", row, run, longestGap(marnock),
              marnock.lines.size());
  std::fflush(stdout);
}

// What the report says of the bytes ("APPEND_REPORT ... bytes=N": the
// count the person's words say written, or sent where no read-back proved
// it) against what the stick's stage holds as a computer that replays no
// journal sees it, for the table's closing figures.
void sayBytesAgainstTheStick(const char* row, const MarnockRun& marnock, const fs::path& image) {
  std::string said = "none";
  for (const MarnockLine& line : marnock.lines) {
    const std::size_t at = line.text.find(" bytes=");
    if (line.text.starts_with("APPEND_REPORT ") && at != std::string::npos) {
      // Skips the 7 characters of " bytes=" and takes all up to the next space; without one the
      // length is huge and substr stops at the end of the line.
      said = line.text.substr(at + 7, line.text.find(' ', at + 1) - at - 7);
    }
  }
  const std::optional<std::uint64_t> staged = stagedBytesOnTarget(image);
  std::printf("APPEND_BYTES row=%s result=%s bytes_said=%s staged_on_stick=%s\n", row,
              reportedResult(marnock).value_or("none").c_str(), said.c_str(),
              staged ? std::to_string(*staged).c_str() : "unmountable");
  std::fflush(stdout);
}

}  // namespace

AppendFaultRoad::AppendFaultRoad()
    : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes, "A_"),
                  .added = addedDcp(addedPictureBytes(GetParam()), kSoundBytes, "B_"),
                  .sticks = 2}) {}

void AppendFaultRoad::SetUp() {
  AppendRoad::SetUp();
  if (!daemon_) return;
  dcpC_ = generateDcp(root_->sharedFolder("next") / "MORVE_E2E_NEXT", "Morve next", kPictureBytes, kSoundBytes, "C_");
  if (GetParam().fault != Fault::fillStateDisk) return;
  fs::path state = stateFolder();
  if (!fs::exists(state)) state = root_->path() / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
  fs::create_directories(state);
  // The daemon stops before the small disk takes the place of its state folder, and a new one
  // starts after that, so the daemon under test keeps its state there from its start.
  daemon_->stop();
  daemon_.reset();
  disk_ = std::make_unique<SmallStateDisk>(state);
  daemon_ = std::make_unique<RunningDaemon>(*root_);
}

void AppendFaultRoad::TearDown() {
  AppendRoad::TearDown();
  if (HasFailure() && !killedLog_.empty()) std::cout << "the killed daemon's log:\n" << killedLog_;
  // The daemon keeps its state on the small disk: it goes first.
  daemon_.reset();
  disk_.reset();
}

// Runs on the watcher's thread while Marnock runs. True means the fault was delivered: a signal
// counts only when kill accepts it, and a client not found gives false, which faultedRun reports
// as a fault that never struck.
bool AppendFaultRoad::strike(const fs::path& work, pid_t marnock, const std::vector<pid_t>& machines) {
  switch (GetParam().fault) {
    case Fault::killClient: {
      const std::optional<pid_t> client = appendClientOf(work);
      return client && ::kill(*client, SIGKILL) == 0;
    }
    case Fault::killMarnock:
      return ::kill(marnock, SIGKILL) == 0;
    case Fault::killDaemon:
      return daemon_->kill() == "signal SIGKILL";
    case Fault::killMachine: {
      bool killed = false;
      // kill stands first in the condition, so each machine gets the signal even after one has
      // taken it.
      for (const pid_t machine : machines) killed = ::kill(machine, SIGKILL) == 0 || killed;
      return killed;
    }
    case Fault::fillStateDisk:
      disk_->fill();
      return true;
    case Fault::pullStick:
      sticks_->pull(0);
      return true;
  }
  return false;
}

// Inspects, appends with the fault armed, then restarts a killed daemon or frees a full disk
// before the checks. When the fault never struck it returns early, since the words expected of a
// faulted run would not fit.
MarnockRun AppendFaultRoad::faultedRun(bool& struck) {
  const FaultCase& c = GetParam();
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspection"));
  EXPECT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
  const AppendJob job = appendJob(dcpB_, inspection.report, "append");
  MarnockRun run;
  {
    FaultAtPhase fault(
        c.phase, c.afterFirstWrite, sticks_->loopDevice(0),
        [&](pid_t marnock, const std::vector<pid_t>& machines) { return strike(job.work, marnock, machines); },
        c.writtenBytes);
    run = runMarnockAppend(*root_, job, [&](const MarnockLine& line) {
      fault(line);
      // Told of the failure, the user makes room on the full disk while
      // Marnock still waits for the daemon to settle the append.
      if (disk_ && line.text.starts_with("APPEND_FAILED")) disk_->free();
    });
    // Joins the waiter, so struck() is final and no strike touches the daemon or the disk below.
    fault.end();
    struck = fault.struck();
  }
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output();
  sayLongestGap(c.name, "faulted", run);
  EXPECT_TRUE(struck) << "the fault never struck\n" << run.output();
  if (!struck) return run;
  if (c.fault == Fault::killDaemon) {
    // The log is taken from the killed daemon's object before that is replaced; the new daemon is
    // given another log file.
    killedLog_ = daemon_->log();
    daemon_ = std::make_unique<RunningDaemon>(*root_, "quenlow-restarted.log");
  }
  // Once more, for a run that ended without an APPEND_FAILED line.
  if (disk_) disk_->free();
  sayBytesAgainstTheStick(c.name, run, sticks_->image(0));
  expectTheWords(run);
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  return run;
}

// With no results in the row no report line may appear; "A|B" allows either result. APPEND_PASS
// fails the check in every row.
void AppendFaultRoad::expectTheWords(const MarnockRun& run) const {
  const FaultCase& c = GetParam();
  EXPECT_NE(run.status, 0) << run.output();
  const std::optional<std::string> result = reportedResult(run);
  if (c.results == nullptr) {
    EXPECT_FALSE(result.has_value()) << run.output();
  } else {
    const std::vector<std::string> allowed = alternatives(c.results);
    EXPECT_TRUE(result && std::find(allowed.begin(), allowed.end(), *result) != allowed.end())
        << "reported " << result.value_or("nothing") << ", expected " << c.results << "\n"
        << run.output();
  }
  if (c.reason != nullptr) {
    EXPECT_TRUE(run.when(c.reason).has_value()) << "no line says \"" << c.reason << "\"\n" << run.output();
  }
  EXPECT_FALSE(run.when("APPEND_PASS").has_value()) << run.output();
}

// faulted says the stick may still be as a fault left it, so the inspection's status is then not
// checked. at() throws for an index beyond the sticks.
MarnockRun AppendFaultRoad::appendFromAnotherSession(std::size_t index, const std::string& work, bool faulted) {
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().at(index), dcpC_, "ext3", root_->userFolder(work + "-inspection"));
  if (!faulted) {
    EXPECT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
  }
  AppendJob job = appendJob(dcpC_, inspection.report, work);
  job.target = sticks_->names().at(index);
  job.freshLogin = true;
  return runMarnockAppend(*root_, job);
}

namespace {

// The next append's words when the fault struck between the commit's move
// of the record out of the stage and the rename that publishes it: the
// folder at the stage's name, with that record beside it, is then the same
// on the drive as the DCP renamed back to that name, and stays.
constexpr const char* kCommitBegun = "is a whole copy whose commit had begun";
constexpr const char* kNothingRemoved = "so it is not provably that copy and nothing was removed";
constexpr const char* kGiveItBackItsName =
    "give that folder back the name of the DCP it holds (its ASSETMAP names it), or move it off the drive, before "
    "appending to it";

// The reason of the run's failure line, read by its grammar; nothing when
// it has none.
std::optional<std::string> failureReason(const MarnockRun& run) {
  for (const MarnockLine& line : run.lines) {
    const std::optional<AppendProgressRecord::Record> read = AppendProgressRecord::readMachineLine(line.text);
    if (read && std::holds_alternative<AppendProgressRecord::Failed>(*read)) {
      return std::get<AppendProgressRecord::Failed>(*read).reason;
    }
  }
  return std::nullopt;
}

}  // namespace

MarnockRun AppendFaultRoad::nextAppend(const std::string& work, InspectionRun& inspection) {
  // Sabrette's inspection may find the drive as the fault left it; its
  // report is Marnock's to act on, and the append must bring the drive back.
  inspection = inspectStick(*root_, sticks_->names().front(), dcpC_, "ext3", root_->userFolder(work + "-inspection"));
  AppendJob next = appendJob(dcpC_, inspection.report, work);
  next.freshLogin = true;
  return runMarnockAppend(*root_, next);
}

// Proves that a new login session can append after the fault. When the commit was cut between its
// two steps, the first try is refused, the copy is renamed and the append made again, so the
// checks at the end look at whichever append came last.
void AppendFaultRoad::nextAppendFromAnotherSession(const MarnockRun& faulted) {
  if (GetParam().fault == Fault::pullStick) replugStick(*root_, *sticks_, 0);
  InspectionRun inspection;
  MarnockRun run = nextAppend("append-next", inspection);
  // Only a fault at the commit can land there, and then the person does
  // what the words say and appends again.
  const std::string refusal = run.status == 0 ? "" : failureReason(run).value_or("");
  // Phase 3 is the commit. The same refusal after a fault in another phase does not count as this
  // landing and goes on to fail the status check below.
  const bool landedBetween = GetParam().phase == 3 && refusal.find(kCommitBegun) != std::string::npos;
  std::printf("APPEND_COMMIT_LANDING row=%s landing=%s\n", GetParam().name,
              GetParam().phase != 3 ? "not_at_the_commit"
              : landedBetween       ? "between_the_record_move_and_the_rename"
                                    : "outside_the_record_move_and_the_rename");
  std::fflush(stdout);
  if (landedBetween) {
    sayLongestGap(GetParam().name, "refused", run);
    EXPECT_NE(refusal.find(kNothingRemoved), std::string::npos) << run.output();
    EXPECT_NE(refusal.find(kGiveItBackItsName), std::string::npos) << run.output();
    EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
    giveTheCopyTheNameOfB(faulted);
    // An ASSERT leaves only the function it stands in, so its failure has to be looked for here.
    if (HasFatalFailure()) return;
    run = nextAppend("append-after-the-rename", inspection);
  }
  sayLongestGap(GetParam().name, "next", run);
  ASSERT_EQ(run.status, 0) << run.output() << "\nSabrette's inspection before it (status " << inspection.status
                           << "):\n"
                           << inspection.errors << inspection.output << "\nthe faulted run:\n"
                           << faulted.output();
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  expectTheRecoveryWords(faulted, run);
}

// Checks that the refused folder holds all of B and renames it, as the refusal tells the person
// to. The mount lasts until the function returns, so the unmount comes before the next append.
void AppendFaultRoad::giveTheCopyTheNameOfB(const MarnockRun& faulted) const {
  const std::string operation = appendOperationOf(faulted);
  ASSERT_FALSE(operation.empty()) << faulted.output();
  const std::string stage = std::string(append_events::kStagingPrefix) + operation;
  // As root on a computer of the person's, which replays the journal.
  const MountedOnTheHost drive(sticks_->loopDevice(0));
  const fs::path copy = drive.path() / stage;
  const fs::path named = drive.path() / dcpB_.filename();
  // Nothing was removed: the copy is B whole, its record still beside it.
  ASSERT_TRUE(fs::is_directory(copy)) << "no folder " << stage << " on the drive";
  const fs::path record = drive.path() / (stage + std::string(append_events::kStageRecordSiblingSuffix));
  EXPECT_TRUE(fs::is_regular_file(record)) << "the record beside " << stage << " went";
  const HostRun compared = runHost({"diff", "-r", "--no-dereference", dcpB_.string(), copy.string()});
  ASSERT_EQ(compared.status, 0) << "the refused folder is not DCP B whole:\n" << compared.output;
  // Looked at first, as a rename could replace an empty folder of that name.
  ASSERT_FALSE(fs::exists(named)) << "DCP B is there already";
  fs::rename(copy, named);
}

// The character after the name is part of the match, so a folder MORVE_E2E_ADDED_2 is not taken
// for MORVE_E2E_ADDED.
bool AppendFaultRoad::listsB(const std::vector<std::string>& entries) const {
  const std::string nameOfB = dcpB_.filename().string();
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return entry.starts_with(nameOfB + " ") || entry.starts_with(nameOfB + "/");
  });
}

// Compares the next append's recovery line with the faulted operation and with the drive. A line
// that is missing or does not name the operation is a failure only for rows that wait for written
// bytes; for the others the check ends there.
void AppendFaultRoad::expectTheRecoveryWords(const MarnockRun& faulted, const MarnockRun& next) const {
  namespace record = AppendProgressRecord;
  std::optional<record::Recovered> recovered;
  for (const MarnockLine& line : next.lines) {
    const std::optional<record::Record> read = record::readMachineLine(line.text);
    if (read && std::holds_alternative<record::Recovered>(*read)) recovered = std::get<record::Recovered>(*read);
  }
  const std::string operation = appendOperationOf(faulted);
  const auto named = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), operation) != ids.end();
  };
  if (GetParam().writtenBytes != 0) {
    // The fault struck with part of B on the drive: its stage was there,
    // and the bring-back removed it.
    EXPECT_TRUE(recovered && named(recovered->earlier) && !named(recovered->kept) && !named(recovered->notFound))
        << (recovered ? record::machineLine(*recovered) : std::string("no APPEND_RECOVERED line")) << "\n"
        << next.output();
  }
  if (!recovered || !named(recovered->earlier)) return;
  // A drive that holds B after the bring-back had no stage of B left to
  // remove: the rename had reached the drive, or the journal replay finished it.
  const bool holdsB = listsB(entriesOn(sticks_->image(0)));
  const std::string said = record::machineLine(*recovered);
  // The two checks run one way each: B on the drive needs kept or notFound, and kept needs B on
  // the drive, but notFound without B is allowed.
  if (holdsB) EXPECT_TRUE(named(recovered->kept) || named(recovered->notFound)) << said;
  if (named(recovered->kept)) EXPECT_TRUE(holdsB) << said;
}

// Expects DCP C, so it must follow a successful next append onto the first stick. The lists are
// compared both ways: nothing held before may be missing or changed, and what is new may include C
// and B but no stage.
void AppendFaultRoad::expectTheDriveProven(const MarnockRun& run) const {
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpC_), "") << "DCP C";
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
  const std::vector<std::string> now = entriesOn(sticks_->image(0));
  EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
  std::vector<std::string> staged;
  for (const std::string& entry : onlyInFirst(now, held_)) {
    if (entry.starts_with(".morve-append-")) staged.push_back(entry);
  }
  EXPECT_EQ(staged, std::vector<std::string>{}) << "staging left on the drive";
  expectWhatItHoldsOfB(now, sticks_->image(0), run);
}

void AppendFaultRoad::expectWhatItHoldsOfB(const std::vector<std::string>& entries, const fs::path& image,
                                           const MarnockRun& run) const {
  const bool holdsB = listsB(entries);
  if (holdsB) {
    EXPECT_EQ(checkTarget(image, dcpB_), "") << "DCP B is there, but not whole";
  }
  // Added::either accepts B whole or absent; otherwise Added::whole needs it there and any other
  // value needs it gone.
  if (GetParam().added != Added::either) {
    EXPECT_EQ(holdsB, GetParam().added == Added::whole) << "what the drive holds of DCP B against the words\n"
                                                         << run.output();
  }
}

void AppendFaultRoad::expectTheReceiptSealed(const MarnockRun& run) const {
  const std::string operation = appendOperationOf(run);
  ASSERT_FALSE(operation.empty()) << run.output();
  EXPECT_TRUE(fs::exists(stateFolder() / "receipts" / (operation + "-receipt.json"))) << run.output();
}

// Uses the second stick, which the fault did not strike, and copies B onto it from a fresh login.
void AppendFaultRoad::expectAMorvFromAnotherSession() const {
  MarnockJob batch;
  batch.source = dcpB_;
  batch.targets = {sticks_->names().at(1)};
  batch.work = root_->userFolder("morv-next");
  batch.freshLogin = true;
  const MarnockRun morv = runMarnock(*root_, batch);
  ASSERT_EQ(morv.status, 0) << morv.output() << morv.clientLogs;
  EXPECT_EQ(checkTarget(sticks_->image(1), dcpB_), "");
}

}  // namespace morve::e2e
