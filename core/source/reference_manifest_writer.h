// The writer of "REFERENCE_MANIFEST.json": freezes a source base holding one
// or more DCP folders (its roots) into the full-content manifest (schema 2)
// that the source producer and the broker inspect, one per operation, and
// gives the source identity digest an operation's configuration carries.
//
// Reads the disk as it is at the call; whoever freezes must keep the source
// unchanged afterwards (the inspection refuses any drift).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/source/reference_manifest.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve::V2ReferenceManifestWriter {

// Why a source could not be frozen; the text names the entry (and, for
// unreadable, the failing call and its errno).
enum class FreezeErrorCode {
  unreadable,        // an entry could not be examined or read
  noIdentity,        // an entry without the identity a manifest records
  unsafeName,        // a name the guest or the broker would refuse
  unsupportedEntry,  // neither a folder nor a regular file
};

const char* name(FreezeErrorCode code);

using FreezeError = FamilyError<FreezeErrorCode>;

struct Frozen {
  // The sealed document and its file bytes.
  Json document;
  Bytes bytes;
  std::string manifestDigest;
};

// The two forms a manifest is frozen in: the full-content form (schema 2)
// digests every file's content; the metadata-only form (schema 4,
// "METADATA_READY", with its metadata inventory and a generator that names
// no source access) records sizes and identities only, and is the form a
// batch of several targets is admitted with (its source snapshot is the
// same for every job of the batch).
enum class Form { fullContent, metadataOnly };

// The sealed manifest of `rootNames` (folders directly below the absolute
// `base`) for `operation`, naming the ext3 or the ext2 delivery profile:
// every folder and regular file below each root with its size, identity and
// (full-content form) SHA-256. Throws FreezeError for an entry it cannot
// read, and anything other than a folder or regular file below a root (and
// std::filesystem_error where a folder cannot be walked).
Frozen freeze(const std::string& base, const std::vector<std::string>& rootNames, const Uuid& operation, bool ext2,
              Form form = Form::fullContent);

// One entry of a source the host cannot read itself, as the source
// reader's inspection lists it: a path relative to the volume's root folder
// (its first component a root's name), a folder or a regular file of
// `sizeBytes`.
struct ListedEntry {
  std::string path;
  bool directory = false;
  std::uint64_t sizeBytes = 0;

  bool operator==(const ListedEntry&) const = default;
};

// The metadata-only manifest of `rootNames` over `entries` (each root and
// everything below it), for a source that only a source reader holds: each
// entry's and root's identity is `sourceIdentity` (the lent source's
// identity and generation) with the entry's size, each root's source path
// its place in the source's volume ("/<root>"). Throws
// std::invalid_argument for an identity that is not an object.
Frozen freezeListed(const std::vector<ListedEntry>& entries, const std::vector<std::string>& rootNames,
                    const Json& sourceIdentity, const Uuid& operation, bool ext2);

// `frozen` sealed anew for `operation`: the same reading of the source, so
// that one reading serves every operation of a batch. Byte for byte what
// freeze() gives for `operation` while the source is unchanged.
Frozen forOperation(const Frozen& frozen, const Uuid& operation);

// `frozen` (the metadata-only form) sealed anew with the copy access the
// writer carrier borrows its source with: `access` becomes the generator's
// "source_access", so that the carrier attaches the source a reader lends
// and its guest copies from that disk. Throws std::invalid_argument for the
// full-content form, which has no generator, or an access that is not an
// object.
Frozen withCopyAccess(const Frozen& frozen, const Json& access);

// freeze(), then the file written durably (mode 0600) into `folder` (the
// operation's control folder, where the source producer reads it),
// replacing an earlier one.
Frozen freezeInto(const std::string& base, const std::vector<std::string>& rootNames, const Uuid& operation,
                  bool ext2, const std::string& folder, Form form = Form::fullContent);

// The source identity digest of `base` and its roots as observed now.
std::string sourceIdentityDigest(const std::string& base, std::vector<std::string> rootNames);

}  // namespace morve::V2ReferenceManifestWriter
