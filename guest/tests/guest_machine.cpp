/*
 * Builds operation folders on disk, boots guest images over a sparse target file and inspects that
 * target from the host. An Operation writes a payload tree and a matching manifest. prepareMachine
 * turns that operation and an image into a VM configuration, and bootMachine runs it until exit or
 * timeout and gathers the console text into a Boot. The read-back and corruption helpers attach
 * the same image through a loop device, so they belong after the VM has stopped. Descriptors and
 * loop devices are held by objects whose lifetime must cover their use.
 */
#include "guest/tests/guest_machine.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/rendezvous/rendezvous_registry.h"
#include "core/model/pinned_digests.h"
#include "guest/program/disk.h"
#include "guest/program/manifest.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"
#include "platform/testing/test_limit.h"
#include "platform/uuid.h"
#include "platform/vm.h"

namespace morve::guest::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Creates missing parents and replaces earlier content. The mode is set explicitly after writing,
// so the process umask does not affect the result.
void writeFile(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Command {
  // Stays -1 when the pipe could not be opened; run also gives -1 for a command that did not exit
  // normally.
  int status = -1;
  std::string output;
};

Command run(const std::string& command) {
  Command result;
  // The string goes through the shell, so callers quote paths. Standard error is folded into the
  // output, which lets a failure message reach the exception text.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The shell takes everything between single quotes literally, spaces included; the path itself
// must hold no single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A loop device over the image's one partition, detached when it goes.
class PartitionLoop {
 public:
  PartitionLoop(const fs::path& image, std::uint64_t imageBytes, bool readOnly) {
    // The partition's length is computed from the image size, not read from the partition table,
    // so the caller must pass the size the image was partitioned for.
    const std::uint64_t blocks = partitionBlocks(imageBytes).value();
    const Command attached =
        run(std::string("losetup ") + (readOnly ? "-r " : "") + "-o " +
            std::to_string(kPartitionOffsetBytes) + " --sizelimit " +
            std::to_string(blocks * kBlockBytes) + " -f --show " + quoted(image));
    // Throwing here leaves no device to detach: the destructor does not run for an object whose
    // constructor failed.
    if (attached.status != 0) throw std::runtime_error("losetup: " + attached.output);
    // losetup --show prints the chosen device and a line feed; only the name before it is kept,
    // since it is pasted into later commands.
    device_ = attached.output.substr(0, attached.output.find('\n'));
  }
  // Any mount of the device must be gone by now. The result is ignored because a destructor has no
  // way to report it.
  ~PartitionLoop() { run("losetup -d " + device_); }
  // A copy would detach the same device a second time.
  PartitionLoop(const PartitionLoop&) = delete;
  PartitionLoop& operator=(const PartitionLoop&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

}  // namespace

fs::path imagesFolder() {
#ifdef MORVE_GUEST_IMAGES
  return MORVE_GUEST_IMAGES;
#else
  return {};
#endif
}

// Checks run in order and the first unmet need is returned as the reason. prepareMachine does not
// repeat them, so ask here before booting.
std::optional<std::string> bootUnavailable() {
  if (::geteuid() != 0) return "guest boots need root (loop devices for the host's read-back)";
  if (::access(kQemuProgram, X_OK) != 0) return "qemu-system-x86 is not installed";
  if (imagesFolder().empty() || !fs::exists(imagesFolder() / "SHA256SUMS")) {
    return "the guest images were not built (MORVE_GUEST=OFF)";
  }
  if (::access("/sbin/losetup", X_OK) != 0 && ::access("/usr/sbin/losetup", X_OK) != 0) {
    return "losetup is not installed";
  }
  return std::nullopt;
}

Operation::Operation(const std::map<std::string, std::string>& files, bool ext3, int schema,
                     const std::map<std::string, std::uint64_t>& holes, const std::string& operation)
    : files_(files), operation_(operation.empty() ? Uuid::random().lowercase() : operation), ext3_(ext3) {
  // The map's byte order puts a folder before its contents, as "DCP" sorts before "DCP/a", and it
  // also fixes the order of the manifest's entries.
  std::map<std::string, bool> entries;  // path -> directory
  std::vector<std::string> paths;
  for (const auto& [path, content] : files_) paths.push_back(path);
  for (const auto& [path, size] : holes) paths.push_back(path);
  // For "DCP/sub/a.mxf" this records the file, then "DCP" and "DCP/sub" as directories. A path
  // without a slash has no root folder, and the shareNames.at lookup below throws for it.
  for (const std::string& path : paths) {
    entries[path] = false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      entries[path.substr(0, slash)] = true;
    }
  }
  // The payload share exports the roots in byte order as dcp_0000, dcp_0001, ...
  std::map<std::string, std::string> shareNames;
  for (const auto& [path, directory] : entries) {
    if (directory && path.find('/') == std::string::npos) {
      // The right side of the assignment is evaluated first, so the size is the count before this
      // root is inserted: the first root gets 0, the second 1.
      shareNames[path] = shareRootName(shareNames.size());
    }
  }
  Json list = Json::array();
  std::uint64_t fileCount = 0, directoryCount = 0, totalBytes = 0;
  for (const auto& [path, directory] : entries) {
    const std::string root = path.substr(0, path.find('/'));
    // Only the root is renamed: "DCP/sub/a.mxf" is stored as "dcp_0000/sub/a.mxf" under the
    // payload folder, while the manifest keeps the original path.
    const fs::path shared = payload() / (shareNames.at(root) + path.substr(root.size()));
    Json entry = {{"path", path}, {"type", directory ? "directory" : "regular_file"}};
    if (directory) {
      fs::create_directories(shared);
      entry["size_bytes"] = 0;
      entry["sha256"] = nullptr;
      ++directoryCount;
    } else if (const auto hole = holes.find(path); hole != holes.end()) {
      writeFile(shared, "", fs::perms(0644));
      // Extending an empty file makes it read as zeros without writing them, so a huge size costs
      // almost no disk space.
      fs::resize_file(shared, hole->second);
      entry["size_bytes"] = hole->second;
      entry["sha256"] = nullptr;
      ++fileCount;
      totalBytes += hole->second;
    } else {
      const std::string& content = files_.at(path);
      writeFile(shared, content, fs::perms(0644));
      entry["size_bytes"] = content.size();
      entry["sha256"] = schema == 4 ? Json(nullptr) : Json(sha256Hex(asBytes(content)));
      ++fileCount;
      totalBytes += content.size();
    }
    list.push_back(entry);
  }
  Json sourceRoots = Json::array();
  for (const auto& [root, shareName] : shareNames) sourceRoots.push_back({{"destination_root", root}});
  Json manifest = {
      {"schema_version", schema},
      {"state", schema == 4 ? "METADATA_READY" : "FROZEN"},
      {"kind", "direct_reference_manifest"},
      {"operation_uuid", operation_},
      {"delivery_profile",
       {{"id", ext3 ? "org.qel.dcp-morve.direct.mbr-ext3"
                    : "org.qel.dcp-morve.direct.mbr-ext2-single-media"},
        {"canonical_sha256", ext3 ? kExt3DeliveryProfileDigest : kExt2DeliveryProfileDigest}}},
      {"included",
       {{"entries", list},
        {"file_count", fileCount},
        {"directory_count", directoryCount},
        {"total_payload_bytes", totalBytes}}},
      {"source_roots", sourceRoots}};
  // A stand-in digest: the parsers compare it with the binding, they do not
  // recompute it.
  manifestDigest_ = sha256Hex(asBytes(manifest.dump()));
  // Added only after hashing, as a digest cannot cover itself. The hash also leaves out the line
  // feed appended below.
  manifest["manifest_sha256"] = manifestDigest_;
  manifestBytes_ = manifest.dump() + "\n";
  fs::create_directories(control());
  fs::permissions(control(), fs::perms::owner_all);
  writeFile(control() / "REFERENCE_MANIFEST.json", manifestBytes_, fs::perms(0644));
}

// Drops the old digest before hashing, so the new one covers the same form as in the constructor.
// Call it before publishWriterDigests, which embeds the digest current at that moment.
void Operation::copyFromSourceDisk(const std::string& accessJson) {
  Json manifest = Json::parse(manifestBytes_);
  manifest.erase("manifest_sha256");
  // Invalid access text throws here, before any member or the file on disk has changed.
  manifest["generator"] = {{"name", "morve-guest-test"}, {"source_access", Json::parse(accessJson)}};
  manifestDigest_ = sha256Hex(asBytes(manifest.dump()));
  manifest["manifest_sha256"] = manifestDigest_;
  manifestBytes_ = manifest.dump() + "\n";
  writeFile(control() / "REFERENCE_MANIFEST.json", manifestBytes_, fs::perms(0644));
}

// The operation text must parse as a UUID here, although the constructor stores a caller's text
// without checking it.
void Operation::publishWriterDigests(const std::map<std::string, std::string>& hashes) const {
  writeFile(control() / V2CarrierRendezvousRegistry::writerDigestsName,
            V2CarrierRendezvousRegistry::writerDigestsDocument(*Uuid::parse(operation_), manifestDigest_, hashes),
            fs::perms(0644));
}

// Takes the first 12 hex digits without hyphens: "0a1b2c3d-4e5f-4071-..." gives
// "ALPHA_0a1b2c3d4e5f".
std::string Operation::serial() const {
  std::string digits;
  for (const char c : operation_) {
    if (c != '-') digits.push_back(c);
  }
  return "ALPHA_" + digits.substr(0, 12);
}

// This is the feature profile, chosen by the same flag as the manifest's delivery profile but with
// an ID and digest of its own.
std::string Operation::profileID() const {
  return std::string(ext3_ ? kProfile7FeatureID : kProfileExt2SingleMediaID);
}

std::string Operation::profileDigest() const {
  return std::string(ext3_ ? kProfile7FeatureDigest : kProfileExt2SingleMediaDigest);
}

void Operation::requestCancel() const {
  writeFile(control() / "CANCEL", operation_ + "\n" + serial() + "\n", fs::perms(0644));
}

void Operation::setLabel(const std::string& label) const {
  if (label.empty()) {
    // Removing a file that does not exist is not an error, so clearing a label that was never set
    // is fine.
    fs::remove(control() / "VOLUME_LABEL_HEX");
    return;
  }
  // Hex keeps arbitrary label bytes on one text line: "AB" is stored as "4142".
  writeFile(control() / "VOLUME_LABEL_HEX", lowerHex(asBytes(label)) + "\n", fs::perms(0644));
}

fs::path makeImage(const fs::path& folder, std::uint64_t bytes) {
  const fs::path image = folder / "target.img";
  { std::ofstream create(image); }
  // Opening the stream has already emptied any earlier image of this fixed name, so the whole
  // length reads as zeros.
  fs::resize_file(image, bytes);
  return image;
}

namespace {

struct Machine {
  // The part between "initrd-" and ".cpio"; it also names the console and diagnostics files.
  std::string initrd;
  std::string mode;  // "write", "verify" or empty for the probe
};

}  // namespace

PreparedMachine prepareMachine(const std::string& role, const std::string& mode, const Operation* operation,
                               const fs::path& image, const BootOptions& options) {
  const fs::path images = imagesFolder();
  const std::uint64_t imageBytes = fs::file_size(image);
  PreparedMachine machine;
  VmConfiguration& configuration = machine.configuration;
  configuration.kernel = (images / "vmlinuz").string();
  configuration.initrd = (images / ("initrd-" + role + ".cpio")).string();
  configuration.commandLine = std::string(kGuestKernelParameters);
  std::string serial = "PROBE_TARGET";
  // Without an operation the disk keeps the probe serial, and no morve parameters or shares are
  // added, whatever the mode. With an operation but an empty mode, only the serial changes.
  if (operation != nullptr) {
    serial = operation->serial();
    if (!mode.empty()) {
      configuration.commandLine +=
          " morve.target_serial=" + serial +
          " morve.target_bytes=" + std::to_string(options.announcedBytes ? options.announcedBytes : imageBytes) +
          " morve.target_blocksize=512 morve.mode=" + mode;
      configuration.shares = {{"morve_payload", operation->payload().string(), true},
                              {"morve_control", operation->control().string(), true}};
    }
  }
  if (!options.extraCommandLine.empty()) configuration.commandLine += " " + options.extraCommandLine;
  // Direct I/O as the carrier's uncached disk; the image is on a file
  // system that supports it in the test folders.
  const bool readOnly = mode != "write";
  // Every mode but "write" gets a read-only descriptor, the probe's empty one included, so the
  // kernel itself refuses writes to the image.
  const int access = readOnly ? O_RDONLY : O_RDWR;
  machine.disk = UniqueFd(::open(image.c_str(), access | O_CLOEXEC | O_DIRECT));
  // Some file systems reject O_DIRECT at open; the image is then opened through the page cache.
  if (!machine.disk.valid()) machine.disk = UniqueFd(::open(image.c_str(), access | O_CLOEXEC));
  // The configuration borrows the raw descriptor number while PreparedMachine keeps it open.
  configuration.disks = {{machine.disk.get(), readOnly, serial}};
  if (!options.sourceDisk.empty()) {
    machine.source = UniqueFd(::open(options.sourceDisk.c_str(), O_RDONLY | O_CLOEXEC));
    configuration.disks.push_back({machine.source.get(), true, "EXT_SOURCE_RO"});
  }
  configuration.kvm = options.kvm;
  return machine;
}

namespace {

Boot bootMachine(const Machine& machine, const Operation* operation, const fs::path& image,
                 const BootOptions& options, const std::function<void(const std::string&)>& watch) {
  PreparedMachine prepared = prepareMachine(machine.initrd, machine.mode, operation, image, options);
  VmConfiguration& configuration = prepared.configuration;
  // Both files sit beside the image and are truncated at each boot, so a second boot of the same
  // initrd over that image replaces the first one's output.
  const fs::path consoleFile = image.parent_path() / (machine.initrd + ".console");
  const fs::path diagnosticFile = image.parent_path() / (machine.initrd + ".qemu");
  UniqueFd console(::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd diagnostic(::open(diagnosticFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  configuration.consoleFd = console.get();
  configuration.diagnosticFd = diagnostic.get();

  ChildProcess vm = VirtualMachine::start(configuration);
  std::optional<ExitStatus> status;
  const std::chrono::milliseconds limit = morve::testing::withinTestLimit<std::chrono::milliseconds>(options.timeout);
  if (watch) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Waits in steps of 100 ms and calls watch in between on this same thread, so a slow callback
    // delays noticing the exit. Output from the final step reaches the transcript but not the
    // callback.
    while (!status && std::chrono::steady_clock::now() < deadline) {
      status = vm.waitFor(std::chrono::milliseconds(100));
      if (!status) watch(readFile(consoleFile));
    }
  } else {
    status = vm.waitFor(limit);
  }
  Boot result;
  if (!status) {
    vm.stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
    // Marks a timeout; it cannot be mistaken for an exit code, which is never negative.
    result.exitStatus = -1;
  } else {
    // An end other than a normal exit is shifted by 128, as shells do for signals: a value of 9
    // becomes 137.
    result.exitStatus = status->kind == ExitStatus::Kind::exited ? status->value : 128 + status->value;
  }
  result.transcript = readFile(consoleFile);
  result.diagnostics = readFile(diagnosticFile);
  // A failed or timed-out boot gets no terminal line, so its transcript stays distinguishable from
  // a completed one. The probe has no mode and never gets one.
  if (result.exitStatus == 0 && !machine.mode.empty()) {
    result.transcript += "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + machine.mode + "\n";
  }
  return result;
}

}  // namespace

// The probe's empty mode means it boots without shares even when an operation is given.
Boot boot(Role role, const Operation* operation, const fs::path& image, const BootOptions& options) {
  const char* roleName = role == Role::writer ? "writer" : role == Role::verifier ? "verifier" : "probe";
  const std::string mode = role == Role::writer ? "write" : role == Role::verifier ? "verify" : "";
  return bootMachine({roleName, mode}, operation, image, options, {});
}

Boot bootRole(const std::string& role, const std::string& mode, const Operation& operation, const fs::path& image,
              const BootOptions& options, const std::function<void(const std::string&)>& watch) {
  return bootMachine({role, mode}, &operation, image, options, watch);
}

HostReadBack readBackOnHost(const fs::path& image, std::uint64_t imageBytes) {
  HostReadBack result;
  // Declared before the mount folder, so it is destroyed after it, and a failed mount still
  // detaches the device.
  const PartitionLoop loop(image, imageBytes, true);
  // -f forces a full check even if the file system is marked clean, and -n answers no to every
  // repair. A bad status is returned to the caller, not thrown.
  const Command check = run("e2fsck -fn " + loop.device());
  result.fsckStatus = check.status;
  result.fsckOutput = check.output;
  morve::testing::TemporaryFolder mountPoint("morve-guest-mount");
  // The ext4 driver also mounts ext2 and ext3. With noload the journal is not replayed, which
  // would need writes to this read-only device.
  if (::mount(loop.device().c_str(), mountPoint.string().c_str(), "ext4", MS_RDONLY, "noload") != 0) {
    throw std::runtime_error("read-only mount of the written partition failed");
  }
  for (const auto& entry : fs::recursive_directory_iterator(mountPoint.path())) {
    // Folders are walked but not recorded, so an empty one leaves no trace in the result.
    if (entry.is_regular_file()) {
      // Keys are relative to the mount point, such as "DCP/a.mxf", and so compare directly with
      // manifest paths.
      result.sha256[fs::relative(entry.path(), mountPoint.path()).string()] =
          sha256Hex(asBytes(readFile(entry.path())));
    }
  }
  ::umount(mountPoint.string().c_str());
  return result;
}

void corruptFileOnHost(const fs::path& image, std::uint64_t imageBytes, const std::string& path) {
  const PartitionLoop loop(image, imageBytes, false);
  morve::testing::TemporaryFolder mountPoint("morve-guest-mount");
  if (::mount(loop.device().c_str(), mountPoint.string().c_str(), "ext4", 0, nullptr) != 0) {
    throw std::runtime_error("read-write mount of the written partition failed");
  }
  {
    // Opening for both reading and writing neither truncates nor creates the file, so nine bytes
    // change in place and a longer file keeps its size. The enclosing block closes it before the
    // unmount, which would otherwise fail as busy.
    std::fstream file(mountPoint.path() / path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << "CORRUPTED";
  }
  ::umount(mountPoint.string().c_str());
}

}  // namespace morve::guest::testing
