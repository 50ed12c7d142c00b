#include "platform/vm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace morve {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw VmError(VmErrorCode::configuration, why);
}

// QEMU's option syntax splits at commas: a value holding one would change
// what the option says.
void requirePlain(const std::string& value, const char* what) {
  if (value.empty() || value.find(',') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    refuse(std::string(what) + " must be non-empty and hold no comma");
  }
}

void requireAbsolute(const std::string& path, const char* what) {
  requirePlain(path, what);
  if (path.front() != '/') refuse(std::string(what) + " must be an absolute path");
}

// QEMU's plain file driver refuses a disk node: a block device goes through
// its host-device driver, over the same descriptor.
bool isBlockDevice(int fd) {
  struct stat status {};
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
  std::vector<std::string> args = {
      kQemuProgram, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
      "-nic", "none", "-accel", configuration.kvm ? "kvm" : "tcg",
      "-smp", std::to_string(configuration.processors),
      "-m", std::to_string(configuration.memoryBytes / (1024 * 1024)) + "M",
      "-kernel", configuration.kernel, "-initrd", configuration.initrd,
      "-append", configuration.commandLine};
  int fd = 3;
  int index = 0;
  for (const VmDisk& disk : configuration.disks) {
    if (disk.fd < 0) refuse("disk without descriptor");
    requirePlain(disk.serial, "disk serial");
    if (disk.serial.size() > 20) refuse("disk serial longer than 20 bytes");
    const std::string set = std::to_string(index + 1);
    const std::string id = "disk" + std::to_string(index);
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
  index = 0;
  for (const VmShare& share : configuration.shares) {
    requirePlain(share.tag, "share tag");
    std::string path = share.path;
    bool readOnly = share.readOnly;
    if (!share.entries.empty()) {
      requireAbsolute(configuration.stagingFolder, "staging folder");
      if (share.tag.find('/') != std::string::npos || share.tag == "." || share.tag == "..") {
        refuse("a multi-directory share's tag must be one path component");
      }
      std::set<std::string> names;
      for (const VmShareEntry& entry : share.entries) {
        if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find('/') != std::string::npos || entry.name.find('\0') != std::string::npos ||
            !names.insert(entry.name).second) {
          refuse("a share entry's name must be one unique path component");
        }
        if (entry.path.empty() || entry.path.front() != '/' || entry.path.find('\0') != std::string::npos) {
          refuse("a share entry's folder must be an absolute path");
        }
      }
      path = configuration.stagingFolder + "/" + share.tag;
      readOnly = true;
    }
    requireAbsolute(path, "share path");
    const std::string id = "share" + std::to_string(index++);
    args.insert(args.end(),
                {"-fsdev", "local,id=" + id + ",path=" + path +
                               ",security_model=none,multidevs=remap" +
                               (readOnly ? ",readonly=on" : ""),
                 "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + share.tag});
  }
  args.insert(args.end(), {"-device", "virtio-rng-pci", "-device", "virtio-serial-pci",
                           "-chardev", "stdio,id=console,signal=off", "-device",
                           "virtconsole,chardev=console", "-device", "pvpanic", "-action",
                           "panic=exit-failure"});
  return args;
}

ChildProcess VirtualMachine::start(const VmConfiguration& configuration) {
  SpawnRequest request;
  request.arguments = arguments(configuration);
  request.environment = minimalEnvironment();
  request.descriptors.push_back({1, configuration.consoleFd});
  if (configuration.diagnosticFd >= 0) request.descriptors.push_back({2, configuration.diagnosticFd});
  int fd = 3;
  for (const VmDisk& disk : configuration.disks) request.descriptors.push_back({fd++, disk.fd});
  request.killWhenParentDies = true;
  PrivateFolderView view{.stagingFolder = configuration.stagingFolder};
  for (const VmShare& share : configuration.shares) {
    for (const VmShareEntry& entry : share.entries) {
      view.readOnlyFolders.emplace_back(share.tag + "/" + entry.name, entry.path);
    }
  }
  if (!view.readOnlyFolders.empty()) request.privateFolders = std::move(view);
  try {
    return ChildProcess::spawn(kQemuProgram, request);
  } catch (const ProcessError& error) {
    throw VmError(VmErrorCode::start, error.what());
  }
}

bool VirtualMachine::kvmPresent() {
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace morve
