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

#include <span>
#include <string_view>

#include "coordinator/batch_options.h"

namespace morve::coordinator {

// The whole program.
int runCoordinator(std::span<const std::string_view> arguments);

}  // namespace morve::coordinator
