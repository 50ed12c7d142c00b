// Wembry's start of the append runner: the launcher must sit in the helper
// folder of a bundle ("Contents/Helpers"); it runs the append mode of the
// batch coordinator beside it ("Marnock append") with a fixed environment,
// passes its own arguments through unread, and ends with the runner's
// status. (The product's own runner is a script for a private interpreter
// the bundle does not ship; Marnock's append mode plays that runner.)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

// The launcher does not sit in a bundle's helper folder.
inline constexpr int kLauncherOutsideBundle = 64;
// The runner could not be started (no password entry, no runner, the
// launcher's own file unreadable); one line on standard error says why.
inline constexpr int kLauncherRunnerUnavailable = 71;

// The append runner below the contents folder, and its first argument.
inline constexpr std::string_view kRunnerInBundle = "Helpers/Marnock";
inline constexpr std::string_view kRunnerCommand = "append";

// The fixed search path of the runner.
inline constexpr std::string_view kRunnerSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The contents folder when the folder holding `executablePath` (an
// absolute path, symbolic links already resolved) is named "Helpers" and
// its parent "Contents"; nothing otherwise.
std::optional<std::string> helperContentsFolder(std::string_view executablePath);

// The system root the runner is given: `variable` (the caller's
// MORVE_SYSROOT, trailing "/" left off) when `bundleFolder` (the launcher's
// own bundle, symbolic links resolved) lies below it, whole components
// matched; nothing for no variable, an empty, relative or "/" one, or a
// bundle elsewhere. So a caller's setting can only name a tree the
// launcher was installed into, never send an installed launcher's runner
// to a tree of the caller's making.
std::optional<std::string> passedSystemRoot(std::optional<std::string_view> variable, std::string_view bundleFolder);

struct RunnerStart {
  std::string program;                 // the batch coordinator
  std::vector<std::string> arguments;  // argv, the program first
  // Exactly PATH, HOME and TMPDIR, then MORVE_SYSROOT when one is passed.
  std::vector<std::string> environment;
};

// The runner's start from the contents folder: "Helpers/Marnock" with
// "append", then `passed` in its order, each unchanged; the temporary
// folder is that of `systemRoot` (the passed one, or nothing).
RunnerStart runnerStart(const std::string& contentsFolder, std::span<const char* const> passed,
                        const std::string& homeFolder, const std::optional<std::string>& systemRoot);

// The user's home folder from the password database (never from HOME);
// nothing when the user has no entry or an empty or relative one.
std::optional<std::string> passwordHomeFolder();

// The whole program: finds the bundle from /proc/self/exe, starts the
// runner with standard input, output and error inherited, and returns its
// exit status (128 + the signal number when a signal ended it). SIGTERM and
// SIGHUP sent to the launcher are passed on to the runner.
int runEntryLauncher(int argc, const char* const* argv);

}  // namespace morve
