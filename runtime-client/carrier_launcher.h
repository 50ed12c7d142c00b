// Starts a writer or verifier carrier for one run: located in the runtime
// application's helper folder, checked against the installed code manifest
// before anything starts, and run from that checked file as the user in the
// user's session, sharing only the client's standard streams.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "runtime-client/physical_alpha_controller.h"

namespace morve {

enum class V2UserCarrierLaunchErrorCode { rootContext, wrongUser, invalidBundle, invalidSignature, invalidBinding };
const char* name(V2UserCarrierLaunchErrorCode code);
using V2UserCarrierLaunchError = FamilyError<V2UserCarrierLaunchErrorCode>;

namespace V2UserCarrierLauncher {

// The carrier of `mode`: Drisk for exactly "verify", Falvane for any other
// mode. invalidBundle unless `appURL` is an ".app" folder; invalidSignature
// unless the program is the manifest's file of that identifier.
std::filesystem::path installedExecutable(const std::filesystem::path& appURL, std::string_view mode = "write");

// The carrier's command line after the program path: "--v2-carrier" and
// the sixteen option pairs, "--s4-slot" last.
std::vector<std::string> carrierArguments(const V2UserCarrierLaunchTicket& ticket);

// Checks the ticket and the caller, locates and checks the carrier and
// starts it; the caller owns (and waits for) the child.
ChildProcess launch(const V2UserCarrierLaunchTicket& ticket, const std::filesystem::path& appURL);

// Starts an append phase's carrier of `mode` ("verify": Drisk, any other:
// Falvane) with `arguments` after its program, from the checked file, with
// the client's own environment and standard streams only. rootContext for
// a client running as root; the locator's errors.
ChildProcess launchAppendPhase(const std::filesystem::path& appURL, std::string_view mode,
                               const std::vector<std::string>& arguments);

}  // namespace V2UserCarrierLauncher

}  // namespace morve
