// The records between the preparation runner and Marnock's machine mode,
// defined once for both ends: the job the runner writes into the
// operation folder, the event lines Marnock writes on its standard output
// and the command lines it reads on its standard input (one JSON object a
// line each way).
//
//   Marnock machine --job FILE
//   Marnock machine --inspect NAME [--sysfs-root DIR --dev-root DIR --boot-id-file FILE]
//
// Marnock plans the batch (the source frozen, every target observed), says
// "planned" with what the user must confirm and waits: "go" runs it,
// "cancel" or the end of its input ends it unwritten. While it runs,
// "cancel" cancels every running target and "cancelTarget" the target of
// one job's operation. Every event names the job by its slot and
// operation; "finished" is the last line. While a target's drive goes back
// to this computer, "waiting" comes at least every ten seconds with the
// wait's word as Marnock's append lines name it ("HOST_RETURN",
// append_progress_record.h), how long it has waited and its limit. What each event carries is
// listed by eventMembers below. "--inspect" has the source
// reader read the DCP folders on the USB stick NAME and says "inspected"
// with their names and payload bytes, or "refused" with the reason, and
// ends; nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"

namespace morve::MachineBatch {

inline constexpr std::string_view kCommandWord = "machine";
inline constexpr std::string_view kJobSchema = "morve_machine_batch_job_v1";
inline constexpr std::string_view kJobFileName = "MACHINE_JOB.json";
inline constexpr std::string_view kActivationSchema = "morve_morv_activation_request_v1";

struct Target {
  // The disk's kernel name ("sdb").
  std::string name;
  // The job's operation (a lower-case UUID), taken from the target start
  // snapshot.
  std::string operationId;
  std::string serialSHA256;
  bool operator==(const Target&) const = default;
};

struct Job {
  // The workspace operation (a lower-case UUID): Marnock's batch, whose
  // folder is <session>/operation-<id>/ with a job<slot>/ folder per target.
  std::string operationId;
  std::string session;
  // Exactly one of the two: the DCP folder (or folder of DCP folders) on
  // this computer, or the USB stick (its kernel name, "sdd") whose DCP
  // folders only the source reader reads, Serial only.
  std::string source;
  std::string sourceStick;
  // "Serial" or "Parallel"; "ext2" or "ext3".
  std::string execution;
  std::string filesystem;
  std::string label;
  std::vector<Target> targets;
  // The stand-in device tree, all three or none.
  std::string sysfsRoot;
  std::string devRoot;
  std::string bootIdFile;

  Json toJson() const;
  // Throws std::invalid_argument for another schema, a missing or mistyped
  // key, neither or both of the sources, an operation that is no lower-case UUID, no or more than four
  // targets. The batch's own rules (mode, label, names) are Marnock's.
  static Job fromJson(const Json& document);
  bool operator==(const Job&) const = default;
};

namespace event {
inline constexpr std::string_view planned = "planned";
inline constexpr std::string_view inspected = "inspected";
inline constexpr std::string_view activation = "activation";
inline constexpr std::string_view line = "line";
inline constexpr std::string_view stage = "stage";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view report = "report";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view returned = "returned";
inline constexpr std::string_view finished = "finished";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view failed = "failed";
}  // namespace event

// One event line's object: {"event": name, ...fields}. A job's events carry
// "slot" and "operationId".
Json eventOf(std::string_view name, Json fields = Json::object());
// The name of an event object, empty for anything else.
std::string eventName(const Json& line);

// The kinds of value an event's member holds: a text, an integer of 0 or
// more, a boolean, an object, a list of texts, a list of objects.
enum class MemberType { text, unsigned_, flag, object, texts, objects };

// One member an event may carry: its key, its type, whether the event must
// carry it, and for a list of objects (a batch's "targets") the members of
// each of them.
struct Member {
  std::string_view key;
  MemberType type;
  bool required = false;
  std::span<const Member> each = {};
};

// The members the runner reads of the event `name`, beyond "event", "slot"
// (a job's index) and "operationId" (a text), which any event may carry.
// Empty for an event of another name.
std::span<const Member> eventMembers(std::string_view name);

// One event line, as the runner takes it: one JSON object whose "event" is
// a text and whose members listed for its name (eventMembers, "slot",
// "operationId") each hold their type, the required ones all present.
// Nothing for any other line; members of other keys are kept as they are.
std::optional<Json> readEvent(std::string_view line);

enum class CommandKind { go, cancel, cancelTarget };

struct Command {
  CommandKind kind = CommandKind::cancel;
  // "go": the confirmation the user accepted, which the activation request
  // repeats. "cancelTarget": the job's operation.
  std::string requestId;
  std::string requestDigest;
  std::string operationId;

  Json toJson() const;
  bool operator==(const Command&) const = default;
};

// Nothing for a line that is no command of these three with its texts.
std::optional<Command> readCommand(std::string_view line);

// Command lines are a few words: a line this long or longer is no command,
// and its reader drops it whole, however long it goes on.
inline constexpr std::size_t kLongestCommandLine = 4096;

// The requester record ("morve_cooperative_activation_v1") of the process
// `pid`, started at the given time.
Json requesterRecord(std::int32_t pid, std::uint64_t startSeconds, std::uint64_t startMicroseconds);

}  // namespace morve::MachineBatch
