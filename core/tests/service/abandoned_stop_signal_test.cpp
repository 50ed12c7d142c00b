/*
 * Tests publishAbandonedStopSignal, which puts a CANCEL file for one operation into the control
 * folder described by a V2SourceShareContract. The fixture creates that folder and records its
 * path, device, inode and owner in source_, and each test then disturbs the file, the folder or
 * the system calls. A mismatch in what is found must give bindingDrift, a failing write or flush
 * journalIO.
 */
#include "core/service/abandoned_stop_signal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

const Uuid kOperation = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
// The first line is the operation's UUID in lowercase, although it was parsed from uppercase. The
// second is ALPHA_ and the first twelve hex digits without the hyphen: 3f2504e0 and 4f89 give
// 3f2504e04f89.
const std::string kContent = "3f2504e0-4f89-11d3-9a0c-0305e82c3301\nALPHA_3f2504e04f89\n";

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AbandonedStopSignalTest : public ::testing::Test {
 protected:
  // A newly created folder gets its mode from the umask, so 0700 is set explicitly; a folder open
  // to its group is refused.
  void SetUp() override {
    ::chmod(control_.c_str(), 0700);
    qualify();
  }

  // The contract as the operation was qualified with the folder as it is now.
  void qualify() {
    struct stat status {};
    ASSERT_EQ(::stat(control_.c_str(), &status), 0);
    source_.controlPath = control_.string();
    // Device and inode identify the folder itself, so another folder put at the same path can be
    // told apart.
    source_.controlDevice = status.st_dev;
    source_.controlInode = status.st_ino;
    source_.requestingUID = status.st_uid;
  }

  fs::path stop() const { return control_ / "CANCEL"; }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(control_)) all.push_back(entry.path().filename());
    return all;
  }

  // Turns the outcome into a value: nothing for success, otherwise the broker's error code. An
  // exception of another type is not caught and fails the test.
  std::optional<V2BrokerErrorCode> publish() {
    try {
      publishAbandonedStopSignal(source_, kOperation);
    } catch (const V2BrokerError& error) {
      return error.code();
    }
    return std::nullopt;
  }

  testing::TemporaryFolder folder_{"morve-stop-signal"};
  fs::path control_ = folder_.path() / "control";
  V2SourceShareContract source_;

 private:
  // Members are initialized in declaration order, so this must stay below control_, which in turn
  // needs folder_. The folder then exists before SetUp runs.
  bool made_ = fs::create_directory(control_);
};

TEST_F(AbandonedStopSignalTest, PublishesOnceInItsFinalForm) {
  EXPECT_EQ(abandonedStopSignalContent(kOperation), kContent);
  ASSERT_EQ(publish(), std::nullopt);
  EXPECT_EQ(contentOf(stop()), kContent);
  struct stat status {};
  ASSERT_EQ(::lstat(stop().c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(names(), std::vector<std::string>{"CANCEL"});
  // A second call finds it published and writes nothing.
  const auto changed = status.st_mtim;
  ASSERT_EQ(publish(), std::nullopt);
  ASSERT_EQ(::lstat(stop().c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_nsec, changed.tv_nsec);
  EXPECT_EQ(names(), std::vector<std::string>{"CANCEL"});
}

TEST_F(AbandonedStopSignalTest, AnyOtherCancelFileStaysAndRefuses) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
  };
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // mode is set and before publish looks at it.
  const auto write = [](const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  };
  // The rows for mode, second link and symbolic link all hold the right content, so each is
  // refused for that one property alone.
  const std::vector<Case> cases = {
      {"other content", [&](const fs::path& p) { write(p, "other\n", 0644); }},
      {"mode 0600", [&](const fs::path& p) { write(p, kContent, 0600); }},
      {"a second link",
       [&](const fs::path& p) {
         write(p, kContent, 0644);
         fs::create_hard_link(p, p.parent_path() / "second");
       }},
      {"a symbolic link",
       [&](const fs::path& p) {
         write(p.parent_path() / "real", kContent, 0644);
         fs::create_symlink("real", p);
       }},
      {"a folder", [&](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the contents are removed. The folder must stay, because a new one would not have the
    // inode recorded in source_.
    for (const auto& entry : fs::directory_iterator(control_)) fs::remove_all(entry.path());
    c.arrange(stop());
    const std::vector<std::string> before = names();
    EXPECT_EQ(publish(), V2BrokerErrorCode::bindingDrift);
    EXPECT_EQ(names().size(), before.size());
  }
  for (const auto& entry : fs::directory_iterator(control_)) fs::remove_all(entry.path());
  // The name counts above would not show an overwritten file, so the content is compared here
  // once.
  std::ofstream(stop(), std::ios::binary) << "other\n";
  ASSERT_EQ(publish(), V2BrokerErrorCode::bindingDrift);
  EXPECT_EQ(contentOf(stop()), "other\n");
}

TEST_F(AbandonedStopSignalTest, OnlyTheQualifiedPrivateFolderIsWrittenTo) {
  ::chmod(control_.c_str(), 0750);
  EXPECT_EQ(publish(), V2BrokerErrorCode::bindingDrift);
  ::chmod(control_.c_str(), 0700);

  // The same path, another folder.
  fs::rename(control_, folder_.path() / "moved");
  // The renamed folder still exists and keeps its inode, so this new one is certain to have a
  // different one.
  fs::create_directory(control_);
  ::chmod(control_.c_str(), 0700);
  EXPECT_EQ(publish(), V2BrokerErrorCode::bindingDrift);
  fs::remove(control_);

  // A link to the qualified folder is not the folder.
  fs::create_directory_symlink(folder_.path() / "moved", control_);
  // Following the link would lead to the recorded device and inode with mode 0700, so the refusal
  // depends on noticing the link itself.
  EXPECT_EQ(publish(), V2BrokerErrorCode::bindingDrift);
  EXPECT_FALSE(fs::exists(folder_.path() / "moved" / "CANCEL"));

  // The path now names the qualified folder directly, which leaves the user ID, one too high, as
  // the only mismatch.
  source_.requestingUID += 1;
  source_.controlPath = (folder_.path() / "moved").string();
  EXPECT_EQ(publish(), V2BrokerErrorCode::bindingDrift);
}

TEST_F(AbandonedStopSignalTest, AFailedWriteIsJournalIOWithItsStepAndErrnoAndLeavesNothing) {
  struct Case {
    const char* what;
    // Each case receives the publishing step as a callback and runs it while its fault is in
    // force, so the fault is gone again for the checks and the last publish.
    std::function<void(const std::function<void()>&)> inject;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"disk full while writing",
       [](const std::function<void()>& work) {
         // The content is 56 bytes long, so a limit of 8 makes the write itself fail with EFBIG.
         const testing::ScopedFileSizeLimit limit(8);
         ASSERT_TRUE(limit.applied());
         work();
       },
       "stop signal: write CANCEL: EFBIG (File too large)"},
      {"flush refused",
       [](const std::function<void()>& work) { ASSERT_TRUE(testing::runWithFailingCall(SYS_fsync, EIO, work)); },
       "stop signal: fsync CANCEL: EIO (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls the function directly instead of through publish(), which would keep only the code and
    // lose the detail compared below.
    std::optional<V2BrokerError> failure;
    c.inject([&] {
      try {
        publishAbandonedStopSignal(source_, kOperation);
      } catch (const V2BrokerError& error) {
        failure = error;
      }
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), V2BrokerErrorCode::journalIO);
    EXPECT_STREQ(failure->what(), "journalIO");
    EXPECT_EQ(failure->detail(), c.detail);
    EXPECT_TRUE(names().empty()) << "neither the signal nor its temporary";
  }
  // Nothing is left in the way of the next try.
  ASSERT_EQ(publish(), std::nullopt);
  EXPECT_EQ(contentOf(stop()), kContent);
}

}  // namespace
}  // namespace morve
