/*
 * Boots a guest over one disk attached read-only and turns its console into a single result line,
 * with the medium digested before and after the run to show that it did not change. ProbeVM holds
 * the machine: start() must succeed before wait(), and wait() gives the console once. The image
 * mode hashes the whole file, while the physical mode samples the device through one held
 * descriptor and identifies the disk again between its steps. Failed checks are thrown as
 * ProbeError and travel up to main, which turns them into one reject line and status 1.
 */
#include "carrier/probe_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "carrier/carrier_vm.h"
#include "core/native/native.h"
#include "core/protocol/bounded_samples.h"
#include "core/protocol/probe_result.h"
#include "platform/clock.h"
#include "platform/codeid.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/crypto.h"
#include "platform/errno_text.h"
#include "platform/paths.h"
#include "platform/vm.h"

namespace morve {

namespace {

[[noreturn]] void fail(ProbeErrorCode code) { throw ProbeError(code); }

}  // namespace

// Nothing is checked here; start() does that. A `target` is kept as a plain number and stays the
// caller's to close, so it must remain open until wait() has returned.
ProbeVM::ProbeVM(int target, std::optional<std::string> image, std::string kernel, std::string initrd,
                 std::string serialID, std::chrono::seconds budget)
    : target_(target),
      image_(std::move(image)),
      kernel_(std::move(kernel)),
      initrd_(std::move(initrd)),
      serialID_(std::move(serialID)),
      budget_(budget) {}

// Picks the descriptor to boot over, fills in the configuration and starts the run. A VmError
// becomes vm; other exceptions pass through unchanged.
void ProbeVM::start() {
  // Tested first, so a host without a runnable QEMU reports vm even when the arguments are wrong
  // too.
  if (::access(kQemuProgram, X_OK) != 0) fail(ProbeErrorCode::vm);
  // The two sides are equal when both or neither were given. Target -1 with an image compares
  // false with true and passes; target 5 with an image, or -1 without one, is refused.
  if ((target_ >= 0) == image_.has_value()) fail(ProbeErrorCode::arguments);
  int disk = target_;
  if (image_) {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. The descriptor goes into a
    // member, not a local, because the machine uses it after start() has returned.
    imageFd_ = UniqueFd(::open(image_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!imageFd_.valid()) fail(ProbeErrorCode::fd);
    disk = imageFd_.get();
  }
  VmConfiguration configuration;
  configuration.kernel = kernel_;
  configuration.initrd = initrd_;
  configuration.commandLine = std::string(kGuestKernelParameters);
  // The disk is handed over as a descriptor, so renaming or replacing the image's path afterwards
  // does not change which file the guest reads.
  configuration.disks = {{disk, true, serialID_}};
  configuration.kvm = CarrierVM::kvmUsable();
  configuration.diagnosticFd = STDERR_FILENO;
  try {
    // If construction throws, the optional stays empty, and a later wait() then fails with vm
    // instead of touching a half-built machine.
    machine_.emplace(std::move(configuration));
  } catch (const VmError&) {
    fail(ProbeErrorCode::vm);
  }
}

// Works once per start(): the machine is dropped on the way, so a second call throws vm. Blocks
// for up to the whole budget.
Bytes ProbeVM::wait() {
  if (!machine_) fail(ProbeErrorCode::vm);
  // The budget is held in seconds and the deadline in milliseconds: the default 300 becomes
  // 300000.
  BoundedMachineRun::Outcome outcome =
      machine_->wait({.maxConsoleBytes = kMaxOutputBytes,
                      .deadlineMilliseconds = static_cast<std::uint64_t>(budget_.count()) * 1000});
  // The machine goes before the outcome is judged, so the failing paths below release it as well.
  machine_.reset();
  // Must come before the next test, which would otherwise report a timed-out run as vm, since that
  // run did not power off either.
  if (outcome.end == BoundedMachineRun::End::timedOut) fail(ProbeErrorCode::timeout);
  // A guest that powered off properly still fails when its console overflowed, so an incomplete
  // transcript never reaches the parser.
  if (outcome.end != BoundedMachineRun::End::poweredOff || outcome.overflow) fail(ProbeErrorCode::vm);
  // The console is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(outcome.console);
}

namespace V2ReadOnlyMediaProbe {

// The line is built whole and sent in one write. The result is ignored because a lost progress
// line must not change how the probe ends.
void mark(std::string_view text) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Nanoseconds are cut, not
  // rounded, to milliseconds: 7654321 gives 7, printed as 007.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  const std::string line = "PROBE_EVENT " + std::string(text) + " " + stamp + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Translates the sampler's errors: a disk too small to sample counts as the wrong disk (identity),
// while other sampling errors count as a descriptor problem (fd).
std::string physicalSampleDigest(int fd, std::uint64_t deviceBytes) {
  try {
    return boundedSampleDigest(fd, deviceBytes);
  } catch (const BoundedSampleError& error) {
    fail(error.code() == BoundedSampleErrorCode::size ? ProbeErrorCode::identity : ProbeErrorCode::fd);
  }
}

// Follows symbolic links, unlike the open in ProbeVM::start(). A caller that needs a real file
// must check that first, as runOwnedImage does with lstat.
std::string sha256(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw ProbeError(ProbeErrorCode::fd, "open " + path + ": " + errnoDescription(errno));
  return sha256OfOpenFile(fd.get());
}

namespace {

// Values the guest did not report are printed as "-" or 0, so a 0 in this line can mean either
// zero or unknown. With three entries of which two are flagged, it says entries=3 dcp_like=2.
std::string resultLine(const V2ProbeResult& result) {
  std::size_t dcpLike = 0;
  for (const V2ProbeResult::Entry& entry : result.entries) dcpLike += entry.dcpLike ? 1 : 0;
  return "PROBE_RESULT status=" + std::string(V2ProbeResult::rawValue(result.status)) +
         " filesystem=" + result.filesystem.value_or("-") +
         " device_bytes=" + std::to_string(result.deviceBytes.value_or(0)) +
         " total=" + std::to_string(result.totalBytes.value_or(0)) +
         " used=" + std::to_string(result.usedBytes.value_or(0)) +
         " free=" + std::to_string(result.freeBytes.value_or(0)) +
         " available=" + std::to_string(result.availableBytes.value_or(0)) +
         " entries=" + std::to_string(result.entries.size()) + " dcp_like=" + std::to_string(dcpLike) +
         " error=" + result.errorClass;
}

void print(const std::string& text) {
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

// Compares full hashes of the file around the run and prints only when they match and the
// transcript parses.
void runOwnedImage(const std::string& path, const std::string& kernel, const std::string& initrd) {
  if (!path.starts_with(temporaryFolder() + "/morve-ro-probe-fixture-") || !path.ends_with(".img")) {
    fail(ProbeErrorCode::arguments);
  }
  struct stat status {};
  // lstat sees a link as a link, so only a regular file passes. A link count of 1 means that no
  // second name refers to it, and the size must lie between 16 MiB and 512 MiB, both included.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_size < 16777216 || status.st_size > 536870912) {
    fail(ProbeErrorCode::identity);
  }
  const std::string before = sha256(path);
  // The -1 tells ProbeVM that there is no open target, so it opens the image itself.
  ProbeVM machine(-1, path, kernel, initrd, "ALPHA_RO_PROBE");
  mark("OWNED_IMAGE_VM_ATTACH_BEGIN");
  machine.start();
  const Bytes transcript = machine.wait();
  mark("OWNED_IMAGE_VM_DETACHED");
  // Checked before the transcript is parsed: a changed image is reported as identity even if the
  // guest's output is unreadable.
  if (sha256(path) != before) fail(ProbeErrorCode::identity);
  const std::optional<V2ProbeResult> result =
      V2ProbeResult::parse(transcript, static_cast<std::uint64_t>(status.st_size));
  if (!result) fail(ProbeErrorCode::transcript);
  print(resultLine(*result) + "\nOWNED_IMAGE_SHA256_UNCHANGED=" + before + "\n");
}

#ifndef MORVE_MEDIA_PROBE_SERIAL_SHA256
#define MORVE_MEDIA_PROBE_SERIAL_SHA256 ""
#endif
#ifndef MORVE_MEDIA_PROBE_BYTES
#define MORVE_MEDIA_PROBE_BYTES 0
#endif
#ifndef MORVE_MEDIA_PROBE_PRODUCT_NAME
#define MORVE_MEDIA_PROBE_PRODUCT_NAME ""
#endif
#ifndef MORVE_MEDIA_PROBE_VENDOR_ID
#define MORVE_MEDIA_PROBE_VENDOR_ID 0
#endif
#ifndef MORVE_MEDIA_PROBE_PRODUCT_ID
#define MORVE_MEDIA_PROBE_PRODUCT_ID 0
#endif

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const PermittedDrive& permittedDrive() {
  static const PermittedDrive drive{MORVE_MEDIA_PROBE_SERIAL_SHA256, MORVE_MEDIA_PROBE_BYTES,
                                    MORVE_MEDIA_PROBE_PRODUCT_NAME, MORVE_MEDIA_PROBE_VENDOR_ID,
                                    MORVE_MEDIA_PROBE_PRODUCT_ID};
  return drive;
}

namespace {

v2_phaseb_target_observation observeDisk(const std::string& disk) {
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target(disk.c_str(), &observation) != V2_PHASEB_OK) fail(ProbeErrorCode::identity);
  return observation;
}

// The field is a fixed array that may be full and without a terminator, so strnlen bounds the
// read. An 8-byte field holding "ABC" and zeros compares as three characters, and the match must
// be exact.
bool sameText(const char* field, std::size_t size, std::string_view expected) {
  return std::string_view(field, ::strnlen(field, size)) == expected;
}

// The drive must be the permitted one in every respect, in this order, and
// a whole external disk with one partition.
void requirePermitted(const v2_phaseb_target_observation& seen, const PermittedDrive& permitted) {
  // The length comes first: a profile whose digest is not 64 characters matches no disk, not even
  // one whose own field equals it.
  if (permitted.serialSHA256.size() != 64 || !sameText(seen.usb_model, sizeof seen.usb_model, permitted.productName) ||
      !sameText(seen.serial_sha256, sizeof seen.serial_sha256, permitted.serialSHA256) ||
      seen.exact_bytes != permitted.bytes || seen.logical_sector_bytes != 512 ||
      seen.vendor_id != permitted.vendorID || seen.product_id != permitted.productID || seen.whole == 0 ||
      seen.external == 0 || seen.nonvirtual == 0 || seen.child_count != 1) {
    fail(ProbeErrorCode::identity);
  }
}

// A disk name can pass to another device while the probe waits, so the name is observed afresh and
// compared with the first observation.
void requireSame(const v2_phaseb_target_observation& first, const std::string& disk) {
  const v2_phaseb_target_observation again = observeDisk(disk);
  if (v2_phaseb_compare_target(&first, &again) != V2_PHASEB_OK) fail(ProbeErrorCode::identity);
}

// The order matters: identify, authorize, identify again, open, sample, boot, sample, close,
// identify once more. The result is printed only after the last comparison.
void runPhysical(const std::string& disk, const std::string& kernel, const std::string& initrd, bool interactive,
                 const PermittedDrive& permitted) {
  // Comes before the name is used in a device path, so a partition name or a path is refused as
  // arguments.
  if (!v2_phaseb_is_whole_disk_name(disk.c_str(), disk.size())) fail(ProbeErrorCode::arguments);
  mark("DISCOVERY_BEGIN");
  const v2_phaseb_target_observation first = observeDisk(disk);
  requirePermitted(first, permitted);
  mark("DISCOVERY_IDENTIFIED");

  const std::string devicePath = "/dev/" + disk;
  mark(interactive ? "READ_ONLY_AUTHORIZATION_PROMPT_BEGIN" : "READ_ONLY_AUTHORIZATION_BEGIN");
  AuthorizationGrant grant;
  try {
    grant = AuthorizationClient().requestForm(std::vector<std::string>{readOnlyRight(devicePath)}, interactive);
  } catch (const std::exception&) {
    fail(ProbeErrorCode::authorization);
  }
  // A refusal arrives as a verdict and not as an exception, so it needs its own test.
  if (grant.verdict != AuthorizationVerdict::granted) fail(ProbeErrorCode::authorization);
  mark("READ_ONLY_AUTHORIZATION_GRANTED");
  // The authorization may have waited on a person, long enough for the disk to be swapped.
  requireSame(first, disk);

  AuthorizationExternalForm external{};
  std::copy(grant.form.begin(), grant.form.end(), external.bytes);
  std::int32_t opened = -1;
  // The device number, size and sector size are those of the first observation, so the open is
  // requested for the disk that was matched against the permitted drive.
  const std::int32_t result = v2_phaseb_session_open(&external, devicePath.c_str(), 1, first.raw_rdev,
                                                     first.exact_bytes, first.logical_sector_bytes, &opened);
  std::memset(external.bytes, 0, sizeof external.bytes);
  if (result != V2_PHASEB_AUTHOPEN_OK || opened < 0) {
    // Nothing owns the descriptor yet, so one that comes back along with an error status has to be
    // closed by hand.
    if (opened >= 0) ::close(opened);
    fail(ProbeErrorCode::fd);
  }
  UniqueFd held(opened);
  mark("READ_ONLY_FD_ACQUIRED");

  const std::string before = physicalSampleDigest(held.get(), first.exact_bytes);
  mark("BOUNDED_READ_ONLY_SAMPLES_BEFORE");
  // The machine borrows the descriptor; `held` keeps it open for the second sample.
  ProbeVM machine(held.get(), std::nullopt, kernel, initrd, "ALPHA_RO_PROBE");
  mark("VM_ATTACH_BEGIN");
  machine.start();
  const Bytes transcript = machine.wait();
  mark("VM_DETACHED");
  const std::string after = physicalSampleDigest(held.get(), first.exact_bytes);
  mark("BOUNDED_READ_ONLY_SAMPLES_AFTER");
  if (after != before) fail(ProbeErrorCode::identity);
  // release() keeps the destructor from closing the number a second time, and the explicit close
  // lets an error be reported.
  if (::close(held.release()) != 0) {
    throw ProbeError(ProbeErrorCode::fd, "close " + devicePath + ": " + errnoDescription(errno));
  }
  mark("READ_ONLY_FD_CLOSED");

  const std::optional<V2ProbeResult> parsed = V2ProbeResult::parse(transcript, first.exact_bytes);
  if (!parsed) fail(ProbeErrorCode::transcript);
  // observeDisk is not used here because it would throw before the status could be put in the
  // progress line.
  v2_phaseb_target_observation last{};
  const std::int32_t reobserved = v2_phaseb_observe_target(disk.c_str(), &last);
  mark("HOST_REOBSERVED_" + std::to_string(reobserved));
  if (reobserved != V2_PHASEB_OK || v2_phaseb_compare_target(&first, &last) != V2_PHASEB_OK) {
    fail(ProbeErrorCode::identity);
  }
  print(resultLine(*parsed) + "\nBOUNDED_MEDIA_SAMPLES_UNCHANGED=YES sha256=" + after + "\n");
}

}  // namespace

int main(const std::vector<std::string>& arguments) { return main(arguments, permittedDrive()); }

int main(const std::vector<std::string>& arguments, const PermittedDrive& permitted) {
  try {
    // Eight counts the program's name, and each option has a fixed place. The interactive form is
    // accepted only with --physical.
    if (arguments.size() != 8 || (arguments[1] != "--physical" && arguments[1] != "--image") ||
        arguments[3] != "--kernel" || arguments[5] != "--initrd" ||
        (arguments[7] != "--no-interaction" &&
         (arguments[7] != "--interactive-authorization" || arguments[1] != "--physical"))) {
      fail(ProbeErrorCode::arguments);
    }
    // Both user ids must be other than root. The two files are only tested for existence here, so
    // that a mistyped path fails as arguments before any disk is looked at.
    if (::getuid() == 0 || ::geteuid() == 0 || ::access(arguments[4].c_str(), F_OK) != 0 ||
        ::access(arguments[6].c_str(), F_OK) != 0) {
      fail(ProbeErrorCode::arguments);
    }
    if (arguments[1] == "--image") {
      runOwnedImage(arguments[2], arguments[4], arguments[6]);
      return 0;
    }
    runPhysical(arguments[2], arguments[4], arguments[6], arguments[7] == "--interactive-authorization",
                permitted);
    return 0;
  } catch (const std::exception& error) {
    const std::string line = "PROBE_REJECT " + std::string(error.what()) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
}

}  // namespace V2ReadOnlyMediaProbe

}  // namespace morve
