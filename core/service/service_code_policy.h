// What the daemon's services require of the code on both ends: the exact
// program each listener admits, found in the application bundle that holds
// the daemon, and the daemon's check of its own file. Every requirement is
// built anew from the installed code manifest on each call, so a program
// replaced after start is pinned to its new hash at the next connection.
#pragma once

#include <string>
#include <string_view>

#include "platform/xpc.h"

namespace morve::V2BrokerServiceCode {

// Places of the programs inside the runtime application bundle.
inline constexpr std::string_view daemonFolder = "Contents/Library/PrivilegedHelperTools/";
inline constexpr std::string_view helperFolder = "Contents/Library/Helpers/";
inline constexpr std::string_view runtimeClientProgram = "Contents/MacOS/Corvath";

// The bundle holding this daemon: four components above its own file
// (/proc/self/exe), a folder ending ".app". Throws V2BrokerError untrustedPeer.
std::string containingApp();

// The runtime client of the containing bundle, under the application's
// identifier. Throws V2BrokerError untrustedPeer when the manifest, its key
// or the program cannot be loaded or does not match.
XpcCodeRequirement exactAppRequirement();

// The source producer Tessmoor of the containing bundle; the same failures.
XpcCodeRequirement exactEmbeddedSourceProducerRequirement();

// The daemon's own file must be the manifest's "Quenlow". Throws
// V2BrokerError untrustedPeer.
void validateOwnSignature();

}  // namespace morve::V2BrokerServiceCode
