// Ombrin's one question per run: "--contract", or a request file holding a
// capacity question, a source selection to replay, or a package listing.
// One JSON reply on standard output; a request-level failure writes
// "OMBRIN_FAIL" and its reason on standard error instead.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

inline constexpr int kInspectorAnswered = 0;
inline constexpr int kInspectorRequestFailed = 1;

int runInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error);

// The fixed capability document.
Json inspectorContract();
// The reply to one parsed request; throws on a request-level failure.
Json answerRequest(const Json& request);

}  // namespace morve
