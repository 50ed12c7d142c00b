#include "runtime-client/physical_alpha_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>

#include "core/model/broker_error.h"
#include "core/native/authorized_open.h"
#include "core/native/native.h"
#include "core/target/target_token.h"
#include "platform/authz_service.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "runtime-client/control_framing.h"
#include "runtime-client/physical_runs.h"
#include "runtime-client/unavailable.h"

namespace morve::V2SignedPhysicalAlphaController {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalid() { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); }

constexpr std::size_t kMaxChildren = 16;
constexpr std::uint64_t kSmallestTarget = 2'147'483'648ULL;
constexpr std::size_t kDigestReadBytes = 1024 * 1024;

// A member missing or of another type makes the request invalid.
JsonFields requestFields(const Json& value) {
  return JsonFields(value, [](std::string_view) { invalid(); });
}

std::string string(const Json& configuration, std::string_view key) {
  const std::string& text = requestFields(configuration).text(key);
  if (text.empty()) invalid();
  return text;
}

const Json& identity(const Json& configuration) {
  const Json& target = requestFields(configuration).member("target_identity");
  if (!target.is_object()) invalid();
  return target;
}

// The whole disk the target identity names.
std::string wholeDiskOf(const Json& target) {
  std::optional<std::string> wholeDisk = V2TargetIdentityV2::wholeDiskOf(target);
  if (!wholeDisk) invalid();
  return std::move(*wholeDisk);
}

bool isWholeDisk(const std::string& name) { return v2_phaseb_is_whole_disk_name(name.c_str(), name.size()); }

// The partition names of the identity's children: every child an object
// with a text "bsd" naming a distinct partition of `wholeDisk`; at most 16.
std::vector<std::string> partitionNames(const Json& target, const std::string& wholeDisk) {
  const auto children = target.find("children");
  if (children == target.end() || !children->is_array() || children->size() > kMaxChildren) invalid();
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const Json& child : *children) {
    if (!child.is_object()) invalid();
    const std::string name = requestFields(child).text("bsd");
    const bool ofThisDisk = name.size() > wholeDisk.size() && name.compare(0, wholeDisk.size(), wholeDisk) == 0 &&
                            name.find_first_not_of("0123456789", wholeDisk.size()) == std::string::npos &&
                            v2_phaseb_is_partition_name(name.c_str(), name.size());
    if (!ofThisDisk || !seen.insert(name).second) invalid();
    names.push_back(name);
  }
  return names;
}

}  // namespace

void confirmHumanReady(const Json& configuration, const Uuid& operation) {
  if (string(configuration, "operation_uuid") != operation.lowercase()) invalid();
  const Json& target = identity(configuration);
  const JsonFields targetFields = requestFields(target);
  const std::string serial = targetFields.text("serialSHA256");
  if (serial.size() != 64) invalid();
  const std::uint64_t bytes = targetFields.unsignedInteger("exactBytes");
  if (bytes < kSmallestTarget) invalid();
  const std::string model = targetFields.text("usbModel");
  const std::string wholeDisk = wholeDiskOf(target);
  if (string(configuration, "target_bsd_locator") != wholeDisk) invalid();
  std::cout << "HUMAN_READY target=" << model << " locator=" << wholeDisk << " bytes=" << bytes
            << " serial_sha256=" << serial << " operation=" << operation.lowercase() << '\n'
            << std::flush;
}

std::vector<std::string> exactRights(const Json& configuration) {
  const std::string locator = string(configuration, "target_bsd_locator");
  if (!isWholeDisk(locator)) invalid();
  const Json& target = identity(configuration);
  if (wholeDiskOf(target) != locator) invalid();
  const std::vector<std::string> partitions = partitionNames(target, locator);
  const std::string raw = "/dev/" + locator;
  std::vector<std::string> rights{readOnlyRight(raw), readOnlyRight("/dev/" + locator)};
  for (const std::string& name : partitions) {
    rights.push_back(readOnlyRight("/dev/" + name));
    rights.push_back(readOnlyRight("/dev/" + name));
  }
  rights.push_back(readWriteRight(raw));
  return withoutDuplicateRights(rights);
}

AuthorizationLease exactAuthorizationForm(const Json& configuration) {
  const std::vector<std::string> rights = exactRights(configuration);
  AuthorizationGrant grant;
  try {
    grant = AuthorizationClient().requestForm(rights);
  } catch (const std::exception& error) {
    unavailable(std::string("authorization form: ") + error.what());
  }
  if (grant.verdict == AuthorizationVerdict::cancelled) throw V2SignedAuthorizationCancelled();
  if (grant.verdict != AuthorizationVerdict::granted) {
    unavailable(std::string("authorization form: ") + name(grant.verdict));
  }
  AuthorizationLease lease(grant.form);
  std::memset(grant.form.data(), 0, grant.form.size());
  return lease;
}

UniqueFd sessionPhysicalFD(const Json& configuration, const AuthorizationLease& authorization,
                           std::string_view mode) {
  if (mode != "write" && mode != "verify") invalid();
  const Json& target = identity(configuration);
  const JsonFields targetFields = requestFields(target);
  const std::string wholeDisk = wholeDiskOf(target);
  if (!jsonTextIs(configuration, "target_bsd_locator", wholeDisk)) invalid();
  if (!isWholeDisk(wholeDisk)) invalid();
  const std::uint64_t rdev = targetFields.unsignedInteger("rawRdev");
  const std::uint64_t bytes = targetFields.unsignedInteger("exactBytes");
  const std::uint64_t sector = targetFields.unsignedInteger("logicalSectorBytes");
  if (sector != 512) invalid();
  partitionNames(target, wholeDisk);
  AuthorizationExternalForm form{};
  static_assert(sizeof form.bytes == kAuthorizationFormBytes);
  std::memcpy(form.bytes, authorization.externalForm().data(), sizeof form.bytes);
  const std::string raw = "/dev/" + wholeDisk;
  std::int32_t fd = -1;
  const std::int32_t result = v2_phaseb_session_open(&form, raw.c_str(), mode == "verify" ? 1 : 0, rdev, bytes,
                                                     static_cast<std::uint32_t>(sector), &fd);
  std::memset(form.bytes, 0, sizeof form.bytes);
  if (result != V2_PHASEB_AUTHOPEN_OK || fd < 0) {
    if (fd >= 0) ::close(fd);
    unavailable("session open of " + raw + " (" + std::string(mode) + "): result " + std::to_string(result));
  }
  return UniqueFd(fd);
}

std::string fileDigest(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) throw std::system_error(errno, std::generic_category(), "lstat " + path);
  const fs::path absolute = fs::absolute(path);
  if (!absolute.is_absolute() || !S_ISREG(link.st_mode)) invalid();
  std::error_code error;
  const std::string resolved = fs::canonical(absolute, error).string();
  if (error) throw std::system_error(error, "resolve " + path);
  for (const std::string& root : volumeRoots()) {
    if (resolved == root || resolved.rfind(root + "/", 0) == 0) invalid();
  }
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  // The file hashed is the file looked at.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != link.st_dev || opened.st_ino != link.st_ino) invalid();
  Sha256 hash;
  std::vector<std::uint8_t> buffer(kDigestReadBytes);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path);
    }
    if (got == 0) break;
    hash.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hash.finishHex();
}

V2UserCarrierLaunchTicket carrierTicket(const Json& configuration, const Uuid& operation, const Uuid& session,
                                        std::string_view mode) {
  if (mode != "write" && mode != "verify") invalid();
  const Json& target = identity(configuration);
  const JsonFields targetFields = requestFields(target);
  const std::uint64_t rdev = targetFields.unsignedInteger("rawRdev");
  const std::uint64_t bytes = targetFields.unsignedInteger("exactBytes");
  const std::uint64_t sector = targetFields.unsignedInteger("logicalSectorBytes");
  if (sector != 512) invalid();
  const auto runtimeText = [&](std::string_view key) {
    const auto found = configuration.find(key);
    if (found == configuration.end() || !found->is_string()) invalid();
    return found->get<std::string>();
  };
  const std::string kernel = runtimeText("runtime_kernel");
  const std::string writeInitrd = runtimeText("runtime_write_initrd");
  const std::string verifyInitrd = runtimeText("runtime_verify_initrd");
  const std::string kernelDigest = runtimeText("runtime_kernel_sha256");
  const std::string writeDigest = runtimeText("runtime_write_initrd_sha256");
  const std::string verifyDigest = runtimeText("runtime_verify_initrd_sha256");
  if (writeInitrd == verifyInitrd) invalid();
  if (fileDigest(kernel) != kernelDigest) invalid();
  if (fileDigest(writeInitrd) != writeDigest) invalid();
  if (fileDigest(verifyInitrd) != verifyDigest) invalid();
  std::uint32_t auditSession = 0;
  if (v2_user_carrier_audit_session(&auditSession) != 1 || auditSession == 0) {
    throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  }
  return V2UserCarrierLaunchTicket{
      .binding = {.operationUUID = operation,
                  .brokerSessionUUID = session,
                  .targetDigest = string(configuration, "target_token_digest"),
                  .targetGeneration = string(configuration, "target_generation"),
                  .profileDigest = string(configuration, "profile_digest"),
                  .manifestDigest = string(configuration, "manifest_digest")},
      .requestingUID = static_cast<std::uint32_t>(::getuid()),
      .requestingGID = static_cast<std::uint32_t>(::getgid()),
      .requestingAuditSession = auditSession,
      .expectedRdev = rdev,
      .exactBytes = bytes,
      .logicalSector = static_cast<std::uint32_t>(sector),
      .kernel = kernel,
      .initrd = mode == "write" ? writeInitrd : verifyInitrd,
      .mode = std::string(mode),
  };
}

void waitForChild(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  if (child.pid() <= 1) invalid();
  // The child's pidfd wakes the wait the moment the carrier ends.
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  const std::optional<ExitStatus> status = child.status() ? child.status() : child.waitFor(remaining);
  if (!status) unavailable("carrier pid " + std::to_string(child.pid()) + ": still running at its time limit");
  // The wait status word as the kernel would have given it.
  const int raw = status->kind == ExitStatus::Kind::exited ? (status->value & 0xff) << 8 : status->value & 0x7f;
  std::cerr << "V2_CARRIER_WAIT pid=" << child.pid() << " observed=" << child.pid() << " raw_status=" << raw
            << " exit=" << ((raw >> 8) & 0xff) << '\n'
            << std::flush;
  if (!status->succeeded()) unavailable("carrier pid " + std::to_string(child.pid()) + ": " + describe(*status));
}

}  // namespace morve::V2SignedPhysicalAlphaController
