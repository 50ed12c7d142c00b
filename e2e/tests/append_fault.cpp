#include "e2e/tests/append_fault.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace morve::e2e {

std::uint64_t sectorsWritten(const std::string& device) {
  std::ifstream stat("/sys/block/" + fs::path(device).filename().string() + "/stat");
  std::uint64_t field = 0;
  for (int n = 0; n < 7 && stat >> field; ++n) {
  }
  return field;
}

namespace {

std::string phaseLine(int phase, const char* event) {
  return std::string("APPEND_PHASE ") + std::to_string(phase) + " " + kAppendPhaseIds[phase] + " " + event;
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

FaultAtPhase::FaultAtPhase(int phase, bool afterFirstWrite, std::string device, Strike strike)
    : afterFirstWrite_(afterFirstWrite),
      started_(phaseLine(phase, "STARTED")),
      retired_(phaseLine(phase, "RETIRED")),
      device_(std::move(device)),
      strike_(std::move(strike)) {}

void FaultAtPhase::operator()(const MarnockLine& line) {
  if (line.text == retired_) over_ = true;
  if (line.text != started_ || waiter_.joinable()) return;
  waiter_ = std::thread([this, marnock = line.program] { await(marnock); });
}

void FaultAtPhase::end() {
  over_ = true;
  if (waiter_.joinable()) waiter_.join();
}

void FaultAtPhase::await(pid_t marnock) {
  std::vector<pid_t> machines;
  while (!over_ && (machines = descendantsOf(marnock, "qemu-system")).empty()) pause();
  if (over_) return;
  if (afterFirstWrite_) {
    const std::uint64_t before = sectorsWritten(device_);
    while (!over_ && sectorsWritten(device_) == before) pause();
    if (over_) return;
  }
  struck_ = strike_(marnock, machines);
}

std::optional<std::string> reportedResult(const MarnockRun& run) {
  const std::string head = "APPEND_REPORT result=";
  for (const MarnockLine& line : run.lines) {
    if (line.text.starts_with(head)) {
      const std::string rest = line.text.substr(head.size());
      return rest.substr(0, rest.find(' '));
    }
  }
  return std::nullopt;
}

std::vector<std::string> alternatives(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, '|');) words.push_back(word);
  return words;
}

}  // namespace morve::e2e
