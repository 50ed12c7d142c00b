#include "core/model/carrier_progress.h"

#include <utility>

namespace morve::CarrierProgress {

namespace {

constexpr std::pair<Stage, std::string_view> kStageWords[] = {{Stage::preparing, "PREPARING"},
                                                              {Stage::formatting, "FORMATTING"},
                                                              {Stage::copying, "COPYING"},
                                                              {Stage::verifying, "VERIFYING"}};
constexpr std::pair<Phase, std::string_view> kPhaseWords[] = {{Phase::writer, "writer"},
                                                              {Phase::verifier, "verifier"}};

constexpr std::string_view kPhaseKey = "phase";
constexpr std::string_view kCompletedKey = "completedBytes";
constexpr std::string_view kTotalKey = "totalBytes";

template <typename Value, std::size_t N>
std::string_view wordOf(const std::pair<Value, std::string_view> (&words)[N], Value value) {
  for (const auto& [each, word] : words) {
    if (each == value) return word;
  }
  return words[0].second;
}

template <typename Value, std::size_t N>
std::optional<Value> valueOf(const std::pair<Value, std::string_view> (&words)[N], std::string_view word) {
  for (const auto& [each, known] : words) {
    if (known == word) return each;
  }
  return std::nullopt;
}

using Kind = MembersFault::Kind;

// The member `key` of `object`, or why it cannot be one.
std::variant<const Json*, MembersFault> member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return MembersFault{Kind::missing, key};
  if (found->is_null()) return MembersFault{Kind::null, key};
  return &*found;
}

std::variant<std::uint64_t, MembersFault> count(const Json& object, std::string_view key) {
  const auto value = member(object, key);
  if (const auto* fault = std::get_if<MembersFault>(&value)) return *fault;
  const Json& number = *std::get<const Json*>(value);
  if (!number.is_number()) return MembersFault{Kind::mistyped, key};
  const std::optional<std::uint64_t> read = readStrictUnsigned(number);
  if (!read) return MembersFault{Kind::notCount, key};
  return *read;
}

// A phase handles some bytes, and no more are done than it handles.
bool countsFit(std::uint64_t completedBytes, std::uint64_t totalBytes) {
  return totalBytes != 0 && completedBytes <= totalBytes;
}

}  // namespace

std::string_view stageWord(Stage stage) { return wordOf(kStageWords, stage); }
std::optional<Stage> stageOfWord(std::string_view word) { return valueOf(kStageWords, word); }
std::string_view phaseWord(Phase phase) { return wordOf(kPhaseWords, phase); }
std::optional<Phase> phaseOfWord(std::string_view word) { return valueOf(kPhaseWords, word); }

Json Members::toJson() const {
  return Json{{kPhaseKey, phase}, {kCompletedKey, completedBytes}, {kTotalKey, totalBytes}};
}

std::variant<Members, MembersFault> readMembers(const Json& value) {
  if (!value.is_object()) return MembersFault{Kind::notObject, {}};
  const auto phase = member(value, kPhaseKey);
  if (const auto* fault = std::get_if<MembersFault>(&phase)) return *fault;
  const Json& word = *std::get<const Json*>(phase);
  if (!word.is_string()) return MembersFault{Kind::mistyped, kPhaseKey};
  const auto completed = count(value, kCompletedKey);
  if (const auto* fault = std::get_if<MembersFault>(&completed)) return *fault;
  const auto total = count(value, kTotalKey);
  if (const auto* fault = std::get_if<MembersFault>(&total)) return *fault;
  return Members{word.get<std::string>(), std::get<std::uint64_t>(completed), std::get<std::uint64_t>(total)};
}

std::optional<Sample> Sample::ofStage(Stage stage, std::uint64_t completedBytes, std::uint64_t totalBytes) {
  if (stage == Stage::preparing || !countsFit(completedBytes, totalBytes)) return std::nullopt;
  return Sample{stage == Stage::verifying ? Phase::verifier : Phase::writer, completedBytes, totalBytes};
}

std::optional<Sample> Sample::judged(const Members& members) {
  const std::optional<Phase> phase = phaseOfWord(members.phase);
  if (!phase || !countsFit(members.completedBytes, members.totalBytes)) return std::nullopt;
  return Sample{*phase, members.completedBytes, members.totalBytes};
}

Members Sample::members() const { return Members{std::string(phaseWord(phase)), completedBytes, totalBytes}; }

Json Sample::toJson() const { return members().toJson(); }

std::optional<Sample> Sample::read(const Json& value) {
  const std::variant<Members, MembersFault> members = readMembers(value);
  if (const auto* read = std::get_if<Members>(&members)) return judged(*read);
  return std::nullopt;
}

}  // namespace morve::CarrierProgress
