// Nottle run as a program on the host against a real ext3 file system
// (mkfs.ext3 on an image file, loop-mounted as root): its command table,
// the no-replace commit, the copy digest against sha256sum, a cancel (file
// or SIGUSR1) at each step, a source that changes while it is copied, and
// its usage and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "guest-copy-tool/output.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::fileText;

constexpr std::size_t kChunk = 131072;
// The name must start with the prefix that stage_name in transaction.cpp asks for. The rest is
// free as long as the whole stays within 255 bytes and holds no slash, backslash or control
// character.
const std::string kStage = ".morve-append-0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e";

struct Outcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Reads until end of file, which a pipe reports only once every copy of its write end is closed. A
// read broken off by a signal is repeated, and another read error ends the text like end of file.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A started Nottle whose standard output is a one-page pipe that the test
// may fill first, so that Nottle blocks in its next write at a known step.
class Started {
 public:
  // Prefill may be at most 4096 bytes, because nobody reads the pipe yet and a larger write would
  // wait here for good. The two write ends are locals, so after the constructor only the child
  // holds them, and finish can see end of file when the child ends.
  Started(const std::vector<std::string>& arguments, std::size_t prefill,
          const std::vector<std::string>& environment = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_ = UniqueFd(out[0]);
    err_ = UniqueFd(err[0]);
    const UniqueFd outWrite(out[1]);
    const UniqueFd errWrite(err[1]);
    ::fcntl(outWrite.get(), F_SETPIPE_SZ, 4096);
    if (prefill > 0) {
      const std::string filler(prefill, '.');
      if (::write(outWrite.get(), filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
        throw std::runtime_error("prefill");
      }
    }
    prefill_ = prefill;
    SpawnRequest request;
    request.arguments = {MORVE_TEST_NOTTLE};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = environment;
    // The child gets the pipes as its descriptors 1 and 2.
    request.descriptors = {{1, outWrite.get()}, {2, errWrite.get()}};
    child_.emplace(ChildProcess::spawn(MORVE_TEST_NOTTLE, request));
  }

  // Waits until Nottle sleeps in a write to its full standard output.
  bool blockedInWrite() {
    // Returns false when the child ended without blocking, so callers assert the result before
    // they send a signal or change a file. All three signs must hold at once: the pipe holds its
    // full 4096 bytes, the current system call is a write, and the kernel sleeps in its pipe write
    // code.
    const std::string process = "/proc/" + std::to_string(child_->pid());
    while (!child_->poll()) {
      int queued = 0;
      const bool full = ::ioctl(out_.get(), FIONREAD, &queued) == 0 && queued == 4096;
      // The syscall file begins with the call's number, and 1 is write on x86-64. Another
      // architecture would need another number here.
      if (full && fileText(process + "/syscall").starts_with("1 ") &&
          fileText(process + "/wchan").find("pipe_write") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void signal(int number) { child_->signal(number); }

  // Reading standard output is also what releases a blocked child. Standard error is drained by a
  // thread at the same time, since a child stuck on one full pipe would never close the other. The
  // join comes before the return because the thread writes into run.err.
  Outcome finish() {
    Outcome run;
    std::thread errors([&] { run.err = drain(err_.get()); });
    // The filler went into the pipe before the child started, so it is the first prefill_ bytes of
    // the text and is cut off here. Expected outputs therefore never mention it.
    run.out = drain(out_.get()).substr(prefill_);
    errors.join();
    run.status = child_->wait();
    return run;
  }

 private:
  UniqueFd out_;
  UniqueFd err_;
  std::size_t prefill_ = 0;
  // Optional because the child can be spawned only in the constructor body, after the pipes exist.
  std::optional<ChildProcess> child_;
};

// Runs to the end with an unfilled pipe. The function shares its name with the tool's namespace,
// yet nottle::statusFor still resolves, because a name before :: is looked up only among
// namespaces, types and templates.
Outcome nottle(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
  return Started(arguments, 0, environment).finish();
}

// The C++ standard fixes the sequence of mt19937, so a given seed yields the same bytes in each
// run and a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

// Replaces earlier content. The stream is a temporary that closes at the end of the statement, so
// the bytes are in the file before the caller starts Nottle.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Gives an empty string when the shell cannot be started. The digest comparison then fails rather
// than passing by accident.
std::string commandOutput(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

ExitStatus exited(int status) { return ExitStatus::exited(status); }

// A fresh ext3 file system on an image file, mounted read-write as root,
// with a source folder beside it on the host.
class NottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is needed for the loop mount.
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to loop-mount an ext3 image";
    const fs::path image = folder_ / "target.img";
    { std::ofstream create(image); }
    // resize_file needs an existing file, hence the empty one made just before. The image is
    // 67108864 bytes (64 MiB) and sparse, so it takes disk space only where mkfs and the tests
    // write.
    fs::resize_file(image, 64ull << 20);
    if (std::system(("mkfs.ext3 -q -F '" + image.string() + "' >/dev/null 2>&1").c_str()) != 0) {
      MORVE_SKIP_PRIVILEGED() << "mkfs.ext3 failed (e2fsprogs)";
    }
    fs::create_directories(root());
    // The paths stand in single quotes for the shell, so the temporary folder's path must not
    // contain one.
    if (std::system(("mount -o loop '" + image.string() + "' '" + root().string() + "' 2>/dev/null").c_str()) != 0) {
      MORVE_SKIP_PRIVILEGED() << "loop mount of the ext3 image failed";
    }
    // Set only after the mount worked. TearDown also runs after a skipped SetUp and must not
    // unmount a folder that was never mounted.
    mounted_ = true;
    fs::create_directories(source());
  }

  void TearDown() override {
    // A lazy unmount detaches the tree even while something still holds a file in it. It has to
    // happen here, before the destructor of folder_, so that the image is no longer mounted when
    // the temporary folder goes away.
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }

  fs::path root() const { return folder_ / "target"; }
  fs::path source() const { return folder_ / "source"; }
  fs::path staging() const { return root() / kStage; }
  // Only the path; the file exists just while a test has created it. Most stream calls name it
  // without its being there, which means no cancel.
  std::string cancelFile() const { return (folder_ / "cancel.req").string(); }

  testing::TemporaryFolder folder_{"morve-nottle"};
  bool mounted_ = false;
};

TEST(NottleUsage, RefusesBadInvocationsWithStatus64AndNoOutput) {
  const std::string file = "/etc/hostname";
  // The good values around each bad one keep the refusal tied to a single cause. In the case with
  // 9223372036854775807, the largest signed 64-bit number, each value is valid alone, but the
  // previous total plus the size of 1 would pass that limit.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"stage"},
      {"copy-stream", file, "/tmp/x", "1"},
      {"copy-stream", file, "/tmp/x", "", "/tmp/c", "ab", "0", "1"},            // empty size
      {"copy-stream", file, "/tmp/x", "-1", "/tmp/c", "ab", "0", "1"},          // negative size
      {"copy-stream", file, "/tmp/x", "-18446744073709551615", "/tmp/c", "ab", "0", "1"},  // wraps to 1
      {"copy-stream", file, "/tmp/x", "1", "/tmp/c", "ab", "", "1"},            // empty previous total
      {"copy-stream", file, "/tmp/x", "1", "/tmp/c", "ab", "0", "-5"},          // negative interval
      {"copy-stream", file, "/tmp/x", "1", "/tmp/c", "ab", "0", "0"},           // interval 0
      {"copy-stream", file, "/tmp/x", "1", "/tmp/c", "ab", "0", "12x"},         // trailing text
      {"copy-stream", file, "/tmp/x", "1", "/tmp/c", "AB", "0", "1"},           // uppercase path_hex
      {"copy-stream", file, "/tmp/x", "1", "/tmp/c", "ab", "9223372036854775807", "1"},
      {"copy-stream", "relative", "/tmp/x", "1", "/tmp/c", "ab", "0", "1"},
      {"verify-stream", file, "", "/tmp/c"},
      {"verify-stream", file, "-3", "/tmp/c"},
      {"verify-stream", file, "1"},
  };
  for (const auto& arguments : cases) {
    const Outcome run = nottle(arguments);
    // Brackets keep an empty argument visible in a failure message: an empty size shows as []
    // instead of vanishing.
    std::string shown;
    for (const std::string& argument : arguments) shown += "[" + argument + "]";
    EXPECT_EQ(run.status, exited(64)) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, "") << shown;
  }
  // The arguments here are well formed, so status 64 can come only from the prefix. An empty
  // prefix is refused too and is not the same as an unset one, which selects ALPHA_EVENT in the
  // digest test.
  for (const char* prefix : {"MORVE_COPY_EVENT_PREFIX=", "MORVE_COPY_EVENT_PREFIX=OTHER_EVENT"}) {
    const Outcome run = nottle({"copy-stream", file, "/tmp/x", "1", "/tmp/c", "ab", "0", "1"}, {prefix});
    EXPECT_EQ(run.status, exited(64)) << prefix;
    EXPECT_EQ(run.out, "") << prefix;
  }
}

TEST(NottleUsage, ErrorNumbersNeverTakeAFixedStatus) {
  EXPECT_EQ(nottle::statusFor(17), 17);
  EXPECT_EQ(nottle::statusFor(125), 125);
  EXPECT_EQ(nottle::statusFor(0), nottle::kStatusSoftware);
  // 64, 70 and 74 would be mistaken for the tool's own statuses. The others do not fit the eight
  // bits of an exit status: 256 would arrive as 0 and look like success.
  for (const int fixed : {64, 70, 74, 256, 300, -1}) {
    EXPECT_EQ(nottle::statusFor(fixed), nottle::kStatusOtherError) << fixed;
  }
}

TEST(NottleUsage, UnwritableStandardOutputEndsWith74) {
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  SpawnRequest request;
  // Every write to /dev/full fails with ENOSPC. The missing root makes the step print an error
  // line, and the failure to write that line must win over the status 2 that the missing root
  // would give.
  request.arguments = {MORVE_TEST_NOTTLE, "stage", "/nonexistent-root", kStage};
  request.descriptors = {{1, full.get()}};
  EXPECT_EQ(ChildProcess::spawn(MORVE_TEST_NOTTLE, request).wait(), exited(74));
}

TEST_F(NottleTest, TransactionStepsPrintTheirLinesAndPublishTheStage) {
  writeFile(source() / "ASSETMAP.xml", "<AssetMap/>");
  writeFile(source() / "empty.mxf", "");
  const std::string r = root().string();

  Outcome run = nottle({"stage", r, kStage});
  EXPECT_EQ(run.status, exited(0));
  EXPECT_EQ(run.out, "TXN_EVENT STAGING_CREATED\n");
  // Holds under a umask such as 022, which takes nothing from 0755 or 0644. With 077 the folder
  // would come out as 0700.
  EXPECT_EQ(fs::status(staging()).permissions(), fs::perms(0755));

  // The transaction steps exit with the error number itself: mkdirat finds the folder and fails
  // with EEXIST, 17.
  run = nottle({"stage", r, kStage});
  EXPECT_EQ(run.status, exited(17));
  EXPECT_EQ(run.out, "TXN_RESULT operation=stage result=ERROR errno=17\n");

  run = nottle({"copy", r, kStage, source().string(), "ASSETMAP.xml"});
  EXPECT_EQ(run.status, exited(0));
  EXPECT_EQ(run.out, "TXN_EVENT WRITE_START\nTXN_EVENT FILE_FLUSHED bytes=11\n");
  EXPECT_EQ(fileText(staging() / "ASSETMAP.xml"), "<AssetMap/>");
  EXPECT_EQ(fs::status(staging() / "ASSETMAP.xml").permissions(), fs::perms(0644));

  run = nottle({"copy", r, kStage, source().string(), "empty.mxf"});
  EXPECT_EQ(run.out, "TXN_EVENT WRITE_START\nTXN_EVENT FILE_FLUSHED bytes=0\n");

  // The destination is opened with O_EXCL, so a second copy fails before WRITE_START and the first
  // copy stays whole.
  run = nottle({"copy", r, kStage, source().string(), "ASSETMAP.xml"});
  EXPECT_EQ(run.status, exited(17));
  EXPECT_EQ(run.out, "TXN_RESULT operation=copy result=ERROR errno=17\n");

  run = nottle({"flush-stage", r, kStage});
  EXPECT_EQ(run.status, exited(0));
  EXPECT_EQ(run.out, "TXN_EVENT STAGING_DURABLE\n");

  run = nottle({"commit", r, kStage, "SHOW_A"});
  EXPECT_EQ(run.status, exited(0));
  EXPECT_EQ(run.out,
            "TXN_EVENT PRE_COMMIT\nTXN_EVENT RENAME_ISSUED\nTXN_EVENT RENAME_VISIBLE\n"
            "TXN_EVENT PARENT_FSYNC_PENDING\nTXN_EVENT COMMIT_DURABLE\n");
  // The commit renames the staging folder itself, so the old name is gone and the files appear
  // under the new one without being copied again.
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(fileText(root() / "SHOW_A" / "ASSETMAP.xml"), "<AssetMap/>");

  run = nottle({"flush-root", r});
  EXPECT_EQ(run.status, exited(0));
  EXPECT_EQ(run.out, "");
}

TEST_F(NottleTest, RefusedNamesAndRootsAreReportedWithTheirLabel) {
  const std::string r = root().string();
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  };
  // The root is opened before the step and its names are checked, so an unknown step reports
  // "root" when the root is missing and "arguments" when it is there. The prefix has 14 bytes, and
  // 242 more make 256, one too many. The commit to SHOW has valid names but no staging folder yet,
  // which commit reports as 22 and not as 2; this case must therefore run before kStage is created
  // below.
  const std::vector<Case> cases = {
      {{"stage", r, "not-a-stage"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"stage", r, ".morve-append-" + std::string(242, 'x')}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"stage", r, ".morve-append-a/b"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"stage", r, ".morve-append-a\nb"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"unknown", r, "x"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"unknown", (root() / "missing").string(), "x"}, "TXN_RESULT operation=root result=ERROR errno=2\n", 2},
      {{"commit", r, kStage, "lost+found"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"commit", r, kStage, ".morve-append-x"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
      {{"commit", r, kStage, "SHOW"}, "TXN_RESULT operation=commit_binding result=ERROR errno=22\n", 22},
      {{"flush-root", r, "extra"}, "TXN_RESULT operation=arguments result=ERROR errno=22\n", 22},
  };
  for (const Case& c : cases) {
    const Outcome run = nottle(c.arguments);
    EXPECT_EQ(run.out, c.out) << c.arguments[0] << " " << c.arguments.back();
    EXPECT_EQ(run.status, exited(c.status)) << c.arguments[0] << " " << c.arguments.back();
  }
  // A 255-byte stage name is a name.
  const std::string longest = ".morve-append-" + std::string(241, 'x');
  EXPECT_EQ(nottle({"stage", r, longest}).status, exited(0));

  // A staging folder that still holds a file is not removed.
  ASSERT_EQ(nottle({"stage", r, kStage}).status, exited(0));
  writeFile(staging() / "left", "x");
  const Outcome busy = nottle({"remove-stage", r, kStage});
  // 39 is ENOTEMPTY on Linux: the folder is removed as a folder, never with its content.
  EXPECT_EQ(busy.out, "TXN_RESULT operation=cleanup_stage result=ERROR errno=39\n");
  EXPECT_EQ(busy.status, exited(39));
  EXPECT_EQ(nottle({"remove-file", r, kStage, "left"}).out, "");
  const Outcome removed = nottle({"remove-stage", r, kStage});
  EXPECT_EQ(removed.out, "TXN_EVENT CLEANUP_COMPLETE\n");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(NottleTest, CommitNeverReplacesAnExistingName) {
  const std::string r = root().string();
  fs::create_directories(root() / "SHOW_A");
  writeFile(root() / "SHOW_A" / "old.xml", "old content");
  // The inode number, compared after the refused commit, tells whether SHOW_A is still the same
  // folder and not another one under the same name.
  struct stat before {};
  ASSERT_EQ(::stat((root() / "SHOW_A").c_str(), &before), 0);
  ASSERT_EQ(nottle({"stage", r, kStage}).status, exited(0));
  writeFile(staging() / "new.xml", "new");

  const Outcome run = nottle({"commit", r, kStage, "SHOW_A"});
  EXPECT_EQ(run.status, exited(17));
  EXPECT_EQ(run.out,
            "TXN_EVENT PRE_COMMIT\nTXN_EVENT RENAME_ISSUED\n"
            "TXN_RESULT operation=rename result=ERROR errno=17\n");
  struct stat after {};
  ASSERT_EQ(::stat((root() / "SHOW_A").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fileText(root() / "SHOW_A" / "old.xml"), "old content");
  EXPECT_FALSE(fs::exists(root() / "SHOW_A" / "new.xml"));
  // The refused commit must also leave the staging folder complete, so that it can be committed
  // under another name or cleaned up. The next commit below uses it again.
  EXPECT_EQ(fileText(staging() / "new.xml"), "new");

  // An existing plain file under the final name is left alone too.
  writeFile(root() / "SHOW_B", "a file");
  // A plain rename of a folder onto a file would fail with ENOTDIR, 20. Status 17 shows that the
  // no-replace flag decided.
  EXPECT_EQ(nottle({"commit", r, kStage, "SHOW_B"}).status, exited(17));
  EXPECT_EQ(fileText(root() / "SHOW_B"), "a file");
}

TEST_F(NottleTest, CopyStreamDigestEqualsSha256sumAndVerifyStreamAgrees) {
  // The size is 397537 bytes, three full chunks and a short one, so the last read is a partial
  // one.
  const std::string content = randomBytes(3 * kChunk + 4321, 7);
  writeFile(source() / "reel.mxf", content);
  ASSERT_EQ(nottle({"stage", root().string(), kStage}).status, exited(0));
  const std::string destination = (staging() / "reel.mxf").string();

  // With an interval of 200000 the first chunk (131072) prints nothing and the second (262144)
  // prints a line. The end of the file prints one more, although only 135393 bytes came since. The
  // previous total of 1000 is added to the total alone: 263144, then 398537.
  const Outcome run = nottle({"copy-stream", (source() / "reel.mxf").string(), destination,
                          std::to_string(content.size()), cancelFile(), "7265656c", "1000", "200000"},
                         {"MORVE_COPY_EVENT_PREFIX=NATIVE_APPEND_EVENT"});
  EXPECT_EQ(run.status, exited(0)) << run.out;
  // sha256sum prints the 64 hex digits first, then the file name.
  const std::string digest = commandOutput("sha256sum '" + (source() / "reel.mxf").string() + "'").substr(0, 64);
  const std::string size = std::to_string(content.size());
  EXPECT_EQ(run.out,
            "NATIVE_APPEND_EVENT COPY_PROGRESS path_hex=7265656c copied_file_bytes=262144 total_copied_bytes=263144\n"
            "NATIVE_APPEND_EVENT COPY_PROGRESS path_hex=7265656c copied_file_bytes=" + size +
                " total_copied_bytes=" + std::to_string(content.size() + 1000) + "\n"
            "NATIVE_APPEND_EVENT COPY_FILE path_hex=7265656c size=" + size + " sha256=" + digest +
                " method=COPY_STREAM_SHA256\n");
  EXPECT_EQ(fileText(destination), content);

  const Outcome verified = nottle({"verify-stream", destination, size, cancelFile()});
  EXPECT_EQ(verified.status, exited(0));
  // The same layout as a line of sha256sum: digest, two spaces, path.
  EXPECT_EQ(verified.out, digest + "  " + destination + "\n");

  // An empty file: no progress line, the digest of no bytes; the default prefix.
  writeFile(source() / "empty", "");
  const Outcome empty = nottle({"copy-stream", (source() / "empty").string(), (staging() / "empty").string(), "0",
                            cancelFile(), "", "0", "1"});
  EXPECT_EQ(empty.out,
            "ALPHA_EVENT COPY_FILE path_hex= size=0 "
            "sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 method=COPY_STREAM_SHA256\n");

  // Nothing is overwritten: an existing destination fails with 17.
  const Outcome again = nottle({"copy-stream", (source() / "reel.mxf").string(), destination, size, cancelFile(), "", "0", "1"});
  // The stream steps exit with 74 for a failed copy and put the error number in the line, whereas
  // "copy" exits with the number itself.
  EXPECT_EQ(again.status, exited(74));
  EXPECT_EQ(again.out, "COPY_STREAM_FAILED errno=17 bytes=0\n");
  EXPECT_EQ(fileText(destination), content);

  // Paths with "." or "..", a doubled "/", or a symbolic link are refused.
  fs::create_symlink(source(), folder_ / "link");
  // All three spellings lead to the same readable file of the right size, so only the form of the
  // path can cause the refusal. Joining with "." keeps the dot, because std::filesystem::path does
  // not normalise on its own.
  for (const std::string& path : {(source() / "." / "reel.mxf").string(), source().string() + "//reel.mxf",
                                  (folder_ / "link" / "reel.mxf").string()}) {
    const Outcome refused = nottle({"verify-stream", path, size, cancelFile()});
    EXPECT_EQ(refused.status, exited(74)) << path;
    EXPECT_TRUE(refused.err.starts_with("VERIFY_STREAM_FAILED errno=")) << path;
  }
}

// A cancel at each step: the cancel file, or SIGUSR1 while the step waits
// on its full standard output.
TEST_F(NottleTest, CancelStopsEachStepWhereItMust) {
  const std::string r = root().string();
  const std::string content = randomBytes(4 * kChunk, 11);
  writeFile(source() / "reel.mxf", content);
  ASSERT_EQ(nottle({"stage", r, kStage}).status, exited(0));
  const std::string from = (source() / "reel.mxf").string();
  const std::string size = std::to_string(content.size());

  // The cancel file present before the copy: nothing is created.
  writeFile(cancelFile(), "APPEND_CANCEL_REQUEST operation=x\n");
  Outcome run = nottle({"copy-stream", from, (staging() / "a").string(), size, cancelFile(), "61", "0", "1"},
                   {"MORVE_APPEND_TIMING=1"});
  EXPECT_EQ(run.status, exited(74));
  // The uptime and processor figures differ from run to run, so only the fixed parts of the timing
  // line are compared. 125 is ECANCELED.
  EXPECT_TRUE(run.out.starts_with("NATIVE_APPEND_TIMING span=guest_cancel edge=detected uptime=")) << run.out;
  EXPECT_NE(run.out.find(" rc=125 cpu_self="), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nCOPY_STREAM_FAILED errno=125 bytes=0\n"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(staging() / "a"));
  run = nottle({"verify-stream", from, size, cancelFile()});
  EXPECT_EQ(run.status, exited(74));
  EXPECT_EQ(run.err, "VERIFY_STREAM_FAILED errno=125 bytes=0\n");
  // Left in place, it would stop the next copy before its first byte.
  fs::remove(cancelFile());

  // The cancel file made while the copy waits after its first chunk: the
  // copy stops there, its partial file stays; the timing line comes once.
  {
    // The pipe is full from the start and an interval of 1 asks for a progress line after the
    // first chunk. That line blocks, so exactly 131072 bytes are written when the cancel arrives.
    Started copy({"copy-stream", from, (staging() / "b").string(), size, cancelFile(), "62", "0", "1"}, 4096,
                 {"MORVE_APPEND_TIMING=1"});
    ASSERT_TRUE(copy.blockedInWrite());
    writeFile(cancelFile(), "x");
    run = copy.finish();
    fs::remove(cancelFile());
  }
  EXPECT_EQ(run.status, exited(74));
  EXPECT_NE(run.out.find("COPY_STREAM_FAILED errno=125 bytes=131072\n"), std::string::npos) << run.out;
  // Asserted first because the next check compares the first and last position, which would also
  // be equal if the line were absent.
  ASSERT_NE(run.out.find("NATIVE_APPEND_TIMING span=guest_cancel"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("NATIVE_APPEND_TIMING"), run.out.rfind("NATIVE_APPEND_TIMING")) << run.out;
  EXPECT_EQ(fs::file_size(staging() / "b"), kChunk);

  // SIGUSR1 the same way.
  {
    Started copy({"copy-stream", from, (staging() / "c").string(), size, cancelFile(), "63", "0", "1"}, 4096);
    ASSERT_TRUE(copy.blockedInWrite());
    copy.signal(SIGUSR1);
    run = copy.finish();
  }
  EXPECT_EQ(run.status, exited(74));
  EXPECT_TRUE(run.out.ends_with("COPY_STREAM_FAILED errno=125 bytes=131072\n")) << run.out;

  // "copy": SIGUSR1 after the file was created, before its first read.
  {
    Started copy({"copy", r, kStage, source().string(), "reel.mxf"}, 4096);
    // WRITE_START is the first thing "copy" prints, after it creates the file and before it looks
    // for a cancel in its loop. Blocking there gives an empty destination and no read.
    ASSERT_TRUE(copy.blockedInWrite());
    copy.signal(SIGUSR1);
    run = copy.finish();
  }
  EXPECT_EQ(run.status, exited(125));
  EXPECT_EQ(run.out, "TXN_EVENT WRITE_START\nTXN_RESULT operation=copy result=ERROR errno=125\n");
  EXPECT_EQ(fs::file_size(staging() / "reel.mxf"), 0u);
  ASSERT_EQ(nottle({"remove-file", r, kStage, "reel.mxf"}).status, exited(0));

  // "commit": SIGUSR1 before the rename leaves everything in place...
  {
    Started commit({"commit", r, kStage, "SHOW_A"}, 4096);
    // The blocked line is PRE_COMMIT. commit looks at the cancel flag right after it, so the
    // signal is still in time.
    ASSERT_TRUE(commit.blockedInWrite());
    commit.signal(SIGUSR1);
    run = commit.finish();
  }
  EXPECT_EQ(run.status, exited(125));
  EXPECT_EQ(run.out,
            "TXN_EVENT PRE_COMMIT\nTXN_EVENT NOT_COMMITTED_CANCELLED\n"
            "TXN_RESULT operation=cancel_pre_commit result=ERROR errno=125\n");
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(root() / "SHOW_A"));

  // ...and after it the commit completes and only says so.
  {
    const std::string preCommit = "TXN_EVENT PRE_COMMIT\n";
    // PRE_COMMIT with its newline has 21 bytes, so 4075 bytes of filler leave room for exactly
    // that line. The next one, RENAME_ISSUED, blocks, and by then commit has passed its only check
    // that can stop it.
    Started commit({"commit", r, kStage, "SHOW_A"}, 4096 - preCommit.size());
    ASSERT_TRUE(commit.blockedInWrite());
    commit.signal(SIGUSR1);
    run = commit.finish();
  }
  EXPECT_EQ(run.status, exited(0));
  EXPECT_EQ(run.out,
            "TXN_EVENT PRE_COMMIT\nTXN_EVENT RENAME_ISSUED\nTXN_EVENT RENAME_VISIBLE\n"
            "TXN_EVENT PARENT_FSYNC_PENDING\nTXN_EVENT COMMIT_DURABLE\n"
            "TXN_EVENT COMMIT_WINDOW_CANCEL_OBSERVED_NO_ROLLBACK\n");
  // The partial file of the cancelled copy is published with the rest: commit does not look at
  // what the stage holds.
  EXPECT_TRUE(fs::exists(root() / "SHOW_A" / "b"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(NottleTest, ASourceThatChangesWhileCopiedIsRefused) {
  ASSERT_EQ(nottle({"stage", root().string(), kStage}).status, exited(0));
  const std::string content = randomBytes(3 * kChunk, 13);
  const std::string size = std::to_string(content.size());
  // A plain function pointer, so the lambdas cannot capture anything. The expected text is only
  // the end of the output, because progress lines come before it.
  struct Change {
    const char* name;
    std::string expected;
    void (*change)(const fs::path&);
  };
  // Each change happens after the first chunk of 131072 was copied. The rewrite hits a byte
  // already read, so all 393216 bytes are copied and only the file's status gives it away. The
  // shrunk file has 2 * 131072 - 10 = 262134 bytes, and the copy meets its end early.
  const std::vector<Change> changes = {
      // Rewritten in place, same size: the second examination differs.
      {"rewritten", "COPY_STREAM_FAILED errno=5 bytes=393216\n",
       [](const fs::path& file) {
         std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
         stream.seekp(0);
         stream << "X";
       }},
      // Grown: a read passes the expected size.
      {"grown", "COPY_STREAM_FAILED errno=5 bytes=393216\n",
       [](const fs::path& file) { std::ofstream(file, std::ios::app | std::ios::binary) << "more"; }},
      // Shrunk: the count at the end differs.
      {"shrunk", "COPY_STREAM_FAILED errno=5 bytes=262134\n",
       [](const fs::path& file) { fs::resize_file(file, 2 * kChunk - 10); }},
  };
  for (const Change& change : changes) {
    const fs::path file = source() / change.name;
    writeFile(file, content);
    Outcome run;
    {
      Started copy({"copy-stream", file.string(), (staging() / change.name).string(), size, cancelFile(), "", "0",
                    "1"},
                   4096);
      // The change must wait for this point; made earlier, it could hit the check of the size
      // before the copy and give another error.
      ASSERT_TRUE(copy.blockedInWrite()) << change.name;
      change.change(file);
      run = copy.finish();
    }
    EXPECT_EQ(run.status, exited(74)) << change.name;
    EXPECT_TRUE(run.out.ends_with(change.expected)) << change.name << ": " << run.out;
  }

  // A size that differs before the copy: refused before anything is made.
  writeFile(source() / "short", "abc");
  // The file has 3 bytes and the call says 4.
  const Outcome run = nottle({"copy-stream", (source() / "short").string(), (staging() / "short").string(), "4",
                          cancelFile(), "", "0", "1"});
  EXPECT_EQ(run.out, "COPY_STREAM_FAILED errno=22 bytes=0\n");
  EXPECT_FALSE(fs::exists(staging() / "short"));
}

}  // namespace
}  // namespace morve
