// Marnock's command line for a MORV batch: its options, the usage error
// that refuses a line out of form, the refusal of a source or target before
// anything is written, and the program's exit statuses.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morve::coordinator {

// The user cancelled the batch (an interrupt, or the machine form's
// "cancel") and no target failed on its own.
inline constexpr int kExitCancelled = 2;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitRefused = 65;
inline constexpr int kExitUnavailable = 70;

struct Options {
  std::string source;
  // --source-stick NAME: the source is the DCP on the USB stick NAME, which
  // only the source reader Hathel reads (stick_source.h); in place of
  // --source, Serial only.
  std::string sourceStick;
  std::vector<std::string> targets;
  std::string mode;
  std::string filesystem;
  std::string label;
  std::string work;
  bool checkOnly = false;
  // --help (or -h) where an option may stand: nothing else is checked.
  bool help = false;
  // Where targets are observed and opened, all three or none: a described
  // stand-in of the system's /sys, /dev and boot ID (the demonstration's and
  // the tests' USB sticks over loop devices); the system's own otherwise.
  std::string sysfsRoot;
  std::string devRoot;
  std::string bootIdFile;
  // Given by the machine mode (machine_mode.h), else new ones: the batch's
  // identifier (its operation folder) and each job's operation, in target
  // order; lower-case UUIDs, checked by their reader.
  std::string batchId;
  std::vector<std::string> operationIds;
};

// A command line out of form; its text says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --help alone is enough. Throws UsageError: no arguments, unknown or
// repeated options, a missing value, no or more than four targets or one named twice, a mode other than "Serial" or
// "Parallel" (Parallel needs two to four targets), a filesystem other than
// "ext2" or "ext3", a label that is empty, longer than 16 bytes or holds
// anything but letters, digits, "_" and "-", some but not all of the three
// device roots.
Options parseOptions(std::span<const std::string_view> arguments);

// A refusal of the source or a target before anything is written: its text
// is the reason code and what it concerns ("SOURCE_UNREADABLE: FEATURE
// (open: EACCES (Permission denied))").
// Some refusals also carry the sentence a person reads before that form:
// what is wrong in words, with the figures or names that show it.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Refusal(const std::string& reason, std::string words) : std::runtime_error(reason), words_(std::move(words)) {}

  // The sentence, or empty when the reason says all there is.
  const std::string& words() const { return words_; }

 private:
  std::string words_;
};

// A target's kernel name as a person may write it: "/dev/sdb" is "sdb";
// every other text is returned as it is.
std::string kernelDiskName(std::string_view target);

// The usage lines, printed after a usage error and first by --help.
std::string_view usage();
// What --help prints: the usage lines, each option, the statuses.
std::string_view help();

}  // namespace morve::coordinator
