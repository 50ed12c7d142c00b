// The inspection holds, from the authorization on: the user's form (given
// back to the broker on every way out), the read-only descriptor (closed on
// every way out) and the probe machine (QEMU killed and reaped on every way
// out); they go in the reverse order.
#include "append-inspector/inspector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>

#include "append-inspector/probe_machine.h"
#include "core/native/native.h"
#include "core/protocol/inspected_drive_record.h"
#include "core/protocol/malformed_document.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/canonical_json.h"
#include "platform/errno_text.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"
#include "platform/write_all.h"

namespace morve::sabrette {

namespace {

[[noreturn]] void fail(ProbeErrorCode code) { throw ProbeError(code); }

// The request file is a few hundred bytes; anything past this is no request.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

void stateLine(std::string_view line) { writeAll(STDOUT_FILENO, std::string(line) + "\n"); }

// Every failure of the request file is the caller's argument: the text says
// which and, for a failed call, its errno.
[[noreturn]] void refuseRequestFile(const std::string& why) { throw ProbeError(ProbeErrorCode::arguments, why); }

std::string readRequestFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) refuseRequestFile("cannot open the request file " + path + ": " + errnoDescription(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    refuseRequestFile("the request file " + path + " is not a regular file");
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuseRequestFile("cannot read the request file " + path + ": " + errnoDescription(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxRequestBytes) refuseRequestFile("the request file " + path + " is too large");
  }
  return text;
}

bool exists(const std::optional<std::string>& path) {
  struct stat status {};
  return path && ::lstat(path->c_str(), &status) == 0;
}

v2_phaseb_target_observation observe(const std::string& wholeDisk) {
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target(wholeDisk.c_str(), &observation) != V2_PHASEB_OK) fail(ProbeErrorCode::identity);
  return observation;
}

void requireSame(const v2_phaseb_target_observation& first, const std::string& wholeDisk) {
  const v2_phaseb_target_observation again = observe(wholeDisk);
  if (v2_phaseb_compare_target(&first, &again) != V2_PHASEB_OK) fail(ProbeErrorCode::identity);
}

std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

}  // namespace

AppendInspectionRequest parseRequest(std::string_view document) {
  // Text that is no JSON fails as the parser says; the parse's own
  // refusals (a member twice, nesting too deep) and a document that is no
  // request are the caller's argument.
  const std::optional<Json> json = parseJsonStrictOrThrow(document);
  ProbeError refusal(ProbeErrorCode::arguments);
  try {
    if (json) return AppendInspectionRequest::readParsed(*json);
    refusal.setDetail("append inspection request: a member twice, or nested too deep");
  } catch (const MalformedDocument& malformed) {
    refusal.setDetail(malformed.what());
  }
  throw refusal;
}

double appendReadBudgetSeconds(std::uint64_t bytes) {
  return std::min(28'800.0, std::max(300.0, static_cast<double>(bytes) / 16'777'216.0 + 300.0));
}

bool holdsPassLine(const Bytes& console) { return consoleHoldsLine(console, kPassLine); }

void checkIdentity(const V2TargetIdentityV2& identity, const AppendInspectionRequest& request) {
  if (!request.serial || identity.serialSHA256() != *request.serial) fail(ProbeErrorCode::identity);
  if (!request.generation || identity.generationDigest() != *request.generation) fail(ProbeErrorCode::identity);
  if (request.capacity != identity.exactBytes() || !identity.external() || !identity.whole() ||
      !identity.nonvirtual() || identity.children().size() != 1) {
    fail(ProbeErrorCode::identity);
  }
}

namespace {

void inspect(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 || ::getuid() == 0) fail(ProbeErrorCode::arguments);
  const AppendInspectionRequest request = parseRequest(readRequestFile(arguments[1]));
  // The token goes onto the guest's kernel command line and becomes its
  // disk's 20-byte serial (isGuestTargetToken).
  if (!isGuestTargetToken(request.token)) fail(ProbeErrorCode::arguments);
  if (exists(request.cancelPath)) fail(ProbeErrorCode::cancelled);

  const v2_phaseb_target_observation first = observe(request.wholeDisk);
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(first);
  checkIdentity(identity, request);
  // Named before anything is read: whoever takes this output as the
  // drive's inspection can tell whose it is.
  stateLine(InspectedDrive{request.wholeDisk, identity.serialSHA256(), identity.generationDigest(), identity.exactBytes()}
                .line());

  const std::string devicePath = "/dev/" + request.wholeDisk;
  HeldAuthorizationForm held;
  stateLine(kBeginLine);
  AuthorizationGrant grant;
  bool asked = true;
  try {
    const std::vector<std::string> rights = {readOnlyRight(devicePath)};
    grant = AuthorizationClient().requestForm(rights, true);
  } catch (const std::exception&) {
    asked = false;
  }
  if (asked && grant.verdict == AuthorizationVerdict::granted) held.hold(grant.form);
  if (exists(request.cancelPath)) fail(ProbeErrorCode::cancelled);
  if (!held.form()) fail(ProbeErrorCode::authorization);
  requireSame(first, request.wholeDisk);

  AuthorizationExternalForm external{};
  std::copy(held.form()->begin(), held.form()->end(), external.bytes);
  int32_t opened = -1;
  if (v2_phaseb_session_open(&external, devicePath.c_str(), 1, identity.rawRdev(), identity.exactBytes(),
                             identity.logicalSectorBytes(), &opened) != V2_PHASEB_AUTHOPEN_OK ||
      opened < 0) {
    if (opened >= 0) ::close(opened);
    fail(ProbeErrorCode::fd);
  }
  const UniqueFd disk(opened);
  stateLine(kOpenedLine);

  ProbeMachine machine(ProbeMachineSettings{.target = disk.get(),
                                            .kernel = absolute(request.kernel),
                                            .initrd = absolute(request.initrd),
                                            .serialID = request.token,
                                            .targetBytes = identity.exactBytes(),
                                            .payload = absolute(request.source),
                                            .control = absolute(request.control),
                                            .deadlineSeconds = appendReadBudgetSeconds(identity.exactBytes()),
                                            .cancelPath = request.cancelPath,
                                            .passThroughFd = STDOUT_FILENO,
                                            .maxConsoleBytes = probeConsoleCapBytes()});
  machine.start();
  const Bytes console = machine.wait();
  if (!holdsPassLine(console)) fail(ProbeErrorCode::transcript);
  requireSame(first, request.wholeDisk);
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  try {
    inspect(arguments);
    return 0;
  } catch (const std::exception& error) {
    writeAll(STDERR_FILENO, std::string(kFailurePrefix) + error.what() + "\n");
  } catch (...) {
    writeAll(STDERR_FILENO, std::string(kFailurePrefix) + "unknown error\n");
  }
  return 1;
}

}  // namespace morve::sabrette
