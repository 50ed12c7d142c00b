// Virtual machines in place of the virtualization framework: one record
// describes a small Linux machine (kernel, initial RAM disk, command line,
// processors, memory, disks given as open descriptors with their serials,
// read-only directory shares, one virtio console, an entropy device, no
// network) and `VirtualMachine::start` runs it with qemu-system-x86_64.
//
// The machine's console is QEMU's standard output: the caller hands in the
// descriptor (a pipe or a file) the guest's output goes to. A guest that
// panics stops the machine with exit status 1; a guest that powers off ends
// it with status 0.
//
// A multi-directory share shows several host folders to the guest as the
// named folders of one share. QEMU then runs in a private user and mount
// namespace (platform/process.h, PrivateFolderView): a tmpfs on the
// configuration's staging folder holds one folder per share and, below it,
// each host folder bound read-only under its name. Nothing of it is visible
// outside QEMU, and it goes with QEMU.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve {

struct VmDisk {
  int fd = -1;              // open read-write, or read-only for a read-only disk
  bool readOnly = false;
  std::string serial;       // the block device identifier the guest sees (at most 20 bytes)
};

struct VmShareEntry {
  std::string name;         // one path component: not empty, ".", "..", no "/"
  std::string path;         // absolute host folder
};

struct VmShare {
  std::string tag;          // the mount tag the guest uses
  std::string path;         // absolute host folder (a single-directory share)
  bool readOnly = true;
  // A multi-directory share when not empty (always read-only; `path` unused).
  std::vector<VmShareEntry> entries{};
};

struct VmConfiguration {
  std::string kernel;
  std::string initrd;
  // The initial RAM disk's bytes as an open descriptor QEMU reads in place
  // of the file `initrd` names; -1 for that file. `start` sets it itself
  // for an image it unpacks (see unpackedInitrd).
  int initrdFd = -1;
  std::string commandLine;
  unsigned processors = 2;
  std::uint64_t memoryBytes = 1'073'741'824;
  std::vector<VmDisk> disks;    // in order; the first is the guest's vda
  std::vector<VmShare> shares;
  int consoleFd = -1;           // receives the guest console
  int diagnosticFd = -1;        // QEMU's own messages; /dev/null when -1
  bool kvm = false;             // hardware acceleration instead of emulation
  // An empty folder of the caller's, absolute, where QEMU's private
  // namespace mounts its staging tmpfs; needed by multi-directory shares.
  std::string stagingFolder;
  // For diagnosing a machine that stopped making progress: an absolute
  // path where QEMU serves its QMP monitor (none when empty), and the
  // descriptor QEMU reads the console's input from (/dev/null when -1),
  // through which the guest kernel takes its magic SysRq keys (^O, key).
  std::string monitorSocket;
  int consoleInputFd = -1;
};

enum class VmErrorCode {
  configuration,  // a missing kernel or initrd, a bad descriptor, serial or share
  start,          // QEMU could not be started
};
const char* name(VmErrorCode code);
using VmError = FamilyError<VmErrorCode>;

// The kernel parameters every guest of these machines boots with, before
// its own: the virtio console, kept free of the kernel's messages (the
// broker parses what the program writes there; the kernel's console driver
// is built in and would print them as it boots), no reboot on a panic,
// /init from the initial RAM disk, no check that the timer interrupt works,
// one processor until /init brings the second one up, the kernel's code
// kept as it is for several processors, PCI interrupts routed by the
// firmware's table, and interprocessor interrupts always sent to each
// processor by name.
//
// The timer check gives the timer four ticks within a fixed count of TSC
// cycles; under emulation on a busy host QEMU's timers are often not run in
// time, each of the kernel's fallback routes fails the check the same way,
// and the kernel then panics ("IO-APIC + timer doesn't work!") long before
// the panic device's driver is loaded: the machine spins silently until
// something kills it. QEMU's timer is always wired as the firmware says,
// which is why KVM guests skip the check too (kvm-clock turns it off).
//
// The kernel rewrites its own code while it boots (jump labels, static
// calls): a breakpoint first, then the new bytes, then the breakpoint taken
// out. Under emulation with a host thread per
// processor, the other processor now and then keeps a translation made
// while the bytes were changing: it takes the breakpoint that is no longer
// in memory, the handler sends it back to the same address, and it takes it
// again, for ever, before the console is up. Booting on one processor, with
// nobody else running the code being rewritten, avoids that and keeps the
// second processor for the guest program; running both processors on one
// host thread would avoid it too, at half the speed of the program's
// two hashing threads.
//
// Booting on one processor, the kernel would otherwise rewrite every locked
// instruction of its own code into the form for one, and all of its code back again when /init brings the second
// processor up: under emulation each rewrite throws away translated code,
// and the two took about a second of every boot on a busy host.
// noreplace-smp keeps the form for several processors from the start.
//
// The kernel routed each PCI device's interrupt through the firmware's ACPI
// methods, which its interpreter took about 0.12 s a device to run under
// emulation (some 0.6 s for a writer's five); with pci=noacpi it reads the
// firmware's PCI routing table instead, and the panic device, which ACPI
// still describes, is found as before.
//
// Two jump labels were still flipped later, with both processors running:
// bringing the second processor up switched the kernel's interrupts to
// "all but me" shorthands (apic_use_ipi_shorthand), which no_ipi_broadcast
// keeps off (with two processors nothing is saved by it); and the random
// generator flipped its "ready" label (crng_is_ready) from a worker once
// the entropy device had seeded it, whenever that came, once while a
// process was in getrandom: a soft lockup there. The emulated processor
// (kEmulatedProcessor) now brings RDRAND, which the kernel trusts: the
// generator is seeded as the kernel starts, and the label flipped before
// any other processor runs.
//
// The emulated processor's time stamp counter is the host's, the same for
// both processors; the kernel takes a second processor of a maker other
// than Intel for a machine whose counters drift apart, and ran on the
// emulated HPET instead, whose every read leaves translated code:
// tsc=reliable keeps the counter. The kernel still makes its own code
// read-only: the guest reads file systems from drives the product did not
// write, and that protection is kept for them.
inline constexpr std::string_view kGuestKernelParameters =
    "console=hvc0 loglevel=1 panic=0 rdinit=/init no_timer_check maxcpus=1 noreplace-smp pci=noacpi "
    "no_ipi_broadcast=1 tsc=reliable";

// The processor QEMU emulates when it does not use KVM: its default, with
// RDRAND (QEMU's from the host's generator) to seed the guest kernel's
// random generator as it boots (kGuestKernelParameters says why).
inline constexpr std::string_view kEmulatedProcessor = "qemu64,+rdrand";

// The path of the emulator.
inline constexpr const char* kQemuProgram = "/usr/bin/qemu-system-x86_64";

// The newc archive a gzip-compressed initial RAM disk holds, unpacked into
// a sealed memory file (no write, growth or shrinking), or nothing when the
// file at `path` is not one or more whole gzip members holding a newc
// archive of at most kMaxUnpackedInitrdBytes; such an image is booted as it
// is. The guest's kernel unpacks the same archive from either; under
// emulation the inflating costs it about a third of a second, on the host
// a few milliseconds.
inline constexpr std::uint64_t kMaxUnpackedInitrdBytes = 512ull << 20;
std::optional<UniqueFd> unpackedInitrd(const std::string& path);

class VirtualMachine {
 public:
  // QEMU's arguments for `configuration`, the disks' descriptors numbered
  // from 3 in order, then the initial RAM disk's when it comes as one. Throws VmError configuration for a record QEMU must
  // not be given (relative paths, serials with commas or over 20 bytes,
  // tags or paths with commas, no console).
  static std::vector<std::string> arguments(const VmConfiguration& configuration);

  // Starts the machine; the child dies with this process's starting thread.
  // A compressed initial RAM disk is handed to QEMU unpacked when it can be
  // (unpackedInitrd).
  static ChildProcess start(const VmConfiguration& configuration);

  // True when KVM really runs a guest here: a one-instruction machine is
  // created and run until it halts. An openable /dev/kvm is not enough: on
  // some hosts it opens but never runs a guest, and a machine started with
  // it hangs instead of falling back to emulation.
  static bool kvmRunsAGuest();
};

// One machine run to its end under a time budget, its console kept up to a
// cap (passed on as it comes when asked). Past the deadline, or once the
// caller asks it to stop, QEMU is killed and reaped before the run answers:
// a machine never runs on after its owner has decided.
class BoundedMachineRun {
 public:
  struct Limits {
    std::size_t maxConsoleBytes = 4'194'304;
    std::uint64_t deadlineMilliseconds = 600'000;
    // Where the console also goes as it comes; -1 for nowhere.
    int passThroughFd = -1;
    // Looked at between console reads; true stops the machine.
    std::function<bool()> stopRequested{};
  };
  enum class End {
    poweredOff,  // the guest stopped the machine itself, status 0
    failed,      // QEMU ended otherwise (a panicked guest, an error)
    timedOut,    // killed at the deadline
    stopped,     // killed on the caller's request
  };
  struct Outcome {
    End end = End::failed;
    Bytes console;
    bool overflow = false;  // the console outgrew the cap; what came after it is dropped
  };

  // Starts `configuration` with its console on a pipe of this run (the
  // record's consoleFd is replaced). Throws VmError.
  explicit BoundedMachineRun(VmConfiguration configuration);
  ~BoundedMachineRun();
  BoundedMachineRun(const BoundedMachineRun&) = delete;
  BoundedMachineRun& operator=(const BoundedMachineRun&) = delete;

  // Waits for the end under `limits`, counted from this call; once.
  Outcome wait(const Limits& limits);

 private:
  void take(const char* bytes, std::size_t length, const Limits& limits, Outcome& outcome);
  void drain(bool toEnd, const Limits& limits, Outcome& outcome);

  UniqueFd console_;
  std::optional<ChildProcess> machine_;
};

// Whether `console` holds `line` as a line of its own (a carriage return
// before its line feed allowed). Text inside a longer line never counts: a
// guest echoes names read from disks, which may hold any text.
bool consoleHoldsLine(ByteView console, std::string_view line);

// Whether a machine started now should use KVM: never when
// MORVE_CARRIER_ACCEL is "tcg", else when KVM really runs a guest here.
bool machineAccelerationWanted();

}  // namespace morve
