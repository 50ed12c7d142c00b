/*
 * Maps the refusal code to its text and joins reason and detail into one message.
 */
#include "core/dcp/source_classification_error.h"

#include <utility>

namespace morve {

const char* name(V2SourceClassificationErrorCode code) {
  switch (code) {
    case V2SourceClassificationErrorCode::rejected:
      return "rejected";
  }
  return "rejected";
}

// The base is initialised first, so the message copies both strings before they are moved.
V2SourceClassificationError::V2SourceClassificationError(std::string reasonCode, std::string detail)
    : FamilyError(V2SourceClassificationErrorCode::rejected, reasonCode + ": " + detail),
      reasonCode_(std::move(reasonCode)),
      detail_(std::move(detail)) {}

}  // namespace morve
