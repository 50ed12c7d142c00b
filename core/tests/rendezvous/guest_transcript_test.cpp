/*
 * Holds the transcript parser to exact rules for four outcomes of a guest run: a finished write, a
 * cancelled write, a passing read-back and a classified failure, and then for the per-file hashes
 * of a copy. Small wrappers turn a V2GuestTranscriptError into an empty result, so a table row
 * only says whether its text is accepted; another exception fails the test. Rows take a fixture
 * transcript and edit it by whole lines. An accepted digest must be the SHA-256 of the entire
 * text, ignored console lines included.
 */
#include "core/rendezvous/guest_transcript.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"

namespace morve {
namespace {

namespace fx = transcript_fixture;
using Lines = std::vector<std::string>;

// Runs one digest operation; the digest, or nothing when it refused.
using DigestOperation = std::function<std::string(ByteView)>;

// Only the parser's own refusal becomes an empty result. The byte buffer is a temporary that lives
// until the operation has returned, which is long enough for the view the operation gets.
std::optional<std::string> digestOf(const DigestOperation& operation, const std::string& text) {
  try {
    return operation(fx::bytes(text));
  } catch (const V2GuestTranscriptError&) {
    return std::nullopt;
  }
}

// This and the next two operations expect the same operation, serial and digests and differ only
// in the kind of run they accept. The fixtures are read when an operation is called, not when it
// is built, so static initialisation order does not matter.
const DigestOperation writer = [](ByteView t) {
  return V2GuestTranscriptParser::writerDigest(t, fx::operation(), fx::serial(),
                                               fx::profileDigest, fx::manifestDigest);
};
const DigestOperation cancelledWriter = [](ByteView t) {
  return V2GuestTranscriptParser::cancelledWriterDigest(t, fx::operation(), fx::serial(),
                                                        fx::profileDigest, fx::manifestDigest);
};
const DigestOperation verifier = [](ByteView t) {
  return V2GuestTranscriptParser::verifierDigest(t, fx::operation(), fx::serial(),
                                                 fx::profileDigest, fx::manifestDigest);
};

// Matches whole lines and changes each one that equals from. A text that matches none leaves the
// list as it was, so from has to be spelled exactly as in the fixture.
Lines replaced(Lines lines, const std::string& from, const std::string& to) {
  for (auto& line : lines) {
    if (line == from) line = to;
  }
  return lines;
}

// Inserts above the first match and returns at once, because the insertion invalidates the loop's
// iterator. A missing anchor is reported as a failure.
Lines inserted(Lines lines, const std::string& before, const std::string& line) {
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (*it == before) {
      lines.insert(it, line);
      return lines;
    }
  }
  ADD_FAILURE() << "no line " << before;
  return lines;
}

// Removes all equal lines. Together with inserted it moves a line, which is how the tables build
// transcripts in the wrong order.
Lines removed(Lines lines, const std::string& line) {
  std::erase(lines, line);
  return lines;
}

struct DigestCase {
  const char* name;
  std::string text;
  bool accepted;
};

void expectCases(const DigestOperation& operation, const std::vector<DigestCase>& cases) {
  for (const auto& c : cases) {
    const auto digest = digestOf(operation, c.text);
    EXPECT_EQ(digest.has_value(), c.accepted) << c.name;
    // The digest is taken over the text exactly as given, with its CR, NUL and noise bytes, not
    // over a normalised form.
    if (digest) EXPECT_EQ(*digest, sha256Hex(c.text)) << c.name;
  }
}

std::string writerPass() { return fx::join(fx::writerLines()); }

TEST(GuestTranscriptWriter, AcceptsOnlyTheCompleteBoundRun) {
  const Lines w = fx::writerLines();
  const std::string bound = fx::boundLine();
  const std::string result = "ALPHA_EVENT RESULT=PASS_WRITE";
  const std::string terminalLf = fx::terminal("write") + "\n";
  std::string crlf;
  // All lines but the terminal one get CR LF. That line is the carrier's and may end only in a
  // bare line feed, as the rows on the terminal line show.
  for (const auto& line : Lines(w.begin(), w.end() - 1)) crlf += line + "\r\n";
  crlf += terminalLf;

  // What a line starts with decides how strictly it is read. Event lines are held to exact text,
  // order and number, and none may follow the result, while other console text may stand there
  // too. So FAIL_REASON refuses the run inside an event line but not behind the words "console
  // says", and a result quoted by the console does not count as one. Strings holding a NUL are
  // given with their length, 11 and 30, since a plain literal would end at the NUL.
  expectCases(writer, {
      {"documented pass", writerPass(), true},
      {"CR LF before the terminal line", crlf, true},
      {"blank lines and interleaved garbage",
       fx::join(inserted(inserted(w, "ALPHA_EVENT FORMAT_READY", "\x01\x02 garbage \xc3\xa9\t~"),
                         "ALPHA_EVENT FSCK_PASS", "")),
       true},
      {"NUL in a console line", fx::join(inserted(w, result, std::string("noise\0noise", 11))),
       true},
      {"format before partition",
       fx::join(replaced(replaced(replaced(w, "ALPHA_EVENT PARTITION_READY", "swap"),
                                  "ALPHA_EVENT FORMAT_READY", "ALPHA_EVENT PARTITION_READY"),
                         "swap", "ALPHA_EVENT FORMAT_READY")),
       false},
      {"partition line with a further word",
       fx::join(replaced(w, "ALPHA_EVENT PARTITION_READY", "ALPHA_EVENT PARTITION_READY now")),
       false},
      {"fsck pass twice", fx::join(inserted(w, result, "ALPHA_EVENT FSCK_PASS")), false},
      {"two copy-done lines",
       fx::join(inserted(w, "ALPHA_EVENT AFTER_COPY_INSPECTION",
                         "ALPHA_EVENT COPY_DONE copied_bytes=0 files_completed=0")),
       false},
      {"copy-done with a count that is no number",
       fx::join(replaced(w, "ALPHA_EVENT COPY_DONE copied_bytes=3 files_completed=1",
                         "ALPHA_EVENT COPY_DONE copied_bytes=3x files_completed=1")),
       false},
      {"failure text inside an event line",
       fx::join(inserted(w, result, "ALPHA_EVENT NOTE detail=FAIL_REASON=mkdir")), false},
      {"failure text in a console line",
       fx::join(inserted(w, result, "console says ALPHA_EVENT FAIL_REASON=mkdir")), true},
      {"event line after the result",
       fx::join(inserted(w, "reboot: Power down", "ALPHA_EVENT COPY_PROGRESS x=1")), false},
      {"console line after the result",
       fx::join(inserted(w, "reboot: Power down", "more noise")), true},
      {"verifier pass text", fx::join(inserted(w, result, "ALPHA_EVENT RESULT=PASS_VERIFY")),
       false},
      {"terminal then CR LF", writerPass().substr(0, writerPass().size() - 1) + "\r\n", false},
      {"terminal then a second line feed", writerPass() + "\n", false},
      {"terminal without its line feed", writerPass().substr(0, writerPass().size() - 1), false},
      {"verify terminal", fx::join(replaced(w, fx::terminal("write"), fx::terminal("verify"))),
       false},
      {"second carrier line",
       fx::join(inserted(w, fx::terminal("write"),
                         "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" +
                             fx::operation().lowercase())),
       false},
      {"result missing, its text quoted by the console",
       fx::join(replaced(w, result, "cp: cannot stat 'ALPHA_EVENT RESULT=PASS_WRITE'")), false},
      {"result line forged after a file name on one line",
       fx::join(replaced(w, result, "ALPHA_EVENT COPY_FILE name=x ALPHA_EVENT RESULT=PASS_WRITE")),
       false},
      {"NUL inside the result line",
       fx::join(replaced(w, result, std::string("ALPHA_EVENT RESULT=PASS_WRITE\0", 30))), false},
      {"not UTF-8", fx::join(inserted(w, result, "bad \xff byte")), false},
      {"bound line of another serial",
       fx::join(replaced(w, bound, [&] {
         // The new serial has the same 18 characters in length, so only the digits differ and the
         // line keeps its shape. The serial's first occurrence is the TARGET_BOUND field.
         std::string other = bound;
         other.replace(other.find(fx::serial()), fx::serial().size(), "ALPHA_000000000000");
         return other;
       }())),
       false},
      {"bound line with an upper-case operation",
       fx::join(replaced(w, bound, [&] {
         // The upper-case text is the same UUID by value; the row shows that the line is compared
         // as text. The search cannot hit the serial, which has the first digits without dashes.
         std::string other = bound;
         const auto lower = fx::operation().lowercase();
         other.replace(other.find(lower), lower.size(), fx::operation().uppercase());
         return other;
       }())),
       false},
      {"bound line with an empty profile", fx::join(replaced(w, bound, fx::boundLine(""))), false},
      {"bound line with another manifest digest",
       fx::join(replaced(w, bound, bound.substr(0, bound.size() - 1) + "2")), false},
      {"bound line with a word after the manifest digest",
       fx::join(replaced(w, bound, bound + " EXTRA=1")), false},
      {"bound line with a profile of two words",
       fx::join(replaced(w, bound, fx::boundLine("PROFILE_7 FEATURE"))), false},
      {"two bound lines", fx::join(inserted(w, "ALPHA_EVENT PARTITION_READY", bound)), false},
      {"bound line missing", fx::join(removed(w, bound)), false},
      {"empty", "", false},
  });
}

TEST(GuestTranscriptWriter, ReadsSixteenMebibytesAndNotOneByteMore) {
  const std::string pass = writerPass();
  // The 1 is for the line feed that ends the padding line, so padding, feed and transcript add up
  // to the limit exactly. The subtraction is unsigned and relies on the transcript being shorter
  // than the limit.
  const std::size_t padding = kV2GuestTranscriptLimit - pass.size() - 1;
  const std::string exact = std::string(padding, 'n') + "\n" + pass;
  ASSERT_EQ(exact.size(), kV2GuestTranscriptLimit);
  EXPECT_EQ(digestOf(writer, exact), sha256Hex(exact));
  // The additional byte only lengthens the noise line, so the size is the one thing that can cause
  // the refusal.
  EXPECT_EQ(digestOf(writer, "n" + exact), std::nullopt);
}

TEST(GuestTranscriptWriter, DigestCoversIgnoredConsoleLines) {
  const std::string a = fx::join(inserted(fx::writerLines(), "ALPHA_EVENT FSCK_PASS", "noise a"));
  const std::string b = fx::join(inserted(fx::writerLines(), "ALPHA_EVENT FSCK_PASS", "noise b"));
  // Checked with ASSERT because the next line dereferences both results, which is undefined for an
  // empty optional.
  ASSERT_TRUE(digestOf(writer, a) && digestOf(writer, b));
  EXPECT_NE(*digestOf(writer, a), *digestOf(writer, b));
}

TEST(GuestTranscriptCancelledWriter, AcceptsOnlyAnAcknowledgedCleanCancel) {
  const Lines c = fx::cancelledWriterLines();
  // The acknowledgement is the third line of the fixture; it is taken by position because its text
  // holds the operation and the serial.
  const std::string ack = c[2];
  const std::string result = "ALPHA_EVENT RESULT=CANCELLED_WRITE clean=1";
  // A cancel counts only when the acknowledgement names this operation in lower case, comes after
  // the bound line, and is followed by a result with clean=1. A pass or a failure line beside it
  // makes the run contradictory, and it is refused.
  expectCases(cancelledWriter, {
      {"documented cancel", fx::join(c), true},
      {"acknowledgement of another operation",
       fx::join(replaced(c, ack, "ALPHA_EVENT CANCEL_ACK OPERATION_UUID=" +
                                     Uuid::random().lowercase() + " TARGET_TOKEN=" + fx::serial())),
       false},
      {"acknowledgement with an upper-case operation",
       fx::join(replaced(c, ack, "ALPHA_EVENT CANCEL_ACK OPERATION_UUID=" +
                                     fx::operation().uppercase() + " TARGET_TOKEN=" + fx::serial())),
       false},
      {"acknowledgement before the bound line",
       fx::join(inserted(removed(c, ack), fx::boundLine(), ack)), false},
      {"unclean stop",
       fx::join(replaced(c, result, "ALPHA_EVENT RESULT=CANCELLED_WRITE clean=0")), false},
      {"also a pass", fx::join(inserted(c, result, "ALPHA_EVENT RESULT=PASS_WRITE")), false},
      {"also a failure", fx::join(inserted(c, result, "ALPHA_EVENT FAIL_REASON=mkdir")), false},
      {"event after the result",
       fx::join(inserted(c, fx::terminal("write"), "ALPHA_EVENT PARTITION_READY")), false},
      {"passing writer transcript", writerPass(), false},
  });
}

TEST(GuestTranscriptVerifier, AcceptsOnlyAPassingReadBack) {
  const Lines v = fx::verifierLines();
  const std::string inventory = v[2];
  // The inventory counts need only be numbers here: files=9 and verified_bytes=77 pass although
  // nothing else in the transcript supports them. Holding the counts against a manifest belongs to
  // the detailed verifier transcript. The order is fixed, with the file system check before the
  // inventory.
  expectCases(verifier, {
      {"documented pass", fx::join(v), true},
      {"other inventory counts",
       fx::join(replaced(v, inventory,
                         "ALPHA_EVENT INVENTORY_PASS files=9 directories=0 verified_bytes=77")),
       true},
      {"inventory count that is no number",
       fx::join(replaced(v, inventory, "ALPHA_EVENT INVENTORY_PASS files=one")), false},
      {"fsck after the inventory",
       fx::join(inserted(removed(v, "ALPHA_EVENT FSCK_PASS"), "ALPHA_EVENT RESULT=PASS_VERIFY",
                         "ALPHA_EVENT FSCK_PASS")),
       false},
      {"writer pass text inside an event",
       fx::join(inserted(v, inventory, "ALPHA_EVENT NOTE RESULT=PASS_WRITE")), false},
      {"writer transcript", writerPass(), false},
      {"verify terminal then CR LF",
       fx::join(v).substr(0, fx::join(v).size() - 1) + "\r\n", false},
  });
  // The table shows that a writer's transcript is no read-back; this is the other direction, so
  // neither kind of run can stand in for the other.
  EXPECT_EQ(digestOf(writer, fx::join(v)), std::nullopt);
}

TEST(GuestTranscriptFailure, ClassifiesEachRolesValuesAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string role;
    std::string text;
    // There are three outcomes: a class of failure, a valid failure transcript whose value has no
    // class for this role (a Reason with nothing in it), and a refusal.
    std::optional<std::optional<std::string>> expected;  // outer nothing: refused
  };
  using Reason = std::optional<std::string>;
  const std::string io = "TARGET_IO_FAILURE";
  const std::string fs = "TARGET_FILESYSTEM_FAILURE";
  const std::string mismatch = "TARGET_VERIFY_MISMATCH";
  const Lines wf = fx::failureLines("write", "mkdir");
  const std::string wfText = fx::join(wf);
  // Reason() and std::nullopt are different expectations: the first says the transcript was
  // accepted without a class, the second that the parser threw. The class depends on the role:
  // mkdir is an I/O failure for a writer but has no class for a verifier, and missing_file has
  // none for a writer. A CR after the result line is dropped, while a blank after clean=1 refuses
  // the run.
  const std::vector<Case> cases = {
      {"writer mkdir", "write", wfText, Reason(io)},
      {"writer e2fsck", "write", fx::join(fx::failureLines("write", "writer_e2fsck")), Reason(fs)},
      {"verifier value in a writer run", "write",
       fx::join(fx::failureLines("write", "missing_file")), Reason()},
      {"verifier label mismatch", "verify",
       fx::join(fx::failureLines("verify", "volume_label_mismatch")), Reason(mismatch)},
      {"verifier e2fsck", "verify", fx::join(fx::failureLines("verify", "e2fsck")), Reason(fs)},
      {"writer value in a verifier run", "verify", fx::join(fx::failureLines("verify", "mkdir")),
       Reason()},
      {"value with a further word", "write", fx::join(fx::failureLines("write", "mkdir now")),
       Reason()},
      {"empty value", "write", fx::join(fx::failureLines("write", "")), Reason()},
      {"result line then CR", "write",
       fx::join(replaced(wf, "ALPHA_EVENT RESULT=FAIL_WRITE clean=1",
                         "ALPHA_EVENT RESULT=FAIL_WRITE clean=1\r")),
       Reason(io)},
      {"role with a capital", "Write", wfText, std::nullopt},
      {"empty role", "", wfText, std::nullopt},
      {"verify role, write terminal", "verify", wfText, std::nullopt},
      {"passing writer", "write", writerPass(), std::nullopt},
      {"cancelled writer", "write", fx::join(fx::cancelledWriterLines()), std::nullopt},
      {"clean=2", "write",
       fx::join(replaced(wf, "ALPHA_EVENT RESULT=FAIL_WRITE clean=1",
                         "ALPHA_EVENT RESULT=FAIL_WRITE clean=2")),
       std::nullopt},
      {"space after the digit", "write",
       fx::join(replaced(wf, "ALPHA_EVENT RESULT=FAIL_WRITE clean=1",
                         "ALPHA_EVENT RESULT=FAIL_WRITE clean=1 ")),
       std::nullopt},
      {"two failure lines", "write",
       fx::join(inserted(wf, "ALPHA_EVENT FAIL_REASON=mkdir", "ALPHA_EVENT FAIL_REASON=tail_zero")),
       std::nullopt},
      {"failure before the bound line", "write",
       fx::join(inserted(removed(wf, "ALPHA_EVENT FAIL_REASON=mkdir"), fx::boundLine(),
                         "ALPHA_EVENT FAIL_REASON=mkdir")),
       std::nullopt},
      {"event after the result", "write",
       fx::join(inserted(wf, fx::terminal("write"), "ALPHA_EVENT PARTITION_READY")), std::nullopt},
      {"second carrier line", "write",
       fx::join(inserted(wf, fx::terminal("write"),
                         "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=x")),
       std::nullopt},
      {"bound to another profile digest", "write",
       [&] {
         std::string t = wfText;
         // Swaps the 64 digits of the digest for 64 others, so the line keeps its length and form.
         // Were the digest absent, replace would throw out_of_range.
         t.replace(t.find(fx::profileDigest), 64, std::string(64, 'e'));
         return t;
       }(),
       std::nullopt},
      {"terminal missing its line feed", "write", wfText.substr(0, wfText.size() - 1),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts empty and stays so when the parser throws, which is what a refused row expects. A
    // returned reason fills the outer optional even when the reason itself holds nothing.
    std::optional<Reason> got;
    try {
      got = V2GuestTranscriptParser::targetFailureReason(fx::bytes(c.text), c.role, fx::operation(),
                                                         fx::serial(), fx::profileDigest,
                                                         fx::manifestDigest);
    } catch (const V2GuestTranscriptError&) {
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(GuestTranscriptBoundLine, IsOneExactLine) {
  const std::string bound = fx::boundLine();
  // Calls the line check by itself, without a transcript around it. It answers with true or false
  // instead of throwing.
  const auto accepts = [](const std::string& line) {
    return V2GuestTranscriptParser::boundLine(line, fx::operation(), fx::serial(),
                                              fx::profileDigest, fx::manifestDigest);
  };
  EXPECT_TRUE(accepts(bound));
  // The whole line has to match: text in front or a single blank at the end is enough to fail.
  EXPECT_FALSE(accepts("x " + bound));
  EXPECT_FALSE(accepts(bound + " "));
  EXPECT_FALSE(accepts(fx::boundLine("")));
  // The profile smuggles in a field, so the line reads PROFILE=A, then PROFILE_SHA256 with the
  // right digest twice. A check that stopped at the first good digest would take A for the
  // profile; the blank inside the profile has to refuse it.
  EXPECT_FALSE(accepts(fx::boundLine("A PROFILE_SHA256=" + fx::profileDigest)));
}

TEST(GuestTranscriptSerial, IsPrefixAndTwelveLowercaseDigits) {
  // The digits are the UUID's first twelve, 0a1b2c3d and 4e5f, with the dash between them left
  // out.
  EXPECT_EQ(v2TargetSerial(fx::operation()), "ALPHA_0a1b2c3d4e5f");
}

// ---- copy-file hashes

std::string hashOf(char c) { return std::string(64, c); }

// Builds the plan for the folder a and the 3-byte file a/b. Schema 4 has a null hash and the
// METADATA_READY state; other values give a hash of c digits and FROZEN, and 0 also leaves the
// version out. The c digits differ from the a digits of the copy line, so a result shows which
// source it came from.
Json plan(int schema = 4) {
  Json entries = Json::array();
  entries.push_back({{"path", "a"}, {"type", "directory"}});
  // The file is entry 1; the tests below edit it by that index.
  entries.push_back({{"path", "a/b"}, {"type", "regular_file"}, {"size_bytes", 3},
                     {"sha256", schema == 4 ? Json(nullptr) : Json(hashOf('c'))}});
  Json document = {{"operation_uuid", fx::operation().lowercase()},
                   {"manifest_sha256", fx::manifestDigest},
                   {"state", schema == 4 ? "METADATA_READY" : "FROZEN"},
                   {"included",
                    {{"entries", entries},
                     {"file_count", 1},
                     {"directory_count", 1},
                     {"total_payload_bytes", 3}}}};
  if (schema != 0) document["schema_version"] = schema;
  return document;
}

// With its defaults this is the fixture's COPY_FILE line to the letter, so it can be the line to
// look for and, with one argument changed, the line to put in its place.
std::string copyLine(const std::string& pathHex = "612f62", const std::string& size = "3",
                     const std::string& hash = std::string(64, 'a')) {
  return "ALPHA_EVENT COPY_FILE path_hex=" + pathHex + " size=" + size + " sha256=" + hash +
         " method=COPY_STREAM_SHA256";
}

// Only a V2GuestTranscriptError becomes an empty result. An error of the JSON reader passes
// through, so a plan that is not JSON cannot be used here as a refused row.
std::optional<std::map<std::string, std::string>> hashesOf(const std::string& transcript,
                                                           const std::string& planText) {
  try {
    return V2GuestTranscriptParser::copyFileHashes(fx::bytes(transcript), fx::bytes(planText),
                                                   fx::operation(), fx::serial(),
                                                   fx::profileDigest, fx::manifestDigest);
  } catch (const V2GuestTranscriptError&) {
    return std::nullopt;
  }
}

TEST(GuestTranscriptCopyHashes, ProvesEveryFileOfTheMetadataPlanOnce) {
  const Lines w = fx::writerLines();
  const std::string line = copyLine();
  // The key is the decoded path, and the directory "a" has no entry, since only files are copied
  // with a hash.
  const std::map<std::string, std::string> expected = {{"a/b", hashOf('a')}};
  struct Case {
    const char* name;
    std::string transcript;
    Json plan;
    bool accepted;
  };
  // Adds an empty file that no copy line proves. The counts stay at 1 file and 3 bytes, which
  // still agrees with the COPY_DONE line.
  Json twoFiles = plan();
  twoFiles["included"]["entries"].push_back(
      {{"path", "c"}, {"type", "regular_file"}, {"size_bytes", 0}, {"sha256", nullptr}});
  // A second hash for the same file, different from the one in the copy line; the two have to
  // agree.
  Json structure = plan();
  structure["included"]["entries"][1]["structure_sha256"] = hashOf('b');
  // This is the very hash the copy line reports, yet it is refused: in schema 4 the plan's hash
  // must be null.
  Json textHash = plan();
  textHash["included"]["entries"][1]["sha256"] = hashOf('a');
  Json frozenState = plan();
  frozenState["state"] = "FROZEN";
  Json upperOperation = plan();
  upperOperation["operation_uuid"] = fx::operation().uppercase();
  // The count says 2 while one file entry is listed and one file is proven.
  Json otherCount = plan();
  otherCount["included"]["file_count"] = 2;

  // Fields are split on runs of blanks, so two spaces are fine, but there must be exactly six
  // words with the method last. The size is read as a number, and +3 equals 3. The path hex must
  // be lower case, of even length and decode to UTF-8: 612f6 is one digit short, and a byte ff
  // cannot occur in UTF-8. Copy lines count only between FORMAT_READY and COPY_DONE, one for each
  // file of the plan and none for a directory.
  const std::vector<Case> cases = {
      {"documented copy", fx::join(w), plan(), true},
      {"two spaces between fields",
       fx::join(replaced(w, line, "ALPHA_EVENT COPY_FILE path_hex=612f62  size=3 sha256=" +
                                      hashOf('a') + "  method=COPY_STREAM_SHA256")),
       plan(), true},
      {"format line with CR", fx::join(replaced(w, "ALPHA_EVENT FORMAT_READY",
                                                "ALPHA_EVENT FORMAT_READY\r")),
       plan(), true},
      {"copy line before the format line",
       fx::join(inserted(removed(w, line), "ALPHA_EVENT FORMAT_READY", line)), plan(), false},
      {"copy line after copy-done",
       fx::join(inserted(removed(w, line), "ALPHA_EVENT AFTER_COPY_INSPECTION", line)), plan(),
       false},
      {"seventh field", fx::join(replaced(w, line, line + " extra=1")), plan(), false},
      {"method not last",
       fx::join(replaced(w, line, "ALPHA_EVENT COPY_FILE path_hex=612f62 size=3 "
                                  "method=COPY_STREAM_SHA256 sha256=" + hashOf('a'))),
       plan(), false},
      {"upper-case path hex", fx::join(replaced(w, line, copyLine("612F62"))), plan(), false},
      {"odd path hex", fx::join(replaced(w, line, copyLine("612f6"))), plan(), false},
      {"path hex that is not UTF-8", fx::join(replaced(w, line, copyLine("ff2f62"))), plan(),
       false},
      {"copy line for a directory", fx::join(inserted(w, line, copyLine("61", "0"))), plan(),
       false},
      {"other size", fx::join(replaced(w, line, copyLine("612f62", "4"))), plan(), false},
      {"signed size", fx::join(replaced(w, line, copyLine("612f62", "+3"))), plan(), true},
      {"second copy line", fx::join(inserted(w, line, line)), plan(), false},
      {"short hash", fx::join(replaced(w, line, copyLine("612f62", "3", hashOf('a').substr(1)))),
       plan(), false},
      {"upper-case hash", fx::join(replaced(w, line, copyLine("612f62", "3", hashOf('A')))),
       plan(), false},
      {"hash other than the structure hash", fx::join(w), structure, false},
      {"plan hash given as text", fx::join(w), textHash, false},
      {"schema 4 in the frozen state", fx::join(w), frozenState, false},
      {"upper-case operation", fx::join(w), upperOperation, false},
      {"file count other than the proven files", fx::join(w), otherCount, false},
      {"a plan file without a copy line", fx::join(w), twoFiles, false},
      {"copy-done with other counts",
       fx::join(replaced(w, "ALPHA_EVENT COPY_DONE copied_bytes=3 files_completed=1",
                         "ALPHA_EVENT COPY_DONE copied_bytes=4 files_completed=1")),
       plan(), false},
      {"plan top level an array", fx::join(w), Json::array(), false},
  };
  for (const auto& c : cases) {
    // The plan is edited as a JSON value and turned into text only here, because the parser takes
    // bytes.
    const auto got = hashesOf(c.transcript, c.plan.dump());
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) EXPECT_EQ(*got, expected) << c.name;
  }
}

TEST(GuestTranscriptCopyHashes, OtherSchemasReturnThePlansOwnHashes) {
  const std::string transcript = writerPass();
  // Schema 0 stands for a plan without schema_version and gives the same result as 3. The copy
  // line in the transcript reports a digits and the result has c digits, so the plan's own hash is
  // returned and not compared with the copy line.
  for (const int schema : {0, 3}) {
    EXPECT_EQ(hashesOf(transcript, plan(schema).dump()),
              (std::map<std::string, std::string>{{"a/b", hashOf('c')}}))
        << schema;
  }
  // Lists a/b a second time with the same hash; a repeated path is refused even though the entries
  // agree.
  Json twice = plan(3);
  twice["included"]["entries"].push_back(twice["included"]["entries"][1]);
  EXPECT_EQ(hashesOf(transcript, twice.dump()), std::nullopt);
  // Outside schema 4 the plan is the only source of the hash, so a file entry without one is
  // refused and not filled in from the copy line.
  Json missing = plan(3);
  missing["included"]["entries"][1].erase("sha256");
  EXPECT_EQ(hashesOf(transcript, missing.dump()), std::nullopt);
}

TEST(GuestTranscriptCopyHashes, WriterRefusalComesFirstThenTheJsonReadersError) {
  // Both inputs are bad here. The transcript's error wins, so the transcript is judged before the
  // plan is parsed.
  EXPECT_THROW(V2GuestTranscriptParser::copyFileHashes(fx::bytes("not a transcript"),
                                                       fx::bytes("{not json"), fx::operation(),
                                                       fx::serial(), fx::profileDigest,
                                                       fx::manifestDigest),
               V2GuestTranscriptError);
  // With a good transcript the plan is reached, and its syntax error leaves as CanonicalJsonError,
  // not wrapped in the parser's own type. A caller has to expect both types.
  EXPECT_THROW(V2GuestTranscriptParser::copyFileHashes(fx::bytes(writerPass()),
                                                       fx::bytes("{not json"), fx::operation(),
                                                       fx::serial(), fx::profileDigest,
                                                       fx::manifestDigest),
               CanonicalJsonError);
}

}  // namespace
}  // namespace morve
