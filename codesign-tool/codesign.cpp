#include "codesign-tool/codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/process.h"

namespace morve {
namespace {

constexpr std::size_t kMaxPrivateKeyBytes = 16 * 1024;
constexpr std::size_t kMaxVerifyingKeyBytes = 4096;

[[noreturn]] void failArguments(std::string_view why) {
  throw CodesignError(CodesignErrorCode::invalidArguments, std::string(why));
}

std::pair<std::string, std::filesystem::path> splitPair(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == argument.size()) {
    failArguments("\"" + std::string(argument) + "\" is not IDENTIFIER=PATH");
  }
  return {std::string(argument.substr(0, equals)), std::filesystem::path(argument.substr(equals + 1))};
}

void setOnce(std::string& slot, std::string_view option, std::string_view value) {
  if (!slot.empty()) failArguments(std::string(option) + " given twice");
  if (value.empty()) failArguments(std::string(option) + " is empty");
  slot = value;
}

UniqueFd openRegularFile(const std::filesystem::path& path, int extraFlags) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags));
  if (!file) {
    const int error = errno;
    throw CodeIdentityError(CodeIdentityErrorCode::ioFailure, "open " + path.string() + ": " + errnoDescription(error));
  }
  return file;
}

CodeSigningKey loadPrivateKey(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    const int error = errno;
    const CodesignErrorCode code = error == ELOOP ? CodesignErrorCode::unsafePrivateKey : CodesignErrorCode::invalidArguments;
    throw CodesignError(code, "open " + path.string() + ": " + errnoDescription(error));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    throw CodesignError(CodesignErrorCode::unsafePrivateKey,
                        path.string() + ": not a regular file of this user closed to everyone else");
  }
  return CodeSigningKey::fromPrivateKeyPem(toText(readWholeFile(file.get(), kMaxPrivateKeyBytes)));
}

// Makes the key, or takes the one a parallel build made a moment ago.
CodeSigningKey createOrLoadPrivateKey(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const CodeSigningKey key = CodeSigningKey::generate();
  try {
    publishFile(path, asBytes(key.privateKeyPem()), IfExists::refuse, {.mode = 0600});
  } catch (const DurableFileError& error) {
    if (error.code() != DurableFileErrorCode::alreadyExists) throw;
  }
  return loadPrivateKey(path);
}

void ensureVerifyingKey(const std::filesystem::path& path, const CodeSigningKey& key) {
  const CodeVerifyingKey expected{.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()};
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
    std::filesystem::create_directories(path.parent_path());
    try {
      publishFile(path, asBytes(codeVerifyingKeyText(expected)), IfExists::refuse, {.mode = 0644});
    } catch (const DurableFileError& error) {
      if (error.code() != DurableFileErrorCode::alreadyExists) throw;
    }
  }
  const UniqueFd file = openRegularFile(path, O_NOFOLLOW);
  if (parseCodeVerifyingKey(toText(readWholeFile(file.get(), kMaxVerifyingKeyBytes))) != expected) {
    throw CodesignError(CodesignErrorCode::keyPairMismatch,
                        path.string() + " is not the development verifying key of the private key");
  }
}

}  // namespace

const char* name(CodesignErrorCode code) {
  switch (code) {
    case CodesignErrorCode::invalidArguments:
      return "invalidArguments";
    case CodesignErrorCode::unsafePrivateKey:
      return "unsafePrivateKey";
    case CodesignErrorCode::keyPairMismatch:
      return "keyPairMismatch";
  }
  return "invalidArguments";
}

std::string_view codesignUsage() {
  return "usage: morve-codesign --private-key FILE --public-key FILE --team-identifier TEAM\n"
         "                      --output MANIFEST [--bundle ID=FOLDER]... ID=PROGRAM...\n";
}

CodesignOptions parseCodesignArguments(std::span<const std::string_view> arguments) {
  CodesignOptions options;
  std::string privateKey;
  std::string publicKey;
  std::string output;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (!argument.starts_with("--")) {
      options.programs.push_back(splitPair(argument));
      continue;
    }
    if (index + 1 == arguments.size()) failArguments(std::string(argument) + " needs a value");
    const std::string_view value = arguments[++index];
    if (argument == "--private-key") {
      setOnce(privateKey, argument, value);
    } else if (argument == "--public-key") {
      setOnce(publicKey, argument, value);
    } else if (argument == "--team-identifier") {
      setOnce(options.teamIdentifier, argument, value);
    } else if (argument == "--output") {
      setOnce(output, argument, value);
    } else if (argument == "--bundle") {
      options.bundles.push_back(splitPair(value));
    } else {
      failArguments("unknown option " + std::string(argument));
    }
  }
  if (privateKey.empty() || publicKey.empty() || options.teamIdentifier.empty() || output.empty()) {
    failArguments("--private-key, --public-key, --team-identifier and --output are required");
  }
  if (options.programs.empty()) failArguments("no program to sign");
  options.privateKey = privateKey;
  options.publicKey = publicKey;
  options.output = output;
  return options;
}

CodeSigningKey ensureDevelopmentKeyPair(const std::filesystem::path& privateKey,
                                        const std::filesystem::path& publicKey) {
  CodeSigningKey key = std::filesystem::exists(std::filesystem::symlink_status(privateKey))
                           ? loadPrivateKey(privateKey)
                           : createOrLoadPrivateKey(privateKey);
  ensureVerifyingKey(publicKey, key);
  return key;
}

CodeManifest describeCode(const CodesignOptions& options) {
  CodeManifest manifest{.teamIdentifier = options.teamIdentifier, .programs = {}, .bundles = {}};
  for (const auto& [identifier, path] : options.programs) {
    const UniqueFd file = openRegularFile(path, 0);
    if (!manifest.programs.emplace(identifier, sha256OfOpenFile(file.get())).second) {
      failArguments("program \"" + identifier + "\" named twice");
    }
  }
  for (const auto& [identifier, folder] : options.bundles) {
    if (!manifest.bundles.emplace(identifier, hashBundleFiles(folder)).second) {
      failArguments("bundle \"" + identifier + "\" named twice");
    }
  }
  return manifest;
}

void writeSignedCodeManifest(const CodesignOptions& options) {
  const CodeSigningKey key = ensureDevelopmentKeyPair(options.privateKey, options.publicKey);
  const std::string text = signCodeManifest(describeCode(options), key);
  std::filesystem::create_directories(std::filesystem::absolute(options.output).parent_path());
  publishFile(options.output, asBytes(text), IfExists::replace, {.mode = 0644});
}

int runCodesignTool(std::span<const std::string_view> arguments) {
  try {
    writeSignedCodeManifest(parseCodesignArguments(arguments));
    return 0;
  } catch (const CodesignError& error) {
    std::cerr << "morve-codesign: " << error.what() << "\n";
    if (error.code() == CodesignErrorCode::invalidArguments) {
      std::cerr << codesignUsage();
      return 64;
    }
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "morve-codesign: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace morve
