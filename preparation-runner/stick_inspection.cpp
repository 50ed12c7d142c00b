/*
 * Runs the inspection of one stick as a child process with bounded time and output, reduces its
 * answer to one StickInspection and writes that into the held item. inspectStick starts the run
 * and hands its text and exit status to inspectionOf, which judges them without touching a
 * process; applyInspection then records the result. A bounded run's error and a malformed answer
 * both come back as a result that has not passed.
 */
#include "preparation-runner/stick_inspection.h"


#include "core/native/device_roots.h"
#include "core/protocol/machine_batch.h"
#include "core/protocol/source_classification.h"
#include "platform/bounded_run.h"
#include "platform/json_fields.h"
#include "platform/lines.h"

namespace morve::runner {
namespace {

using nlohmann::json;

constexpr const char* kInspectionFailed = "SOURCE_INSPECTION_FAILED";

StickInspection failed(const std::string& detail) {
  return {.passed = false, .sourceNames = json::array(), .sourceBytes = 0, .reason = kInspectionFailed,
          .detail = detail};
}

// Lines that are no event are skipped, so stray text after the last event does not hide it;
// without an event the result stays null.
json lastEvent(const std::string& output) {
  json last;
  for (const std::string_view line : splitLines(output)) {
    if (std::optional<json> parsed = MachineBatch::readEvent(line)) last = std::move(*parsed);
  }
  return last;
}

bool namesAreTexts(const json& names) {
  // An empty list counts as malformed, so a passed inspection has at least one folder name.
  if (!names.is_array() || names.empty()) return false;
  for (const json& name : names) {
    if (!name.is_string() || name.get<std::string>().empty()) return false;
  }
  return true;
}

// "REASON: what it concerns" as Marnock words a refusal.
StickInspection refusedWith(const std::string& text, const std::string& disk) {
  // Splits at the first ": " only: "SOURCE_NOT_A_USB_DISK: sdb" has it at 21, so the detail starts
  // at 23 with "sdb"; a later ": " stays in the detail.
  const auto colon = text.find(": ");
  if (text.empty()) return failed(disk);
  if (colon == std::string::npos) return {.passed = false, .sourceNames = json::array(), .sourceBytes = 0,
                                          .reason = text, .detail = disk};
  return {.passed = false, .sourceNames = json::array(), .sourceBytes = 0, .reason = text.substr(0, colon),
          .detail = text.substr(colon + 2)};
}

}  // namespace

StickInspection inspectionOf(const std::string& output, const ExitStatus& status, const std::string& disk) {
  const json event = lastEvent(output);
  const std::string name = MachineBatch::eventName(event);
  // Taken before the exit status is looked at, since a refusing run may end with a nonzero status
  // and its reason would otherwise be lost.
  if (name == MachineBatch::event::refused) return refusedWith(event.value("reason", ""), disk);
  // The event name is tested first because value() throws on JSON that is no object, such as the
  // null of a run without events.
  if (name != MachineBatch::event::inspected || !status.succeeded() || event.value("sourceStick", "") != disk) {
    return failed(name == MachineBatch::event::failed ? event.value("reason", disk) : disk);
  }
  const auto names = event.find("sourceNames");
  const std::optional<std::uint64_t> bytes = jsonUnsigned(event, "sourceBytes");
  if (names == event.end() || !namesAreTexts(*names) || !bytes) return failed(disk);
  return {.passed = true, .sourceNames = *names, .sourceBytes = *bytes, .reason = {},
          .detail = {}};
}

StickInspection inspectStick(const std::string& bundle, const std::string& disk, const native::DeviceRoots& roots,
                             const std::vector<std::string>& environment, std::chrono::milliseconds deadline) {
  const std::string marnock = bundle + "/Contents/Helpers/Marnock";
  std::vector<std::string> arguments{std::string(MachineBatch::kCommandWord), "--inspect", disk};
  // The sysfs path alone decides, and the three roots are then passed together, making 9 arguments
  // out of 3.
  if (roots.sysfs != "/sys") {
    arguments.insert(arguments.end(),
                     {"--sysfs-root", roots.sysfs, "--dev-root", roots.dev, "--boot-id-file", roots.bootIdPath});
  }
  try {
    const BoundedRunResult run = runBounded({.program = marnock,
                                             .arguments = arguments,
                                             .deadline = deadline,
                                             .maxOutputBytes = 64 * 1024,
                                             .maxErrorBytes = 64 * 1024,
                                             .environment = environment});
    return inspectionOf(run.output, run.status, disk);
  } catch (const BoundedRunError& error) {
    // The error's code is kept as the detail, under the general failure reason.
    return failed(name(error.code()));
  }
}

void applyInspection(json& item, const StickInspection& inspection) {
  if (inspection.passed) {
    item["sourceClassification"] = RunnerMessages::SourceClassification::ready().toJson();
    item["sourceNames"] = inspection.sourceNames;
    item["bytes"] = inspection.sourceBytes;
    return;
  }
  // Replaces the classification only; "sourceNames" and "bytes" keep what they held before, so
  // they count only beside a ready classification.
  item["sourceClassification"] = RunnerMessages::SourceClassification::refused(inspection.reason, inspection.detail).toJson();
}

}  // namespace morve::runner
