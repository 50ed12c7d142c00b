// Handing the foreground to a job's helper: only to the process the user
// just agreed to, proven alive with the same start time and user, running
// the expected program of the application's own bundle, whose code is the
// signed file in that bundle. Every refusal is a BindingRefusal
// "AUTHORIZATION_ACTIVATION_BINDING"; a hand-over the desktop refuses is
// "AUTHORIZATION_ACTIVATION_DENIED".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/model/destructive_confirmation.h"
#include "platform/codeid.h"

namespace morve::app {

enum class ActivationRole { morv, append };

// Where the role's helper lives, relative to the application bundle, and
// the identifier its code is signed with.
struct ActivationHelper {
  std::string_view executable;
  std::string_view identifier;
};

ActivationHelper activationHelper(ActivationRole role);

// True while the requester names a live process of this user that started
// exactly when the record says.
bool matchesLiveProcess(const CanonicalActivationRequester& requester);

// The desktop's side of the hand-over.
struct ForegroundDesktop {
  // Whether this application is the active one; only it can hand the
  // foreground on.
  std::function<bool()> applicationActive;
  // Lets the verified process `pid` take the foreground; false when the
  // desktop refuses.
  std::function<bool(pid_t)> activate;
};

// The verification: the live-process match; the process runs the role's
// program in `bundle` (both paths resolved); its running code is that
// file and the file is the manifest's signed program; the match again.
void verifyActivationHelper(const CanonicalActivationRequester& requester, const std::string& bundle,
                            ActivationRole role, const VerifiedCodeManifest& manifest);

// Linux: the verified runtime client of an append ("<program>
// --append-single <configuration>") waits for the application's grant, the
// file "APPEND_ACTIVATION_GRANT" beside its configuration naming the
// request and the client (core/protocol/append_agreement.h). Writes it whole; false when the process was not
// started that way, its configuration is not a regular file of this user
// asking with `requestId` (the accepted confirmation's), or the grant
// cannot be written.
bool grantAppendActivation(pid_t pid, const std::string& requestId);

// Refuses while the application is not active, then verifies and hands over.
void yieldFromGUI(const CanonicalActivationRequester& requester, const std::string& bundle, ActivationRole role,
                  const VerifiedCodeManifest& manifest, const ForegroundDesktop& desktop);

}  // namespace morve::app
