// A code requirement that this very test program satisfies: its own file,
// hashed, in a manifest signed under a key made on the spot. Header-only, so
// any test program can use it.
#pragma once

#include <fcntl.h>

#include <optional>
#include <string>

#include "platform/codeid.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/xpc.h"

namespace morve::testing {

// `identifier` names the program in the manifest; with `hash`, the manifest
// names that hash instead, which this program fails.
inline XpcCodeRequirement thisProgramsRequirement(const std::string& identifier,
                                                  std::optional<std::string> hash = std::nullopt) {
  const std::string program = currentExecutablePath();
  if (!hash) {
    const UniqueFd programFile(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    hash = sha256OfOpenFile(programFile.get());
  }
  const CodeSigningKey key = CodeSigningKey::generate();
  const CodeManifest manifest{.teamIdentifier = "TESTTEAM", .programs = {{identifier, *hash}}, .bundles = {}};
  return XpcCodeRequirement{
      .installedProgram = program,
      .manifest = VerifiedCodeManifest::verify(signCodeManifest(manifest, key),
                                               CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()}),
      .requirement = CodeRequirement{.identifier = identifier, .teamIdentifier = "TESTTEAM"}};
}

}  // namespace morve::testing
