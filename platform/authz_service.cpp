/*
 * Answers questions about authorization forms over a Unix socket and holds the client code that
 * asks them. Each connection carries one request and at most one reply, both as JSON text behind a
 * length prefix. On the service side a frame is read, decoded strictly, matched against the peer
 * the kernel reports, and turned into a verdict by the registry. On the client side the socket's
 * folder and the peer's uid are checked before the request is sent, and the reply must have
 * exactly the expected keys. Refusals travel as verdicts, while transport and protocol failures
 * become AuthorizationServiceError in the client. The registry and policy are shared by the
 * connections, so both must stay valid until the listener has stopped.
 */
#include "platform/authz_service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/canonical_json.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/socket_listener.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

// Every frame starts with its text length as a big-endian 32-bit number, which does not count
// these four bytes.
constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kSmallRequestCap = 1024;
// Limits a whole client exchange other than a mint, and separately the time the service spends
// sending a reply.
constexpr std::uint64_t kReplyWithinMs = 10000;
// The reply to a mint may wait for the user; the service gives the prompt
// its limit, the client a little more.
constexpr std::uint64_t kMintReplyWithinMs = 5 * 60 * 1000 + kReplyWithinMs;

const Logger& serviceLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "authorization");
  return log;
}

// For failed system calls: the errno text is appended to the step. The caller passes errno by
// value, so building the message cannot change it.
[[noreturn]] void fail(AuthorizationServiceErrorCode code, const std::string& step, int error) {
  throw AuthorizationServiceError(code, step + ": " + errnoDescription(error));
}

// For refusals that have no errno of their own. It never returns, which is why callers may use an
// optional right after testing it with this.
[[noreturn]] void refuse(AuthorizationServiceErrorCode code, const std::string& why) {
  throw AuthorizationServiceError(code, why);
}

// ---------------------------------------------------------------------------
// Frames

// Waits until `socket` is ready for `events` or the deadline passes.
// Why a frame could not be read or written: the failing step and its errno
// ("recv: ECONNRESET (Connection reset by peer)"), or what the peer did.
void say(std::string* why, std::string text) {
  // A null `why` means the caller does not want the reason.
  if (why != nullptr) *why = std::move(text);
}

void sayErrno(std::string* why, std::string_view step, int error) {
  say(why, std::string(step) + ": " + errnoDescription(error));
}

// `deadline` is an absolute uptime, so repeated calls for one frame share a single limit, and a
// peer that sends a byte at a time gains no extra time. A true result may also mean a hang-up or
// socket error; the recv or send that follows reports which.
bool waitFor(int socket, short events, std::uint64_t deadline, std::string* why) {
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) {
      say(why, "poll: no frame in time");
      return false;
    }
    pollfd readiness{.fd = socket, .events = events, .revents = 0};
    // A slice of at most 60000 ms fits poll's int argument. A wait of 310000 ms therefore takes up
    // to six rounds: a slice that ends with nothing ready, or a signal, goes back to the top,
    // where the remaining time is computed again.
    const int ready = ::poll(&readiness, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      sayErrno(why, "poll", errno);
      return false;
    }
  }
}

// Collects `length` bytes over as many recv calls as it takes, since a stream socket may deliver a
// frame in pieces. On failure the bytes already read are lost to the caller, so the connection
// cannot be resumed at a frame boundary.
bool readExactly(int socket, std::uint8_t* into, std::size_t length, std::uint64_t deadline, std::string* why) {
  std::size_t done = 0;
  while (done < length) {
    if (!waitFor(socket, POLLIN, deadline, why)) return false;
    // MSG_DONTWAIT keeps a readiness that proves false from blocking past the deadline; EAGAIN
    // then returns to waitFor.
    const ssize_t got = ::recv(socket, into + done, length - done, MSG_DONTWAIT);
    if (got == 0) {
      say(why, "recv: the peer closed after " + std::to_string(done) + " of " + std::to_string(length) + " bytes");
      return false;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      sayErrno(why, "recv", errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// One frame's text, or nothing for a frame that is empty, larger than `cap`,
// cut short or late (`why` then says which).
std::optional<std::string> readFrame(int socket, std::size_t cap, std::uint64_t deadline, std::string* why = nullptr) {
  std::uint8_t header[kLengthBytes];
  if (!readExactly(socket, header, kLengthBytes, deadline, why)) return std::nullopt;
  // Most significant byte first: header bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300. The widening to
  // 32 bits comes before the shifts, so a first byte of 128 or more does not shift into the sign
  // of an int.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Tested before the string is allocated, so a length claimed by the peer never reserves more
  // than `cap` bytes.
  if (length == 0 || length > cap) {
    say(why, "a frame of " + std::to_string(length) + " bytes (1 to " + std::to_string(cap) + " allowed)");
    return std::nullopt;
  }
  std::string text(length, '\0');
  if (!readExactly(socket, reinterpret_cast<std::uint8_t*>(text.data()), length, deadline, why)) return std::nullopt;
  return text;
}

// Sends prefix and text as one buffer and continues after partial sends. The size is narrowed to
// 32 bits and no cap is applied here; the reader's cap decides whether the frame is accepted.
bool writeFrame(int socket, std::string_view text, std::uint64_t deadline, std::string* why = nullptr) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  frame += text;
  std::size_t done = 0;
  while (done < frame.size()) {
    if (!waitFor(socket, POLLOUT, deadline, why)) return false;
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE, whose
    // default action would end the process.
    const ssize_t sent = ::send(socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      sayErrno(why, "send", errno);
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

std::string formText(const AuthorizationForm& form) { return lowerHex(form); }

// Accepts only a string that decodes to exactly 32 bytes, which is 64 hex digits. The size test
// must precede the copy, because the array has no room for more.
std::optional<AuthorizationForm> formFromText(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::optional<Bytes> bytes = decodeLowerHex(value.get_ref<const std::string&>());
  if (!bytes || bytes->size() != kAuthorizationFormBytes) return std::nullopt;
  AuthorizationForm form{};
  std::copy(bytes->begin(), bytes->end(), form.begin());
  return form;
}

// The type is tested first because get_ref requires the value to be a string.
std::optional<std::string> rightFrom(const Json& value) {
  if (!value.is_string() || !isOpenFileRight(value.get_ref<const std::string&>())) return std::nullopt;
  return value.get<std::string>();
}

// One bad element rejects the whole list, so a request is never served for part of its rights.
// Repeated texts count towards kMaxRightsPerForm here: 34 copies of one right are refused,
// although they would amount to a single right.
std::optional<std::vector<std::string>> rightsFrom(const Json& value) {
  if (!value.is_array() || value.empty() || value.size() > kMaxRightsPerForm) return std::nullopt;
  std::vector<std::string> rights;
  for (const Json& element : value) {
    std::optional<std::string> right = rightFrom(element);
    if (!right) return std::nullopt;
    rights.push_back(std::move(*right));
  }
  return rights;
}

// Equal sizes plus the presence of each key rule out extra keys, provided `keys` lists no key
// twice.
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

Json rightsJson(std::span<const std::string> rights) {
  Json list = Json::array();
  for (const std::string& right : rights) list.push_back(right);
  return list;
}

// The whole reply for every outcome except a granted mint, which also carries the form.
std::string verdictReply(AuthorizationVerdict verdict) {
  return canonicalJson(Json{{"verdict", name(verdict)}}, CanonicalForm::targetToken);
}

// ---------------------------------------------------------------------------
// Serving one request

using Method = AuthorizationMethod;
using Request = AuthorizationRequest;

// Turns the text into a request or nothing, with no partial result. Each method has a fixed key
// set, so an unknown, missing or additional key makes the request invalid rather than being
// ignored. Adding a field means changing both the key sets here and the client that writes them.
std::optional<Request> decodeRequest(std::string_view text) {
  const std::optional<Json> parsed = parseJsonStrict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  const std::optional<std::string> method = jsonText(object, "method");
  if (!method) return std::nullopt;
  const std::string& methodName = *method;
  Request request;
  // Mint is handled first because it is the one method without a form, which everything further
  // down requires. Its branch leaves request.method at its default, and the interaction flag too
  // when that key is absent.
  if (methodName == "mint" && (hasExactKeys(object, {"method", "rights"}) ||
                                hasExactKeys(object, {"interaction", "method", "rights"}))) {
    std::optional<std::vector<std::string>> rights = rightsFrom(object.at("rights"));
    if (!rights) return std::nullopt;
    if (object.contains("interaction")) {
      const std::optional<bool> interaction = jsonFlag(object, "interaction");
      if (!interaction) return std::nullopt;
      request.interactive = *interaction;
    }
    request.rights = std::move(*rights);
    return request;
  }
  // The small methods have their own, smaller cap.
  const bool small = methodName == "check" || methodName == "destroy";
  // The method is known only after parsing, so this limit comes on top of the general cap
  // readFrame has already applied. A check of 1025 bytes is refused here even if it is otherwise
  // well formed.
  if (small && text.size() > kSmallRequestCap) return std::nullopt;
  if (!object.contains("form")) return std::nullopt;
  const std::optional<AuthorizationForm> form = formFromText(object.at("form"));
  if (!form) return std::nullopt;
  request.form = *form;
  if (methodName == "check" && hasExactKeys(object, {"form", "method", "right"})) {
    std::optional<std::string> right = rightFrom(object.at("right"));
    if (!right) return std::nullopt;
    request.method = Method::check;
    request.right = std::move(*right);
    return request;
  }
  if (methodName == "confirm" && hasExactKeys(object, {"form", "method", "rights"})) {
    std::optional<std::vector<std::string>> rights = rightsFrom(object.at("rights"));
    if (!rights) return std::nullopt;
    request.method = Method::confirm;
    request.rights = std::move(*rights);
    return request;
  }
  if (methodName == "destroy" && hasExactKeys(object, {"form", "method"})) {
    request.method = Method::destroy;
    return request;
  }
  // Reached by an unknown method and by a known one whose keys do not match its set.
  return std::nullopt;
}

// Nothing is returned both for a group that does not exist and for a failed lookup. `found` points
// to `entry`, whose strings lie in `buffer`, so only the number may leave this function.
std::optional<gid_t> groupId(const std::string& groupName) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// The peer's groups as the kernel recorded them at connect time.
std::vector<gid_t> peerGroups(int socket, gid_t primary) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    // When the buffer is too small the kernel fails with ERANGE and stores the needed size in
    // `length`. A peer with 100 groups and 4-byte ids does not fit the first 64 places, so
    // `length` comes back as 400 and the second try has 100 places.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      break;
    }
    // The retry happens only if the list really grows, which keeps the loop from spinning. On any
    // other error only the primary group counts, so a failed query can take membership away but
    // not add it.
    if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) return {primary};
    groups.resize(length / sizeof(gid_t));
  }
  // The kernel's list holds the supplementary groups, and the primary one need not be among them.
  groups.push_back(primary);
  return groups;
}

// Root may always ask. Anyone else must belong to the policy's disk group, and if that group
// cannot be looked up, the answer is no.
bool mayAskForForms(int socket, const PeerCredentials& peer, const AuthorizationServicePolicy& policy) {
  if (peer.uid == 0) return true;
  const std::optional<gid_t> disk = groupId(policy.diskGroup);
  if (!disk) return false;
  const std::vector<gid_t> groups = peerGroups(socket, peer.gid);
  return std::find(groups.begin(), groups.end(), *disk) != groups.end();
}

// The audit session is looked up by pid number, which could pass to another process. Checking the
// pinned process afterwards shows that the number still belonged to it during the lookup, so the
// two steps must keep this order.
AuthorizationOwner ownerOf(const PinnedProcess& process, uid_t uid) {
  AuthorizationOwner owner{.uid = uid, .auditSession = auditSession(process.pid())};
  process.requireRunning();
  return owner;
}

// Key and manifest are loaded again on each call, so a check judges the peer by what is installed
// at that moment. An unreadable key or manifest counts the same as a peer that does not match:
// false, with a notice under the user's uid.
bool isInstalledTool(const PinnedProcess& process, uid_t user, const AuthorizationServicePolicy& policy) {
  try {
    const CodeVerifyingKey key = loadCodeVerifyingKey(codeVerifyingKeyPath());
    const VerifiedCodeManifest manifest = VerifiedCodeManifest::load(installedCodeManifestPath(), key);
    requireLiveCodeIdentity(process, policy.toolPath, manifest, policy.toolRequirement);
    return true;
  } catch (const std::exception& error) {
    policy.peerNotices->notice(user, std::string("authorized-open peer refused: ") + error.what());
    return false;
  }
}

std::string answerMint(int socket, const Request& request, const PeerCredentials& peer, const PinnedProcess& process,
                       AuthorizationRegistry& registry, const AuthorizationServicePolicy& policy) {
  // Group membership comes before the prompt, so a user who could not get a form anyway never
  // causes a dialog.
  if (!mayAskForForms(socket, peer, policy)) return verdictReply(AuthorizationVerdict::notPermitted);
  if (peer.uid != 0) {
    const InteractiveAuthorization asked =
        authorizeInteractively(policy.pkcheckPath, kOpenDiskPolkitAction, process, peer.uid, policy.promptLimit,
                               request.interactive);
    // This case alone falls through to the mint without a granted prompt: the group check above
    // has already passed. Other failures of the prompt end as denied.
    if (asked == InteractiveAuthorization::unavailable) {
      serviceLog().notice("polkit is not installed; membership of group " + policy.diskGroup + " decides");
    } else if (asked == InteractiveAuthorization::cancelled) {
      return verdictReply(AuthorizationVerdict::cancelled);
    } else if (asked != InteractiveAuthorization::granted) {
      return verdictReply(AuthorizationVerdict::denied);
    }
  }
  // The owner is determined after the prompt, which may have taken minutes; a process that has
  // ended meanwhile gets no form. The form belongs to the peer's uid from the socket, and check
  // later compares that with the tool's real uid.
  const AuthorizationGrant grant = registry.mint(ownerOf(process, peer.uid), request.rights, policy.formLifetime);
  if (grant.verdict != AuthorizationVerdict::granted) return verdictReply(grant.verdict);
  return canonicalJson(Json{{"form", formText(grant.form)}, {"verdict", name(grant.verdict)}},
                       CanonicalForm::targetToken);
}

// Identity comes from the kernel's record of the socket, never from the request. A peer that
// cannot be pinned ends this with an exception, which serveAuthorizationConnection answers with
// notPermitted.
std::string answer(int socket, const Request& request, AuthorizationRegistry& registry,
                   const AuthorizationServicePolicy& policy) {
  const PeerCredentials peer = socketPeerCredentials(socket);
  const PinnedProcess process = PinnedProcess::pin(peer.pid);
  switch (request.method) {
    case Method::mint:
      return answerMint(socket, request, peer, process, registry, policy);
    case Method::check: {
      // Only the installed tool may ask whether a form grants a right. For example, user 1000
      // mints a form and starts the tool with raised privileges: the peer uid is then 0, but the
      // real uid is still 1000 and matches the form's owner.
      if (!isInstalledTool(process, peer.uid, policy)) return verdictReply(AuthorizationVerdict::notPermitted);
      // The tool may run with raised privileges: the form must be the real
      // user's, the one who started it.
      const AuthorizationOwner requester = ownerOf(process, processUsers(process.pid()).realUid);
      return verdictReply(registry.check(request.form, requester, request.right));
    }
    case Method::confirm:
      // Confirming ignores who owns the form, so it is kept for root.
      if (peer.uid != 0) return verdictReply(AuthorizationVerdict::notPermitted);
      return verdictReply(registry.holdsAll(request.form, request.rights));
    case Method::destroy: {
      // Root may destroy a form of any owner. Other users are limited to their own, and for
      // someone else's form they are told notPermitted instead of foreignForm.
      if (peer.uid == 0) return verdictReply(registry.destroy(request.form));
      const AuthorizationVerdict verdict = registry.destroyOwned(request.form, peer.uid);
      return verdictReply(verdict == AuthorizationVerdict::foreignForm ? AuthorizationVerdict::notPermitted
                                                                       : verdict);
    }
  }
  return verdictReply(AuthorizationVerdict::invalidRequest);
}

// ---------------------------------------------------------------------------
// Client side

bool ownedByRootOrTestUser(uid_t owner, bool testRoot) { return owner == 0 || (testRoot && owner == ::geteuid()); }

void requireTrustedFolder(const std::string& folder, bool testRoot) {
  struct stat status {};
  // lstat does not follow a link, so a symbolic link in place of the folder fails the directory
  // test below.
  if (::lstat(folder.c_str(), &status) != 0) {
    // Saved at once, because building the message may overwrite errno.
    const int error = errno;
    fail(error == ENOENT ? AuthorizationServiceErrorCode::serviceUnavailable : AuthorizationServiceErrorCode::ioFailure,
         "lstat " + folder, error);
  }
  // The mask 022 covers writing by group and others: mode 0755 passes, while 0775 leaves 020 and
  // is refused. Whoever can write to the folder could put another socket at the service's path.
  if (!S_ISDIR(status.st_mode) || !ownedByRootOrTestUser(status.st_uid, testRoot) || (status.st_mode & 022) != 0) {
    refuse(AuthorizationServiceErrorCode::untrustedService,
           "the service folder " + folder + " is not a folder only root may change");
  }
}

UniqueFd connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path completely would leave no room for the ending zero. Shorter paths
  // are ended by the zeros `address` was initialized with.
  if (path.size() >= sizeof address.sun_path) {
    refuse(AuthorizationServiceErrorCode::serviceUnavailable, "socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) fail(AuthorizationServiceErrorCode::ioFailure, "socket", errno);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    fail(AuthorizationServiceErrorCode::serviceUnavailable, "connect " + path, error);
  }
  return socket;
}

// One request over its own connection. The order matters: the folder is checked before connecting
// and the peer's uid before writing, so a form in the request does not reach a process of the
// wrong user. A nonempty root also admits the caller's own effective uid as owner of both.
Json exchange(const std::string& root, const Json& request, std::uint64_t replyWithinMs) {
  const bool testRoot = !root.empty();
  const std::string path = authorizationServicePath(root);
  requireTrustedFolder(path.substr(0, path.rfind('/')), testRoot);
  const UniqueFd socket = connectTo(path);
  const PeerCredentials peer = socketPeerCredentials(socket.get());
  if (!ownedByRootOrTestUser(peer.uid, testRoot)) {
    refuse(AuthorizationServiceErrorCode::untrustedService,
           "the authorization service runs as uid " + std::to_string(peer.uid));
  }
  // One deadline covers both sending the request and waiting for the reply; connecting is not
  // included.
  const std::uint64_t deadline = uptimeMilliseconds() + replyWithinMs;
  std::string why;
  if (!writeFrame(socket.get(), canonicalJson(request, CanonicalForm::targetToken), deadline, &why)) {
    refuse(AuthorizationServiceErrorCode::serviceUnavailable, "send request: " + why);
  }
  const std::optional<std::string> text = readFrame(socket.get(), kAuthorizationReplyCap, deadline, &why);
  if (!text) refuse(AuthorizationServiceErrorCode::serviceUnavailable, "no reply from the authorization service: " + why);
  std::optional<Json> reply = parseJsonStrict(*text);
  if (!reply || !reply->is_object()) refuse(AuthorizationServiceErrorCode::protocolViolation, "reply is not an object");
  return std::move(*reply);
}

// `formFollows` is true for a mint. Only a granted mint must bring a form; in any other reply a
// form is a protocol violation, as is an unknown verdict name. After a granted result the caller
// can rely on the "form" key being present, though not on its content.
AuthorizationVerdict verdictOf(const Json& reply, bool formFollows) {
  const std::optional<std::string> name = jsonText(reply, "verdict");
  if (!name) refuse(AuthorizationServiceErrorCode::protocolViolation, "reply without a verdict");
  const std::optional<AuthorizationVerdict> verdict = authorizationVerdictFromName(*name);
  const bool withForm = formFollows && verdict == AuthorizationVerdict::granted;
  const bool exact = withForm ? hasExactKeys(reply, {"form", "verdict"}) : hasExactKeys(reply, {"verdict"});
  if (!verdict || !exact) refuse(AuthorizationServiceErrorCode::protocolViolation, "reply not in its form");
  return *verdict;
}

AuthorizationVerdict plainRequest(const std::string& root, const Json& request) {
  return verdictOf(exchange(root, request, kReplyWithinMs), false);
}

}  // namespace

std::optional<AuthorizationRequest> readAuthorizationRequest(std::string_view text) { return decodeRequest(text); }

const char* name(AuthorizationServiceErrorCode code) {
  switch (code) {
    case AuthorizationServiceErrorCode::serviceUnavailable:
      return "serviceUnavailable";
    case AuthorizationServiceErrorCode::untrustedService:
      return "untrustedService";
    case AuthorizationServiceErrorCode::protocolViolation:
      return "protocolViolation";
    case AuthorizationServiceErrorCode::ioFailure:
      return "ioFailure";
  }
  return "ioFailure";
}

std::string authorizationServicePath() { return authorizationServicePath(systemRoot()); }

std::string authorizationServicePath(std::string_view root) {
  return std::string(root) + "/run/morve/" + std::string(kAuthorizationServiceName);
}

std::string authorizedOpenToolPath() { return underSystemRoot(kAuthorizedOpenToolLocation); }

// An empty variable counts as unset, so the group name is never empty.
std::string diskGroupName() {
  const char* value = std::getenv("MORVE_DISK_GROUP");
  return value == nullptr || *value == '\0' ? std::string("disk") : std::string(value);
}

const char* name(InteractiveAuthorization result) {
  switch (result) {
    case InteractiveAuthorization::granted:
      return "granted";
    case InteractiveAuthorization::denied:
      return "denied";
    case InteractiveAuthorization::cancelled:
      return "cancelled";
    case InteractiveAuthorization::unavailable:
      return "unavailable";
    case InteractiveAuthorization::failed:
      return "failed";
  }
  return "failed";
}

// Runs pkcheck as a child and maps its exit code to a result. Exceptions derived from
// std::exception, such as from a failed start, become failed, so the caller has only the result to
// consider.
InteractiveAuthorization authorizeInteractively(const std::string& pkcheckPath, std::string_view action,
                                                const PinnedProcess& subject, uid_t subjectUid,
                                                std::chrono::milliseconds limit, bool allowUserInteraction) {
  if (::access(pkcheckPath.c_str(), X_OK) != 0) {
    // The distinction decides access: answerMint goes on without a prompt for unavailable but
    // denies for failed. So only a missing program counts as unavailable; one that exists but may
    // not be executed is a failure.
    return errno == ENOENT || errno == ENOTDIR ? InteractiveAuthorization::unavailable
                                               : InteractiveAuthorization::failed;
  }
  try {
    SpawnRequest request;
    // pkcheck's own form of a pinned process: pid, start ticks and uid.
    request.arguments = {pkcheckPath,
                         "--action-id",
                         std::string(action),
                         "--process",
                         std::to_string(subject.pid()) + "," + std::to_string(subject.startTicks()) + "," +
                             std::to_string(subjectUid)};
    if (allowUserInteraction) request.arguments.push_back("--allow-user-interaction");
    request.environment = minimalEnvironment();
    ChildProcess checker = ChildProcess::spawn(pkcheckPath, request);
    const std::optional<ExitStatus> status = checker.waitFor(limit);
    if (!status) {
      // Past its limit the checker is stopped before returning, so that an unanswered prompt does
      // not keep it running for a request already decided.
      checker.stop(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
      return InteractiveAuthorization::failed;
    }
    // A value is read as an exit code only if the process exited by itself; a signal number of 1
    // would otherwise look like "not authorized".
    if (status->kind != ExitStatus::Kind::exited) return InteractiveAuthorization::failed;
    switch (status->value) {
      case 0:
        return InteractiveAuthorization::granted;
      case 1:  // not authorized
      case 2:  // could be, but no agent could ask the user
        return InteractiveAuthorization::denied;
      case 3:  // the user dismissed the prompt
        return InteractiveAuthorization::cancelled;
      default:
        return InteractiveAuthorization::failed;
    }
  } catch (const std::exception& error) {
    serviceLog().notice(std::string("pkcheck: ") + error.what());
    return InteractiveAuthorization::failed;
  }
}

namespace {

// The peer's user, or (uid_t)-1 for a peer the kernel cannot name.
uid_t connectedUser(int socket) {
  try {
    return socketPeerCredentials(socket).uid;
  } catch (const std::exception&) {
    return static_cast<uid_t>(-1);
  }
}

}  // namespace

// Handles one connection from reading to replying and lets no exception out. A request that cannot
// be read gets no reply, a malformed one gets invalidRequest, and a failure while identifying the
// peer gets notPermitted. policy.peerNotices is used without a test, so it must be set.
void serveAuthorizationConnection(int socket, AuthorizationRegistry& registry,
                                  const AuthorizationServicePolicy& policy) noexcept {
  try {
    // A negative limit is raised to zero before the conversion, since as an unsigned number it
    // would become an enormous one. With zero the first wait fails at once.
    const std::uint64_t deadline =
        uptimeMilliseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(policy.requestWithin.count(), 0));
    // Every notice below is the peer's own doing, and anyone may connect.
    const uid_t user = connectedUser(socket);
    std::string why;
    const std::optional<std::string> text = readFrame(socket, kAuthorizationRequestCap, deadline, &why);
    if (!text) {
      policy.peerNotices->notice(user, "authorization request not read: " + why);
      return;
    }
    const std::optional<Request> request = decodeRequest(*text);
    // Stands as the reply when decoding gave nothing.
    std::string reply = verdictReply(AuthorizationVerdict::invalidRequest);
    if (request) {
      try {
        reply = answer(socket, *request, registry, policy);
      } catch (const std::exception& error) {
        // The peer could not be identified (gone, replaced): no answer but no.
        policy.peerNotices->notice(user, std::string("authorization peer refused: ") + error.what());
        reply = verdictReply(AuthorizationVerdict::notPermitted);
      }
    }
    // The reply gets a fresh deadline, because a mint may have waited for the user far beyond the
    // one for reading the request.
    if (!writeFrame(socket, reply, uptimeMilliseconds() + kReplyWithinMs, &why)) {
      policy.peerNotices->notice(user, "authorization reply not sent: " + why);
    }
  } catch (const std::exception& error) {
    // The connection ends unanswered; the client sees the service fail.
    serviceLog().error(std::string("authorization connection dropped: ") + error.what());
  } catch (...) {
    serviceLog().error("authorization connection dropped: an error of no known kind");
  }
}

// Lives on the heap so that its address stays the same while ownership moves from start to the
// service; the listener's handler keeps a plain pointer to it. The registry is borrowed and must
// outlive the service.
struct AuthorizationService::State {
  AuthorizationRegistry* registry = nullptr;
  AuthorizationServicePolicy policy;
  std::string socketPath;
  std::unique_ptr<SocketListener> listener;
};

// The state is filled in before the listener starts, because a connection may be served before
// this function returns. The socket's mode lets every local user connect; who may do what is
// decided for each request in answer.
std::unique_ptr<AuthorizationService> AuthorizationService::start(AuthorizationRegistry& registry,
                                                                  AuthorizationServicePolicy policy,
                                                                  std::string socketPath) {
  auto state = std::make_unique<State>();
  state->registry = &registry;
  state->policy = std::move(policy);
  state->socketPath = std::move(socketPath);
  const State* running = state.get();
  try {
    // A silent connection is closed at the request's deadline without
    // costing its user more than one place of their share.
    state->listener = SocketListener::start(
        state->socketPath,
        {.name = "the authorization service",
         .mode = 0666,
         .backlog = 64,
         .maxConnections = state->policy.maxConnections,
         .maxConnectionsPerUser = state->policy.maxConnectionsPerUser,
         .firstByteWithin = state->policy.requestWithin},
        [running](const SocketConnection& connection) {
          serveAuthorizationConnection(connection.socket, *running->registry, running->policy);
        });
  } catch (const SocketListenerError& error) {
    // Callers of start thus see a listener failure as AuthorizationServiceError, like the other
    // errors here.
    refuse(AuthorizationServiceErrorCode::ioFailure, error.what());
  }
  return std::make_unique<AuthorizationService>(Key{}, std::move(state));
}

AuthorizationService::AuthorizationService(Key, std::unique_ptr<State> state) : state_(std::move(state)) {}

// Stopping comes first because the handlers use the policy and registry through the state, which
// is freed after this body.
AuthorizationService::~AuthorizationService() {
  // Connections still waiting for their peer see the end of the stream; none
  // outlives the service.
  state_->listener->stop();
  state_->listener->removeSocketFile();
}

const std::string& AuthorizationService::socketPath() const { return state_->socketPath; }

// A nonempty root moves the socket path below it and relaxes the ownership checks, as described at
// exchange.
AuthorizationClient::AuthorizationClient(std::string root) : root_(std::move(root)) {}

AuthorizationClient::AuthorizationClient() : root_(systemRoot()) {}

// Refusals such as denied or cancelled come back in the grant, with the form left all zero, so the
// verdict must be read before the form is used. Only transport and protocol failures throw. The
// call may block for more than five minutes while the user is asked.
AuthorizationGrant AuthorizationClient::requestForm(std::span<const std::string> rights, bool interactive) const {
  Json request{{"method", "mint"}, {"rights", rightsJson(rights)}};
  // The key is sent only to turn prompting off; without it the service uses the request's default.
  if (!interactive) request["interaction"] = false;
  const Json reply = exchange(root_, request, kMintReplyWithinMs);
  AuthorizationGrant grant{.verdict = verdictOf(reply, true)};
  if (grant.verdict == AuthorizationVerdict::granted) {
    const std::optional<AuthorizationForm> form = formFromText(reply.at("form"));
    if (!form) refuse(AuthorizationServiceErrorCode::protocolViolation, "reply with a malformed form");
    grant.form = *form;
  }
  return grant;
}

// Gives a useful answer only when the calling process is the installed tool; any other caller gets
// notPermitted. A malformed right comes back as invalidRequest from the service, since nothing is
// tested here.
AuthorizationVerdict AuthorizationClient::checkRight(const AuthorizationForm& form, std::string_view right) const {
  return plainRequest(root_, Json{{"form", formText(form)}, {"method", "check"}, {"right", std::string(right)}});
}

// Granted only if the form holds all of `rights`. The calling process must run as root.
AuthorizationVerdict AuthorizationClient::confirmRights(const AuthorizationForm& form,
                                                        std::span<const std::string> rights) const {
  return plainRequest(root_, Json{{"form", formText(form)}, {"method", "confirm"}, {"rights", rightsJson(rights)}});
}

AuthorizationVerdict AuthorizationClient::destroyForm(const AuthorizationForm& form) const {
  return plainRequest(root_, Json{{"form", formText(form)}, {"method", "destroy"}});
}

// Gives the form back when its holder goes away. Nothing may escape, since an exception leaving a
// destructor ends the program. The request waits for the service, so destruction can take about
// ten seconds if no reply comes.
HeldAuthorizationForm::~HeldAuthorizationForm() {
  if (!form_) return;
  try {
    AuthorizationClient().destroyForm(*form_);
  } catch (...) {
    // The service forgets it at its expiry.
  }
}

}  // namespace morve
