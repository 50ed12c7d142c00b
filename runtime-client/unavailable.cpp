/*
 * Sorts a broker call's outcome into reply bytes that can be read or a worded cause. The checks
 * are layered: requireReply asks unreadableReply, which asks unanswered first, and any cause found
 * is thrown through unavailable. refusalOf serves the later stage, when a reply was read and said
 * no.
 */
#include "runtime-client/unavailable.h"

#include "core/model/broker_error.h"
#include "core/model/entry_names.h"

namespace morve {

namespace {

constexpr std::size_t kQuotedReasonBytes = 200;

}  // namespace

void unavailable(std::string cause) {
  throw V2BrokerError::withDetail(V2BrokerErrorCode::productionUnavailable, std::move(cause));
}

std::optional<std::string> unanswered(BrokerCallEnd end, const std::string& detail) {
  switch (end) {
    case BrokerCallEnd::timedOut:
      return "no reply within its time limit";
    case BrokerCallEnd::transportFailure:
      return "transport failure" + (detail.empty() ? std::string() : ": " + detail);
    case BrokerCallEnd::replied:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> unreadableReply(const BrokerControlOutcome& outcome, std::size_t limit) {
  // Checked before the size, so a timed-out call is reported as such and not as an empty reply.
  if (std::optional<std::string> why = unanswered(outcome.end, outcome.detail)) return why;
  if (outcome.reply.empty()) return "an empty reply";
  // A reply of exactly `limit` bytes still passes.
  if (outcome.reply.size() > limit) {
    return "a reply of " + std::to_string(outcome.reply.size()) + " bytes, over its limit of " +
           std::to_string(limit);
  }
  return std::nullopt;
}

// The result refers into `outcome`, which must outlive its use.
const Bytes& requireReply(const BrokerControlOutcome& outcome, std::size_t limit, std::string_view what) {
  if (const std::optional<std::string> why = unreadableReply(outcome, limit)) unavailable(std::string(what) + ": " + *why);
  return outcome.reply;
}

std::string refusalOf(const Json& reply) {
  if (reply.is_object()) {
    const auto reason = reply.find("reason");
    if (reason != reply.end() && reason->is_string()) {
      std::string text = reason->get<std::string>();
      // The cut comes before escaping, so the final text can exceed 200 bytes.
      if (text.size() > kQuotedReasonBytes) text = text.substr(0, kQuotedReasonBytes) + "...";
      // The broker's words travel escaped: no reply can put a line of its
      // own into the client's output.
      return "refused: " + escapedName(text);
    }
  }
  return "refused without a reason";
}

}  // namespace morve
