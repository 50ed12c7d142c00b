// Ambrel's command-line modes, run before any window exists: each prints
// one line or one JSON document and gives the process's exit status.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace morve::app {

// The product's fixed capability line printed by "--canonical-contract".
extern const std::string_view kCanonicalContract;

// Runs the mode `arguments` (program name first) asks for: the contract
// line, the runtime interface checks, or one of the five service options.
// Nothing when no mode was asked for (the interface would start).
std::optional<int> runCommandLineModes(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace morve::app
