// The scripted stand-in for the preparation runner (preparation-runner/
// testing/scripted_runner.cpp): a test writes its script, starts a link on
// it and reads back the request lines the stand-in received.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/workspace_pipe.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::testing {

class ScriptedRunner {
 public:
  explicit ScriptedRunner(const nlohmann::json& script = nlohmann::json::array()) : folder_("morve-workspace") {
    write(script);
  }

  // Replaces the script; a runner started afterwards follows the new one.
  void write(const nlohmann::json& script) const { std::ofstream(scriptPath()) << script.dump(); }

  std::string scriptPath() const { return (folder_.path() / "script.json").string(); }
  std::string storage() const { return folder_.path().string(); }
  // A file the script's "holdUntil" waits for; release() creates it.
  std::string gate(const std::string& name) const { return (folder_.path() / name).string(); }
  void release(const std::string& name) const { std::ofstream(gate(name)) << "go"; }

  RunnerCommandFactory command() const {
    const std::string script = scriptPath();
    return [script](const std::string&) { return RunnerCommand{MORVE_TEST_SCRIPTED_RUNNER, {script}}; };
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> result;
    std::ifstream lines(scriptPath() + ".requests");
    for (std::string line; std::getline(lines, line);) result.push_back(nlohmann::json::parse(line));
    return result;
  }

  std::vector<std::string> requestLines() const {
    std::vector<std::string> result;
    std::ifstream lines(scriptPath() + ".requests");
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
  }

 private:
  morve::testing::TemporaryFolder folder_;
};

// Short limits for the link: each test that needs a time-out to pass lets
// it pass; nothing here relies on a reply coming within one.
inline WorkspacePipeTimeouts quickTimeouts() {
  WorkspacePipeTimeouts timeouts;
  timeouts.startup = 30;
  timeouts.rpc = 30;
  timeouts.exit = 30;
  timeouts.ext = 30;
  timeouts.ownerClose = 30;
  timeouts.terminateGrace = 30;
  timeouts.killGrace = 30;
  return timeouts;
}

}  // namespace morve::app::testing
