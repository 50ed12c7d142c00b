// Parsing is strict: a kind, then exactly that kind's key set, each key once
// with a non-empty value, each value checked; the first deviation is the one
// error `arguments`, so nothing tells a caller which step refused.
//
// The identity check runs before the carrier talks to anybody: not root; the
// real and effective user and group equal to the expected ones; the audit
// (login) session the expected one; and, in the append and test kinds, no
// inherited descriptor (3 to 1023) naming the forbidden file.
#include "carrier/carrier_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "core/protocol/operation_target_serial.h"
#include "core/scope/endpoint_scope.h"
#include "platform/process_identity.h"

namespace morve {

namespace {

[[noreturn]] void refuse() { throw CarrierError(CarrierErrorCode::arguments); }

const std::vector<std::string> kIdentityKeys = {
    "--operation",     "--broker-session", "--target-digest", "--target-generation",
    "--profile-digest", "--manifest-digest", "--expected-uid", "--expected-gid",
    "--expected-asid", "--expected-rdev",  "--expected-bytes", "--logical-sector"};
const std::vector<std::string> kMachineKeys = {"--kernel", "--initrd", "--mode"};
const std::vector<std::string> kShareKeys = {"--payload-share", "--control-share"};
const std::vector<std::string> kTestKeysWithoutPhase = {"--test-socket", "--test-nonce", "--test-delay-ms",
                                                        "--test-forbid-dev", "--test-forbid-ino"};

std::set<std::string> keySet(std::initializer_list<const std::vector<std::string>*> groups,
                             std::initializer_list<const char*> more = {}) {
  std::set<std::string> keys;
  for (const auto* group : groups) keys.insert(group->begin(), group->end());
  for (const char* key : more) keys.insert(key);
  return keys;
}

// Decimal digits with an optional leading "+", within the unsigned range of T.
template <typename T>
std::optional<T> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
T requiredDecimal(const std::map<std::string, std::string>& pairs, const char* key, bool zeroAllowed) {
  const std::optional<T> value = decimal<T>(pairs.at(key));
  if (!value || (!zeroAllowed && *value == 0)) refuse();
  return *value;
}

template <typename T>
std::optional<T> lenientDecimal(const std::map<std::string, std::string>& pairs, const char* key) {
  const auto found = pairs.find(key);
  if (found == pairs.end()) return std::nullopt;
  return decimal<T>(found->second);
}

std::optional<std::string> optionalText(const std::map<std::string, std::string>& pairs, const char* key) {
  const auto found = pairs.find(key);
  if (found == pairs.end()) return std::nullopt;
  return found->second;
}

// The canonical 36-character form, either letter case.
std::optional<Uuid> uuidText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  return Uuid::parse(text);
}

}  // namespace

const char* name(CarrierErrorCode code) {
  switch (code) {
    case CarrierErrorCode::arguments: return "arguments";
    case CarrierErrorCode::root: return "root";
    case CarrierErrorCode::session: return "session";
    case CarrierErrorCode::signature: return "signature";
    case CarrierErrorCode::rendezvous: return "rendezvous";
    case CarrierErrorCode::fd: return "fd";
    case CarrierErrorCode::vm: return "vm";
    case CarrierErrorCode::timeout: return "timeout";
  }
  return "arguments";
}

bool hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CarrierOptions CarrierOptions::parse(const std::vector<std::string>& arguments, const CarrierBuild& build) {
  if (arguments.size() < 2) refuse();
  const std::string& kind = arguments[1];
  CarrierOptions options;
  options.appendPhysical = kind == "--append-captured-vz";
  options.testVZ = kind == "--test-only-file-backed-vz" || options.appendPhysical;
  options.testOnly = kind == "--test-only-regular-file" || options.testVZ;
  const bool carrierKind = kind == "--v2-carrier";
  if ((!options.testOnly && !carrierKind) || arguments.size() % 2 != 0) refuse();

  std::map<std::string, std::string> pairs;
  for (std::size_t index = 2; index < arguments.size(); index += 2) {
    const std::string& key = arguments[index];
    const std::string& value = arguments[index + 1];
    if (!key.starts_with("--") || pairs.contains(key) || value.empty()) refuse();
    pairs.emplace(key, value);
  }

  std::set<std::string> given;
  for (const auto& [key, value] : pairs) given.insert(key);
  std::set<std::string> required;
  if (carrierKind) {
    required = keySet({&kIdentityKeys, &kMachineKeys}, {"--s4-slot"});
  } else {
    given.erase("--test-phase");
    given.erase("--test-selected-roots");
    if (kind == "--test-only-regular-file") {
      required = keySet({&kIdentityKeys, &kTestKeysWithoutPhase});
    } else {
      required = keySet({&kIdentityKeys, &kMachineKeys, &kShareKeys, &kTestKeysWithoutPhase}, {"--test-image-path"});
    }
  }
  if (given != required) refuse();

  const std::optional<Uuid> operation = uuidText(pairs.at("--operation"));
  const std::optional<Uuid> session = uuidText(pairs.at("--broker-session"));
  if (!operation || !session) refuse();
  options.binding.operationUUID = *operation;
  options.binding.brokerSessionUUID = *session;

  options.expectedUID = requiredDecimal<std::uint32_t>(pairs, "--expected-uid", false);
  options.expectedGID = requiredDecimal<std::uint32_t>(pairs, "--expected-gid", true);
  options.expectedASID = requiredDecimal<std::uint32_t>(pairs, "--expected-asid", false);
  options.expectedRdev = requiredDecimal<std::uint64_t>(pairs, "--expected-rdev", true);
  options.expectedBytes = requiredDecimal<std::uint64_t>(pairs, "--expected-bytes", false);
  options.logicalSector = requiredDecimal<std::uint32_t>(pairs, "--logical-sector", false);

  options.binding.targetDigest = pairs.at("--target-digest");
  options.binding.targetGeneration = pairs.at("--target-generation");
  options.binding.profileDigest = pairs.at("--profile-digest");
  options.binding.manifestDigest = pairs.at("--manifest-digest");
  for (const std::string* digest :
       {&options.binding.targetDigest, &options.binding.targetGeneration, &options.binding.profileDigest,
        &options.binding.manifestDigest}) {
    if (!hex64(*digest)) refuse();
  }

  if (kind != "--test-only-regular-file") {
    const std::string& mode = pairs.at("--mode");
    if (mode != "write" && mode != "verify") refuse();
    if (options.expectedBytes < 2147483648ull || options.logicalSector != 512) refuse();
    if (pairs.at("--kernel") == pairs.at("--initrd")) refuse();
    if (options.testVZ && pairs.at("--payload-share") == pairs.at("--control-share")) refuse();
  }

  if (build.verifierOnly) {
    const auto mode = pairs.find("--mode");
    if (mode == pairs.end() || mode->second != "verify") refuse();
  }

  if (carrierKind) S4EndpointScope::fromArguments(pairs);

  options.testSocket = optionalText(pairs, "--test-socket");
  if (const auto nonce = optionalText(pairs, "--test-nonce")) options.testNonce = uuidText(*nonce);
  options.testDelayMS = lenientDecimal<std::uint32_t>(pairs, "--test-delay-ms");
  options.testForbiddenDev = lenientDecimal<std::uint64_t>(pairs, "--test-forbid-dev");
  options.testForbiddenIno = lenientDecimal<std::uint64_t>(pairs, "--test-forbid-ino");
  options.testImagePath = optionalText(pairs, "--test-image-path");
  if (const auto roots = optionalText(pairs, "--test-selected-roots")) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = roots->find(',', start);
      pieces.push_back(roots->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    options.testSelectedRoots = std::move(pieces);
  }
  options.kernel = optionalText(pairs, "--kernel");
  options.initrd = optionalText(pairs, "--initrd");
  options.payloadShare = optionalText(pairs, "--payload-share");
  options.controlShare = optionalText(pairs, "--control-share");
  options.mode = optionalText(pairs, "--mode");
  if (!options.mode) options.mode = optionalText(pairs, "--test-phase");

  if (options.testOnly) {
    if (!options.testNonce || !options.testSocket || !options.testDelayMS || *options.testDelayMS > 10000 ||
        !options.testForbiddenDev || !options.testForbiddenIno) {
      refuse();
    }
    if (options.mode && *options.mode != "write" && *options.mode != "verify") refuse();
  }
  if (kind == "--test-only-file-backed-vz" && !options.testImagePath) refuse();
  if (options.testSelectedRoots && !options.testVZ) refuse();
  return options;
}

std::string CarrierOptions::targetSerial() const { return operationTargetSerial(binding.operationUUID.lowercase()); }

void CarrierOptions::checkProcessIdentity() const {
  const uid_t realUser = ::getuid();
  const uid_t effectiveUser = ::geteuid();
  if (realUser == 0 || effectiveUser == 0) throw CarrierError(CarrierErrorCode::root);
  const std::optional<std::uint32_t> session = auditSession(::getpid());
  if (realUser != expectedUID || effectiveUser != expectedUID || ::getgid() != expectedGID ||
      ::getegid() != expectedGID || !session || *session != expectedASID) {
    throw CarrierError(CarrierErrorCode::session);
  }
  if (testOnly && testForbiddenDev && testForbiddenIno) {
    for (int fd = 3; fd <= 1023; ++fd) {
      struct stat status {};
      if (::fstat(fd, &status) != 0) continue;
      if (static_cast<std::uint64_t>(status.st_dev) == *testForbiddenDev &&
          static_cast<std::uint64_t>(status.st_ino) == *testForbiddenIno) {
        throw CarrierError(CarrierErrorCode::fd);
      }
    }
  }
}

void copyBindingText(std::string_view text, char* field, std::size_t width) {
  if (text.size() + 1 > width) refuse();
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
}

v2_user_carrier_fd_binding CarrierOptions::fdBinding(const Uuid& nonce) const {
  v2_user_carrier_fd_binding record{};
  record.role = verifying() ? V2_USER_FD_ROLE_VERIFIER : V2_USER_FD_ROLE_BORROWER;
  copyBindingText(binding.operationUUID.lowercase(), record.operation_uuid, sizeof record.operation_uuid);
  copyBindingText(binding.targetDigest, record.target_digest, sizeof record.target_digest);
  copyBindingText(binding.targetGeneration, record.generation_digest, sizeof record.generation_digest);
  copyBindingText(binding.profileDigest, record.profile_digest, sizeof record.profile_digest);
  copyBindingText(binding.manifestDigest, record.manifest_digest, sizeof record.manifest_digest);
  copyBindingText(nonce.lowercase(), record.nonce, sizeof record.nonce);
  record.expected_rdev = expectedRdev;
  record.expected_bytes = expectedBytes;
  record.logical_sector_bytes = logicalSector;
  record.access = verifying() ? V2_USER_FD_ACCESS_READ_ONLY : V2_USER_FD_ACCESS_READ_WRITE;
  return record;
}

}  // namespace morve
