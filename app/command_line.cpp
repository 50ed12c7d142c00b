/*
 * Tries the command-line modes in a fixed order and ends at the first that answers, with its line
 * or document on `out` and a failed check's line on `err`. The runtime checks report failure by
 * throwing; the handlers turn the exception into text through the two description helpers and
 * return 1. An empty result means that no mode answered, and the caller goes on.
 */
#include "app/command_line.h"

#include <algorithm>

#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/system/roro_error.h"
#include "app/system/runtime_contract.h"

namespace morve::app {

// The adjacent raw literals join into one line of JSON without breaks, so the comma between two
// fields belongs inside one of the pieces.
const std::string_view kCanonicalContract =
    R"({"product":"QEL DCP Morve v2","operations":["MORV","APPEND"],"execution":"Serial",)"
    R"("executionModes":["Serial","Parallel"],"parallel":true,"parallelTargetLimit":4,"maxActiveJobs":4,)"
    R"("sourceProviders":["FolderSource","ExtMediaSource"],"targetLimit":4,"appendTargetLimit":1,"sourceWrite":false})";

namespace {

bool hasSwitch(const std::vector<std::string>& arguments, std::string_view name) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

// The unlocalized account of a failure, for support tools.
std::string plainDescription(const std::exception& error) {
  // The exception arrives as std::exception, so the casts recover the types that carry more than
  // what(). A service failure with reason code "BUSY" and text "try later" gives "BUSY: try
  // later".
  if (const auto* refusal = dynamic_cast<const RoroMorvError*>(&error)) return refusal->plainDescription();
  if (const auto* failure = dynamic_cast<const DistributionServiceFailure*>(&error)) {
    return failure->reasonCode() + ": " + failure->what();
  }
  return error.what();
}

std::string localizedDescription(const std::exception& error) {
  if (const auto* refusal = dynamic_cast<const RoroMorvError*>(&error)) return refusal->localizedDescription();
  return plainDescription(error);
}

}  // namespace

std::optional<int> runCommandLineModes(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (hasSwitch(arguments, "--canonical-contract")) {
    out << kCanonicalContract << '\n' << std::flush;
    return 0;
  }
  if (hasSwitch(arguments, "--verify-canonical-interface")) {
    try {
      RoroMorvAdapter::verifyInstalledProgressInterface(DistributionRuntime::product(), false);
      out << "CANONICAL_INTERFACE=PASS NO_REGISTRATION=1\n" << std::flush;
      return 0;
    } catch (const std::exception& error) {
      err << "CANONICAL_INTERFACE=FAIL " << plainDescription(error) << '\n' << std::flush;
      return 1;
    }
  }
  // A service option counts only as the single argument after the program name. In other company
  // it is passed over here, and main answers it with status 64 if no other mode did.
  if (arguments.size() == 2 && arguments[1].starts_with("--distribution-")) {
    std::string bundle;
    try {
      bundle = DistributionRuntime::product();
    } catch (const std::exception& error) {
      err << "AMBREL_FAIL " << plainDescription(error) << '\n' << std::flush;
      return 1;
    }
    // An option that commandLine does not answer gives no result and falls through as well.
    if (std::optional<DistributionService::CommandLineResult> result =
            DistributionService::commandLine(arguments, bundle)) {
      out << result->document.dump() << '\n' << std::flush;
      return result->exitStatus;
    }
  }
  if (hasSwitch(arguments, "--verify-alpha-progress")) {
    try {
      const std::string runtimeApp = RoroMorvAdapter::verifyInstalledProgressInterface(DistributionRuntime::product(), true);
      out << "RORO_GUI_PROGRESS_INTERFACE=PASS app=" << runtimeApp << '\n' << std::flush;
      return 0;
    } catch (const std::exception& error) {
      err << "RORO_GUI_PROGRESS_INTERFACE=FAIL " << localizedDescription(error) << '\n' << std::flush;
      return 1;
    }
  }
  return std::nullopt;
}

}  // namespace morve::app
