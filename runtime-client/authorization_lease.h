// The batch's authorization as the runtime client holds it: the 32-byte
// external form the coordinator handed over, kept for the rights the
// physical run asks for and wiped when the lease goes.
//
// Importing a form checks its shape only. What a form stands for is known to
// the broker's registry alone, and the broker checks the form's exact right
// when the authorized-open tool opens the target with it; a form the broker
// does not know fails there, before any disk is touched.
#pragma once

#include <functional>
#include <optional>

#include "platform/authz.h"
#include "platform/bytes.h"

namespace morve {

class AuthorizationLease {
 public:
  explicit AuthorizationLease(const AuthorizationForm& form) : form_(form) {}
  AuthorizationLease(AuthorizationLease&& other) noexcept : form_(other.form_) { other.wipe(); }
  AuthorizationLease& operator=(AuthorizationLease&&) = delete;
  AuthorizationLease(const AuthorizationLease&) = delete;
  ~AuthorizationLease() { wipe(); }

  const AuthorizationForm& externalForm() const { return form_; }

 private:
  void wipe() {
    volatile std::uint8_t* bytes = form_.data();
    for (std::size_t i = 0; i < form_.size(); ++i) bytes[i] = 0;
  }

  AuthorizationForm form_;
};

// The form in `bytes` when it has the form's shape: exactly 32 bytes, not
// all zero (the value of a form never made). Nothing otherwise.
std::optional<AuthorizationForm> authorizationFormFromExternal(ByteView bytes);

}  // namespace morve
