// The one refusal of the source inspector: a code of upper-case words joined
// by underscores ("SOURCE_ROOT"), shown as `rejected("SOURCE_ROOT")`.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace morve {

class SourceFailure : public std::runtime_error {
 public:
  explicit SourceFailure(std::string code)
      : std::runtime_error("rejected(\"" + code + "\")"), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Refuses with `code` when `condition` is false.
inline void require(bool condition, std::string_view code) {
  if (!condition) throw SourceFailure(std::string(code));
}

// The SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string digest(std::string_view bytes);

}  // namespace morve
