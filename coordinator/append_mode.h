// Marnock's append mode: one DCP added onto a drive that already holds an
// ext2/ext3 file system, run by one runtime client.
//
//   Marnock append --source DIR --target NAME --inspection FILE --filesystem ext2|ext3
//                  [--work DIR] [--check-only]
//                  [--sysfs-root DIR --dev-root DIR --boot-id-file FILE]
//
// DIR is one DCP folder; NAME the drive's kernel name ("sdb"); FILE the read
// inspector Sabrette's output from its inspection of that drive; the file
// system is the one the drive holds. Before anything is written or the
// broker is asked, it checks the DCP as the MORV mode does, reads the
// inspector's report and refuses (status 65, "APPEND_REFUSED <reason>") a
// DCP that is already on the drive or does not fit its free space, or a
// missing or failed report (append_plan.h). --check-only stops there. Then
// it begins a new execution cycle of the daemon's slots, writes the job's
// folder "<work>/append-<operation>/" (owner only): the control folder with
// the source's manifest sealed for the operation, the phase manifest
// "APPEND_PHASES.json" with the bundle's pinned phase images and the
// configuration "APPEND_CONFIG.json"; starts the installed runtime client
// with "--append-single" and that configuration, prints its progress per
// phase and the final report (append_watch.h), and keeps the client's lines
// and standard error in "client.log". The first SIGINT or SIGTERM leaves the
// client the cancel request "CLIENT_CANCEL_REQUEST" beside its
// configuration; the next stops it at once. Status 0 only when the append
// completed, 1 when it did not, 64 for a wrong command line, 65 for a
// refusal, 70 when the run could not be started.
#pragma once

#include <span>
#include <string_view>

namespace morve::coordinator {

// The arguments after "append".
int runAppend(std::span<const std::string_view> arguments);

}  // namespace morve::coordinator
