// The whole road of a MORV, as a user meets it, for the end-to-end tests and
// the MORV benchmark: the product installed below a fresh system root, its
// daemon started from there as root, image files attached as loop devices
// and presented as USB sticks (the root's described device tree), a
// generated SMPTE DCP, and Marnock run as an ordinary user in a login
// session with the disk group; afterwards each target is proven on the host
// with `e2fsck -fn` and a byte-for-byte read-back of the DCP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing/temporary_folder.h"

namespace morve::e2e {

namespace fs = std::filesystem;

// The ordinary user Marnock and the runtime clients run as, and its login uid.
inline constexpr uid_t kSessionUser = 65534;
inline constexpr uid_t kSessionLogin = 4245;

// Why the road cannot run on this machine with the build in `buildFolder`
// (not root, no QEMU, the product or its guest images or carriers not
// built, a host tool missing); nothing when it can.
std::optional<std::string> roadUnavailable(const fs::path& buildFolder);

// The product of `buildFolder` installed (`cmake --install`) below a fresh
// root-owned system root in TMPDIR.
class InstalledRoot {
 public:
  InstalledRoot(const fs::path& buildFolder, const std::string& cmake = "cmake");
  const fs::path& path() const { return folder_.path(); }
  fs::path app() const;
  fs::path marnock() const;
  fs::path runtimeClient() const;
  fs::path daemon() const;
  // A fresh folder below the root that the session user owns.
  fs::path userFolder(const std::string& name) const;
  // A fresh folder below the root that everyone may read.
  fs::path sharedFolder(const std::string& name) const;
  // The environment every program of the product runs with here.
  std::vector<std::string> environment() const;

 private:
  testing::TemporaryFolder folder_;
};

// Whether the installed product carries the append phases' guest images
// (they are built only where the append guest can be).
bool appendImagesInstalled(const InstalledRoot& root);

// Quenlow started from the root as root with "--xpc-service", writing to
// `logName` in the root; stopped (SIGTERM) on destruction. Throws, with its
// log, when it does not come up. Started again on a root whose daemon was
// killed, it comes up on the same state (the killed one's socket left
// behind is not taken for it).
class RunningDaemon {
 public:
  explicit RunningDaemon(const InstalledRoot& root, const std::string& logName = "quenlow.log");
  ~RunningDaemon();
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;
  bool running();
  std::string log() const;
  // SIGTERM and wait; the exit as describe() writes it.
  std::string stop();
  // SIGKILL, as a crash: nothing of the daemon's own ending runs. The exit
  // as describe() writes it.
  std::string kill();

 private:
  fs::path log_;
  std::unique_ptr<ChildProcess> process_;
};

// The daemon's state folder `folder` on a small file system of its own
// (a 4 MiB tmpfs), unmounted on destruction; a daemon started after it
// keeps its state there.
class SmallStateDisk {
 public:
  explicit SmallStateDisk(const fs::path& folder);
  ~SmallStateDisk();
  SmallStateDisk(const SmallStateDisk&) = delete;
  SmallStateDisk& operator=(const SmallStateDisk&) = delete;

  // Whatever is left of the file system goes to one file.
  void fill() const;
  // The room comes back.
  void free() const;

 private:
  fs::path filler() const { return folder_ / "filler"; }
  fs::path folder_;
};

// `count` sparse image files of `bytes` each, attached as loop devices and
// presented inside the root as the USB sticks "sdb", "sdc", ...; detached
// on destruction.
class ImageSticks {
 public:
  ImageSticks(const InstalledRoot& root, std::size_t count, std::uint64_t bytes);
  ~ImageSticks();
  ImageSticks(const ImageSticks&) = delete;
  ImageSticks& operator=(const ImageSticks&) = delete;

  std::size_t size() const { return images_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const fs::path& image(std::size_t index) const { return images_[index]; }
  const std::string& loopDevice(std::size_t index) const { return loops_[index]; }
  // The stick is pulled out: its description goes and its loop device is
  // cut off its image (every later read or write fails) and detached; the
  // image keeps what the drive held, to be proven or plugged in again.
  void pull(std::size_t index);
  // The stick is plugged in again (at once, or after a pull): the same
  // image, attached as another loop device (a new device number and disk
  // sequence number), described again on its own port under its own name.
  // A pulled stick's image first takes back what the cut device wrote past
  // its end (see foldBackStrays).
  void replug(std::size_t index);
  // True when nothing holds the stick's loop device open any more (an
  // exclusive open succeeds); pulled sticks count as released.
  bool released(std::size_t index) const { return holders(index).empty(); }
  // Changes one byte of the file at `path` (relative to the file system's
  // root, "/" separated) on the stick, in the file's first block, through
  // the stick's own loop device, as a fault of the drive would: nothing of
  // the product sees it happen. Throws when the file cannot be found.
  void changeFileByte(const std::string& path) const { changeFileByte(0, path); }
  void changeFileByte(std::size_t index, const std::string& path) const;
  // Every process descriptor that leads to the stick's loop device, as
  // "<pid> (<command>) fd <n>".
  std::vector<std::string> holders(std::size_t index) const;
  // The holders once none is left, or those still there after `patience`:
  // a failed return is reported while the daemon's cleanup, retried every
  // second, may still be closing a vanished stick. The patience only bounds
  // how long a stick that stays held is waited for, so it is generous: a
  // busy machine's cleanup is never taken for a leak.
  std::vector<std::string> holdersAfter(std::size_t index,
                                        std::chrono::seconds patience = std::chrono::seconds(240)) const;

 private:
  fs::path root_;
  fs::path folder_;
  std::vector<fs::path> images_;
  std::vector<std::string> loops_;
  std::vector<std::string> names_;
  std::vector<bool> pulled_;
  std::uint64_t bytes_ = 0;
};

// A write the loop device took just as it was cut off (ImageSticks::pull)
// can still run after its window moved past the image's end: the kernel
// checks a request against the device's old size, and its worker takes the
// window as the request runs. The device acknowledged that write, so it
// belongs where the drive held it: every stretch of data past `bytes` goes
// back to its place within them, and the image is cut back to `bytes`. Only
// for an image whose cut device nobody holds any more.
void foldBackStrays(const fs::path& image, std::uint64_t bytes);

// A generated SMPTE DCP in a folder everyone may read.
fs::path generateDcp(const fs::path& folder, const std::string& title, std::uint64_t pictureBytes,
                     std::uint64_t soundBytes, const std::string& trackNamePrefix = "");

// The largest file below `folder` (a DCP's picture track).
fs::path largestFile(const fs::path& folder);

// One byte in the middle of `file` changed in place, as another program
// writing into the source would.
void changeOneByte(const fs::path& file);

struct MarnockJob {
  fs::path source;
  // The USB stick whose DCP folders are the source (--source-stick), read
  // through the source reader, in place of the folder `source`.
  std::string sourceStick;
  bool checkOnly = false;
  std::vector<std::string> targets;
  std::string mode = "Serial";
  std::string filesystem = "ext3";
  std::string label = "MORVE_E2E";
  // Marnock's work folder (owned by the session user).
  fs::path work;
  std::chrono::seconds timeout{600};
  // Logs in afresh for this run: a login session of its own, which ends
  // with the run, as a user who logged out and in again. Without it every
  // run shares this process's one login session.
  bool freshLogin = false;
  // Settings ("NAME=value") in the user's environment for this run, such as
  // MORVE_GUEST_SILENCE_SECONDS, which Marnock passes on to its runtime
  // clients and they to their carriers.
  std::vector<std::string> settings;
};

struct MarnockLine {
  // Since Marnock started.
  double seconds = 0;
  std::string text;
  // The program that printed it (to interrupt it, as a user would).
  pid_t program = 0;
};

struct MarnockRun {
  int status = -1;
  std::vector<MarnockLine> lines;
  // What each runtime client wrote (its job folder's "client.log").
  std::string clientLogs;
  // The lines, then the clients' logs.
  std::string output() const;
  // When the first line holding `text` came, or nothing.
  std::optional<double> when(const std::string& text) const;
};

// Runs Marnock of the installed product as the session user (with the
// disk group as a supplementary group) in the user's login session (this
// process logs in once, with kSessionLogin; every run shares the session);
// every line of its output is passed to `onLine` as it comes.
MarnockRun runMarnock(const InstalledRoot& root, const MarnockJob& job,
                      const std::function<void(const MarnockLine&)>& onLine = {});

// Runs `arguments` (the program first) as the session user, like
// runMarnock, in `folder`, its environment given `settings` ("NAME=value")
// as well; stopped at `timeout`.
MarnockRun runSessionProgram(const InstalledRoot& root, std::vector<std::string> arguments, const fs::path& folder,
                             std::chrono::seconds timeout,
                             const std::function<void(const MarnockLine&)>& onLine = {},
                             const std::vector<std::string>& settings = {});

// The pid of the runtime client of `slot` in Marnock's work folder `work`
// (the one started for <work>/operation-*/job<slot>/), or nothing.
std::optional<pid_t> runtimeClientOf(const fs::path& work, int slot);

// The processes below `ancestor` (children, their children, ...) whose
// command name begins with `command`, such as "qemu-system".
std::vector<pid_t> descendantsOf(pid_t ancestor, const std::string& command);

// Runs the installed runtime client (Corvath) with `arguments` as the session
// user in the user's login session, as the application runs its service
// commands ("--observe-operation-service", ...): its status and output.
struct ClientRun {
  int status = -1;
  std::string output;
};
ClientRun runRuntimeClient(const InstalledRoot& root, const std::vector<std::string>& arguments,
                           std::chrono::seconds timeout = std::chrono::seconds(120));

// The file system the product wrote on `image` (one partition behind a
// master boot record) passes `e2fsck -fn` and holds the DCP folder `source`
// byte for byte, under its own name. Empty when so, else what is wrong.
std::string checkTarget(const fs::path& image, const fs::path& source);

// The bytes of every regular file on the file system of the image's one
// partition (mounted read-only for it): what a writer had put there; nothing
// when it holds no file system that mounts.
std::optional<std::uint64_t> bytesOnTarget(const fs::path& image);

// The bytes on that file system that equal the DCP's at `source`: for each
// regular file, the length of its start that is byte for byte the source
// file's of the same path beneath the DCP's folder (a copy cut short holds a
// file's start); nothing when it holds no file system that mounts (a
// journal left to replay is not replayed).
std::optional<std::uint64_t> identicalBytesOnTarget(const fs::path& image, const fs::path& source);

// The bytes of the regular files beneath the append stages (top-level
// ".morve-append-" folders) on that file system, mounted as
// identicalBytesOnTarget() mounts it.
std::optional<std::uint64_t> stagedBytesOnTarget(const fs::path& image);

// Runs a host program as root; its status and combined output.
struct HostRun {
  int status = -1;
  std::string output;
};
HostRun runHost(const std::vector<std::string>& arguments, std::chrono::seconds timeout = std::chrono::seconds(300));

// ---------------------------------------------------------------------------
// The append road: a stick that already holds a DCP, the read inspector
// Sabrette's inspection of it and Marnock's append mode.

// The stick `index` of `sticks` made a drive that holds the entries of the
// folder `contents` (a DCP folder in it): one master boot record partition
// laid out as the product lays out a drive (from 1 MiB to the last MiB
// boundary leaving at least 1 MiB) with `filesystem` (ext2 or ext3, 4 KiB
// blocks, 128-byte inodes, one per 16 KiB, nothing reserved) made by
// `mke2fs -d` over the whole partition (or its first `fileSystemBytes`: a
// nearly full drive), written through the stick's loop device, and the
// partition described in the root's device tree.
void writeStickHolding(const InstalledRoot& root, const ImageSticks& sticks, std::size_t index,
                       const fs::path& contents, const std::string& filesystem, std::uint64_t fileSystemBytes = 0);

// The stick `index` of `sticks` plugged in again (ImageSticks::replug) and,
// as the kernel reads a plugged-in disk's partition table, the partition its
// image's master boot record names described in the root's device tree.
void replugStick(const InstalledRoot& root, ImageSticks& sticks, std::size_t index);

// Sabrette's inspection of the stick `target` for appending the DCP `dcp`,
// run as the session user in the user's login session as Marnock's caller
// runs it: its request (the drive as observed now, the DCP's reference
// manifest) in `folder`, its standard output saved to `<folder>/report`
// (the session user's), which is Marnock's --inspection.
struct InspectionRun {
  int status = -1;
  std::string output;
  std::string errors;
  fs::path report;
};
InspectionRun inspectStick(const InstalledRoot& root, const std::string& target, const fs::path& dcp,
                           const std::string& filesystem, const fs::path& folder,
                           std::chrono::seconds timeout = std::chrono::seconds(1800));

struct AppendJob {
  fs::path source;
  std::string target;
  // Sabrette's report; empty: Marnock runs the inspection itself.
  fs::path inspection;
  std::string filesystem = "ext3";
  // Marnock's work folder (owned by the session user).
  fs::path work;
  bool checkOnly = false;
  std::chrono::seconds timeout{3600};
  std::vector<std::string> settings;
  // Logs in afresh for this run, as MarnockJob's freshLogin.
  bool freshLogin = false;
  // The sentences a person reads in place of the machine lines (no
  // "--machine").
  bool personForm = false;
  // Started as the user starts an append: through the entry launcher Wembry
  // in the application's helper folder, which starts Marnock's append mode
  // with its own fixed environment (the settings do not reach it).
  bool fromEntryLauncher = false;
};

// Runs `Marnock append` of the installed product (or Wembry, which starts
// it) as the session user in the user's login session, like runMarnock; the
// client logs are those of its job folder (<work>/append-<operation>/client.log).
MarnockRun runMarnockAppend(const InstalledRoot& root, const AppendJob& job,
                            const std::function<void(const MarnockLine&)>& onLine = {});

// Every entry of the file system on `image` (one partition behind a master
// boot record), mounted read-only on the host, in path order, one line each:
// "<path> <type> inode=<n> size=<n> mtime=<s>.<ns> sha256=<hex or ->".
// Throws std::runtime_error when it cannot be mounted.
std::vector<std::string> entriesOn(const fs::path& image);

// The SHA-256 of the whole file `path`.
std::string fileDigest(const fs::path& path);

}  // namespace morve::e2e
