// Marnock's hold on the source reader Hathel for a source outside the host's
// folders, against the real reader over an owned image: the copy access
// taken from its start-up line, the reader's own status, and a release that
// leaves no socket, folder or process behind; a refusal is the reader's own
// diagnostic. Runs as whatever user runs the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "coordinator/coordinator.h"
#include "coordinator/source_reader_run.h"
#include "platform/paths.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SourceReaderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.makeFolders("/tmp", 01777);
    hathel_ = root_ / (std::string(kApplicationBundleLocation) + "/Contents/Helpers/" +
                       std::string(kSourceReaderInHelpers));
    morve::testing::copyProgram(MORVE_TEST_HATHEL, hathel_);
    image_ = root_ / "stick.img";
    std::ofstream(image_, std::ios::binary) << std::string(1 << 16, 'S');
  }

  ExternalSource owned(const fs::path& image) const {
    ExternalSource source;
    source.scope = "OWNED_FILE";
    source.generation = std::string(64, 'b');
    source.image = image.string();
    source.stableIdentity = std::string(64, 'a');
    return source;
  }
  std::vector<std::string> environment() const { return {"MORVE_SYSROOT=" + root_.path().string()}; }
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
  const std::string before = contentOf(image_);
  SourceReaderRun reader(hathel_.string(), owned(image_), environment());
  const Json& access = reader.copyAccess();
  const std::string socket = access.value("borrowSocket", "");
  EXPECT_TRUE(socket.starts_with(temporaryFolder() + "/morve-source-borrow-")) << access.dump();
  struct stat status {};
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0) << socket;
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  ASSERT_EQ(::lstat(fs::path(socket).parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "the socket's folder is private";
  const pid_t pid = static_cast<pid_t>(access.value("readerPID", 0));
  EXPECT_GT(pid, 1);
  EXPECT_EQ(::kill(pid, 0), 0) << "the reader named is running";
  EXPECT_EQ(access.value("capacity", 0u), 1u << 16);
  EXPECT_EQ(access.value("rdev", 1u), 0u);
  EXPECT_EQ(access.value("scope", ""), "OWNED_FILE");
  EXPECT_EQ(access.value("ownedPath", ""), image_.string());
  EXPECT_EQ(access.value("sourceIdentity", ""), std::string(64, 'a'));
  EXPECT_EQ(access.value("sourceGeneration", ""), std::string(64, 'b'));

  EXPECT_EQ(reader.status().value("state", ""), "SOURCE_AVAILABLE");
  EXPECT_TRUE(reader.release());
  EXPECT_FALSE(reader.release()) << "released once";
  EXPECT_NE(::kill(pid, 0), 0) << "the reader ended and was reaped";
  EXPECT_EQ(leftInTmp(), std::vector<fs::path>{});
  EXPECT_EQ(contentOf(image_), before) << "the source is only read";
}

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
  const fs::path link = root_ / "link.img";
  fs::create_symlink(image_, link);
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
      ADD_FAILURE() << c.what << ": held";
    } catch (const Refusal& refusal) {
      EXPECT_TRUE(std::string(refusal.what()).starts_with(c.refusal)) << c.what << ": " << refusal.what();
    }
    EXPECT_EQ(leftInTmp(), std::vector<fs::path>{}) << c.what;
  }
}

}  // namespace
}  // namespace morve::coordinator
