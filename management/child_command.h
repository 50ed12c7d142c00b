// The management tools' hand-over to other programs: the static code check
// of a product program or bundle against the signed code manifest, and one
// child run with a fixed environment, bounded output and a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve::management {

inline constexpr const char* kVindleIdentifier = "com.brindlemoss.qel-dcp-morve.v2.vindle";
inline constexpr const char* kGorrinIdentifier = "com.brindlemoss.qel-dcp-morve.v2.gorrin";
inline constexpr const char* kUninstallerIdentifier = "com.brindlemoss.qel-dcp-morve.v2.uninstaller";
inline constexpr const char* kApplicationIdentifier = "com.brindlemoss.qel-dcp-morve.roro";

// The installed code manifest; Gorrin checks the payload against the one
// staged with it, so that the running old build keeps verifying until the
// new one replaces it.
std::string installedCodeManifest();

// Checks the program file (or, for a folder, every file of the bundle) at the
// real path `path` against `identifier` in the code manifest at
// `codeManifest`. "CODE_ID" for an identifier or team outside the product,
// "CODE_REQUIREMENT" when the manifest does not verify under the installed
// key, "CODE_CREATE" when the path cannot be opened, "CODE_SIGNATURE" when
// the code differs. For a program, the checked open file is returned: run
// that descriptor, never the path again.
UniqueFd verifyCode(const std::string& path, const std::string& identifier, const std::string& codeManifest,
                    const std::string& team);
UniqueFd verifyCode(const std::string& path, const std::string& identifier,
                    const std::string& codeManifest = installedCodeManifest());

// The checked executable `executable` inside the bundle `bundle`: every file
// of the bundle is the manifest's, and the returned descriptor is the
// bundle's file at `executable`.
UniqueFd verifyBundleExecutable(const std::string& bundle, const std::string& executable,
                                const std::string& identifier, const std::string& codeManifest);

struct CommandResult {
  int status = 0;  // exit status, or 128 + signal
  std::string stdoutBytes;
  std::string stderrBytes;
};

// Who a child runs as, and from which checked file.
struct ChildIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

inline constexpr std::chrono::seconds kDefaultDeadline{90};

// Runs the program at `path` (or, when `executableFd` is given, that open
// file, with `path` as its program name) with exactly PATH and LANG (and the
// test tree's MORVE_SYSROOT), standard input /dev/null, at most 4 MiB of
// standard output ("CHILD_OUTPUT_BOUND" beyond) and the first 4 MiB of
// standard error, until `deadline` on the monotonic clock. A child past its
// deadline is killed with its process group and reaped before "CHILD_TIMEOUT"
// is thrown, so nothing of it outlives the step that started it. A program
// that cannot be started is "CHILD_START", its step and errno in the detail.
CommandResult command(const std::string& path, const std::vector<std::string>& arguments,
                      std::chrono::seconds deadline = kDefaultDeadline, int executableFd = -1,
                      const std::optional<ChildIdentity>& user = std::nullopt);

// One JSON object read from a child's output ("CHILD_JSON" for another value).
Json jsonObject(const std::string& bytes);

}  // namespace morve::management
