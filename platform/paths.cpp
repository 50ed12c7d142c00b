/*
 * Turns macOS-style path texts into Linux ones by swapping whole-component prefixes, and puts the
 * system root in front for the fixed locations. The mapping works on text alone and does not look
 * at the disk. The fixed folders go through linuxPathFor() and then underSystemRoot(), while
 * locations already written the Linux way take only the second step. The rest finds the running
 * program's file and the bundle around it.
 */
#include "platform/paths.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morve {
namespace {

// The part of `path` after `prefix` ("" or starting with "/") when `prefix`
// is a whole-component prefix of it.
std::optional<std::string_view> restAfter(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  // For the prefix "/var/db", "/var/db/x" leaves "/x" and "/var/db" leaves "", but "/var/dbx"
  // leaves "x" and is no match.
  const std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

struct PrefixMapping {
  std::string_view from;
  std::string_view to;
};

// Maps the first matching prefix, or returns nothing.
std::optional<std::string> mapPrefix(std::string_view path, std::initializer_list<PrefixMapping> table) {
  for (const PrefixMapping& mapping : table) {
    if (const auto rest = restAfter(path, mapping.from)) {
      return std::string(mapping.to) + std::string(*rest);
    }
  }
  return std::nullopt;
}

// "/" becomes "", which lets callers append a text starting with "/" without doubling the slash.
std::string_view withoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// `tail` is "" or "/..." below a home folder.
std::string mapBelowHome(std::string_view homeFolder, std::string_view tail) {
  const std::string home(withoutTrailingSlashes(homeFolder));
  const auto mapped = mapPrefix(tail, {
                                          {"/Library/Application Support", "/.local/share"},
                                          {"/Library/Logs", "/.local/state"},
                                          {"/Library/Caches", "/.cache"},
                                      });
  // A home of "/" has been cut to "" by now: with a tail the result is still absolute, and without
  // one it would be empty, hence the "/" below.
  const std::string result = home + (mapped ? *mapped : std::string(tail));
  return result.empty() ? std::string("/") : result;
}

std::optional<std::string> mapUsersFolder(std::string_view path) {
  const auto rest = restAfter(path, "/Users");
  if (!rest) return std::nullopt;
  if (rest->empty()) return "/home";
  // For "/Users/U/Library/Logs/x" the rest is "/U/Library/Logs/x": the slash at 2 ends the user
  // "U", the tail is "/Library/Logs/x" and the result "/home/U/.local/state/x". Without a second
  // slash the tail is empty.
  const std::size_t userEnd = rest->find('/', 1);
  const std::string_view user = rest->substr(1, userEnd == std::string_view::npos ? userEnd : userEnd - 1);
  // "/Users/" and "/Users//x" name no user, so only the prefix is swapped and the slashes stay.
  if (user.empty()) return "/home" + std::string(*rest);
  const std::string_view tail = userEnd == std::string_view::npos ? std::string_view{} : rest->substr(userEnd);
  return mapBelowHome("/home/" + std::string(user), tail);
}

// macOS reaches /var, /tmp and /etc through /private.
std::string_view withoutPrivatePrefix(std::string_view path) {
  for (const std::string_view folder : {"/private/var", "/private/tmp", "/private/etc"}) {
    // Only these three folders lose the prefix; another path below /private stays as it is.
    if (restAfter(path, folder)) return path.substr(std::strlen("/private"));
  }
  return path;
}

// The empty home folder is enough here because the fixed locations do not start with "~".
std::string fixedLocation(std::string_view macPath) { return underSystemRoot(linuxPathFor(macPath, {})); }

}  // namespace

const char* name(SystemPathErrorCode code) {
  switch (code) {
    case SystemPathErrorCode::invalidSystemRoot:
      return "invalidSystemRoot";
    case SystemPathErrorCode::executableUnavailable:
      return "executableUnavailable";
  }
  return "invalidSystemRoot";
}

std::string linuxPathFor(std::string_view macPath, std::string_view homeFolder) {
  // "~name" is not a home form here and passes through unchanged.
  if (macPath == "~" || macPath.starts_with("~/")) {
    return homeFolder.empty() ? std::string(macPath) : mapBelowHome(homeFolder, macPath.substr(1));
  }
  if (auto mapped = mapUsersFolder(macPath)) return *mapped;
  // Done before the table is searched, so that "/private/var/db/x" is found as "/var/db/x" and
  // becomes "/var/lib/x".
  const std::string_view path = withoutPrivatePrefix(macPath);
  if (auto mapped = mapPrefix(path, {
                                        {"/var/db", "/var/lib"},
                                        {"/Library/Application Support", "/var/lib"},
                                        {"/Applications", "/opt"},
                                    })) {
    return *mapped;
  }
  return std::string(path);
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // After the last slash the length wraps to a huge count, which substr cuts at the end of the
    // text; a text ending in "/" thus gives a last empty piece.
    pieces.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> components = splitPath(path);
  std::erase(components, std::string());
  return components;
}

std::string systemRoot() {
  const char* value = std::getenv("MORVE_SYSROOT");
  if (value == nullptr || *value == '\0') return {};
  if (*value != '/') {
    throw SystemPathError(SystemPathErrorCode::invalidSystemRoot,
                          "MORVE_SYSROOT is not an absolute path: " + std::string(value));
  }
  // A root of "/" becomes empty, the same as no root at all.
  return std::string(withoutTrailingSlashes(value));
}

std::string underSystemRoot(std::string_view location) {
  std::string path = systemRoot();
  // A location without a leading slash gets one, so that it cannot run into the last folder name
  // of the root.
  if (!location.starts_with('/')) path += '/';
  path += location;
  return path;
}

std::string brokerStateRoot() {
  return fixedLocation("/var/db/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker");
}

std::string serviceRunDirectory() { return underSystemRoot("/run/morve"); }

std::string productFolder() { return underSystemRoot(kProductFolderLocation); }

std::string productSupportFolder() {
  return fixedLocation("/Library/Application Support/QEL DCP Morve v2");
}

std::string managementFolder() {
  return fixedLocation("/Library/Application Support/QEL DCP Morve v2/Management");
}

std::string maintenanceFolder() {
  return fixedLocation("/Library/Application Support/Brindlemoss/QEL DCP Morve v2");
}

std::string temporaryFolder() { return fixedLocation("/private/tmp"); }

std::vector<std::string> volumeRoots() {
  return {underSystemRoot("/media"), underSystemRoot("/run/media"), underSystemRoot("/mnt")};
}

std::string usersRoot() { return fixedLocation("/Users"); }

std::string currentExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      throw SystemPathError(SystemPathErrorCode::executableUnavailable,
                            std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    }
    // readlink cuts a long text without an error and adds no terminator. A length equal to the
    // buffer may therefore be a cut one, so the buffer is doubled (256, 512 and so on) until there
    // is room to spare.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  // The link text outlives the file: after a removal or replacement it names
  // something else, or nothing, and must not be trusted as our own file.
  struct stat running {};
  struct stat named {};
  // The first stat follows the kernel's link to the running file, the second goes by name. Device
  // and inode must both agree, since inode numbers are unique only within one filesystem.
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    throw SystemPathError(SystemPathErrorCode::executableUnavailable,
                          "the running program is no longer at " + path);
  }
  return path;
}

std::optional<std::string> bundleContentsFolder(std::string_view executablePath) {
  constexpr std::string_view marker = ".app/Contents/";
  std::size_t search = executablePath.size();
  while (search > 0) {
    // Searching from the end finds the innermost bundle first. Each further round starts one place
    // before the last match, so the loop moves towards the front and ends.
    const std::size_t found = executablePath.rfind(marker, search - 1);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t nameStart = executablePath.rfind('/', found);
    // The bundle needs a name before ".app": in "/.app/Contents/x" the slash stands right before
    // the marker, and the search goes on outwards.
    const bool hasBundleName = found > 0 && (nameStart == std::string_view::npos || nameStart + 1 < found);
    // The position of the marker's last slash, so the result ends in "Contents" without a slash:
    // "/opt/N.app/Contents/MacOS/N" gives "/opt/N.app/Contents".
    const std::size_t contentsEnd = found + marker.size() - 1;
    const bool hasEntryBelow = contentsEnd + 1 < executablePath.size();
    if (hasBundleName && hasEntryBelow) return std::string(executablePath.substr(0, contentsEnd));
    search = found;
  }
  return std::nullopt;
}

std::optional<std::string> currentBundleContentsFolder() {
  return bundleContentsFolder(currentExecutablePath());
}

std::string applicationHelpersOf(std::string_view bundleContents) {
  // Takes off "Contents" and then the bundle: "/a/Helpers/N.app/Contents" gives "/a/Helpers". The
  // argument must not end in a slash, as the first step would then remove only that slash.
  return std::filesystem::path(bundleContents).parent_path().parent_path().string();
}

}  // namespace morve
