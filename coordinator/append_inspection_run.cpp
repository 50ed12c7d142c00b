#include "coordinator/append_inspection_run.h"

#include <fcntl.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "coordinator/coordinator_error.h"
#include "coordinator/printed_text.h"
#include "coordinator/runtime_client_start.h"
#include "core/append/append_inspection_request_writer.h"
#include "core/model/entry_names.h"
#include "platform/errno_text.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadFailedPrefix = "APPEND_READ_FAILED ";

[[noreturn]] void unavailable(const std::string& why) { throw Refusal("APPEND_INSPECTION_UNAVAILABLE: " + why); }

UniqueFd createdFile(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) unavailable("open " + escapedName(path.string()) + " (" + errnoDescription(errno) + ")");
  return file;
}

// Sabrette's last failure line in its standard error's log, if any (the
// log's first 64 KiB: it writes one line).
std::optional<std::string> failureLine(const fs::path& log) {
  std::ifstream stream(log, std::ios::binary);
  std::string text(65'536, '\0');
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(stream.gcount()));
  std::optional<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kReadFailedPrefix)) found = line;
  }
  return found;
}

}  // namespace

fs::path runAppendInspection(const AppendOptions& options, const Bundle& bundle, const fs::path& folder) {
  fs::path request;
  try {
    request = writeAppendInspectionRequest({.kernel = (bundle.guest / "vmlinuz").string(),
                                            .initrd = (bundle.contents / kAppendInspectorImage).string(),
                                            .dcp = options.source,
                                            .target = options.target,
                                            .ext2 = options.filesystem == "ext2",
                                            .sysfsRoot = options.sysfsRoot,
                                            .devRoot = options.devRoot,
                                            .bootIdFile = options.bootIdFile},
                                           folder);
  } catch (const std::exception& error) {
    unavailable(std::string("the read inspector's request cannot be written: ") + error.what());
  }
  const std::string sabrette = (bundle.contents / "Helpers" / std::string(kAppendInspectorInHelpers)).string();
  const fs::path report = folder / "report";
  const fs::path log = folder / "sabrette.log";
  const UniqueFd output = createdFile(report);
  const UniqueFd errors = createdFile(log);
  std::cout << "APPEND the read inspector Sabrette reads " << escapedName(options.target)
            << " read-only in its own guest (report: " << printable(report.string()) << ")\n"
            << std::flush;
  ExitStatus ended;
  try {
    // The inspection's machine runs as the carriers' do (the environment
    // passed on carries MORVE_CARRIER_ACCEL). A terminal's interrupt reaches
    // Sabrette too, which ends its guest.
    ChildProcess inspector =
        ChildProcess::spawn(sabrette, {.arguments = {sabrette, request.string()},
                                       .environment = passedEnvironment(),
                                       .descriptors = {{1, output.get()}, {2, errors.get()}}});
    ended = inspector.wait();
  } catch (const std::exception& error) {
    unavailable("the read inspector " + escapedName(sabrette) + " cannot be run (" + error.what() + ")");
  }
  // Its reason stands on its standard error alone, which a report given in
  // a file does not hold either: the person reads it here, the refusal
  // itself comes from the report as ever.
  if (!ended.succeeded()) {
    std::cout << "APPEND the read inspector Sabrette ended with " << describe(ended);
    if (const std::optional<std::string> reason = failureLine(log)) std::cout << ": " << printable(*reason);
    std::cout << '\n' << std::flush;
  }
  return report;
}

}  // namespace morve::coordinator
