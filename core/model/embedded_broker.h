// How the user-session programs of the runtime application check the broker
// daemon before they send it anything: the daemon the application carries in
// "Contents/Library/PrivilegedHelperTools/", which the listener they reach
// must run.
#pragma once

#include <string>
#include <string_view>

#include "platform/xpc.h"

namespace morve {

// The client's check of the broker daemon embedded in the bundle at
// `appFolder` ("Contents/Library/PrivilegedHelperTools/Quenlow"): the
// signing policy's exact requirement of that file (the installed code
// manifest, verified under the installed key, must name it as the broker
// daemon and the file must match it). Throws V2BrokerError untrustedPeer
// when it does not.
XpcRootBrokerCheck embeddedBrokerCheck(const std::string& appFolder);

}  // namespace morve
