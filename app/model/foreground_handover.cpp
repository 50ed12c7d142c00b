/*
 * Lets a helper process come to the foreground once it has been shown to be the expected one.
 * yieldFromGUI checks that the application is active, has verifyActivationHelper compare the
 * process with the requester record, its executable and its code identity, and then asks the
 * desktop to activate it. grantAppendActivation is a separate route: it recognises an append
 * client by its command line and configuration and leaves a grant file beside that configuration.
 * The checks read live process state, so their order matters.
 */
#include "app/model/foreground_handover.h"

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "app/model/operation_projection.h"
#include "core/protocol/append_agreement.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::app {
namespace {

[[noreturn]] void refuse() { throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING"); }

// Unlike a purely textual form, this needs the path to exist; a vanished process or a missing
// helper gives none.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

constexpr std::size_t kCommandLineBytes = 65536;
constexpr std::size_t kConfigurationBytes = 1 << 20;

// The process's arguments, as the kernel keeps them.
std::vector<std::string> commandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text;
  // The spare byte reveals a command line over the limit, which is then refused whole instead of
  // being cut in the middle of an argument.
  text.resize(kCommandLineBytes + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  std::vector<std::string> arguments;
  if (text.empty() || text.size() > kCommandLineBytes || text.back() != '\0') return arguments;
  for (std::size_t at = 0; at < text.size();) {
    // The final NUL required above means that find always succeeds. "a\0--x\0" gives "a" and
    // "--x", and an empty argument is kept, so the count stays true.
    const std::size_t end = text.find('\0', at);
    arguments.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

// The configuration's request identifier, read from a regular file of this
// user opened without following a link.
std::optional<std::string> configurationRequest(const std::filesystem::path& configuration) {
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO without a writer.
  const UniqueFd fd(::open(configuration.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::getuid()) return std::nullopt;
  try {
    const Bytes bytes = readWholeFile(fd.get(), kConfigurationBytes);
    const std::optional<Json> document = parseJsonStrict(toText(bytes));
    if (!document || !document->is_object()) return std::nullopt;
    const auto request = document->find("gui_activation");
    if (request == document->end() || !request->is_object()) return std::nullopt;
    const auto id = request->find("requestId");
    if (id == request->end() || !id->is_string() || !Uuid::parse(id->get<std::string>())) return std::nullopt;
    return id->get<std::string>();
  } catch (const std::exception&) {
    // Read errors count as no request, so the caller has one refusal to handle.
    return std::nullopt;
  }
}

}  // namespace

// Expects exactly the program, "--append-single" and an absolute configuration path. The grant is
// written only if the configuration names the same request as the caller, and it carries the pid,
// so it is made out to this process. False means that nothing was granted.
bool grantAppendActivation(pid_t pid, const std::string& requestId) {
  const std::vector<std::string> arguments = commandLine(pid);
  if (arguments.size() != 3 || arguments[1] != "--append-single") return false;
  const std::filesystem::path configuration(arguments[2]);
  if (!configuration.is_absolute() || !configuration.has_filename()) return false;
  const std::optional<std::string> request = configurationRequest(configuration);
  if (!request || *request != requestId) return false;
  const std::string grant = AppendAgreement::grantText(*request, pid);
  try {
    // Published whole: the client reads the file while it waits.
    publishFile(configuration.parent_path() / AppendAgreement::grantFileName, asBytes(grant), IfExists::replace, {.mode = 0600});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

ActivationHelper activationHelper(ActivationRole role) {
  // The identifier the product signs Marnock with; the daemon's check of
  // Marnock's initrd validation names it the same.
  if (role == ActivationRole::morv) return {"Contents/Helpers/Marnock", "Marnock"};
  return {"Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath", "com.brindlemoss.qel-dcp-morve.roro.Runtime"};
}

// A pid can be reused after its process ends, so the start time must match to the microsecond too.
// Both the real and the effective user must be ours, and a process that can no longer be read
// counts as no match.
bool matchesLiveProcess(const CanonicalActivationRequester& requester) {
  try {
    const ProcessUsers users = processUsers(requester.pid);
    const ProcessStartTime started = processStartTime(requester.pid);
    return users.realUid == ::getuid() && users.effectiveUid == ::getuid() &&
           started == ProcessStartTime{requester.startSeconds, requester.startMicroseconds};
  } catch (const std::exception&) {
    return false;
  }
}

void verifyActivationHelper(const CanonicalActivationRequester& requester, const std::string& bundle,
                            ActivationRole role, const VerifiedCodeManifest& manifest) {
  if (!matchesLiveProcess(requester)) refuse();
  const ActivationHelper helper = activationHelper(role);
  try {
    // Pinned before its executable and identity are examined, so that the later checks refer to
    // this process and not to a successor with the same pid.
    const PinnedProcess process = PinnedProcess::pin(requester.pid);
    const auto running = resolved("/proc/" + std::to_string(requester.pid) + "/exe");
    const auto expected = resolved(std::filesystem::path(bundle) / helper.executable);
    // Both sides are fully resolved, so a bundle reached through a link still compares equal to
    // the path the kernel reports.
    if (!running || !expected || *running != *expected) refuse();
    requireLiveCodeIdentity(process, *expected, manifest,
                            {std::string(helper.identifier), std::string(kTeamIdentifier)});
    // Asked after the identity check, because a process that ended meanwhile would leave that
    // result without a subject.
    process.requireRunning();
  } catch (const BindingRefusal&) {
    // Passes the refusals thrown inside the block on as they are; the handler below turns any
    // other standard exception into the same refusal.
    throw;
  } catch (const std::exception&) {
    refuse();
  }
  // Repeats the first test so that a change of user or a reused pid during the checks is still
  // noticed.
  if (!matchesLiveProcess(requester)) refuse();
}

void yieldFromGUI(const CanonicalActivationRequester& requester, const std::string& bundle, ActivationRole role,
                  const VerifiedCodeManifest& manifest, const ForegroundDesktop& desktop) {
  // The foreground can only be given away by the application that holds it, so this comes before
  // the costlier checks. A missing callback refuses too.
  if (!desktop.applicationActive || !desktop.applicationActive()) refuse();
  verifyActivationHelper(requester, bundle, role, manifest);
  // Must directly follow the verification, to keep the time between check and activation short.
  // Its own code separates a desktop that declined from a helper that failed the checks.
  if (!desktop.activate || !desktop.activate(requester.pid)) {
    throw BindingRefusal("AUTHORIZATION_ACTIVATION_DENIED");
  }
}

}  // namespace morve::app
