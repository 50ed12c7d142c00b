// The product's code identity, in place of code signatures and code
// requirements: a manifest naming the team, the SHA-256 of every program
// file and of every file of each bundle, signed with Ed25519 under a
// verifying key that the machine's administrator installs. On it rest the
// static check of a file through an open descriptor, the start of that very
// file, the dynamic check of a running peer, and a client's check of the
// root broker.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

// The code-signing team of every program of the product is a build setting,
// MORVE_TEAM_ID in the top-level CMakeLists.txt: the build-time signer of
// the code manifests gets the same value, so the two cannot disagree.
#ifndef MORVE_TEAM_ID
#error "MORVE_TEAM_ID, the code-signing team, is set by the top-level CMakeLists.txt"
#endif

namespace morve {

// The team every code requirement of the product names.
inline constexpr std::string_view kTeamIdentifier = MORVE_TEAM_ID;

enum class CodeIdentityErrorCode {
  keySettingUnsafe,   // the verifying key file, or a folder above it, may be changed by others
  keySettingInvalid,  // the verifying key file is missing, unreadable or not in its form
  manifestInvalid,    // the manifest is missing, too large or not in its form
  signatureInvalid,   // the manifest's signature does not verify under the key
  teamMismatch,       // the manifest is of another team than the requirement names
  unknownCode,        // the manifest names no such program or bundle
  unsuitableFile,     // not a regular file, a link, or a file others may rewrite
  codeMismatch,       // a file's content differs from the manifest
  processMismatch,    // a live process runs another file, or has ended
  untrustedBroker,    // the broker's side failed the client's checks
  signingKeyInvalid,  // a private key that cannot be used
  ioFailure,          // a failing system call
  cryptoFailure,      // the crypto library failed
};

const char* name(CodeIdentityErrorCode code);

// The text names the failing step and, for system calls, the errno name
// with its description: "open /opt/x/Falvane: ENOENT (No such file or directory)".
using CodeIdentityError = FamilyError<CodeIdentityErrorCode>;

// What signed the manifest: the key made by a development build, or the
// product's production key. The verifying key file says which it is.
enum class CodeTrustClass { productionSigned, developmentTest };

// "productionSigned" or "developmentTest", the texts of the key file.
const char* name(CodeTrustClass trustClass);
std::optional<CodeTrustClass> codeTrustClassFromName(std::string_view text);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The verifying key setting. Its file holds the canonical JSON
// {"public_key_hex":"<64 lowercase hex>","trust_class":"<name>"} and nothing else.
struct CodeVerifyingKey {
  CodeTrustClass trustClass = CodeTrustClass::developmentTest;
  Ed25519PublicKey publicKey{};

  bool operator==(const CodeVerifyingKey&) const = default;
};

std::string codeVerifyingKeyText(const CodeVerifyingKey& key);
CodeVerifyingKey parseCodeVerifyingKey(std::string_view text);

// Where the installed verifying key lives:
// /usr/share/morve/code-verifying-key.json below the system root (a trust
// anchor the package restores with every reinstallation, no configuration).
std::filesystem::path codeVerifyingKeyPath();

// Loads the verifying key from `path` (absolute), trusting it only when no
// one but root could have put it there. The file is reached from the system
// root (or "/" when `path` lies outside it) folder by folder, never through
// a symbolic link; the file and every folder on the way from that root must
// be owned by root and not writable by group or others. Only when
// MORVE_SYSROOT is set (a test tree) may they instead be owned by this
// process's effective user, who then stands in for root. At most 4096 bytes.
CodeVerifyingKey loadCodeVerifyingKey(const std::filesystem::path& path);

// The product's code manifest: per program its identifier and the SHA-256
// of its file, per bundle the SHA-256 of every file by its path relative to
// the bundle folder. Identifiers and the team identifier are 1 to 255
// characters of letters, digits, ".", "_" and "-"; bundle paths are relative
// and made of plain components.
struct CodeManifest {
  std::string teamIdentifier;
  std::map<std::string, std::string> programs;
  std::map<std::string, std::map<std::string, std::string>> bundles;

  bool operator==(const CodeManifest&) const = default;
};

// The signed body: {"bundles":{...},"programs":{...},"team_identifier":...,"version":1}.
// The signature covers its canonical JSON (escaped "/" form).
Json codeManifestBody(const CodeManifest& manifest);

// Where the installation publishes the manifest: state, not configuration,
// so /var/lib, below the system root.
inline constexpr std::string_view kCodeManifestLocation = "/var/lib/morve/code-manifest.json";
// Where builds before it kept it; an installed build of theirs is still
// verified under it until the next installation publishes its own.
inline constexpr std::string_view kFormerCodeManifestLocation = "/etc/morve/code-manifest.json";

// The manifest in force below the system root: the published one, or
// while only an older build's exists, that one.
std::filesystem::path installedCodeManifestPath();
// kCodeManifestLocation and kFormerCodeManifestLocation below the system
// root.
std::filesystem::path publishedCodeManifestPath();
std::filesystem::path formerCodeManifestPath();

// A manifest whose signature verified under a verifying key; the only kind
// of manifest the checks accept. Manifest files are
// {"manifest":<body>,"signature":"<128 lowercase hex>"}, at most 4 MiB, with
// exactly these keys at every level.
class VerifiedCodeManifest {
 public:
  static VerifiedCodeManifest verify(std::string_view text, const CodeVerifyingKey& key);
  static VerifiedCodeManifest load(const std::filesystem::path& path, const CodeVerifyingKey& key);

  const CodeManifest& manifest() const { return manifest_; }
  // The trust class of the key that verified it.
  CodeTrustClass trustClass() const { return trustClass_; }

 private:
  VerifiedCodeManifest(CodeManifest manifest, CodeTrustClass trustClass)
      : manifest_(std::move(manifest)), trustClass_(trustClass) {}

  CodeManifest manifest_;
  CodeTrustClass trustClass_;
};

// An Ed25519 private key for signing manifests. Only build tools and tests
// hold one.
class CodeSigningKey {
 public:
  static CodeSigningKey generate();
  // PKCS #8 PEM, unencrypted, of an Ed25519 key.
  static CodeSigningKey fromPrivateKeyPem(std::string_view pem);

  CodeSigningKey(CodeSigningKey&& other) noexcept;
  CodeSigningKey& operator=(CodeSigningKey&& other) noexcept;
  CodeSigningKey(const CodeSigningKey&) = delete;
  CodeSigningKey& operator=(const CodeSigningKey&) = delete;
  ~CodeSigningKey();

  std::string privateKeyPem() const;
  Ed25519PublicKey publicKey() const;
  Ed25519Signature sign(ByteView message) const;

 private:
  explicit CodeSigningKey(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {}

  std::array<std::uint8_t, 32> seed_{};
};

// The manifest file text for `manifest`, signed with `key`. The manifest
// must be in its form (the verifier's rules), or manifestInvalid.
std::string signCodeManifest(const CodeManifest& manifest, const CodeSigningKey& key);

// SHA-256 of an open regular file, read from its start without moving the
// descriptor's offset.
std::string sha256OfOpenFile(int fd);

// SHA-256 of every regular file below `folder`, by relative path. Symbolic
// links and special files are refused (unsuitableFile).
std::map<std::string, std::string> hashBundleFiles(const std::filesystem::path& folder);

// What a program must be: the manifest's entry `identifier`, in a manifest
// of team `teamIdentifier`.
struct CodeRequirement {
  std::string identifier;
  std::string teamIdentifier;

  bool operator==(const CodeRequirement&) const = default;
};

// The static check of the open file `fd`: a regular file owned by root or
// by this process's effective user, writable by no one else, whose SHA-256
// is the manifest's entry for the requirement. It checks the opened file,
// whatever its path names by now. A process hashes each version of a
// program file once (same device, inode, size, modification and change
// times), not on every check: any change to the file is hashed again.
void requireStaticCodeIdentity(int fd, const VerifiedCodeManifest& manifest,
                               const CodeRequirement& requirement);

// Opens `path` read-only without following a final symbolic link and runs
// the static check on it; the descriptor returned is the checked file.
UniqueFd openCheckedProgram(const std::filesystem::path& path, const VerifiedCodeManifest& manifest,
                            const CodeRequirement& requirement);

// Checks `executableFd` statically, then starts that same open file: the
// program that runs is the one that was checked. Throws CodeIdentityError
// for the check and ProcessError for the start.
ChildProcess spawnCheckedProgram(int executableFd, const VerifiedCodeManifest& manifest,
                                 const CodeRequirement& requirement, const SpawnRequest& request);

// The dynamic check of a running peer: it runs the file installed at
// `installedProgram` (same device and inode through /proc/<pid>/exe), that
// file passes the static check, and the process is the pinned one before
// and after (processMismatch otherwise).
void requireLiveCodeIdentity(const PinnedProcess& process, const std::filesystem::path& installedProgram,
                             const VerifiedCodeManifest& manifest, const CodeRequirement& requirement);

// The same for a pid, pinned by this call.
void requireLiveCodeIdentity(pid_t pid, const std::filesystem::path& installedProgram,
                             const VerifiedCodeManifest& manifest, const CodeRequirement& requirement);

// A client's check of the root broker on `connectedSocket`: the peer runs as
// uid 0 (SO_PEERCRED), `socketDirectory` is a real folder owned by root and
// not writable by group or others, and the installed daemon file passes the
// static check. Peer and folder failures are untrustedBroker.
void requireRootBroker(int connectedSocket, const std::filesystem::path& socketDirectory,
                       const std::filesystem::path& installedDaemon, const VerifiedCodeManifest& manifest,
                       const CodeRequirement& requirement);

// Every file below `bundleFolder` is exactly the manifest's bundle entry
// `requirement.identifier`: no file missing, none added, none changed.
void requireBundleIdentity(const std::filesystem::path& bundleFolder, const VerifiedCodeManifest& manifest,
                           const CodeRequirement& requirement);

}  // namespace morve
