/*
 * Writes an append's progress records as single lines of text and reads such lines back, and words
 * a wait for a person. machineLine picks a writer by the record's type; readMachineLine picks a
 * reader by the line's first word, and that reader checks the number of words and each value
 * before it builds a record. Both directions share the constants and the word tables here, so a
 * changed word changes for both. Text values come back as written, with their escapes still in
 * place. A line that fits no form gives nothing instead of an error.
 */
#include "core/protocol/append_progress_record.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/model/append_phase.h"
#include "core/protocol/client_result_line.h"
#include "core/protocol/id_list.h"
#include "platform/lines.h"

namespace morve::AppendProgressRecord {

namespace {

constexpr std::string_view kStage = "APPEND_STAGE";
// This word is also the beginning of APPEND_PHASE_VERDICT, so the reader has to compare the whole
// first word; a prefix test would take verdict lines for phase lines.
constexpr std::string_view kPhase = "APPEND_PHASE";
constexpr std::string_view kVerdict = "APPEND_PHASE_VERDICT";
constexpr std::string_view kCancelRequested = "APPEND_CANCEL_REQUESTED";
constexpr std::string_view kCancelRejected = "APPEND_CANCEL_REJECTED";
// The client's own acknowledgement line, passed on as it is.
constexpr std::string_view kActivationAck = ClientResultLine::kActivationAckWord;
constexpr std::string_view kRecovered = "APPEND_RECOVERED";
constexpr std::string_view kReport = "APPEND_REPORT";
constexpr std::string_view kPass = "APPEND_PASS";
constexpr std::string_view kFailed = "APPEND_FAILED";
constexpr std::string_view kWaiting = "APPEND_WAITING";

// Serves both directions, waitWord and waitOfWord. A Wait without an entry here would be written
// as "PHASE" and read back as another wait.
constexpr std::pair<Wait, std::string_view> kWaitWords[] = {{Wait::hostReturn, "HOST_RETURN"},
                                                            {Wait::driveClose, "DRIVE_CLOSE"},
                                                            {Wait::machineEnd, "MACHINE_END"},
                                                            {Wait::phase, "PHASE"},
                                                            {Wait::copyStalled, "COPY_STALLED"}};

// A control byte or a backslash as "\xNN", and a space too inside a word
// (a reason runs to the line's end and keeps its spaces).
std::string escapedText(std::string_view text, bool spaces) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a "\x20" in the output cannot be confused with the same
    // four characters in the input. As one word, "a b" becomes "a\x20b". Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 text readable.
    if (byte < 0x20 || byte == 0x7f || c == '\\' || (c == ' ' && !spaces)) {
      // Room for the backslash, the "x", two hexadecimal digits and the terminating zero.
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escaped(std::string_view text) { return escapedText(text, false); }
// For a value that runs to the end of its line. Anywhere else a kept space would be read as the
// start of the next word.
std::string escapedReason(std::string_view text) { return escapedText(text, true); }

// The digits must fill the text and fit 64 bits. Leading zeros are accepted ("007" gives 7), so a
// caller that wants one spelling has to compare the text itself, as waitingRecord does.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<s>" or "<s>.<f>" in plain digits, at most twelve whole seconds: what
// the writer's "%.1f" gives back whole (never an exponent, a sign, "nan"
// or a figure too long to write).
std::optional<double> secondsOf(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point, find gives npos and substr takes the whole text.
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part, std::size_t most) {
    return !part.empty() && part.size() <= most && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Both sides of a point need digits, so "12." and ".5" are refused while "12" and "12.5" are
  // read.
  if (!digits(whole, 12) || (point != std::string_view::npos && !digits(fraction, 9))) return std::nullopt;
  // strtod needs a terminated string, which a view into the line does not promise, hence the copy.
  return std::strtod(std::string(text).c_str(), nullptr);
}

// "<n> <name>" that agree.
std::optional<int> phaseOf(std::string_view index, std::string_view name) {
  const std::optional<std::uint64_t> value = number(index);
  // The number is an index into kPhases, so the range is checked before the lookup below. The name
  // must then match that entry, which refuses a line whose number and name come from different
  // phase tables.
  if (!value || *value >= append_phase::kPhases.size()) return std::nullopt;
  if (append_phase::kPhases[*value].id != name) return std::nullopt;
  return static_cast<int>(*value);
}

// "<key>=<value>", the value as written.
std::optional<std::string_view> field(std::string_view word, std::string_view key) {
  // The length test comes first because it makes word[key.size()] a valid access. A value may be
  // empty: "commit=" gives an empty text, not nothing, so a caller that needs content must test
  // for it.
  if (word.size() <= key.size() || !word.starts_with(key) || word[key.size()] != '=') return std::nullopt;
  return word.substr(key.size() + 1);
}

std::string phaseHead(int phase) {
  // A phase number unknown to phaseName is still written, with the name UNKNOWN, so writing a
  // record does not fail.
  return std::string(kPhase) + " " + std::to_string(phase) + " " +
         std::string(phaseName(phase).value_or("UNKNOWN"));
}

// verdictRecord compares against these same words, so a verdict is spelled in one place. notRun
// leaves the switch and takes the last return, which also gives any value outside the enum a word.
const char* verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::accepted: return "ACCEPTED";
    case Verdict::refused: return "REFUSED";
    case Verdict::notRun: break;
  }
  return "NOT_RUN";
}

// The four kinds share the form "<kind> operation=<id>" and differ in the record they build. A new
// kind of this form needs a branch here and a mention in the last test of readMachineLine.
std::optional<Record> operationRecord(std::string_view kind, const std::vector<std::string_view>& parts) {
  if (parts.size() != 2) return std::nullopt;
  const std::optional<std::string_view> operation = field(parts[1], "operation");
  if (!operation) return std::nullopt;
  const std::string id(*operation);
  if (kind == kCancelRequested) return CancelRequested{id};
  if (kind == kCancelRejected) return CancelRejected{id};
  if (kind == kActivationAck) return ActivationAcknowledged{id};
  if (kind == kPass) return Passed{id};
  return std::nullopt;
}

// Accepts two shapes: four words ending in STARTED or RETIRED, and five words such as
// "APPEND_PHASE <n> <name> 512/2048 BYTES", which gives 512 completed of 2048.
std::optional<Record> phaseRecord(const std::vector<std::string_view>& parts) {
  if (parts.size() < 4) return std::nullopt;
  const std::optional<int> phase = phaseOf(parts[1], parts[2]);
  if (!phase) return std::nullopt;
  if (parts.size() == 4 && parts[3] == "STARTED") return PhaseStarted{*phase};
  if (parts.size() == 4 && parts[3] == "RETIRED") return PhaseRetired{*phase};
  if (parts.size() != 5 || parts[4] != "BYTES") return std::nullopt;
  // Cuts at the first slash. A second one ends up in the total, where number() refuses it.
  const std::size_t slash = parts[3].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> done = number(parts[3].substr(0, slash));
  const std::optional<std::uint64_t> total = number(parts[3].substr(slash + 1));
  // Completed may equal the total, and 0/0 is accepted; more than the total is not.
  if (!done || !total || *done > *total) return std::nullopt;
  return PhaseBytes{*phase, *done, *total};
}

std::optional<Record> verdictRecord(const std::vector<std::string_view>& parts) {
  if (parts.size() != 4) return std::nullopt;
  const std::optional<int> phase = phaseOf(parts[1], parts[2]);
  if (!phase) return std::nullopt;
  // Tries each verdict's written word, so reading needs no second table. A verdict added to the
  // enum must be added to this list as well.
  for (const Verdict verdict : {Verdict::accepted, Verdict::refused, Verdict::notRun}) {
    if (parts[3] == verdictText(verdict)) return PhaseVerdict{*phase, verdict};
  }
  return std::nullopt;
}

std::optional<Record> recoveredRecord(const std::vector<std::string_view>& parts) {
  // The kind, earlier and journal are required, and up to three lists may follow, which makes 3 to
  // 6 words.
  if (parts.size() < 3 || parts.size() > 6) return std::nullopt;
  const auto earlier = field(parts[1], "earlier");
  const auto journal = field(parts[2], "journal");
  if (!earlier || !journal || (*journal != "REPLAYED" && *journal != "CLEAN")) return std::nullopt;
  std::size_t next = 3;
  std::optional<std::vector<std::string>> kept = optionalIds(parts, next, "kept=");
  std::optional<std::vector<std::string>> notFound = optionalIds(parts, next, "not_found=");
  std::optional<std::vector<std::string>> leftAlone = optionalIds(parts, next, "left_alone=");
  std::optional<std::vector<std::string>> ids = idsOf(*earlier);
  // `next` must have reached the end, otherwise a word was left that none of the three lists took,
  // such as an unknown key. Kept attempts require a replayed journal; how the lists relate to
  // `earlier` is not checked here, unlike in AppendClientRecovered::read.
  if (!ids || !kept || !notFound || !leftAlone || next != parts.size() || (!kept->empty() && *journal != "REPLAYED")) {
    return std::nullopt;
  }
  return Recovered{.earlier = std::move(*ids),
                   .journalReplayed = *journal == "REPLAYED",
                   .kept = std::move(*kept),
                   .notFound = std::move(*notFound),
                   .leftAlone = std::move(*leftAlone)};
}

std::optional<Record> reportRecord(const std::vector<std::string_view>& parts) {
  if (parts.size() != 6 && parts.size() != 7) return std::nullopt;
  // A line of six words has no cause and gets an empty one, so the checks below treat both lengths
  // alike.
  const auto cause = parts.size() == 7 ? field(parts[6], "cause") : std::optional<std::string_view>("");
  const auto result = field(parts[1], "result");
  const auto bytes = field(parts[2], "bytes");
  const auto seconds = field(parts[3], "seconds");
  const auto commit = parts[4] == "commit=" ? std::optional<std::string_view>("") : field(parts[4], "commit");
  const auto hostReturn =
      parts[5] == "host_return=" ? std::optional<std::string_view>("") : field(parts[5], "host_return");
  if (!result || !bytes || !seconds || !commit || !hostReturn || !cause) return std::nullopt;
  // The writer leaves an empty cause out, so "cause=" with nothing after it is not a second way to
  // say the same.
  if (parts.size() == 7 && cause->empty()) return std::nullopt;
  const std::optional<std::uint64_t> count = number(*bytes);
  const std::optional<double> value = secondsOf(*seconds);
  if (!count || !value) return std::nullopt;
  return Report{std::string(*result), *count, *value, std::string(*commit), std::string(*hostReturn),
                std::string(*cause)};
}

std::optional<Record> waitingRecord(const std::vector<std::string_view>& parts) {
  if (parts.size() != 4) return std::nullopt;
  // The wait is a bare word in second place, without a key, unlike the figures after it.
  const std::optional<Wait> wait = waitOfWord(parts[1]);
  const auto waited = field(parts[2], "waited");
  const auto limit = field(parts[3], "limit");
  if (!wait || !waited || !limit) return std::nullopt;
  const std::optional<std::uint64_t> waitedSeconds = number(*waited);
  const std::optional<std::uint64_t> limitSeconds = number(*limit);
  // One spelling of each number: no leading zero.
  if (!waitedSeconds || !limitSeconds || std::to_string(*waitedSeconds) != *waited ||
      std::to_string(*limitSeconds) != *limit) {
    return std::nullopt;
  }
  return Waiting{*wait, *waitedSeconds, *limitSeconds};
}

}  // namespace

// The fallback is the word of Wait::phase, so a value outside the table still gives a word the
// reader knows.
std::string_view waitWord(Wait wait) {
  for (const auto& [each, word] : kWaitWords) {
    if (each == wait) return word;
  }
  return "PHASE";
}

std::optional<Wait> waitOfWord(std::string_view word) {
  for (const auto& [each, known] : kWaitWords) {
    if (known == word) return each;
  }
  return std::nullopt;
}

// For people, not for parsing: readMachineLine does not accept these texts. A copyStalled wait
// with 45 waited and a limit of 120 reads "the copy has not moved for 45 s; it is stopped after
// 120 s". Wait::phase leaves the switch for the last return.
std::string waitingWords(const Waiting& waiting) {
  const std::string waited = std::to_string(waiting.waited) + " s";
  const std::string limit = std::to_string(waiting.limit) + " s";
  switch (waiting.wait) {
    case Wait::hostReturn:
      return "giving the drive back to this computer (about a minute; " + waited + " so far, at most " + limit + ")";
    case Wait::driveClose: return "waiting for the daemon to close the drive (" + waited + " so far, at most " + limit + ")";
    case Wait::machineEnd:
      return "waiting for the phase's machine to end after its cancel (" + waited + " so far; it is killed after " +
             limit + ")";
    case Wait::copyStalled: return "the copy has not moved for " + waited + "; it is stopped after " + limit;
    case Wait::phase: break;
  }
  return "still running, nothing new to show for " + waited + " (its machine is stopped once silent for " + limit + ")";
}

// Gives nothing for a number byNumber does not know; the line writers put UNKNOWN in its place.
std::optional<std::string_view> phaseName(int phase) {
  const append_phase::Phase* known = append_phase::byNumber(phase);
  if (known == nullptr) return std::nullopt;
  return known->id;
}

// std::visit needs an overload for each alternative of Record, so a new record type does not
// compile until it has one here. Nothing demands the matching branch in readMachineLine; that has
// to be added by hand. The returned line has no line feed.
std::string machineLine(const Record& record) {
  struct Writer {
    std::string operator()(const Stage& r) const { return std::string(kStage) + " " + escaped(r.stage); }
    std::string operator()(const PhaseStarted& r) const { return phaseHead(r.phase) + " STARTED"; }
    std::string operator()(const PhaseBytes& r) const {
      return phaseHead(r.phase) + " " + std::to_string(r.completed) + "/" + std::to_string(r.total) + " BYTES";
    }
    std::string operator()(const PhaseRetired& r) const { return phaseHead(r.phase) + " RETIRED"; }
    std::string operator()(const PhaseVerdict& r) const {
      return std::string(kVerdict) + " " + std::to_string(r.phase) + " " +
             std::string(phaseName(r.phase).value_or("UNKNOWN")) + " " + verdictText(r.verdict);
    }
    std::string operator()(const CancelRequested& r) const {
      return std::string(kCancelRequested) + " operation=" + escaped(r.operation);
    }
    std::string operator()(const CancelRejected& r) const {
      return std::string(kCancelRejected) + " operation=" + escaped(r.operation);
    }
    std::string operator()(const ActivationAcknowledged& r) const {
      return std::string(kActivationAck) + " operation=" + escaped(r.operation);
    }
    std::string operator()(const Recovered& r) const {
      // The identifiers are joined first and escaped as one text; commas are not escaped, so the
      // list can still be split.
      return std::string(kRecovered) + " earlier=" + escaped(joinedIds(r.earlier)) +
             " journal=" + (r.journalReplayed ? "REPLAYED" : "CLEAN") +
             (r.kept.empty() ? "" : " kept=" + escaped(joinedIds(r.kept))) +
             (r.notFound.empty() ? "" : " not_found=" + escaped(joinedIds(r.notFound))) +
             (r.leftAlone.empty() ? "" : " left_alone=" + escaped(joinedIds(r.leftAlone)));
    }
    std::string operator()(const Report& r) const {
      char seconds[32];
      // One decimal is kept, so 12.34 is written "12.3" and reads back as 12.3. snprintf cuts a
      // figure too long for the buffer instead of overrunning it.
      std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
      // An empty result is written as NONE and so reads back as the text "NONE". An empty commit
      // or host_return keeps its key with nothing after it, which holds the word count at six.
      return std::string(kReport) + " result=" + escaped(r.result.empty() ? "NONE" : r.result) +
             " bytes=" + std::to_string(r.bytes) + " seconds=" + seconds + " commit=" + escaped(r.commit) +
             " host_return=" + escaped(r.hostReturn) + (r.cause.empty() ? "" : " cause=" + escaped(r.cause));
    }
    std::string operator()(const Waiting& r) const {
      return std::string(kWaiting) + " " + std::string(waitWord(r.wait)) + " waited=" + std::to_string(r.waited) +
             " limit=" + std::to_string(r.limit);
    }
    std::string operator()(const Passed& r) const { return std::string(kPass) + " operation=" + escaped(r.operation); }
    std::string operator()(const Failed& r) const {
      // The reason comes last because it keeps its spaces. A line feed in it becomes "\x0a", so
      // the record stays on one line.
      return std::string(kFailed) + " operation=" + escaped(r.operation) + " reason=" + escapedReason(r.reason);
    }
  };
  return std::visit(Writer{}, record);
}

std::optional<Record> readMachineLine(std::string_view line) {
  // Handled before the split into words, which would break a reason at its spaces. The space after
  // the word is tested so that a longer word with the same beginning does not match.
  if (line.starts_with(kFailed) && line.size() > kFailed.size() && line[kFailed.size()] == ' ') {
    const std::string_view rest = line.substr(kFailed.size() + 1);
    // The first " reason=" ends the operation, which holds no space of its own. "operation=a
    // reason=x reason=y" therefore gives the operation "a" and the reason "x reason=y".
    const std::size_t reason = rest.find(" reason=");
    if (reason == std::string_view::npos) return std::nullopt;
    const std::optional<std::string_view> operation = field(rest.substr(0, reason), "operation");
    if (!operation || operation->find(' ') != std::string_view::npos) return std::nullopt;
    // 8 is the length of " reason=" with its leading space, and must change with that text. An
    // empty reason is accepted.
    return Failed{std::string(*operation), std::string(rest.substr(reason + 8))};
  }
  const std::vector<std::string_view> parts = splitFields(line, ' ');
  // front() needs splitFields to give at least one part, for an empty line too.
  const std::string_view kind = parts.front();
  if (kind == kStage) {
    // A stage is exactly one word that is not empty; a space in its name was written as "\x20" and
    // does not split it.
    if (parts.size() != 2 || parts[1].empty()) return std::nullopt;
    return Stage{std::string(parts[1])};
  }
  if (kind == kPhase) return phaseRecord(parts);
  if (kind == kVerdict) return verdictRecord(parts);
  if (kind == kReport) return reportRecord(parts);
  if (kind == kRecovered) return recoveredRecord(parts);
  if (kind == kWaiting) return waitingRecord(parts);
  // Only kinds that operationRecord knows may pass here; for any other it gives nothing.
  if (kind == kCancelRequested || kind == kCancelRejected || kind == kActivationAck || kind == kPass) {
    return operationRecord(kind, parts);
  }
  return std::nullopt;
}

}  // namespace morve::AppendProgressRecord
