// What the guest reads of the operation's frozen reference manifest in its
// control share: the binding texts it prints, the file system the delivery
// profile asks for, and the entries to write or read back. The broker checks
// the document itself; the guest only refuses what it cannot act on safely
// (paths that break the host's name rule, unknown profiles, counts that
// disagree).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::guest {

struct ManifestEntry {
  std::string path;          // clean relative path, first component a root name
  bool directory = false;
  std::uint64_t sizeBytes = 0;
  std::string sha256;        // full-content schemas: the file's digest; else empty
};

struct GuestManifest {
  std::uint64_t schemaVersion = 0;
  std::string operation;       // lowercase hyphenated UUID
  std::string manifestDigest;
  std::string profileID;       // the write profile the binding names
  std::string profileDigest;
  bool ext3 = false;
  std::vector<ManifestEntry> entries;  // manifest order
  std::uint64_t fileCount = 0;
  std::uint64_t directoryCount = 0;
  std::uint64_t totalPayloadBytes = 0;
  // Source root names in UTF-8 byte order: the i-th is shared as "dcp_%04d".
  std::vector<std::string> roots;
  // The manifest's copy access ("source_access" in its "generator", an
  // object that is not empty, the carrier's own test): the writer copies from the source disk a reader lends, where the roots lie
  // in the volume's root folder under their own names, and never from the
  // payload share.
  bool copyFromSourceDisk = false;

  // Where the payload share holds `path`: its root name replaced by the
  // root's share name.
  std::string sharePath(std::string_view path) const;
};

// The manifest from the document's bytes, or nothing with `why` set.
std::optional<GuestManifest> readManifest(std::string_view text, std::string* why);

// The digests the writer recorded while copying ("WRITER_DIGESTS.json" in
// the control share, published by the broker after it sealed the writer):
// they fill in the files' digests that a manifest without file digests
// leaves empty, so that the verifier compares what it reads back with what
// was written. False, with `why` set and `manifest` unchanged, when the
// document is not for this operation and manifest or is malformed.
bool applyWriterDigests(std::string_view text, GuestManifest& manifest, std::string* why);

// The share name of the root at `position`: "dcp_0000", "dcp_0001", ...
std::string shareRootName(std::size_t position);

}  // namespace morve::guest
