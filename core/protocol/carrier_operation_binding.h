// The operation a carrier is bound to: the broker session it serves and the
// target, profile and frozen manifest it may touch. Built from the effect
// anchor when a carrier is registered and compared whole wherever a carrier
// claims to belong to the operation.
#pragma once

#include <string>

#include "platform/uuid.h"

namespace morve {

struct V2CarrierOperationBinding {
  Uuid operationUUID;
  Uuid brokerSessionUUID;
  std::string targetDigest;
  std::string targetGeneration;
  std::string profileDigest;
  std::string manifestDigest;

  // All six fields, byte for byte.
  bool operator==(const V2CarrierOperationBinding&) const = default;
};

}  // namespace morve
