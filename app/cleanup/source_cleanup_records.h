// What the source cleanup's parts share: the records of a source volume, a
// process, an open file and what a process held; the safety gate; the time
// budget through which alone a termination signal may be sent; and the
// backend through which the engine observes and acts on the system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace morve::app {

struct SourceCleanupVolume {
  std::string root;  // mount point of the volume
  std::string uuid;  // the filesystem's UUID as text
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const SourceCleanupVolume&) const = default;
};

struct SourceCleanupProcess {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::int64_t seconds = 0;       // start time, since the epoch
  std::int64_t microseconds = 0;  // within that second
  std::string executable;         // absolute path of the program file

  double startTime() const { return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0; }
  bool operator==(const SourceCleanupProcess&) const = default;
};

inline constexpr const char* kUnresolvedType = "UNRESOLVED";

// One open-file record of a process. Only a number of 0 or more can count as
// a source hold; "r" is read-only access.
struct SourceCleanupFD {
  std::int64_t number = 0;
  std::string access;
  std::string type;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;

  bool isUnresolved() const { return type == kUnresolvedType; }
  bool operator==(const SourceCleanupFD&) const = default;
};

struct SourceCleanupObservation {
  SourceCleanupProcess process;
  std::vector<SourceCleanupFD> files;

  bool operator==(const SourceCleanupObservation&) const = default;
};

struct SourceCleanupBaseline {
  double completedAt = 0;  // wall clock, seconds since the epoch
  std::vector<SourceCleanupObservation> observations;
};

struct SourceCleanupHolder {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::vector<SourceCleanupFD> files;

  bool operator==(const SourceCleanupHolder&) const = default;
};

struct SourceCleanupCandidate {
  std::string root;
  std::string digest;
};

// The only operating-system major version on which the cleanup acts.
inline constexpr int kSourceCleanupOsMajor = 27;

struct SourceCleanupSafety {
  int osMajor = 0;
  bool panelClosed = false;
  bool operationInProgress = false;
  bool recoveryBlocked = false;

  bool permitsCleanup() const {
    return osMajor == kSourceCleanupOsMajor && panelClosed && !operationInProgress && !recoveryBlocked;
  }
};

// The major version of the running system, for the safety record. On Linux
// this is the kernel's, so the gate above never opens here.
int currentOsMajor();

// The facts of the application's own process the engine tests: it never
// acts as the superuser or with an effective user that differs from the
// real one, and never on itself.
struct SourceCleanupSelf {
  pid_t pid = 0;
  uid_t realUid = 0;
  uid_t effectiveUid = 0;

  static SourceCleanupSelf current();
};

enum class SourceCleanupFailure {
  unavailable,
  malformed,
  limit,
  expired,
  unsupportedMapping,
  incompleteDescriptor,
};

const char* name(SourceCleanupFailure failure);
using SourceCleanupError = FamilyError<SourceCleanupFailure>;

enum class SourceCleanupClientUse { noContraryEvidence, otherClient, unavailable };
enum class SourceCleanupReleaseState { released, held, unknown };

// Bounds every step of a cleanup, at most 2 seconds. Shared by the worker,
// the timer that ends it and the caller; a signal is sent only through
// withSignalPermission, under the lock that cancel takes.
class SourceCleanupBudget {
 public:
  using Clock = std::function<double()>;

  // Seconds below 0 or not a number count as 0, above 2 as 2.
  explicit SourceCleanupBudget(double seconds, Clock clock = uptimeSeconds);

  bool available() const;
  void cancel();
  // Ends an available budget as used up; false when it was no longer
  // available (a value finished this late counts for nothing).
  bool useUp();
  // Runs `body` under the lock while the budget is available; nothing
  // without running it otherwise.
  std::optional<std::int32_t> withSignalPermission(const std::function<std::int32_t()>& body) const;

  // The work on this budget failed: it is over, and `cause` (the error's
  // own text, its step and errno where it has them) says why, so that the
  // failure is never told as lateness.
  void fail(std::string cause);
  // Why the work failed; nothing while it has not.
  std::optional<std::string> failure() const;

  static double uptimeSeconds();

 private:
  bool availableLocked() const { return active_ && clock_() < deadline_; }

  mutable std::mutex lock_;
  bool active_ = true;
  Clock clock_;
  double deadline_ = 0;
  std::optional<std::string> failure_;
};

// Program path to the identifier its code must carry.
using SourceCleanupAllowedPrograms = std::map<std::string, std::string>;

// How the engine sees the system; see the system implementation for what
// each operation proves.
class SourceCleanupBackend {
 public:
  virtual ~SourceCleanupBackend() = default;

  virtual std::vector<SourceCleanupVolume> volumes(const std::vector<std::string>& roots,
                                                   const SourceCleanupBudget& budget) = 0;
  virtual std::vector<SourceCleanupProcess> candidates(const SourceCleanupBudget& budget) = 0;
  virtual std::vector<SourceCleanupFD> descriptors(const SourceCleanupProcess& process,
                                                   const SourceCleanupBudget& budget) = 0;
  virtual bool sameProcess(const SourceCleanupProcess& process) = 0;
  virtual bool sameVolume(const SourceCleanupVolume& volume) = 0;
  virtual bool fileMatches(const SourceCleanupFD& file, const SourceCleanupVolume& volume) = 0;
  virtual bool appleCodeMatches(const SourceCleanupProcess& process, const std::string& identifier) = 0;
  virtual SourceCleanupClientUse clientUse(const SourceCleanupProcess& process,
                                           const std::vector<SourceCleanupFD>& files,
                                           const SourceCleanupBudget& budget) = 0;
  virtual SourceCleanupReleaseState releaseState(const std::vector<SourceCleanupFD>&,
                                                 const SourceCleanupBudget&) {
    return SourceCleanupReleaseState::unknown;
  }
  // Nothing when the budget refused the signal; else 0 or the errno.
  virtual std::optional<std::int32_t> sendTERM(const SourceCleanupProcess& process,
                                               const SourceCleanupBudget& budget) = 0;
  // The programs it lists as candidates, with their code identifiers.
  virtual const SourceCleanupAllowedPrograms& allowedPrograms() const;
};

}  // namespace morve::app
