// The source reader's one failure: a refusal carrying an upper-snake code
// ("RPC_BOUND", "DEFER_HUMAN_READ_AUTH_-60006"), or an inspection that ran
// but did not pass, carrying the guest's console transcript.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace morve::hathel {

class SessionFailure : public std::exception {
 public:
  enum class Kind { rejected, inspection };

  static SessionFailure rejected(std::string code);
  static SessionFailure inspection(Bytes transcript);

  Kind kind() const { return kind_; }
  const std::string& code() const { return code_; }
  const Bytes& transcript() const { return transcript_; }
  // A refusal as the session reports it: rejected("CODE").
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  SessionFailure(Kind kind, std::string code, Bytes transcript);

  Kind kind_;
  std::string code_;
  Bytes transcript_;
  std::string text_;
};

// Throws SessionFailure::rejected(code) unless `condition` holds.
void check(bool condition, std::string_view code);

}  // namespace morve::hathel
