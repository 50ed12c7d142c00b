// Marnock's hold on the source reader Hathel for a source outside the host's
// folders, against the real reader over an owned image: the copy access
// taken from its start-up line, the reader's own status, and a release that
// leaves no socket, folder or process behind; a refusal is the reader's own
// diagnostic. Runs as whatever user runs the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "coordinator/batch_options.h"
#include "coordinator/source_reader_run.h"
#include "coordinator/stick_source.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that two readings can be compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own system root with the reader program and a small image in it. The tests
// start a SourceReaderRun on that image and afterwards look at the process, at the root's tmp
// folder and at the image's bytes to see that nothing stayed behind or changed.
class SourceReaderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 01777 is that of a usual /tmp: anyone may create entries, and the sticky bit keeps
    // users from removing each other's.
    root_.makeFolders("/tmp", 01777);
    hathel_ = root_ / (std::string(kApplicationBundleLocation) + "/Contents/Helpers/" +
                       std::string(kSourceReaderInHelpers));
    morve::testing::copyProgram(MORVE_TEST_HATHEL, hathel_);
    image_ = root_ / "stick.img";
    // The temporary stream closes at the end of the statement, so all 65536 bytes are in the file
    // before a reader opens it. The first test expects this size as the capacity.
    std::ofstream(image_, std::ios::binary) << std::string(1 << 16, 'S');
  }

  // Identity and generation get different letters, so that a mix-up of the two in the copy access
  // would show. The kernel and initrd stay unset; only the tests that inspect fill them in.
  ExternalSource owned(const fs::path& image) const {
    ExternalSource source;
    source.scope = "OWNED_FILE";
    source.generation = std::string(64, 'b');
    source.image = image.string();
    source.stableIdentity = std::string(64, 'a');
    return source;
  }
  std::vector<std::string> environment() const {
    // The reader is a separate process and learns of the test's root only through its environment.
    std::vector<std::string> environment{"MORVE_SYSROOT=" + root_.path().string()};
    // Passed on only when set, as getenv returns null otherwise and a string cannot be built from
    // that.
    if (const char* accel = std::getenv("MORVE_CARRIER_ACCEL")) {
      environment.push_back(std::string("MORVE_CARRIER_ACCEL=") + accel);
    }
    return environment;
  }
  // Lists the top level only, which is enough: a socket left in a folder would leave the folder
  // too.
  std::vector<fs::path> leftInTmp() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) left.push_back(entry.path());
    return left;
  }

  morve::testing::TemporarySystemRoot root_;
  fs::path hathel_;
  fs::path image_;
};

TEST_F(SourceReaderRunTest, HoldsTheSourceWithTheCopyAccessOfItsStartUpLineAndLeavesNothingOnRelease) {
  // Taken before the reader starts, so that the comparison at the end covers its whole session.
  const std::string before = contentOf(image_);
  SourceReaderRun reader(hathel_.string(), owned(image_), environment());
  const Json& access = reader.copyAccess();
  const std::string socket = access.value("borrowSocket", "");
  EXPECT_TRUE(socket.starts_with(temporaryFolder() + "/morve-source-borrow-")) << access.dump();
  struct stat status {};
  // lstat does not follow links, so a link to a socket would fail the check below.
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0) << socket;
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  ASSERT_EQ(::lstat(fs::path(socket).parent_path().c_str(), &status), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700.
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "the socket's folder is private";
  const pid_t pid = static_cast<pid_t>(access.value("readerPID", 0));
  // Checked before the pid is used: kill with 0 would address the test's own process group and
  // succeed, hiding a missing "readerPID".
  EXPECT_GT(pid, 1);
  // Signal 0 delivers nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the reader named is running";
  EXPECT_EQ(access.value("capacity", 0u), 1u << 16);
  // The default is 1, so a missing "rdev" fails here instead of passing for the expected 0.
  EXPECT_EQ(access.value("rdev", 1u), 0u);
  EXPECT_EQ(access.value("scope", ""), "OWNED_FILE");
  EXPECT_EQ(access.value("ownedPath", ""), image_.string());
  EXPECT_EQ(access.value("sourceIdentity", ""), std::string(64, 'a'));
  EXPECT_EQ(access.value("sourceGeneration", ""), std::string(64, 'b'));

  EXPECT_EQ(reader.status().value("state", ""), "SOURCE_AVAILABLE");
  EXPECT_TRUE(reader.release());
  EXPECT_FALSE(reader.release()) << "released once";
  // An ended child that nobody has waited for still answers signal 0, so a failing kill shows that
  // it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the reader ended and was reaped";
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{});
  EXPECT_EQ(contentOf(image_), before) << "the source is only read";
}

// No call to release here: leaving the inner block destroys the reader, and that alone must end
// the process and clear the folder. The pid is kept outside the block to be asked about
// afterwards.
TEST_F(SourceReaderRunTest, ASourceLeftUnreleasedIsReleasedWhenTheHoldEnds) {
  pid_t pid = 0;
  {
    SourceReaderRun reader(hathel_.string(), owned(image_), environment());
    pid = static_cast<pid_t>(reader.copyAccess().value("readerPID", 0));
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{});
}

TEST_F(SourceReaderRunTest, TheReadersRefusalIsItsOwnDiagnosticAndLeavesNothing) {
  // The link leads to the good image, so the refusal can only be about the link itself.
  const fs::path link = root_ / "link.img";
  fs::create_symlink(image_, link);
  // A reader that runs and declines gives SOURCE_READER_REFUSED, while a program that cannot be
  // started gives SOURCE_READER_FAILED. Only the link's case pins the reader's own words.
  const struct {
    const char* what;
    std::string program;
    ExternalSource source;
    std::string refusal;
  } cases[] = {
      {"a link as the image", hathel_.string(), owned(link),
       "SOURCE_READER_REFUSED: rejected(\"OWNED_SOURCE_REGULAR_FILE\")"},
      {"no image", hathel_.string(), owned(root_ / "missing.img"), "SOURCE_READER_REFUSED: "},
      {"no reader", (root_ / "missing").string(), owned(image_), "SOURCE_READER_FAILED: "},
  };
  for (const auto& c : cases) {
    try {
      SourceReaderRun reader(c.program, c.source, environment());
      // The constructor itself must throw. ADD_FAILURE does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << c.what << ": held";
    } catch (const Refusal& refusal) {
      EXPECT_TRUE(std::string(refusal.what()).starts_with(c.refusal)) << c.what << ": " << refusal.what();
    }
    // Looked at after each case, so that a leftover is reported with the case that made it.
    EXPECT_EQ(leftInTmp(), std::vector<fs::path>{}) << c.what;
  }
}

TEST_F(SourceReaderRunTest, AnInspectionThatDoesNotPassIsRefusedAndEndsTheHold) {
  ExternalSource source = owned(image_);
  // Neither file exists, but the hold still begins: the missing guest comes to light only when
  // inspect is called.
  source.kernel = (root_ / "no-kernel").string();
  source.initrd = (root_ / "no-initrd").string();
  SourceReaderRun reader(hathel_.string(), source, environment());
  // Read before the inspection, because its failure ends the session.
  const pid_t pid = static_cast<pid_t>(reader.copyAccess().value("readerPID", 0));
  try {
    reader.inspect({}, 1 << 20);
    ADD_FAILURE() << "inspected";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(std::string(refusal.what()), "SOURCE_READER_INSPECTION_FAILED: rejected(\"INSPECTION_GUEST_MISSING\")");
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the reader ended its session and was reaped";
  // Status still answers after the session has ended, and release then returns false, as there is
  // nothing left to release.
  EXPECT_EQ(reader.status().value("state", ""), "SOURCE_UNAVAILABLE");
  EXPECT_FALSE(reader.release());
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{});
}

// The whole check of a source only the reader reads, over an image the
// real inspection guest lists: every package found, classified from the
// documents the guest copied, and frozen from its listing.
TEST_F(SourceReaderRunTest, TheReadersInspectionIsWhatTheBatchClassifiesAndFreezesTheSourceFrom) {
  const fs::path images = MORVE_TEST_GUEST_IMAGES;
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || !fs::exists(images / "initrd-source-inspector.cpio") ||
      ::access("/sbin/mke2fs", X_OK) != 0) {
    MORVE_SKIP_PRIVILEGED() << "needs QEMU, the guest images and mke2fs";
  }
  testing::PackageFiles package = testing::dcpPackage(testing::DcpStandard::smpte);
  package.erase("notes.txt");
  const fs::path tree = root_ / "stick";
  testing::writePackage(tree / "Feature_FTR", package);
  // A folder without a package: the roots expected below name Feature_FTR alone.
  fs::create_directories(tree / "Extras");
  // The -d option fills the new file system from the folder without mounting it, so the test needs
  // no root rights for this. -F lets mke2fs work on a plain file.
  const std::string command =
      "/sbin/mke2fs -q -F -t ext2 -d '" + tree.string() + "' '" + image_.string() + "' 8M >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Read only now, since mke2fs has just rewritten the image.
  const std::string before = contentOf(image_);

  ExternalSource source = owned(image_);
  source.kernel = (images / "vmlinuz").string();
  source.initrd = (images / "initrd-source-inspector.cpio").string();
  SourceReaderRun reader(hathel_.string(), source, environment());
  const SourceInspection inspection = reader.inspect({}, 1 << 20);
  const Options options =
      parseOptions(std::vector<std::string_view>{"--source-stick", "sdd", "--target", "sdb", "--mode", "Serial",
                                                 "--filesystem", "ext3", "--label", "A", "--check-only"});
  // Freezing uses the inspection together with the copy access of the same hold, so it is done
  // before the release.
  const FrozenSource frozen =
      frozenFromInspection(inspection, reader.copyAccess(), options, "/dev/sdd", Uuid::random());
  EXPECT_EQ(frozen.layout.roots, std::vector<std::string>{"Feature_FTR"});
  // Added up from the package in memory, so the manifest's total is checked against a figure that
  // did not come through the guest.
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : package) bytes += content.size();
  EXPECT_EQ(frozen.manifest.document["included"]["total_payload_bytes"], bytes);
  EXPECT_EQ(frozen.manifest.document["included"]["entries"].size(), package.size() + 1);
  // An inspection that passes leaves the hold in place, unlike one that fails.
  EXPECT_EQ(reader.status().value("state", ""), "SOURCE_AVAILABLE") << "the reader still holds the source";
  EXPECT_TRUE(reader.release());
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{}) << "the cache went with the hold";
  EXPECT_EQ(contentOf(image_), before) << "the source is only read";
}

// A stick without an ext2/ext3 file system, inspected by the real guest: the
// refusal says the file system check failed and why, not only the reader's
// code.
TEST_F(SourceReaderRunTest, AnInspectionOfAStickWithoutExtSaysTheFileSystemCheckFailed) {
  const fs::path images = MORVE_TEST_GUEST_IMAGES;
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || !fs::exists(images / "initrd-source-inspector.cpio")) {
    MORVE_SKIP_PRIVILEGED() << "needs QEMU and the guest images";
  }
  // Growing the file adds zero bytes after the 64 KiB of 'S'. An ext superblock would begin at
  // byte 1024, where there is still only 'S', so the guest finds no file system.
  fs::resize_file(image_, 8 << 20);
  ExternalSource source = owned(image_);
  source.kernel = (images / "vmlinuz").string();
  source.initrd = (images / "initrd-source-inspector.cpio").string();
  SourceReaderRun reader(hathel_.string(), source, environment());
  try {
    reader.inspect({}, 1 << 20);
    ADD_FAILURE() << "inspected";
  } catch (const Refusal& refusal) {
    // The whole text is compared, so both the code NOT_EXT and its explanation in words must stay
    // as they are.
    EXPECT_EQ(std::string(refusal.what()),
              "SOURCE_READER_INSPECTION_FAILED: READ_SOURCE_INSPECTION_FAILED (NOT_EXT: the file system check failed: "
              "the stick holds no ext2 or ext3 file system)");
  }
}

}  // namespace
}  // namespace morve::coordinator
