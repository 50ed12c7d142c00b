/*
 * Turns the stages and phases of a carrier run, and its byte samples, into wire words and JSON and
 * back. Each enum has one table of words, which both directions search, so writing and reading
 * cannot drift apart. A sample is made from a guest stage by ofStage or from a relayed record by
 * read. Both refuse a zero total and more done than the total, and they answer a refusal with an
 * empty optional instead of throwing.
 */
#include "core/protocol/carrier_progress.h"

#include <utility>

namespace morve::CarrierProgress {

namespace {

// A new stage needs a row here: without one it is written as the first row's word and its own word
// is not recognised.
constexpr std::pair<Stage, std::string_view> kStageWords[] = {{Stage::preparing, "PREPARING"},
                                                              {Stage::formatting, "FORMATTING"},
                                                              {Stage::copying, "COPYING"},
                                                              {Stage::verifying, "VERIFYING"}};
constexpr std::pair<Phase, std::string_view> kPhaseWords[] = {{Phase::writer, "writer"},
                                                              {Phase::verifier, "verifier"}};

constexpr const char* kPhaseKey = "phase";
constexpr const char* kCompletedKey = "completedBytes";
constexpr const char* kTotalKey = "totalBytes";

// Falls back to the first row for a value the table lacks, so the result is never empty; a Stage
// without a row would read "PREPARING".
template <typename Value, std::size_t N>
std::string_view wordOf(const std::pair<Value, std::string_view> (&words)[N], Value value) {
  for (const auto& [each, word] : words) {
    if (each == value) return word;
  }
  return words[0].second;
}

// The match is exact and case-sensitive: "copying" finds no Stage, "COPYING" does.
template <typename Value, std::size_t N>
std::optional<Value> valueOf(const std::pair<Value, std::string_view> (&words)[N], std::string_view word) {
  for (const auto& [each, known] : words) {
    if (known == word) return each;
  }
  return std::nullopt;
}

// Takes only a number stored as unsigned: -1, 5.0 and "5" give nothing, and so does a Json built
// in memory from a signed integer, even a positive one.
std::optional<std::uint64_t> count(const Json& value, const char* key) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::string_view stageWord(Stage stage) { return wordOf(kStageWords, stage); }
std::optional<Stage> stageOfWord(std::string_view word) { return valueOf(kStageWords, word); }
std::string_view phaseWord(Phase phase) { return wordOf(kPhaseWords, phase); }
std::optional<Phase> phaseOfWord(std::string_view word) { return valueOf(kPhaseWords, word); }

std::optional<Sample> Sample::ofStage(Stage stage, std::uint64_t completedBytes, std::uint64_t totalBytes) {
  // Done equal to the total is allowed, as is zero done: 0 of 8 and 8 of 8 pass, 9 of 8 does not.
  if (totalBytes == 0 || completedBytes > totalBytes) return std::nullopt;
  if (stage == Stage::preparing) return std::nullopt;
  return Sample{stage == Stage::verifying ? Phase::verifier : Phase::writer, completedBytes, totalBytes};
}

Json Sample::toJson() const {
  return Json{{kPhaseKey, std::string(phaseWord(phase))}, {kCompletedKey, completedBytes}, {kTotalKey, totalBytes}};
}

std::optional<Sample> Sample::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto phase = value.find(kPhaseKey);
  if (phase == value.end() || !phase->is_string()) return std::nullopt;
  // get_ref throws on a value of another type, so the string check above must come first.
  const std::optional<Phase> known = phaseOfWord(phase->get_ref<const std::string&>());
  const std::optional<std::uint64_t> completed = count(value, kCompletedKey);
  const std::optional<std::uint64_t> total = count(value, kTotalKey);
  // The null checks stand before the dereferences and rely on short-circuit evaluation; keep them
  // first.
  if (!known || !completed || !total || *total == 0 || *completed > *total) return std::nullopt;
  return Sample{*known, *completed, *total};
}

}  // namespace morve::CarrierProgress
