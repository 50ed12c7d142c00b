// Proof of a job's report and diagnostic files by path, size and SHA-256.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/bridge/report_files.h"
#include "core/tests/bridge/bridge_fixture.h"
#include "platform/durable_file.h"

namespace morve {
namespace {

using namespace bridge_testing;

// Builds reports whose files really exist in a temporary folder and passes them to the verifier.
// report() gives a notice that verifies as it stands, so a test changes one path, digest or file
// and sees how the verifier answers.
class ReportFiles : public ::testing::Test {
 protected:
  ReportFiles() : context_(contextFor(batch_testing::batch(1), 0)) {}

  S4IndividualReport report(Outcome outcome) { return reportFor(context_, outcome, folder_.path(), 100.0); }

  // The report with its diagnostic file rewritten to `content`.
  S4IndividualReport withDiagnostic(Outcome outcome, const std::string& content) {
    // Starts from a sound report and recomputes the digest after the rewrite, so a refusal comes
    // from what the diagnostic says and not from a hash mismatch.
    S4IndividualReport notice = report(outcome);
    writeFile(notice.diagnosticPath, content);
    notice.diagnosticSHA256 = sha256Hex(content);
    // Outside success the report and the diagnostic are one file, so both digests must change
    // together. A success keeps a separate report file, whose digest stays as it was.
    if (outcome != Outcome::success) notice.reportSHA256 = notice.diagnosticSHA256;
    return notice;
  }

  // True only for S4ReceiptError with the evidence code. File system and JSON parse errors are not
  // caught, so a test that expects evidence fails if one of them comes first.
  bool refusedAsEvidence(const S4IndividualReport& notice) {
    try {
      S4ReportFiles::verify(notice);
      return false;
    } catch (const S4ReceiptError& error) {
      return error.code() == S4ReceiptErrorCode::evidence;
    }
  }

  const std::string& operation() const { return context_.key.operationId; }

  S4JobContext context_;
  TemporaryFolder folder_;
};

TEST_F(ReportFiles, ProvesEachOutcomeByItsOwnFinalResult) {
  for (const Outcome outcome : {Outcome::success, Outcome::failed, Outcome::cancelled, Outcome::skipped}) {
    EXPECT_NO_THROW(S4ReportFiles::verify(report(outcome))) << text(outcome);
  }
  // The file is well formed and its digest matches; only the final result disagrees with the
  // outcome in the notice, and that alone is enough to refuse it.
  const S4IndividualReport skippedAsFailed = withDiagnostic(Outcome::skipped, diagnosticText(operation(), "FAILED"));
  EXPECT_TRUE(refusedAsEvidence(skippedAsFailed));
}

// A success normally names two files, but both names may point to the diagnostic if path and
// digest agree.
TEST_F(ReportFiles, AcceptsOneSuccessDiagnosticServingAsBothFiles) {
  S4IndividualReport notice = report(Outcome::success);
  notice.reference.artifactId = notice.diagnosticPath;
  notice.reportSHA256 = notice.diagnosticSHA256;
  EXPECT_NO_THROW(S4ReportFiles::verify(notice));
}

TEST_F(ReportFiles, RefusesBeforeOpeningAnythingWhenTheNoticeCannotHold) {
  // Never created. If the verifier opened this path before checking the notice, DurableFileError
  // would escape refusedAsEvidence, so getting evidence shows that the notice was judged first.
  const std::string absent = (folder_ / "absent.json").string();
  const struct {
    const char* label;
    std::function<void(S4IndividualReport&)> edit;
  } cases[] = {
      {"failed report naming two files", [&](S4IndividualReport& r) { r.reference.artifactId = absent; }},
      {"failed report with two digests", [](S4IndividualReport& r) { r.reportSHA256 = proofDigest(); }},
      {"relative path",
       [](S4IndividualReport& r) { r.reference.artifactId = r.diagnosticPath = "diagnostics/absent.json"; }},
      {"63-character digest",
       [&](S4IndividualReport& r) {
         // Both paths and both digests are kept equal, so the digest's length, 63 here and 65 in
         // the next case, is the only thing wrong with the notice.
         r.reference.artifactId = r.diagnosticPath = absent;
         r.reportSHA256.pop_back();
         r.diagnosticSHA256 = r.reportSHA256;
       }},
      {"65-character digest",
       [&](S4IndividualReport& r) {
         r.reference.artifactId = r.diagnosticPath = absent;
         r.reportSHA256 += "0";
         r.diagnosticSHA256 = r.reportSHA256;
       }},
  };
  for (const auto& c : cases) {
    S4IndividualReport notice = report(Outcome::failed);
    c.edit(notice);
    EXPECT_TRUE(refusedAsEvidence(notice)) << c.label;
  }
}

// The link leads to the sound diagnostic and the digests still match, so it is the link itself, as
// the last part of the path, that is refused.
TEST_F(ReportFiles, RefusesALinkAtTheNamedPathEvenToAValidFile) {
  S4IndividualReport notice = report(Outcome::failed);
  const std::string link = (folder_ / "link.json").string();
  ASSERT_EQ(::symlink(notice.diagnosticPath.c_str(), link.c_str()), 0);
  notice.reference.artifactId = notice.diagnosticPath = link;
  EXPECT_TRUE(refusedAsEvidence(notice));
}

TEST_F(ReportFiles, FollowsLinksAboveTheNamedFile) {
  const S4IndividualReport original = report(Outcome::failed);
  const std::filesystem::path linkedFolder = folder_ / "linked";
  // The link points back at the folder that holds it, so linked/<name> reaches the original file.
  // Only the final component must not be a link; folders above it may be.
  ASSERT_EQ(::symlink(folder_.path().c_str(), linkedFolder.c_str()), 0);
  S4IndividualReport notice = original;
  notice.diagnosticPath = (linkedFolder / std::filesystem::path(original.diagnosticPath).filename()).string();
  notice.reference.artifactId = notice.diagnosticPath;
  EXPECT_NO_THROW(S4ReportFiles::verify(notice));
}

// Opening a FIFO for reading normally waits until a writer appears, and none ever does here, so a
// verifier that opened it in the plain way would hang this test instead of failing it.
TEST_F(ReportFiles, RefusesAFolderAndAFifoWithoutBlocking) {
  for (const char* kind : {"folder", "fifo"}) {
    const std::filesystem::path path = folder_ / kind;
    ASSERT_EQ(std::string(kind) == "folder" ? ::mkdir(path.c_str(), 0700) : ::mkfifo(path.c_str(), 0600), 0);
    S4IndividualReport notice = report(Outcome::failed);
    notice.reference.artifactId = notice.diagnosticPath = path.string();
    EXPECT_TRUE(refusedAsEvidence(notice)) << kind;
  }
}

// A missing file is not reported as bad evidence: DurableFileError passes through unchanged, so
// callers have to handle it beside S4ReceiptError.
TEST_F(ReportFiles, PassesTheFileSystemsErrorForAMissingFile) {
  S4IndividualReport notice = report(Outcome::failed);
  notice.reference.artifactId = notice.diagnosticPath = (folder_ / "absent.json").string();
  EXPECT_THROW(S4ReportFiles::verify(notice), DurableFileError);
}

// The size may run from 1 byte to kMaxReportFileBytes, both included. A success report is used
// because its report file is separate from the diagnostic and may hold any text, here a run of the
// letter r.
TEST_F(ReportFiles, BoundsTheSizeOfEachFile) {
  const struct {
    std::size_t bytes;
    bool passes;
  } cases[] = {{0, false}, {1, true}, {S4ReportFiles::kMaxReportFileBytes, true},
               {S4ReportFiles::kMaxReportFileBytes + 1, false}};
  for (const auto& c : cases) {
    S4IndividualReport notice = report(Outcome::success);
    const std::string content(c.bytes, 'r');
    writeFile(notice.reference.artifactId, content);
    // The digest is right for each size, including the empty file, so only the size can cause the
    // refusal.
    notice.reportSHA256 = sha256Hex(content);
    if (c.passes) {
      EXPECT_NO_THROW(S4ReportFiles::verify(notice)) << c.bytes;
    } else {
      EXPECT_TRUE(refusedAsEvidence(notice)) << c.bytes;
    }
  }
}

TEST_F(ReportFiles, RefusesADigestThatIsNotTheContents) {
  S4IndividualReport changed = report(Outcome::success);
  // The file changes after the digest was taken and the notice keeps the old one.
  writeFile(changed.reference.artifactId, "Target: FAILED\n");
  EXPECT_TRUE(refusedAsEvidence(changed));
  S4IndividualReport upper = report(Outcome::success);
  // The digest is still the same number, but the comparison is by exact lower-case text. The cast
  // to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper.reportSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(refusedAsEvidence(upper));
}

TEST_F(ReportFiles, HoldsTheDiagnosticToThisJob) {
  std::string upperOperation = operation();
  for (char& c : upperOperation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The repeated key is written as raw text because a Json object cannot hold one key twice. Its
  // last value is the expected FAILED, so a parser that silently kept the last one would let it
  // through.
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"operation in upper case", diagnosticText(upperOperation, "FAILED")},
      {"another schema", Json{{"schema", "morve_other_v1"}, {"operation_id", operation()}, {"final_result", "FAILED"}}
                             .dump()},
      {"result as a number", Json{{"schema", "morve_single_media_diagnostic_v1"}, {"operation_id", operation()},
                                  {"final_result", 1}}.dump()},
      {"no final result", Json{{"schema", "morve_single_media_diagnostic_v1"}, {"operation_id", operation()}}.dump()},
      {"top level is a list", "[1,2]"},
      {"final result given twice",
       "{\"schema\":\"morve_single_media_diagnostic_v1\",\"operation_id\":\"" + operation() +
           "\",\"final_result\":\"SUCCESS\",\"final_result\":\"FAILED\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(refusedAsEvidence(withDiagnostic(Outcome::failed, c.content))) << c.label;
  }
  // Text that is cut short raises the parser's own error and not evidence, so this check cannot go
  // through refusedAsEvidence.
  EXPECT_THROW(S4ReportFiles::verify(withDiagnostic(Outcome::failed, "{\"schema\":")), Json::parse_error);
}

}  // namespace
}  // namespace morve
