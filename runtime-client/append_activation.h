// The append run's activation handshake: when the configuration asks for it
// ("gui_activation"), the runtime client prints one request line naming the
// job and itself, waits until the application that started the job grants
// it the foreground, and acknowledges. The client never takes the
// foreground itself; the user's cancel marker ends the wait, and so does its
// time limit.
//
// Linux: there is no active application to read. The application's grant is
// the file core/protocol/append_agreement.h defines, beside the
// configuration; the cancel marker is the job's cancel request
// (core/protocol/cancel_request.h). The batch coordinator asks for no
// activation, so its runs skip the handshake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"
#include "platform/error.h"

namespace morve {

enum class AppendActivationErrorCode {
  bindingShape,    // on the main thread; "gui_activation" not the seven keys
  bindingValue,    // a member missing, of the wrong type, or not this job's
  processRecord,   // the process's own record unreadable, or a changed user
  requestTooLong,  // the request line's JSON over 4096 bytes
  timeout,         // no grant in time
};
// "AUTHORIZATION_ACTIVATION_BINDING(0)" to "(3)", and
// "AUTHORIZATION_ACTIVATION_TIMEOUT(1)".
const char* name(AppendActivationErrorCode code);
using AppendActivationError = FamilyError<AppendActivationErrorCode>;

namespace AppendAuthorizationActivation {

inline constexpr std::size_t kRequestBytes = 4096;

struct Requester {
  pid_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;
};

// This process, from the kernel's record of it; processRecord when it cannot
// be read or the effective user differs from the real one.
Requester thisProcess();

// The request of the configuration's "gui_activation" checked against the
// job: exactly the seven keys, a UUID "requestId", a 64-character
// "requestDigest", and the operation, batch, batch digest, target and
// generation of this job. Each of those compares texts that are present:
// a member missing on both sides is no match.
void checkRequest(const Json& configuration);

// The request line's JSON: the seven values as given plus the requester,
// compact with sorted keys. requestTooLong over 4096 bytes.
std::string requestText(const Json& configuration, const Requester& requester);

struct WaitLimits {
  std::chrono::milliseconds total{30'000};
  std::chrono::milliseconds poll{100};
};

// Runs the handshake when the configuration asks for it (and returns at
// once otherwise); the errors above, the JSON writer's error, or
// V2SignedAuthorizationCancelled for a valid cancel marker.
void require(const Json& configuration, const std::string& configPath, const WaitLimits& limits = {});

// Runs `body` on a thread of its own while the main thread only waits for
// it, as an application session would keep the main thread; its status.
int run(const std::function<int()>& body);

// Whether the calling thread is the process's main thread.
bool onMainThread();

}  // namespace AppendAuthorizationActivation

}  // namespace morve
