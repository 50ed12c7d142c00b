// The preparation runner's reply lines as the workspace reads them: as the
// envelope every reply carries, and as each kind of reply. Whatever a line
// holds, a reader either gives nothing or a record that, written again,
// reads back the same; every kind's reader agrees with the envelope's, and
// the strict and lenient readers of a target row with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/runner_messages.h"
#include "platform/json_fields.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve;
using morve::fuzz::require;
namespace messages = RunnerMessages;

template <typename Record>
void readsBack(const Json& reply, const std::optional<messages::ReplyEnvelope>& envelope) {
  const std::optional<Record> record = Record::read(reply);
  if (!record) return;
  require(envelope.has_value() && record->envelope == *envelope);
  const Json written = record->toJson();
  require(Record::read(written) == record);
  // The text too: what the workspace's link writes and reads again.
  require(Record::read(Json::parse(written.dump())) == record);
}

// Each target row the reply lists reads its binding by one rule: a row the
// strict reader takes, the window's lenient reader takes with the same
// binding, and neither takes a row whose binding is out of form.
void rowsAgree(const Json& reply) {
  const Json* live = jsonMember(reply, "live");
  const Json* targets = live != nullptr ? jsonMember(*live, "targets") : nullptr;
  if (targets == nullptr || !targets->is_array()) return;
  for (const Json& row : *targets) {
    const std::optional<messages::TargetRow> strict = messages::TargetRow::read(row);
    const std::optional<messages::TargetRow> lenient = messages::TargetRow::readLenient(row);
    const bool bound = messages::readTargetBinding(row).has_value();
    require(bound || (!strict && !lenient));
    if (strict) require(lenient.has_value() && lenient->binding == strict->binding);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    const std::optional<Json> reply = messages::readReplyLine(line);
    if (!reply) return 0;
    require(reply->is_object());
    const std::optional<messages::ReplyEnvelope> envelope = messages::ReplyEnvelope::read(*reply);
    if (envelope) require(messages::ReplyEnvelope::read(envelope->toJson()) == envelope);
    readsBack<messages::SourcesReply>(*reply, envelope);
    readsBack<messages::MediaReply>(*reply, envelope);
    readsBack<messages::JobReply>(*reply, envelope);
    rowsAgree(*reply);
  } catch (const Json::exception&) {
    std::abort();
  }
  return 0;
}
