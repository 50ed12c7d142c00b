#include "core/service/rejection_reason.h"

#include "core/model/broker_error.h"
#include "core/source/source_share_contract.h"

namespace morve {

std::string rejectionReason(const std::exception& error) {
  if (const auto* broker = dynamic_cast<const V2BrokerError*>(&error)) return broker->text();
  if (const auto* effect = dynamic_cast<const V2EffectError*>(&error)) return name(effect->code());
  if (const auto* share = dynamic_cast<const V2SourceShareError*>(&error)) return name(share->code());
  return error.what();
}

}  // namespace morve
