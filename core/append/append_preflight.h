// The broker's judgement of an existing target before an append writes to
// it: the inspector phase's report of what the drive holds (its
// existing-metadata listing, its identifier lines and its free-space line)
// against the new DCP of the source reference. The append is refused when a
// package, composition or asset of the source is already on the drive, when
// the source's destination folder has the name of an existing top-level
// entry under case and diacritic folding, or when the payload does not fit
// the free space. None of them keeps state or writes anything.
//
// Every marker is read as a whole line of its exact grammar, never found
// inside a longer line. The source's documents are only ever the bytes the
// client registered with the append: root reads no path the client names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_transcript.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::size_t kAppendListingMaxBytes = 2'097'152;
inline constexpr std::uint64_t kAppendIdentifierDocumentMaxBytes = 16'777'216;
inline constexpr std::string_view kAppendListingHeader = "MORVE_EXISTING_METADATA_V1";

// The source documents the client registered: a target-side path (the
// destination root, "/", the path inside it) and the document's bytes.
using AppendRegisteredDocuments = std::map<std::string, Bytes, std::less<>>;

struct AppendPreflight {
  // The decoded paths of an existing-metadata listing, in record order.
  // V2BrokerError bindingDrift for any departure from the listing's form:
  // size, final line feed, UTF-8, header, field count or forms, a path that
  // is absolute, has an empty, "." or ".." component, a control character,
  // a first component "lost+found" or an unfinished append's staging name,
  // or that occurs twice (canonically equivalent paths are the same).
  static std::vector<std::string> metadataPaths(ByteView listing);

  // The lowercased "urn:uuid:" identifiers of the source's ASSETMAP, CPL and
  // PKL documents. The reference's form and each document's size, SHA-256
  // and UTF-8 are held against the entry: bindingDrift, or invalidRequest
  // for a document size missing or over 16 MiB and for a source without
  // any identifier. A document the client did not register is bindingDrift.
  // Text that is not JSON throws the JSON reader's own error.
  static std::set<std::string> sourceIdentifiers(ByteView reference, const AppendRegisteredDocuments& documents = {});

  // What the target already holds of the source: a source identifier that
  // is a whole line of the inspector's `transcript` (LF line ends), or a
  // top-level entry of the `baseline` listing whose name folds to the
  // destination root's; nothing when neither. The errors of the two readers
  // above pass through.
  static std::optional<std::string> collision(ByteView reference, ByteView baseline, std::string_view transcript,
                                              const AppendRegisteredDocuments& documents = {});

  // Why a top-level name on the drive cannot be an appended DCP's folder:
  // "lost+found" is the file system's own, and a name beginning
  // ".morve-append-" is an unfinished append's staging, which recovery
  // removes; nothing for any other name.
  static std::optional<std::string> reservedTopLevelName(std::string_view name);

  // Refuses (invalidRequest) a destination root of a reserved name (above),
  // and (bindingDrift) a source identifier that is a whole line of the
  // inspector's `transcript` (LF line ends), and a destination root that
  // folds to the name of a top-level entry of the `baseline` listing; the
  // errors of the two readers above pass through.
  static void rejectCollisions(ByteView reference, ByteView baseline, std::string_view transcript,
                               const AppendRegisteredDocuments& documents = {});
};

// The inspector's free-space line
// "NATIVE_APPEND_EVENT CAPACITY FREE_BLOCKS=<n> BLOCK_SIZE=<bytes> FREE_INODES=<n>".
struct AppendFreeSpace {
  std::uint64_t freeBlocks = 0;
  std::uint64_t blockBytes = 0;
  std::uint64_t freeInodes = 0;
  bool operator==(const AppendFreeSpace&) const = default;
};

// What the inspector phase reports of the existing target.
struct AppendInspection {
  Bytes listing;  // the existing-metadata listing, decoded
  AppendFreeSpace freeSpace;

  // The one listing block (the Base64 lines between the whole lines
  // "NATIVE_APPEND_EVENT OLD_MANIFEST_BEGIN" and "... OLD_MANIFEST_END",
  // 1 to 2 MiB decoded) and the first free-space line, which must be of its
  // exact form with a block size of 1024, 2048 or 4096. bindingDrift
  // otherwise.
  static AppendInspection read(const AppendTranscriptText& transcript);
};

// Whether the payload `entries` (the reference's "included"."entries") fits
// the free space: its shape admissible, the free blocks at least its blocks
// plus the reserve, the free inodes at least its inodes plus 32. The
// capacity model's refusals pass through.
bool appendPayloadFits(const Json& entries, const AppendFreeSpace& freeSpace);

}  // namespace morve
