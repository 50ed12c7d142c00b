/*
 * Turns a phase's console bytes into a byte count, and carries samples of such counts as JSON and
 * as a printed line. The stream cuts chunks into lines, keeps the latest progress line of each
 * kind and has V2GuestVisualProgressReader read them together, so its count grows or stands still.
 * A sample read back from JSON has been checked for types alone; admitted then judges its values
 * against the expected binding, the running phase and the sample admitted before. The phase table
 * behind identity decides for both stream and sample which phases have a byte count at all.
 */
#include "core/append/append_visual_progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/model/append_phase.h"
#include "core/protocol/client_result_line.h"
#include "core/rendezvous/console_progress_reader.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

[[noreturn]] void malformed() { throw AppendDispatchError(AppendDispatchErrorCode::format); }

// Every member of a sample is required; one that is missing or of another
// type makes the sample malformed.
JsonFields sampleFields(const Json& value) {
  return JsonFields(value, [](std::string_view) { malformed(); });
}

// A text shorter than the prefix is simply unequal, because substr cuts at the text's end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The shortest decimal that reads back as `value`, always with a fraction.
std::string decimal(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // 12 prints as "12" and becomes "12.0", while 0.5 and 1e+30 stay as they are. The "n" leaves inf
  // and nan without a fraction.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

AppendVisualProgressBinding AppendVisualProgressBinding::of(const AppendDispatchBinding& binding) {
  // The members are filled by position and all are strings, so a changed order would still compile
  // and mix up the digests. targetIdentity lands in targetDigest.
  return {binding.operationId,  binding.attemptId,    binding.targetIdentity,
          binding.generation,   binding.sourceDigest, binding.profileDigest};
}

bool AppendVisualProgressBinding::valid() const {
  return isAppendUuidText(operation) && isAppendUuidText(attempt) && isLowerHexDigest(targetDigest) &&
         isLowerHexDigest(generation) && isLowerHexDigest(sourceDigest) && isLowerHexDigest(profileDigest);
}

std::optional<std::pair<std::string, std::string>> AppendVisualProgressSample::identity(std::int64_t phase) {
  // The range is checked on the signed value before the cast, since a negative phase would become
  // a huge index.
  if (phase < 0 || phase >= append_phase::kCount) return std::nullopt;
  const append_phase::Phase& known = append_phase::kPhases[static_cast<std::size_t>(phase)];
  if (!known.countsBytes) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(known.id), std::string(known.stage)};
}

bool AppendVisualProgressSample::admitted(const AppendVisualProgressBinding& expected, std::int64_t runningPhase,
                                          const std::optional<AppendVisualProgressSample>& previous) const {
  const auto named = identity(phase);
  // The running phase must also be one that identity names, with the phase id and stage of the
  // table. Completion has to agree with the counts both ways: 100 of 100 without the flag is
  // refused, and so is 99 of 100 with it.
  if (schema != kSchema || !binding.valid() || !(binding == expected) || phase != runningPhase || !named ||
      phaseID != named->first || stage != named->second || sequence == 0 || totalBytes == 0 ||
      completedBytes > totalBytes || !std::isfinite(elapsedSeconds) || elapsedSeconds < 0 ||
      phaseComplete != (completedBytes == totalBytes)) {
    return false;
  }
  if (!previous) return true;
  // Sequence numbers must rise but may skip, so a lost sample does not block the ones after it.
  if (!(previous->binding == binding) || previous->sequence >= sequence || phase < previous->phase) return false;
  // A later phase counts afresh, so its total, count and elapsed time are not compared with the
  // earlier phase's.
  if (phase > previous->phase) return true;
  // Within a phase, 40 of 100 may be followed by 40 or 41 but not by 39, nor by a count of another
  // total. After a complete sample the phase admits no more.
  return totalBytes == previous->totalBytes && completedBytes >= previous->completedBytes &&
         elapsedSeconds >= previous->elapsedSeconds && !previous->phaseComplete;
}

std::string AppendVisualProgressSample::stdoutLine() const {
  return ClientResultLine::progress(stage, completedBytes, totalBytes)
      .with(ClientResultLine::kOperationKey, binding.operation)
      .with("attempt", binding.attempt)
      .with("target_digest", binding.targetDigest)
      .with("generation", binding.generation)
      .with("source_digest", binding.sourceDigest)
      .with("profile_digest", binding.profileDigest)
      .with(ClientResultLine::kPhaseKey, std::to_string(phase))
      .with("phase_id", phaseID)
      .with("sequence", sequence)
      .with("elapsed_seconds", decimal(elapsedSeconds))
      .with("phase_complete", phaseComplete ? "1" : "0")
      .text();
}

Json toJson(const AppendVisualProgressBinding& binding) {
  return Json{{"operation", binding.operation},       {"attempt", binding.attempt},
              {"targetDigest", binding.targetDigest}, {"generation", binding.generation},
              {"sourceDigest", binding.sourceDigest}, {"profileDigest", binding.profileDigest}};
}

Json toJson(const AppendVisualProgressSample& sample) {
  // These keys are the ones progressSampleFromJson requires, so a renamed key has to change in
  // both.
  return Json{{"schema", sample.schema},
              {"binding", toJson(sample.binding)},
              {"phase", sample.phase},
              {"phaseID", sample.phaseID},
              {"stage", sample.stage},
              {"sequence", sample.sequence},
              {"completedBytes", sample.completedBytes},
              {"totalBytes", sample.totalBytes},
              {"elapsedSeconds", sample.elapsedSeconds},
              {"phaseComplete", sample.phaseComplete}};
}

AppendVisualProgressSample progressSampleFromJson(const Json& value) {
  const JsonFields fields = sampleFields(value);
  const JsonFields binding = sampleFields(fields.member("binding"));
  const Json& elapsed = fields.member("elapsedSeconds");
  // An integer such as 3 is a number too and is read as 3.0.
  if (!elapsed.is_number()) malformed();
  return {.schema = fields.text("schema"),
          .binding = {binding.text("operation"), binding.text("attempt"), binding.text("targetDigest"),
                      binding.text("generation"), binding.text("sourceDigest"), binding.text("profileDigest")},
          .phase = fields.signedInteger("phase"),
          .phaseID = fields.text("phaseID"),
          .stage = fields.text("stage"),
          .sequence = fields.unsignedInteger("sequence"),
          .completedBytes = fields.unsignedInteger("completedBytes"),
          .totalBytes = fields.unsignedInteger("totalBytes"),
          .elapsedSeconds = elapsed.get<double>(),
          .phaseComplete = fields.flag("phaseComplete")};
}

bool AppendVisualProgressStream::consume(ByteView chunk) {
  const std::uint64_t before = completedBytes_;
  // Besides ignoring phases without a byte count, this keeps totalBytes_ - 1 in acceptLine from
  // wrapping round at a total of 0.
  if (!AppendVisualProgressSample::identity(phase_) || totalBytes_ == 0) return false;
  for (const std::uint8_t byte : chunk) {
    if (byte == '\n') {
      // UTF-8 is checked on the finished line, not on the chunk, so a character split between two
      // chunks still passes.
      if (!droppingLine_ && isValidUtf8(pending_)) {
        std::string line = pending_;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        acceptLine(line);
      }
      pending_.clear();
      droppingLine_ = false;
      continue;
    }
    if (droppingLine_) continue;
    // A line of exactly 4096 bytes is kept. One more byte discards the whole line, and the rest is
    // skipped up to the next LF, so that its tail cannot pass for a line of its own.
    if (pending_.size() < kLineLimit) {
      pending_.push_back(static_cast<char>(byte));
    } else {
      pending_.clear();
      droppingLine_ = true;
    }
  }
  return completedBytes_ > before;
}

void AppendVisualProgressStream::acceptLine(const std::string& line) {
  // Phase 1 takes copy lines alone; the other phases with a byte count take the two verify kinds.
  if (phase_ == 1) {
    if (!startsWith(line, "NATIVE_APPEND_EVENT COPY_PROGRESS ")) return;
    copyLine_ = line;
  } else if (startsWith(line, "NATIVE_APPEND_EVENT VERIFY_PROGRESS ")) {
    verifiedLine_ = line;
  } else if (startsWith(line, "NATIVE_APPEND_EVENT VERIFY_READ_PROGRESS ")) {
    readLine_ = line;
  } else {
    return;
  }
  // Kinds not seen yet leave empty lines here. Parsing just the latest line of each kind keeps the
  // work and the memory the same however long the console runs.
  const std::string joined = copyLine_ + "\n" + verifiedLine_ + "\n" + readLine_ + "\n";
  const std::optional<V2GuestVisualProgress> parsed = V2GuestVisualProgressReader::parse(
      asBytes(joined), phase_ == 1 ? "write" : "verify", totalBytes_, "NATIVE_APPEND_EVENT", false);
  if (!parsed) return;
  // The count never falls and stops one short of the total: with a total of 1000, a parsed 1000
  // gives 999, and a later 400 leaves it at 999. Reaching the total on the console is therefore
  // not reported as completion.
  completedBytes_ = std::max(completedBytes_, std::min(parsed->completedBytes, totalBytes_ - 1));
}

}  // namespace morve
