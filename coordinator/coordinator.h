// Marnock, the batch coordinator: one MORV of a DCP source onto one to four
// targets, run by one runtime client per target through Lunket.
//
//   Marnock --source DIR|--source-stick NAME --target NAME [--target NAME]... --mode Serial|Parallel
//           --filesystem ext2|ext3 --label TEXT [--work DIR] [--check-only]
//           [--sysfs-root DIR --dev-root DIR --boot-id-file FILE]
//
// DIR is a DCP folder or a folder holding DCP folders; NAME a target disk's
// kernel name ("sdb"), or with --check-only also an image file. Before
// anything is written it classifies every DCP folder and checks that the
// payload fits every target, refusing with the classification's or the
// capacity check's reason (status 65): a DCP that cannot be read is refused
// with the reason and errno, and so is a link or special file in a folder of
// DCPs (it would otherwise be left out). The source is read and frozen
// once (batch_plan.h). It has the runtime client begin a new execution
// cycle of the daemon's slots (status 70 when the daemon refuses). Then, for
// each job, it writes the source's manifest sealed for the job's operation
// (REFERENCE_MANIFEST.json in the job's private control folder; nothing is
// written into the source) and the job's configuration into the work folder
// (job_preparation.h), starts the runtime client of the installed runtime
// bundle per target with its slot's control socket as descriptor 3,
// forwards the user's
// authorization, drives the batch through Lunket, prints one line per stage
// and target and a final report. Every name from outside (paths, folder,
// file and target names, reasons quoting them) is printed escaped
// (printed_text.h). Status 0 when every target succeeded (and for --help),
// 1 when any failed, 64 for a wrong command line (with the usage line), 65
// for a refused source or target, 70 when the batch could not be started.
// It never writes a target. "Marnock append ..." is its append mode
// (append_mode.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morve::coordinator {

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
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The usage lines, printed after a usage error and first by --help.
std::string_view usage();

// The whole program.
int runCoordinator(std::span<const std::string_view> arguments);

}  // namespace morve::coordinator
