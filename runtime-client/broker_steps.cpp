/*
 * Reads broker replies through their record schemas and words the causes for those that cannot be
 * read. The typed readers share one template and return nothing on failure; missingReply then says
 * why.
 */
#include "runtime-client/broker_steps.h"

#include "core/model/entry_names.h"
#include "platform/xpc.h"
#include "runtime-client/unavailable.h"

namespace morve {

namespace {

// Encoding the reply and decoding it again puts it through the schema, so a record out of form
// throws here and becomes nullopt.
template <typename Record>
std::optional<Record> readReply(const BrokerStepOutcome& outcome) {
  if (outcome.end != BrokerCallEnd::replied) return std::nullopt;
  try {
    const XpcRecordSchema& schema = Record::schema();
    return Record::fromRecord(decodeXpcRecord(schema, encodeXpcRecord(schema, outcome.reply)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<V2AlphaBrokerReply> stepReply(const BrokerStepOutcome& outcome) {
  return readReply<V2AlphaBrokerReply>(outcome);
}

std::optional<V2AlphaSourceChallengeReply> challengeReply(const BrokerStepOutcome& outcome) {
  return readReply<V2AlphaSourceChallengeReply>(outcome);
}

std::optional<V2AlphaVisualProgressReply> progressReply(const BrokerStepOutcome& outcome) {
  return readReply<V2AlphaVisualProgressReply>(outcome);
}

std::string missingReply(const BrokerStepOutcome& outcome) {
  // The fallback covers a call that was answered, where the reply itself was unreadable.
  return unanswered(outcome.end, outcome.detail).value_or("a reply out of its record's form");
}

std::string stepReplyFacts(const V2AlphaBrokerReply& reply) {
  return "accepted=" + std::string(reply.accepted ? "true" : "false") + " reason=" + escapedName(reply.reason) +
         " phase=" + escapedName(reply.phase);
}

}  // namespace morve
