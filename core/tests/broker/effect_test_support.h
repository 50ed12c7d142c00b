// Valid bindings and targets for the phase-B and effect order tests, and a
// way to name the outcome of a call across the error families it may throw.
#pragma once

#include <functional>
#include <string>

#include "core/model/broker_binding.h"
#include "core/model/broker_error.h"
#include "core/broker/phase_b_steps.h"
#include "core/model/pinned_digests.h"
#include "platform/uuid.h"

namespace morve::effect_test {

inline const std::string kTokenDigest(64, 'a');
inline const std::string kGeneration(64, 'b');
inline const std::string kSerialDigest(64, 'c');

inline Uuid operationUUID() { return *Uuid::parse("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"); }

inline V2BrokerBinding validBinding() {
  V2BrokerBinding binding;
  binding.operationUUID = operationUUID();
  binding.targetTokenDigest = kTokenDigest;
  binding.targetGeneration = kGeneration;
  binding.profileID = "PROFILE_EXT2_SINGLE_MEDIA";
  binding.profileVersion = 1;
  binding.profileDigest = std::string(kProfileExt2SingleMediaDigest);
  binding.manifestDigest = std::string(64, 'd');
  binding.sourceJournalAnchor = std::string(64, 'e');
  return binding;
}

// The USB stick "sdb" of the binding above.
inline V2DynamicTarget validTarget() {
  V2DynamicTarget target;
  target.operationUUID = operationUUID();
  target.tokenDigest = kTokenDigest;
  target.generation = kGeneration;
  target.bsdName = "sdb";
  target.serialDigest = kSerialDigest;
  target.mediaRegistryID = 0x1000;
  target.usbRegistryID = 0x2000;
  target.rawRdev = (8u << 20) | 16u;
  target.exactBytes = 16ull * 1024 * 1024 * 1024;
  target.logicalSector = 512;
  target.physicalSector = 4096;
  target.whole = true;
  target.external = true;
  target.removable = true;
  target.writable = true;
  target.isVirtual = false;
  return target;
}

// "ok", or the family and case name of what `call` threw, such as
// "effect:replay" or "broker:invalidRequest". Anything else is "other".
inline std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const V2EffectError& error) {
    return std::string("effect:") + error.what();
  } catch (const V2BrokerError& error) {
    return std::string("broker:") + error.what();
  } catch (const V2NativePhaseBError& error) {
    return std::string("phaseB:") + error.what();
  } catch (...) {
    return "other";
  }
}

}  // namespace morve::effect_test
