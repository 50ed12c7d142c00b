// Everything a carrier's proof is sealed against: the carrier's operation
// binding, the operation's broker binding, the source share lent to the
// carrier, the coordinator's nonce, the journal position of the effect anchor
// at issue, and the session's qualified manifest. Only the core derives one,
// after checking that all of these agree; the record itself checks nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/model/broker_binding.h"
#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/qualified_frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "platform/uuid.h"

namespace morve {

struct V2BrokerProducerContext {
  V2CarrierOperationBinding binding;
  V2BrokerBinding brokerBinding;
  V2SourceShareContract source;
  // The digest of `source`.
  std::string sourceShareDigest;
  Uuid coordinatorNonce;
  // The effect anchor's ledger digest and sequence when the context was
  // issued.
  std::string journalDigest;
  std::uint64_t journalSequence = 0;
  // Shared with the core, so a revocation after issue shows here; every
  // reader checks revoked() before trusting it.
  std::shared_ptr<const V2BrokerQualifiedFrozenManifest> qualifiedManifest;
};

}  // namespace morve
