// Authorizations in external form, in place of Authorization Services: a
// form is 32 random bytes that the broker mints for one user and records
// with the exact rights it grants and an expiry. Whoever holds the form may
// ask the broker whether it grants a right; only the broker's registry knows
// what a form stands for. Rights are the texts "sys.openfile.readonly." or
// "sys.openfile.readwrite." followed by a device path ("/dev/sdb").
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"

namespace morve {

inline constexpr std::size_t kAuthorizationFormBytes = 32;
using AuthorizationForm = std::array<std::uint8_t, kAuthorizationFormBytes>;

inline constexpr std::string_view kReadOnlyRightPrefix = "sys.openfile.readonly.";
inline constexpr std::string_view kReadWriteRightPrefix = "sys.openfile.readwrite.";
// The longest right text; a right is kept in a 128-byte slot with its zero.
inline constexpr std::size_t kMaxRightBytes = 127;
// The most rights one form may grant.
inline constexpr std::size_t kMaxRightsPerForm = 33;
// The longest device name after "/dev/" in a right.
inline constexpr std::size_t kMaxDeviceNameBytes = 31;

// "sys.openfile.readonly./dev/sdb" and "sys.openfile.readwrite./dev/sdb".
std::string readOnlyRight(std::string_view devicePath);
std::string readWriteRight(std::string_view devicePath);

// A right this system grants: one of the two prefixes, then "/dev/" and a
// device name of lowercase letters and digits beginning with a letter (at
// most kMaxDeviceNameBytes), kMaxRightBytes in all at most.
bool isOpenFileRight(std::string_view right);

// The device name of "/dev/<name>" when `devicePath` is exactly that with a
// name of the form above; nothing otherwise.
std::optional<std::string_view> deviceNameOfPath(std::string_view devicePath);

// `rights` in their order, each text only at its first place.
std::vector<std::string> withoutDuplicateRights(std::span<const std::string> rights);

// What the registry, and the service in front of it, answer.
enum class AuthorizationVerdict {
  granted,         // the form grants it; or the form was made or destroyed
  invalidRequest,  // malformed rights, form or request
  notPermitted,    // the asking process may not make this request
  unknownForm,     // no such form (never made, or destroyed)
  expired,         // the form outlived its lifetime
  foreignForm,     // the form belongs to another user or audit session
  rightNotHeld,    // the form does not grant the right
  denied,          // interactive authorization refused or failed
  cancelled,       // the user dismissed the authorization prompt
  registryFull,    // too many live forms to make another
};

// The verdict's case name, the text that goes over the service's socket.
const char* name(AuthorizationVerdict verdict);
std::optional<AuthorizationVerdict> authorizationVerdictFromName(std::string_view text);

// Whom a form belongs to: the user that asked for it and the audit session
// it asked from. A process in no audit session (the kernel's 4294967295) has
// none, and a form made outside a session is usable only outside one.
struct AuthorizationOwner {
  uid_t uid = 0;
  std::optional<std::uint32_t> auditSession;

  bool operator==(const AuthorizationOwner&) const = default;
};

// A form just made, or why none was.
struct AuthorizationGrant {
  AuthorizationVerdict verdict = AuthorizationVerdict::denied;
  AuthorizationForm form{};
};

// How long a form lives unless the broker says otherwise: long enough for a
// user to confirm a write and the client to open the disk.
inline constexpr std::chrono::milliseconds kAuthorizationFormLifetime{15 * 60 * 1000};
// The most live forms the registry keeps.
inline constexpr std::size_t kMaxLiveAuthorizationForms = 1024;

// The broker's record of the forms it made. Forms are looked up by their
// SHA-256, so neither a form nor its bytes' order leak through the lookup,
// and the registry never holds a form itself. Thread-safe.
class AuthorizationRegistry {
 public:
  // Milliseconds on a monotonic clock; uptimeMilliseconds() unless a test
  // gives its own.
  using Clock = std::function<std::uint64_t()>;

  explicit AuthorizationRegistry(Clock clock = {});

  // A fresh random form for `owner` granting `rights` (duplicates dropped)
  // for `lifetime`: invalidRequest for no rights, more than
  // kMaxRightsPerForm or one that is not an open-file right, or a lifetime
  // of zero; registryFull when kMaxLiveAuthorizationForms live forms exist.
  AuthorizationGrant mint(const AuthorizationOwner& owner, std::span<const std::string> rights,
                          std::chrono::milliseconds lifetime);

  // Whether `form`, used by `requester`, grants `right`: granted,
  // unknownForm, expired, foreignForm (another uid, or another audit
  // session) or rightNotHeld, in that order of checks.
  AuthorizationVerdict check(const AuthorizationForm& form, const AuthorizationOwner& requester,
                             std::string_view right);

  // Whether `form` already grants every one of `rights`, whoever owns it:
  // the broker's import of a form the user handed it. granted, invalidRequest
  // (no rights or a malformed one), unknownForm, expired or rightNotHeld.
  AuthorizationVerdict holdsAll(const AuthorizationForm& form, std::span<const std::string> rights);

  // Forgets `form` and its rights: granted, or unknownForm.
  AuthorizationVerdict destroy(const AuthorizationForm& form);
  // The same for a user giving up a form of its own: foreignForm, and the
  // form kept, when it belongs to another uid.
  AuthorizationVerdict destroyOwned(const AuthorizationForm& form, uid_t owner);

  // Forgets every expired form; how many went.
  std::size_t removeExpired();

  std::size_t liveForms();

 private:
  struct Record {
    AuthorizationOwner owner;
    std::vector<std::string> rights;
    std::uint64_t expiresAt = 0;
  };

  // The live record of `form`, or the verdict why there is none. The caller
  // holds mutex_.
  Record* find(const AuthorizationForm& form, AuthorizationVerdict& why);
  std::size_t removeExpiredLocked(std::uint64_t now);
  std::uint64_t now() const;

  Clock clock_;
  std::mutex mutex_;
  std::map<Sha256Digest, Record> records_;
};

}  // namespace morve
