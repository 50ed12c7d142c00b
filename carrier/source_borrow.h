// The writer carrier's borrow of the read-only source disk from the source
// reader (Hathel): connect to the reader's borrow socket, prove the peer is
// the signed reader, send one request line, receive exactly one read-only
// descriptor with the binding record the carrier expects.
#pragma once

#include <string>

#include "carrier/carrier_options.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve {

namespace SourceBorrow {

inline constexpr std::string_view readerIdentifier = "Hathel";
// Below the temporary folder ("/tmp" in production).
inline constexpr std::string_view socketPrefix = "morve-source-borrow-";

// `access` is the source access record of the control folder. Throws
// CarrierError: fd for a malformed record or a failed receipt, rendezvous
// when the socket cannot be reached or written, signature when the peer is
// not the reader named by the record, arguments for a bound text too long.
UniqueFd receive(const Json& access, const CarrierOptions& options);

// The request line for `access`, `options` and `nonce` (sorted keys, one
// line feed).
std::string requestLine(const Json& access, const CarrierOptions& options, const Uuid& nonce);

}  // namespace SourceBorrow

}  // namespace morve
