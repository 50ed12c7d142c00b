/*
 * Builds the window program's command line, runs it through runSessionProgram and then turns the
 * printed lines into maps the tests can query. The parsing starts only once the run has returned,
 * so onLine gets raw lines, before said or screenshots hold anything. The other functions work on
 * that finished result.
 */
#include "e2e/tests/window_run.h"

#include <system_error>

namespace morve::e2e {

using Json = nlohmann::json;

WindowRun runWindow(const InstalledRoot& root, const fs::path& dcp, const std::vector<std::string>& targets,
                    const fs::path& work, const fs::path& shots, const std::vector<std::string>& more,
                    const std::function<void(const MarnockLine&)>& onLine) {
  std::vector<std::string> arguments{MORVE_E2E_WINDOW, "--bundle", root.app().string(), "--work", work.string(),
                                     "--dcp", dcp.string(), "--screenshots", shots.string()};
  for (const std::string& target : targets) arguments.insert(arguments.end(), {"--target", target});
  arguments.insert(arguments.end(), more.begin(), more.end());
  const std::vector<std::string> settings{"QT_QPA_PLATFORM=offscreen",
                                          "XDG_RUNTIME_DIR=" + root.userFolder("runtime").string()};
  WindowRun window{runSessionProgram(root, arguments, work, std::chrono::seconds(1800), onLine, settings), {}, {}};
  for (const MarnockLine& line : window.run.lines) {
    if (!line.text.starts_with("WINDOW ")) continue;
    // The search starts at 7, the length of "WINDOW ": in "WINDOW screenshot {...}" the space is
    // at 17, so the name is the 10 characters between.
    const std::size_t space = line.text.find(' ', 7);
    if (space == std::string::npos) continue;
    const std::string name = line.text.substr(7, space - 7);
    // With exceptions off, malformed JSON gives a discarded value instead of throwing.
    const Json value = Json::parse(line.text.substr(space + 1), nullptr, false);
    if (name == "screenshot" && value.value("saved", false)) window.screenshots[value["state"]] = value["file"];
    // A repeated name keeps its last value, so screenshots are also gathered by state above.
    window.said[name] = value;
  }
  return window;
}

std::string linesOf(const WindowRun& window) {
  std::string text;
  for (const MarnockLine& line : window.run.lines) text += line.text + "\n";
  return text;
}

void keepScreenshots(const WindowRun& window, const std::string& prefix) {
  fs::create_directories(MORVE_E2E_SCREENSHOT_FOLDER);
  for (const auto& entry : fs::directory_iterator(MORVE_E2E_SCREENSHOT_FOLDER)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path());
  }
  for (const auto& [state, file] : window.screenshots) {
    // A failed copy is passed over, so the remaining screenshots are still kept.
    std::error_code ignored;
    fs::copy_file(file, fs::path(MORVE_E2E_SCREENSHOT_FOLDER) / (prefix + state + ".png"),
                  fs::copy_options::overwrite_existing, ignored);
  }
}

std::string joinedTexts(const Json& texts) {
  std::string joined;
  // An entry without "text" adds an empty line.
  for (const Json& entry : texts) joined += entry.value("text", "") + "\n";
  return joined;
}

}  // namespace morve::e2e
