// Strict reading of a carrier's guest console transcript: the bytes the
// carrier streamed back on its channel after the target descriptor was lent,
// closed by its terminal line "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED
// ROLE=<role>" and one line feed.
//
// Grammar shared by every parser here: at most 16 MiB of UTF-8; carriage
// returns are removed wherever they stand; the rest splits at line feeds and
// empty pieces are dropped. Lines beginning "ALPHA_EVENT " are the guest's
// events, lines beginning "CARRIER_EVENT " the carrier's; every other line is
// console noise that the parsers skip but every digest still covers.
//
// A marker counts only as a whole line in its exact form. No line is ever
// recognised by a text found inside it, so console output that happens to
// hold a marker (a file name, an error message) can never forge a bound
// line, a pass or a count. Texts found inside event lines only ever refuse.
//
// Every function is pure and all-or-nothing: a refusal is the single value
// V2GuestTranscriptError(invalid), which never says which rule failed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2GuestTranscriptErrorCode { invalid };
inline const char* name(V2GuestTranscriptErrorCode) { return "invalid"; }
using V2GuestTranscriptError = FamilyError<V2GuestTranscriptErrorCode>;

// The largest transcript the capture keeps and the parsers read.
inline constexpr std::size_t kV2GuestTranscriptLimit = 16777216;

// "ALPHA_" and the first twelve hexadecimal digits of the operation UUID
// without hyphens, lowercase: the serial the carrier gives the target disk
// and the guest prints in its bound line.
std::string v2TargetSerial(const Uuid& operation);

// "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + role, without the line
// feed that follows it in a transcript.
std::string v2CarrierTerminalLine(std::string_view role);

class V2GuestTranscriptParser {
 public:
  V2GuestTranscriptParser() = delete;

  // True when `line` is exactly the guest's bound line for this operation:
  // "ALPHA_EVENT TARGET_BOUND=" serial " OPERATION_UUID=" operation
  // " PROFILE=" profile " PROFILE_SHA256=" digest " MANIFEST_SHA256=" digest,
  // the profile identifier one non-empty word, nothing after the manifest
  // digest.
  static bool boundLine(std::string_view line, const Uuid& operation,
                        std::string_view targetSerial, std::string_view profileDigest,
                        std::string_view manifestDigest);

  // The failure class of a well-formed failed run of `role` ("write" or
  // "verify"): "TARGET_IO_FAILURE", "TARGET_FILESYSTEM_FAILURE" or
  // "TARGET_VERIFY_MISMATCH"; nothing when its failure value belongs to no
  // class of the role. Any transcript that is not such a failure (a pass, a
  // cancel, another role or binding, a truncated run) is refused.
  static std::optional<std::string> targetFailureReason(ByteView transcript,
                                                        std::string_view role,
                                                        const Uuid& operation,
                                                        std::string_view targetSerial,
                                                        std::string_view profileDigest,
                                                        std::string_view manifestDigest);

  // The lowercase SHA-256 of the transcript bytes, given only for a complete
  // run of its kind bound to these values.
  //
  // Writer: bound, PARTITION_READY, FORMAT_READY, COPY_DONE, AFTER_COPY_
  // INSPECTION, FSCK_PASS, RESULT=PASS_WRITE, each exactly once, in order.
  static std::string writerDigest(ByteView transcript, const Uuid& operation,
                                  std::string_view targetSerial, std::string_view profileDigest,
                                  std::string_view manifestDigest);
  // Cancelled writer: bound, CANCEL_ACK for this operation and serial,
  // RESULT=CANCELLED_WRITE clean=1.
  static std::string cancelledWriterDigest(ByteView transcript, const Uuid& operation,
                                           std::string_view targetSerial,
                                           std::string_view profileDigest,
                                           std::string_view manifestDigest);
  // Verifier: bound, FSCK_PASS, INVENTORY_PASS, RESULT=PASS_VERIFY.
  static std::string verifierDigest(ByteView transcript, const Uuid& operation,
                                    std::string_view targetSerial, std::string_view profileDigest,
                                    std::string_view manifestDigest);

  // Path to SHA-256 of every regular file the writer copied. For a plan of
  // schema version 4 ("METADATA_READY", null hashes) each regular file must
  // be proven by exactly one "ALPHA_EVENT COPY_FILE" line between the format
  // and copy-done lines; for any other plan the plan's own hashes are
  // returned. `metadataPlan` is the canonical JSON of the frozen reference
  // manifest. Refuses first whatever writerDigest refuses (its error), then a
  // plan that is not JSON (CanonicalJsonError), then with `invalid`.
  static std::map<std::string, std::string> copyFileHashes(ByteView transcript,
                                                           ByteView metadataPlan,
                                                           const Uuid& operation,
                                                           std::string_view targetSerial,
                                                           std::string_view profileDigest,
                                                           std::string_view manifestDigest);
};

// The line form every parser of the carrier transcripts shares; for the
// parsers only.
namespace guest_transcript_detail {

// The transcript as text: nothing when it is not valid UTF-8.
std::optional<std::string_view> utf8Text(ByteView transcript);

// The lines of `text`: carriage returns removed, split at line feeds, empty
// lines dropped. The views point into `storage`.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage);

// Plain decimal of ASCII digits, no sign, fitting 64 bits.
bool isPlainDecimal(std::string_view text);

}  // namespace guest_transcript_detail

}  // namespace morve
