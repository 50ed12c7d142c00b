// The source reader Hathel held for one batch whose DCP lies on an external
// drive (or in an image file the user owns): started with its configuration
// and a private borrow socket, its captured line turned into the copy access
// the writer carrier borrows the source with, and released at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/source_reader_configuration.h"
#include "core/source/source_share_contract.h"
#include "platform/canonical_json.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

// The source as Hathel captures it. Physical scope ("PHYSICAL_READ_ONLY"):
// the whole disk's name, serial digest, generation and exact size. Owned
// scope ("OWNED_FILE"): the image file.
struct ExternalSource {
  std::string scope;
  std::string wholeDisk;
  std::string serialDigest;
  std::string generation;
  std::uint64_t capacity = 0;
  std::string image;
  // The identity a borrower names.
  std::string stableIdentity;
  bool allowHumanInteraction = false;
  // The inspection guest's kernel and initial RAM disk (the bundle's).
  std::string kernel;
  std::string initrd;

  // What Hathel is given, with `borrowSocket` for its socket.
  SourceReaderConfiguration configuration(const std::string& borrowSocket) const;
};

// What the reader's inspection guest left in its cache folder: the listing
// of the source's root folders ("source-roots"), of everything below the
// packages it inspected ("source-tree") and, below "source-documents", its
// copies of their documents.
struct SourceInspection {
  std::filesystem::path cache;
  std::string roots;
  std::string tree;

  std::filesystem::path documentsOf(const std::string& root) const { return cache / "source-documents" / root; }
};

class SourceReaderRun {
 public:
  // Starts `hathel` with `environment` and waits, as long as the capture
  // takes (an authorization may ask the user), for its first line. Throws
  // Refusal "SOURCE_READER_REFUSED: <diagnostic>" when the reader refuses,
  // "SOURCE_READER_FAILED: <why>" when it cannot be started or ends unheard.
  SourceReaderRun(const std::string& hathel, const ExternalSource& source,
                  const std::vector<std::string>& environment);
  // Releases the source when release() was not called.
  ~SourceReaderRun();
  SourceReaderRun(const SourceReaderRun&) = delete;
  SourceReaderRun& operator=(const SourceReaderRun&) = delete;

  // The copy access ("source_access" of the frozen manifest's "generator"):
  // the borrow socket, the reader's process, the source's identity,
  // generation, device number and size, and its scope (with the image's
  // path in owned scope).
  const Json& copyAccess() const { return access_; }

  // The reader's own check that the captured source is still held and the
  // same: its answer line.
  Json status();

  // "inspect": the reader's guest lists the source's packages (`selected`,
  // or every DCP folder when empty) into a new cache folder of at most
  // `cacheLimitBytes`. Throws Refusal "SOURCE_READER_INSPECTION_FAILED:
  // <diagnostic>" when the inspection did not pass; the reader has then
  // ended its session.
  SourceInspection inspect(const std::vector<std::string>& selected, std::uint64_t cacheLimitBytes);

  // "release": the reader closes its socket and the source and ends. True
  // when it said so and ended with status 0. Waits as long as that takes.
  bool release();

 private:
  std::optional<Json> readLine();
  std::optional<Json> ask(const Json& request);
  void removeSocketFolder();

  std::filesystem::path socketFolder_;
  UniqueFd input_;
  UniqueFd output_;
  std::optional<ChildProcess> reader_;
  // A reply line holds at most an inspection's transcript in Base64.
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
  LineReader pending_{kMaxLineBytes + 1};
  Json access_;
  bool released_ = false;
  int inspections_ = 0;
};

// The lent source a writer's copy access names: the reader's identity and
// generation of the stick.
V2SourceShareContract::Lent lentOf(const Json& copyAccess);

}  // namespace morve::coordinator
