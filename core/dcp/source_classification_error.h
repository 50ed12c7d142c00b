// The one error of the DCP source policy (dcp_classification.h), below the
// document tree and the inventory, which raise it too.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace morve {

enum class V2SourceClassificationErrorCode { rejected };

// The reason code of a source that changed while it was read. It is also
// the code a failure carries onwards (a runtime client's "fatal" callback,
// the coordinator's report, the report writer's error class) when the
// source was found changed after the run had begun.
inline constexpr std::string_view kSourceDrift = "SOURCE_DRIFT";

const char* name(V2SourceClassificationErrorCode code);

// Every refusal of the DCP source policy. Its text is the reason code, ": "
// and the detail ("SOURCE_DRIFT: CPL_a.xml"); callers compare reasonCode().
class V2SourceClassificationError : public FamilyError<V2SourceClassificationErrorCode> {
 public:
  V2SourceClassificationError(std::string reasonCode, std::string detail);

  const std::string& reasonCode() const { return reasonCode_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string reasonCode_;
  std::string detail_;
};

}  // namespace morve
