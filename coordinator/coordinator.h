// Marnock, the batch coordinator: one MORV of a DCP source onto one to four
// targets, run by one runtime client per target through Lunket.
//
//   Marnock --source DIR --target NAME [--target NAME]... --mode Serial|Parallel
//           --filesystem ext2|ext3 --label TEXT [--work DIR] [--check-only]
//           [--sysfs-root DIR --dev-root DIR --boot-id-file FILE]
//
// DIR is a DCP folder or a folder holding DCP folders; NAME a target disk's
// kernel name ("sdb"), or with --check-only also an image file. Before
// anything is written it classifies every DCP folder and checks that the
// payload fits every target, refusing with the classification's or the
// capacity check's reason (status 65). It has the runtime client begin a
// new execution cycle of the daemon's slots (status 70 when the daemon
// refuses). Then, for each job, it freezes the
// source for the job's operation (REFERENCE_MANIFEST.json in the job's
// private control folder; nothing is written into the source), writes the
// job's configuration into the work folder, starts the runtime client of the installed runtime bundle per
// target with its slot's control socket as descriptor 3, forwards the user's
// authorization, drives the batch through Lunket, prints one line per stage
// and target and a final report. Status 0 when every target succeeded, 1
// when any failed, 64 for a wrong command line, 65 for a refused source or
// target, 70 when the batch could not be started. It never writes a target.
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
  std::vector<std::string> targets;
  std::string mode;
  std::string filesystem;
  std::string label;
  std::string work;
  bool checkOnly = false;
  // Where targets are observed and opened, all three or none: a described
  // stand-in of the system's /sys, /dev and boot ID (the demonstration's and
  // the tests' USB sticks over loop devices); the system's own otherwise.
  std::string sysfsRoot;
  std::string devRoot;
  std::string bootIdFile;
};

// A command line out of form; its text says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError: unknown or repeated options, a missing value, no or
// more than four targets or one named twice, a mode other than "Serial" or
// "Parallel" (Parallel needs two to four targets), a filesystem other than
// "ext2" or "ext3", a label that is empty, longer than 16 bytes or holds
// anything but letters, digits, "_" and "-", some but not all of the three
// device roots.
Options parseOptions(std::span<const std::string_view> arguments);

// A refusal of the source or a target before anything is written: `reason`
// is the classification's code and detail or the capacity decision.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The source base and its DCP folders: DIR itself when it is one package
// (its parent is the base), else every folder directly inside DIR.
struct SourceLayout {
  std::string base;
  std::vector<std::string> roots;
};
SourceLayout sourceLayout(const std::string& source);

// Classifies every DCP folder; throws Refusal "<reason code>: <detail>".
// With `onlyNamedFiles` (a batch of several targets, whose manifests record
// metadata only) a folder must also hold nothing but the files its package
// names: "DCP_CLASSIFICATION_MISMATCH: <folder> (not in the package: ...)".
void classifySource(const SourceLayout& layout, bool onlyNamedFiles = false);

// The capacity decision for a payload described by a frozen manifest on a
// target of `exactBytes`; throws Refusal "<decision> <tier> on <name>" unless
// it admits the write.
void checkCapacity(const std::string& manifestBytes, bool ext2, std::uint64_t exactBytes, const std::string& name);

// The whole program.
int runCoordinator(std::span<const std::string_view> arguments);

}  // namespace morve::coordinator
