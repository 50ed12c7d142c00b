/*
 * Turns a machine record into a QEMU command line, starts QEMU and follows it to its end.
 * VirtualMachine::start unpacks the initial RAM disk if it can, has arguments check the record and
 * write the options, and passes the descriptors under the numbers those options name.
 * BoundedMachineRun puts the console on a pipe and, in wait, reads it until QEMU exits, the
 * deadline passes or the caller asks to stop. kvmRunsAGuest runs a tiny guest of its own, and
 * machineAccelerationWanted uses its answer to choose between KVM and emulation.
 */
#include "platform/vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <zlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <set>

#include "platform/clock.h"
#include "platform/lines.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw VmError(VmErrorCode::configuration, why);
}

// QEMU's option syntax splits at commas: a value holding one would change
// what the option says.
void requirePlain(const std::string& value, const char* what) {
  // A NUL is refused as well, because program arguments are C strings and would end there.
  if (value.empty() || value.find(',') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    refuse(std::string(what) + " must be non-empty and hold no comma");
  }
}

void requireAbsolute(const std::string& path, const char* what) {
  requirePlain(path, what);
  // front() needs a non-empty string, which requirePlain has just ensured.
  if (path.front() != '/') refuse(std::string(what) + " must be an absolute path");
}

// QEMU's plain file driver refuses a disk node: a block device goes through
// its host-device driver, over the same descriptor.
bool isBlockDevice(int fd) {
  struct stat status {};
  // A descriptor that cannot be examined counts as an ordinary file.
  return ::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode);
}

}  // namespace

const char* name(VmErrorCode code) {
  switch (code) {
    case VmErrorCode::configuration: return "configuration";
    case VmErrorCode::start: return "start";
  }
  return "unknown";
}

std::vector<std::string> VirtualMachine::arguments(const VmConfiguration& configuration) {
  requireAbsolute(configuration.kernel, "kernel");
  requireAbsolute(configuration.initrd, "initrd");
  if (configuration.consoleFd < 0) refuse("no console descriptor");
  if (configuration.processors == 0 || configuration.memoryBytes < 64ull * 1024 * 1024) {
    refuse("too few processors or too little memory");
  }
  // The initial RAM disk's descriptor follows the disks'.
  const std::string initrd = configuration.initrdFd < 0
                                 ? configuration.initrd
                                 : "/proc/self/fd/" + std::to_string(3 + configuration.disks.size());
  // The first two switches keep out QEMU's default devices and the user's configuration, so the
  // machine has what is listed here. With -no-reboot a guest that resets ends QEMU instead of
  // booting again.
  std::vector<std::string> args = {
      kQemuProgram, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
      "-nic", "none", "-accel", configuration.kvm ? "kvm" : "tcg",
      // Nothing is ever plugged into a running guest. Without hot-plugging
      // the firmware's tables describe no hot-plug slots, which the guest
      // kernel's ACPI interpreter otherwise walks one by one as it boots
      // (some 50 ms of every boot under emulation).
      "-global", "PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off",
      "-global", "PIIX4_PM.acpi-root-pci-hotplug=off",
      "-global", "PIIX4_PM.memory-hotplug-support=off"};
  if (!configuration.kvm) args.insert(args.end(), {"-cpu", std::string(kEmulatedProcessor)});
  // Memory is passed in whole MiB and any remainder is dropped: 100 MiB plus one byte becomes
  // "100M".
  args.insert(args.end(), {
      "-smp", std::to_string(configuration.processors),
      "-m", std::to_string(configuration.memoryBytes / (1024 * 1024)) + "M",
      "-kernel", configuration.kernel, "-initrd", initrd,
      "-append", configuration.commandLine});
  // 0, 1 and 2 are the standard streams, so disks begin at 3. start counts the same way over the
  // same list.
  int fd = 3;
  int index = 0;
  for (const VmDisk& disk : configuration.disks) {
    if (disk.fd < 0) refuse("disk without descriptor");
    requirePlain(disk.serial, "disk serial");
    if (disk.serial.size() > 20) refuse("disk serial longer than 20 bytes");
    const std::string set = std::to_string(index + 1);
    const std::string id = "disk" + std::to_string(index);
    // The second disk becomes fd=4 in set 2 with the id disk1, opened as /dev/fdset/2. cache=none
    // bypasses the host's page cache, and auto-read-only=off keeps QEMU from quietly falling back
    // to read-only access.
    args.insert(args.end(),
                {"-add-fd", "fd=" + std::to_string(fd) + ",set=" + set,
                 "-drive", std::string(isBlockDevice(disk.fd) ? "file.driver=host_device,file.filename="
                                                             : "file=") +
                               "/dev/fdset/" + set + ",format=raw,if=none,id=" + id +
                               ",cache=none,auto-read-only=off" +
                               // A host error (a full image file's ENOSPC) reaches the guest as an
                               // I/O error instead of pausing the machine for ever.
                               (disk.readOnly ? ",readonly=on" : "") + ",werror=report,rerror=report",
                 "-device", "virtio-blk-pci,drive=" + id + ",serial=" + disk.serial});
    ++fd;
    ++index;
  }
  // Shares count from 0 again; the "share" prefix keeps their ids apart from the disks'.
  index = 0;
  for (const VmShare& share : configuration.shares) {
    requirePlain(share.tag, "share tag");
    std::string path = share.path;
    bool readOnly = share.readOnly;
    if (!share.entries.empty()) {
      requireAbsolute(configuration.stagingFolder, "staging folder");
      // The tag becomes a folder name below the staging folder, so it must not lead elsewhere.
      if (share.tag.find('/') != std::string::npos || share.tag == "." || share.tag == "..") {
        refuse("a multi-directory share's tag must be one path component");
      }
      // Names are unique within one share; two shares may use the same name.
      std::set<std::string> names;
      for (const VmShareEntry& entry : share.entries) {
        // Commas are allowed here, unlike in tags, because entry names and folders never enter an
        // option: start passes them on in the PrivateFolderView.
        if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find('/') != std::string::npos || entry.name.find('\0') != std::string::npos ||
            !names.insert(entry.name).second) {
          refuse("a share entry's name must be one unique path component");
        }
        if (entry.path.empty() || entry.path.front() != '/' || entry.path.find('\0') != std::string::npos) {
          refuse("a share entry's folder must be an absolute path");
        }
      }
      // This folder exists only in QEMU's private namespace. With staging folder /run/stage and
      // tag "src", QEMU is given /run/stage/src.
      path = configuration.stagingFolder + "/" + share.tag;
      readOnly = true;
    }
    requireAbsolute(path, "share path");
    const std::string id = "share" + std::to_string(index++);
    // multidevs=remap keeps file identities distinct when one share spans several host file
    // systems, as bound folders can.
    args.insert(args.end(),
                {"-fsdev", "local,id=" + id + ",path=" + path +
                               ",security_model=none,multidevs=remap" +
                               (readOnly ? ",readonly=on" : ""),
                 "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + share.tag});
  }
  // The console uses QEMU's standard input and output, which start connects to consoleInputFd and
  // consoleFd. pvpanic reports a guest panic to QEMU, and the -action setting turns it into a
  // failing exit.
  args.insert(args.end(), {"-device", "virtio-rng-pci", "-device", "virtio-serial-pci",
                           "-chardev", "stdio,id=console,signal=off", "-device",
                           "virtconsole,chardev=console", "-device", "pvpanic", "-action",
                           "panic=exit-failure"});
  if (!configuration.monitorSocket.empty()) {
    requireAbsolute(configuration.monitorSocket, "monitor socket");
    // wait=off lets the guest boot without a monitor client connected.
    args.insert(args.end(), {"-qmp", "unix:" + configuration.monitorSocket + ",server=on,wait=off"});
  }
  return args;
}

ChildProcess VirtualMachine::start(const VmConfiguration& given) {
  // A copy, because initrdFd may be filled in below.
  VmConfiguration configuration = given;
  // Held until QEMU runs: the child has its own descriptor of it by then.
  std::optional<UniqueFd> unpacked;
  // A descriptor from the caller takes precedence. When nothing can be unpacked, initrdFd stays -1
  // and QEMU opens the file by its path.
  if (configuration.initrdFd < 0) unpacked = unpackedInitrd(configuration.initrd);
  if (unpacked) configuration.initrdFd = unpacked->get();
  SpawnRequest request;
  // Must follow the step above, since the options depend on whether initrdFd is set. Errors in the
  // record are thrown from here, before anything is spawned.
  request.arguments = arguments(configuration);
  request.environment = minimalEnvironment();
  request.descriptors.push_back({1, configuration.consoleFd});
  if (configuration.consoleInputFd >= 0) request.descriptors.push_back({0, configuration.consoleInputFd});
  if (configuration.diagnosticFd >= 0) request.descriptors.push_back({2, configuration.diagnosticFd});
  int fd = 3;
  // The order here is a contract with arguments: disks from 3 upwards, then the initial RAM disk.
  for (const VmDisk& disk : configuration.disks) request.descriptors.push_back({fd++, disk.fd});
  if (configuration.initrdFd >= 0) request.descriptors.push_back({fd++, configuration.initrdFd});
  request.killWhenParentDies = true;
  PrivateFolderView view{.stagingFolder = configuration.stagingFolder};
  for (const VmShare& share : configuration.shares) {
    for (const VmShareEntry& entry : share.entries) {
      // The relative path "tag/name" puts each host folder below the share folder that arguments
      // named.
      view.readOnlyFolders.emplace_back(share.tag + "/" + entry.name, entry.path);
    }
  }
  // Without multi-directory shares no private view is requested.
  if (!view.readOnlyFolders.empty()) request.privateFolders = std::move(view);
  try {
    return ChildProcess::spawn(kQemuProgram, request);
  } catch (const ProcessError& error) {
    throw VmError(VmErrorCode::start, error.what());
  }
}

namespace {

bool writeAllTo(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as failure; otherwise the loop could spin for ever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Inflates every gzip member of `in` into `out`; false for anything but
// whole members back to back, or more than the bound.
bool inflateMembers(int in, int out) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and so verify each
  // member's checksum.
  if (::inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  unsigned char input[65536];
  unsigned char output[262144];
  std::uint64_t written = 0;
  bool memberEnded = false;  // the last member ended with the input read so far
  bool sound = true;
  for (;;) {
    // Reads only once the buffer is used up: a member may end in the middle of it, with the next
    // one starting right behind.
    if (stream.avail_in == 0) {
      const ssize_t n = ::read(in, input, sizeof input);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sound = false;
        break;
      }
      if (n == 0) {
        // The end of the file is good only directly after a finished member, so an empty file and
        // a truncated member both fail.
        sound = memberEnded;
        break;
      }
      stream.next_in = input;
      stream.avail_in = static_cast<uInt>(n);
    }
    // Resets only when more input exists. Bytes after a member are therefore read as another gzip
    // header, and trailing junk makes inflate fail.
    if (memberEnded) {
      ::inflateReset(&stream);
      memberEnded = false;
    }
    stream.next_out = output;
    stream.avail_out = sizeof output;
    const int result = ::inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof output - stream.avail_out;
    written += produced;
    // The total is tested before the write, so the output never exceeds the bound, however far a
    // small file expands. Exactly 512 MiB still passes.
    if ((result != Z_OK && result != Z_STREAM_END) || written > kMaxUnpackedInitrdBytes ||
        !writeAllTo(out, output, produced)) {
      sound = false;
      break;
    }
    memberEnded = result == Z_STREAM_END;
  }
  ::inflateEnd(&stream);
  return sound;
}

}  // namespace

std::optional<UniqueFd> unpackedInitrd(const std::string& path) {
  const UniqueFd image(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char magic[2] = {};
  // pread leaves the file position at 0, where inflateMembers starts reading. The two bytes are
  // the gzip signature.
  if (!image.valid() || ::pread(image.get(), magic, sizeof magic, 0) != sizeof magic || magic[0] != 0x1f ||
      magic[1] != 0x8b) {
    return std::nullopt;
  }
  // Sealing must be allowed at creation, or F_ADD_SEALS below would fail.
  UniqueFd unpacked(::memfd_create("morve-initrd", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!unpacked.valid() || !inflateMembers(image.get(), unpacked.get())) return std::nullopt;
  char archive[6] = {};
  if (::pread(unpacked.get(), archive, sizeof archive, 0) != sizeof archive) return std::nullopt;
  const std::string_view kind(archive, sizeof archive);
  // Both are cpio signatures of the newc layout; 070702 is the variant with checksums.
  if (kind != "070701" && kind != "070702") return std::nullopt;
  // Comes after the last write, because the seals forbid any more. F_SEAL_SEAL fixes the set of
  // seals itself.
  if (::fcntl(unpacked.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::nullopt;
  }
  return unpacked;
}

// Builds the smallest possible machine: one page of memory holding a hlt, and one processor
// pointed at it. Any step that fails leads to false, as does an exit for a reason other than the
// halt.
bool VirtualMachine::kvmRunsAGuest() {
  const UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (!kvm.valid() || ::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) != KVM_API_VERSION) return false;
  const UniqueFd machine(::ioctl(kvm.get(), KVM_CREATE_VM, 0));
  if (!machine.valid()) return false;
  void* memory = ::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  static_cast<unsigned char*>(memory)[0] = 0xf4;  // hlt
  bool halted = false;
  kvm_userspace_memory_region region{};
  // The page sits at guest address 0x1000. With a code segment base of 0 and rip at 0x1000, the
  // first instruction fetched is the page's first byte.
  region.guest_phys_addr = 0x1000;
  region.memory_size = 0x1000;
  region.userspace_addr = reinterpret_cast<std::uint64_t>(memory);
  if (::ioctl(machine.get(), KVM_SET_USER_MEMORY_REGION, &region) == 0) {
    const UniqueFd cpu(::ioctl(machine.get(), KVM_CREATE_VCPU, 0));
    // KVM wants this size asked of /dev/kvm itself, not of the machine or the processor.
    const int runSize = ::ioctl(kvm.get(), KVM_GET_VCPU_MMAP_SIZE, 0);
    if (cpu.valid() && runSize > 0) {
      // The mapping shares the kvm_run record with the kernel; the exit reason is read from it
      // after KVM_RUN.
      void* run = ::mmap(nullptr, static_cast<std::size_t>(runSize), PROT_READ | PROT_WRITE, MAP_SHARED, cpu.get(), 0);
      if (run != MAP_FAILED) {
        kvm_sregs special{};
        kvm_regs registers{};
        registers.rip = 0x1000;
        // Bit 1 of the flags register is reserved and must be set.
        registers.rflags = 0x2;
        // Read first so that only the code segment changes and the other special registers keep
        // their reset values.
        if (::ioctl(cpu.get(), KVM_GET_SREGS, &special) == 0) {
          special.cs.base = 0;
          special.cs.selector = 0;
          if (::ioctl(cpu.get(), KVM_SET_SREGS, &special) == 0 && ::ioctl(cpu.get(), KVM_SET_REGS, &registers) == 0 &&
              ::ioctl(cpu.get(), KVM_RUN, 0) == 0) {
            // No in-kernel interrupt controller was created, so the hlt returns to this process
            // instead of waiting in the kernel for an interrupt.
            halted = static_cast<kvm_run*>(run)->exit_reason == KVM_EXIT_HLT;
          }
        }
        ::munmap(run, static_cast<std::size_t>(runSize));
      }
    }
  }
  ::munmap(memory, 0x1000);
  return halted;
}

namespace {

// How long a killed QEMU may take to be reaped.
constexpr std::chrono::milliseconds kReapGrace{30'000};
// A guest that never stops writing still lets the wait look at its deadline
// and the stop request between two slices.
constexpr std::size_t kDrainSlices = 16;

}  // namespace

BoundedMachineRun::BoundedMachineRun(VmConfiguration configuration) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw VmError(VmErrorCode::start);
  console_ = UniqueFd(ends[0]);
  // Closed when the constructor returns. QEMU then holds the write end, and its exit gives the
  // reader an end of file; a copy left open here would make the final drain in wait block for
  // ever.
  const UniqueFd writeEnd(ends[1]);
  configuration.consoleFd = writeEnd.get();
  machine_.emplace(VirtualMachine::start(configuration));
}

// A machine still running goes with its owner, killed and reaped.
BoundedMachineRun::~BoundedMachineRun() = default;

void BoundedMachineRun::take(const char* bytes, std::size_t length, const Limits& limits, Outcome& outcome) {
  // A chunk that does not fit is dropped whole, and overflow then refuses later ones too, so the
  // console kept is an unbroken beginning. With a cap of 10 and 8 bytes held, 4 more leave it at
  // 8. Dropped bytes are not passed through either.
  if (outcome.overflow || outcome.console.size() + length > limits.maxConsoleBytes) {
    outcome.overflow = true;
    return;
  }
  outcome.console.insert(outcome.console.end(), bytes, bytes + length);
  std::size_t written = 0;
  while (limits.passThroughFd >= 0 && written < length) {
    const ssize_t n = ::write(limits.passThroughFd, bytes + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a reader that stopped reading does not stop the run
    written += static_cast<std::size_t>(n);
  }
}

void BoundedMachineRun::drain(bool toEnd, const Limits& limits, Outcome& outcome) {
  char buffer[65536];
  // While the machine runs, one call reads at most 16 slices of 64 KiB, 1 MiB in all. With toEnd
  // it reads to the end of the pipe.
  for (std::size_t slices = 0; toEnd || slices < kDrainSlices; ++slices) {
    if (!toEnd) {
      pollfd readable{console_.get(), POLLIN, 0};
      // A zero timeout only asks whether something is there, so the read below does not block a
      // running wait.
      if (::poll(&readable, 1, 0) <= 0) return;
    }
    const ssize_t n = ::read(console_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    take(buffer, static_cast<std::size_t>(n), limits, outcome);
  }
}

BoundedMachineRun::Outcome BoundedMachineRun::wait(const Limits& limits) {
  Outcome outcome;
  // The machine is gone after the first wait; a second call gets the default outcome, End::failed
  // with an empty console.
  if (!machine_) return outcome;
  const std::uint64_t deadline = uptimeMilliseconds() + limits.deadlineMilliseconds;
  bool stopRequested = false;
  while (!machine_->status() && uptimeMilliseconds() < deadline) {
    if (limits.stopRequested && limits.stopRequested()) {
      stopRequested = true;
      break;
    }
    pollfd watched[2] = {{console_.get(), POLLIN, 0}, {machine_->pidfd(), POLLIN, 0}};
    // The poll sleeps for the time left but at most 50 ms, so a silent guest does not delay the
    // stop request or the deadline: 20 ms left gives 20, ten seconds left gives 50.
    const std::uint64_t now = uptimeMilliseconds();
    ::poll(watched, 2, static_cast<int>(std::min<std::uint64_t>(deadline > now ? deadline - now : 0, 50)));
    if (watched[0].revents != 0) drain(false, limits, outcome);
    if (watched[1].revents != 0) machine_->poll();
  }
  // Asks the machine's state, not why the loop ended: one that exited just before the deadline is
  // reported by its own status. Otherwise it is killed, given time to be reaped and released
  // before the answer, and the console holds what was read until then.
  if (!machine_->status()) {
    machine_->signal(SIGKILL);
    machine_->waitFor(kReapGrace);
    machine_.reset();
    outcome.end = stopRequested ? End::stopped : End::timedOut;
    return outcome;
  }
  // Reading to the end is possible now because QEMU has exited; this collects what was still in
  // the pipe.
  drain(true, limits, outcome);
  // The status belongs to machine_, so it is read before the reset.
  outcome.end = machine_->status()->succeeded() ? End::poweredOff : End::failed;
  machine_.reset();
  return outcome;
}

bool consoleHoldsLine(ByteView console, std::string_view wanted) {
  const std::string_view text(reinterpret_cast<const char*>(console.data()), console.size());
  for (std::string_view line : splitLines(text)) {
    // One carriage return is removed: "READY\r\n" matches "READY", while "x READY" does not.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return true;
  }
  return false;
}

bool machineAccelerationWanted() {
  const char* forced = std::getenv("MORVE_CARRIER_ACCEL");
  // Only the exact value "tcg" decides anything; with any other value, or none, the probe runs,
  // anew on each call.
  if (forced != nullptr && std::string_view(forced) == "tcg") return false;
  return VirtualMachine::kvmRunsAGuest();
}

}  // namespace morve

