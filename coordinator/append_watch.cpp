// Reading the append run's result lines and printing its progress and its
// final report.
#include "coordinator/append_watch.h"

#include <array>
#include <charconv>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

#include "coordinator/printed_text.h"

namespace morve::coordinator {

namespace {

constexpr std::array<std::string_view, 6> kPhaseIds = {"INSPECTOR", "WRITER",     "VERIFIER",
                                                       "COMMIT",    "FINAL_READ", "CLEANUP"};
// The phases every completed append ran; CLEANUP runs only after a stop.
constexpr int kRunPhases = 5;
constexpr int kCommitPhase = 3;

constexpr std::string_view kStagePrefix = "RORO_MORV_STAGE=";
constexpr std::string_view kProgressPrefix = "RORO_MORV_PROGRESS=";
constexpr std::string_view kPhaseStartPrefix = "APPEND_NATIVE_PHASE_START ";
constexpr std::string_view kTerminalPrefix = "APPEND_NATIVE_TERMINAL ";
constexpr std::string_view kCancelRejectedPrefix = "RORO_MORV_CANCEL_REJECTED=1 ";
constexpr std::string_view kActivationRequestPrefix = "APPEND_ACTIVATION_REQUEST ";
constexpr std::string_view kActivationAckPrefix = "APPEND_ACTIVATION_ACK ";
// The client's request line is at most this long.
constexpr std::size_t kActivationRequestBytes = 4096;

// The "key=value" fields after a line's first word.
std::map<std::string, std::string, std::less<>> fieldsOf(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  std::size_t at = text.find(' ');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = text.find(' ', start);
    const std::string_view field = text.substr(start, at == std::string_view::npos ? at : at - start);
    const std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) fields.emplace(field.substr(0, equals), field.substr(equals + 1));
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<int> phaseIndex(std::string_view text) {
  const std::optional<std::uint64_t> value = number(text);
  if (!value || *value >= kPhaseIds.size()) return std::nullopt;
  return static_cast<int>(*value);
}

std::string textOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The daemon's refusal of what the drive holds, recorded as a diagnostic of
// its own: named with the words of Marnock's own refusals.
std::string refusalOf(const Json& report) {
  const auto diagnostics = report.find("diagnostics");
  if (diagnostics == report.end() || !diagnostics->is_array()) return {};
  for (const Json& each : *diagnostics) {
    if (each == "APPEND_COLLISION_REJECT") return " (APPEND_ALREADY_ON_TARGET)";
    if (each == "APPEND_CAPACITY_REJECT") return " (APPEND_DOES_NOT_FIT)";
  }
  return {};
}

// What a result other than COMPLETE means for the drive, and what the user
// checks: the words must match what the drive holds.
std::string meaningOf(std::string_view result) {
  if (result == "UNCERTAIN_COMMIT") {
    return ": the commit began and its durability was not proven, so the new DCP may be on the drive whole or "
           "not at all; inspect the drive with the read inspector before using it or appending to it";
  }
  if (result == "COMMITTED_CLEANUP_FAILED") {
    return ": the new DCP was committed durably to the drive; a step after the commit was not accepted";
  }
  if (result == "COMMITTED_RETURN_FAILED") {
    return ": the new DCP was committed durably to the drive; the drive's return to the host was not proven";
  }
  return {};
}

// Each phase's verdict from the report's consumer records: accepted when
// its last record was.
std::array<std::optional<bool>, 6> verdictsOf(const Json& report) {
  std::array<std::optional<bool>, 6> verdicts{};
  const auto consumers = report.find("consumers");
  if (consumers == report.end() || !consumers->is_array()) return verdicts;
  for (const Json& consumer : *consumers) {
    if (!consumer.is_object()) continue;
    const std::string phase = textOf(consumer, "phase");
    for (std::size_t index = 0; index < kPhaseIds.size(); ++index) {
      if (phase != kPhaseIds[index]) continue;
      const auto accepted = consumer.find("accepted");
      verdicts[index] = accepted != consumer.end() && accepted->is_boolean() && accepted->get<bool>();
    }
  }
  return verdicts;
}

}  // namespace

std::optional<std::string_view> appendPhaseId(int index) {
  if (index < 0 || index >= static_cast<int>(kPhaseIds.size())) return std::nullopt;
  return kPhaseIds[static_cast<std::size_t>(index)];
}

AppendWatch::AppendWatch(std::string operation, std::ostream& out) : operation_(std::move(operation)), out_(out) {}

void AppendWatch::line(std::string_view text) {
  if (text.starts_with(kTerminalPrefix)) return terminal(text.substr(kTerminalPrefix.size()));
  if (text.starts_with(kActivationRequestPrefix)) {
    return activationRequest(text.substr(kActivationRequestPrefix.size()));
  }
  const auto fields = fieldsOf(text);
  const auto operation = fields.find("operation");
  if (operation == fields.end() || operation->second != operation_) return;
  if (text.starts_with(kPhaseStartPrefix)) {
    const auto phase = fields.find("phase");
    if (phase == fields.end()) return;
    if (const std::optional<int> index = phaseIndex(phase->second)) phaseStarted(*index);
    return;
  }
  if (text.starts_with(kProgressPrefix)) return progress(text);
  // The run goes on: the user must know their cancel did not stop it.
  if (text.starts_with(kCancelRejectedPrefix)) {
    out_ << "APPEND_CANCEL_REJECTED operation=" << operation_ << '\n' << std::flush;
    return;
  }
  if (text.starts_with(kActivationAckPrefix)) {
    out_ << "APPEND_ACTIVATION_ACK operation=" << operation_ << '\n' << std::flush;
    return;
  }
  if (text.starts_with(kStagePrefix) && !fields.contains("phase")) stage(text);
}

// The application that started the run answers the request by handing the
// client the foreground; only a request of this run's operation is passed
// on, as the one compact line of JSON it is.
void AppendWatch::activationRequest(std::string_view json) {
  if (json.size() > kActivationRequestBytes) return;
  const std::optional<Json> request = parseJsonStrict(json);
  if (!request || !request->is_object() || textOf(*request, "operationId") != operation_) return;
  out_ << "APPEND_ACTIVATION_REQUEST " << request->dump(-1, ' ', true) << '\n' << std::flush;
}

void AppendWatch::stage(std::string_view text) {
  const std::string_view name = text.substr(kStagePrefix.size(), text.find(' ') - kStagePrefix.size());
  // The last phase has retired once the drive goes back to the host.
  if (name == "HOST_RETURNING" && running_ >= 0) retire(running_);
  out_ << "APPEND_STAGE " << printable(name) << '\n' << std::flush;
}

void AppendWatch::phaseStarted(int index) {
  // The client starts a phase only once the broker retired the one before.
  if (running_ >= 0 && running_ != index) retire(running_);
  running_ = index;
  if (index == kCommitPhase) commitBegan_ = true;
  shownBytes_ = 0;
  out_ << "APPEND_PHASE " << index << ' ' << kPhaseIds[static_cast<std::size_t>(index)] << " STARTED\n" << std::flush;
}

void AppendWatch::progress(std::string_view text) {
  const auto fields = fieldsOf(text);
  const auto phase = fields.find("phase");
  const auto completed = fields.find("completed_bytes");
  const auto total = fields.find("total_bytes");
  if (phase == fields.end() || completed == fields.end() || total == fields.end()) return;
  const std::optional<int> index = phaseIndex(phase->second);
  const std::optional<std::uint64_t> done = number(completed->second);
  const std::optional<std::uint64_t> all = number(total->second);
  if (!index || *index != running_ || !done || !all || *done > *all || (*done <= shownBytes_ && *done != 0)) return;
  shownBytes_ = *done;
  out_ << "APPEND_PHASE " << *index << ' ' << kPhaseIds[static_cast<std::size_t>(*index)] << ' ' << *done << '/'
       << *all << " BYTES\n"
       << std::flush;
}

void AppendWatch::retire(int index) {
  out_ << "APPEND_PHASE " << index << ' ' << kPhaseIds[static_cast<std::size_t>(index)] << " RETIRED\n" << std::flush;
  running_ = -1;
}

void AppendWatch::terminal(std::string_view json) {
  const std::optional<Json> report = parseJsonStrict(json);
  if (!report || !report->is_object()) {
    malformedReport_ = true;
    return;
  }
  const auto binding = report->find("binding");
  if (binding == report->end() || !binding->is_object() || textOf(*binding, "operationId") != operation_) {
    malformedReport_ = true;
    return;
  }
  report_ = *report;
}

std::string AppendWatch::failureReason(const ExitStatus& status) const {
  if (!report_) {
    const std::string reason = malformedReport_ ? "the client's terminal report is unreadable or of another operation"
                                                : "the client gave no terminal report (" + describe(status) + ")";
    if (!commitBegan_) return reason;
    return reason + " after the commit began: the new DCP may be on the drive; inspect the drive with the read "
                    "inspector before using it or appending to it";
  }
  const std::string result = textOf(*report_, "finalResult");
  if (result != "COMPLETE") {
    return "the append ended " + (result.empty() ? std::string("without a result") : result) + refusalOf(*report_) +
           meaningOf(result);
  }
  if (!status.succeeded()) return "the client ended with " + describe(status);
  return "a phase was not accepted";
}

bool AppendWatch::finish(const ExitStatus& status, double seconds) {
  const Json report = report_.value_or(Json::object());
  const std::array<std::optional<bool>, 6> verdicts = verdictsOf(report);
  bool allAccepted = true;
  for (std::size_t index = 0; index < kPhaseIds.size(); ++index) {
    const bool run = index < kRunPhases || verdicts[index].has_value();
    if (!run) continue;
    const char* verdict = !verdicts[index] ? "NOT_RUN" : *verdicts[index] ? "ACCEPTED" : "REFUSED";
    if (index < kRunPhases) allAccepted = allAccepted && verdicts[index].value_or(false);
    out_ << "APPEND_PHASE_VERDICT " << index << ' ' << kPhaseIds[index] << ' ' << verdict << '\n';
  }
  const auto bytes = report.find("bytesWritten");
  std::ostringstream time;
  time << std::fixed << std::setprecision(1) << seconds;
  const std::string result = textOf(report, "finalResult");
  out_ << "APPEND_REPORT result=" << printable(result.empty() ? "NONE" : result)
       << " bytes=" << (bytes != report.end() && bytes->is_number_unsigned() ? bytes->get<std::uint64_t>() : 0)
       << " seconds=" << time.str() << " commit=" << printable(textOf(report, "commitState"))
       << " host_return=" << printable(textOf(report, "hostReturn")) << '\n';
  const bool completed = status.succeeded() && report_ && result == "COMPLETE" && allAccepted;
  if (completed) {
    out_ << "APPEND_PASS operation=" << operation_ << '\n' << std::flush;
  } else {
    out_ << "APPEND_FAILED operation=" << operation_ << " reason=" << printable(failureReason(status)) << '\n'
         << std::flush;
  }
  return completed;
}

}  // namespace morve::coordinator
