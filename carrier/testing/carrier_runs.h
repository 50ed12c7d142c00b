// Test support for the carrier programs: an installed runtime bundle (the
// carriers, the relay and the daemon with a signed code manifest under a
// temporary system root), a carrier run as an ordinary user in a fresh login
// session, and a small generated operation (payload, control folder,
// reference manifest) the reference guest writes and verifies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/native/testing/usb_disk_fixture.h"
#include "core/rendezvous/read_only_probe_registry.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "platform/paths.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/xpc.h"

namespace morve::carrier_testing {

namespace fs = std::filesystem;

// The ordinary user carriers run as, and its login uid.
inline constexpr uid_t kCarrierUser = 65534;
inline constexpr uid_t kCarrierLogin = 4244;

// Stands for the audit session in a command line: the launcher writes the
// fresh session's number over it (zero-padded) after logging in.
inline constexpr const char* kSessionPlaceholder = "0000000000";

// A runtime application installed under a temporary system root:
// "<root>/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app" with
// Contents/Library/Helpers/{Falvane,Drisk,Riskal[,extra]} and
// Contents/Library/PrivilegedHelperTools/Quenlow, all in a code manifest
// signed by a fresh key that the root's settings trust; the guest images in
// a folder everyone can read.
// What a bundle installs besides the carriers, the relay and the daemon.
struct BundleExtras {
  // The authorized-open tool at "<root>/usr/libexec/morve-authopen", signed.
  bool authorizedOpenTool = false;
  // The reference guest's kernel and probe initial RAM disk in the runtime
  // application's "Contents/Resources/guest", as the product installs them.
  bool probeResources = false;
  // A built program installed and signed as the source reader "Hathel", at
  // the application's "Contents/Helpers/Hathel.app/Contents/MacOS/Hathel",
  // with the relay in that bundle's "Contents/Library/Helpers".
  std::optional<std::string> sourceReader;
};

class RuntimeBundle {
 public:
  // `extraHelpers` maps identifiers to built programs to install beside (or
  // in place of) the carriers (signed the same way).
  explicit RuntimeBundle(const std::map<std::string, std::string>& extraHelpers = {}, BundleExtras extras = {});

  const testing::TemporarySystemRoot& root() const { return root_; }
  fs::path app() const { return app_; }
  fs::path helper(const std::string& identifier) const { return app_ / "Contents/Library/Helpers" / identifier; }
  fs::path daemon() const { return app_ / "Contents/Library/PrivilegedHelperTools/Quenlow"; }
  // Where BundleExtras::sourceReader is installed.
  fs::path sourceReader() const { return app_.parent_path() / kSourceReaderInHelpers; }
  fs::path kernel() const { return images_ / "vmlinuz"; }
  fs::path initrd(const std::string& role) const { return images_ / ("initrd-" + role + ".cpio"); }
  // A folder below the root's temporary folder that everyone may enter.
  fs::path sharedFolder(const std::string& stem) const;
  // "PATH=..." and "MORVE_SYSROOT=<root>", with the sanitizer settings.
  std::vector<std::string> environment() const;

 private:
  testing::TemporarySystemRoot root_;
  fs::path app_;
  fs::path images_;
};

// Why a carrier run cannot happen here (not root, no QEMU, no images).
std::optional<std::string> carrierRunsUnavailable();

// A loop device of `bytes` (512-byte sectors) for a carrier run; null with
// `whyNot` set when carrier runs cannot happen here or no loop device can be
// made.
std::unique_ptr<testing::LoopDevice> carrierRunTarget(std::uint64_t bytes, std::string& whyNot);

struct CarrierRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct LaunchOptions {
  uid_t uid = kCarrierUser;
  gid_t gid = kCarrierUser;
  // Written to /proc/self/loginuid before the drop; nothing leaves the
  // child in the runner's session (none, for a test run by root from a
  // service).
  std::optional<uid_t> login = kCarrierLogin;
  // Stays root (for the refusal of a root carrier).
  bool stayRoot = false;
  // Extra descriptors the child inherits (same numbers).
  std::vector<int> inherited;
  // Waits after logging in, before it runs the program, until release().
  bool gated = false;
  // Past the guest's silence bound, so that a frozen guest ends as silent.
  std::chrono::seconds timeout{600};
};

// A running carrier: started, then waited for.
class LaunchedCarrier {
 public:
  LaunchedCarrier(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  const LaunchOptions& options = {});
  ~LaunchedCarrier();
  LaunchedCarrier(const LaunchedCarrier&) = delete;
  LaunchedCarrier& operator=(const LaunchedCarrier&) = delete;

  pid_t pid() const { return pid_; }
  // The session the child logged into (0 until it said).
  std::uint32_t session();
  // Lets a gated launch run its program.
  void release();
  // Waits for the end; killed after the timeout (status -1).
  CarrierRun wait();
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int report_ = -1;
  int gate_ = -1;
  std::uint32_t session_ = 0;
  std::chrono::seconds timeout_;
  bool reaped_ = false;
};

// Runs to the end.
CarrierRun runCarrier(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      const LaunchOptions& options = {});

// The "--v2-carrier" pairs for a binding (no kind, no program), in order.
struct CarrierIdentity {
  std::string operation;
  std::string session;
  std::string targetDigest = std::string(64, 'a');
  std::string generation = std::string(64, 'b');
  std::string profileDigest = std::string(64, 'c');
  std::string manifestDigest = std::string(64, 'd');
  uid_t uid = kCarrierUser;
  gid_t gid = kCarrierUser;
  std::string asid = kSessionPlaceholder;
  std::uint64_t rdev = 0;
  std::uint64_t bytes = 2147483648ull;
  std::string kernel = "/opt/kernel";
  std::string initrd = "/opt/initrd";
  std::string mode = "write";
};
std::vector<std::string> identityPairs(const CarrierIdentity& identity);

// The carrier service of slot 0 for `bundle`, run by this process on its
// real socket below the bundle's root, admitting the bundle's signed
// Falvane (role "write") and Drisk (role "verify").
std::unique_ptr<XpcListener> startCarrierService(const RuntimeBundle& bundle,
                                                 std::shared_ptr<V2CarrierRendezvousRegistry> registry,
                                                 std::shared_ptr<V2ProductReadOnlyProbeRegistry> probes);

// A small SMPTE package as the demonstration makes it (morve-make-dcp): each
// file's path below "<title>/" to its bytes.
std::map<std::string, std::string> generatedDcp(const std::string& title, std::uint64_t pictureBytes,
                                                std::uint64_t soundBytes);

// Processes other than this one holding `device` open (by /proc/*/fd).
std::vector<pid_t> holdersOf(const std::string& device);
// QEMU processes whose command line names `serial`.
std::vector<pid_t> machinesOf(const std::string& serial);

// Everything below `folder` readable (and folders enterable) by everyone.
void openToEveryone(const fs::path& folder);

}  // namespace morve::carrier_testing
