// The broker's authorization service: the registry of forms (authz.h) behind
// a local stream socket in the run directory, and the client every other
// program uses to reach it.
//
// Protocol: one request and one reply per connection. Each is a frame of a
// 4-byte big-endian length and that many bytes of one JSON object; lengths
// are checked against the caps below before anything is read, and objects
// decode strictly (no duplicate keys, exactly the keys listed, exact types).
// Forms travel as 64 lowercase hexadecimal characters.
//   {"method":"mint","rights":[<right>...]}
//       -> {"form":"<hex>","verdict":"granted"} or {"verdict":<refusal>}
//       peer: root, or a member of the disk group (MORVE_DISK_GROUP, default
//       "disk") who then passes interactive authorization where polkit is
//       installed. The form belongs to the peer's uid and audit session.
//   {"form":"<hex>","method":"check","right":<right>}
//       -> {"verdict":...}
//       peer: the installed authorized-open tool (its running file checked
//       against the code manifest); the form must belong to the tool's real
//       uid and audit session.
//   {"form":"<hex>","method":"confirm","rights":[<right>...]}
//       -> {"verdict":...}   whether the form already grants every right
//       peer: root (the broker importing a form the user handed it).
//   {"form":"<hex>","method":"destroy"}
//       -> {"verdict":"granted"|"unknownForm"|"notPermitted"}
//       peer: root, or the form's owner.
// A peer that fails its method's check gets "notPermitted"; a malformed
// request "invalidRequest", or no reply when its frame itself is unusable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authz.h"
#include "platform/codeid.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/notice_tally.h"
#include "platform/paths.h"
#include "platform/process_identity.h"

namespace morve {

enum class AuthorizationServiceErrorCode {
  serviceUnavailable,  // no socket to connect to, or the service did not answer in time
  untrustedService,    // the socket's folder or the process behind it is not the root broker's
  protocolViolation,   // a reply not in its form
  ioFailure,           // a failing system call
};

const char* name(AuthorizationServiceErrorCode code);

using AuthorizationServiceError = FamilyError<AuthorizationServiceErrorCode>;

// The service's socket name in the run directory.
inline constexpr std::string_view kAuthorizationServiceName = "com.brindlemoss.qel-dcp-morve.authorization";
// The polkit action a member of the disk group is asked to authorize.
inline constexpr std::string_view kOpenDiskPolkitAction = "com.brindlemoss.qel-dcp-morve.open-target-disk";
// The authorized-open tool: its identifier in the code manifest and where it
// is installed.
inline constexpr std::string_view kAuthorizedOpenToolIdentifier = "morve-authopen";
inline constexpr std::string_view kAuthorizedOpenToolLocation = "/usr/libexec/morve-authopen";

inline constexpr std::size_t kAuthorizationRequestCap = 8192;
inline constexpr std::size_t kAuthorizationReplyCap = 1024;

// The socket below the system root `root` (below systemRoot() without one).
std::string authorizationServicePath();
std::string authorizationServicePath(std::string_view root);

// The installed authorized-open tool below the system root.
std::string authorizedOpenToolPath();

// MORVE_DISK_GROUP, or "disk".
std::string diskGroupName();

// ---------------------------------------------------------------------------
// Interactive authorization

enum class InteractiveAuthorization {
  granted,      // polkit said yes
  denied,       // polkit said no
  cancelled,    // the user dismissed the prompt
  unavailable,  // polkit is not installed here (no pkcheck program)
  failed,       // pkcheck could not decide (no polkit daemon, an error, no answer in time)
};

const char* name(InteractiveAuthorization result);

// Asks polkit, through the pkcheck program at `pkcheckPath`, whether the
// pinned `subject` running as `subjectUid` may take `action`, letting polkit
// prompt the user unless `allowUserInteraction` is false (then a right that
// needs the user's answer is denied). Waits at most `limit` for the answer.
InteractiveAuthorization authorizeInteractively(const std::string& pkcheckPath, std::string_view action,
                                                const PinnedProcess& subject, uid_t subjectUid,
                                                std::chrono::milliseconds limit,
                                                bool allowUserInteraction = true);

// ---------------------------------------------------------------------------
// Service

struct AuthorizationServicePolicy {
  // The group whose members may ask for forms.
  std::string diskGroup = diskGroupName();
  // The polkit checker, below the system root like the tool; a path with no
  // program behind it means polkit is not installed, and membership of the
  // disk group alone decides (so inside a test or demonstration root, which
  // holds none, the group decides).
  std::string pkcheckPath = underSystemRoot("/usr/bin/pkcheck");
  std::chrono::milliseconds promptLimit{5 * 60 * 1000};
  std::chrono::milliseconds formLifetime = kAuthorizationFormLifetime;
  // What the "check" peer must be, and where it must be installed.
  CodeRequirement toolRequirement{.identifier = std::string(kAuthorizedOpenToolIdentifier),
                                  .teamIdentifier = std::string(kTeamIdentifier)};
  std::string toolPath = authorizedOpenToolPath();
  // How long a connection may stay silent, and then take to send its whole
  // request.
  std::chrono::milliseconds requestWithin{10'000};
  // Connections at once, in all and per user (the peer's effective uid).
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerUser = 8;
  // What one user's connections do wrong (a request not read, a peer
  // refused, a reply not sent), told once a minute per user: the socket is
  // open to every local user.
  std::shared_ptr<NoticeTally> peerNotices = std::make_shared<NoticeTally>(
      Logger("com.brindlemoss.qel-dcp-morve", "authorization"), std::chrono::minutes(1));
};

enum class AuthorizationMethod { mint, check, confirm, destroy };

// One request as the service reads it: the method and its members.
struct AuthorizationRequest {
  AuthorizationMethod method = AuthorizationMethod::mint;
  AuthorizationForm form{};
  std::string right;
  std::vector<std::string> rights;
  // A mint that may prompt the user; "interaction": false forbids it.
  bool interactive = true;

  bool operator==(const AuthorizationRequest&) const = default;
};

// The request of one frame's text (at most kAuthorizationRequestCap bytes):
// one JSON object of exactly its method's keys, without duplicates, each of
// its type, every right an open-file right; nothing for any other text.
std::optional<AuthorizationRequest> readAuthorizationRequest(std::string_view text);

// Reads one request from the connected `socket`, answers it and returns. The
// request must arrive within the policy's `requestWithin`. Never throws.
void serveAuthorizationConnection(int socket, AuthorizationRegistry& registry,
                                  const AuthorizationServicePolicy& policy) noexcept;

// The listening service, hosted by the broker, on the platform's socket
// server: each connection is served on a thread of its own, so a user
// deciding on a prompt holds up nobody else, within the policy's total and
// per-user share of connections (more are closed unanswered). Stops and
// waits for its connections when destroyed.
class AuthorizationService {
 public:
  // Listens on `socketPath` (its folder must exist), replacing a stale socket
  // there, readable and writable by every user: the requests check their
  // peers themselves. Throws AuthorizationServiceError (ioFailure).
  static std::unique_ptr<AuthorizationService> start(AuthorizationRegistry& registry,
                                                     AuthorizationServicePolicy policy,
                                                     std::string socketPath = authorizationServicePath());
  ~AuthorizationService();
  AuthorizationService(const AuthorizationService&) = delete;
  AuthorizationService& operator=(const AuthorizationService&) = delete;

  const std::string& socketPath() const;

  struct State;
  // Only start() makes one.
  struct Key {
   private:
    Key() = default;
    friend class AuthorizationService;
  };
  AuthorizationService(Key, std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Client

// Requests to the service below one system root. Before a request goes out
// the service is checked: its socket folder is a real folder owned by root
// and writable by no one else, and the process behind the socket runs as
// root. Only below a test root (a non-empty `root`) may both belong to this
// process's effective user instead. Every call throws
// AuthorizationServiceError when the service cannot be reached or trusted
// or answers out of form; verdicts are the service's answers.
class AuthorizationClient {
 public:
  explicit AuthorizationClient(std::string root);
  // Below systemRoot(); throws SystemPathError for a malformed MORVE_SYSROOT.
  AuthorizationClient();

  // A new form granting `rights`. May wait for the user to answer a prompt,
  // unless `interactive` is false: then no prompt is shown, and a right that
  // would need one is denied.
  AuthorizationGrant requestForm(std::span<const std::string> rights, bool interactive = true) const;
  // Whether `form` grants `right` to this process (the authorized-open tool).
  AuthorizationVerdict checkRight(const AuthorizationForm& form, std::string_view right) const;
  // Whether `form` already grants all of `rights` (root only).
  AuthorizationVerdict confirmRights(const AuthorizationForm& form, std::span<const std::string> rights) const;
  // Destroys `form` and its rights (root or the form's owner).
  AuthorizationVerdict destroyForm(const AuthorizationForm& form) const;

 private:
  std::string root_;
};

// A form of the user's own, given back to the service (destroyed) when the
// holder goes, however the holder's work ended; a service that cannot be
// reached then forgets it at its expiry.
class HeldAuthorizationForm {
 public:
  HeldAuthorizationForm() = default;
  ~HeldAuthorizationForm();
  HeldAuthorizationForm(const HeldAuthorizationForm&) = delete;
  HeldAuthorizationForm& operator=(const HeldAuthorizationForm&) = delete;

  void hold(const AuthorizationForm& form) { form_ = form; }
  const std::optional<AuthorizationForm>& form() const { return form_; }

 private:
  std::optional<AuthorizationForm> form_;
};

}  // namespace morve
