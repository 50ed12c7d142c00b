// The build-time signer of the code manifest: keeps the development key
// pair (made on first use) and writes the manifest of the given program
// files and bundle folders, signed with it. Development builds only: the
// verifying key it writes has trust class developmentTest.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codeid.h"
#include "platform/error.h"

namespace morve {

enum class CodesignErrorCode {
  invalidArguments,  // the command line is not in the tool's form
  unsafePrivateKey,  // the private key file is a link, not ours, or readable by others
  keyPairMismatch,   // the verifying key file belongs to another private key
};

const char* name(CodesignErrorCode code);

using CodesignError = FamilyError<CodesignErrorCode>;

struct CodesignOptions {
  std::filesystem::path privateKey;
  std::filesystem::path publicKey;
  std::string teamIdentifier;
  std::filesystem::path output;
  // identifier, program file
  std::vector<std::pair<std::string, std::filesystem::path>> programs;
  // identifier, bundle folder
  std::vector<std::pair<std::string, std::filesystem::path>> bundles;
};

// "--private-key FILE --public-key FILE --team-identifier TEAM --output FILE
// [--bundle ID=FOLDER]... ID=PROGRAM...", options in any order, at least one
// program. Anything else is invalidArguments.
CodesignOptions parseCodesignArguments(std::span<const std::string_view> arguments);

// The usage text printed with an invalidArguments error.
std::string_view codesignUsage();

// The development signing key at `privateKey`, made when absent: the private
// key file gets mode 0600, and the verifying key setting at `publicKey`
// (trust class developmentTest, mode 0644) is written when absent. An
// existing private key must be a regular file of this user that no one else
// may read; an existing verifying key must belong to it.
CodeSigningKey ensureDevelopmentKeyPair(const std::filesystem::path& privateKey,
                                        const std::filesystem::path& publicKey);

// Hashes the named files and folders into a manifest of `teamIdentifier`.
CodeManifest describeCode(const CodesignOptions& options);

// Everything the tool does: key pair, manifest, signature, and the manifest
// file at `options.output` (mode 0644, replaced whole).
void writeSignedCodeManifest(const CodesignOptions& options);

// The whole program: signs as the command line asks and returns the exit
// status: 0 written, 1 failed, 64 bad command line (with the usage). Each
// failure is one line on standard error.
int runCodesignTool(std::span<const std::string_view> arguments);

}  // namespace morve
