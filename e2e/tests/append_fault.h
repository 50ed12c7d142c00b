// What the append fault cases share: a fault struck at a phase of Marnock's
// append once that phase's guest machine runs (and, when asked, once it has
// written to the drive), the words Marnock's report carries, and the road
// of one case: an ext3 stick holding DCP A, inspected by Sabrette, Marnock
// appending DCP B as an ordinary user with the fault struck in it, then the
// words, the stick given back, the next append of DCP C from another login
// session, the drive proven on the host and a MORV from another login
// session. Each case is one row of its file's table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"
#include "platform/testing/temporary_folder.h"

namespace morve::e2e {

inline constexpr const char* kAppendPhaseIds[] = {"INSPECTOR", "WRITER", "VERIFIER", "COMMIT", "FINAL_READ"};

// Sectors written to the block device `device` ("/dev/loopN") so far.
std::uint64_t sectorsWritten(const std::string& device);

// The fault, struck from a thread of its own once the phase's guest machine
// runs below Marnock (and, with `afterFirstWrite`, once the device's write
// counter rose); it gives up once the phase is over or end() is called.
// Feed it every line Marnock prints.
class FaultAtPhase {
 public:
  // `strike` gets Marnock's process and the phase's machines; true when it struck.
  using Strike = std::function<bool(pid_t marnock, const std::vector<pid_t>& machines)>;
  // With `afterBytes`, it waits instead until that many bytes were written
  // to the device since the machine appeared.
  FaultAtPhase(int phase, bool afterFirstWrite, std::string device, Strike strike, std::uint64_t afterBytes = 0);
  ~FaultAtPhase() { end(); }
  FaultAtPhase(const FaultAtPhase&) = delete;
  FaultAtPhase& operator=(const FaultAtPhase&) = delete;

  void operator()(const MarnockLine& line);
  void end();
  bool struck() const { return struck_; }

 private:
  void await(pid_t marnock);

  const bool afterFirstWrite_;
  const std::uint64_t afterBytes_;
  const std::string started_;
  const std::string retired_;
  const std::string device_;
  const Strike strike_;
  std::atomic<bool> over_{false};
  std::atomic<bool> struck_{false};
  std::thread waiter_;
};

// The word after "result=" of Marnock's APPEND_REPORT line, or nothing.
std::optional<std::string> reportedResult(const MarnockRun& run);

// The words of "A|B|C".
std::vector<std::string> alternatives(const std::string& text);

// A process killed as a crash kills it (SIGKILL of the runtime client, of
// Marnock, of the daemon, or of the phase's guest machines), the daemon's
// state disk filled, or the stick pulled out (its image keeps what the
// drive then held).
enum class Fault { killClient, killMarnock, killDaemon, killMachine, fillStateDisk, pullStick };

// What the drive holds of DCP B once the product brought it back.
enum class Added { absent, whole, either };

struct FaultCase {
  const char* name;
  Fault fault;
  int phase;
  // The fault waits until the phase's machine has written to the drive.
  bool afterFirstWrite;
  // The results Marnock may report ("A|B"), or nullptr when it reports none
  // (Marnock itself was killed).
  const char* results;
  // What a line of Marnock's says, or nullptr when it says nothing.
  const char* reason;
  Added added;
  // The fault waits until the phase's machine has put at least this many
  // bytes on the drive (then DCP B is large enough to be mid-copy there),
  // and the next append must say it removed the stage this left.
  std::uint64_t writtenBytes = 0;
};

// Named in test listings by its case.
inline void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }
inline std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

// The longest time between two lines of `run`, in seconds.
double longestGap(const MarnockRun& run);

// The USB serial file of the stand-in stick `index` below the system root.
fs::path serialFile(const fs::path& root, std::size_t index);

// The file system of the stick's partition (at 1 MiB), mounted read-write
// on the host through the stick's own loop device, as a person's computer
// would mount the drive (replaying its journal); flushed when it goes.
class MountedOnTheHost {
 public:
  explicit MountedOnTheHost(std::string device);
  ~MountedOnTheHost();
  MountedOnTheHost(const MountedOnTheHost&) = delete;
  MountedOnTheHost& operator=(const MountedOnTheHost&) = delete;
  fs::path path() const { return folder_.path(); }

 private:
  std::string device_;
  morve::testing::TemporaryFolder folder_{"morve-e2e-person"};
};

// One case's road. Each case has its own root, daemon and sticks, so ctest
// runs them side by side.
class AppendFaultRoad : public AppendRoad, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The drive holding A, and a blank stick for the next MORV; small
  // payloads, as the time goes into the guests' boots.
  AppendFaultRoad();

  // DCP C, and for a full state disk the daemon restarted over a small one.
  void SetUp() override;
  void TearDown() override;

  // Marnock's append of B with the case's fault struck in it, its words
  // (never a pass, the result and the reason as the case says), and the
  // stick given back; a killed daemon is started again and a full state
  // disk given room once Marnock has said the append failed. `struck`
  // says whether the fault struck (else nothing else is looked at).
  MarnockRun faultedRun(bool& struck);

  // Marnock's append of C onto the stick `index`, from another session;
  // Sabrette's inspection before it must pass unless the drive is `faulted`
  // (a journal to replay is the daemon's to bring back).
  MarnockRun appendFromAnotherSession(std::size_t index, const std::string& work, bool faulted = false);

  // The append of C onto the same drive (plugged in again when pulled)
  // from another login session, which must run whatever the fault left;
  // `faulted` is shown when it does not. Where the fault struck the commit
  // between its record's move and its rename, that append is refused with
  // words that ask for the copy to get back the name of the DCP it holds:
  // the person does so, and the append after that must run.
  void nextAppendFromAnotherSession(const MarnockRun& faulted);
  // Sabrette's inspection of the drive for C and Marnock's append of C after
  // it, from another login session, in the work folder `work`.
  MarnockRun nextAppend(const std::string& work, InspectionRun& inspection);
  // As root on the host: the folder at the `faulted` append's stage name
  // proven DCP B whole with its record beside it, then renamed to B's name.
  void giveTheCopyTheNameOfB(const MarnockRun& faulted) const;
  // The next append's words for what it brought back of the `faulted`
  // append match what the drive holds of B: never a removed copy of a B
  // that is on the drive, never a kept B that is not.
  void expectTheRecoveryWords(const MarnockRun& faulted, const MarnockRun& next) const;
  // Whether `entries` (a listing of the drive) hold DCP B.
  bool listsB(const std::vector<std::string>& entries) const;
  // The drive on the host once the next append wrote C: e2fsck clean, A
  // and C whole, every held entry unchanged, no stage, B as the words said.
  void expectTheDriveProven(const MarnockRun& run) const;
  // What the drive holds of B, against the words: `entries` lists `image`.
  void expectWhatItHoldsOfB(const std::vector<std::string>& entries, const fs::path& image,
                            const MarnockRun& run) const;
  // The daemon sealed the faulted append's receipt.
  void expectTheReceiptSealed(const MarnockRun& run) const;
  // A MORV of B onto the blank stick from another login session.
  void expectAMorvFromAnotherSession() const;

  fs::path dcpC_;
  std::unique_ptr<SmallStateDisk> disk_;
  std::string killedLog_;

 private:
  bool strike(const fs::path& work, pid_t marnock, const std::vector<pid_t>& machines);
  void expectTheWords(const MarnockRun& run) const;
};

}  // namespace morve::e2e
