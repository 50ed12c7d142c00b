// The carrier's virtual machine: the reference guest booted under QEMU over
// the lent target, the payload and control shares and the optional borrowed
// source disk, its console copied into the transcript socket; one finish
// sequence that stops and reaps QEMU and closes the target before the
// terminal line; and the owner monitor (broker gone, read-only cancel).
//
// Everything runs on the main thread in one poll loop: the console pipe,
// QEMU's pidfd, the owner check once a second, the guest's silence bound
// and the stop grace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carrier/carrier_options.h"
#include "carrier/carrier_rendezvous.h"
#include "core/model/guest_silence.h"
#include "platform/guest_console.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace morve {

class CarrierVM {
 public:
  // Exit statuses of the machine's life.
  static constexpr int kStartFailed = 74;
  static constexpr int kStoppedAfterFailure = 75;
  static constexpr int kStoppedWithError = 76;
  static constexpr int kFinishFailed = 77;
  static constexpr int kOwnerLost = 80;
  static constexpr int kCancelFailed = 81;
  static constexpr int kGuestSilent = 82;

  // How long the guest may print nothing before the machine is stopped as
  // stalled (core/model/guest_silence.h).
  static constexpr std::uint64_t kDefaultSilenceSeconds = kDefaultGuestSilenceSeconds;
  static std::uint64_t silenceBoundSeconds();

  CarrierVM(CarrierOptions options, CarrierRendezvous::Session session);
  ~CarrierVM();
  CarrierVM(const CarrierVM&) = delete;
  CarrierVM& operator=(const CarrierVM&) = delete;

  // Builds the machine's configuration and starts QEMU. Throws CarrierError
  // (arguments, rendezvous, fd, vm) and passes other errors through; a QEMU
  // that cannot be started ends the process with 74.
  void start();
  // Starts watching the owner (nothing without a transcript socket).
  void monitorOwner();
  // The main loop; ends the process. Returns only if nothing is left to wait
  // for, which does not happen while the machine runs.
  void run();

  // The fixed guest kernel command line of `options`.
  static std::string kernelCommandLine(const CarrierOptions& options);
  // The payload share of a "--v2-carrier" session: "dcp_0000".. for each root.
  static std::vector<VmShareEntry> selectedRootShare(const CarrierRendezvous::Session& session);
  // The payload share of a session: empty when its manifest copies from a
  // lent source disk (`copiesFromLentDisk`) and the broker planned no host
  // folder for it, else `selectedRootShare`.
  static std::vector<VmShareEntry> payloadShare(const CarrierRendezvous::Session& session, bool copiesFromLentDisk);
  // `path` must be a real folder (not a link): arguments otherwise.
  static std::string directory(const std::optional<std::string>& path);
  // `path` must be a regular file (not a link) of more than 0 bytes.
  static std::string regularFile(const std::optional<std::string>& path);

  // The source access record a writer borrows its source disk with, from
  // the reference manifest in `controlPath`: nothing when there is none, it
  // is of another version or holds no access block, or (append kind) the
  // folder holds no "SOURCE_COPY_ACCESS.json". A manifest of another
  // operation or digest throws (the start fails).
  static std::optional<Json> sourceAccess(const CarrierOptions& options, const std::string& controlPath);

  // Whether this host's /dev/kvm runs a guest; probed once per process.
  static bool kvmUsable();

 private:
  void addSourceDisk(VmConfiguration& configuration, const std::string& controlPath);
  void copyConsole();
  // Renews the silence clock when `bytes` showed progress; says the
  // kernel's first stall report in the log.
  void noteConsoleOutput(std::string_view bytes);
  void qemuEnded();
  void check();
  void ownerLost();
  void cancelReadOnlyVerifier();
  void guestSilent();
  void guestQuiet(std::uint64_t now);
  // Waits a bounded time for QEMU's end after its kill; false (reported)
  // when it is still there, which leaves the target possibly open.
  bool reapStoppedVM();
  void forcedStop(int completionCode, int graceCode);
  [[noreturn]] void finishStoppedVM(int code);
  [[noreturn]] void graceExit(int code);
  [[noreturn]] void exitNow(int code);
  void appendTiming(std::string_view event);
  void writeDiagnostic(const std::string& line);
  int transcriptFd() const;

  CarrierOptions options_;
  CarrierRendezvous::Session session_;
  UniqueFd handle_;
  std::optional<ChildProcess> vm_;
  UniqueFd console_;
  UniqueFd sourceHandle_;
  std::string stagingFolder_;
  bool failed_ = false;
  bool terminalReported_ = false;
  bool cancelledReadOnly_ = false;
  bool ownerTimer_ = false;
  std::uint64_t nextCheck_ = 0;
  // The guest's console: when it last made progress, and how long it may
  // not. The kernel's stall reports are not progress.
  GuestConsoleProgress progress_;
  std::uint64_t lastOutput_ = 0;
  std::uint64_t silenceBound_ = 0;
  // A guest quiet for a minute is said once, long before the bound.
  // When the next notice of a quiet guest is due; renewed by its output.
  std::uint64_t quietNoticeAt_ = 0;
  std::uint64_t quietPeriod_ = 0;
  bool quietNoted_ = false;
  // The console's last bytes: what a silent guest said last (its heartbeat
  // and what its processes waited in) goes into the diagnostics.
  std::string consoleTail_;
  // Set by a forced stop: the finish code once QEMU is gone, and the
  // unconditional exit after the grace.
  std::optional<int> stopCompletion_;
  std::optional<std::uint64_t> graceDeadline_;
  int graceCode_ = 0;
};

}  // namespace morve
