// One planned batch driven to its report: every job prepared, its runtime
// client started on its slot's socket, the batch driven through Lunket.
// Marnock's command line and its machine mode (machine_mode.h) share it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>

#include "coordinator/batch_driver.h"
#include "coordinator/batch_plan.h"
#include "coordinator/job_preparation.h"
#include "coordinator/lunket_library.h"

namespace morve::coordinator {

// What the machine mode adds: the event sink, the command input (-1 for
// none) and what happens just before the user's authorization is asked.
struct BatchRunHooks {
  std::function<void(const Json&)> events;
  int commands = -1;
  std::function<void()> beforeAuthorization;
  // Each target's reports go to its job folder in the batch folder
  // ("job<slot>/reports" and "job<slot>/diagnostics"), where the
  // application reads them; otherwise all go to the work folder.
  bool reportsInJobFolders = false;
};

BatchReport driveBatch(const Options& options, const BatchPlan& plan, const Bundle& bundle,
                       const LunketLibrary& lunket, const std::filesystem::path& work, std::ostream& out,
                       const BatchRunHooks& hooks = {});

}  // namespace morve::coordinator
