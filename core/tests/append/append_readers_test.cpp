// The append transcript readers on their own: whole-line markers, the
// verified stage tree, the same-writer cleanup proof, the byte evidence,
// the documents' JSON forms and decision rules, and the durable write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/append/append_cancel_gate.h"
#include "core/append/append_durable.h"
#include "core/append/append_transcript.h"
#include "core/model/pinned_digests.h"
#include "core/tests/append/append_test_support.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace append_test;

// Lets a test write its transcript as a string literal, while the reader still gets raw bytes,
// including ones that are not valid UTF-8.
AppendTranscriptText textOf(const std::string& text) { return AppendTranscriptText(asBytes(text)); }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains its own pattern
  // ends: "\n" to "\r\n" would otherwise find the same line feed again and again. `from` must not
  // be empty. A pattern that does not occur changes nothing and is not reported, so a case built
  // on it would show up only as an unexpected acceptance.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

TEST(AppendTranscriptText, MarkersCountOnlyAsWholeLines) {
  // Four lines with content, each wrong or right in one way: a path prefix before the event, a
  // blank before the line feed, a clean marker followed by two empty lines, and the stop line at
  // the very end.
  const AppendTranscriptText text = textOf(
      "cp: SHOW_A/NATIVE_APPEND_EVENT RESULT=PASS\r\n"
      "NATIVE_APPEND_EVENT GUEST_WRITE_DENIED \n"
      "NATIVE_APPEND_EVENT OLD_MANIFEST_IDENTICAL\r\n\n\n"
      "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=write\r\n");
  EXPECT_FALSE(text.hasEvent("RESULT=PASS")) << "inside a longer line";
  EXPECT_FALSE(text.hasEvent("GUEST_WRITE_DENIED")) << "with a trailing blank";
  EXPECT_TRUE(text.hasEvent("OLD_MANIFEST_IDENTICAL")) << "CR LF is one line end";
  EXPECT_EQ(text.lines().size(), 4u) << "empty lines are dropped";
  EXPECT_TRUE(text.endsWithStopLine("write"));
  EXPECT_FALSE(text.endsWithStopLine("verify"));
  // The stop line has to begin its own line; the leading "x " is enough to refuse it.
  EXPECT_FALSE(textOf("x CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=write\n").endsWithStopLine("write"));
  // Although lines() drops empty lines, the stop line must be the real end of the text: one more
  // line feed behind it and the transcript no longer counts as ended.
  EXPECT_FALSE(textOf("CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=write\n\n").endsWithStopLine("write"));
  // The byte FF can't occur in UTF-8 and is read as U+FFFD, the three bytes EF BF BD, with its
  // neighbours kept. The literals are split before "b" because b is a hexadecimal digit and would
  // be taken into the escape.
  EXPECT_EQ(textOf(std::string("a\xff" "b\n")).text(), "a\xEF\xBF\xBD" "b\n");
}

TEST(AppendTranscriptText, FormattingIsAnEventWordNeverAName) {
  EXPECT_TRUE(textOf("PARTITION_READY\n").showsFormatting());
  EXPECT_TRUE(textOf("ALPHA_EVENT FORMAT_READY fs=ext3\n").showsFormatting());
  EXPECT_TRUE(textOf("NATIVE_APPEND_EVENT FORMAT_BEGIN\n").showsFormatting());
  // Position decides: the word counts when it directly follows the event prefix, as in the
  // accepted lines above, but not as a later word of a NOTE event.
  EXPECT_FALSE(textOf("NATIVE_APPEND_EVENT NOTE PARTITION_READY\n").showsFormatting());
  EXPECT_FALSE(textOf("e2fsck: SHOW_A/FORMAT_READY clean\n").showsFormatting());
  EXPECT_FALSE(textOf("NATIVE_APPEND_EVENT COPY_FILE path_hex=504152544954494f4e5f5245414459\n").showsFormatting());
}

TEST(AppendTranscriptText, TheStagedByteCountIsTheLastWellFormedOne) {
  const std::string e = "NATIVE_APPEND_EVENT FILE_COMPLETE path_hex=61 ";
  // Later counts replace earlier ones and are not added up: 100 and then 250 gives 250, not 350.
  EXPECT_EQ(appendStagedBytes(textOf(e + "copied_bytes=100\n" + e + "copied_bytes=250\n")), 250u);
  // A count with trailing letters is passed over as a whole, not read as 2, so the earlier 100
  // stands.
  EXPECT_EQ(appendStagedBytes(textOf(e + "copied_bytes=100\n" + e + "copied_bytes=2x\n")), 100u);
  EXPECT_EQ(appendStagedBytes(textOf("ls FILE_COMPLETE copied_bytes=9\n")), 0u) << "not an event line";
  EXPECT_EQ(appendStagedBytes(textOf("")), 0u);
}

// ---------------------------------------------------------------------------
// Verified stage tree

class VerifiedTreeTest : public ::testing::Test {
 protected:
  std::vector<Json> entries() const { return plan_.entryJson(); }

  // The VERIFIER transcript of `document`, with its own digest line.
  std::string transcriptOf(const std::string& document, std::size_t width = 76) const {
    // The digest line is computed from the document passed in, even a damaged one. A case that
    // alters the document therefore carries a matching digest, and its refusal has to come from
    // the content check, not from a digest mismatch.
    std::string text = "NATIVE_APPEND_EVENT VERIFIED_TREE_BEGIN\n";
    const std::string encoded = base64Encode(asBytes(document));
    // substr shortens the last piece by itself, so the encoded length need not be a multiple of
    // `width`.
    for (std::size_t at = 0; at < encoded.size(); at += width) text += encoded.substr(at, width) + "\n";
    text += "NATIVE_APPEND_EVENT VERIFIED_TREE_END\n";
    text += append_events::verifiedTreeDigestLine(sha256Hex(document)) + "\n";
    return text;
  }

  // Only AppendDispatchError counts as a refusal, and its code must be `proof`, or the calling
  // test fails even though false is returned. Any other exception escapes and fails the test.
  bool accepts(const std::string& transcript, const std::vector<Json>& list) const {
    try {
      AppendVerifiedTree::parse(textOf(transcript), list, plan_.root);
      return true;
    } catch (const AppendDispatchError& error) {
      EXPECT_EQ(error.code(), AppendDispatchErrorCode::proof);
      return false;
    }
  }

  std::string document() const { return verifiedTreeDocument(plan_, uuid_); }

  SourcePlan plan_;
  // Fixed rather than random, because the UUID cases below replace parts of this very text; with
  // another value their replacements would find nothing.
  std::string uuid_ = "5e1c0a7d-2b3f-4c8e-9d1a-0f2e3d4c5b6a";
};

TEST_F(VerifiedTreeTest, AcceptsExactlyThePromisedTree) {
  // A width of 7 cuts the Base64 in the middle of its four-character groups, so parsing succeeds
  // only if the lines are joined before they are decoded.
  const AppendVerifiedTree tree = AppendVerifiedTree::parse(textOf(transcriptOf(document(), 7)), entries(), plan_.root);
  EXPECT_EQ(tree.sha256, sha256Hex(document()));
  EXPECT_EQ(tree.filesystemUUID, uuid_);
  EXPECT_EQ(toText(tree.data), document());
}

TEST_F(VerifiedTreeTest, RefusesEveryOtherListing) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> transcript;  // from the good document
  };
  // Turns an edit of the document into a transcript builder. The edit works on the case's own copy
  // `d`, and `change` is captured by value because the parameter is gone by the time the returned
  // lambda runs.
  const auto doc = [&](std::function<void(std::string&)> change) {
    return [this, change](std::string d) {
      change(d);
      return transcriptOf(d);
    };
  };
  // The beginning of a path's row, with the path in lower-case hexadecimal. The closing bar keeps
  // a search from stopping at a longer path with the same beginning.
  const auto row = [&](const std::string& relative) {
    const std::string tag = "M|" + lowerHex(asBytes(relative)) + "|";
    return tag;
  };
  const std::vector<Case> cases = {
      {"two begin lines", [&](std::string d) { return "NATIVE_APPEND_EVENT VERIFIED_TREE_BEGIN\n" + transcriptOf(d); }},
      {"nothing between", [](std::string d) {
         // The digest line is that of the good document, so only the empty space between the two
         // markers is wrong.
         return "NATIVE_APPEND_EVENT VERIFIED_TREE_BEGIN\nNATIVE_APPEND_EVENT VERIFIED_TREE_END\n" +
                append_events::verifiedTreeDigestLine(sha256Hex(d)) + "\n";
       }},
      {"a blank inside the Base64", [&](std::string d) {
         std::string t = transcriptOf(d, 10);
         // The marker and its line feed are 20 characters, so an offset of 25 puts the blank after
         // the fifth character of the first Base64 line, which is 10 wide here.
         t.insert(t.find("VERIFIED_TREE_BEGIN\n") + 25, " ");
         return t;
       }},
      {"CR LF inside the document", doc([](std::string& d) { replaceAll(d, "\n", "\r\n"); })},
      {"a tab", doc([](std::string& d) { replaceAll(d, "|0|0|", "|0\t|0|"); })},
      {"no final line feed", doc([](std::string& d) { d.pop_back(); })},
      {"an upper-case UUID", doc([](std::string& d) { replaceAll(d, "5e1c0a7d", "5E1C0A7D"); })},
      {"a UUID without hyphens", doc([](std::string& d) { replaceAll(d, "5e1c0a7d-2b3f", "5e1c0a7d2b3f"); })},
      {"rows out of order", doc([](std::string& d) {
         // Swaps the first two rows. `first` and `second` are the line feeds before each row and
         // `third` is the one that ends the second, so `a` and `b` each take their own line feed
         // along. Replacing third - first characters covers exactly both rows, and the document
         // keeps its length and its set of rows.
         const auto first = d.find("\nM|");
         const auto second = d.find("\nM|", first + 1);
         const auto third = d.find('\n', second + 1);
         const std::string a = d.substr(first + 1, second - first);
         const std::string b = d.substr(second + 1, third - second);
         d.replace(first + 1, third - first, b + a);
       })},
      {"a row missing", doc([&](std::string& d) {
         const auto at = d.find(row("ASSETMAP.xml"));
         // The + 1 takes the row's line feed too; without it an empty line would stay behind and
         // the case would test that instead of a missing row.
         d.erase(at, d.find('\n', at) - at + 1);
       })},
      {"a file row of a hard link", doc([&](std::string& d) {
         const auto at = d.find(row("ASSETMAP.xml"));
         const auto end = d.find('\n', at);
         // The edit is made on this one row cut out of the document, so that the other file rows
         // keep their count of 1 and a single row has to cause the refusal.
         std::string line = d.substr(at, end - at);
         replaceAll(line, "|644|1|", "|644|2|");
         d.replace(at, end - at, line);
       })},
      {"permission bits with a leading zero", doc([](std::string& d) { replaceAll(d, "|644|", "|0644|"); })},
      {"another owner", doc([](std::string& d) { replaceAll(d, "|0|0|644|", "|1000|0|644|"); })},
      {"a timestamp of ten fraction digits", doc([](std::string& d) { replaceAll(d, ".123456789 ", ".1234567890 "); })},
      {"another zone", doc([](std::string& d) { replaceAll(d, "+0000", "+0100"); })},
      {"an identity of 0", doc([](std::string& d) { replaceAll(d, "|11|", "|0|"); })},
      {"two rows with one identity", doc([](std::string& d) { replaceAll(d, "|12|", "|11|"); })},
      {"an identity with a leading zero", doc([](std::string& d) { replaceAll(d, "|11|", "|011|"); })},
      {"a size other than the source's", doc([](std::string& d) { replaceAll(d, "|812|", "|813|"); })},
      {"the digest line missing", [&](std::string d) {
         std::string t = transcriptOf(d);
         // Cuts the transcript just before the digest line; the markers and the Base64 between
         // them stay whole.
         return t.substr(0, t.find("NATIVE_APPEND_EVENT VERIFIED_TREE_SHA256="));
       }},
      {"the digest line twice", [&](std::string d) {
         return transcriptOf(d) + append_events::verifiedTreeDigestLine(sha256Hex(d)) + "\n";
       }},
      {"the digest line with trailing text", [&](std::string d) {
         std::string t = transcriptOf(d);
         // Inserted before the last character, the line feed, so the text lands on the digest line
         // itself and not on a line after it.
         t.insert(t.size() - 1, " ok");
         return t;
       }},
  };
  // Every refusal below starts from this transcript. If it were not accepted in the first place,
  // the cases would pass without showing anything, hence the assertion that stops the test.
  ASSERT_TRUE(accepts(transcriptOf(document()), entries()));
  for (const Case& c : cases) EXPECT_FALSE(accepts(c.transcript(document()), entries())) << c.what;

  // Here the transcript stays good and the expected list changes: a dot component, an empty
  // component, a trailing slash, and a path outside the source's root.
  for (const char* path : {"SHOW_A/./x", "SHOW_A//x", "SHOW_A/", "OTHER/x"}) {
    std::vector<Json> list = entries();
    list.push_back(Json{{"path", path}, {"type", "directory"}});
    EXPECT_FALSE(accepts(transcriptOf(document()), list)) << path;
  }
}

// ---------------------------------------------------------------------------
// Same-writer cleanup

TEST(AppendSameWriterCleanupProof, AcceptsOnlyTheWritersOwnRemovalBeforeAnyCommit) {
  const AppendDispatchBinding binding = bindingFor(1u << 20);
  const SourcePlan plan;
  const PhaseTranscripts t{binding, plan};
  // The starting point of all cases below: the transcript of a writer that was cancelled before
  // the commit and removed its own staging.
  const std::string good = t.cancelledWriter();
  const std::string& op = binding.operationId;
  const auto accepts = [&](const std::string& text, const std::string& operation) {
    return AppendSameWriterCleanupProof::acceptsTranscript(text, operation);
  };
  ASSERT_TRUE(accepts(good, op));
  std::string crlf = good;
  replaceAll(crlf, "\n", "\r\n");
  EXPECT_TRUE(accepts(crlf, op));
  std::string upper = op;
  // toupper takes an int that must fit an unsigned char; a plain char may be negative, which would
  // be undefined, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The operation is compared letter for letter: the same identifier in upper case does not match
  // the staging named in the transcript.
  EXPECT_FALSE(accepts(good, upper));

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    // Unlike the tree cases, some of these edits must leave the transcript acceptable, so each
    // case states its own outcome. Inserting at position 0 puts a line before the fail line, while
    // a replacement around `fsck` or `cleaned` puts it after.
    bool accepted;
  };
  const std::string e = "NATIVE_APPEND_EVENT ";
  const std::string fsck = e + "CLEAN_UNMOUNT_FSCK_PASS\n";
  const std::string cleaned = append_events::cancelStageCleanedLine(op) + "\n";
  const std::vector<Case> cases = {
      {"no final line break", [](std::string& s) { s.pop_back(); }, false},
      {"two final line breaks", [](std::string& s) { s += "\n"; }, false},
      {"empty", [](std::string& s) { s.clear(); }, false},
      {"a second fail line", [&](std::string& s) { s.insert(0, e + "FAIL=OTHER\n"); }, false},
      {"another fail reason", [&](std::string& s) { replaceAll(s, "FAIL=CANCEL_PRE_COMMIT", "FAIL=ENOSPC"); }, false},
      {"the check before the second inventory", [&](std::string& s) {
         // The pattern includes the check that follows, so it matches the inventory directly
         // before the unmount check and no other one. The same lines remain in swapped order,
         // which shows that order alone can refuse a transcript.
         replaceAll(s, e + "OLD_MANIFEST_IDENTICAL\n" + fsck, fsck + e + "OLD_MANIFEST_IDENTICAL\n");
       }, false},
      {"an extra inventory before the fail line", [&](std::string& s) { s.insert(0, e + "OLD_MANIFEST_IDENTICAL\n"); },
       true},
      {"a failed tool step before the fail line",
       [&](std::string& s) { s.insert(0, "TXN_RESULT step=mkdir result=ERROR errno=ENOSPC\n"); }, true},
      {"a failed tool step after it",
       [&](std::string& s) { replaceAll(s, fsck, fsck + "TXN_RESULT step=rmdir result=ERROR errno=EIO\n"); }, false},
      {"a rename", [&](std::string& s) { s.insert(0, "TXN_EVENT RENAME_ISSUED\n"); }, false},
      {"a passing result", [&](std::string& s) { s.insert(0, e + "RESULT=PASS\n"); }, false},
      {"an event after the cleaned line",
       [&](std::string& s) { replaceAll(s, cleaned, cleaned + e + "OLD_MANIFEST_IDENTICAL\n"); }, false},
      {"other output after the cleaned line", [&](std::string& s) { replaceAll(s, cleaned, cleaned + "sync\n"); }, true},
      {"another operation's staging", [&](std::string& s) {
         // A well-formed cleaned line, but for a fresh identifier: the removal must be that of the
         // operation asked about.
         replaceAll(s, cleaned, append_events::cancelStageCleanedLine(Uuid::random().lowercase()) + "\n");
       }, false},
      {"the staging without its dot", [&](std::string& s) { replaceAll(s, " staging=.morve", " staging=morve"); }, false},
      {"a marker inside a longer line only", [&](std::string& s) {
         replaceAll(s, e + "CANCEL_STAGE_ABSENT\n", "rm: " + e + "CANCEL_STAGE_ABSENT\n");
       }, false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so no change carries over into the next one.
    std::string text = good;
    c.change(text);
    EXPECT_EQ(accepts(text, op), c.accepted) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Byte evidence

TEST(AppendByteEvidence, EveryFileHasExactlyItsLineAndTheVerifierRepeatsTheDigests) {
  const AppendDispatchBinding binding = bindingFor(1u << 20);
  const SourcePlan plan;
  const PhaseTranscripts t{binding, plan};
  const std::string staging = ".morve-append-" + binding.operationId;
  // The writer's reading returns a digest for each source path, and the verifier's reading below
  // takes that map as its reference. The keys are source paths such as "SHOW_A/…", not the staged
  // paths that appear in the transcript.
  const std::map<std::string, std::string> digests =
      appendWriterEvidence(textOf(t.text(1)), plan.entryJson(), plan.root, staging);
  EXPECT_EQ(digests.at("SHOW_A/Bande-annonce \xc3\xa9t\xc3\xa9.xml"), plan.digestOf(plan.entries.back()));
  EXPECT_NO_THROW(appendVerifierEvidence(textOf(t.text(2)), plan.entryJson(), plan.root, staging, digests));

  // Reads a changed writer transcript against the same plan and staging name; an exception of
  // another type is not taken for a refusal and fails the test.
  const auto writerRefuses = [&](const std::string& text) {
    try {
      appendWriterEvidence(textOf(text), plan.entryJson(), plan.root, staging);
      return false;
    } catch (const AppendDispatchError&) {
      return true;
    }
  };
  std::string upperPath = t.text(1);
  const std::string hex = lowerHex(asBytes(staging + "/ASSETMAP.xml"));
  std::string upperHex = hex;
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the path of ASSETMAP.xml changes its letters. It names the same bytes, yet the line no
  // longer counts, so one file is without evidence and the whole transcript is refused.
  replaceAll(upperPath, hex, upperHex);
  EXPECT_TRUE(writerRefuses(upperPath)) << "the path in upper-case hexadecimal";
  std::string otherMethod = t.text(1);
  // A digest obtained by another method does not stand in for one taken from the copied stream,
  // even with the same value.
  replaceAll(otherMethod, "method=COPY_STREAM_SHA256", "method=PREHASH");
  EXPECT_TRUE(writerRefuses(otherMethod));
  EXPECT_FALSE(writerRefuses(t.text(1) + "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=5\n"))
      << "progress lines are no evidence";

  // The verify line names the staged path as text (the non-ASCII one too);
  // its hexadecimal form, or a line without the owner and mode, is no
  // evidence.
  const auto verifierRefuses = [&](const std::string& text) {
    try {
      appendVerifierEvidence(textOf(text), plan.entryJson(), plan.root, staging, digests);
      return false;
    } catch (const AppendDispatchError&) {
      return true;
    }
  };
  // Checks the unchanged transcript first: the accented name stands there as UTF-8 text. The
  // replacement further down relies on this spelling, since it would otherwise find nothing.
  ASSERT_NE(t.text(2).find("VERIFY_FILE path=" + staging + "/Bande-annonce \xc3\xa9t\xc3\xa9.xml size="),
            std::string::npos);
  std::string hexVerify = t.text(2);
  replaceAll(hexVerify, "VERIFY_FILE path=" + staging + "/ASSETMAP.xml", "VERIFY_FILE path_hex=" + hex);
  EXPECT_TRUE(verifierRefuses(hexVerify)) << "the verify line names the path as text";
  std::string noOwner = t.text(2);
  replaceAll(noOwner, " owner=0:0 mode=0644", "");
  EXPECT_TRUE(verifierRefuses(noOwner));
  // Directories need no line of evidence: with a single directory in the list, even an empty
  // transcript is enough.
  EXPECT_NO_THROW(appendWriterEvidence(textOf(""), {Json{{"path", "SHOW_A"}, {"type", "directory"}}}, plan.root, staging));
}

// ---------------------------------------------------------------------------
// Documents and rules

TEST(AppendDocuments, OptionalKeysAreLeftOutAndRequiredOnesRequired) {
  AppendDispatchReport report;
  report.binding = bindingFor(1u << 20);
  report.scope = "PHYSICAL";
  report.authorizationCount = 1;
  const Json written = toJson(report);
  EXPECT_FALSE(written.contains("receipt"));
  EXPECT_FALSE(written.contains("hostReturnProof"));
  EXPECT_FALSE(written.contains("operationCompletedAt"));
  EXPECT_EQ(reportFromJson(written), report);
  // A report that holds just its binding, scope and count satisfies none of the four decisions;
  // each needs something recorded first.
  EXPECT_FALSE(report.allFivePhasesAccepted() || report.publicationAccepted() || report.canUseImmediateHostReturn() ||
               report.hostReturnAccepted());
  Json withoutDiagnostics = written;
  withoutDiagnostics.erase("diagnostics");
  EXPECT_THROW(reportFromJson(withoutDiagnostics), AppendDispatchError);
  Json nullProof = written;
  // Null for an optional member reads like a missing one, and a key the reader doesn't know is
  // ignored instead of refusing the report.
  nullProof["hostReturnProof"] = nullptr;
  nullProof["unknown"] = 1;
  EXPECT_FALSE(reportFromJson(nullProof).hostReturnProof);
  Json textCapacity = written;
  // The right number, 1048576, but as text: numbers are not converted from strings.
  textCapacity["binding"]["capacity"] = "1048576";
  EXPECT_THROW(reportFromJson(textCapacity), AppendDispatchError);

  // The result text together with the PHYSICAL scope is enough for this rule. Changing only the
  // scope to OWNED_FILE turns the same report down again.
  report.hostReturn = "PASS_CANONICAL_60S";
  EXPECT_TRUE(report.hostReturnAccepted());
  report.scope = "OWNED_FILE";
  EXPECT_FALSE(report.hostReturnAccepted());
}

// A sealed report is read back from the receipts folder: a member that is
// missing, of another type, signed where it may not be, a fraction or out
// of its bounds refuses the whole report; an optional member given as null
// reads as left out.
TEST(AppendDocuments, ASealedReportIsReadBackStrictlyMemberByMember) {
  AppendDispatchReport report;
  report.binding = bindingFor(1u << 20);
  report.scope = "PHYSICAL";
  report.authorizationCount = 1;
  // A consumer and a receipt are filled in so that the cases below can reach into `consumers[0]`
  // and `receipt`, and so that the nulls further down replace values that were really there.
  AppendConsumerRecord consumer;
  consumer.pid = 42;
  consumer.closedAt = "2026-01-01T00:00:00Z";
  report.consumers = {consumer};
  AppendDispatchReceipt receipt;
  receipt.binding = report.binding;
  receipt.exlockReleased = true;
  report.receipt = receipt;
  report.operationCompletedAt = "2026-01-01T00:00:01Z";
  const Json written = toJson(report);
  ASSERT_EQ(reportFromJson(written), report);

  // Edits a copy, so each document differs from the accepted one in a single place and `written`
  // stays intact for the next.
  const auto change = [&](const std::function<void(Json&)>& edit) {
    Json changed = written;
    edit(changed);
    return changed;
  };
  const struct {
    const char* what;
    // The bounds are tested one past the largest value: 2^64 for the unsigned 64-bit capacity,
    // 2^32 for the sector, 2^31 for the signed pid and 2^63 for the signed count. The 2^64 has to
    // be written as a floating-point number, as no 64-bit integer literal can hold it.
    Json document;
  } refused[] = {
      {"a negative capacity", change([](Json& d) { d["binding"]["capacity"] = -1; })},
      {"a fractional capacity", change([](Json& d) { d["binding"]["capacity"] = 1.5; })},
      {"a capacity past 64 bits", change([](Json& d) { d["binding"]["capacity"] = 18446744073709551616.0; })},
      {"a sector past 32 bits", change([](Json& d) { d["binding"]["logicalSector"] = 4294967296ull; })},
      {"a pid past 32 bits", change([](Json& d) { d["consumers"][0]["pid"] = 2147483648ll; })},
      {"a count past signed 64 bits", change([](Json& d) { d["authorizationCount"] = 9223372036854775808ull; })},
      {"a flag given as 1", change([](Json& d) { d["durability"] = 1; })},
      {"a null flag", change([](Json& d) { d["cancelRequested"] = nullptr; })},
      {"a null binding", change([](Json& d) { d["binding"] = nullptr; })},
      {"a diagnostic that is no text", change([](Json& d) { d["diagnostics"] = Json::array({"a", 1}); })},
      {"an optional flag as text", change([](Json& d) { d["receipt"]["exlockReleased"] = "true"; })},
      {"an optional text as a number", change([](Json& d) { d["operationCompletedAt"] = 5; })},
      {"a proof value that is no text", change([](Json& d) { d["publicationProof"] = Json{{"a", 1}}; })},
      {"a receipt that is no object", change([](Json& d) { d["receipt"] = Json::array(); })},
  };
  for (const auto& c : refused) EXPECT_THROW(reportFromJson(c.document), AppendDispatchError) << c.what;

  // These members had values in `written`, so finding them empty shows that null was read as
  // absent and not skipped over. A null flag or binding among the refused cases shows the other
  // side: required members get no such leniency.
  const AppendDispatchReport nulls = reportFromJson(change([](Json& d) {
    d["receipt"]["exlockReleased"] = nullptr;
    d["consumers"][0]["closedAt"] = nullptr;
    d["operationCompletedAt"] = nullptr;
  }));
  EXPECT_FALSE(nulls.receipt->exlockReleased);
  EXPECT_FALSE(nulls.consumers[0].closedAt);
  EXPECT_FALSE(nulls.operationCompletedAt);
  EXPECT_EQ(reportFromJson(change([](Json& d) { d["receipt"] = nullptr; })).receipt, std::nullopt);
}

// The report and the receipt check no vocabulary when read: a commit state
// none of the three reads, and no rule takes it for any of them. It must
// still be a text.
TEST(AppendDocuments, AnUnknownCommitStateIsReadAndMatchesNoRule) {
  AppendDispatchReport report;
  report.binding = bindingFor(1u << 20);
  report.scope = "PHYSICAL";
  report.authorizationCount = 1;
  report.durability = true;
  report.finalResult = "RUNNING";
  AppendDispatchReceipt receipt;
  receipt.binding = report.binding;
  report.receipt = receipt;
  Json written = toJson(report);
  // "commit_durable" is there for its letters: the state names are compared with case, and a near
  // miss is not mapped to the closest state.
  for (const std::string state : {"NOT_STARTED", "commit_durable", ""}) {
    written["commitState"] = state;
    written["receipt"]["commitState"] = state;
    const AppendDispatchReport read = reportFromJson(written);
    EXPECT_EQ(read.commitState, AppendCommitState::unrecognized) << state;
    EXPECT_EQ(read.receipt->commitState, AppendCommitState::unrecognized) << state;
    EXPECT_EQ(receiptFromJson(written["receipt"]).commitState, AppendCommitState::unrecognized) << state;
    EXPECT_FALSE(read.canUseImmediateHostReturn()) << state;
    // An unrecognized state must also survive writing: the text it is given has to read back as
    // unrecognized, or a report would change by being stored again.
    EXPECT_EQ(reportFromJson(toJson(read)), read) << "written back, it reads the same: " << state;
  }
  for (const Json& state : {Json(1), Json(nullptr), Json::array()}) {
    written["commitState"] = state;
    EXPECT_THROW(reportFromJson(written), AppendDispatchError) << state.dump();
  }
  for (const AppendCommitState state :
       {AppendCommitState::preCommit, AppendCommitState::commitDurable, AppendCommitState::uncertainCommit}) {
    // Only the report's own state is set here; the receipt still holds the empty text from the
    // first loop. The two are read independently and need not agree for the document to be read.
    written["commitState"] = std::string(name(state));
    EXPECT_EQ(reportFromJson(written).commitState, state) << name(state);
  }
}

TEST(AppendHostReturnProof, IsValidOnlyForItsOwnBindingWithEveryFlag) {
  const AppendDispatchBinding binding = bindingFor(1u << 20);
  // Every field sits at an acceptable value, some right at the edge: the topology digest is
  // exactly 64 lower-case characters and the uptime is 0, so zero is allowed and only less is
  // refused below. Designated initializers must follow the order in which the struct declares its
  // members.
  const AppendHostReturnProof proof{.schema = std::string(AppendHostReturnProof::kSchema),
                                    .binding = binding,
                                    .all5Accepted = true,
                                    .noCancel = true,
                                    .ownersClosed = true,
                                    .daCallbackQueueDrained = true,
                                    .sourceStable = true,
                                    .topologyDigest = std::string(64, 'e'),
                                    .observationUptimeSeconds = 0,
                                    .basis = std::string(AppendHostReturnProof::kBasis)};
  EXPECT_TRUE(proof.validFor(binding));
  EXPECT_EQ(hostReturnProofFromJson(toJson(proof)), proof);
  struct Case {
    const char* what;
    std::function<void(AppendHostReturnProof&)> change;
  };
  const std::vector<Case> cases = {
      {"an upper-case topology", [](auto& p) { p.topologyDigest = std::string(64, 'E'); }},
      {"a short topology", [](auto& p) { p.topologyDigest = std::string(63, 'e'); }},
      {"a negative uptime", [](auto& p) { p.observationUptimeSeconds = -0.5; }},
      {"an infinite uptime", [](auto& p) { p.observationUptimeSeconds = INFINITY; }},
      {"another attempt", [](auto& p) { p.binding.attemptId = Uuid::random().lowercase(); }},
      {"an unstable source", [](auto& p) { p.sourceStable = false; }},
  };
  for (const Case& c : cases) {
    AppendHostReturnProof changed = proof;
    c.change(changed);
    EXPECT_FALSE(changed.validFor(binding)) << c.what;
  }
}

TEST(AppendProfileTable, NamesTheFileSystemOnlyForAPinnedPair) {
  EXPECT_EQ(AppendPrecommitCancelGate::filesystem(kProfile7FeatureID, kProfile7FeatureDigest), "EXT3");
  EXPECT_EQ(AppendPrecommitCancelGate::filesystem(kProfileExt2SingleMediaID, kProfileExt2SingleMediaDigest), "EXT2");
  // Both halves are known, but they belong to different profiles. The lookup must match identifier
  // and digest as a pair, and it throws rather than falling back to one of them.
  EXPECT_THROW(AppendPrecommitCancelGate::filesystem(kProfile7FeatureID, kProfileExt2SingleMediaDigest),
               AppendCancelGateError);
  EXPECT_THROW(AppendPrecommitCancelGate::filesystem("", ""), AppendCancelGateError);
}

// ---------------------------------------------------------------------------
// Durable write

TEST(AppendPersist, WritesWholeWithItsModeAndRefusesWhatItMayNot) {
  const testing::TemporaryFolder folder;
  const fs::path target = folder.path() / "file.json";
  // With this mask an ordinary creation with 0644 would end up as 0600, so the check below shows
  // that the mode is really set on the file. The mask belongs to the whole process and is
  // therefore put back right after the write.
  const mode_t previous = ::umask(077);
  appendPersist(asBytes(std::string("{}")), target, 0644);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // st_mode also carries the file type; the mask 07777 leaves the permission bits and the set-id
  // and sticky bits, so an unexpected one of those would fail the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // True only for an AppendDispatchError with the code `receipt`. Another code gives false, like a
  // call that succeeds, and an exception of another type fails the test.
  const auto refused = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const AppendDispatchError& error) {
      return error.code() == AppendDispatchErrorCode::receipt;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { appendPersist(asBytes(std::string("x")), folder.path() / "mode", 0640); }));
  // A refusal must leave nothing under the target's name, not even an empty file.
  EXPECT_FALSE(fs::exists(folder.path() / "mode"));
  const std::string large(kAppendPersistMaxBytes + 1, 'x');
  EXPECT_TRUE(refused([&] { appendPersist(asBytes(large), folder.path() / "large"); }));
  EXPECT_FALSE(fs::exists(folder.path() / "large"));
  // `large` is one byte over the limit, and dropping its first character gives exactly
  // kAppendPersistMaxBytes: the limit itself is still allowed.
  appendPersist(asBytes(large.substr(1)), folder.path() / "exact");
  EXPECT_EQ(fs::file_size(folder.path() / "exact"), kAppendPersistMaxBytes);
  // The parent folder "none" does not exist; the write reports that as a failure and does not
  // create it.
  EXPECT_TRUE(refused([&] { appendPersist(asBytes(std::string("x")), folder.path() / "none" / "file"); }));
  // Written once: the same bytes again pass, other bytes never replace.
  appendPersist(asBytes(std::string("{}")), target, 0644, IfExists::refuse);
  // Other content for a name that is already taken: with IfExists::refuse this is an error, while
  // the identical bytes just above went through.
  EXPECT_TRUE(refused([&] { appendPersist(asBytes(std::string("[]")), target, 0600, IfExists::refuse); }));
  // Looks at the folder after both successful and refused writes, so a leftover ".append-" file
  // from either would be found.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".append-")) << entry.path();
  }
  // No bytes at all are valid input and have a digest like any other content.
  EXPECT_EQ(appendDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Whole seconds in UTC, as in "2026-01-01T00:00:00Z": 10 characters of date, the T, 8 of time
  // and the Z make 20. A fraction or a numeric zone would change the length.
  EXPECT_EQ(appendTime().size(), 20u);
  EXPECT_EQ(appendTime().back(), 'Z');
}

}  // namespace
}  // namespace morve
