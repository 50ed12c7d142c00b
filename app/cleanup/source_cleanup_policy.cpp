/*
 * Judges open files, mappings and holders by their record fields and path text, so most answers
 * need no look at the file system. relevantFDs joins two of the tests: matchingVolume picks the
 * source holds, systemResource excuses system files, and any other regular file voids the whole
 * answer. The mapping tests, opaqueOSMapping and extraMappedResource, accept narrow path patterns
 * and refuse the rest. Path checks are textual, so they lean on lexicalAbsolute to keep out ".."
 * and doubled slashes before prefixes are compared.
 */
#include "app/cleanup/source_cleanup_policy.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/canonical_json.h"
#include "platform/unicode.h"

namespace morve::app::SourceCleanupPolicy {

namespace {

constexpr std::array<std::string_view, 3> kSystemResourcePrefixes = {"/System/Library/", "/usr/lib/", "/usr/share/"};
constexpr std::array<std::string_view, 3> kMappingKinds = {"txt", "mem", "mmap"};
constexpr std::string_view kLaunchServicesFolder = "/com.apple.LaunchServices.dv/";
constexpr std::string_view kLaunchServicesPrefix = "com.apple.LaunchServices-";
constexpr std::string_view kLaunchServicesSeparator = "-v";
constexpr std::string_view kLaunchServicesSuffix = ".csstore";
constexpr std::string_view kLogdPlistCache = "/private/var/db/diagnostics/logd/.plist-cache.";
constexpr std::string_view kTimezonePrefix = "/private/var/db/timezone/tz/";
constexpr std::string_view kTimezonePart = "/icutz/";
constexpr std::string_view kTimezoneSuffix = ".dat";
constexpr std::string_view kPluginContainer = "/Library/Containers/com.apple.coremedia.pluginformatreader/Data";

bool isMappingKind(std::string_view kind) {
  return std::find(kMappingKinds.begin(), kMappingKinds.end(), kind) != kMappingKinds.end();
}

// Empty text is refused here, while allLettersOrDigits below accepts it, so a caller of that one
// must test for emptiness itself.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool allLettersOrDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// The extension of the last component, as the platform's path extension:
// nothing for a name that begins with its only dot or ends with a dot.
std::string pathExtension(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // name. "/v/a.b.MXF" gives "MXF"; "/v/.mxf" and "/v/a." give nothing.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return std::string(last.substr(dot + 1));
}

// Needs a slash right after the root and at least one character behind it: for root "/v/A",
// "/v/A/x" passes, while "/v/AB/x", "/v/A/" and "/v/A" itself do not. The root must therefore come
// without a trailing slash.
bool below(std::string_view path, std::string_view root) {
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Lookups need the exact program path as key.
const SourceCleanupAllowedPrograms& allowed() {
  static const SourceCleanupAllowedPrograms programs = {
      {std::string(kThumbnailExtension), "com.apple.quicklook.thumbnail.AudiovisualExtension"},
      {std::string(kPluginFormatReader), std::string(kPluginFormatReaderIdentifier)},
  };
  return programs;
}

std::string_view appleMXFPlugin() {
  return "/Library/Video/Professional Video Workflow Plug-Ins/AppleMXFImport.bundle/Contents/MacOS/AppleMXFImport";
}

bool lexicalAbsolute(std::string_view path) {
  if (!path.starts_with('/') || !isValidUtf8(path) || containsControlOrFormat(path)) return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // The piece is tested before the end is noticed, so the last one is checked too. For "/a/" the
    // second round sees an empty piece and refuses the path.
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

bool cleanAbsolute(std::string_view path) { return lexicalAbsolute(path); }

std::optional<SourceCleanupVolume> matchingVolume(const SourceCleanupFD& file,
                                                  const std::vector<SourceCleanupVolume>& volumes) {
  // The clean-path test has to hold before below() compares text, or a ".." could lead out of the
  // root while the prefix still matched. The extension is compared without regard to case, so
  // "A.MXF" counts.
  if (!cleanAbsolute(file.path) || file.number < 0 || file.type != "REG" || file.access != "r" ||
      lowerAscii(pathExtension(file.path)) != "mxf") {
    return std::nullopt;
  }
  for (const SourceCleanupVolume& volume : volumes) {
    // Device and path must both agree: a path under the mount point whose record carries another
    // device number is no match.
    if (volume.device == file.device && below(file.path, volume.root)) return volume;
  }
  return std::nullopt;
}

// Returns the first root in list order, not the deepest: with "/v/a" before "/v/a/b", the file
// "/v/a/b/c.mxf" gives "/v/a". Roots not in clean form are passed over; the file's own path is not
// tested for that here.
std::optional<std::string> matchingSource(const SourceCleanupFD& file, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (cleanAbsolute(root) && below(file.path, root)) return root;
  }
  return std::nullopt;
}

// Narrower than systemPath: a path under "/System/" but outside "/System/Library/" fails here, and
// so does a file open for more than reading.
bool systemResource(const SourceCleanupFD& file) {
  return file.access == "r" && std::any_of(kSystemResourcePrefixes.begin(), kSystemResourcePrefixes.end(),
                                           [&](std::string_view prefix) { return file.path.starts_with(prefix); });
}

bool systemPath(std::string_view path) {
  return path.starts_with("/System/") || path.starts_with("/usr/lib/") || path.starts_with("/usr/share/");
}

SourceCleanupClientUse clientUse(const SourceCleanupProcess& process, const std::vector<SourceCleanupHolder>& holders,
                                 const std::function<SourceCleanupClientUse(const SourceCleanupHolder&)>& peerEvidence) {
  // The process must appear among its own holders with the same pid and user. If it does not, the
  // list cannot describe the file's use and the answer is unavailable, whatever the other holders
  // are.
  const bool holdsItself = std::any_of(holders.begin(), holders.end(), [&](const SourceCleanupHolder& holder) {
    return holder.pid == process.pid && holder.uid == process.uid;
  });
  if (!holdsItself) return SourceCleanupClientUse::unavailable;
  for (const SourceCleanupHolder& holder : holders) {
    // A holder of another user settles the matter before peerEvidence is asked. Otherwise the
    // first answer other than noContraryEvidence is returned and later holders are not looked at.
    if (holder.uid != process.uid) return SourceCleanupClientUse::otherClient;
    const SourceCleanupClientUse answer = peerEvidence(holder);
    if (answer != SourceCleanupClientUse::noContraryEvidence) return answer;
  }
  return SourceCleanupClientUse::noContraryEvidence;
}

std::optional<std::string> launchServicesStoreRoot() {
  // The per-user Darwin folder (confstr _CS_DARWIN_USER_DIR) has no Linux
  // counterpart, so there is no store to tolerate.
  return std::nullopt;
}

// As launchServicesStoreRoot() gives nothing here, this overload answers false for every path; the
// one below does the actual test.
bool isLaunchServicesStore(std::string_view path) { return isLaunchServicesStore(path, launchServicesStoreRoot()); }

bool isLaunchServicesStore(std::string_view path, const std::optional<std::string>& storeRoot) {
  if (!lexicalAbsolute(path) || !storeRoot || !path.starts_with(*storeRoot)) return false;
  // The folder is cut off as plain text and the name must follow at once, so storeRoot has to end
  // with its slash.
  std::string_view name = path.substr(storeRoot->size());
  if (!name.starts_with(kLaunchServicesPrefix) || !name.ends_with(kLaunchServicesSuffix)) return false;
  // Keeps the subtraction in the next step from wrapping below zero.
  if (name.size() < kLaunchServicesPrefix.size() + kLaunchServicesSuffix.size()) return false;
  name = name.substr(kLaunchServicesPrefix.size(), name.size() - kLaunchServicesPrefix.size() - kLaunchServicesSuffix.size());
  // Splits at the first "-v": "com.apple.LaunchServices-12-v3.csstore" leaves "12-v3", then "12"
  // and "3". Both halves must be non-empty digits, so a second "-v" fails.
  const std::size_t separator = name.find(kLaunchServicesSeparator);
  if (separator == std::string_view::npos) return false;
  const std::string_view first = name.substr(0, separator);
  const std::string_view second = name.substr(separator + kLaunchServicesSeparator.size());
  return allDigits(first) && allDigits(second);
}


bool opaqueOSMapping(std::string_view path, std::string_view kind, std::string_view type) {
  if (!isMappingKind(kind) || type != "REG" || !lexicalAbsolute(path)) return false;
  if (isLaunchServicesStore(path)) return true;
  if (!path.starts_with(kLogdPlistCache)) return false;
  const std::string_view rest = path.substr(kLogdPlistCache.size());
  // One to 64 letters or digits and nothing else, so the rest can hold no slash and the file lies
  // directly in that folder.
  return !rest.empty() && rest.size() <= 64 && allLettersOrDigits(rest);
}

std::string pluginReaderContainer(std::string_view home) { return std::string(home) + std::string(kPluginContainer); }

std::optional<std::string> homeFolder() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  // The entry lives in storage that a later getpwuid call may overwrite, so the folder is copied
  // out before returning.
  return std::string(entry->pw_dir);
}

bool extraMappedResource(std::string_view path, std::string_view kind, std::string_view type,
                         const SourceCleanupProcess& process) {
  // A working folder is accepted for the plug-in format reader alone, and only if it equals its
  // container exactly; without a known home the answer is no. For other programs "cwd" falls
  // through to the end, as it is not a mapping kind.
  if (kind == "cwd" && type == "DIR") {
    const auto program = allowed().find(process.executable);
    if (program != allowed().end() && program->second == kPluginFormatReaderIdentifier) {
      const std::optional<std::string> home = homeFolder();
      return home && path == pluginReaderContainer(*home);
    }
  }
  if (isMappingKind(kind) && type == "REG") {
    if (path == appleMXFPlugin()) return true;
    // The slash that ends the prefix may also begin "/icutz/", so that folder can lie directly
    // below "tz" or deeper.
    return path.starts_with(kTimezonePrefix) && path.find(kTimezonePart) != std::string_view::npos &&
           path.ends_with(kTimezoneSuffix);
  }
  return false;
}

// Gives the source holds sorted by number, or nothing as soon as one record leaves doubt. A list
// of system resources alone also gives nothing, so a returned list is never empty.
std::optional<std::vector<SourceCleanupFD>> relevantFDs(const std::vector<SourceCleanupFD>& files,
                                                        const std::vector<SourceCleanupVolume>& volumes) {
  if (files.empty()) return std::nullopt;
  // Has to come before the loop, which skips types other than "REG" and would pass over an
  // unresolved record unnoticed.
  if (std::any_of(files.begin(), files.end(), [](const SourceCleanupFD& file) { return file.isUnresolved(); })) {
    return std::nullopt;
  }
  std::vector<SourceCleanupFD> kept;
  for (const SourceCleanupFD& file : files) {
    if (file.type != "REG") continue;
    const std::optional<SourceCleanupVolume> volume = matchingVolume(file, volumes);
    if (volume && volume->device == file.device) {
      kept.push_back(file);
    } else if (!systemResource(file)) {
      return std::nullopt;
    }
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SourceCleanupFD& a, const SourceCleanupFD& b) { return a.number < b.number; });
  return kept;
}

}  // namespace morve::app::SourceCleanupPolicy

namespace morve::app {

// A backend lists the programs of the policy unless it is given others.
const SourceCleanupAllowedPrograms& SourceCleanupBackend::allowedPrograms() const {
  return SourceCleanupPolicy::allowed();
}

}  // namespace morve::app
