/*
 * Issues random forms that stand for rights to open device files, and answers whether a form still
 * carries a right. The registry keeps each Record under the SHA-256 of its form, so the form
 * itself goes to the caller and is not stored. The checking methods reach a record through find,
 * which also drops it once expired, while mint, liveForms and removeExpired sweep out all expired
 * ones. The records are shared between threads, so each access happens under mutex_.
 */
#include "platform/authz.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/uuid.h"

namespace morve {
namespace {

// Both directions of the name lookup read this table, so the texts must stay distinct. The size is
// written out and has to grow with a new verdict.
constexpr std::array<std::pair<AuthorizationVerdict, const char*>, 10> kVerdictNames{{
    {AuthorizationVerdict::granted, "granted"},
    {AuthorizationVerdict::invalidRequest, "invalidRequest"},
    {AuthorizationVerdict::notPermitted, "notPermitted"},
    {AuthorizationVerdict::unknownForm, "unknownForm"},
    {AuthorizationVerdict::expired, "expired"},
    {AuthorizationVerdict::foreignForm, "foreignForm"},
    {AuthorizationVerdict::rightNotHeld, "rightNotHeld"},
    {AuthorizationVerdict::denied, "denied"},
    {AuthorizationVerdict::cancelled, "cancelled"},
    {AuthorizationVerdict::registryFull, "registryFull"},
}};

// Plain range comparisons keep the result independent of the locale.
bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool areOpenFileRights(std::span<const std::string> rights) {
  // The test for an empty list is needed because all_of is true when there is nothing to check.
  return !rights.empty() && std::all_of(rights.begin(), rights.end(), [](const std::string& right) {
    return isOpenFileRight(right);
  });
}

}  // namespace

std::string readOnlyRight(std::string_view devicePath) {
  return std::string(kReadOnlyRightPrefix) + std::string(devicePath);
}

std::string readWriteRight(std::string_view devicePath) {
  return std::string(kReadWriteRightPrefix) + std::string(devicePath);
}

// "/dev/sdb1" gives "sdb1". A slash, dot or capital after the folder is refused, so neither
// "/dev/../etc" nor a path in a subfolder passes. The result points into the caller's text and
// must not outlive it.
std::optional<std::string_view> deviceNameOfPath(std::string_view devicePath) {
  constexpr std::string_view folder = "/dev/";
  if (!devicePath.starts_with(folder)) return std::nullopt;
  const std::string_view name = devicePath.substr(folder.size());
  if (name.empty() || name.size() > kMaxDeviceNameBytes || !isLowerLetter(name.front())) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isLowerLetter(c) || isDigit(c); })) {
    return std::nullopt;
  }
  return name;
}

bool isOpenFileRight(std::string_view right) {
  if (right.size() > kMaxRightBytes) return false;
  for (const std::string_view prefix : {kReadOnlyRightPrefix, kReadWriteRightPrefix}) {
    // Once a prefix matches, the remainder must be a complete device path, so a bare prefix is no
    // right.
    if (right.starts_with(prefix)) return deviceNameOfPath(right.substr(prefix.size())).has_value();
  }
  return false;
}

std::vector<std::string> withoutDuplicateRights(std::span<const std::string> rights) {
  std::vector<std::string> kept;
  // The views refer to the input strings, which stay put; views into kept could dangle when that
  // vector grows.
  std::set<std::string_view> seen;
  for (const std::string& right : rights) {
    if (seen.insert(right).second) kept.push_back(right);
  }
  return kept;
}

const char* name(AuthorizationVerdict verdict) {
  for (const auto& [candidate, text] : kVerdictNames) {
    if (candidate == verdict) return text;
  }
  // A verdict absent from the table reads as a refusal.
  return "denied";
}

std::optional<AuthorizationVerdict> authorizationVerdictFromName(std::string_view text) {
  for (const auto& [verdict, candidate] : kVerdictNames) {
    if (text == candidate) return verdict;
  }
  return std::nullopt;
}

AuthorizationRegistry::AuthorizationRegistry(Clock clock) : clock_(std::move(clock)) {}

// A supplied clock must count in milliseconds, because lifetimes in that unit are added to its
// value.
std::uint64_t AuthorizationRegistry::now() const { return clock_ ? clock_() : uptimeMilliseconds(); }

AuthorizationGrant AuthorizationRegistry::mint(const AuthorizationOwner& owner, std::span<const std::string> rights,
                                               std::chrono::milliseconds lifetime) {
  // Repeats are dropped before the limit is tested, so they do not use up places on the form.
  std::vector<std::string> kept = withoutDuplicateRights(rights);
  // The lifetime has to be positive, as a negative one would become a huge number in the unsigned
  // sum below.
  if (!areOpenFileRights(kept) || kept.size() > kMaxRightsPerForm || lifetime.count() <= 0) {
    return {.verdict = AuthorizationVerdict::invalidRequest};
  }
  const std::uint64_t current = now();
  const std::lock_guard lock(mutex_);
  // Sweeping first keeps expired forms from filling the registry.
  removeExpiredLocked(current);
  if (records_.size() >= kMaxLiveAuthorizationForms) return {.verdict = AuthorizationVerdict::registryFull};
  AuthorizationGrant grant{.verdict = AuthorizationVerdict::granted};
  // 256 random bits never repeat in practice; a repeat is drawn again
  // rather than allowed to replace another user's form.
  do {
    fillRandom(grant.form.data(), grant.form.size());
  } while (records_.contains(sha256(grant.form)));
  // With a clock at 1000 and a lifetime of 500, the form works up to 1499 and is expired at 1500.
  records_.emplace(sha256(grant.form), Record{.owner = owner,
                                              .rights = std::move(kept),
                                              .expiresAt = current + static_cast<std::uint64_t>(lifetime.count())});
  return grant;
}

// The caller must hold mutex_, since this can erase a record, and may use the pointer only while
// the lock is held. The reason is written just when the result is null.
AuthorizationRegistry::Record* AuthorizationRegistry::find(const AuthorizationForm& form, AuthorizationVerdict& why) {
  const auto found = records_.find(sha256(form));
  if (found == records_.end()) {
    why = AuthorizationVerdict::unknownForm;
    return nullptr;
  }
  if (now() >= found->second.expiresAt) {
    records_.erase(found);
    why = AuthorizationVerdict::expired;
    return nullptr;
  }
  return &found->second;
}

AuthorizationVerdict AuthorizationRegistry::check(const AuthorizationForm& form, const AuthorizationOwner& requester,
                                                  std::string_view right) {
  const std::lock_guard lock(mutex_);
  AuthorizationVerdict why = AuthorizationVerdict::granted;
  const Record* record = find(form, why);
  if (record == nullptr) return why;
  // The owner is compared before the right, so another requester gets the same answer whatever
  // right it names.
  if (record->owner != requester) return AuthorizationVerdict::foreignForm;
  const bool held = std::find(record->rights.begin(), record->rights.end(), right) != record->rights.end();
  return held ? AuthorizationVerdict::granted : AuthorizationVerdict::rightNotHeld;
}

// No requester is passed, so unlike check this says nothing about who owns the form. The limit
// applies to the list as given, repeats included.
AuthorizationVerdict AuthorizationRegistry::holdsAll(const AuthorizationForm& form,
                                                     std::span<const std::string> rights) {
  if (!areOpenFileRights(rights) || rights.size() > kMaxRightsPerForm) return AuthorizationVerdict::invalidRequest;
  const std::lock_guard lock(mutex_);
  AuthorizationVerdict why = AuthorizationVerdict::granted;
  const Record* record = find(form, why);
  if (record == nullptr) return why;
  for (const std::string& right : rights) {
    if (std::find(record->rights.begin(), record->rights.end(), right) == record->rights.end()) {
      return AuthorizationVerdict::rightNotHeld;
    }
  }
  return AuthorizationVerdict::granted;
}

// Does not look at owner or expiry: a form that has expired but was not yet swept still gives
// granted.
AuthorizationVerdict AuthorizationRegistry::destroy(const AuthorizationForm& form) {
  const std::lock_guard lock(mutex_);
  return records_.erase(sha256(form)) == 1 ? AuthorizationVerdict::granted : AuthorizationVerdict::unknownForm;
}

AuthorizationVerdict AuthorizationRegistry::destroyOwned(const AuthorizationForm& form, uid_t owner) {
  const std::lock_guard lock(mutex_);
  AuthorizationVerdict why = AuthorizationVerdict::granted;
  const Record* record = find(form, why);
  if (record == nullptr) return why;
  // Only the uid has to match here, whereas check compares the whole owner.
  if (record->owner.uid != owner) return AuthorizationVerdict::foreignForm;
  // The record pointer is dead after this erase, so nothing may read it below.
  records_.erase(sha256(form));
  return AuthorizationVerdict::granted;
}

std::size_t AuthorizationRegistry::removeExpired() {
  const std::uint64_t current = now();
  const std::lock_guard lock(mutex_);
  return removeExpiredLocked(current);
}

std::size_t AuthorizationRegistry::removeExpiredLocked(std::uint64_t current) {
  // The boundary is the same as in find, so a sweep and a lookup agree on when a form ends.
  return std::erase_if(records_, [current](const auto& entry) { return current >= entry.second.expiresAt; });
}

std::size_t AuthorizationRegistry::liveForms() {
  const std::uint64_t current = now();
  const std::lock_guard lock(mutex_);
  // Expired records stay in the map until something removes them, so the size would be too high
  // without this sweep.
  removeExpiredLocked(current);
  return records_.size();
}

}  // namespace morve
