// Marnock's command line for a MORV batch, read and checked.
#include "coordinator/batch_options.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace morve::coordinator {

namespace {

// Turns a list of arguments into an Options value, or throws UsageError at the first rule the line
// breaks. A loop first reads the options one by one, passing disk names through kernelDiskName so
// that both spellings compare equal. Checks across options follow, once the whole line has been
// read. They rely on the loop refusing empty values: an empty string afterwards means the option
// was not given. Nothing here looks at a disk or folder.
constexpr std::string_view kHelp =
    "usage: Marnock --source DIR|--source-stick NAME --target NAME [--target NAME]... --mode Serial|Parallel\n"
    "               --filesystem ext2|ext3 --label TEXT [--work DIR] [--check-only]\n"
    "               [--sysfs-root DIR --dev-root DIR --boot-id-file FILE]\n"
    "\n"
    "Writes the DCP folder DIR (or every DCP folder inside DIR) onto one to four\n"
    "target disks and verifies each by reading it back.\n"
    "\n"
    "  --source DIR         a DCP folder, or a folder of DCP folders\n"
    "  --source-stick NAME  the DCP folders on the USB stick NAME (sdd, or /dev/sdd),\n"
    "                       read through the source reader; Serial only\n"
    "  --target NAME        a target disk's kernel name (sdb, or /dev/sdb); up to four\n"
    "  --mode MODE          Serial (one after another) or Parallel (two to four at once)\n"
    "  --filesystem FS      ext2 or ext3\n"
    "  --label TEXT         the volume label: 1 to 16 letters, digits, '_' or '-'\n"
    "  --work DIR           where each job's folder, log and report go\n"
    "                       (default: a new folder below the temporary folder)\n"
    "  --check-only         only check the source against the targets (image files\n"
    "                       allowed) and write nothing\n"
    "  --sysfs-root DIR --dev-root DIR --boot-id-file FILE\n"
    "                       observe targets in this stand-in device tree\n"
    "  --help               this text\n"
    "  --version            the product's version\n"
    "\n"
    "Marnock append adds a DCP onto a drive that already holds one (Marnock append --help).\n"
    "\n"
    "Ctrl-C (or SIGINT, SIGTERM) while writing cancels the batch: each copy stops\n"
    "within one 8 MiB piece, each drive is given back and said to hold what it\n"
    "holds; a second Ctrl-C stops every runtime client at once.\n"
    "\n"
    "Status: 0 every target written and verified, 1 a target failed, 2 the batch\n"
    "was cancelled (no target failed on its own), 64 a wrong command line, 65 the\n"
    "source or a target refused, 70 the batch could not start.\n";

// The usage lines: the help up to its first empty line.
constexpr std::string_view kUsage = kHelp.substr(0, kHelp.find("\n\n") + 1);

// The cast matters: a plain char may be negative for bytes above 127, and isalnum is undefined for
// such values.
bool labelCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

}  // namespace

// The text ends in a single newline, because the cut in kUsage keeps the first of the two it
// finds. The view points into a literal, so it stays valid.
std::string_view usage() { return kUsage; }

std::string_view help() { return kHelp; }

std::string kernelDiskName(std::string_view target) {
  constexpr std::string_view kDeviceFolder = "/dev/";
  if (!target.starts_with(kDeviceFolder)) return std::string(target);
  const std::string_view name = target.substr(kDeviceFolder.size());
  // Only a single name directly below /dev/ is shortened. "/dev/disk/by-id/x" still holds a slash
  // after the prefix and comes back whole, as does a bare "/dev/".
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::string(target);
  }
  return std::string(name);
}

Options parseOptions(std::span<const std::string_view> arguments) {
  Options options;
  if (arguments.empty()) throw UsageError("no arguments");
  std::map<std::string_view, bool> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    // Returns before the checks below, so required options may be absent. Arguments to its left
    // have already been read, though: an unknown option before --help still throws.
    if (option == "--help" || option == "-h") {
      options.help = true;
      return options;
    }
    // Takes no value and is not recorded in seen, so repeating it is harmless.
    if (option == "--check-only") {
      options.checkOnly = true;
      continue;
    }
    if (option != "--source" && option != "--source-stick" && option != "--target" && option != "--mode" &&
        option != "--filesystem" && option != "--label" && option != "--work" && option != "--sysfs-root" &&
        option != "--dev-root" && option != "--boot-id-file") {
      throw UsageError("unknown option " + std::string(option));
    }
    // The bounds test must come first, since it guards the read of the next element. A value may
    // itself begin with dashes: "--source --mode" takes "--mode" as the source.
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) throw UsageError(std::string(option) + " needs a value");
    const std::string value(arguments[++i]);
    // The target test short-circuits, which lets --target repeat. For other options the lookup
    // inserts false on first sight.
    if (option != "--target" && seen[option]) throw UsageError(std::string(option) + " given twice");
    seen[option] = true;
    if (option == "--source") options.source = value;
    if (option == "--source-stick") options.sourceStick = kernelDiskName(value);
    if (option == "--target") options.targets.push_back(kernelDiskName(value));
    if (option == "--mode") options.mode = value;
    if (option == "--filesystem") options.filesystem = value;
    if (option == "--label") options.label = value;
    if (option == "--work") options.work = value;
    if (option == "--sysfs-root") options.sysfsRoot = value;
    if (option == "--dev-root") options.devRoot = value;
    if (option == "--boot-id-file") options.bootIdFile = value;
  }
  // Each test adds 0 or 1, so a sum of 1 or 2 means an incomplete set.
  const int roots = !options.sysfsRoot.empty() + !options.devRoot.empty() + !options.bootIdFile.empty();
  if (roots != 0 && roots != 3) throw UsageError("--sysfs-root, --dev-root and --boot-id-file go together");
  // Equal emptiness covers both faults at once: neither given, or both.
  if (options.source.empty() == options.sourceStick.empty()) {
    throw UsageError("--source or --source-stick is required, not both");
  }
  if (!options.sourceStick.empty() && options.mode == "Parallel") {
    throw UsageError("a source stick is written Serial only");
  }
  // Without a source stick this searches for an empty string, which no target can be.
  if (std::find(options.targets.begin(), options.targets.end(), options.sourceStick) != options.targets.end()) {
    throw UsageError("the source stick is no target");
  }
  if (options.targets.empty() || options.targets.size() > 4) throw UsageError("one to four targets");
  // Sorting a copy keeps the targets in command-line order, which planBatchOf pairs with
  // operationIds by index. Given sdb, sdc and /dev/sdb, the copy becomes sdb, sdb, sdc, and the
  // neighbours match.
  std::vector<std::string> sorted = options.targets;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw UsageError("a target is named twice");
  // A missing --mode is still empty and is refused here too.
  if (options.mode != "Serial" && options.mode != "Parallel") throw UsageError("--mode is Serial or Parallel");
  if (options.mode == "Parallel" && options.targets.size() < 2) throw UsageError("Parallel needs two to four targets");
  if (options.filesystem != "ext2" && options.filesystem != "ext3") throw UsageError("--filesystem is ext2 or ext3");
  // The empty test is needed because all_of is true for an empty range.
  if (options.label.empty() || options.label.size() > 16 ||
      !std::all_of(options.label.begin(), options.label.end(), labelCharacter)) {
    throw UsageError("--label: 1 to 16 letters, digits, '_' or '-'");
  }
  return options;
}

}  // namespace morve::coordinator
