#include <gtest/gtest.h>

#include <string>

#include "core/protocol/source_evidence_request.h"

namespace morve {
namespace {

// The source producer's failure line says by its code whether the source
// changed since it was frozen; any other failure, or a code that only
// begins like the drift's, is not that.
TEST(SourceProducerFailure, FindsTheDriftByItsCodeAlone) {
  struct Case {
    std::string standardError;
    bool drift;
  };
  const Case cases[] = {
      {"V2_SOURCE_PRODUCER_FAIL sourceDrift\n", true},
      {"V2_SOURCE_PRODUCER_FAIL sourceDrift", true},
      {"V2_SOURCE_PRODUCER_FAIL SOURCE_DRIFT: Feature_FTR/picture.mxf\n", true},
      {"V2_SOURCE_PRODUCER_FAIL SOURCE_DRIFT\n", true},
      {"V2_SOURCE_PRODUCER_FAIL bindingDrift\n", false},
      {"V2_SOURCE_PRODUCER_FAIL productionUnavailable\n", false},
      {"V2_SOURCE_PRODUCER_FAIL SOURCE_DRIFTED\n", false},
      {"V2_SOURCE_PRODUCER_FAIL sourceDrift extra\n", false},
      {"sourceDrift\n", false},
      {"the source changed while it was read\n", false},
      {"", false},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(sourceProducerFoundDrift(one.standardError), one.drift) << one.standardError;
  }
}

}  // namespace
}  // namespace morve
