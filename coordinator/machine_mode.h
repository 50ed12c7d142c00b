// Marnock's machine mode, for the preparation runner: "Marnock machine
// --job FILE" runs the batch the job file describes and speaks the JSON
// lines of core/protocol/machine_batch.h, events on standard output and
// commands on standard input; every human line it would print goes to its
// standard error instead.
//
// It plans the batch first (the source classified and frozen, each target
// observed, each job under the operation the job file names, the batch's
// folder <session>/operation-<operation>/), says "planned" with what the
// user must confirm and its own requester record, and waits for "go".
// Before it asks for the user's authorization it says "activation" with
// the activation request that repeats the accepted confirmation. A refusal
// before anything is written is "refused" (status 65), a failure to start
// "failed" (status 70, 64 for a job file out of form); "cancel" or the end
// of the input before "go" ends it with "finished" and nothing written
// (status 1).
//
// "Marnock machine --inspect NAME [--sysfs-root DIR --dev-root DIR
// --boot-id-file FILE]" has the source reader capture the USB stick NAME,
// inspect and classify its DCP folders, and let it go again: "inspected"
// with the folders' names and payload bytes (status 0), "refused" with the
// reason (status 65), "failed" otherwise. It writes nothing.
#pragma once

#include <span>
#include <string_view>

#include "coordinator/batch_plan.h"
#include "core/protocol/machine_batch.h"

namespace morve::coordinator {

// The command line the job stands for (checked as Marnock checks its own).
Options machineOptions(const MachineBatch::Job& job);

// The "planned" event of a plan: the batch, the source and every target as
// the destructive confirmation names them, and `requester`.
Json plannedEvent(const BatchPlan& plan, const Json& requester);

// The MORV activation request that repeats the confirmation `go` accepted.
Json activationRequest(const BatchPlan& plan, const MachineBatch::Command& go, const Json& requester);

// `arguments` follow the word "machine".
int runMachine(std::span<const std::string_view> arguments);

}  // namespace morve::coordinator
