// Proof of the two files an individual report names: the job's report and
// its per-target diagnostic. Each file is opened once, without following a
// link at its last component and without blocking on a FIFO, checked
// through its open descriptor (a regular file of 1 to 4,194,303 bytes), read
// through that descriptor up to the bound, and hashed over exactly the bytes
// read; the diagnostic is then parsed from those same bytes. A name is never
// checked and then opened again, so a file swapped in between cannot pass.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/bridge/individual_report.h"

namespace morve {

inline constexpr std::string_view kSingleMediaDiagnosticSchema = "morve_single_media_diagnostic_v1";

namespace S4ReportFiles {

// Files of 1 byte up to this size are read; anything else is refused.
inline constexpr std::size_t kMaxReportFileBytes = 4'194'303;

// Returns when both files are proven. Throws S4ReceiptError evidence for
// every refusal of its own; a DurableFileError when a file or its folder
// cannot be opened or read (a missing file, no permission); the JSON
// parser's error for a diagnostic that is not JSON.
void verify(const S4IndividualReport& report);

}  // namespace S4ReportFiles

}  // namespace morve
