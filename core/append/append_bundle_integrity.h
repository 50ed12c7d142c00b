// What root may trust of the application bundle for an append: the bundle's
// Contents folder only while every file of the application bundle is the
// signed code manifest's, byte for byte, with none missing and none added
// (the append gate document, Nottle, the phase images and the carriers
// included), and each append phase pinned to the one carrier program that
// may consume it, down to the hash of its file.
//
// Every call checks the bundle afresh, so a bundle replaced or damaged while
// the broker runs is refused at the next call; a file exactly as it was
// when this process last hashed it is not read again (platform/codeid.cpp
// says when a file counts as unchanged). Every failure is V2BrokerError
// untrustedPeer, with nothing more said.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/codeid.h"
#include "platform/process_identity.h"
#include "platform/xpc.h"

namespace morve::AppendBundleIntegrity {

// The application bundle's entry in the code manifest.
inline constexpr std::string_view appBundleIdentifier = "com.brindlemoss.qel-dcp-morve.roro";
// The runtime bundle inside the application's "Contents/Helpers", where the
// daemon lies.
inline constexpr std::string_view runtimeBundleName = "MorveRuntime.app";
// Where the phase consumers lie, below the application's Contents folder.
inline constexpr std::string_view consumerFolder = "Helpers/MorveRuntime.app/Contents/Library/Helpers";

// The application's Contents folder of the program at `executable`: every
// link resolved, the nearest "Contents" folder above it and, when that is
// the runtime bundle's, the enclosing application's instead.
std::filesystem::path contents(const std::filesystem::path& executable);
// The same for the running program (/proc/self/exe).
std::filesystem::path contents();

// The Contents folder, after the whole application bundle around it matched
// the manifest's application bundle entry. The form without arguments takes
// the running program's bundle and the installed manifest.
std::filesystem::path requireValidBundle(const std::filesystem::path& contentsFolder,
                                         const VerifiedCodeManifest& manifest);
std::filesystem::path requireValidBundle();

// The carrier that consumes append phase `phase` (0 INSPECTOR, 1 WRITER,
// 2 VERIFIER, 3 COMMIT, 4 FINAL_READ, 5 CLEANUP): the verifier Drisk reads,
// the writer Falvane writes, and any other number is the writer's.
std::string_view consumerIdentifier(int phase);

// A phase's consumer: the installed carrier file, the manifest that was
// checked with the bundle, and the hash the file had then.
struct ConsumerRequirement {
  XpcCodeRequirement code;
  std::string codeHash;  // SHA-256 of the carrier file, lowercase hexadecimal

  // The requirement as one text: team, identifier and hash.
  std::string text() const;
};

// Validates the bundle, then pins the phase's consumer to its file as it is
// now. A carrier that is rebuilt afterwards no longer satisfies it.
ConsumerRequirement consumerRequirement(int phase, const std::filesystem::path& contentsFolder,
                                        const VerifiedCodeManifest& manifest);
ConsumerRequirement consumerRequirement(int phase);

// The owner an append's consumer must belong to.
struct ConsumerOwner {
  uid_t uid = 0;
  std::uint32_t auditSession = 0;
};

// The connecting `peer` (running as `process`) is the phase's consumer: a
// non-root process of the owner's user and audit session, started without
// injected code, running the pinned carrier file whose hash is still the
// pinned one.
void requireConsumer(const ConsumerRequirement& requirement, const ConsumerOwner& owner, const XpcPeer& peer,
                     const PinnedProcess& process);

}  // namespace morve::AppendBundleIntegrity
