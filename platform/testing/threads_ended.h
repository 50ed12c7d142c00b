// A test program's end held until every thread but the main one has ended.
// A queue whose last reference goes on its own worker lets that worker
// finish alone; a worker still ending when the program exits has not yet
// freed what its thread-local state holds (OpenSSL's error state, say),
// which the leak checker would report. Header-only; register it with
// ::testing::AddGlobalTestEnvironment(new morve::testing::OtherThreadsEnded).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morve::testing {

// The names of the process's threads other than the calling one.
inline std::vector<std::string> otherThreadNames() {
  namespace fs = std::filesystem;
  const std::string self = std::to_string(::gettid());
  std::vector<std::string> names;
  std::error_code unreadable;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", unreadable)) {
    if (task.path().filename() == self) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

class OtherThreadsEnded : public ::testing::Environment {
 public:
  void TearDown() override {
    // The cap only turns a thread that never ends into a failure.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<std::string> left;
    while (!(left = otherThreadNames()).empty() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const std::string& name : left) ADD_FAILURE() << "thread \"" << name << "\" still runs at the program's end";
  }
};

}  // namespace morve::testing
