#include "core/protocol/client_result_line.h"

#include <charconv>

#include "platform/lines.h"

namespace morve::ClientResultLine {

namespace {

std::string keyed(std::string_view key, std::string_view value) {
  std::string word(key);
  word += '=';
  word += value;
  return word;
}

// "<word> <rest>"
std::string wordAndRest(std::string_view word, std::string_view rest) {
  std::string line(word);
  line += ' ';
  line += rest;
  return line;
}

// What follows "<word> " at the start of `line`.
std::optional<std::string_view> restAfter(std::string_view word, std::string_view line) {
  if (line.size() <= word.size() || !line.starts_with(word) || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

}  // namespace

Line& Line::with(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += keyed(key, value);
  return *this;
}

Line& Line::with(std::string_view key, std::uint64_t value) { return with(key, std::to_string(value)); }

Line stage(std::string_view stage) { return Line(keyed(kStageKey, stage)); }

Line progress(std::string_view stage, std::uint64_t completed, std::uint64_t total) {
  Line line(keyed(kProgressKey, stage));
  line.with(kCompletedKey, completed).with(kTotalKey, total);
  return line;
}

std::string cancelRejected(std::string_view operation) {
  return Line(keyed(kCancelRejectedKey, "1")).with(kOperationKey, operation).text();
}

std::string passed(std::string_view operation) {
  return Line(keyed(kDurableTerminalKey, "PASS"))
      .with(kOperationKey, operation)
      .with("complete", "true")
      .with("ready", "true")
      .text();
}

std::string cancelled(std::string_view operation) {
  return Line(keyed(kDurableTerminalKey, "CANCELLED"))
      .with(kOperationKey, operation)
      .with("complete", "false")
      .with("ready", "false")
      .text();
}

std::string phaseStart(std::string_view operation, int phase) {
  return Line(std::string(kPhaseStartWord))
      .with(kOperationKey, operation)
      .with(kPhaseKey, std::to_string(phase))
      .text();
}

std::string appendTerminal(std::string_view reportJson) { return wordAndRest(kAppendTerminalWord, reportJson); }

std::optional<std::string_view> appendTerminalJson(std::string_view line) { return restAfter(kAppendTerminalWord, line); }

std::string activationRequest(std::string_view requestJson) {
  return wordAndRest(kActivationRequestWord, requestJson);
}

std::optional<std::string_view> activationRequestJson(std::string_view line) {
  return restAfter(kActivationRequestWord, line);
}

std::string activationAck(std::string_view operation) {
  return Line(std::string(kActivationAckWord)).with(kOperationKey, operation).text();
}

std::optional<Fields> Fields::of(std::string_view line) {
  Fields fields;
  for (const std::string_view word : splitFields(line, ' ')) {
    const std::size_t cut = word.find('=');
    if (cut == std::string_view::npos || cut == 0) continue;
    if (!fields.fields_.emplace(std::string(word.substr(0, cut)), std::string(word.substr(cut + 1))).second) {
      return std::nullopt;
    }
  }
  return fields;
}

const std::string* Fields::find(std::string_view key) const {
  const auto found = fields_.find(key);
  return found == fields_.end() ? nullptr : &found->second;
}

bool Fields::has(std::string_view key, std::string_view value) const {
  const std::string* found = find(key);
  return found != nullptr && *found == value;
}

std::optional<std::uint64_t> Fields::number(std::string_view key) const {
  const std::string* text = find(key);
  if (text == nullptr || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace morve::ClientResultLine
