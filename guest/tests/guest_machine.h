// Test support: boots the reference guest images under QEMU the way a
// carrier does (kernel command line, target serial, payload and control
// shares, console), over an image-file target, and returns the transcript
// with the carrier's terminal line added after a clean stop. Also builds the
// small payloads and reference manifests the guest runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guest_console.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace morve::guest::testing {

// Where the build put the images; empty when they were not built.
std::filesystem::path imagesFolder();

// Why guest boots cannot run here, or nothing when they can.
std::optional<std::string> bootUnavailable();

// A payload of DCP folders and the operation's control folder.
class Operation {
 public:
  // `files` maps "root/relative/path" to content; folders are implied.
  // Schema 2 manifests carry every file's digest, schema 4 none.
  // `holes` maps further paths to sizes: sparse files of zeros, listed
  // without a digest (use them with schema 4).
  // `operation` (lower-case UUID text) names the operation; a fresh one
  // when empty.
  Operation(const std::map<std::string, std::string>& files, bool ext3, int schema = 2,
            const std::map<std::string, std::uint64_t>& holes = {}, const std::string& operation = "");

  std::string operation() const { return operation_; }
  std::string serial() const;
  std::string manifestDigest() const { return manifestDigest_; }
  std::string profileID() const;
  std::string profileDigest() const;
  const std::string& manifestBytes() const { return manifestBytes_; }
  const std::map<std::string, std::string>& files() const { return files_; }
  std::filesystem::path payload() const { return root_ / "payload"; }
  std::filesystem::path control() const { return root_ / "control"; }
  std::filesystem::path folder() const { return root_.path(); }

  // Writes the cancel token the broker publishes.
  void requestCancel() const;
  // Publishes the writer's digests (the broker's copy hashes) where the
  // broker does: "WRITER_DIGESTS.json" in the control folder.
  void publishWriterDigests(const std::map<std::string, std::string>& hashes) const;
  // The volume label the control folder names (raw bytes; empty removes it).
  void setLabel(const std::string& label) const;
  // Gives the manifest a copy access (`access` as the "generator"'s
  // "source_access") and seals it again: the writer then copies from the
  // lent source disk, not from the payload share.
  void copyFromSourceDisk(const std::string& accessJson);

 private:
  morve::testing::TemporaryFolder root_{"morve-guest"};
  std::map<std::string, std::string> files_;
  std::string operation_;
  std::string manifestBytes_;
  std::string manifestDigest_;
  bool ext3_;
};

struct Boot {
  int exitStatus = -1;
  std::string transcript;  // console bytes, and the terminal line after a clean stop
  std::string diagnostics; // QEMU's own messages
};

enum class Role { writer, verifier, probe };

// A sparse image file of `bytes`.
std::filesystem::path makeImage(const std::filesystem::path& folder, std::uint64_t bytes);

struct BootOptions {
  std::uint64_t announcedBytes = 0;  // the size the command line states; the image's when 0
  std::string extraCommandLine;      // appended to the carrier's parameters
  bool kvm = false;
  // An image attached read-only as the lent source disk ("EXT_SOURCE_RO").
  std::filesystem::path sourceDisk;
  // Only a guard against a machine that never stops: a guest under software
  // emulation on a busy machine may take many times its usual minute.
  std::chrono::seconds timeout{1200};
};

// The machine a boot of the initial RAM disk "initrd-<role>.cpio" over
// `image` starts (console and diagnostics not yet set), with the disk
// descriptors it names, which must outlive the machine. `mode` is "write"
// (the image lent read-write), "verify", or empty for the probe (no shares).
struct PreparedMachine {
  VmConfiguration configuration;
  UniqueFd disk;
  UniqueFd source;
};
PreparedMachine prepareMachine(const std::string& role, const std::string& mode, const Operation* operation,
                               const std::filesystem::path& image, const BootOptions& options = {});

// Boots `role` over `image`.
Boot boot(Role role, const Operation* operation, const std::filesystem::path& image,
          const BootOptions& options = {});

// Boots the initial RAM disk "initrd-<role>.cpio" over `image` with the
// operation's shares, as a carrier of `mode` ("write" or "verify", which
// also lends the image read-only) would. `watch`, when given, is called
// with the console so far about every tenth of a second while the machine
// runs.
Boot bootRole(const std::string& role, const std::string& mode, const Operation& operation,
              const std::filesystem::path& image, const BootOptions& options = {},
              const std::function<void(const std::string&)>& watch = {});

// The written file system's partition checked and read back on the host:
// e2fsck -fn's exit status and the SHA-256 of each file (mounted read-only
// through a loop device at the partition's offset).
struct HostReadBack {
  int fsckStatus = -1;
  std::string fsckOutput;
  std::map<std::string, std::string> sha256;
};
HostReadBack readBackOnHost(const std::filesystem::path& image, std::uint64_t imageBytes);

// Overwrites the first bytes of `path` (relative to the file system root)
// on the written image, through a read-write loop mount.
void corruptFileOnHost(const std::filesystem::path& image, std::uint64_t imageBytes,
                       const std::string& path);

}  // namespace morve::guest::testing
