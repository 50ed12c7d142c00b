/*
 * Builds the reader's one exception, whose what() text is put together at construction, and
 * provides check(), which turns a failed condition into a refusal.
 */
#include "source-reader/session_failure.h"

namespace morve::hathel {

SessionFailure::SessionFailure(Kind kind, std::string code, Bytes transcript)
    : kind_(kind), code_(std::move(code)), transcript_(std::move(transcript)) {
  // Reads code_, because the parameter has already been moved from.
  text_ = kind_ == Kind::rejected ? "rejected(\"" + code_ + "\")" : "inspection";
}

SessionFailure SessionFailure::rejected(std::string code) { return SessionFailure(Kind::rejected, std::move(code), {}); }

SessionFailure SessionFailure::inspection(Bytes transcript) {
  return SessionFailure(Kind::inspection, {}, std::move(transcript));
}

void check(bool condition, std::string_view code) {
  if (!condition) throw SessionFailure::rejected(std::string(code));
}

}  // namespace morve::hathel
