// The carrier program's entry: dispatch by kind, the failure report and the
// exit statuses (the command line is described in carrier_options.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "carrier/carrier_options.h"

namespace morve {

class CarrierVM;

namespace V2UserCarrierMain {

inline constexpr int kRunLoopReturned = 78;
inline constexpr int kFailed = 79;

// The one machine of the process, kept for its whole life.
extern std::unique_ptr<CarrierVM> retainedCarrier;

// Runs the program for `arguments` (program path first) as `build`. Returns
// the exit status for the kinds that end by returning (the peer probe, the
// read-only probe, every refusal); a carrier run ends the process itself.
int main(const std::vector<std::string>& arguments, const CarrierBuild& build);

// The text of an error in the failure line: its case name.
std::string errorText(const std::exception& error);

}  // namespace V2UserCarrierMain

}  // namespace morve
