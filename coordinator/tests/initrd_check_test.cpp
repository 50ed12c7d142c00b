/*
 * Checks validateInitrd, which judges a staged initrd image and the documents that go with it
 * against a verified code manifest. A test fills in a Staged value, and run() turns it into files
 * in the fixture's folder, a freshly signed manifest and the eight arguments of the call, then
 * hands back the status and the error text. Status 0 with no error text is a pass; a refusal is
 * another status with a message. Runs within one test share the folder, so run() rewrites its
 * files before each call.
 */
#include "coordinator/initrd_check.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/uuid.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

// The 16 added to MAX_WBITS makes zlib write a gzip wrapper instead of its own. deflateBound sizes
// the buffer for the worst case, so a single Z_FINISH call can end the stream. The cut to
// total_out matters: left-over zero bytes would count as data after the stream, which is one of
// the refused cases.
std::string gzipOf(std::string_view content) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A staged phase with its documents, checked against a manifest that pins
// `pinned` as the phase's image.
class InitrdCheckTest : public ::testing::Test {
 protected:
  // The defaults form a phase 2 that passes, so a test that changes one field knows what caused a
  // refusal. Capacity and phaseText are text so that spellings such as "+5" or "02" reach the
  // check unchanged.
  struct Staged {
    int phase = 2;
    std::string image = gzipOf("070701" + std::string(200, '0'));
    std::optional<std::string> pinned;  // the image when nothing
    std::string operation = Uuid::random().lowercase();
    std::string source = std::string(64, 'c');
    std::string profile = std::string(64, 'd');
    std::string capacity = "1048576";
    std::string reference = R"({"schema_version":4})";
    std::string baseline = "MORVE_EXISTING_METADATA_V1\n";
    std::string phaseText;  // the phase in decimal when empty
    bool imageThroughLink = false;  // the staged name is a link to the image
  };

  int run(const Staged& staged, std::string* said = nullptr) {
    const fs::path staging = staged.imageThroughLink ? folder_ / "real.cpio.gz" : folder_ / "phase.cpio.gz";
    // An earlier run may have left a file or a link under this name. Removing it drops a link
    // without touching its target, and create_symlink below would throw if the name still existed.
    fs::remove(folder_ / "phase.cpio.gz");
    testing::TemporarySystemRoot::writeFile(staging, staged.image);
    if (staged.imageThroughLink) fs::create_symlink(staging, folder_ / "phase.cpio.gz");
    testing::TemporarySystemRoot::writeFile(folder_ / "reference.json", staged.reference);
    testing::TemporarySystemRoot::writeFile(folder_ / "baseline.txt", staged.baseline);
    // Unless a test sets `pinned`, the manifest carries the digest of the very bytes staged,
    // damaged or not. A plain cpio archive or a stream with a tail therefore matches its digest
    // and has to be refused for its content.
    const std::string pinned = staged.pinned.value_or(staged.image);
    // The result of appendPhaseImage is dereferenced unchecked, so staged.phase must be a phase
    // that has an image. Phase 6 is therefore tried through phaseText, while the manifest still
    // pins the image of phase 2.
    const CodeManifest body{.teamIdentifier = "TESTTEAM",
                            .programs = {},
                            .bundles = {{std::string(kApplicationBundleIdentifier),
                                         {{"Contents/" + *appendPhaseImage(staged.phase), sha256Hex(pinned)},
                                          {"Contents/Info.plist", sha256Hex("plist")}}}}};
    const CodeSigningKey key = CodeSigningKey::generate();
    const VerifiedCodeManifest manifest = VerifiedCodeManifest::verify(
        signCodeManifest(body, key), CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()});
    const std::string image = (folder_ / "phase.cpio.gz").string();
    const std::string reference = (folder_ / "reference.json").string();
    const std::string baseline = (folder_ / "baseline.txt").string();
    const std::string phase = staged.phaseText.empty() ? std::to_string(staged.phase) : staged.phaseText;
    // These are views: the strings they point to, the named locals above and the fields of
    // `staged`, must outlive the call.
    const std::vector<std::string_view> arguments = {image,           phase,           staged.operation, staged.source,
                                                     staged.profile,  staged.capacity, reference,        baseline};
    std::ostringstream errors;
    const int status = validateInitrd(arguments, manifest, errors);
    if (said) *said = errors.str();
    return status;
  }

  const testing::TemporaryFolder folder_{"initrd-check"};
};

// The baseline depends on the phase: phase 0 passes with an empty one, phase 2 with a filled one
// and phase 5 with either. The next test holds the opposite cases for phases 0 and 2.
TEST_F(InitrdCheckTest, TheBundlesImageOfThePhaseForAWellFormedOperationPasses) {
  std::string said;
  EXPECT_EQ(run(Staged{}, &said), 0) << said;
  EXPECT_EQ(said, "");
  Staged inspector;
  inspector.phase = 0;
  inspector.baseline = "";
  EXPECT_EQ(run(inspector, &said), 0) << said;
  // A cleanup that brings back earlier appends comes before the drive was
  // read; one after the inspector has its baseline.
  for (const std::string& baseline : {std::string(), Staged{}.baseline}) {
    Staged cleanup;
    cleanup.phase = 5;
    cleanup.baseline = baseline;
    EXPECT_EQ(run(cleanup, &said), 0) << said;
  }
}

TEST_F(InitrdCheckTest, AnythingElseIsRefusedWithOneLine) {
  // Several values miss by one property: 36 letters have a UUID's length but no hyphens, and 63
  // digits are one short of a SHA-256 in hex.
  const std::vector<std::pair<std::string, std::function<void(Staged&)>>> cases = {
      {"another image than the pinned one", [](Staged& s) { s.pinned = gzipOf("070701 other"); }},
      {"a plain cpio archive", [](Staged& s) { s.image = "070701" + std::string(200, '0'); }},
      {"a gzip stream of something else", [](Staged& s) { s.image = gzipOf("MZ not an archive"); }},
      {"a cut gzip stream", [](Staged& s) { s.image = gzipOf("070701" + std::string(5000, 'x')).substr(0, 30); }},
      {"bytes after the stream", [](Staged& s) { s.image += "tail"; }},
      {"phase 6", [](Staged& s) { s.phaseText = "6"; }},
      {"phase 02", [](Staged& s) { s.phaseText = "02"; }},
      {"an uppercase operation id", [](Staged& s) {
         for (char& c : s.operation) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"an operation id that is no UUID", [](Staged& s) { s.operation = std::string(36, 'a'); }},
      {"an uppercase source digest", [](Staged& s) { s.source = std::string(64, 'C'); }},
      {"a short profile digest", [](Staged& s) { s.profile = std::string(63, 'd'); }},
      {"capacity zero", [](Staged& s) { s.capacity = "0"; }},
      {"capacity with a sign", [](Staged& s) { s.capacity = "+5"; }},
      {"capacity with a leading zero", [](Staged& s) { s.capacity = "01"; }},
      {"a reference that is no object", [](Staged& s) { s.reference = "[1]"; }},
      {"a reference that is no JSON", [](Staged& s) { s.reference = "{"; }},
      {"a later phase without baseline", [](Staged& s) { s.baseline = ""; }},
      {"the inspector with a baseline", [](Staged& s) { s.phase = 0; }},
  };
  for (const auto& [label, change] : cases) {
    Staged staged;
    change(staged);
    std::string said;
    EXPECT_NE(run(staged, &said), 0) << label;
    EXPECT_FALSE(said.empty()) << label;
    // The first line feed must be the last character, so the message is exactly one finished line.
    // The check for empty text above is needed: with no text, size() - 1 wraps to npos, which find
    // also returns, and this comparison would hold.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << label << ": " << said;
  }
}

TEST_F(InitrdCheckTest, AStagedLinkOrAWrongArgumentCountIsRefused) {
  Staged staged;
  // Shows that the same values pass as a regular file, which leaves the link as the sole
  // difference in the second run.
  ASSERT_EQ(run(staged), 0);
  staged.imageThroughLink = true;
  std::string said;
  EXPECT_NE(run(staged, &said), 0);
  EXPECT_EQ(said, "the image cannot be opened\n");
  const CodeSigningKey key = CodeSigningKey::generate();
  const VerifiedCodeManifest manifest = VerifiedCodeManifest::verify(
      signCodeManifest(CodeManifest{.teamIdentifier = "TESTTEAM", .programs = {}, .bundles = {}}, key),
      CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()});
  std::ostringstream errors;
  // One argument fewer than the eight that run() passes.
  const std::vector<std::string_view> seven(7, "x");
  EXPECT_NE(validateInitrd(seven, manifest, errors), 0);
  EXPECT_FALSE(errors.str().empty());
}

}  // namespace
}  // namespace morve::coordinator
