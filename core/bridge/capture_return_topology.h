// Whether a batch target came back to the host with the partition layout it
// had when the broker captured it: the same attachment generation, and the
// same partitions by name and size. Plain values in, no device touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/target/target_token.h"
#include "platform/error.h"

namespace morve {

// One partition of the target disk.
struct S4ReturnChild {
  std::string bsd;
  std::uint64_t bytes = 0;
  std::uint64_t registry = 0;

  bool operator==(const S4ReturnChild&) const = default;
};

enum class S4ReturnTopologyErrorCode {
  generation,  // the captured generation is empty or differs from the returned one
  shape,       // the returned partitions do not match the captured ones
};

const char* name(S4ReturnTopologyErrorCode code);

using S4ReturnTopologyError = FamilyError<S4ReturnTopologyErrorCode>;

// The partitions of an observed target identity.
std::vector<S4ReturnChild> returnChildren(const V2TargetIdentityV2& identity);

namespace S4CaptureReturnTopology {

// Returns when the returned topology is accepted. Throws generation when
// `beforeGeneration` is empty or differs from `afterGeneration`; shape when
// the counts differ, a returned name or registry id repeats, a returned
// partition has size or registry id 0, or a captured partition has no
// returned one of the same name and size. Registry ids are not compared
// across the lists, and order does not matter.
void validate(std::string_view beforeGeneration, std::string_view afterGeneration,
              const std::vector<S4ReturnChild>& original, const std::vector<S4ReturnChild>& returned);

}  // namespace S4CaptureReturnTopology

}  // namespace morve
