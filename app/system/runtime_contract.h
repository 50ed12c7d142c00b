// The proof, before any physical write or service registration, that the
// runtime application the application ships is the one its binding names,
// matches the signed code manifest program by program, and that its runtime
// client answers the progress, marker and cancellation contracts the
// application parses. Every contract run has a deadline and both of its
// output streams are drained.
#pragma once

#include <chrono>
#include <string>

namespace morve::app::RoroMorvAdapter {

// How long one contract run of the runtime client may take.
inline constexpr std::chrono::seconds kContractDeadline{20};

// The binding file, the signature check and the four contracts, then (with
// `registerService`) the registration of the broker service. Returns the
// runtime application's path. Throws RoroMorvError (runtimeMissing,
// runtimeInvalid, interfaceMissing), the binding file's read or parse error
// as std::runtime_error, a BoundedRunError of a run that could not start,
// or the registration's error.
std::string verifyInstalledProgressInterface(const std::string& bundle, bool registerService);

// The volume-label contract alone.
void verifyVolumeLabelContract(const std::string& runtimeApp);

// The stand-in of a deep, strict signature check of the runtime
// application: every program in its "Contents/MacOS", "Contents/Library/
// Helpers" and "Contents/Library/PrivilegedHelperTools" is one of the
// product's programs and matches the installed, verified code manifest; the
// runtime client, the daemon, the source producer and the relay are there.
// Throws RoroMorvError runtimeInvalid.
void verifyRuntimeSignature(const std::string& runtimeApp);

}  // namespace morve::app::RoroMorvAdapter
