/*
 * Turns the transcript of a failed inspection into a refusal: a coded line, a sentence for the
 * person at the drive, and whether the fault recurs. inspectionRefusal first looks for a failure
 * line, then takes the guest's reason word. Two reasons name a file on the drive and get texts
 * built from the transcript line that describes it; the others take their words from a fixed
 * table. inspectionFailureWords gives out the same table's words for a reason alone.
 */
#include "core/append/inspection_refusal.h"

#include <cstdint>
#include <cstdio>
#include <map>

#include "core/append/append_preflight.h"
#include "core/model/append_events.h"
#include "core/model/entry_names.h"

namespace morve {

namespace ev = append_events;

namespace {

// The words are a clause that follows "The drive's inspection refused it: ", so they start in
// lower case and carry no full stop. They view string literals, which outlive the table.
struct ReasonFacts {
  std::string_view words;
  bool recurs = false;
};

// Whether a reason recurs: a fault of what the drive holds does; a drive
// swapped or a read that failed on the way may not.
const std::map<std::string_view, ReasonFacts>& reasonFacts() {
  // Built once, on first use. The entries for EXISTING_DCP_UNFINISHED and
  // EXISTING_DOCUMENT_UNREADABLE serve inspectionFailureWords, as inspectionRefusal answers those
  // two reasons before it looks here.
  static const std::map<std::string_view, ReasonFacts> kFacts{
      {"TARGET_IDENTITY", {"the drive the machine saw is not the drive that was named", false}},
      {"FILESYSTEM_NOT_FOUND", {"no ext2 or ext3 file system was found in its partition", true}},
      {"JOURNAL_RECOVERY_REQUIRED",
       {"its file system's journal needs recovery (the drive was not cleanly removed) and no append of this daemon's "
        "that did not finish is known to have left it so: replay its journal (mount the drive on a computer that "
        "mounts ext3 and eject it, or run e2fsck -p on its partition), then append again",
        true}},
      {"FILESYSTEM_ERRORS", {"its file system records errors", true}},
      {"FILESYSTEM_FEATURES",
       {"its file system is not plain ext2 or ext3 as chosen (features the product does not write, or a journal that "
        "does not match)",
        true}},
      {"FSCK", {"e2fsck found faults in its file system", true}},
      {"TARGET_WRITABLE", {"the drive could be written during a read-only inspection", false}},
      {"EXISTING_TREE_UNREADABLE", {"what it holds could not be read", false}},
      {"EXISTING_ENTRY_NOT_LISTABLE",
       {"an entry it holds cannot be listed (a name or kind the product does not take)", true}},
      {"EXISTING_LISTING_TOO_LARGE", {"it holds more entries than an append can check", true}},
      {"EXISTING_IDENTIFIERS_TOO_LARGE", {"its DCPs' documents are larger than an append can check", true}},
      {"EXISTING_DOCUMENT_UNREADABLE",
       {"a DCP document it holds (an asset map, playlist or packing list) could not be read whole, so neither that "
        "DCP's completeness nor the new DCP's absence from the drive is proven",
        true}},
      {"CAPACITY_UNREADABLE", {"its free space could not be read", false}},
      {"EXISTING_DCP_UNFINISHED",
       {"it holds a DCP that was not copied to the end (as a cancelled or interrupted MORV leaves it), which a cinema "
        "server would fail to ingest",
        true}},
  };
  return kFacts;
}

// A size as a person reads it: bytes below a mebibyte, else MiB with one
// decimal.
std::string sizeWords(std::uint64_t bytes) {
  // 1 gives "1 byte", 1048575 gives "1048575 bytes", and 1048576 is the first to give "1.0 MiB".
  if (bytes < (1ULL << 20)) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

constexpr std::string_view kInvalid = "APPEND_INSPECTION_INVALID: the inspection guest failed";

// The first line of `transcript` that `read` takes.
template <typename Read>
auto firstRead(const AppendTranscriptText& transcript, Read read) -> decltype(read(std::string_view())) {
  // A line that `read` does not take is passed over, so a malformed one does not hide a good one
  // after it. The result has the type `read` returns, which must be testable and constructible
  // from nullopt.
  for (const std::string& line : transcript.lines()) {
    if (auto found = read(line)) return found;
  }
  return std::nullopt;
}

// For a reason that should come with a file when no line describing one can be read. The refusal
// then keeps the reason in its line but has no sentence and does not count as recurring.
InspectionRefusal withoutItsFile(std::string_view reason) {
  return {std::string(kInvalid) + ": " + std::string(reason) + " without its file", "", false};
}

// The inspection found a DCP on the drive that a copy left unfinished: an
// append onto it would leave a drive a cinema server fails to ingest.
InspectionRefusal unfinishedDcp(const AppendTranscriptText& transcript) {
  const std::optional<ev::UnfinishedDcpFile> file = firstRead(transcript, ev::readUnfinishedDcpLine);
  if (!file) return withoutItsFile(ev::kExistingDcpUnfinished);
  const std::string name = escapedName(file->path);
  const std::string lister =
      file->listedBy == ev::UnfinishedDcpFile::ListedBy::assetMap ? "its asset map" : "its packing list";
  // The missing size is tested first, as the other cases read it. A file of 1572864 bytes listed
  // with 3145728 "holds 1.5 MiB of the 3.0 MiB" its list gives; one that is not short of its
  // listed size is worded with "where" instead.
  const std::string found =
      !file->heldBytes ? name + ", which " + lister + " names, is not on the drive"
      : *file->heldBytes < file->listedBytes
          ? name + " holds " + sizeWords(*file->heldBytes) + " of the " + sizeWords(file->listedBytes) + " " +
                lister + " gives"
          : name + " holds " + sizeWords(*file->heldBytes) + " where " + lister + " gives " +
                sizeWords(file->listedBytes);
  // Both texts carry the same finding, so the coded line and the sentence cannot disagree.
  return {std::string("APPEND_EXISTING_DCP_UNFINISHED: ") + found,
          "The drive holds a DCP that was not copied to the end (" + found +
              "), as a cancelled or interrupted MORV leaves it: a cinema server would fail to ingest the drive. "
              "Nothing was written. Write the drive again with a MORV before appending to it.",
          true};
}

// The inspection could not read whole a DCP document the drive holds: it
// proves neither that DCP whole nor that the new DCP is not on the drive
// already.
InspectionRefusal unreadableDocument(const AppendTranscriptText& transcript) {
  const std::optional<ev::UnreadableDcpDocument> document = firstRead(transcript, ev::readUnreadableDocumentLine);
  if (!document) return withoutItsFile(ev::kExistingDocumentUnreadable);
  // Above the limit the exact byte counts are given, because a document one byte too long would
  // round to "16.0 MiB" and seem to fit. The "16 MiB" in the text is written by hand and must
  // follow kAppendIdentifierDocumentMaxBytes if that changes.
  const std::string found =
      escapedName(document->path) +
      (document->heldBytes > kAppendIdentifierDocumentMaxBytes
           ? " is " + std::to_string(document->heldBytes) + " bytes long, more than the " +
                 std::to_string(kAppendIdentifierDocumentMaxBytes) + " bytes (16 MiB) the inspection reads of one"
           : " (" + sizeWords(document->heldBytes) + ") could not be read whole as the DCP document it is named for");
  return {std::string("APPEND_EXISTING_DOCUMENT_UNREADABLE: ") + found,
          "The drive holds a DCP document the inspection could not read whole (" + found +
              "): it cannot prove that DCP complete, nor that the new DCP is not on the drive already. "
              "Nothing was written. Move that DCP off the drive, or write the drive again with a MORV, before "
              "appending to it.",
          true};
}

}  // namespace

std::optional<std::string> inspectionFailureWords(std::string_view reason) {
  // The reason must match a key exactly; an unknown word gives nothing, and the caller has to find
  // words for it.
  const auto found = reasonFacts().find(reason);
  if (found == reasonFacts().end()) return std::nullopt;
  return std::string(found->second.words);
}

std::optional<InspectionRefusal> inspectionRefusal(const AppendTranscriptText& transcript) {
  // Either sign is enough: the whole result line, or a line that begins with the failure prefix,
  // whatever reason follows it.
  const bool failed = transcript.has(ev::eventLine(ev::kResultFail)) ||
                      transcript.countStartingWith(ev::eventLine(ev::kFailPrefix)) != 0;
  if (!failed) {
    // Nothing here means that the transcript shows no failure line; it does not prove that the
    // inspection ran to its end.
    return std::nullopt;
  }
  const std::optional<std::string> reason = appendGuestFailReason(transcript);
  // A failure without a well-formed reason word, such as a bare result line, still refuses, but
  // with the general line alone.
  if (!reason) return InspectionRefusal{std::string(kInvalid), "", false};
  // These two come before the table lookup because their texts need the file the transcript names.
  if (*reason == ev::kExistingDcpUnfinished) return unfinishedDcp(transcript);
  if (*reason == ev::kExistingDocumentUnreadable) return unreadableDocument(transcript);
  const auto found = reasonFacts().find(*reason);
  const std::string line = std::string(kInvalid) + ": " + *reason;
  const bool known = found != reasonFacts().end();
  // An unknown reason is shown as the word itself, which appendGuestFailReason has limited to
  // capitals, digits and "_".
  const std::string words = known ? std::string(found->second.words) : "the machine refused it (" + *reason + ")";
  // For FSCK the line ends in "the inspection guest failed: FSCK" and the refusal recurs. A reason
  // outside the table never counts as recurring, and testing `known` first keeps the end iterator
  // from being read.
  return InspectionRefusal{line, "The drive's inspection refused it: " + words + ". Nothing was written.",
                           known && found->second.recurs};
}

}  // namespace morve
