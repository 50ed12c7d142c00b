// What the end-to-end window tests share: the window program run as the
// session user over the installed product, its "WINDOW" lines read into
// what it said and the screenshots it saved, and those kept for a person.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/morv_road.h"

namespace morve::e2e {

struct WindowRun {
  MarnockRun run;
  // Each milestone the window program said, by name; the screenshots by state.
  std::map<std::string, nlohmann::json> said;
  std::map<std::string, std::string> screenshots;
};

// `more` goes after the program's own arguments; `onLine` sees each line
// as it comes.
WindowRun runWindow(const InstalledRoot& root, const fs::path& dcp, const std::vector<std::string>& targets,
                    const fs::path& work, const fs::path& shots, const std::vector<std::string>& more = {},
                    const std::function<void(const MarnockLine&)>& onLine = {});

// Every line the run printed, for a failure's message.
std::string linesOf(const WindowRun& window);

// The run's screenshots kept for a person to look at, under `prefix`, whatever
// the outcome; those of an earlier run of the same prefix go first.
void keepScreenshots(const WindowRun& window, const std::string& prefix);

// The texts of one "WINDOW failure" block list, joined, to look for words in.
std::string joinedTexts(const nlohmann::json& texts);

}  // namespace morve::e2e
