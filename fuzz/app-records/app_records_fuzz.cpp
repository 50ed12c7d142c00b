// One fuzz input through the application's readers of the runner's records
// and of the machine mode: the presented result document, the error report
// built from a diagnostics document (its file name from the report time and
// its redaction), and, line by line, the machine mode's job, commands and
// events. Refusals are expected; any other exception, a crash or a broken
// promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app-records/error_report.h"
#include "app-records/presented_result.h"
#include "core/protocol/machine_batch.h"
#include "fuzz/fuzz_promises.h"
#include "platform/canonical_json.h"

namespace {

using namespace morve;

using morve::fuzz::require;

void readPresentedResult(std::string_view text) {
  try {
    const app::RoroMorvPresentedResult result = app::RoroMorvPresentedResult::fromData(text);
    require(result.operation() == "MORV" || result.operation() == "APPEND");
  } catch (const app::PresentedResultError&) {
  }
}

void readDiagnostics(std::string_view text) {
  const std::optional<Json> document = parseJsonStrict(text);
  const nlohmann::json diagnostics = document && document->is_object() ? *document : nlohmann::json::object();
  const app::RoroErrorDiagnosticReport report(diagnostics, "id", "MORV", "Serial", "Copying", std::string(text), {}, {});
  const std::string name = report.suggestedFilename();
  require(name.starts_with("QEL_DCP_Morve_Error_") && name.ends_with(".txt"));
  require(app::RoroErrorDiagnosticReport::redact(text).size() <= 4096 * 4);
  (void)app::RoroErrorDiagnosticReport::relativePath(text);
}

void readMachineLine(std::string_view line) {
  if (const auto command = MachineBatch::readCommand(line)) {
    require(MachineBatch::readCommand(command->toJson().dump()) == command);
  }
  const std::optional<Json> document = parseJsonStrict(line);
  if (!document) return;
  (void)MachineBatch::eventName(*document);
  try {
    const MachineBatch::Job job = MachineBatch::Job::fromJson(*document);
    require(MachineBatch::Job::fromJson(job.toJson()) == job);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readPresentedResult(text);
  readDiagnostics(text);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    readMachineLine(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
