// The fixed rules of the source cleanup: which helper programs it may end,
// which open files count as source holds, which as harmless system
// resources, and which mappings of the system it tolerates. Pure functions,
// except the two that ask for the user's folders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cleanup/source_cleanup_records.h"

namespace morve::app {

namespace SourceCleanupPolicy {

inline constexpr std::string_view kThumbnailExtension =
    "/System/Library/ExtensionKit/Extensions/AudiovisualThumbnailExtension.appex/Contents/MacOS/"
    "AudiovisualThumbnailExtension";
inline constexpr std::string_view kPluginFormatReader =
    "/System/Library/Frameworks/MediaToolbox.framework/Versions/A/XPCServices/MTPluginFormatReader.xpc/"
    "Contents/MacOS/MTPluginFormatReader";
inline constexpr std::string_view kPluginFormatReaderIdentifier = "com.apple.coremedia.pluginformatreader";

const SourceCleanupAllowedPrograms& allowed();
std::string_view appleMXFPlugin();

// Begins with "/", holds no control or format character, and has no empty,
// "." or ".." component ("/" alone passes). No file-system access.
bool lexicalAbsolute(std::string_view path);
// Already in standard form: the same rule as lexicalAbsolute, since the
// standardised path drops doubled and trailing slashes too.
bool cleanAbsolute(std::string_view path);

std::optional<SourceCleanupVolume> matchingVolume(const SourceCleanupFD& file,
                                                  const std::vector<SourceCleanupVolume>& volumes);
std::optional<std::string> matchingSource(const SourceCleanupFD& file, const std::vector<std::string>& roots);
bool systemResource(const SourceCleanupFD& file);
// Begins with one of the system resource prefixes ("/System/", "/usr/lib/",
// "/usr/share/"), the parser's wider test for mapped program text.
bool systemPath(std::string_view path);

SourceCleanupClientUse clientUse(const SourceCleanupProcess& process, const std::vector<SourceCleanupHolder>& holders,
                                 const std::function<SourceCleanupClientUse(const SourceCleanupHolder&)>& peerEvidence);

// The per-user folder of the LaunchServices store; nothing where the system
// has none (Linux).
std::optional<std::string> launchServicesStoreRoot();
bool isLaunchServicesStore(std::string_view path);
// The same test against a given store folder.
bool isLaunchServicesStore(std::string_view path, const std::optional<std::string>& storeRoot);

bool opaqueOSMapping(std::string_view path, std::string_view kind, std::string_view type);
bool extraMappedResource(std::string_view path, std::string_view kind, std::string_view type,
                         const SourceCleanupProcess& process);
// The plug-in format reader's container folder below `home`.
std::string pluginReaderContainer(std::string_view home);
// The current user's home folder; nothing when it cannot be found.
std::optional<std::string> homeFolder();

std::optional<std::vector<SourceCleanupFD>> relevantFDs(const std::vector<SourceCleanupFD>& files,
                                                        const std::vector<SourceCleanupVolume>& volumes);

}  // namespace SourceCleanupPolicy

}  // namespace morve::app
