/*
 * Runs the installed product end to end on one Linux machine. InstalledRoot installs it into a
 * folder of its own and supplies the paths and environment that the daemon and the session
 * programs share; ImageSticks presents image files as USB sticks through loop devices. Host tools
 * run as root through runHost, while the product's user programs go through runAsSessionUser,
 * which gives up root and times each output line. After a run the image files are attached again
 * read-only and compared with the source, so the proof does not rest on what the product reports.
 * Nearly all of it needs root, which roadUnavailable checks beforehand.
 */
#include "e2e/morv_road.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/native/testing/usb_stand_in.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/testing/test_limit.h"
#include "platform/unique_fd.h"
#include "scripts/demo-program/dcp_generator.h"

namespace morve::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The bundle paths are joined through relative_path(), because joining a folder with an absolute
// path would drop the folder and point at the host's own root.
const fs::path kAppBundle = MORVE_E2E_APP_BUNDLE;
const fs::path kRuntimeBundle = MORVE_E2E_RUNTIME_BUNDLE;

// Picks out the few variables that should reach the product's programs; those not set are left out
// rather than passed on as empty.
std::vector<std::string> passedSettings() {
  std::vector<std::string> settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MORVE_LOG_DEBUG"}) {
    if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
  }
  return settings;
}

// Looks in the same four folders in which runHost searches for a bare name, so a tool found here
// is found there as well.
bool onPath(const std::string& program) {
  for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads up to the end of the stream instead of asking for the size first, which also works for
// files under /proc that report a size of 0. A file that cannot be opened gives an empty string.
std::string fileText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Sets folders to 0755 and everything else beneath to 0644, so the session user can enter and read
// but not write. Files lose their execute bits, so this suits data and not programs.
void openToEveryone(const fs::path& folder) {
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const bool directory = entry.is_directory();
    fs::permissions(entry.path(), directory ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec
                                            : fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  }
}

// Each byte is widened before it is shifted, as a byte of 0x80 or more shifted by 24 would not fit
// a signed int. The bytes 00 08 00 00 give 0x800, or 2048.
std::uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Gives an empty string when the file cannot be read. The scans of /proc rely on this, as a
// process may end between being listed and being looked at.
std::string firstLineOf(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// Returns the first reason why the tests cannot run here, or nothing when they can. It looks at
// the build folder's product, so it can be asked before an InstalledRoot is made.
std::optional<std::string> roadUnavailable(const fs::path& buildFolder) {
  if (::geteuid() != 0) return "the daemon, loop devices and login sessions need root";
  for (const char* tool : {"qemu-system-x86_64", "losetup", "e2fsck", "mount", "diff"}) {
    if (!onPath(tool)) return std::string(tool) + " is not installed";
  }
  const fs::path product = buildFolder / "product";
  const fs::path guest = product / kRuntimeBundle.relative_path() / "Contents/Resources/guest";
  for (const char* image : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio"}) {
    if (!fs::exists(guest / image)) return "the reference guest images are not built (" + (guest / image).string() + ")";
  }
  for (const char* carrier : {"Falvane", "Drisk"}) {
    if (!fs::exists(product / kRuntimeBundle.relative_path() / "Contents/Library/Helpers" / carrier)) {
      return std::string("the carrier ") + carrier + " is not built";
    }
  }
  if (!fs::exists(product / kAppBundle.relative_path() / "Contents/Helpers/Marnock")) return "Marnock is not built";
  // The session programs run with this group, and runAsSessionUser throws without it.
  struct group* disks = ::getgrnam("disk");
  if (disks == nullptr) return "this machine has no disk group";
  return std::nullopt;
}

// Runs a tool with a small fixed environment and collects standard output and standard error
// together in one text. The status is the exit code, or -1 when the tool ended by a signal or
// could not be waited for.
HostRun runHost(const std::vector<std::string>& arguments, std::chrono::seconds timeout) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  UniqueFd readEnd(pipe[0]);
  UniqueFd writeEnd(pipe[1]);
  std::string program = arguments.front();
  // The first executable match wins; a name found in none of the folders is passed on as it is.
  if (program.find('/') == std::string::npos) {
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      if (::access((folder + program).c_str(), X_OK) == 0) {
        program = folder + program;
        break;
      }
    }
  }
  ChildProcess child = ChildProcess::spawn(
      program, {.arguments = arguments,
                .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"},
                .descriptors = {{1, writeEnd.get()}, {2, writeEnd.get()}}});
  // The parent's copy must go, or the pipe would never report its end and each run would last
  // until the deadline.
  writeEnd.reset();
  HostRun run;
  const auto deadline = Clock::now() + testing::withinTestLimit(timeout);
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd watched{readEnd.get(), POLLIN, 0};
    // Waking at least every 200 ms lets the deadline be noticed while the tool prints nothing.
    const int ready = ::poll(&watched, 1, 200);
    if (ready > 0) {
      const ssize_t count = ::read(readEnd.get(), buffer.data(), buffer.size());
      // Zero means that every holder of the write end has closed it, including processes the tool
      // itself started.
      if (count <= 0) break;
      run.output.append(buffer.data(), static_cast<std::size_t>(count));
    }
    if (Clock::now() > deadline) {
      ::kill(child.pid(), SIGKILL);
      run.output += "\n(timed out)";
      break;
    }
  }
  // The pipe can close a little before the process ends, so its status is still waited for.
  const std::optional<ExitStatus> status = child.waitFor(std::chrono::seconds(30));
  run.status = status && status->kind == ExitStatus::Kind::exited ? status->value : -1;
  return run;
}

// ---------------------------------------------------------------------------
// The installed product

InstalledRoot::InstalledRoot(const fs::path& buildFolder, const std::string& cmake) : folder_("morve-e2e-root") {
  // The session user is not the owner and has to pass through this folder to reach the installed
  // programs.
  fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The install step sees only these two variables; environment() later hands the same
  // MORVE_SYSROOT to the installed programs.
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + path().string()};
  ChildProcess install = ChildProcess::spawn(
      cmake, {.arguments = {cmake, "--install", buildFolder.string()}, .environment = environment});
  const std::optional<ExitStatus> status =
      install.waitFor(testing::withinTestLimit(std::chrono::milliseconds(300'000)));
  if (!status || !status->succeeded()) throw std::runtime_error("cmake --install into " + path().string() + " failed");
  for (const char* folder : {"var/lib", "run"}) fs::create_directories(path() / folder);
  fs::create_directories(path() / "tmp");
  // Mode 01777, as for a system's /tmp: everyone may create files there, but the sticky bit keeps
  // users from removing each other's.
  fs::permissions(path() / "tmp", fs::perms::all | fs::perms::sticky_bit);
}

fs::path InstalledRoot::app() const { return path() / kAppBundle.relative_path(); }
fs::path InstalledRoot::marnock() const { return app() / "Contents/Helpers/Marnock"; }
fs::path InstalledRoot::runtimeClient() const {
  return path() / kRuntimeBundle.relative_path() / "Contents/MacOS/Corvath";
}
fs::path InstalledRoot::daemon() const {
  return path() / kRuntimeBundle.relative_path() / "Contents/Library/PrivilegedHelperTools/Quenlow";
}

// Makes a folder that belongs to the session user alone, with the same number used for user and
// group. Asking again for the same name is harmless, as an existing folder is kept with its
// contents.
fs::path InstalledRoot::userFolder(const std::string& name) const {
  const fs::path folder = path() / "tmp" / name;
  fs::create_directories(folder);
  if (::chown(folder.c_str(), kSessionUser, kSessionUser) != 0) throw std::runtime_error("chown " + folder.string());
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

// Opens the whole shared tree on each call, not just the new folder. Files put there after the
// call keep the permissions they were created with.
fs::path InstalledRoot::sharedFolder(const std::string& name) const {
  const fs::path folder = path() / "shared" / name;
  fs::create_directories(folder);
  openToEveryone(path() / "shared");
  return folder;
}

// The complete environment for a product program: nothing else from the test process is added,
// apart from the settings picked by passedSettings.
std::vector<std::string> InstalledRoot::environment() const {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "MORVE_SYSROOT=" + path().string()};
  const std::vector<std::string> settings = passedSettings();
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

// ---------------------------------------------------------------------------
// The daemon

namespace {

// Which socket file is at `socket` (its inode and change time, as a new
// file may get a removed one's inode), or nothing.
std::optional<std::array<std::int64_t, 3>> socketFile(const fs::path& socket) {
  struct stat status {};
  if (::lstat(socket.c_str(), &status) != 0) return std::nullopt;
  return std::array<std::int64_t, 3>{static_cast<std::int64_t>(status.st_ino), status.st_ctim.tv_sec,
                                     status.st_ctim.tv_nsec};
}

}  // namespace

RunningDaemon::RunningDaemon(const InstalledRoot& root, const std::string& logName) : log_(root.path() / logName) {
  // A killed daemon's socket stays behind; the new one replaces it.
  const fs::path socket = root.path() / "run/morve/Quenlow.Slot3.SourceXPC";
  // Must be taken before the daemon starts. Taken afterwards, it could already be the new daemon's
  // socket, which would then be held for the old one until the wait ran out.
  const auto stale = socketFile(socket);
  // Emptied for each start, so a reused log name shows the latest daemon only. The descriptor
  // closes with the constructor, while the daemon keeps its own copies on 1 and 2.
  const UniqueFd log(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) throw std::runtime_error("cannot open " + log_.string());
  const std::string program = root.daemon().string();
  process_ = std::make_unique<ChildProcess>(ChildProcess::spawn(
      program, {.arguments = {program, "--xpc-service"},
                .environment = root.environment(),
                .descriptors = {{1, log.get()}, {2, log.get()}}}));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const auto up = [&] {
    const auto file = socketFile(socket);
    return file && file != stale;
  };
  // Ends when a new socket appears, when the daemon exits, or after 30 seconds, so an early crash
  // is reported at once.
  while (!up() && !process_->poll() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A daemon that made its socket and then ended also counts as a failure. The local descriptor
  // hides the member function of the same name, hence this->.
  if (!up() || process_->status()) throw std::runtime_error("the daemon did not come up:\n" + this->log());
}

// An exception leaving a destructor would end the whole test program.
RunningDaemon::~RunningDaemon() {
  try {
    stop();
  } catch (...) {
  }
}

bool RunningDaemon::running() { return process_ && !process_->poll(); }

std::string RunningDaemon::log() const { return fileText(log_); }

// Asks with SIGTERM and allows 20 seconds before SIGKILL. The result describes how the daemon
// really ended, so a test can tell an orderly exit from a forced one; once it is stopped, further
// calls just return "stopped".
std::string RunningDaemon::stop() {
  if (!process_) return "stopped";
  if (!process_->poll()) process_->signal(SIGTERM);
  std::optional<ExitStatus> status = process_->waitFor(std::chrono::seconds(20));
  if (!status) {
    process_->signal(SIGKILL);
    status = process_->waitFor(std::chrono::seconds(5));
  }
  process_.reset();
  return status ? describe(*status) : "not reaped";
}

// Ends the daemon without giving it a chance to clean up. Its socket may remain, which the
// constructor of the next RunningDaemon allows for.
std::string RunningDaemon::kill() {
  if (!process_) return "stopped";
  if (!process_->poll()) process_->signal(SIGKILL);
  const std::optional<ExitStatus> status = process_->waitFor(std::chrono::seconds(30));
  process_.reset();
  return status ? describe(*status) : "not reaped";
}

// ---------------------------------------------------------------------------
// Image files as USB sticks

ImageSticks::ImageSticks(const InstalledRoot& root, std::size_t count, std::uint64_t bytes)
    : root_(root.path()), bytes_(bytes) {
  // A folder of its own: images of an earlier set may still be attached.
  for (int n = 1; fs::exists(folder_ = root_ / ("images-" + std::to_string(n))); ++n) {
  }
  fs::create_directories(folder_);
  try {
    for (std::size_t n = 0; n < count; ++n) {
      const fs::path image = folder_ / ("target-" + std::to_string(n + 1) + ".img");
      // The file is created empty and then stretched, so it is sparse and takes up space only
      // where something is written.
      std::ofstream(image).close();
      fs::resize_file(image, bytes);
      images_.push_back(image);
      // Direct I/O, as a real stick has no host page cache in front of it:
      // a buffered loop device gathers the whole write in memory and pays
      // for it at the next flush of anything on the image's file system.
      const HostRun attached =
          runHost({"losetup", "--find", "--show", "--sector-size", "512", "--direct-io=on", image.string()});
      // losetup prints the device name on a line of its own. Since errors arrive in the same text,
      // the prefix is checked as well as the status.
      std::string loop = attached.output.substr(0, attached.output.find('\n'));
      if (attached.status != 0 || !loop.starts_with("/dev/loop")) {
        throw std::runtime_error("losetup could not attach " + image.string() + ": " + attached.output);
      }
      // Recorded only once the device is attached, so the cleanup below detaches exactly the
      // devices this constructor made. The vectors share one index per stick.
      loops_.push_back(loop);
      pulled_.push_back(false);
    }
    for (const auto& stick : testing::describeUsbSticks(root_, loops_)) names_.push_back(stick.name);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the devices have to be
    // detached here.
    for (const std::string& loop : loops_) runHost({"losetup", "--detach", loop});
    throw;
  }
}

// Skips pulled sticks, because their old device name may belong to another image by now. Errors
// while removing the folder go into a code and are not thrown.
ImageSticks::~ImageSticks() {
  for (std::size_t n = 0; n < loops_.size(); ++n) {
    if (!pulled_[n]) runHost({"losetup", "--detach", loops_[n]});
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// Mounts a 4 MiB memory file system over the folder, so a test can run it full without filling the
// host's disk. The folder must exist, and only root can enter it afterwards.
SmallStateDisk::SmallStateDisk(const fs::path& folder) : folder_(folder) {
  const HostRun mounted =
      runHost({"mount", "-t", "tmpfs", "-o", "size=4m,mode=0700,uid=0,gid=0", "morve-state", folder_.string()});
  if (mounted.status != 0) throw std::runtime_error("cannot mount the state disk: " + mounted.output);
}

// The lazy form takes the mount out of the tree even while a process still has a file open on it.
SmallStateDisk::~SmallStateDisk() { runHost({"umount", "-l", folder_.string()}); }

// Without a count, dd writes until no space is left and then fails. That failure is the aim, so
// the status is not looked at.
void SmallStateDisk::fill() const { runHost({"dd", "if=/dev/zero", "of=" + filler().string(), "bs=4096"}); }

void SmallStateDisk::free() const { fs::remove(filler()); }

// Takes the stick out of the described tree first and then pulls the loop device beneath it. The
// mark is set last, so a step that throws leaves the stick listed as attached and the destructor
// still detaches it.
void ImageSticks::pull(std::size_t index) {
  testing::unplugUsbStick(root_, names_.at(index));
  testing::pullLoopDevice(loops_.at(index), images_.at(index));
  pulled_[index] = true;
}

// Brings data lying past the intended size back to the start of the image and then cuts the image
// to size. With a size of 2 GiB, data at 2 GiB + 4096 moves to offset 4096. An image that has not
// grown is left untouched.
void foldBackStrays(const fs::path& image, std::uint64_t bytes) {
  if (fs::file_size(image) <= bytes) return;
  const UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) throw std::runtime_error("cannot open " + image.string());
  std::vector<char> buffer(1 << 20);
  for (off_t at = static_cast<off_t>(bytes);;) {
    // SEEK_DATA and SEEK_HOLE step over the unwritten stretches. Copying those would put zeros
    // over good data near the start. The seek fails once no data follows, which ends the loop.
    const off_t data = ::lseek(file.get(), at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(file.get(), data, SEEK_HOLE);
    for (off_t from = data; from < hole;) {
      const auto size = static_cast<std::size_t>(std::min<off_t>(hole - from, static_cast<off_t>(buffer.size())));
      const off_t to = from - static_cast<off_t>(bytes);
      if (to < 0 || ::pread(file.get(), buffer.data(), size, from) != static_cast<ssize_t>(size) ||
          ::pwrite(file.get(), buffer.data(), size, to) != static_cast<ssize_t>(size)) {
        throw std::runtime_error("cannot fold back what was written past the end of " + image.string());
      }
      from += static_cast<off_t>(size);
    }
    at = hole;
  }
  // Comes after all the copying, as the cut removes the place the data was copied from.
  if (::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0 || ::fsync(file.get()) != 0) {
    throw std::runtime_error("cannot cut " + image.string() + " back to its size");
  }
}

void ImageSticks::replug(std::size_t index) {
  // Done before attaching, because losetup takes the device's size from the file as it is at that
  // moment.
  if (pulled_[index] && released(index)) foldBackStrays(images_.at(index), bytes_);
  // Attached while the old device still is, so that it gets another number.
  const HostRun attached = runHost(
      {"losetup", "--find", "--show", "--sector-size", "512", "--direct-io=on", images_.at(index).string()});
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  if (attached.status != 0 || !loop.starts_with("/dev/loop")) {
    throw std::runtime_error("losetup could not attach " + images_.at(index).string() + ": " + attached.output);
  }
  testing::unplugUsbStick(root_, names_.at(index));
  // A pulled stick's device is detached already, and its name may be another image's by now.
  if (!pulled_[index]) runHost({"losetup", "--detach", loops_.at(index)});
  // From here on the index stands for the new device, and clearing the mark makes the destructor
  // detach it again.
  loops_[index] = loop;
  pulled_[index] = false;
  testing::plugUsbStick(root_, loop, index);
}

// Changes one byte of a file's contents beneath the file system, so the file's size and times stay
// as they were. It finds the disk block holding the start of the file and inverts the byte at
// offset 100 in it; the path is relative to the partition's root.
void ImageSticks::changeFileByte(std::size_t index, const std::string& path) const {
  const std::string& loop = loops_.at(index);
  // What the writer's machine left in the loop device's cache goes to its
  // image first, so that the file system's map below is the written one.
  runHost({"blockdev", "--flushbufs", loop});
  std::array<unsigned char, 512> record{};
  {
    const UniqueFd disk(::open(loop.c_str(), O_RDONLY | O_CLOEXEC));
    if (!disk || ::pread(disk.get(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
      throw std::runtime_error("cannot read the master boot record of " + loop);
    }
  }
  // The first entry of the partition table begins at byte 446, with its start sector 8 bytes in
  // and its length 12 bytes in. Both count sectors of 512 bytes.
  const std::uint64_t start = littleEndian32(&record[446 + 8]) * 512ULL;
  const std::uint64_t length = littleEndian32(&record[446 + 12]) * 512ULL;
  // A boot record ends in the bytes 55 aa. Checking them and both numbers keeps a blank stick from
  // being treated as partitioned.
  if (record[510] != 0x55 || record[511] != 0xaa || start == 0 || length == 0) {
    throw std::runtime_error("no partition on " + loop);
  }
  // A second, read-only loop device over the first shows the partition alone, so debugfs finds the
  // file system at offset 0.
  const HostRun attached = runHost({"losetup", "--find", "--show", "--read-only", "--offset", std::to_string(start),
                                    "--sizelimit", std::to_string(length), loop});
  const std::string partition = attached.output.substr(0, attached.output.find('\n'));
  if (attached.status != 0 || !partition.starts_with("/dev/loop")) throw std::runtime_error("losetup: " + attached.output);
  const HostRun mapped = runHost({"debugfs", "-R", "bmap \"/" + path + "\" 0", partition});
  // Detached before the result is judged, so a failed lookup leaves no device behind.
  runHost({"losetup", "--detach", partition});
  // debugfs names itself on standard error; the block is the last line.
  std::istringstream lines(mapped.output);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  // The whole line must be a number, so an error message does not pass as a block. Zero is refused
  // because a file's data is never in block 0.
  const auto block = parseStrictDecimal(last, std::numeric_limits<std::uint64_t>::max());
  if (mapped.status != 0 || !block || *block == 0) throw std::runtime_error("debugfs bmap " + path + ": " + mapped.output);
  // The product's file systems have 4 KiB blocks.
  const std::uint64_t offset = start + *block * 4096 + 100;
  const UniqueFd disk(::open(loop.c_str(), O_RDWR | O_CLOEXEC));
  unsigned char byte = 0;
  if (!disk || ::pread(disk.get(), &byte, 1, static_cast<off_t>(offset)) != 1) throw std::runtime_error("read " + loop);
  // Inverting every bit gives a different value whatever was there, and doing it a second time
  // restores the old one.
  byte ^= 0xff;
  // The sync carries the change out of the loop device's cache, so programs that read the device
  // or the image afterwards see it.
  if (::pwrite(disk.get(), &byte, 1, static_cast<off_t>(offset)) != 1 || ::fsync(disk.get()) != 0) {
    throw std::runtime_error("write " + loop);
  }
}

// Lists the open descriptors on a stick's loop device, with process and command, so a failed test
// can say who still holds the drive. Programs that have the image file itself open are not
// counted.
std::vector<std::string> ImageSticks::holders(std::size_t index) const {
  struct stat device {};
  // A missing device is expected after a pull. For a stick still plugged in, a line of text is
  // returned instead, so that the failure is not mistaken for a drive nobody holds.
  if (::stat(loops_.at(index).c_str(), &device) != 0) {
    if (pulled_[index]) return {};
    return {"(the loop device cannot be looked at)"};
  }
  if (pulled_[index]) {
    // Once a pulled stick's loop device is gone, the kernel may give its
    // number to another image (another run on this machine): its holders
    // are then no holders of this stick.
    const std::string backing =
        firstLineOf(fs::path("/sys/block") / fs::path(loops_.at(index)).filename() / "loop" / "backing_file");
    if (backing != images_.at(index).string()) return {};
  }
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    // Only the folders named by a number are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdsError;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdsError)) {
      struct stat status {};
      // Follows the link to the object that is open; it fails when the descriptor was closed in
      // the meantime.
      if (::stat(fd.path().c_str(), &status) != 0) continue;
      // Device numbers are compared and not paths, so a descriptor opened through another node for
      // the same device is found too.
      if (S_ISBLK(status.st_mode) && status.st_rdev == device.st_rdev) {
        found.push_back(pid + " (" + firstLineOf(process.path() / "comm") + ") fd " + fd.path().filename().string());
      }
    }
  }
  return found;
}

bool appendImagesInstalled(const InstalledRoot& root) {
  return fs::exists(root.app() / "Contents/Resources/Append/initrd-append-inspector.cpio.gz");
}

// Looks at least once and then every 200 ms until nobody holds the stick or the patience runs out.
// An empty result means it was let go; otherwise the last list seen is returned.
std::vector<std::string> ImageSticks::holdersAfter(std::size_t index, std::chrono::seconds patience) const {
  const auto deadline = Clock::now() + testing::withinTestLimit(patience);
  std::vector<std::string> found = holders(index);
  while (!found.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    found = holders(index);
  }
  return found;
}

// Returns an empty path when there is no regular file. Among files of equal size the first one met
// stays.
fs::path largestFile(const fs::path& folder) {
  fs::path largest;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && (largest.empty() || entry.file_size() > fs::file_size(largest))) largest = entry.path();
  }
  return largest;
}

// Changes the byte in the middle and keeps the size: a file of 10 bytes is changed at offset 5.
// The mask is not zero, so the value always differs. The file must not be empty.
void changeOneByte(const fs::path& file) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto middle = static_cast<std::streamoff>(fs::file_size(file) / 2);
  stream.seekg(middle);
  const char byte = static_cast<char>(stream.get());
  // Reading moved the position on by one, and a stream needs a seek between reading and writing
  // anyway.
  stream.seekp(middle);
  stream.put(static_cast<char>(byte ^ 0x5A));
}

fs::path generateDcp(const fs::path& folder, const std::string& title, std::uint64_t pictureBytes,
                     std::uint64_t soundBytes, const std::string& trackNamePrefix) {
  const demo::GeneratedDcp dcp = demo::generateSmpteDcp(folder, title, pictureBytes, soundBytes, trackNamePrefix);
  // Opens the parent folder and all beneath it, since the files were created by root and the
  // session user has to read them.
  openToEveryone(folder.parent_path());
  return dcp.folder;
}

// ---------------------------------------------------------------------------
// Marnock as the session user

std::string MarnockRun::output() const {
  // The timed lines come first and the client logs last, so text from the logs may have been
  // written before lines that stand above it.
  std::string text;
  for (const MarnockLine& line : lines) text += line.text + "\n";
  return text + clientLogs;
}

// The time of the first line that contains the text, counted in seconds from the program's start.
// Client logs are not searched, as their lines carry no time.
std::optional<double> MarnockRun::when(const std::string& text) const {
  for (const MarnockLine& line : lines) {
    if (line.text.find(text) != std::string::npos) return line.seconds;
  }
  return std::nullopt;
}

namespace {

// The user's one login session: this process logs in once, and every
// program it starts as the session user inherits the session, as a
// desktop user's programs share theirs (the broker tells a batch's owner by
// user and audit session).
void enterLoginSession() {
  // The static is set once per process. If the login throws, it stays unset and the next call
  // tries again.
  static const bool entered = [] {
    std::ifstream current("/proc/self/loginuid");
    std::string value;
    current >> value;
    // An ID already in place is left alone, because writing it once more would open another audit
    // session.
    if (value == std::to_string(kSessionLogin)) return true;
    std::ofstream login("/proc/self/loginuid");
    login << kSessionLogin;
    // Closing flushes the text to the kernel, so only after this does the stream's state show
    // whether the write was accepted.
    login.close();
    if (!login) throw std::runtime_error("cannot log in: /proc/self/loginuid refused the login uid");
    return true;
  }();
  (void)entered;
}

struct SessionRun {
  int status = -1;
  std::vector<MarnockLine> lines;
};

// What every process of the session (clients, carriers, QEMU) is doing, one
// line per thread: its state, kernel wait channel and CPU ticks. Taken when
// a run outlives its limit, so that a stalled guest (QEMU idle, or blocked
// in the host kernel) can be told from a slow one.
std::vector<std::string> sessionProcessesNow() {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Children inherit the login ID, so this also finds processes whose parent has ended. The test
    // process has logged in itself and is therefore listed too.
    if (firstLineOf(entry.path() / "loginuid") != std::to_string(kSessionLogin)) continue;
    const std::string command = firstLineOf(entry.path() / "comm");
    std::error_code tasksError;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", tasksError)) {
      const std::string stat = firstLineOf(task.path() / "stat");
      // A command name may contain blanks and brackets, so the fields are counted from the last
      // closing bracket.
      const std::size_t name = stat.rfind(')');
      if (name == std::string::npos || name + 2 > stat.size()) continue;
      // After "(comm)": state, then 10 fields to utime and stime.
      std::istringstream fields(stat.substr(name + 2));
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      if (field.size() < 13) continue;
      // State is the third field of stat and has index 0 here, so user time, the 14th, is at 11
      // and system time, the 15th, at 12.
      lines.push_back("  pid " + pid + " (" + command + ") thread " + task.path().filename().string() + " state " +
                      field[0] + " wchan " + firstLineOf(task.path() / "wchan") + " ticks " + field[11] + "+" +
                      field[12]);
    }
  }
  return lines;
}

// `program` with `arguments` (program first) as the session user with the
// disk group, in the user's login session, in `folder`; every output line
// (standard output and error together) timed and passed to `onLine`.
SessionRun runAsSessionUser(const InstalledRoot& root, std::vector<std::string> arguments, const fs::path& folder,
                            std::chrono::seconds timeout, const std::function<void(const MarnockLine&)>& onLine,
                            bool freshLogin = false, const std::vector<std::string>& settings = {}) {
  // Logging in before the fork is what lets the child inherit the session.
  enterLoginSession();
  std::vector<std::string> environment = root.environment();
  environment.push_back("HOME=" + root.userFolder("home").string());
  environment.insert(environment.end(), settings.begin(), settings.end());
  // Everything the child needs, made before the fork.
  std::vector<char*> argv, envp;
  // These are pointers into the strings of the two vectors, which must not change from here until
  // the child has started its program.
  for (std::string& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  // Looked up in the parent, as the call may take locks that a child forked from a process with
  // several threads could find held for good.
  const struct group* disks = ::getgrnam("disk");
  if (disks == nullptr) throw std::runtime_error("no disk group");
  const gid_t groups[] = {disks->gr_gid};
  const std::string work = folder.string();
  const std::string login = std::to_string(kSessionLogin);

  // The close-on-exec flag stays with these two descriptors only. The child's copies on 1 and 2 do
  // not have it and survive the start of the program.
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  // The child's own failures show as exit codes: 125 for a refused fresh login, 126 for the change
  // of user or folder, 127 for a program that would not start. It leaves through _exit, so the
  // exit handlers and stream buffers copied from the test are not run or written twice.
  if (pid == 0) {
    // A job of its own, as a shell starts it: an interrupt sent to its
    // process group is what a terminal's Ctrl-C does.
    ::setpgid(0, 0);
    ::dup2(pipe[1], 1);
    ::dup2(pipe[1], 2);
    // Setting the login uid again opens a new audit session.
    if (freshLogin) {
      // Opened while the child is still root, before the change of user below.
      const int file = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      if (file < 0 || ::write(file, login.data(), login.size()) != static_cast<ssize_t>(login.size())) ::_exit(125);
      ::close(file);
    }
    // Groups and group ID come before the user ID, because a process that has given up root may no
    // longer change them. The list replaces root's groups with the disk group alone.
    if (::setgroups(1, groups) != 0 || ::setresgid(kSessionUser, kSessionUser, kSessionUser) != 0 ||
        ::setresuid(kSessionUser, kSessionUser, kSessionUser) != 0 || ::chdir(work.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  UniqueFd output(pipe[0]);

  SessionRun run;
  const auto started = Clock::now();
  const auto deadline = started + testing::withinTestLimit(timeout);
  const auto now = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  std::string pending;
  bool reaped = false;
  bool open = true;
  // The end of the output and the end of the program can come in either order, so the loop goes on
  // until both have been seen.
  while (open || !reaped) {
    if (open) {
      pollfd watched{output.get(), POLLIN, 0};
      if (::poll(&watched, 1, 200) > 0) {
        char buffer[4096];
        const ssize_t count = ::read(output.get(), buffer, sizeof buffer);
        if (count <= 0) {
          open = false;
        } else {
          pending.append(buffer, static_cast<std::size_t>(count));
          // Takes out complete lines and keeps the rest: from "ab\ncd" the line "ab" is passed on
          // and "cd" waits for more. A line's time is when its end was read.
          for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            MarnockLine line{now(), pending.substr(0, end), pid};
            pending.erase(0, end + 1);
            // Called from within the reading loop, so a slow callback holds up both reading and
            // the deadline check. The line carries the program's process ID, which lets a callback
            // send it a signal.
            if (onLine) onLine(line);
            run.lines.push_back(std::move(line));
          }
        }
      }
    } else {
      // With the pipe closed there is nothing left to wait on, so a short sleep keeps the loop
      // from spinning until the program ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        // An end by signal is reported the way a shell does: SIGKILL, number 9, gives 137.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() > deadline) {
        // The processes are recorded before the kill, as their states would be gone afterwards.
        // The program itself is collected by a later pass of the loop.
        run.lines.push_back({now(), "(the session's processes at the limit)"});
        for (std::string& line : sessionProcessesNow()) run.lines.push_back({now(), std::move(line)});
        ::kill(pid, SIGKILL);
        run.lines.push_back({now(), "(stopped: no end within the test's time)"});
      }
    }
    // A grandchild may keep the pipe open after the program ended.
    if (reaped && open && Clock::now() > deadline) open = false;
  }
  // Keeps a last line that has no line break. It is stored but not passed to the callback.
  if (!pending.empty()) run.lines.push_back({now(), pending});
  return run;
}

}  // namespace

MarnockRun runSessionProgram(const InstalledRoot& root, std::vector<std::string> arguments, const fs::path& folder,
                             std::chrono::seconds timeout, const std::function<void(const MarnockLine&)>& onLine,
                             const std::vector<std::string>& settings) {
  // Stays in the login session the test process already has, and leaves the client logs empty
  // because this call gathers none.
  SessionRun session = runAsSessionUser(root, std::move(arguments), folder, timeout, onLine, false, settings);
  return MarnockRun{.status = session.status, .lines = std::move(session.lines), .clientLogs = {}};
}

MarnockRun runMarnock(const InstalledRoot& root, const MarnockJob& job,
                      const std::function<void(const MarnockLine&)>& onLine) {
  std::vector<std::string> arguments{root.marnock().string()};
  // When a source stick is named it takes the place of the source path, and the path is ignored.
  if (job.sourceStick.empty()) {
    arguments.insert(arguments.end(), {"--source", job.source.string()});
  } else {
    arguments.insert(arguments.end(), {"--source-stick", job.sourceStick});
  }
  if (job.checkOnly) arguments.push_back("--check-only");
  // The option is repeated for each target, in the order the job gives them.
  for (const std::string& target : job.targets) {
    arguments.push_back("--target");
    arguments.push_back(target);
  }
  for (const std::string& pair : {std::string("--mode"), job.mode, std::string("--filesystem"), job.filesystem,
                                  std::string("--label"), job.label, std::string("--work"), job.work.string()}) {
    arguments.push_back(pair);
  }
  // The work folder is also the program's current folder, so the session user must be able to
  // enter it.
  SessionRun session = runAsSessionUser(root, std::move(arguments), job.work, job.timeout, onLine, job.freshLogin,
                                        job.settings);
  MarnockRun run{.status = session.status, .lines = std::move(session.lines), .clientLogs = {}};
  // <work>/operation-<batch>/job<slot>/client.log
  std::error_code error;
  // Read after the program has ended. An error during the walk stops it but keeps the logs
  // gathered so far.
  for (auto entry = fs::recursive_directory_iterator(job.work, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    if (entry->path().filename() == "client.log" || entry->path().filename() == "execution-cycle.log") {
      run.clientLogs += "--- " + entry->path().string() + "\n" + fileText(entry->path());
    }
  }
  return run;
}

// Finds a running client by its command name and then by the configuration path on its command
// line. For slot 1 the text sought is "/job1/S4_CONFIG.json", whose slashes keep it from matching
// job 11. Nothing is returned while the client has not started or once it has ended.
std::optional<pid_t> runtimeClientOf(const fs::path& work, int slot) {
  const std::string job = "/job" + std::to_string(slot) + "/S4_CONFIG.json";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (firstLineOf(entry.path() / "comm") != "Corvath") continue;
    std::string line = fileText(entry.path() / "cmdline");
    // The kernel separates the arguments with zero bytes; blanks turn them into one readable line.
    std::replace(line.begin(), line.end(), '\0', ' ');
    const std::size_t at = line.find(work.string() + "/operation-");
    // The job part is searched for only after the work folder's path, so both have to appear in
    // that order.
    if (at != std::string::npos && line.find(job, at) != std::string::npos) return static_cast<pid_t>(std::stoi(pid));
  }
  return std::nullopt;
}

// Reads the parent of every process once and then walks down from the ancestor, which is not
// itself reported. A child whose name does not match is still followed, as a match may lie beneath
// it. A process whose parent has ended has been given another parent and may no longer be found.
std::vector<pid_t> descendantsOf(pid_t ancestor, const std::string& command) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = firstLineOf(entry.path() / "stat");
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos) continue;
    std::istringstream fields(stat.substr(name + 2));
    std::string state;
    pid_t parent = 0;
    // After the bracket come the state and then the parent's process ID.
    if (fields >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{ancestor};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    for (const pid_t child : children[next]) {
      if (firstLineOf(fs::path("/proc") / std::to_string(child) / "comm").starts_with(command)) found.push_back(child);
      pending.push_back(child);
    }
  }
  return found;
}

// Runs the client in the session user's home folder. Its standard output and errors come back as
// one text, and each line ends in a line break even if the last one had none.
ClientRun runRuntimeClient(const InstalledRoot& root, const std::vector<std::string>& arguments,
                           std::chrono::seconds timeout) {
  std::vector<std::string> line{root.runtimeClient().string()};
  line.insert(line.end(), arguments.begin(), arguments.end());
  const SessionRun session = runAsSessionUser(root, std::move(line), root.userFolder("home"), timeout, {});
  ClientRun run{.status = session.status, .output = {}};
  for (const MarnockLine& text : session.lines) run.output += text.text + "\n";
  return run;
}

// ---------------------------------------------------------------------------
// Proof of a target on the host

namespace {

// The image's one Linux partition behind its master boot record, attached
// read-only as a loop device of its own (its name in `loop`); the problem,
// or empty.
std::string attachPartition(const fs::path& image, std::string& loop) {
  std::array<unsigned char, 512> record{};
  {
    std::ifstream stream(image, std::ios::binary);
    stream.read(reinterpret_cast<char*>(record.data()), record.size());
    // An image shorter than one sector also fails here, as the read then comes up short.
    if (!stream) return "cannot read the master boot record of " + image.string();
  }
  if (record[510] != 0x55 || record[511] != 0xaa) return "no master boot record on " + image.string();
  // Both values count sectors and become bytes for losetup: a start of 2048 is an offset of
  // 1048576.
  const std::uint64_t start = littleEndian32(&record[446 + 8]);
  const std::uint64_t sectors = littleEndian32(&record[446 + 12]);
  // Type 0x83 marks a Linux partition; the changes to this field's value would be reported and not
  // mounted.
  if (record[446 + 4] != 0x83 || start == 0 || sectors == 0) return "no Linux partition on " + image.string();

  const HostRun attached = runHost({"losetup", "--find", "--show", "--read-only", "--offset", std::to_string(start * 512),
                                    "--sizelimit", std::to_string(sectors * 512), image.string()});
  // Set even when losetup failed, so the caller may use the name only if the returned text is
  // empty.
  loop = attached.output.substr(0, attached.output.find('\n'));
  if (attached.status != 0 || !loop.starts_with("/dev/loop")) return "losetup: " + attached.output;
  return {};
}

}  // namespace

// Returns an empty text when the target is in order. A faulty file system does not end the check:
// the mount and the comparison still run, so one result can hold several problems.
std::string checkTarget(const fs::path& image, const fs::path& source) {
  std::string loop;
  if (std::string problem = attachPartition(image, loop); !problem.empty()) return problem;
  std::string problems;
  // Forces a full check even on a file system marked clean, and answers no to each repair, so the
  // evidence is not altered.
  const HostRun checked = runHost({"e2fsck", "-fn", loop});
  if (checked.status != 0) problems += "e2fsck -fn found faults (status " + std::to_string(checked.status) + "):\n" + checked.output;
  testing::TemporaryFolder mountPoint("morve-e2e-mount");
  const HostRun mounted = runHost({"mount", "-o", "ro", loop, mountPoint.string()});
  if (mounted.status != 0) {
    problems += "mount: " + mounted.output;
  } else {
    // The target holds the source folder under its own name, so that folder is compared and not
    // the partition's root. Files present on one side only count as differences, and links are
    // compared as links.
    const HostRun compared =
        runHost({"diff", "-r", "--no-dereference", source.string(), (mountPoint.path() / source.filename()).string()});
    if (compared.status != 0) problems += "the read-back differs from the source:\n" + compared.output;
    runHost({"umount", mountPoint.string()});
  }
  // Comes after the unmount, and is reached whether or not the mount succeeded.
  runHost({"losetup", "--detach", loop});
  return problems;
}

namespace {

// The length of the start of `copy` that equals `original`'s.
std::uint64_t identicalStart(const fs::path& copy, const fs::path& original) {
  std::ifstream a(copy, std::ios::binary), b(original, std::ios::binary);
  std::vector<char> left(1 << 20), right(1 << 20);
  std::uint64_t same = 0;
  while (a && b) {
    a.read(left.data(), static_cast<std::streamsize>(left.size()));
    b.read(right.data(), static_cast<std::streamsize>(right.size()));
    // Only what both reads delivered is compared, as the rest of a buffer may still hold the
    // previous block.
    const auto n = static_cast<std::size_t>(std::min(a.gcount(), b.gcount()));
    const auto differ = std::mismatch(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n), right.begin());
    same += static_cast<std::uint64_t>(differ.first - left.begin());
    // Stops at the first difference or when either file ends. A copy holding the first 3 MiB of a
    // 5 MiB original matches in three blocks, then reads nothing, and the result is 3145728.
    if (differ.first != left.begin() + static_cast<std::ptrdiff_t>(n) || n < left.size()) break;
  }
  return same;
}

// The sum `count` gives for each regular file on the file system of the
// image's one partition (its path beneath the mount point), mounted
// read-only and, where its journal waits to be replayed, without replaying it.
std::optional<std::uint64_t> sumOverFiles(const fs::path& image,
                                          const std::function<std::uint64_t(const fs::path&, const fs::path&)>& count) {
  std::string loop;
  if (!attachPartition(image, loop).empty()) return std::nullopt;
  // Stays empty if the mount or the walk fails, which keeps "could not be read" apart from a total
  // of 0 on a file system without files.
  std::optional<std::uint64_t> bytes;
  testing::TemporaryFolder mountPoint("morve-e2e-mount");
  // A journal cannot be replayed on a read-only device, so the plain mount may fail after an
  // interrupted write. The second try leaves the journal unread.
  if (runHost({"mount", "-o", "ro", loop, mountPoint.string()}).status == 0 ||
      runHost({"mount", "-t", "ext3", "-o", "ro,noload", loop, mountPoint.string()}).status == 0) {
    std::uint64_t total = 0;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(mountPoint.path(), error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
      // The check for a regular file follows links, so links are excluded separately; otherwise a
      // linked file would be counted again.
      if (!entry->is_regular_file(error) || entry->is_symlink(error)) continue;
      total += count(entry->path(), fs::relative(entry->path(), mountPoint.path()));
    }
    // A walk that broke off would give too small a sum, so it gives none.
    if (!error) bytes = total;
    runHost({"umount", mountPoint.string()});
  }
  runHost({"losetup", "--detach", loop});
  return bytes;
}

}  // namespace

std::optional<std::uint64_t> bytesOnTarget(const fs::path& image) {
  return sumOverFiles(image, [](const fs::path& file, const fs::path&) -> std::uint64_t { return fs::file_size(file); });
}

std::optional<std::uint64_t> identicalBytesOnTarget(const fs::path& image, const fs::path& source) {
  return sumOverFiles(image, [&](const fs::path& file, const fs::path& relative) -> std::uint64_t {
    // Paths on the target begin with the source folder's own name, so they are joined to its
    // parent: for the source /a/film, the file film/x is compared with /a/film/x.
    const fs::path original = source.parent_path() / relative;
    // A file without a counterpart in the source adds nothing, however large it is.
    return fs::is_regular_file(original) ? identicalStart(file, original) : 0;
  });
}

std::optional<std::uint64_t> stagedBytesOnTarget(const fs::path& image) {
  return sumOverFiles(image, [](const fs::path& file, const fs::path& relative) -> std::uint64_t {
    // Only the first part of the path is tested, so whatever lies beneath a folder with this
    // prefix counts towards the sum.
    return relative.begin()->string().starts_with(".morve-append-") ? fs::file_size(file) : 0;
  });
}

// ---------------------------------------------------------------------------
// The append road

namespace {

const fs::path kAppendInspection = MORVE_E2E_APPEND_INSPECTION;
// In sectors of 512 bytes, which puts the partition at 1 MiB.
constexpr std::uint64_t kPartitionStart = 2048;

// Runs `arguments` as root with the root's environment (the described
// device tree in force).
HostRun runInRoot(const InstalledRoot& root, const std::vector<std::string>& arguments) {
  // runHost starts tools with a fixed environment, so env is used to set the root's variables for
  // the command that follows it.
  std::vector<std::string> line{"/usr/bin/env"};
  const std::vector<std::string> environment = root.environment();
  line.insert(line.end(), environment.begin(), environment.end());
  line.insert(line.end(), arguments.begin(), arguments.end());
  return runHost(line);
}

void giveToSessionUser(const fs::path& path) {
  if (::chown(path.c_str(), kSessionUser, kSessionUser) != 0) throw std::runtime_error("chown " + path.string());
}

// The partition of `image` attached read-only as a loop device of its own.
std::string attachPartition(const fs::path& image) {
  // Unlike the function of the same name that returns its problem as text, this one throws and
  // accepts any partition type.
  std::array<unsigned char, 512> record{};
  {
    std::ifstream stream(image, std::ios::binary);
    stream.read(reinterpret_cast<char*>(record.data()), record.size());
    if (!stream) throw std::runtime_error("cannot read the master boot record of " + image.string());
  }
  const std::uint64_t start = littleEndian32(&record[446 + 8]);
  const std::uint64_t sectors = littleEndian32(&record[446 + 12]);
  if (record[510] != 0x55 || record[511] != 0xaa || start == 0 || sectors == 0) {
    throw std::runtime_error("no partition on " + image.string());
  }
  const HostRun attached = runHost({"losetup", "--find", "--show", "--read-only", "--offset", std::to_string(start * 512),
                                    "--sizelimit", std::to_string(sectors * 512), image.string()});
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  if (attached.status != 0 || !loop.starts_with("/dev/loop")) throw std::runtime_error("losetup: " + attached.output);
  return loop;
}

}  // namespace

// Reads in pieces of 1 MiB, so the file's size does not matter for memory. An empty file gives the
// digest of no bytes, and a read error throws instead of yielding the digest of a part.
std::string fileDigest(const fs::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error("cannot open " + path.string());
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 20);
  for (ssize_t count; (count = ::read(file.get(), buffer.data(), buffer.size())) != 0;) {
    if (count < 0) throw std::runtime_error("cannot read " + path.string());
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
  }
  return digest.finishHex();
}

// Writes a partition table and a file system filled from a folder straight onto the stick, then
// adds the partition to the described device tree. Whatever table the stick had before is
// replaced.
void writeStickHolding(const InstalledRoot& root, const ImageSticks& sticks, std::size_t index,
                       const fs::path& contents, const std::string& filesystem, std::uint64_t fileSystemBytes) {
  const std::string& loop = sticks.loopDevice(index);
  // Laid out as the product lays out a drive: from 1 MiB to the last MiB
  // boundary that leaves at least 1 MiB free at the end.
  const std::uint64_t bytes = fs::file_size(sticks.image(index));
  // For a stick of 2 GiB the end is 2047 MiB, which leaves 1 MiB free and makes the partition
  // 4190208 sectors long. The stick must have at least 3 MiB, as a smaller one leaves no room for
  // a partition.
  const std::uint64_t end = (bytes - kPartitionStart * 512) / (1 << 20) * (1 << 20);
  const std::uint64_t sectors = end / 512 - kPartitionStart;
  std::array<unsigned char, 512> table{};
  unsigned char* entry = table.data() + 446;
  entry[4] = 0x83;
  for (int i = 0; i < 4; ++i) {
    // Stores the lowest byte first, the order littleEndian32 reads: 2048 becomes 00 08 00 00.
    entry[8 + i] = static_cast<unsigned char>(kPartitionStart >> (8 * i));
    entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
  }
  table[510] = 0x55;
  table[511] = 0xaa;
  {
    const UniqueFd disk(::open(loop.c_str(), O_WRONLY | O_CLOEXEC));
    if (!disk || ::pwrite(disk.get(), table.data(), table.size(), 0) != static_cast<ssize_t>(table.size()) ||
        ::fsync(disk.get()) != 0) {
      throw std::runtime_error("cannot write the master boot record of " + loop);
    }
  }
  // The file system's size is given in blocks of 4096 bytes, since mke2fs sees the whole stick and
  // not the partition. A fileSystemBytes of 0 fills the partition, for example 4190208 sectors or
  // 523776 blocks; a smaller value leaves room behind the file system.
  const HostRun made = runHost({"mke2fs", "-q", "-F", "-t", filesystem, "-b", "4096", "-I", "128", "-i", "16384",
                                "-m", "0", "-E",
                                "offset=" + std::to_string(kPartitionStart * 512), "-d", contents.string(), loop,
                                std::to_string((fileSystemBytes != 0 ? fileSystemBytes : sectors * 512) / 4096)});
  if (made.status != 0) throw std::runtime_error("mke2fs: " + made.output);
  runHost({"blockdev", "--flushbufs", loop});
  // The product looks at the described tree, so the partition must be entered there with the same
  // start and length as in the table.
  const HostRun described = runInRoot(root, {kAppendInspection.string(), "--root", root.path().string(),
                                             "--partition", sticks.names().at(index),
                                             std::to_string(kPartitionStart), std::to_string(sectors)});
  if (described.status != 0) throw std::runtime_error("the partition cannot be described: " + described.output);
}

// Replugging describes the stick anew, so its partition has to be described again too. The numbers
// are read from the image and not remembered, as a run may have written another table.
void replugStick(const InstalledRoot& root, ImageSticks& sticks, std::size_t index) {
  sticks.replug(index);
  std::array<unsigned char, 512> record{};
  {
    std::ifstream image(sticks.image(index), std::ios::binary);
    image.read(reinterpret_cast<char*>(record.data()), record.size());
    if (!image) throw std::runtime_error("cannot read the master boot record of " + sticks.image(index).string());
  }
  const std::uint32_t start = littleEndian32(&record[446 + 8]);
  const std::uint32_t sectors = littleEndian32(&record[446 + 12]);
  // A stick without a partition is a valid case here and simply stays described as a bare disk.
  if (record[510] != 0x55 || record[511] != 0xaa || start == 0 || sectors == 0) return;
  const HostRun described = runInRoot(root, {kAppendInspection.string(), "--root", root.path().string(), "--partition",
                                             sticks.names().at(index), std::to_string(start), std::to_string(sectors)});
  if (described.status != 0) throw std::runtime_error("the partition cannot be described: " + described.output);
}

// Prepares the inspection request as root and then runs the inspection as the session user. That
// user must be able to write in the folder, as the error file is created there by its own shell.
InspectionRun inspectStick(const InstalledRoot& root, const std::string& target, const fs::path& dcp,
                           const std::string& filesystem, const fs::path& folder, std::chrono::seconds timeout) {
  const fs::path guest = root.path() / kRuntimeBundle.relative_path() / "Contents/Resources/guest";
  const HostRun prepared = runInRoot(
      root, {kAppendInspection.string(), "--dcp", dcp.string(), "--target", target, "--filesystem", filesystem,
             "--kernel", (guest / "vmlinuz").string(), "--initrd",
             (root.app() / "Contents/Resources/Append/initrd-append-inspector.cpio.gz").string(), "--folder",
             (folder / "request").string()});
  if (prepared.status != 0) throw std::runtime_error("the inspection request cannot be written: " + prepared.output);
  const fs::path request = folder / "request/request.json";
  const fs::path errors = folder / "sabrette.err";
  // Started below through a shell that receives the paths as $0, $1 and $2, so they need no
  // quoting. The shell replaces itself with the program, so the status is the program's own.
  const fs::path sabrette = root.app() / "Contents/Helpers/Hathel.app/Contents/Library/Helpers/Sabrette";
  // Its standard error apart: the report is its standard output alone.
  SessionRun session = runAsSessionUser(
      root, {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", sabrette.string(), request.string(), errors.string()},
      folder, timeout, {});
  InspectionRun run{.status = session.status, .output = {}, .errors = fileText(errors), .report = folder / "report"};
  for (const MarnockLine& line : session.lines) run.output += line.text + "\n";
  {
    // The block closes the stream, so the report is completely written before it is handed over.
    std::ofstream report(run.report, std::ios::binary | std::ios::trunc);
    report << run.output;
  }
  // The report was created by root, and the session user becomes its owner.
  giveToSessionUser(run.report);
  return run;
}

MarnockRun runMarnockAppend(const InstalledRoot& root, const AppendJob& job,
                            const std::function<void(const MarnockLine&)>& onLine) {
  std::vector<std::string> arguments{root.marnock().string(), "append"};
  // Replaces the whole list, so the word "append" is not passed to this launcher; the options that
  // follow are the same for both.
  if (job.fromEntryLauncher) arguments = {(root.app() / "Contents/Helpers/Wembry").string()};
  for (const std::string& argument : {std::string("--source"), job.source.string(), std::string("--target"), job.target,
                                      std::string("--filesystem"), job.filesystem, std::string("--work"),
                                      job.work.string()}) {
    arguments.push_back(argument);
  }
  // Left out when the job names no inspection, so the program is never given an empty path.
  if (!job.inspection.empty()) arguments.insert(arguments.end(), {"--inspection", job.inspection.string()});
  if (job.checkOnly) arguments.push_back("--check-only");
  // The tests read the run's machine lines, not the sentences a person
  // reads, unless they ask for those.
  if (!job.personForm) arguments.push_back("--machine");
  SessionRun session =
      runAsSessionUser(root, std::move(arguments), job.work, job.timeout, onLine, job.freshLogin, job.settings);
  MarnockRun run{.status = session.status, .lines = std::move(session.lines), .clientLogs = {}};
  std::error_code error;
  // Collects the same two kinds of log file as runMarnock, after the program has ended.
  for (auto entry = fs::recursive_directory_iterator(job.work, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    if (entry->path().filename() == "client.log" || entry->path().filename() == "execution-cycle.log") {
      run.clientLogs += "--- " + entry->path().string() + "\n" + fileText(entry->path());
    }
  }
  return run;
}

// Describes each entry on the partition in one line with kind, inode, size, time and digest. Two
// lists taken before and after a run can be compared to show that existing files were left alone;
// a file replaced by an equal copy would still show by its inode or time.
std::vector<std::string> entriesOn(const fs::path& image) {
  const std::string loop = attachPartition(image);
  testing::TemporaryFolder mountPoint("morve-e2e-mount");
  const HostRun mounted = runHost({"mount", "-o", "ro", loop, mountPoint.string()});
  if (mounted.status != 0) {
    runHost({"losetup", "--detach", loop});
    throw std::runtime_error("mount: " + mounted.output);
  }
  std::vector<std::string> entries;
  try {
    for (const auto& entry : fs::recursive_directory_iterator(mountPoint.path())) {
      struct stat status {};
      // Looks at a link itself and not at what it points to, so links appear as "other" and get no
      // digest.
      if (::lstat(entry.path().c_str(), &status) != 0) throw std::runtime_error("lstat " + entry.path().string());
      const bool file = S_ISREG(status.st_mode);
      std::ostringstream line;
      line << entry.path().lexically_relative(mountPoint.path()).string() << ' '
           << (file ? "file" : S_ISDIR(status.st_mode) ? "folder" : "other") << " inode=" << status.st_ino
           << " size=" << status.st_size << " mtime=" << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec
           << " sha256=" << (file ? fileDigest(entry.path()) : "-");
      entries.push_back(line.str());
    }
  } catch (...) {
    // Unmounts and detaches before passing the error on, since the temporary mount folder is
    // removed as the exception leaves and must not be in use then.
    runHost({"umount", mountPoint.string()});
    runHost({"losetup", "--detach", loop});
    throw;
  }
  runHost({"umount", mountPoint.string()});
  runHost({"losetup", "--detach", loop});
  // A folder's entries come in no fixed order, so sorting makes two lists comparable line by line.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace morve::e2e
