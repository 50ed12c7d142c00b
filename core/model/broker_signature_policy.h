// The code identity every program of the product must carry, and the checks
// that pin one program to another: the daemon admits only the runtime
// client, the source producer and the carriers built into the same
// application bundle, and they admit only the daemon of their own bundle.
// Built on the signed code manifest (platform/codeid): a requirement names
// an identifier and the team; an exact requirement adds the very file inside
// the bundle, which a live peer must be running and which must match the
// manifest when the requirement is made and again at every check.
//
// Stateless: every function reads the manifest, the verifying key and the
// program files anew. Every failure is V2BrokerError untrustedPeer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/broker_phase.h"
#include "platform/codeid.h"
#include "platform/xpc.h"

namespace morve::V2BrokerSignaturePolicy {

// Where each program lies inside the application bundle.
inline constexpr std::string_view appProgramFolder = "Contents/MacOS/";
inline constexpr std::string_view appProgramName = "Corvath";
inline constexpr std::string_view daemonFolder = "Contents/Library/PrivilegedHelperTools/";
inline constexpr std::string_view helpersFolder = "Contents/Library/Helpers/";

// The carrier roles, as carriers name them.
inline constexpr std::string_view writeRole = "write";
inline constexpr std::string_view verifyRole = "verify";

// The identifier with the product's team.
CodeRequirement requirement(std::string_view identifier);
CodeRequirement appRequirement();
CodeRequirement serviceRequirement();
CodeRequirement carrierRequirement();
CodeRequirement verifierRequirement();
CodeRequirement sourceProducerRequirement();

// The running program's own file, every link resolved.
std::filesystem::path executableURL();

// The application bundle of a program at `executable` (absolute, links
// resolved): four components up ("Contents/Library/Helpers/<program>" or
// "Contents/Library/PrivilegedHelperTools/<program>" removed), which must be
// an ".app" folder.
std::filesystem::path containingAppURL(const std::filesystem::path& executable);
// The same for the running program.
std::filesystem::path containingAppURL();

// Exact requirements: the installed file, checked statically against the
// installed manifest when the requirement is made. A missing, unsigned or
// changed file refuses the requirement itself.
XpcCodeRequirement exactAppRequirement();
XpcCodeRequirement exactAppRequirement(const std::filesystem::path& appURL);
XpcCodeRequirement exactEmbeddedServiceRequirement(const std::filesystem::path& appURL);
// "verify" names the verifier carrier; any other role the writer carrier.
// The forms with `appURL` name the bundle; the others take the running
// program's own.
XpcCodeRequirement exactCarrierRoleRequirement(std::string_view role);
XpcCodeRequirement exactCarrierRoleRequirement(std::string_view role, const std::filesystem::path& appURL);
XpcCodeRequirement exactEmbeddedSourceProducerRequirement();
XpcCodeRequirement exactEmbeddedSourceProducerRequirement(const std::filesystem::path& appURL);

// Both carriers' exact requirements: no carrier is admitted while either
// carrier file is broken.
struct CarrierRequirements {
  XpcCodeRequirement write;
  XpcCodeRequirement verify;
};
CarrierRequirements exactEmbeddedCarrierRequirement();
CarrierRequirements exactEmbeddedCarrierRequirement(const std::filesystem::path& appURL);

// Whether the live process `pid` satisfies `exact`: it runs that installed
// file, and the file still matches the manifest.
void requireSatisfied(pid_t pid, const XpcCodeRequirement& exact);

// The role whose exact requirement the live process satisfies, the writer
// tried first. The writer and verifier builds embed their own identifier,
// so one build never passes as the other.
std::string roleForCarrierPID(pid_t pid);
std::string roleForCarrierPID(pid_t pid, const std::filesystem::path& appURL);

// The running program is the broker daemon of the installed manifest (by
// identifier and content, wherever it lies).
void validateOwnSignature();

// The trust class a manifest confers on the programs it names.
V2BrokerTrustClass trustClass(const VerifiedCodeManifest& manifest);

// The installed manifest, verified under the installed key.
VerifiedCodeManifest installedManifest();

}  // namespace morve::V2BrokerSignaturePolicy
