// The small JSON files a failed live write leaves beside the broker's
// journals for people to read: one when the host-return phase fails
// ("host-return-<operation>.json"), one when the hand-off to a freshly
// registered verifier fails ("verify-entry-<operation>.json"). Nothing reads
// them back, and writing them never fails the caller.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/broker/broker_core.h"
#include "core/live/live_lifetime.h"
#include "platform/canonical_json.h"

namespace morve {

struct V2LiveFailureDiagnostics {
  V2LiveFailureDiagnostics() = delete;

  // The two documents, before they are written: one JSON object each.
  static Json hostReturnDocument(const V2BrokerLiveLifetime& lifetime,
                                 const V2BrokerCore::Session& session,
                                 const std::exception_ptr& error);
  static Json verifierEntryDocument(const V2BrokerLiveLifetime& lifetime,
                                    const V2BrokerCore::Session& session,
                                    const std::exception_ptr& error);

  // Publishes the document in the broker's state root under its fixed name,
  // once: the bytes go to a temporary name, are flushed and only then linked
  // into place, so a failed write leaves no file that would keep the name
  // taken. A state root that is not a root-owned private folder, an existing
  // file of that name or any failure leaves no file; nothing is thrown.
  // Returns the name written, or none.
  static std::optional<std::string> saveHostReturnFailure(const V2BrokerLiveLifetime& lifetime,
                                                          const V2BrokerCore::Session& session,
                                                          const std::exception_ptr& error);
  static std::optional<std::string> saveVerifierEntryFailure(const V2BrokerLiveLifetime& lifetime,
                                                             const V2BrokerCore::Session& session,
                                                             const std::exception_ptr& error);
};

}  // namespace morve
