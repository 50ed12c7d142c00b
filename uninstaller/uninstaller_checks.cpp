/*
 * Checks what a removal rests on before it runs, and what the removal tool answers afterwards.
 * Before the removal, the bundle's signature and its component manifest are checked, then the
 * command file together with the folders above it. Files are reached folder by folder through
 * descriptors that stay open, and names are compared with those descriptors again after the
 * signature check, so a file swapped in between is noticed. Most refusals are an
 * UninstallerFailure with a fixed code, often built from a caller's prefix, while the lookups of
 * bundle, package and version answer empty or false instead. The reply parser takes the tool's
 * JSON apart under the same strict reading of fields.
 */
#include "uninstaller/uninstaller_checks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "platform/canonical_json.h"
#include "platform/codeid.h"
#include "platform/json_fields.h"
#include "platform/bounded_run.h"
#include "platform/paths.h"

namespace morve::uninstaller {
namespace {

// Bounds both the size the manifest file reports and the bytes really read from it, as the two can
// differ while the file is being written.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
// O_NOFOLLOW refuses a symbolic link only as the last part of the path, which is why the folders
// below a start point are opened one name at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Takes the error as a value, since later calls may overwrite errno; path "/a/b" and error 2 give
// "/a/b (errno 2)".
std::string withErrno(const std::string& path, int error) {
  return path + " (errno " + std::to_string(error) + ")";
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Access time is left out because merely reading a file may move it. The change time is in, so a
// chmod, a chown or a write between the two stats shows even when the size stays the same.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // break the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms and F5 upwards would pass 0x10FFFF, so
  // neither is a valid lead. The minimum kept here catches the overlong forms of the longer
  // sequences.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, minimum = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, minimum = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, minimum = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text is invalid; this must come before the loop, which
  // reads up to length bytes.
  if (at + length > text.size()) return 0;
  // Keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or four bytes. For E2 82
  // AC the point goes from 0x2 to 0x82 to 0x20AC, which is above the minimum 0x800, so the length
  // is 3.
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms, points past the end of Unicode and the surrogates D800 to DFFF, which
  // UTF-8 may not carry.
  if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

// Copies valid sequences unchanged and puts U+FFFD for each broken one, so the result is always
// valid UTF-8. It can grow: one bad byte becomes three.
std::string repaired(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequenceLength(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      // A cut or broken sequence is one replacement, not one per byte.
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// Any fault in a document's shape ends its decoding.
JsonFields documentFields(const Json& object) {
  // The refusal handler throws with the field's key; decode and RemovalReply::parse catch that and
  // turn it into their own code, so the key does not reach the user.
  return JsonFields(object, [](std::string_view key) { throw std::invalid_argument(std::string(key)); });
}

UninstallPolicy decodePolicy(const Json& value) {
  const JsonFields fields = documentFields(value);
  UninstallPolicy policy;
  policy.normalComponents = fields.texts("normalComponents");
  policy.completeAdditional = fields.texts("completeAdditional");
  policy.userScope = fields.text("userScope");
  policy.preferencesDomain = fields.text("preferencesDomain");
  policy.preservedPreferenceKeys = fields.texts("preservedPreferenceKeys");
  policy.userTrees = fields.texts("userTrees");
  policy.reportPreferenceKey = fields.text("reportPreferenceKey");
  policy.defaultReportRelative = fields.text("defaultReportRelative");
  return policy;
}

// Loads the installed code manifest with its verifying key, afresh on each call. A failure here is
// about the reference and not the file under test, hence REQUIREMENT_INVALID in place of
// SIGNATURE_REJECTED; prefix "COMMAND_" gives "COMMAND_REQUIREMENT_INVALID".
VerifiedCodeManifest installedManifest(std::string_view prefix) {
  try {
    return VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
  } catch (const CodeIdentityError& error) {
    throw UninstallerFailure(std::string(prefix) + "REQUIREMENT_INVALID", name(error.code()));
  } catch (const std::exception&) {
    throw UninstallerFailure(std::string(prefix) + "REQUIREMENT_INVALID");
  }
}

CodeRequirement requirementFor(std::string_view identifier) {
  return CodeRequirement{std::string(identifier), std::string(kTeamIdentifier)};
}

// The open manifest file with the folders above it, for the re-check.
struct ManifestChain {
  // Each descriptor is opened relative to the one before it. All must stay open until the re-check
  // in preload, and they close by themselves when a check throws.
  UniqueFd bundle, contents, resources, file;
};

// The caller's code tells which level of the chain failed to open.
UniqueFd openIn(int parent, const char* name, int flags, const char* code) {
  UniqueFd fd(::openat(parent, name, flags));
  if (!fd) throw UninstallerFailure(code);
  return fd;
}

// Asks whether the name in the parent folder still leads to the descriptor already held. The link
// itself is examined, so a symbolic link put in the name's place counts as a change even if it
// points to the same file.
void requireSameLink(int parent, const char* name, int child) {
  struct stat named {}, held {};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(child, &held) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino || named.st_mode != held.st_mode) {
    throw UninstallerFailure("MANIFEST_RESOURCE_CHANGED");
  }
}

std::string readManifestFile(int fd, const struct stat& opened) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal arriving during the read is no failure; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw UninstallerFailure("MANIFEST_RESOURCE_READ");
    if (got == 0) break;
    // Tested before appending, so a file that grows after its size was checked cannot push the
    // text past the limit.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxManifestBytes) {
      throw UninstallerFailure("MANIFEST_RESOURCE_SIZE");
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  (void)opened;
  return bytes;
}

// The extended entries of a POSIX ACL attribute (4-byte header, 8-byte
// entries); the owner, group and other entries are the mode bits.
bool hasExtendedEntries(const std::string& attribute, bool defaultAcl) {
  // These three tags mirror the mode bits. An access ACL of 4 + 3 * 8 = 28 bytes holding only them
  // adds nothing and gives false, while a named user's entry (tag 0x02) gives true.
  constexpr std::uint16_t kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;
  for (std::size_t at = 4; at + 8 <= attribute.size(); at += 8) {
    std::uint16_t tag = 0;
    std::memcpy(&tag, attribute.data() + at, sizeof tag);
    // Any entry of a default ACL counts, since what it hands on to new files does not show in the
    // folder's mode bits.
    if (defaultAcl || (tag != kUserObj && tag != kGroupObj && tag != kOther)) return true;
  }
  return false;
}

}  // namespace

// The limit is on the bytes taken from the input; replacements and the ellipsis come on top. The
// cut is made before the repair because it may split a character: "aé" is three bytes, and with a
// limit of 2 it becomes "a", U+FFFD and the ellipsis.
std::string bounded(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return repaired(text);
  return repaired(text.substr(0, bytes)) + "…";
}

const char* rawValue(UninstallMode mode) { return mode == UninstallMode::complete ? "complete" : "normal"; }

// The one policy this program accepts: validate refuses a manifest whose policy does not equal it,
// so a change here must go together with the shipped ProductComponents.json.
const UninstallPolicy& UninstallPolicy::current() {
  static const UninstallPolicy policy{
      .normalComponents = {"morve", "uninstaller", "docs", "folder-icon", "remover", "manifest"},
      .completeAdditional = {"preferences", "cache", "saved-state"},
      .userScope = "invoking-console-user",
      .preferencesDomain = "com.brindlemoss.qel-dcp-morve.roro",
      .preservedPreferenceKeys = {"roroMorvReportDirectory"},
      .userTrees = {".cache/com.brindlemoss.qel-dcp-morve.roro",
                    ".local/share/com.brindlemoss.qel-dcp-morve.roro/HTTPStorages",
                    ".local/state/com.brindlemoss.qel-dcp-morve.roro.savedState"},
      .reportPreferenceKey = "roroMorvReportDirectory",
      .defaultReportRelative = "Documents/QEL DCP Morve/Reports",
  };
  return policy;
}

// Checks the open file and not a path, so the caller can go on using the very descriptor that was
// verified.
void verifySignature(int fd, std::string_view identifier, std::string_view prefix) {
  const VerifiedCodeManifest manifest = installedManifest(prefix);
  try {
    requireStaticCodeIdentity(fd, manifest, requirementFor(identifier));
  } catch (const CodeIdentityError& error) {
    throw UninstallerFailure(std::string(prefix) + "SIGNATURE_REJECTED", name(error.code()));
  }
}

// For callers that have only a path. The file is opened first to learn its kind: a folder is
// checked as a bundle, anything else as a single code file. A path ending in a symbolic link does
// not open and is reported as unavailable, not as rejected.
void verifySignature(const std::string& path, std::string_view identifier, std::string_view prefix) {
  const VerifiedCodeManifest manifest = installedManifest(prefix);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    throw UninstallerFailure(std::string(prefix) + "SIGNATURE_UNAVAILABLE", withErrno(path, errno));
  }
  try {
    if (S_ISDIR(status.st_mode)) requireBundleIdentity(path, manifest, requirementFor(identifier));
    else requireStaticCodeIdentity(fd.get(), manifest, requirementFor(identifier));
  } catch (const CodeIdentityError& error) {
    throw UninstallerFailure(std::string(prefix) + "SIGNATURE_REJECTED", name(error.code()));
  }
}

// Has the shape of preload's verify parameter, so it can be passed there directly.
void verifyUninstallerBundle(const std::string& bundlePath) {
  verifySignature(bundlePath, kUninstallerIdentifier, "MANIFEST_GUI_");
}

GUIProductManifest GUIProductManifest::preload(const std::string& bundlePath,
                                               const std::function<void(const std::string&)>& verify) {
  // The first of two verifications; nothing is read from the bundle before it passes.
  verify(bundlePath);
  ManifestChain chain;
  chain.bundle = UniqueFd(::open(bundlePath.c_str(), kFolderFlags));
  if (!chain.bundle) throw UninstallerFailure("MANIFEST_BUNDLE_UNAVAILABLE");
  chain.contents = openIn(chain.bundle.get(), "Contents", kFolderFlags, "MANIFEST_CONTENTS_UNAVAILABLE");
  chain.resources = openIn(chain.contents.get(), "Resources", kFolderFlags, "MANIFEST_RESOURCES_UNAVAILABLE");
  // O_NONBLOCK keeps the open from waiting on a FIFO under this name; the S_ISREG test below then
  // refuses it.
  chain.file = openIn(chain.resources.get(), "ProductComponents.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                      "MANIFEST_RESOURCE_UNAVAILABLE");
  struct stat opened {};
  if (::fstat(chain.file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 1 ||
      static_cast<std::size_t>(opened.st_size) > kMaxManifestBytes) {
    throw UninstallerFailure("MANIFEST_RESOURCE_INVALID");
  }
  const std::string bytes = readManifestFile(chain.file.get(), opened);
  // Verified again after the read, so the bytes lie between two passing checks. The comparisons
  // that follow tie those bytes to the names the verification went by.
  verify(bundlePath);
  requireSameLink(chain.bundle.get(), "Contents", chain.contents.get());
  requireSameLink(chain.contents.get(), "Resources", chain.resources.get());
  requireSameLink(chain.resources.get(), "ProductComponents.json", chain.file.get());
  struct stat now {}, bundleNow {}, bundleHeld {};
  // Size and both times must be as they were at opening, and the read must have delivered exactly
  // that size; a short read or a write in between ends here.
  if (::fstat(chain.file.get(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino ||
      now.st_size != opened.st_size || !sameTime(now.st_mtim, opened.st_mtim) ||
      !sameTime(now.st_ctim, opened.st_ctim) || bytes.size() != static_cast<std::size_t>(opened.st_size)) {
    throw UninstallerFailure("MANIFEST_RESOURCE_CHANGED");
  }
  // The bundle has no held parent folder, so its own path is looked up again. With lstat, a
  // symbolic link now standing there fails the folder test.
  if (::lstat(bundlePath.c_str(), &bundleNow) != 0 || ::fstat(chain.bundle.get(), &bundleHeld) != 0 ||
      !S_ISDIR(bundleNow.st_mode) || bundleNow.st_dev != bundleHeld.st_dev || bundleNow.st_ino != bundleHeld.st_ino) {
    throw UninstallerFailure("MANIFEST_RESOURCE_CHANGED");
  }
  // Parsed only after the re-checks, so a changed file is reported as changed and not as bad JSON.
  GUIProductManifest manifest = decode(bytes);
  manifest.validate();
  return manifest;
}

// Checks only the shape; the values are validate's task. Of each component just the id is kept,
// and any exception, from the parser or a field, becomes the same code.
GUIProductManifest GUIProductManifest::decode(std::string_view bytes) {
  try {
    const Json document = Json::parse(bytes);
    const JsonFields fields = documentFields(document);
    GUIProductManifest manifest;
    // A whole number of 64 bits; nothing larger is cut down to one that
    // might read as a valid schema.
    manifest.schema = fields.signedInteger("schema");
    manifest.managementRoot = fields.text("managementRoot");
    manifest.productRoot = fields.text("productRoot");
    manifest.ownerBundleID = fields.text("ownerBundleID");
    const Json& components = fields.member("components");
    if (!components.is_array()) fields.refuse("components");
    for (const Json& component : components) manifest.components.push_back(documentFields(component).text("id"));
    manifest.uninstallPolicy = decodePolicy(fields.member("uninstallPolicy"));
    return manifest;
  } catch (const std::exception&) {
    throw UninstallerFailure("MANIFEST_JSON_INVALID");
  }
}

// Compares the manifest with the constants built into this program. Every fault gives the same
// code, so the order of the tests does not show outside.
void GUIProductManifest::validate() const {
  const auto require = [](bool condition) {
    if (!condition) throw UninstallerFailure("MANIFEST_CONTRACT_INVALID");
  };
  require(schema == 1);
  require(uninstallPolicy == UninstallPolicy::current());
  // The last comparison ties the management root to the full path of the tool that openAndVerify
  // walks, so the two constants cannot drift apart unnoticed.
  require(managementRoot == kManagementRoot && productRoot == kProductRoot && ownerBundleID == kOwnerBundleID &&
          managementRoot + "/Vindle" == kRemovalTool);
  require(components.size() <= 64);
  std::set<std::string> seen;
  for (const std::string& id : components) {
    require(!id.empty() && id.size() <= 128 && id.find('\0') == std::string::npos);
    // insert reports false for an id already seen, so a list naming the same component twice is
    // refused.
    require(seen.insert(id).second);
    require(std::find(std::begin(kComponentIdentifiers), std::end(kComponentIdentifiers), id) !=
            std::end(kComponentIdentifiers));
  }
}

// Strips three names from the running program's path: "/opt/K.app/Contents/bin/k" gives
// "/opt/K.app". A program too near the root, such as "/a/b/c", gives an empty string, as does an
// unreadable link.
std::string ownBundle() {
  char buffer[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (size <= 0) return {};
  // readlink writes no terminating zero, so the returned size sets the length.
  std::string path(buffer, static_cast<std::size_t>(size));
  for (int level = 0; level < 3; ++level) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    path.resize(slash);
  }
  return path;
}

bool productInstalledByPackage() {
  // Under another system root the host's package database says nothing about the product there, so
  // it is not asked.
  if (!systemRoot().empty() || ::access("/usr/bin/dpkg-query", X_OK) != 0) return false;
  try {
    const BoundedRunResult result =
        runBounded({.program = "/usr/bin/dpkg-query",
                    .arguments = {"--show", "--showformat=${db:Status-Status}", std::string(kProductPackage)},
                    .deadline = std::chrono::seconds(30),
                    .maxOutputBytes = 4096,
                    .maxErrorBytes = 4096,
                    .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"}});
    const std::string& state = result.output;
    // The format prints the bare state word without a newline, so whole strings can be compared.
    // "config-files" means the package was removed and only its settings remain; half-finished
    // states such as "unpacked" still count as installed.
    return result.status == ExitStatus::exited(0) && !state.empty() && state != "not-installed" &&
           state != "config-files";
  } catch (const std::exception&) {
    // A query that cannot be run or does not finish counts as not installed by a package.
    return false;
  }
}

std::optional<std::string> bundleVersion(const std::string& bundle) {
  constexpr std::size_t kMaxInfoBytes = 64 * 1024;
  const UniqueFd fd(::open((bundle + "/Contents/Info.plist").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // One byte more than the limit is asked for, so a file that is too large shows as a read of more
  // than 64 KiB.
  std::string text(kMaxInfoBytes + 1, '\0');
  const ssize_t size = ::read(fd.get(), text.data(), text.size());
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxInfoBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(size));
  const std::string key = "<key>CFBundleVersion</key>";
  std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  // Only white space may stand between the key and its string; any other element there gives no
  // version, so a later key's value is never taken by mistake.
  at = text.find_first_not_of(" \t\r\n", at + key.size());
  if (at == std::string::npos || text.compare(at, 8, "<string>") != 0) return std::nullopt;
  const std::size_t end = text.find("</string>", at + 8);
  if (end == std::string::npos) return std::nullopt;
  std::string value = text.substr(at + 8, end - at - 8);
  // The ampersand comes last: "&amp;lt;" must become "&lt;", and decoding it first would make a
  // second pass turn that into "<". Moving on by the replacement's length keeps a fresh "&" from
  // being read again.
  for (const auto& [entity, character] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t found = 0; (found = value.find(entity, found)) != std::string::npos; found += character.size()) {
      value.replace(found, entity.size(), character);
    }
  }
  return value;
}

std::string VerifiedRemovalCommand::toolPath() { return underSystemRoot(kRemovalTool); }

// Used for the folders and, with command set, for the tool itself. Everything must belong to root
// and be closed to writing by group and others, since whoever can write a folder can replace what
// is in it: 0755 passes, 0775 is refused.
void VerifiedRemovalCommand::checkMetadata(const struct stat& status, const std::string& path, bool command) {
  if (command ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) throw UninstallerFailure("COMMAND_PATH_TYPE", path);
  if ((status.st_mode & 0022) != 0 || status.st_uid != 0) throw UninstallerFailure("COMMAND_PATH_PROTECTION", path);
  // The tool must be executable, without setuid or setgid, and have one name only. Links are not
  // counted for folders, where subfolders commonly raise the number.
  if (command && ((status.st_mode & 0111) == 0 || (status.st_mode & 06000) != 0 || status.st_nlink != 1)) {
    throw UninstallerFailure("COMMAND_FILE_PROTECTION", path);
  }
}

void VerifiedRemovalCommand::checkNoACL(int fd, const std::string& path) {
  for (const char* attribute : {"system.posix_acl_access", "system.posix_acl_default"}) {
    std::string value(1024, '\0');
    const ssize_t size = ::fgetxattr(fd, attribute, value.data(), value.size());
    if (size < 0) {
      // No such attribute, or a file system without ACLs: both mean there is nothing beyond the
      // mode bits.
      if (errno == ENODATA || errno == ENOTSUP) continue;
      // 1024 bytes hold the header and 127 entries; a larger ACL must contain more than the three
      // basic ones, so it counts as present without being read.
      if (errno == ERANGE) throw UninstallerFailure("COMMAND_ACL_PRESENT", path);
      throw UninstallerFailure("COMMAND_ACL_UNAVAILABLE", withErrno(path, errno));
    }
    value.resize(static_cast<std::size_t>(size));
    if (hasExtendedEntries(value, std::strcmp(attribute, "system.posix_acl_default") == 0)) {
      throw UninstallerFailure("COMMAND_ACL_PRESENT", path);
    }
  }
}

// Walks from the root to the tool, keeping every folder open, then verifies the signature and
// walks once more. descriptors_[0] is the root and descriptors_[i + 1] belongs to components[i];
// the second walk relies on that shift.
VerifiedRemovalCommand VerifiedRemovalCommand::openAndVerify() {
  VerifiedRemovalCommand held;
  const std::string start = systemRoot().empty() ? std::string("/") : systemRoot();
  UniqueFd root(::open(start.c_str(), kFolderFlags));
  if (!root) throw UninstallerFailure("COMMAND_ANCESTRY_OPEN", "errno " + std::to_string(errno));
  held.descriptors_.push_back(std::move(root));
  const std::vector<std::string> components = pathComponents(kRemovalTool);
  std::string path;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool command = i + 1 == components.size();
    const char* name = components[i].c_str();
    path += "/" + components[i];
    const int parent = held.descriptors_.back().get();
    struct stat named {}, opened {};
    if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      throw UninstallerFailure("COMMAND_PATH_UNAVAILABLE", withErrno(path, errno));
    }
    // Checked before opening, so a device or FIFO in this place is refused without being opened.
    // The same checks run again on the descriptor, which is what will be used.
    checkMetadata(named, path, command);
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (command ? 0 : O_DIRECTORY)));
    if (!fd) throw UninstallerFailure("COMMAND_PATH_OPEN", withErrno(path, errno));
    if (::fstat(fd.get(), &opened) != 0) throw UninstallerFailure("COMMAND_PATH_STAT", withErrno(path, errno));
    if (!sameFile(named, opened)) throw UninstallerFailure("COMMAND_PATH_CHANGED", path);
    checkMetadata(opened, path, command);
    checkNoACL(fd.get(), path);
    held.descriptors_.push_back(std::move(fd));
  }
  // The file held open is the one checked: what the path names by now is
  // compared with it in the walk below.
  verifySignature(held.descriptors_.back().get(), kRemovalToolIdentifier, "COMMAND_");
  // The signature check takes time, so each name must still lead to its held descriptor
  // afterwards, and protection and ACLs are tested afresh. Failures here name only the component,
  // where the first walk gives the path so far.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool command = i + 1 == components.size();
    struct stat named {}, opened {};
    if (::fstatat(held.descriptors_[i].get(), components[i].c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(held.descriptors_[i + 1].get(), &opened) != 0 || !sameFile(named, opened)) {
      throw UninstallerFailure("COMMAND_PATH_CHANGED", components[i]);
    }
    checkMetadata(opened, components[i], command);
    checkNoACL(held.descriptors_[i + 1].get(), components[i]);
  }
  return held;
}

// The limit counts bytes. Text of white space alone is blank and passes only with allowEmpty; a
// zero byte is refused either way.
bool RemovalReply::validText(std::string_view text, std::size_t limit, bool allowEmpty) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (!allowEmpty && first == std::string_view::npos) return false;
  return text.size() <= limit && text.find('\0') == std::string_view::npos;
}

// Tells three faults apart: an empty or oversized reply, JSON of the wrong shape, and well-formed
// fields with values outside the contract.
RemovalReply RemovalReply::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxReplyBytes) throw UninstallerFailure("RESULT_SIZE_INVALID");
  RemovalReply reply;
  std::vector<std::string> remaining;
  try {
    const Json document = Json::parse(text);
    const JsonFields fields = documentFields(document);
    reply.status = fields.text("status");
    reply.build = fields.text("build");
    remaining = fields.texts("remaining");
    // A null message is an absent one, as an optional member decodes.
    reply.message = fields.optionalText("message");
    const std::string mode = fields.text("removalMode");
    // Tested here because the line below would otherwise read any unknown word as normal.
    if (mode != "normal" && mode != "complete") throw std::invalid_argument("removalMode");
    reply.removalMode = mode == "complete" ? UninstallMode::complete : UninstallMode::normal;
  } catch (const std::exception&) {
    throw UninstallerFailure("RESULT_JSON_INVALID");
  }
  const auto require = [](bool condition) {
    if (!condition) throw UninstallerFailure("RESULT_SCHEMA_INVALID");
  };
  require(reply.status == "removed" || reply.status == "partial" || reply.status == "error");
  require(validText(reply.build, 128, false));
  for (const std::string& item : remaining) require(validText(item, 1024, false));
  require(!reply.message || validText(*reply.message, 4096, true));
  // Counted before the list is cut to what is shown, so the total stays right however many items
  // are dropped.
  reply.remainingCount = remaining.size();
  if (remaining.size() > kMaxListedRemaining) remaining.resize(kMaxListedRemaining);
  reply.remaining = std::move(remaining);
  return reply;
}

}  // namespace morve::uninstaller
