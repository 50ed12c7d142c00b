// The carrier program's command line, its one error type, and the two checks
// that tie a carrier process to the one operation it was started for: its
// process identity and the 368-byte binding record the lent descriptor must
// arrive with.
//
// Command line (program path first, then a kind, then "--key value" pairs,
// each key exactly once):
//
//   Falvane|Drisk --v2-carrier
//       --operation <uuid> --broker-session <uuid>
//       --target-digest <hex64> --target-generation <hex64>
//       --profile-digest <hex64> --manifest-digest <hex64>
//       --expected-uid <uid, not 0> --expected-gid <gid>
//       --expected-asid <audit session, not 0>
//       --expected-rdev <dev_t of the target disk> --expected-bytes <size, >= 2^31>
//       --logical-sector 512
//       --kernel <path> --initrd <path> --mode write|verify --s4-slot <0..3>
//
//   Falvane --v2-peer-probe <the same pairs; the mode "verify", placeholder
//       kernel and initrd paths: no machine is started>
//       prints "V2_SIGNED_CARRIER_PEER_PROBE_PASS operation=<uuid> physical=false"
//
//   Falvane|Drisk --append-captured-vz <the identity pairs, --kernel,
//       --initrd, --mode, --payload-share <dir>, --control-share <dir>,
//       --test-socket <"/tmp/v2-user-carrier-..." socket of the phase>,
//       --test-nonce <uuid>, --test-delay-ms <0..10000>,
//       --test-forbid-dev <n>, --test-forbid-ino <n>>
//
//   Falvane --v2-readonly-probe <sdX> --no-interaction|--interactive-authorization
//       (see read_only_probe.h)
//
// Drisk (the verifier build) accepts only "--mode verify". Exit statuses:
// 0 success, 74 the machine did not start, 75 the guest stopped after a
// failure, 76 the machine stopped with an error, 77 the target could not be
// closed or the terminal line not written, 78 the run loop returned, 79 a
// refusal ("V2_USER_CARRIER_FAILED <case>" on standard error), 80 the owner
// (broker) went away, 81 a read-only cancel whose stop failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/descriptor_passing.h"
#include "core/protocol/carrier_operation_binding.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class CarrierErrorCode { arguments, root, session, signature, rendezvous, fd, vm, timeout };
const char* name(CarrierErrorCode code);
using CarrierError = FamilyError<CarrierErrorCode>;

// Which of the two builds of the carrier program is running.
struct CarrierBuild {
  std::string_view identifier;  // "Falvane" or "Drisk"
  bool verifierOnly = false;    // Drisk: the mode must be "verify"
};
inline constexpr CarrierBuild kWriterBuild{"Falvane", false};
inline constexpr CarrierBuild kVerifierBuild{"Drisk", true};

struct CarrierOptions {
  bool testOnly = false;
  bool testVZ = false;
  bool appendPhysical = false;
  // --operation, --broker-session, --target-digest, --target-generation,
  // --profile-digest and --manifest-digest: the operation it serves.
  V2CarrierOperationBinding binding;
  std::uint32_t expectedUID = 0;
  std::uint32_t expectedGID = 0;
  std::uint32_t expectedASID = 0;
  std::uint64_t expectedRdev = 0;
  std::uint64_t expectedBytes = 0;
  std::uint32_t logicalSector = 0;
  std::optional<std::string> testSocket;
  std::optional<Uuid> testNonce;
  std::optional<std::uint32_t> testDelayMS;
  std::optional<std::uint64_t> testForbiddenDev;
  std::optional<std::uint64_t> testForbiddenIno;
  std::optional<std::string> testImagePath;
  std::optional<std::vector<std::string>> testSelectedRoots;
  std::optional<std::string> kernel;
  std::optional<std::string> initrd;
  std::optional<std::string> payloadShare;
  std::optional<std::string> controlShare;
  std::optional<std::string> mode;

  // Parses the whole command line (program path first). Throws CarrierError
  // arguments for every malformed command line; for "--v2-carrier" the slot
  // error of S4EndpointScope::fromArguments after every other check passed,
  // and on success sets the process's slot.
  static CarrierOptions parse(const std::vector<std::string>& arguments, const CarrierBuild& build);

  // "ALPHA_" and the first 12 hexadecimal digits of the operation, lower case.
  std::string targetSerial() const;
  bool verifying() const { return mode && *mode == "verify"; }

  // Throws root, session or fd (see the header comment of the .cpp).
  void checkProcessIdentity() const;

  // The record the lent target must arrive with. A verifier (and every
  // read-only phase) is lent a read-only descriptor: role 2, access 2;
  // otherwise role 1, access 1 (read-write). Throws arguments for a text too
  // long for its field.
  v2_user_carrier_fd_binding fdBinding(const Uuid& nonce) const;
};

// 64 characters, each 0-9 or a-f.
bool hex64(std::string_view text);

// Writes `text` and its NUL into a zeroed field of `width` bytes; throws
// CarrierError arguments when it does not fit.
void copyBindingText(std::string_view text, char* field, std::size_t width);

}  // namespace morve
