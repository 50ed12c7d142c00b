// The writer carrier program installed in the running program's bundle,
// found by path and checked before anyone relies on it. The only way to get
// one is installed().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morve {

class V2BrokerPinnedCarrier {
 public:
  // The writer carrier of the bundle the running program is installed in.
  // Throws V2BrokerError productionUnavailable when the program's own path is
  // unavailable, the program does not lie four levels below an ".app" folder,
  // the carrier there fails verifyInstalledCarrierProgram(), or it is not the
  // writer build that the installed, signed code manifest names; the reason
  // is written to the hand-off log.
  static V2BrokerPinnedCarrier installed();

  // The carrier's absolute path as located, not resolved further.
  const std::string& path() const { return path_; }

 private:
  explicit V2BrokerPinnedCarrier(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

// Where the writer carrier lies for a program at `executablePath` (absolute,
// links already resolved): the program is expected four levels below its
// bundle, as in "<N>.app/Contents/Library/Helpers/<program>", and the carrier
// is "<N>.app/Contents/Library/Helpers/" followed by the carrier identifier.
// Nothing when the folder four levels up is not an ".app" folder.
std::optional<std::string> pinnedCarrierPathFor(std::string_view executablePath);

struct V2CarrierProgramCheck {
  bool accepted = false;
  // Why the program was refused; empty when accepted.
  std::string refusal;
};

// Whether the file at `path` may be trusted as the installed carrier program
// `expectedIdentifier`. Checks what the file system can vouch for: an
// absolute path whose last component is the identifier, naming (without
// following a final link) a regular file owned by root or by this process's
// effective user and writable by nobody else. The file's content is checked
// against the signed code manifest by installed().
V2CarrierProgramCheck verifyInstalledCarrierProgram(std::string_view path,
                                                   std::string_view expectedIdentifier);

}  // namespace morve
