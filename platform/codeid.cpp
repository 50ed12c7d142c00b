/*
 * Decides whether a program file, an application bundle or a running process is the code that a
 * signed manifest names, and also makes such manifests. Control starts at the verifying key file,
 * whose whole folder path is checked; that key verifies the Ed25519 signature over the manifest's
 * canonical body, and only then is the body read into a CodeManifest. The check functions take the
 * resulting VerifiedCodeManifest with a requirement of team and identifier, and compare SHA-256
 * digests of the files on disk with its entries. Digests of program files are kept in one table
 * per process, shared by all threads under a mutex. Signing goes through the same form checks and
 * the same canonical bytes as verification, so the two sides must change together. Failures found
 * here are thrown as CodeIdentityError, whose code tells the kinds apart.
 */
#include "platform/codeid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/file_reads.h"
#include "platform/paths.h"

namespace morve {
namespace {

// The limits for the key setting, the manifest and the PEM text are spelled out again in the error
// texts of their readers, so a changed value needs a changed message. A size equal to a limit
// still passes.
constexpr std::size_t kMaxKeySettingBytes = 4096;
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxPrivateKeyPemBytes = 16 * 1024;
constexpr std::size_t kMaxIdentifierBytes = 255;
constexpr std::size_t kMaxBundlePathBytes = 1024;
// Counted in two places: over all bundles of a manifest together, and over the files found in one
// walk of a bundle folder.
constexpr std::size_t kMaxBundleFiles = 65536;
// The bundle folder itself is depth 0, so folders up to 64 levels below it are entered. Each level
// of the walk holds an open descriptor and a stack frame, which this bounds.
constexpr int kMaxBundleDepth = 64;
constexpr std::uint64_t kManifestVersion = 1;

[[noreturn]] void fail(CodeIdentityErrorCode code, std::string_view step, std::string_view detail) {
  throw CodeIdentityError(code, std::string(step) + ": " + std::string(detail));
}

// The error number is a parameter rather than read from errno here, so a caller that must clean up
// first can save it and pass it on.
[[noreturn]] void failWithErrno(CodeIdentityErrorCode code, std::string_view step, int error) {
  fail(code, step, errnoDescription(error));
}

// ---- OpenSSL ------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using BioPointer = std::unique_ptr<BIO, BioFree>;

// Reports the oldest entry of OpenSSL's per-thread error queue, which is usually the cause, and
// drops the rest so that a later failure on this thread does not report a stale one. The queue may
// be empty, as when a call succeeded but gave an unexpected length; the text is then "no detail".
[[noreturn]] void failCrypto(CodeIdentityErrorCode code, std::string_view step) {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  char text[256] = "no detail";
  if (error != 0) ERR_error_string_n(error, text, sizeof text);
  fail(code, step, text);
}

// CodeSigningKey stores just the 32-byte seed; each operation on it builds a short-lived OpenSSL
// key here, which the returned pointer frees.
KeyPointer privateKeyFromSeed(const std::array<std::uint8_t, 32>& seed) {
  KeyPointer key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) failCrypto(CodeIdentityErrorCode::cryptoFailure, "EVP_PKEY_new_raw_private_key");
  return key;
}

std::array<std::uint8_t, 32> seedOf(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> seed{};
  // The length goes in as the buffer's capacity and comes back as the bytes written, so both the
  // result and the length have to be checked.
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key, seed.data(), &length) != 1 || length != seed.size()) {
    failCrypto(CodeIdentityErrorCode::signingKeyInvalid, "EVP_PKEY_get_raw_private_key");
  }
  return seed;
}

// Answers false for a wrong signature and equally for a key OpenSSL refuses or a failed
// allocation, so nothing but a completed, matching verification gives true. The caller cannot tell
// these cases apart.
bool verifyEd25519(const Ed25519PublicKey& publicKey, ByteView message, const Ed25519Signature& signature) {
  const KeyPointer key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  const DigestContextPointer context(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing and takes the message in one call. The
  // comparison with 1 matters: OpenSSL reports a mismatch as 0 and may report other errors as
  // negative numbers, which would count as true in a plain test.
  const bool valid = key && context &&
                     EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  // A mismatch is an ordinary answer here, so its queue entries are removed before they can show
  // up in the text of an unrelated failCrypto.
  ERR_clear_error();
  return valid;
}

// ---- Text forms -----------------------------------------------------------

// Exactly N bytes in lowercase hexadecimal.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixedLowerHex(std::string_view text) {
  const std::optional<Bytes> bytes = decodeLowerHex(text);
  // Two characters make one byte: a 32-byte key needs exactly 64 characters and a 64-byte
  // signature 128. Shorter or longer text is refused, not padded or cut.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> fixed{};
  std::copy(bytes->begin(), bytes->end(), fixed.begin());
  return fixed;
}

// The ranges are written out instead of using isalnum, so the locale has no influence. Quotes,
// slashes and blanks are outside the set, which lets identifiers stand unescaped in error texts.
bool isIdentifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentifierBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

bool isPlainComponent(std::string_view component) {
  return !component.empty() && component != "." && component != "..";
}

// The form of a file's path inside a bundle: relative, "/" between components, no control
// characters. The manifest's paths and the names met on disk both pass through here, so the two
// sides can be compared as plain strings.
bool isBundlePath(std::string_view text) {
  if (text.empty() || text.size() > kMaxBundlePathBytes || !isValidUtf8(text)) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would
        // fall below 0x20; the cast keeps such names allowed.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    // Without a further "/" find returns npos, and min turns that into the end of the text. A
    // leading, doubled or trailing slash yields an empty component and is refused: for "a/" the
    // second round has start = 2 = size, and substr(2, 0) is empty.
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (!isPlainComponent(text.substr(start, end - start))) return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

[[noreturn]] void failSetting(std::string_view why) {
  fail(CodeIdentityErrorCode::keySettingInvalid, "read code verifying key", why);
}

[[noreturn]] void failManifest(std::string_view why) {
  fail(CodeIdentityErrorCode::manifestInvalid, "read code manifest", why);
}

// Equal counts plus the presence of each listed key leave no room for an extra one. This holds as
// long as the list itself has no repeats.
bool hasExactKeys(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&value](std::string_view key) {
    return value.contains(std::string(key));
  });
}

// Run before signing and again after reading, so a manifest whose names, paths or digests are out
// of form is refused by the signer too, not first by the program that reads it. Empty program and
// bundle tables are accepted.
void requireManifestForm(const CodeManifest& manifest) {
  if (!isIdentifier(manifest.teamIdentifier)) failManifest("team identifier not in its form");
  for (const auto& [identifier, digest] : manifest.programs) {
    if (!isIdentifier(identifier)) failManifest("program identifier \"" + identifier + "\" not in its form");
    if (!isLowerHexDigest(digest)) failManifest("digest of program \"" + identifier + "\" not in its form");
  }
  std::size_t fileCount = 0;
  for (const auto& [identifier, files] : manifest.bundles) {
    if (!isIdentifier(identifier)) failManifest("bundle identifier \"" + identifier + "\" not in its form");
    for (const auto& [path, digest] : files) {
      if (!isBundlePath(path)) failManifest("bundle path \"" + path + "\" not in its form");
      if (!isLowerHexDigest(digest)) failManifest("digest of \"" + path + "\" not in its form");
    }
    fileCount += files.size();
  }
  if (fileCount > kMaxBundleFiles) failManifest("too many bundle files");
}

// Checks shape only, an object whose values are text. Whether keys and digests have their proper
// form is left to requireManifestForm, which readManifestBody calls once all tables are filled.
std::map<std::string, std::string> readDigestTable(const Json& table, std::string_view what) {
  if (!table.is_object()) failManifest(std::string(what) + " is not an object");
  std::map<std::string, std::string> digests;
  for (const auto& [key, value] : table.items()) {
    if (!value.is_string()) failManifest(std::string(what) + " entry \"" + key + "\" is not text");
    digests.emplace(key, value.get<std::string>());
  }
  return digests;
}

// Expects a body whose signature has already been verified. The key list must match what
// codeManifestBody writes; an added field needs a change in both.
CodeManifest readManifestBody(const Json& body) {
  if (!hasExactKeys(body, {"bundles", "programs", "team_identifier", "version"})) {
    failManifest("body keys are not exactly bundles, programs, team_identifier, version");
  }
  // The reader returns an optional, and an empty one is unequal to any number, so a version given
  // as text, as a fraction or below zero fails here as well.
  if (readStrictUnsigned(body.at("version")) != kManifestVersion) failManifest("unknown version");
  if (!body.at("team_identifier").is_string()) failManifest("team_identifier is not text");
  CodeManifest manifest;
  manifest.teamIdentifier = body.at("team_identifier").get<std::string>();
  manifest.programs = readDigestTable(body.at("programs"), "programs");
  const Json& bundles = body.at("bundles");
  if (!bundles.is_object()) failManifest("bundles is not an object");
  for (const auto& [identifier, files] : bundles.items()) {
    manifest.bundles.emplace(identifier, readDigestTable(files, "bundle \"" + identifier + "\""));
  }
  requireManifestForm(manifest);
  return manifest;
}

// The exact bytes that are signed and verified. The verifier writes the parsed body anew instead
// of taking the bytes from the file, so whitespace and key order in the file do not affect the
// signature, while a change to this form would invalidate manifests already signed. A
// floating-point number in the body, for example, has no canonical form and is reported as an
// invalid manifest.
std::string canonicalBody(const Json& body) {
  try {
    return canonicalJson(body, CanonicalForm::escapedSlash);
  } catch (const CanonicalJsonError&) {
    failManifest("the body has no canonical form");
  }
}

// ---- Files ---------------------------------------------------------------

struct stat statusOf(int fd, std::string_view subject) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) failWithErrno(CodeIdentityErrorCode::ioFailure, "fstat " + std::string(subject), errno);
  return status;
}

// Translates the file reader's own exception into the caller's code, so a key setting that cannot
// be read and a manifest that cannot be read stay distinguishable.
Bytes readCapped(int fd, std::size_t maxBytes, CodeIdentityErrorCode code, std::string_view subject) {
  try {
    return readWholeFile(fd, maxBytes);
  } catch (const DurableFileError& error) {
    fail(code, "read " + std::string(subject), error.what());
  }
}

// Owners that may stand behind the verifying key: root, and in a test tree
// (MORVE_SYSROOT set) the effective user running the test.
bool isKeyOwner(uid_t owner) { return owner == 0 || (!systemRoot().empty() && owner == ::geteuid()); }

// Works on the open descriptor, not on a path, so the object checked is the object used
// afterwards.
void requireKeyOwnerAndMode(int fd, std::string_view subject) {
  const struct stat status = statusOf(fd, subject);
  if (!isKeyOwner(status.st_uid)) {
    fail(CodeIdentityErrorCode::keySettingUnsafe, "check " + std::string(subject),
         "owned by uid " + std::to_string(status.st_uid));
  }
  // Mode 0644 has neither bit and passes; 0664 has the group's write bit and is refused. Read
  // permission for others does not matter, as the key is public.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(CodeIdentityErrorCode::keySettingUnsafe, "check " + std::string(subject), "writable by group or others");
  }
}

// A failed no-follow open: a link in the way is unsafe, absence is a
// missing setting.
[[noreturn]] void failKeyOpen(int parentFd, const std::string& name, const std::string& subject, int error) {
  struct stat status {};
  // With O_NOFOLLOW a link at the last component gives ELOOP. When O_DIRECTORY is set too, Linux
  // can answer ENOTDIR instead, which an ordinary file in a folder's place gives as well, so a
  // second look without following tells the two apart.
  if (error == ELOOP || (error == ENOTDIR && ::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(status.st_mode))) {
    fail(CodeIdentityErrorCode::keySettingUnsafe, "open " + subject, "a symbolic link");
  }
  failWithErrno(CodeIdentityErrorCode::keySettingInvalid, "open " + subject, error);
}

// Where the walk to the key file starts, and the components below it.
std::pair<std::filesystem::path, std::vector<std::string>> keyWalk(const std::filesystem::path& path) {
  // Folds "." and ".." by text alone, without consulting the file system; the walk then opens the
  // folded path component by component.
  const std::filesystem::path normal = path.lexically_normal();
  std::filesystem::path start = "/";
  std::filesystem::path below = normal.relative_path();
  const std::string root = systemRoot();
  if (!root.empty()) {
    // With a system root of /tmp/t, the path /tmp/t/usr/k.json gives "usr/k.json" and the walk
    // starts at /tmp/t. The path /etc/k.json gives "../../etc/k.json", which leads out of the
    // root, so the walk starts at "/". A result of "." means the path is the root itself.
    const std::filesystem::path relative = normal.lexically_relative(root);
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
      start = root;
      below = relative;
    }
  }
  std::vector<std::string> components;
  for (const std::filesystem::path& component : below) {
    // A path ending in a slash iterates with an empty last component and is refused here, since it
    // names a folder.
    if (!isPlainComponent(component.string())) {
      fail(CodeIdentityErrorCode::keySettingInvalid, "check " + path.string(), "not a plain file path");
    }
    components.push_back(component.string());
  }
  if (components.empty()) fail(CodeIdentityErrorCode::keySettingInvalid, "check " + path.string(), "names no file");
  return {start, components};
}

// Opens the key file by walking down from the start folder, checking owner and mode at each step.
// The folders count as much as the file: whoever can write to one of them can put another entry in
// its place. The returned descriptor is the one that was checked, so the caller reads from it and
// does not open the path again.
UniqueFd openTrustedKeyFile(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    fail(CodeIdentityErrorCode::keySettingInvalid, "check " + path.string(), "not an absolute path");
  }
  const auto [start, components] = keyWalk(path);
  UniqueFd folder(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) failWithErrno(CodeIdentityErrorCode::keySettingInvalid, "open " + start.string(), errno);
  requireKeyOwnerAndMode(folder.get(), "folder " + start.string());
  std::filesystem::path reached = start;
  // Stops before the last component, which is the file. Each openat is relative to the folder just
  // checked, so renaming a folder higher up during the walk cannot redirect it. For
  // usr/share/k.json the loop opens usr and then share.
  for (std::size_t index = 0; index + 1 < components.size(); ++index) {
    reached /= components[index];
    UniqueFd next(::openat(folder.get(), components[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) failKeyOpen(folder.get(), components[index], "folder " + reached.string(), errno);
    requireKeyOwnerAndMode(next.get(), "folder " + reached.string());
    folder = std::move(next);
  }
  const std::string& fileName = components.back();
  // The type can be checked only once the file is open. Until then O_NONBLOCK keeps a FIFO without
  // a writer from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  UniqueFd file(::openat(folder.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) failKeyOpen(folder.get(), fileName, path.string(), errno);
  if (!S_ISREG(statusOf(file.get(), path.string()).st_mode)) {
    fail(CodeIdentityErrorCode::keySettingUnsafe, "check " + path.string(), "not a regular file");
  }
  requireKeyOwnerAndMode(file.get(), path.string());
  return file;
}

// A program file proves something only while no one but root (or we
// ourselves) can rewrite it between the check and its use. Returns the
// file's status as checked.
struct stat requireProgramFile(int fd, std::string_view subject) {
  // Taken once and handed back, so that programFileDigest looks up and stores its digest under the
  // very status these checks passed. Unlike isKeyOwner, the effective user is accepted as owner
  // here whether or not a system root is set.
  const struct stat status = statusOf(fd, subject);
  if (!S_ISREG(status.st_mode)) fail(CodeIdentityErrorCode::unsuitableFile, "check " + std::string(subject), "not a regular file");
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    fail(CodeIdentityErrorCode::unsuitableFile, "check " + std::string(subject),
         "owned by uid " + std::to_string(status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(CodeIdentityErrorCode::unsuitableFile, "check " + std::string(subject), "writable by group or others");
  }
  return status;
}

// ---- Digests of program files, once per process ----------------------------
//
// Hashing a program reads the whole file, and peers are checked on every
// connection and every command: a process keeps the digest of each program
// file it hashed, by the file's version (device, inode, size, modification
// and change times), and hashes the file again only when that version
// moves. Every change to a file's content or metadata sets its change time
// to the current time, and no one can set it back. Two changes within one
// tick of the file system's clock (a second on ext2) can leave the same
// times, so a digest is kept only for a file whose change time lies at
// least kSettledAge before the hash began. Only program files that nobody
// but root (or this process's own user) can rewrite are kept; their owner
// writing through a mapping made before the hash is the one change this
// does not see, as it would not be seen between a check and the file's use.
// A bundle's files are kept the same way: a daemon checks the whole
// application bundle (its guest images some 200 MB) twice for every append
// phase.

constexpr std::chrono::seconds kSettledAge{2};
// Above a bundle's files and the programs beside it.
constexpr std::size_t kMaxKeptDigests = 4096;

// The key under which a digest is kept. Two files with the same content but different inodes have
// separate entries.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  long changedNanoseconds = 0;

  // Compares the members in the order of their declaration, which gives the map its ordering. A
  // member added above joins the comparison by itself, but versionOf must fill it.
  auto operator<=>(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& status) {
  return FileVersion{.device = status.st_dev,
                     .inode = status.st_ino,
                     .size = status.st_size,
                     .modifiedSeconds = status.st_mtim.tv_sec,
                     .modifiedNanoseconds = status.st_mtim.tv_nsec,
                     .changedSeconds = status.st_ctim.tv_sec,
                     .changedNanoseconds = status.st_ctim.tv_nsec};
}

// The digest table behind programFileDigest. Each method takes the lock for its whole body, and no
// hashing happens under it, so one thread reading a large file does not hold up lookups by others.
class KeptProgramDigests {
 public:
  // Returns a copy, because another thread's keep may clear the table as soon as the lock is
  // released.
  std::optional<std::string> find(const FileVersion& version) {
    const std::lock_guard lock(mutex_);
    const auto found = digests_.find(version);
    if (found == digests_.end()) return std::nullopt;
    return found->second;
  }

  // The caller decides whether a digest may be kept; this method stores what it is given. A full
  // table is emptied as a whole, so at 4096 entries the next call leaves one. The price is hashing
  // the other files again.
  void keep(const FileVersion& version, const std::string& digest) {
    const std::lock_guard lock(mutex_);
    // Replaced programs leave old versions behind; a bound keeps a
    // long-running daemon's memory flat.
    if (digests_.size() >= kMaxKeptDigests) digests_.clear();
    // Two threads can miss the same version and both hash the file; the later one just overwrites
    // the entry.
    digests_.insert_or_assign(version, digest);
  }

 private:
  std::mutex mutex_;
  std::map<FileVersion, std::string> digests_;
};

// The static local is initialized once, even when the first calls come from several threads
// together.
KeptProgramDigests& keptProgramDigests() {
  // Never destroyed: a thread may still check a peer while the process exits.
  static KeptProgramDigests* const kept = std::make_unique<KeptProgramDigests>().release();
  return *kept;
}

// Brings a file system time onto the scale of system_clock, so it can be compared with the start
// of a hash. Precision finer than the clock's own tick is cut off.
std::chrono::system_clock::time_point timePointOf(const timespec& time) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(time.tv_sec) +
                                                                      std::chrono::nanoseconds(time.tv_nsec)));
}

// The SHA-256 of the checked program file `fd` whose status is `checked`.
std::string programFileDigest(int fd, const struct stat& checked, std::string_view subject) {
  // A version already in the table is answered without reading the file. Otherwise the file is
  // hashed, and the digest is returned in either case; the conditions below govern only whether it
  // is also kept for later calls.
  const FileVersion version = versionOf(checked);
  if (std::optional<std::string> kept = keptProgramDigests().find(version)) return *std::move(kept);
  // Must be taken before the hash. Measured afterwards, a long read would make a file look settled
  // that had changed just before the read began.
  const auto started = std::chrono::system_clock::now();
  std::string digest = sha256OfOpenFile(fd);
  // A second status after the last read: a write during the hash moves the change time, and the
  // digest may then mix old and new content, so it must not be stored under the old version.
  const bool unchanged = versionOf(statusOf(fd, subject)) == version;
  // With a change time of 100.0 s, a hash begun at 101.5 s is not kept, since 102.0 is later,
  // while one begun at 102.0 s is. A change time ahead of the clock fails the same comparison, so
  // such a file is hashed again on each call.
  if (unchanged && timePointOf(checked.st_ctim) + kSettledAge <= started) keptProgramDigests().keep(version, digest);
  return digest;
}

// The SHA-256 of one open file of a bundle: kept as a program file's when
// only root or this process's user can rewrite it, hashed each time
// otherwise.
std::string bundleFileDigest(int fd, std::string_view subject) {
  const struct stat status = statusOf(fd, subject);
  // Unlike requireProgramFile, a foreign owner or a writable mode is no failure here; it only
  // rules out the table, and the content is still compared with the manifest. Anything but a
  // regular file also takes the second route, where sha256OfOpenFile refuses it.
  const bool protectedFile = S_ISREG(status.st_mode) && (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
                             (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return protectedFile ? programFileDigest(fd, status, subject) : sha256OfOpenFile(fd);
}

// `name` may be a single entry of folderFd or, as openProgramFile uses it, a whole path with
// AT_FDCWD. O_NOFOLLOW concerns its last component. The file's type is not checked here, so
// callers check it on the descriptor.
UniqueFd openFileNoFollow(int folderFd, const std::string& name, const std::string& subject) {
  UniqueFd file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    if (error == ELOOP) fail(CodeIdentityErrorCode::unsuitableFile, "open " + subject, "a symbolic link");
    failWithErrno(CodeIdentityErrorCode::ioFailure, "open " + subject, error);
  }
  return file;
}

UniqueFd openProgramFile(const std::filesystem::path& path) {
  return openFileNoFollow(AT_FDCWD, path.string(), path.string());
}

struct DirectoryClose {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Lists a folder completely before returning, so the directory stream is closed again before the
// walk descends. Names come in the file system's order, unsorted.
std::vector<std::string> entryNames(int folderFd, const std::string& subject) {
  // The stream takes over the descriptor it is given and closes it at the end, so it gets a
  // duplicate and folderFd stays open for the caller. Both share one read position: a second
  // listing through the same folderFd would begin where this one stopped.
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) failWithErrno(CodeIdentityErrorCode::ioFailure, "dup " + subject, errno);
  const std::unique_ptr<DIR, DirectoryClose> directory(::fdopendir(copy));
  if (!directory) {
    // When fdopendir fails it has not taken the duplicate, which must be closed by hand. The close
    // may overwrite errno, hence the copy.
    const int error = errno;
    ::close(copy);
    failWithErrno(CodeIdentityErrorCode::ioFailure, "fdopendir " + subject, error);
  }
  std::vector<std::string> names;
  // readdir returns null at the end of the folder and on failure alike; only errno separates them.
  // It is cleared before each call, again at the foot of the loop, because storing a name may have
  // set it.
  errno = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) failWithErrno(CodeIdentityErrorCode::ioFailure, "readdir " + subject, errno);
  return names;
}

// A bundle's files, hashed side by side (FileReads): the walk opens each file
// and hands it here. The first check of a bundle reads every byte of it (its
// guest images some 200 MB), which one core takes the better part of a
// second for. A failure is the one the walk would have met first: the
// earliest file's in walk order, and one of the walk itself only after every
// file before it was hashed (the caller's finish()).
class BundleHasher {
 public:
  // Holds a reference to the caller's map, and its tasks hold a pointer to the hasher, so both
  // must stay alive until finish() has returned. Reading the map earlier would race with the
  // tasks.
  BundleHasher(const std::filesystem::path& folder, std::map<std::string, std::string>& digests, bool keptDigests)
      : reads_({folder.string()}, kHashThreads), digests_(digests), keptDigests_(keptDigests) {}

  void add(const std::string& relative, UniqueFd file, std::uint64_t sizeBytes) {
    // The walk calls add from a single thread, so the counter needs no lock. File 65536 is
    // accepted, the next one refused.
    if (++files_ > kMaxBundleFiles) fail(CodeIdentityErrorCode::unsuitableFile, "hash bundle", "too many files");
    reads_.read(std::move(file), sizeBytes, [this, relative](int fd) {
      std::string digest = keptDigests_ ? bundleFileDigest(fd, relative) : sha256OfOpenFile(fd);
      // Hashing is done by now; the lock covers just the insertion, so tasks wait for each other
      // only briefly.
      const std::lock_guard lock(mutex_);
      digests_.emplace(relative, std::move(digest));
    });
  }

  void finish() { reads_.finish(); }

 private:
  static constexpr unsigned kHashThreads = 8;
  FileReads reads_;
  std::mutex mutex_;
  std::map<std::string, std::string>& digests_;
  const bool keptDigests_;
  std::size_t files_ = 0;
};

// Walks depth first, building paths relative to the bundle folder: prefix "lib" and name "a.so"
// give "lib/a.so", the key used in the manifest. Folders add no entry of their own, so an empty
// folder leaves no trace in the result.
void hashFolderInto(int folderFd, const std::string& prefix, int depth, BundleHasher& hasher) {
  if (depth > kMaxBundleDepth) fail(CodeIdentityErrorCode::unsuitableFile, "hash " + prefix, "nested too deeply");
  for (const std::string& name : entryNames(folderFd, prefix.empty() ? "bundle folder" : prefix)) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (!isBundlePath(relative)) fail(CodeIdentityErrorCode::unsuitableFile, "hash " + relative, "name not in its form");
    struct stat status {};
    // Does not follow links, so a link is seen as a link and ends in the last branch, where it
    // fails the walk. Skipping it would hide from the comparison something the bundle contains.
    if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failWithErrno(CodeIdentityErrorCode::ioFailure, "stat " + relative, errno);
    }
    if (S_ISDIR(status.st_mode)) {
      // The entry may have been replaced since its status was read, so the open insists once more
      // on a folder that is not a link.
      const UniqueFd folder(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) failWithErrno(CodeIdentityErrorCode::ioFailure, "open " + relative, errno);
      hashFolderInto(folder.get(), relative, depth + 1, hasher);
    } else if (S_ISREG(status.st_mode)) {
      // The size comes from the status taken before the open and is passed on to FileReads; the
      // hash itself reads to the end of the file, whatever this number says.
      hasher.add(relative, openFileNoFollow(folderFd, name, relative), static_cast<std::uint64_t>(status.st_size));
    } else {
      fail(CodeIdentityErrorCode::unsuitableFile, "hash " + relative, "neither a regular file nor a folder");
    }
  }
}

// With `keptDigests`, a file's digest may come from what this process kept
// (bundleFileDigest).
void hashFolderInto(int folderFd, const std::filesystem::path& folder, std::map<std::string, std::string>& digests,
                    bool keptDigests) {
  BundleHasher hasher(folder, digests, keptDigests);
  try {
    hashFolderInto(folderFd, "", 0, hasher);
  } catch (...) {
    // Files handed over before the walk failed may have failures of their own, which come earlier
    // in walk order. If finish() throws one, it replaces the walk's error; otherwise the walk's
    // error is thrown on.
    hasher.finish();
    throw;
  }
  hasher.finish();
}

// ---- Checks --------------------------------------------------------------

const std::string& requiredProgramDigest(const VerifiedCodeManifest& manifest, const CodeRequirement& requirement) {
  // The team comes first, so a manifest of another team is reported as such even when it lacks the
  // identifier, and an equal identifier under another team does not count.
  if (manifest.manifest().teamIdentifier != requirement.teamIdentifier) {
    fail(CodeIdentityErrorCode::teamMismatch, "check \"" + requirement.identifier + "\"",
         "manifest of team \"" + manifest.manifest().teamIdentifier + "\", required \"" +
             requirement.teamIdentifier + "\"");
  }
  const auto entry = manifest.manifest().programs.find(requirement.identifier);
  if (entry == manifest.manifest().programs.end()) {
    fail(CodeIdentityErrorCode::unknownCode, "check \"" + requirement.identifier + "\"", "not in the manifest");
  }
  return entry->second;
}

// Runs `step`, turning a process identity failure into processMismatch.
template <typename Step>
auto asProcessCheck(Step&& step) {
  // Only ProcessIdentityError is translated; a CodeIdentityError raised inside the step passes
  // through with its own code.
  try {
    return step();
  } catch (const ProcessIdentityError& error) {
    fail(CodeIdentityErrorCode::processMismatch, "check live process", error.what());
  }
}

}  // namespace

const char* name(CodeIdentityErrorCode code) {
  // Without a default label, compilers can warn when a new enumerator has no case. The return
  // after the switch serves values outside the enumeration.
  switch (code) {
    case CodeIdentityErrorCode::keySettingUnsafe:
      return "keySettingUnsafe";
    case CodeIdentityErrorCode::keySettingInvalid:
      return "keySettingInvalid";
    case CodeIdentityErrorCode::manifestInvalid:
      return "manifestInvalid";
    case CodeIdentityErrorCode::signatureInvalid:
      return "signatureInvalid";
    case CodeIdentityErrorCode::teamMismatch:
      return "teamMismatch";
    case CodeIdentityErrorCode::unknownCode:
      return "unknownCode";
    case CodeIdentityErrorCode::unsuitableFile:
      return "unsuitableFile";
    case CodeIdentityErrorCode::codeMismatch:
      return "codeMismatch";
    case CodeIdentityErrorCode::processMismatch:
      return "processMismatch";
    case CodeIdentityErrorCode::untrustedBroker:
      return "untrustedBroker";
    case CodeIdentityErrorCode::signingKeyInvalid:
      return "signingKeyInvalid";
    case CodeIdentityErrorCode::ioFailure:
      return "ioFailure";
    case CodeIdentityErrorCode::cryptoFailure:
      return "cryptoFailure";
  }
  return "ioFailure";
}

const char* name(CodeTrustClass trustClass) {
  switch (trustClass) {
    case CodeTrustClass::productionSigned:
      return "productionSigned";
    case CodeTrustClass::developmentTest:
      return "developmentTest";
  }
  return "developmentTest";
}

std::optional<CodeTrustClass> codeTrustClassFromName(std::string_view text) {
  // Matches against name(), so the text written by codeVerifyingKeyText reads back to the same
  // class. The match is exact, case included. A new class has to be added to this list, or its
  // name is refused.
  for (const CodeTrustClass trustClass : {CodeTrustClass::productionSigned, CodeTrustClass::developmentTest}) {
    if (text == name(trustClass)) return trustClass;
  }
  return std::nullopt;
}

// The counterpart of parseCodeVerifyingKey: the same two keys, and a final newline that JSON
// parsing skips as whitespace.
std::string codeVerifyingKeyText(const CodeVerifyingKey& key) {
  const Json setting = {{"public_key_hex", lowerHex(key.publicKey)}, {"trust_class", name(key.trustClass)}};
  return canonicalJson(setting, CanonicalForm::escapedSlash) + "\n";
}

// Checks from the outside in: size before parsing, shape before values. Any extra key is refused,
// so a setting with an added field cannot be read until this function knows it.
CodeVerifyingKey parseCodeVerifyingKey(std::string_view text) {
  if (text.size() > kMaxKeySettingBytes) failSetting("larger than 4096 bytes");
  const std::optional<Json> setting = parseJsonStrict(text);
  if (!setting || !hasExactKeys(*setting, {"public_key_hex", "trust_class"})) {
    failSetting("not an object of exactly public_key_hex and trust_class");
  }
  const Json& keyText = setting->at("public_key_hex");
  const Json& classText = setting->at("trust_class");
  if (!keyText.is_string() || !classText.is_string()) failSetting("values are not text");
  const auto publicKey = fixedLowerHex<32>(keyText.get<std::string>());
  if (!publicKey) failSetting("public_key_hex is not 64 lowercase hexadecimal characters");
  const std::optional<CodeTrustClass> trustClass = codeTrustClassFromName(classText.get<std::string>());
  if (!trustClass) failSetting("unknown trust_class");
  return CodeVerifyingKey{.trustClass = *trustClass, .publicKey = *publicKey};
}

std::filesystem::path codeVerifyingKeyPath() { return underSystemRoot("/usr/share/morve/code-verifying-key.json"); }

std::filesystem::path publishedCodeManifestPath() { return underSystemRoot(kCodeManifestLocation); }

std::filesystem::path formerCodeManifestPath() { return underSystemRoot(kFormerCodeManifestLocation); }

std::filesystem::path installedCodeManifestPath() {
  const std::filesystem::path published = publishedCodeManifestPath();
  struct stat status {};
  // Only a definite absence leads on to the former location. Any other lstat error, such as a
  // denied folder, still gives the published path, so that opening it reports the real cause. A
  // link counts as present even if its target is gone.
  if (::lstat(published.c_str(), &status) == 0 || errno != ENOENT) return published;
  const std::filesystem::path former = formerCodeManifestPath();
  // With neither file in place the published path is returned, and a later load names that one in
  // its error.
  return ::lstat(former.c_str(), &status) == 0 ? former : published;
}

CodeVerifyingKey loadCodeVerifyingKey(const std::filesystem::path& path) {
  const UniqueFd file = openTrustedKeyFile(path);
  const Bytes text = readCapped(file.get(), kMaxKeySettingBytes, CodeIdentityErrorCode::keySettingInvalid, path.string());
  return parseCodeVerifyingKey(toText(text));
}

// The inverse of readManifestBody, and the body that gets signed. Names and version must agree
// with what the reader demands.
Json codeManifestBody(const CodeManifest& manifest) {
  // Starts as an object on purpose: a default Json is null, and a manifest without bundles would
  // then be signed in a form that readManifestBody refuses.
  Json bundles = Json::object();
  for (const auto& [identifier, files] : manifest.bundles) bundles[identifier] = Json(files);
  return Json{{"bundles", bundles},
              {"programs", Json(manifest.programs)},
              {"team_identifier", manifest.teamIdentifier},
              {"version", kManifestVersion}};
}

// Works in a fixed order: size, outer shape, signature, then the body's fields. Until the
// signature matches, the body is only rewritten canonically, not interpreted. Parsing refuses
// duplicate keys, so there is one reading of the text to verify.
VerifiedCodeManifest VerifiedCodeManifest::verify(std::string_view text, const CodeVerifyingKey& key) {
  if (text.size() > kMaxManifestBytes) failManifest("larger than 4 MiB");
  const std::optional<Json> document = parseJsonStrict(text);
  if (!document || !hasExactKeys(*document, {"manifest", "signature"})) {
    failManifest("not an object of exactly manifest and signature");
  }
  const Json& signatureText = document->at("signature");
  if (!signatureText.is_string()) failManifest("signature is not text");
  const auto signature = fixedLowerHex<64>(signatureText.get<std::string>());
  if (!signature) failManifest("signature is not 128 lowercase hexadecimal characters");
  const Json& body = document->at("manifest");
  if (!verifyEd25519(key.publicKey, asBytes(canonicalBody(body)), *signature)) {
    fail(CodeIdentityErrorCode::signatureInvalid, "verify code manifest", "the signature does not match the key");
  }
  // The trust class comes from the key, not from the manifest, so a manifest cannot claim a class
  // for itself.
  return VerifiedCodeManifest(readManifestBody(body), key.trustClass);
}

// Neither owner nor mode of the file is checked, since acceptance rests on the signature.
// O_NONBLOCK keeps the open from waiting on a FIFO. A missing file is reported as manifestInvalid,
// not as ioFailure.
VerifiedCodeManifest VerifiedCodeManifest::load(const std::filesystem::path& path, const CodeVerifyingKey& key) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) failWithErrno(CodeIdentityErrorCode::manifestInvalid, "open " + path.string(), errno);
  const Bytes text = readCapped(file.get(), kMaxManifestBytes, CodeIdentityErrorCode::manifestInvalid, path.string());
  return verify(toText(text), key);
}

CodeSigningKey CodeSigningKey::generate() {
  const KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) failCrypto(CodeIdentityErrorCode::cryptoFailure, "EVP_PKEY_Q_keygen ED25519");
  return CodeSigningKey(seedOf(key.get()));
}

// Accepts an unencrypted Ed25519 private key in PEM form and keeps its seed alone. The size limit
// also guarantees that the length fits the int which OpenSSL takes.
CodeSigningKey CodeSigningKey::fromPrivateKeyPem(std::string_view pem) {
  if (pem.size() > kMaxPrivateKeyPemBytes) {
    fail(CodeIdentityErrorCode::signingKeyInvalid, "read signing key", "larger than 16 KiB");
  }
  // The BIO reads straight from the caller's text without copying it, so `pem` has to outlive it,
  // as it does within this call.
  const BioPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) failCrypto(CodeIdentityErrorCode::cryptoFailure, "BIO_new_mem_buf");
  // No pass phrase callback may prompt on a terminal: an encrypted key is refused.
  pem_password_cb* noPassPhrase = [](char*, int, int, void*) { return 0; };
  const KeyPointer key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
  if (!key) failCrypto(CodeIdentityErrorCode::signingKeyInvalid, "PEM_read_bio_PrivateKey");
  // Other key types parse without error, so the type needs its own test before the raw seed is
  // asked for; it also gives a clearer message than the failed extraction would.
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    fail(CodeIdentityErrorCode::signingKeyInvalid, "read signing key", "not an Ed25519 key");
  }
  return CodeSigningKey(seedOf(key.get()));
}

// Moving an array copies it, so the source is wiped explicitly; otherwise the seed would remain in
// two objects. A moved-from key must not be used to sign.
CodeSigningKey::CodeSigningKey(CodeSigningKey&& other) noexcept : seed_(other.seed_) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

CodeSigningKey& CodeSigningKey::operator=(CodeSigningKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe the seed it is meant to keep.
  if (this != &other) {
    seed_ = other.seed_;
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

// OPENSSL_cleanse instead of memset, because a compiler may drop a plain write to memory that is
// about to go out of use.
CodeSigningKey::~CodeSigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::string CodeSigningKey::privateKeyPem() const {
  const KeyPointer key = privateKeyFromSeed(seed_);
  const BioPointer bio(BIO_new(BIO_s_mem()));
  // No cipher and no pass phrase are given, so the text is an unencrypted private key, the form
  // fromPrivateKeyPem reads back.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    failCrypto(CodeIdentityErrorCode::cryptoFailure, "PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which is freed on return, so the text is copied into
  // the string first.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Ed25519PublicKey CodeSigningKey::publicKey() const {
  const KeyPointer key = privateKeyFromSeed(seed_);
  Ed25519PublicKey publicKey{};
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
    failCrypto(CodeIdentityErrorCode::cryptoFailure, "EVP_PKEY_get_raw_public_key");
  }
  return publicKey;
}

// Ed25519 signing is deterministic: the same seed and message give the same 64 bytes. Signing an
// unchanged manifest again therefore yields identical text.
Ed25519Signature CodeSigningKey::sign(ByteView message) const {
  const KeyPointer key = privateKeyFromSeed(seed_);
  const DigestContextPointer context(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    failCrypto(CodeIdentityErrorCode::cryptoFailure, "EVP_DigestSign");
  }
  return signature;
}

// Checks the form first, so nothing is signed that the reader's form check would refuse. The
// signature covers the body alone, without the surrounding object or the final newline.
std::string signCodeManifest(const CodeManifest& manifest, const CodeSigningKey& key) {
  requireManifestForm(manifest);
  const Json body = codeManifestBody(manifest);
  const Ed25519Signature signature = key.sign(asBytes(canonicalBody(body)));
  const Json document = {{"manifest", body}, {"signature", lowerHex(signature)}};
  return canonicalJson(document, CanonicalForm::escapedSlash) + "\n";
}

// Hashes from the first byte regardless of the descriptor's position and leaves that position
// alone, because pread takes its own offset. Callers can hash a descriptor and then still read or
// execute it.
std::string sha256OfOpenFile(int fd) {
  const std::string subject = "descriptor " + std::to_string(fd);
  if (!S_ISREG(statusOf(fd, subject).st_mode)) {
    fail(CodeIdentityErrorCode::unsuitableFile, "hash " + subject, "not a regular file");
  }
  Sha256 digest;
  std::vector<std::uint8_t> chunk(64 * 1024);
  off_t offset = 0;
  for (;;) {
    const ssize_t count = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (count < 0) {
      // A signal interrupted the read before it delivered anything; the offset has not moved, so
      // the same range is tried again.
      if (errno == EINTR) continue;
      failWithErrno(CodeIdentityErrorCode::ioFailure, "pread " + subject, errno);
    }
    // Zero bytes mean the end of the file. An empty file arrives here at once and gets the digest
    // of empty input. Short reads need no special care, as the offset advances by what was
    // actually read.
    if (count == 0) return digest.finishHex();
    digest.update(ByteView(chunk.data(), static_cast<std::size_t>(count)));
    offset += count;
  }
}

namespace {

std::map<std::string, std::string> hashBundleFolder(const std::filesystem::path& folder, bool keptDigests) {
  // The bundle folder itself must not be a link either. The walk then works from this descriptor,
  // while the path passed along serves the hasher.
  const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) failWithErrno(CodeIdentityErrorCode::ioFailure, "open " + folder.string(), errno);
  std::map<std::string, std::string> digests;
  hashFolderInto(root.get(), folder, digests, keptDigests);
  return digests;
}

}  // namespace

std::map<std::string, std::string> hashBundleFiles(const std::filesystem::path& folder) {
  // Reads each file afresh, without the process's table; requireBundleIdentity is the caller that
  // allows kept digests.
  return hashBundleFolder(folder, false);
}

// Runs the cheap tests first: the manifest lookup, then owner, mode and type, and only then the
// hash, which may have to read the whole file. The descriptor stays the caller's and is not
// closed.
void requireStaticCodeIdentity(int fd, const VerifiedCodeManifest& manifest, const CodeRequirement& requirement) {
  const std::string& expected = requiredProgramDigest(manifest, requirement);
  const std::string subject = "\"" + requirement.identifier + "\" (descriptor " + std::to_string(fd) + ")";
  const struct stat checked = requireProgramFile(fd, subject);
  if (programFileDigest(fd, checked, subject) != expected) {
    fail(CodeIdentityErrorCode::codeMismatch, "check " + subject, "content differs from the manifest");
  }
}

// Returns the descriptor that was checked. Later use should go through it, since the path may name
// a different file by then.
UniqueFd openCheckedProgram(const std::filesystem::path& path, const VerifiedCodeManifest& manifest,
                            const CodeRequirement& requirement) {
  UniqueFd file = openProgramFile(path);
  requireStaticCodeIdentity(file.get(), manifest, requirement);
  return file;
}

ChildProcess spawnCheckedProgram(int executableFd, const VerifiedCodeManifest& manifest,
                                 const CodeRequirement& requirement, const SpawnRequest& request) {
  // Check and start use the same descriptor, so replacing the file at its path in between does not
  // change what is started.
  requireStaticCodeIdentity(executableFd, manifest, requirement);
  return ChildProcess::spawnExecutable(executableFd, request);
}

// Ties a running process to the manifest in two steps: the process must be running the installed
// file, and that file must have the listed digest. Hashing the installed file then stands for the
// running one.
void requireLiveCodeIdentity(const PinnedProcess& process, const std::filesystem::path& installedProgram,
                             const VerifiedCodeManifest& manifest, const CodeRequirement& requirement) {
  asProcessCheck([&] { process.requireRunning(); });
  const UniqueFd installed = openProgramFile(installedProgram);
  const FileIdentity running = asProcessCheck([&] { return executableIdentity(process.pid()); });
  // Both identities are taken from open or running objects, not from names, so a process started
  // from a copy elsewhere does not pass on the strength of its content.
  if (running != asProcessCheck([&] { return fileIdentity(installed.get()); })) {
    fail(CodeIdentityErrorCode::processMismatch, "check process " + std::to_string(process.pid()),
         "it does not run " + installedProgram.string());
  }
  requireStaticCodeIdentity(installed.get(), manifest, requirement);
  // The /proc read above described the pinned process only if it still runs.
  asProcessCheck([&] { process.requireRunning(); });
}

void requireLiveCodeIdentity(pid_t pid, const std::filesystem::path& installedProgram,
                             const VerifiedCodeManifest& manifest, const CodeRequirement& requirement) {
  // Pinning comes before all checks, so that they speak of one process even if its number is given
  // to another meanwhile.
  const PinnedProcess process = asProcessCheck([&] { return PinnedProcess::pin(pid); });
  requireLiveCodeIdentity(process, installedProgram, manifest, requirement);
}

// Three conditions in turn: the peer of the socket runs as root, the socket's folder can be
// written by root alone, and the installed daemon matches the manifest. The first two fail with
// untrustedBroker; the last keeps the code of the program check, such as codeMismatch.
void requireRootBroker(int connectedSocket, const std::filesystem::path& socketDirectory,
                       const std::filesystem::path& installedDaemon, const VerifiedCodeManifest& manifest,
                       const CodeRequirement& requirement) {
  PeerCredentials peer;
  try {
    peer = socketPeerCredentials(connectedSocket);
  } catch (const ProcessIdentityError& error) {
    fail(CodeIdentityErrorCode::untrustedBroker, "check broker peer", error.what());
  }
  if (peer.uid != 0) {
    fail(CodeIdentityErrorCode::untrustedBroker, "check broker peer", "runs as uid " + std::to_string(peer.uid));
  }
  struct stat folder {};
  if (::lstat(socketDirectory.c_str(), &folder) != 0) {
    failWithErrno(CodeIdentityErrorCode::untrustedBroker, "stat " + socketDirectory.string(), errno);
  }
  // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR test even if
  // it leads to a proper folder.
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(CodeIdentityErrorCode::untrustedBroker, "check " + socketDirectory.string(),
         "not a folder owned by root and closed to writes by group and others");
  }
  // Called for its checks; the returned descriptor is dropped at once.
  openCheckedProgram(installedDaemon, manifest, requirement);
}

// Demands an exact match of the two tables: a changed, a missing and an additional file each fail,
// and the error names the first path that differs in sorted order.
void requireBundleIdentity(const std::filesystem::path& bundleFolder, const VerifiedCodeManifest& manifest,
                           const CodeRequirement& requirement) {
  if (manifest.manifest().teamIdentifier != requirement.teamIdentifier) {
    fail(CodeIdentityErrorCode::teamMismatch, "check bundle \"" + requirement.identifier + "\"",
         "manifest of team \"" + manifest.manifest().teamIdentifier + "\"");
  }
  const auto entry = manifest.manifest().bundles.find(requirement.identifier);
  if (entry == manifest.manifest().bundles.end()) {
    fail(CodeIdentityErrorCode::unknownCode, "check bundle \"" + requirement.identifier + "\"", "not in the manifest");
  }
  const std::map<std::string, std::string> actual = hashBundleFolder(bundleFolder, true);
  const std::map<std::string, std::string>& expected = entry->second;
  // Both maps are sorted by path, so one parallel pass over the (path, digest) pairs finds the
  // first difference. The form with both ends stops at the shorter map, so a bundle with fewer
  // files is not read past its end.
  const auto [expectedDiffers, actualDiffers] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  if (expectedDiffers == expected.end() && actualDiffers == actual.end()) return;
  // The smaller path is the one the other side lacks, because in sorted order it cannot appear
  // there later. With b, d expected and c, d found, b is compared with c and b is "missing"; with
  // a, d expected and a, c, d found, d meets c and c is "not in the manifest". Equal paths mean
  // that the digests differ.
  const std::string path = expectedDiffers == expected.end() ? actualDiffers->first
                           : actualDiffers == actual.end()   ? expectedDiffers->first
                                                             : std::min(expectedDiffers->first, actualDiffers->first);
  const std::string why = !expected.contains(path) ? "not in the manifest"
                          : !actual.contains(path) ? "missing"
                                                   : "content differs from the manifest";
  fail(CodeIdentityErrorCode::codeMismatch, "check bundle \"" + requirement.identifier + "\" file " + path, why);
}

}  // namespace morve
