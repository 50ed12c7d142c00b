// The runtime client's result lines, one a line on its standard output,
// which the application's serial pipeline and Marnock's append mode read:
//
//   RORO_MORV_STAGE=<stage> operation=<id> [attempt=... phase=<n> phase_id=<id>]
//   RORO_MORV_PROGRESS=<stage> completed_bytes=<n> total_bytes=<n> operation=<id> [...]
//   RORO_MORV_CANCEL_REJECTED=1 operation=<id>
//   v2_first_physical_alpha_durable_terminal=PASS operation=<id> complete=true ready=true
//   v2_first_physical_alpha_durable_terminal=CANCELLED operation=<id> complete=false ready=false
//   APPEND_NATIVE_PHASE_START operation=<id> phase=<n>
//   APPEND_NATIVE_TERMINAL <the append's report as one line of JSON>
//   APPEND_ACTIVATION_REQUEST <its request for the foreground as one line of JSON>
//   APPEND_ACTIVATION_ACK operation=<id>
//
// and on its standard error the line that says the user cancelled the
// authorization. Defined once for both ends: the client writes each line
// with the builders below, its readers take it apart with `Fields` (Marnock
// passes the activation request on to the runner as the same line).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morve::ClientResultLine {

inline constexpr std::string_view kStageKey = "RORO_MORV_STAGE";
inline constexpr std::string_view kProgressKey = "RORO_MORV_PROGRESS";
inline constexpr std::string_view kCancelRejectedKey = "RORO_MORV_CANCEL_REJECTED";
inline constexpr std::string_view kDurableTerminalKey = "v2_first_physical_alpha_durable_terminal";
inline constexpr std::string_view kOperationKey = "operation";
inline constexpr std::string_view kPhaseKey = "phase";
inline constexpr std::string_view kCompletedKey = "completed_bytes";
inline constexpr std::string_view kTotalKey = "total_bytes";
inline constexpr std::string_view kPhaseStartWord = "APPEND_NATIVE_PHASE_START";
inline constexpr std::string_view kAppendTerminalWord = "APPEND_NATIVE_TERMINAL";
inline constexpr std::string_view kActivationRequestWord = "APPEND_ACTIVATION_REQUEST";
inline constexpr std::string_view kActivationAckWord = "APPEND_ACTIVATION_ACK";
// On standard error, with the client's exit status 2.
inline constexpr std::string_view kAuthorizationCancelled = "V2_SIGNED_RUNTIME_CLIENT_CANCELLED=authorization";

// A line being written: its first word, then " key=value" per field in the
// order added.
class Line {
 public:
  explicit Line(std::string first) : text_(std::move(first)) {}
  Line& with(std::string_view key, std::string_view value);
  Line& with(std::string_view key, std::uint64_t value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "RORO_MORV_STAGE=<stage>"
Line stage(std::string_view stage);
// "RORO_MORV_PROGRESS=<stage> completed_bytes=<n> total_bytes=<n>"
Line progress(std::string_view stage, std::uint64_t completed, std::uint64_t total);
// "RORO_MORV_CANCEL_REJECTED=1 operation=<id>"
std::string cancelRejected(std::string_view operation);
// The durable terminal of a run that passed, and of one that was cancelled.
std::string passed(std::string_view operation);
std::string cancelled(std::string_view operation);
// "APPEND_NATIVE_PHASE_START operation=<id> phase=<n>"
std::string phaseStart(std::string_view operation, int phase);
// "APPEND_NATIVE_TERMINAL <json>"
std::string appendTerminal(std::string_view reportJson);
// The JSON of an append's terminal line; nothing for any other line.
std::optional<std::string_view> appendTerminalJson(std::string_view line);
// "APPEND_ACTIVATION_REQUEST <json>", and the JSON of such a line.
std::string activationRequest(std::string_view requestJson);
std::optional<std::string_view> activationRequestJson(std::string_view line);
// "APPEND_ACTIVATION_ACK operation=<id>"
std::string activationAck(std::string_view operation);

// The "key=value" words of a line, read the same way by every reader.
// Words are separated by blanks (several count as one; a tab is part of a
// word); a word with '=' after a non-empty key is a field whose value is
// all after that first '='; other words are no field.
class Fields {
 public:
  // Nothing when a key comes twice: such a line is nobody's.
  static std::optional<Fields> of(std::string_view line);

  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool has(std::string_view key, std::string_view value) const;
  // A value of decimal digits only, within 64 bits.
  std::optional<std::uint64_t> number(std::string_view key) const;
  bool ofOperation(std::string_view operation) const { return has(kOperationKey, operation); }

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

}  // namespace morve::ClientResultLine
