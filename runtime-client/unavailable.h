// The runtime client's one way to fail with productionUnavailable. A
// transport failure, a time-out, a refusal and a failed step all end as that
// one case (the exit status and the failure line stay as they are); what
// really happened is kept in the error's detail, which the client prints as
// its cause line before the failure line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"
#include "runtime-client/broker_link.h"

namespace morve {

// Throws V2BrokerError productionUnavailable with `cause` as its detail.
[[noreturn]] void unavailable(std::string cause);

// Why a call ended without a reply: its time limit ran out, or its
// transport failed (with the transport's own words). Nothing when it was
// answered.
std::optional<std::string> unanswered(BrokerCallEnd end, const std::string& detail);

// Why a control call's outcome holds no reply to read: it timed out, its
// transport failed (with the transport's own words), its reply was empty or
// longer than `limit` bytes. Nothing when there is a reply to read.
std::optional<std::string> unreadableReply(const BrokerControlOutcome& outcome, std::size_t limit);

// The outcome's reply bytes, or productionUnavailable naming `what` (the
// call, such as "execution cycle assess, slot 2") and unreadableReply's
// reason.
const Bytes& requireReply(const BrokerControlOutcome& outcome, std::size_t limit, std::string_view what);

// How a reply said no, for a cause: its "reason" text when it has one (cut
// to 200 bytes, escaped), else that it gave none.
std::string refusalOf(const Json& reply);

}  // namespace morve
