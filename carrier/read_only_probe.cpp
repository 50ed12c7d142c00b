// The probe holds, in order: the user's authorization form, the broker
// connection, the broker's claim of the disk and the read-only descriptor.
// Whatever way the run ends after the claim, the descriptor is closed and,
// unless the broker already answered a finish, it is sent the abandon
// record so that it gives the disk back; then the connection goes, then the
// form.
#include "carrier/read_only_probe.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "carrier/carrier_rendezvous.h"
#include "carrier/probe_vm.h"
#include "core/native/native.h"
#include "core/protocol/carrier_xpc_records.h"
#include "core/scope/handoff_log.h"
#include "core/target/target_token.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/paths.h"

namespace morve {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(ProbeErrorCode code) { throw ProbeError(code); }

void writeError(std::string_view line) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

v2_phaseb_target_observation observe(const std::string& disk) {
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target(disk.c_str(), &observation) != V2_PHASEB_OK) fail(ProbeErrorCode::identity);
  return observation;
}

// Used by run() after the authorization and again after the descriptor is closed, the two points
// where the name may have come to mean another disk.
void requireSameDisk(const v2_phaseb_target_observation& first, const std::string& disk) {
  const v2_phaseb_target_observation again = observe(disk);
  if (v2_phaseb_compare_target(&first, &again) != V2_PHASEB_OK) fail(ProbeErrorCode::identity);
}


// One exchange with the broker's carrier service; `begin` chooses the method.
Json call(CarrierBrokerLink& broker, bool begin, const Json& request) {
  try {
    // Beginning may take 100 seconds and finishing 35, so a run that is being given up can wait
    // that long in ~Held.
    return broker.call(begin ? V2AlphaCarrierRendezvousXPC::beginReadOnlyProbe
                             : V2AlphaCarrierRendezvousXPC::finishReadOnlyProbe,
                       request, {}, begin ? std::chrono::milliseconds(100s) : std::chrono::milliseconds(35s));
  } catch (const CarrierError&) {
    // Every CarrierError ends up as timeout, whatever its cause; other exceptions pass through.
    fail(ProbeErrorCode::timeout);
  }
}

// Builds the record for both endings: the real result in run() and the abandon record in ~Held.
Json finishRequest(const Uuid& operation, const std::string& nonce, Bytes transcript, std::string before,
                   std::string after) {
  return V2ReadOnlyProbeFinishRequest{.operationUUID = operation.lowercase(),
                                      .probeNonce = nonce,
                                      .transcript = std::move(transcript),
                                      .beforeSamples = std::move(before),
                                      .afterSamples = std::move(after)}
      .record();
}

// What the run holds, given back in order on every way out.
struct Held {
  // Filled only after a granted verdict, so a refused run has no form to destroy.
  std::optional<AuthorizationForm> form;
  std::unique_ptr<CarrierBrokerLink> broker;
  // Set once the broker's answer has passed every check. It implies that `broker`, `operation` and
  // `nonce` are filled, which the destructor relies on.
  bool claimed = false;
  // Means that the broker answered the finish, not that it accepted the result.
  bool finished = false;
  Uuid operation;
  std::string nonce;
  UniqueFd disk;

  // The order is written out here because the members' own destruction order would not give it.
  // Each step that can throw catches everything: an exception leaving a destructor ends the
  // process, and the later steps would be lost.
  ~Held() {
    if (claimed) {
      // The descriptor must be closed before the broker hears of the end, as the broker may then
      // give the disk back. After a normal run it is already empty and this does nothing.
      disk.reset();
      if (!finished) {
        // The broker then ends the claim when this connection goes.
        try {
          // Carries the real operation and nonce, so the broker can match it to the claim, but an
          // empty transcript and 64 zeros in place of each digest.
          call(*broker, false, finishRequest(operation, nonce, {}, std::string(64, '0'), std::string(64, '0')));
        } catch (const std::exception& error) {
          h8Note("PROBE_FINISH_UNSENT", "operation=" + operation.lowercase() + " error=" + error.what());
        } catch (...) {
          h8Note("PROBE_FINISH_UNSENT", "operation=" + operation.lowercase());
        }
      }
    }
    // Only now, because the exchange above still needs the connection.
    if (broker) broker->invalidate();
    if (form) {
      try {
        AuthorizationClient().destroyForm(*form);
      } catch (const std::exception& error) {
        h8Note("PROBE_FORM_NOT_DESTROYED", "error=" + std::string(error.what()));
      } catch (...) {
        h8Note("PROBE_FORM_NOT_DESTROYED");
      }
    }
  }
};

}  // namespace

namespace V2ProductProbeCarrier {

// Finds a resource relative to the running executable and returns its path only if its contents
// have the expected hash.
std::string resource(std::string_view name, std::string_view expectedSHA) {
  std::string executable;
  try {
    executable = currentExecutablePath();
  } catch (const std::exception&) {
    fail(ProbeErrorCode::arguments);
  }
  char resolved[PATH_MAX];
  // Resolves links first, so a carrier started through a link still finds the folder it really
  // lies in.
  if (::realpath(executable.c_str(), resolved) == nullptr) fail(ProbeErrorCode::arguments);
  std::string contents = resolved;
  for (int level = 0; level < 3; ++level) {
    const std::size_t slash = contents.find_last_of('/');
    // Each round drops one path component: /a/b/c/d becomes /a, and the resource is looked for in
    // /a/Resources. /a/b/c is refused, because the third round would leave nothing before the
    // slash.
    if (slash == std::string::npos || slash == 0) fail(ProbeErrorCode::arguments);
    contents.resize(slash);
  }
  const std::string path = contents + "/Resources/" + std::string(name);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) throw ProbeError(ProbeErrorCode::fd, "open " + path + ": " + errnoDescription(errno));
  // A missing pin is refused before any hashing, so a build without one cannot run with an
  // unchecked file.
  if (expectedSHA.empty() || sha256OfOpenFile(file.get()) != expectedSHA) fail(ProbeErrorCode::arguments);
  return path;
}

// Takes the form, the connection, the claim and the descriptor in turn and records each in `held`,
// so a throw at any point gives back just what was obtained. The guest runs only between the two
// samples, and the broker is told the result only after the descriptor is closed.
int run(const std::vector<std::string>& arguments) {
  // Four counts the program's name, as in "--v2-readonly-probe sdb --no-interaction". A root user
  // is refused with the same error as a bad command line.
  if (arguments.size() != 4 || arguments[1] != "--v2-readonly-probe" ||
      !v2_phaseb_is_whole_disk_name(arguments[2].c_str(), arguments[2].size()) ||
      (arguments[3] != "--no-interaction" && arguments[3] != "--interactive-authorization") || ::getuid() == 0 ||
      ::geteuid() == 0) {
    fail(ProbeErrorCode::arguments);
  }
  const std::string& disk = arguments[2];
  // Both files are checked before anything is held or asked for, so a damaged installation fails
  // without prompting the user.
  const std::string kernel = resource(kKernelResource, V2ProbeRuntimePins::kernel);
  const std::string initrd = resource(kInitrdResource, V2ProbeRuntimePins::initrd);

  V2ReadOnlyMediaProbe::mark("PRODUCT_SELECTED");
  const v2_phaseb_target_observation first = observe(disk);
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(first);
  // Only an external, non-virtual disk with exactly one child goes further.
  if (!identity.external() || !identity.nonvirtual() || identity.children().size() != 1) {
    fail(ProbeErrorCode::identity);
  }
  // Declared before the machine below, so on a throw the machine is destroyed first and only then
  // is the disk under it closed.
  Held held;
  // Fresh for each run; the token is derived from it and the broker's answer must repeat it, so an
  // answer to another run is not taken for this one.
  held.operation = Uuid::random();
  const std::string token = identity.operationToken(held.operation);
  const std::string generation = identity.generationDigest();
  const std::string devicePath = "/dev/" + disk;

  const std::vector<std::string> rights = {readOnlyRight(devicePath)};
  AuthorizationGrant grant;
  try {
    grant = AuthorizationClient().requestForm(rights, arguments[3] == "--interactive-authorization");
  } catch (const std::exception&) {
    fail(ProbeErrorCode::authorization);
  }
  if (grant.verdict != AuthorizationVerdict::granted) {
    // Said separately from the exception, so whoever started the carrier can tell a missing
    // authorization from other failures.
    writeError("V2_PRODUCT_PROBE_AUTHORIZATION_REQUIRED\n");
    fail(ProbeErrorCode::authorization);
  }
  held.form = grant.form;
  V2ReadOnlyMediaProbe::mark("PRODUCT_READ_ONLY_AUTHORIZATION_GRANTED");
  // The disk may have been exchanged while the user was being asked; checking now avoids claiming
  // the wrong one.
  requireSameDisk(first, disk);
  AuthorizationExternalForm external{};
  std::copy(grant.form.begin(), grant.form.end(), external.bytes);

  held.broker = carrierBrokerConnector()();
  const Json begun = call(*held.broker, true,
                          V2ReadOnlyProbeBeginRequest{.operationUUID = held.operation.lowercase(),
                                                      .wholeDiskLocator = disk,
                                                      .targetToken = token,
                                                      .targetGeneration = generation}
                              .record());
  const std::optional<std::string> nonce = jsonText(begun, "probe_nonce");
  // The broker must repeat the operation and agree on device number, size and sector size, so both
  // sides mean the same disk. The numbers are compared as decimal text: a sector of 512 must
  // arrive as "512".
  if (!jsonFlagIs(begun, "accepted", true) || !jsonFlagIs(begun, "physical_authority", false) ||
      !jsonTextIs(begun, "operation_uuid", held.operation.lowercase()) || !nonce || !Uuid::parse(*nonce) ||
      !jsonTextIs(begun, "expected_rdev", std::to_string(identity.rawRdev())) ||
      !jsonTextIs(begun, "exact_bytes", std::to_string(identity.exactBytes())) ||
      !jsonTextIs(begun, "logical_sector", std::to_string(identity.logicalSectorBytes()))) {
    fail(ProbeErrorCode::identity);
  }
  // Stored before `claimed` is set, since the destructor sends it as soon as that flag is true.
  held.nonce = *nonce;
  V2ReadOnlyMediaProbe::mark("PRODUCT_DA_CLAIMED");
  held.claimed = true;

  int32_t opened = -1;
  // Opened only after the claim, with the values that the broker has just confirmed.
  if (v2_phaseb_session_open(&external, devicePath.c_str(), 1, identity.rawRdev(), identity.exactBytes(),
                             identity.logicalSectorBytes(), &opened) != V2_PHASEB_AUTHOPEN_OK ||
      opened < 0) {
    // `held` does not own this number yet, so a descriptor returned along with an error is closed
    // here.
    if (opened >= 0) ::close(opened);
    fail(ProbeErrorCode::fd);
  }
  held.disk = UniqueFd(opened);
  V2ReadOnlyMediaProbe::mark("PRODUCT_READ_ONLY_FD_OPEN");

  const std::string before = V2ReadOnlyMediaProbe::physicalSampleDigest(held.disk.get(), identity.exactBytes());
  // The machine borrows the descriptor, which is needed again for the second sample.
  ProbeVM machine(held.disk.get(), std::nullopt, kernel, initrd, std::string(kSerialID));
  V2ReadOnlyMediaProbe::mark("PRODUCT_VM_ATTACH_BEGIN");
  machine.start();
  Bytes transcript = machine.wait();
  V2ReadOnlyMediaProbe::mark("PRODUCT_VM_DETACHED");
  const std::string after = V2ReadOnlyMediaProbe::physicalSampleDigest(held.disk.get(), identity.exactBytes());
  // From the claim until the finish is answered, a throw such as this one makes ~Held send the
  // abandon record.
  if (after != before) fail(ProbeErrorCode::identity);

  // release() empties the holder, so ~Held will not close the number again, and the explicit close
  // makes an error visible.
  if (::close(held.disk.release()) != 0) {
    throw ProbeError(ProbeErrorCode::fd, "close " + devicePath + ": " + errnoDescription(errno));
  }
  V2ReadOnlyMediaProbe::mark("PRODUCT_READ_ONLY_FD_CLOSED");
  // Still before the finish: if the name now means another disk, the run is abandoned and no
  // result is sent.
  requireSameDisk(first, disk);

  // The transcript is not parsed on this side; it goes to the broker with both digests, and the
  // answer decides the outcome.
  const Json finished =
      call(*held.broker, false, finishRequest(held.operation, held.nonce, std::move(transcript), before, after));
  // Set before the answer is examined: even a refusal is the broker's last word, and an abandon
  // record must not follow it.
  held.finished = true;
  if (!jsonFlagIs(finished, "accepted", true) || !jsonFlagIs(finished, "physical_authority", false) ||
      !jsonFlagIs(finished, "bounded_samples_unchanged", true)) {
    fail(ProbeErrorCode::transcript);
  }
  std::string verdict;
  try {
    // The broker's whole answer is the output, in canonical form so that equal answers give equal
    // bytes. One that cannot be written that way counts as a bad transcript.
    verdict = canonicalJson(finished, CanonicalForm::targetToken);
  } catch (const std::exception&) {
    fail(ProbeErrorCode::transcript);
  }
  V2ReadOnlyMediaProbe::mark("PRODUCT_DA_CLAIM_RELEASED");
  verdict += "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, verdict.data(), verdict.size());
  return 0;
}

}  // namespace V2ProductProbeCarrier

}  // namespace morve
