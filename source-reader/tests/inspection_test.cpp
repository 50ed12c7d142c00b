// The "inspect" action over an owned image: the cache folder's checks and
// files before any machine, then the real source-inspection guest booted
// over the image by descriptor (needs QEMU and the built guest images; run
// with MORVE_CARRIER_ACCEL=tcg where KVM cannot boot a guest).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/vm.h"
#include "platform/xpc_record.h"
#include "source-reader/tests/hathel_process.h"

namespace morve::hathel {
namespace {

namespace fs = std::filesystem;
using testing::HathelProcess;

const fs::path kImages = MORVE_TEST_GUEST_IMAGES;

// Two lower-case digits for each byte, so a name with spaces or line feeds stays one field of a
// listing: "reel 1" becomes 7265656c2031.
std::string hexOf(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The bytes are taken as unsigned; as signed ones, a value from 0x80 up would shift to a
  // negative index into the digits.
  for (const unsigned char c : text) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// These tests use an ordinary image file, so they need neither root nor a device. SetUp installs
// the reader and an empty cache but writes no image: a test writes one itself or calls makeImage()
// before inspect(). Each inspect() starts a new reader and waits for its end, while the cache
// stays, so a test that inspects again has to empty it first.
class SourceInspection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The borrow socket's folder lies under this tmp, so it must exist before a reader starts.
    root_.makeFolders("/tmp", 01777);
    program_ = root_ / (std::string(kApplicationBundleLocation) + "/Contents/Helpers/" +
                        std::string(kSourceReaderInHelpers));
    morve::testing::copyProgram(MORVE_TEST_HATHEL, program_);
    image_ = root_ / "source.img";
    cache_ = root_ / "cache";
    fs::create_directory(cache_);
  }

  Json config() const {
    return Json{{"scope", "OWNED_FILE"},
                {"source", image_.string()},
                {"borrowSocket", (root_ / "tmp/morve-source-borrow-i/s").string()},
                {"stableIdentity", std::string(64, 'a')},
                {"generation", std::string(64, 'b')},
                {"kernel", (kImages / "vmlinuz").string()},
                {"initrd", (kImages / "initrd-source-inspector.cpio").string()},
                {"cache", cache_.string()}};
  }

  // The reply to one "inspect" with `preparation`, and the exit status.
  std::pair<Json, int> inspect(const Json& configuration, const Json& preparation = Json()) {
    const fs::path file = root_ / "config.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // reader is started; trunc drops what an earlier call left.
    std::ofstream(file, std::ios::trunc) << configuration.dump();
    std::vector<std::string> environment{"MORVE_SYSROOT=" + root_.path().string()};
    if (const char* accel = std::getenv("MORVE_CARRIER_ACCEL")) environment.push_back(std::string("MORVE_CARRIER_ACCEL=") + accel);
    HathelProcess reader({}, {program_.string(), file.string()}, environment);
    const Json started = reader.json();
    EXPECT_EQ(started.value("state", ""), "SOURCE_CAPTURED_READONLY") << started.dump();
    Json request{{"action", "inspect"}};
    // Without a preparation the key is absent altogether, and the inspection runs on the
    // configuration alone.
    if (!preparation.is_null()) request["preparation"] = preparation;
    reader.send(request.dump() + "\n");
    // Closing the input after the one command lets the reader end by itself after its reply, so no
    // release is needed.
    reader.closeInput();
    // The reply must be read before waiting: a transcript can be far larger than a pipe holds, and
    // a reader blocked on writing it would never exit.
    const Json reply = reader.json();
    return {reply, reader.wait()};
  }

  static std::string transcriptOf(const Json& reply) {
    // A reply without a transcript, or with one that does not decode, gives an empty text, so the
    // searches in it fail as checks instead of throwing.
    const std::optional<Bytes> bytes = base64DecodeStrict(reply.value("transcript", ""));
    return bytes ? toText(*bytes) : std::string();
  }

  // The answer is whether `whyNot` is still empty, so the caller must pass it in empty. The first
  // thing found lacking is the one named.
  bool machinesAvailable(std::string& whyNot) const {
    if (::access(kQemuProgram, X_OK) != 0) whyNot = "qemu-system-x86 is not installed";
    else if (!fs::exists(kImages / "initrd-source-inspector.cpio")) whyNot = "the guest images were not built";
    else if (::access("/sbin/mke2fs", X_OK) != 0) whyNot = "no mke2fs";
    return whyNot.empty();
  }

  // An ext2 image holding `tree` (folders with an ASSETMAP.xml each).
  void makeImage(const std::vector<std::string>& dcpFolders) const {
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree);
    for (const std::string& folder : dcpFolders) {
      fs::create_directories(tree / folder);
      std::ofstream(tree / folder / "ASSETMAP.xml") << "<AssetMap/>";
    }
    // Made in every image and given no ASSETMAP.xml, so the root listing has an entry that must
    // come out as FOLDER and not DCP.
    fs::create_directories(tree / "Extras");
    // These extras exist only when the caller asked for Trailer_TLR: a folder with a space in its
    // name, a file of 5 bytes and a link, one for each kind of line the tree listing is checked
    // for.
    if (fs::exists(tree / "Trailer_TLR")) {
      fs::create_directories(tree / "Trailer_TLR/reel 1");
      std::ofstream(tree / "Trailer_TLR/reel 1/picture.mxf") << "12345";
      fs::create_symlink("ASSETMAP.xml", tree / "Trailer_TLR/link");
    }
    const std::string command = "/sbin/mke2fs -q -F -t ext2 -d '" + tree.string() + "' '" + image_.string() +
                                "' 8M >/dev/null 2>&1";
    // A failed ASSERT leaves only this function; the calling test goes on and then fails at its
    // inspection.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  morve::testing::TemporarySystemRoot root_;
  fs::path program_;
  fs::path image_;
  fs::path cache_;
};

// Everything the cache must be is checked before a machine starts; what was
// written stays, so a cache is good for one inspection only.
TEST_F(SourceInspection, RefusesACacheThatIsNotAnEmptyFolderOfItsOwnAndBadSettings) {
  // 64 KiB of zeros is no file system, which does not matter here: each case has to be refused
  // before a guest could look at it.
  std::ofstream(image_) << std::string(1 << 16, 0);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Sent with the request. Where it names a key the configuration has too, it wins, as the cases
    // with another kernel or cache rely on.
    Json preparation;
    std::string diagnostic;
  };
  const fs::path link = root_ / "cache-link";
  const std::vector<Case> cases = {
      {"a hidden file in it", [&] { std::ofstream(cache_ / ".hidden") << "x"; }, Json(),
       "rejected(\"CACHE_MUST_BE_EMPTY_OWNED_DIRECTORY\")"},
      {"a link to an empty folder", [&] { fs::create_directory_symlink(cache_, link); },
       Json{{"cache", link.string()}}, "rejected(\"CACHE_MUST_BE_EMPTY_OWNED_DIRECTORY\")"},
      {"a limit of 0", [] {}, Json{{"cacheLimitBytes", 0}}, "rejected(\"CACHE_LIMIT\")"},
      {"a limit of 2^63-1", [] {}, Json{{"cacheLimitBytes", 9223372036854775807ll}}, "rejected(\"CACHE_LIMIT\")"},
      {"a limit of -1", [] {}, Json{{"cacheLimitBytes", -1}}, "rejected(\"CACHE_LIMIT\")"},
      {"no names", [] {}, Json{{"selectedNames", Json::array()}}, "rejected(\"SELECTED_ROOT_NAMES\")"},
      {"a name of two components", [] {}, Json{{"selectedNames", {"a/b"}}}, "rejected(\"SELECTED_ROOT_NAMES\")"},
      {"a dot", [] {}, Json{{"selectedNames", {"."}}}, "rejected(\"SELECTED_ROOT_NAMES\")"},
      {"65 names", [] {}, Json{{"selectedNames", std::vector<std::string>(65, "A")}},
       "rejected(\"SELECTED_ROOT_NAMES\")"},
      {"a guest the build did not make", [] {}, Json{{"kernel", "/bin/sh"}}, "rejected(\"INSPECTION_GUEST_UNPINNED\")"},
      {"no kernel file", [] {}, Json{{"kernel", "/nonexistent"}}, "rejected(\"INSPECTION_GUEST_MISSING\")"},
      {"a token that would be more than a serial", [] {}, Json{{"token", "EXT,SOURCE"}},
       "rejected(\"INSPECTION_TOKEN\")"},
  };
  for (const Case& c : cases) {
    fs::remove_all(cache_);
    // Removes the link itself, not the folder it points to, and does nothing when the case before
    // made none.
    fs::remove(link);
    fs::create_directory(cache_);
    // Runs after the folder was made anew, since an arrangement may put something into it or link
    // to it.
    c.arrange();
    Json configuration = config();
    // A guest is needed only once the cache passed: any file stands in here.
    if (!fs::exists(kImages / "vmlinuz")) configuration["kernel"] = configuration["initrd"] = "/bin/sh";
    const auto [reply, status] = inspect(configuration, c.preparation);
    EXPECT_EQ(reply.value("state", ""), "SOURCE_UNAVAILABLE") << c.what;
    // When no guest was built, both files are /bin/sh in each case, so here the state alone is
    // checked and the exact code left out.
    if (c.diagnostic == "rejected(\"INSPECTION_GUEST_UNPINNED\")" && !fs::exists(kImages / "vmlinuz")) continue;
    EXPECT_EQ(reply.value("diagnostic", ""), c.diagnostic) << c.what;
    // A refused inspection is an answer and not a failure of the reader, so it still exits with 0.
    EXPECT_EQ(status, 0) << c.what;
  }
  // The limit's file is written before the names are checked.
  fs::remove_all(cache_);
  fs::create_directory(cache_);
  // The limit is given as text, so the default of 67108864 is written instead of 5. The empty name
  // then refuses the selection as a whole, although "x" alone would be a plain name, and no
  // selection file appears.
  inspect(config(), Json{{"cacheLimitBytes", "5"}, {"selectedNames", Json::array({"", "x"})}});
  EXPECT_EQ(morve::testing::fileText(cache_ / ".source-limit"), "67108864\n") << "a text counts as absent";
  EXPECT_FALSE(fs::exists(cache_ / ".source-selection"));
}

TEST_F(SourceInspection, TheGuestReadsTheImageByDescriptorAndPassesOnAWholeLine) {
  std::string whyNot;
  if (!machinesAvailable(whyNot)) MORVE_SKIP_PRIVILEGED() << whyNot;
  // Two packages with just one selected, so the checks below can tell a selected package from one
  // left out.
  makeImage({"Feature_FTR", "Trailer_TLR"});
  const std::string before = morve::testing::fileText(image_);
  const auto [reply, status] = inspect(config(), Json{{"selectedNames", {"Trailer_TLR"}}, {"cacheLimitBytes", 4096}});
  EXPECT_EQ(reply.value("state", ""), "INSPECTED_READONLY") << reply.dump() << transcriptOf(reply);
  EXPECT_EQ(reply.value("physicalWRITE", -1), 0);
  const std::string transcript = transcriptOf(reply);
  EXPECT_NE(transcript.find("EXT_SOURCE_EVENT ROOT=" + hexOf("Trailer_TLR") + " DCP=1\n"), std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("\nEXT_SOURCE_EVENT RESULT=PASS"), std::string::npos) << transcript;
  EXPECT_EQ(morve::testing::fileText(cache_ / ".source-limit"), "4096\n");
  EXPECT_EQ(morve::testing::fileText(cache_ / ".source-selection"), hexOf("Trailer_TLR") + "\n");
  const std::string roots =
      hexOf("Extras") + " FOLDER\n" + hexOf("Feature_FTR") + " DCP\n" + hexOf("Trailer_TLR") + " DCP\n";
  // The root listing names everything at the top of the image, selected or not, in byte order of
  // the names; the selection narrows only the tree and the documents.
  EXPECT_EQ(morve::testing::fileText(cache_ / "source-roots"), roots);
  // Only the selected package, in byte order, a link named but not followed.
  EXPECT_EQ(morve::testing::fileText(cache_ / "source-tree"),
            hexOf("Trailer_TLR") + " DIR\n" + hexOf("Trailer_TLR/ASSETMAP.xml") + " FILE 11\n" +
                hexOf("Trailer_TLR/link") + " OTHER\n" + hexOf("Trailer_TLR/reel 1") + " DIR\n" +
                hexOf("Trailer_TLR/reel 1/picture.mxf") + " FILE 5\n");
  // The package's documents beside the listing, for the host to classify:
  // not its other files, not the link, not a package left unselected.
  const fs::path documents = cache_ / "source-documents";
  EXPECT_EQ(morve::testing::fileText(documents / "Trailer_TLR/ASSETMAP.xml"), "<AssetMap/>");
  EXPECT_FALSE(fs::exists(documents / "Trailer_TLR/reel 1"));
  EXPECT_FALSE(fs::exists(documents / "Trailer_TLR/link"));
  EXPECT_FALSE(fs::exists(documents / "Feature_FTR"));
  EXPECT_EQ(status, 0);

  // Both listings together stay within the limit.
  fs::remove_all(cache_);
  fs::create_directory(cache_);
  // The root listing takes 20 + 27 + 27 = 74 bytes, so the limit is 100. The first line of the
  // tree, 22 hex digits and " DIR" with its line feed, needs 27 and would make 101: one byte too
  // many, so no tree file may remain.
  const auto [limited, limitedStatus] =
      inspect(config(), Json{{"selectedNames", {"Trailer_TLR"}}, {"cacheLimitBytes", roots.size() + 26}});
  EXPECT_EQ(limited.value("state", ""), "SOURCE_UNAVAILABLE") << limited.dump();
  EXPECT_NE(transcriptOf(limited).find("EXT_SOURCE_EVENT RESULT=FAIL REASON=CACHE_LIMIT"), std::string::npos)
      << transcriptOf(limited);
  EXPECT_FALSE(fs::exists(cache_ / "source-tree"));
  EXPECT_EQ(limitedStatus, 0);
  EXPECT_TRUE(morve::testing::fileText(image_) == before) << "the source is only read";
}

TEST_F(SourceInspection, AGuestWithoutThePassLineFailsTheInspectionWithItsTranscript) {
  std::string whyNot;
  if (!machinesAvailable(whyNot)) MORVE_SKIP_PRIVILEGED() << whyNot;
  std::ofstream(image_) << std::string(4 << 20, 0);  // no file system
  // The guest boots, finds nothing it can read, says so and stops in time. That is why the reply
  // carries a transcript and a bare diagnostic, not the rejected("...") form of the refusals made
  // before a machine starts.
  const auto [reply, status] = inspect(config());
  EXPECT_EQ(reply.value("state", ""), "SOURCE_UNAVAILABLE") << reply.dump();
  EXPECT_EQ(reply.value("diagnostic", ""), "READ_SOURCE_INSPECTION_FAILED");
  EXPECT_NE(transcriptOf(reply).find("EXT_SOURCE_EVENT RESULT=FAIL REASON=NOT_EXT"), std::string::npos)
      << transcriptOf(reply);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morve::hathel
