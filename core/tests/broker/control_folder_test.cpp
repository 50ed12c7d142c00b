/*
 * Exercises publishControlFile against a real temporary folder. The fixture records the folder's
 * path, device, inode and owner in a contract before each test; publishing then has to find that
 * same folder, closed to others, put the content under the name and leave no temporary. Refusals
 * arrive as V2BrokerError, which a helper turns into a value so that a test can compare the code,
 * the detail and what is left on disk.
 */
#include "core/broker/control_folder.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

const std::string kName = "WRITER_DIGESTS.json";

class ControlFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(control_.c_str(), 0700);
    struct stat status {};
    ASSERT_EQ(::stat(control_.c_str(), &status), 0);
    source_.controlPath = control_.string();
    // Device and inode identify the folder itself, so another one put in its place under the same
    // path can be told apart.
    source_.controlDevice = status.st_dev;
    source_.controlInode = status.st_ino;
    source_.requestingUID = status.st_uid;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(control_)) all.push_back(entry.path().filename());
    return all;
  }

  // Only V2BrokerError becomes a return value; any other exception leaves the helper and fails the
  // test.
  std::optional<V2BrokerError> publish(const std::string& content) {
    try {
      publishControlFile(source_, kName, content);
    } catch (const V2BrokerError& error) {
      return error;
    }
    return std::nullopt;
  }

  testing::TemporaryFolder folder_{"morve-control-folder"};
  fs::path control_ = folder_.path() / "control";
  V2SourceShareContract source_;

 private:
  // Members are initialised in declaration order, so this runs once control_ has its path and
  // before SetUp() calls stat on it. Declared above control_, it would use a path not yet built.
  bool made_ = fs::create_directory(control_);
};

TEST_F(ControlFolderTest, PublishesReadableAndReplacesWhatHeldTheName) {
  ASSERT_EQ(publish("first"), std::nullopt);
  ASSERT_EQ(publish("{\"second\":true}"), std::nullopt);
  EXPECT_EQ(testing::fileText(control_ / kName), "{\"second\":true}");
  struct stat status {};
  ASSERT_EQ(::stat((control_ / kName).c_str(), &status), 0);
  // The mask also keeps the setuid, setgid and sticky bits, so 0644 means none of those is set.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{kName}) << "no temporary stays behind";
}

TEST_F(ControlFolderTest, AFolderOpenToOthersOrReplacedIsBindingDrift) {
  ::chmod(control_.c_str(), 0770);
  // Path, inode and owner still match the contract, so the group bits of 0770 alone cause this
  // refusal.
  std::optional<V2BrokerError> failure = publish("x");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), V2BrokerErrorCode::bindingDrift);
  ::chmod(control_.c_str(), 0700);

  // The recorded folder is kept under another name, so its inode cannot
  // come back for the new one.
  fs::rename(control_, folder_.path() / "moved");
  fs::create_directory(control_);
  ::chmod(control_.c_str(), 0700);
  failure = publish("x");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), V2BrokerErrorCode::bindingDrift);
  EXPECT_TRUE(names().empty());
}

TEST_F(ControlFolderTest, AFailedWriteIsJournalIOWithItsStepAndErrnoAndKeepsTheOldFile) {
  ASSERT_EQ(publish("before"), std::nullopt);
  struct Case {
    const char* what;
    std::function<void(const std::function<void()>&)> inject;
    std::string step;
    std::string errnoText;
  };
  const std::vector<Case> cases = {
      {"disk full while writing",
       [](const std::function<void()>& work) {
         // 64 bytes cannot fit under a limit of 8, so the write fails with EFBIG. The guard ends
         // with the lambda, before the test looks at the files.
         const testing::ScopedFileSizeLimit limit(8);
         // An ASSERT in a lambda leaves only the lambda. The work is then not run, failure stays
         // empty, and the check after inject ends the test.
         ASSERT_TRUE(limit.applied());
         work();
       },
       "write ", "EFBIG (File too large)"},
      {"flush refused",
       [](const std::function<void()>& work) { ASSERT_TRUE(testing::runWithFailingCall(SYS_fsync, EIO, work)); },
       "fsync ", "EIO (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<V2BrokerError> failure;
    c.inject([&] { failure = publish(std::string(64, 'x')); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), V2BrokerErrorCode::journalIO);
    EXPECT_STREQ(failure->what(), "journalIO");
    const std::string detail = failure->detail();
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(detail.rfind("control folder: " + c.step, 0), 0u) << detail;
    EXPECT_NE(detail.find(c.errnoText), std::string::npos) << detail;
    // The old content must outlast both failures, which also lets the second row start from the
    // same file.
    EXPECT_EQ(testing::fileText(control_ / kName), "before");
    EXPECT_EQ(names(), std::vector<std::string>{kName}) << "the temporary is removed";
  }
}

}  // namespace
}  // namespace morve
