#include "management/package_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/lines.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/system_program.h"

namespace morve::management {
namespace {

// dpkg's removal runs the product's removal, which retires the daemon
// (the application's own step may take two minutes) and removes some
// thousand files: well inside this.
constexpr std::chrono::seconds kRemovalDeadline{1800};

bool sameFile(const std::string& left, const std::string& right) {
  struct stat a {}, b {};
  return ::stat(left.c_str(), &a) == 0 && ::stat(right.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool runByPackageManager() {
  const std::string dpkg = systemProgram("dpkg");
  try {
    for (pid_t pid = ::getppid(); pid > 1;) {
      if (sameFile("/proc/" + std::to_string(pid) + "/exe", dpkg)) return true;
      pid = processLineage(pid).parent;
    }
  } catch (const ProcessIdentityError&) {
    // A link ended while it was read: no dpkg above that is still waiting.
  }
  return false;
}

std::optional<std::string> packageHoldingProduct() {
  if (!systemRoot().empty()) return std::nullopt;
  const std::string query = systemProgram("dpkg-query");
  if (::access(query.c_str(), X_OK) != 0) return std::nullopt;
  const CommandResult result =
      command(query, {"--show", "--showformat=${db:Status-Status}", std::string(kDebianPackage)});
  const std::string state = trimmed(result.stdoutBytes);
  if (result.status != 0 || state.empty() || state == "not-installed" || state == "config-files") return std::nullopt;
  return state;
}

CommandResult removePackage() {
  return command(systemProgram("dpkg"), {"--remove", std::string(kDebianPackage)}, kRemovalDeadline);
}

std::string packageRemovalFailure(const CommandResult& removal) {
  std::string said;
  for (const std::string_view raw : splitLines(removal.stderrBytes)) {
    const std::string line = trimmed(raw);
    // dpkg's own lines frame what the scripts said; the codes that close
    // a management tool's answer are for the machine.
    if (line.empty() || line.starts_with("dpkg:") || line.starts_with("Errors were encountered") ||
        line == kDebianPackage || raw.starts_with(" ") || line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos) {
      continue;
    }
    said += (said.empty() ? "" : "; ") + line;
  }
  // Nothing of the scripts: dpkg refused by itself (its lock held by
  // another package manager, say), and its own words are the reason.
  if (said.empty()) {
    for (const std::string_view raw : splitLines(removal.stderrBytes)) {
      const std::string line = trimmed(raw);
      if (line.starts_with("dpkg: error: ")) said += (said.empty() ? "dpkg says: " : "; ") + line.substr(13);
    }
  }
  if (said.empty()) said = "dpkg ended with status " + std::to_string(removal.status);
  return "the package manager could not remove the package " + std::string(kDebianPackage) + " (" + said +
         "), so the product stays installed: do what it says, then try again (or run dpkg --remove " +
         std::string(kDebianPackage) + " as root to see its whole answer)";
}

}  // namespace morve::management
