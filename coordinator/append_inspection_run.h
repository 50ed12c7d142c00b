// The read inspection Marnock's append runs itself when it is given a DCP
// and a drive without an inspector's report: the read inspector Sabrette's
// request written for the drive as it is now, the installed Sabrette run on
// it as the user who runs Marnock, and its standard output kept as the
// report --inspection names.
#pragma once

#include <filesystem>

#include "coordinator/append_plan.h"
#include "coordinator/job_preparation.h"

namespace morve::coordinator {

// Sabrette below the application's helper folder.
inline constexpr std::string_view kAppendInspectorInHelpers = "Hathel.app/Contents/Library/Helpers/Sabrette";
// The inspection guest's initial RAM disk below the bundle's Contents.
inline constexpr std::string_view kAppendInspectorImage = "Resources/Append/initrd-append-inspector.cpio.gz";

// Writes the request into `folder` (its "request.json", the DCP's manifest
// in its "control"), runs the bundle's Sabrette on it with its standard
// output to `<folder>/report` and its standard error to
// `<folder>/sabrette.log`, and waits for it as long as the inspection takes.
// Says so on standard output, and when Sabrette did not pass, its end and
// its failure line ("APPEND_READ_FAILED <why>", from its standard error).
// Returns the report's path whatever Sabrette's status: its lines say
// whether the drive was read, as they say it in a report given with
// --inspection. Throws Refusal "APPEND_INSPECTION_UNAVAILABLE" when the
// request cannot be written (the drive cannot be observed, the DCP cannot be
// read) or Sabrette cannot be started.
std::filesystem::path runAppendInspection(const AppendOptions& options, const Bundle& bundle,
                                          const std::filesystem::path& folder);

}  // namespace morve::coordinator
