// Real MORVs over the installed product: its daemon started as root from a
// temporary system root, image files presented as USB sticks, a generated
// SMPTE DCP, and Marnock run as an ordinary user in a login session, driving
// one runtime client per target through Lunket. Every target that passes is
// proven on the host with e2fsck and a byte-for-byte read-back; a target
// pulled out mid-run fails alone with its class, every hold on the targets
// is released and the daemon keeps serving (it answers the application's
// observation of its slots and runs the user's next batch).
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "e2e/morv_road.h"
#include "platform/canonical_json.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_limit.h"
#include "platform/unique_fd.h"

namespace morve::e2e {
namespace {

constexpr std::uint64_t kTargetBytes = 2ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 6ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

// The MiB Marnock says are on a drive whose copy was cut short ("the drive
// holds an unfinished copy of the DCP (at least X MiB of ...").
std::optional<double> mebibytesSaidOnTheDrive(const MarnockRun& run) {
  const std::string words = "the drive holds an unfinished copy of the DCP (at least ";
  for (const MarnockLine& line : run.lines) {
    const std::size_t at = line.text.find(words);
    if (at != std::string::npos) return std::stod(line.text.substr(at + words.size()));
  }
  return std::nullopt;
}

// Whether `line` is target 1's copy progress past `mebibytes` ("MORV target
// 1 (sdb): copied 20% (105.6 of 528.0 MiB ...").
bool copiedPast(const MarnockLine& line, double mebibytes) {
  const std::string start = "MORV target 1 (sdb): copied ";
  const std::size_t open = line.text.find("% (");
  if (!line.text.starts_with(start) || open == std::string::npos) return false;
  return std::stod(line.text.substr(open + 3)) >= mebibytes;
}

// The bytes of the DCP's files at `source`.
std::uint64_t payloadBytes(const fs::path& source) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// Marnock's status for a batch the user cancelled.
constexpr int kCancelledStatus = 2;

constexpr std::size_t kBlockBytes = 4096;
// The piece the guest's writer copies at a time.
constexpr std::uint64_t kPieceBytes = 8ULL << 20;

std::uint64_t blockKey(std::string_view block) { return std::hash<std::string_view>{}(block); }

// Every 4 KiB block of the DCP's files at `source` (the generated tracks'
// blocks are all unlike), the empty block left out.
std::unordered_set<std::uint64_t> payloadBlocks(const fs::path& source) {
  std::unordered_set<std::uint64_t> keys;
  const std::string empty(kBlockBytes, '\0');
  std::string block(kBlockBytes, '\0');
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    while (file.read(block.data(), static_cast<std::streamsize>(kBlockBytes)) || file.gcount() > 0) {
      const std::string_view read(block.data(), static_cast<std::size_t>(file.gcount()));
      // A file's last part lies on the drive padded with zeros.
      std::string padded(read);
      padded.resize(kBlockBytes, '\0');
      if (padded != empty) keys.insert(blockKey(padded));
    }
  }
  return keys;
}

// The bytes of the DCP on the drive's image, counted from the drive itself:
// its blocks that hold one of the DCP's (only its written stretches read).
std::uint64_t payloadBytesOnImage(const fs::path& image, const std::unordered_set<std::uint64_t>& blocks) {
  const UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + image.string());
  std::string block(kBlockBytes, '\0');
  std::uint64_t found = 0;
  off_t at = 0;
  while ((at = ::lseek(fd.get(), at, SEEK_DATA)) >= 0) {
    const off_t hole = ::lseek(fd.get(), at, SEEK_HOLE);
    for (off_t offset = at / kBlockBytes * kBlockBytes; offset < hole; offset += kBlockBytes) {
      if (::pread(fd.get(), block.data(), kBlockBytes, offset) != static_cast<ssize_t>(kBlockBytes)) break;
      if (blocks.contains(blockKey(block))) found += kBlockBytes;
    }
    at = hole;
  }
  return found;
}

// Whether every thread of `process` is stopped.
bool stopped(pid_t process) {
  std::error_code error;
  bool any = false;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(process) / "task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name = text.rfind(')');
    if (name == std::string::npos || name + 2 >= text.size()) return false;
    if (text[name + 2] != 'T' && text[name + 2] != 't') return false;
    any = true;
  }
  return any;
}

// No request of the loop device `device` ("/dev/loop3") is under way.
bool loopIdle(const std::string& device) {
  std::ifstream inflight(fs::path("/sys/block") / fs::path(device).filename() / "inflight");
  std::uint64_t reads = 1;
  std::uint64_t writes = 1;
  return static_cast<bool>(inflight >> reads >> writes) && reads == 0 && writes == 0;
}

// Holds a MORV's writing machine still while the user interrupts Marnock,
// so that what the drive held at the interrupt is counted however fast this
// machine copies: on the copy's progress line past `after` MiB the machine
// is frozen, the drive's requests under way are let finish, the DCP's bytes
// on it are counted and Marnock is interrupted; the machine goes on once
// Marnock says the broker took the cancel ("cancelling": its token is then
// in place, and the guest looks for it before its next piece).
class CancelMidCopy {
 public:
  CancelMidCopy(const ImageSticks& sticks, const fs::path& source, double after)
      : sticks_(sticks), blocks_(payloadBlocks(source)), after_(after) {}
  ~CancelMidCopy() { resume(); }
  CancelMidCopy(const CancelMidCopy&) = delete;
  CancelMidCopy& operator=(const CancelMidCopy&) = delete;

  void operator()(const MarnockLine& line) {
    // A copy already at its end has nothing left to cut short.
    if (!interrupted_ && copiedPast(line, after_) && line.text.find(" copied 100% (") == std::string::npos) {
      return hold(line);
    }
    if (interrupted_ && line.text == "MORV target 1 (sdb): cancelling") resume();
  }

  bool interrupted() const { return interrupted_; }
  double struckAt() const { return struckAt_; }
  std::uint64_t bytesAtTheInterrupt() const { return bytesAtTheInterrupt_; }
  std::uint64_t bytesNow() const { return payloadBytesOnImage(sticks_.image(0), blocks_); }

 private:
  void hold(const MarnockLine& line) {
    const auto limit = std::chrono::steady_clock::now() + morve::testing::withinTestLimit(std::chrono::seconds(600));
    const auto waitFor = [&](const std::function<bool()>& done) {
      while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    };
    for (const pid_t machine : descendantsOf(line.program, "qemu-system")) {
      if (::kill(machine, SIGSTOP) == 0) frozen_.push_back(machine);
    }
    if (frozen_.empty()) return;
    if (!waitFor([&] { return std::all_of(frozen_.begin(), frozen_.end(), stopped); }) ||
        !waitFor([&] { return loopIdle(sticks_.loopDevice(0)); })) {
      resume();
      return;
    }
    bytesAtTheInterrupt_ = bytesNow();
    struckAt_ = line.seconds;
    interrupted_ = ::killpg(line.program, SIGINT) == 0;
    if (!interrupted_) resume();
  }

  void resume() {
    for (const pid_t machine : frozen_) ::kill(machine, SIGCONT);
    frozen_.clear();
  }

  const ImageSticks& sticks_;
  std::unordered_set<std::uint64_t> blocks_;
  double after_;
  bool interrupted_ = false;
  double struckAt_ = 0;
  std::uint64_t bytesAtTheInterrupt_ = 0;
  std::vector<pid_t> frozen_;
};

// The longest stretch between two of Marnock's lines from `from` seconds on.
double longestGapFrom(const MarnockRun& run, double from) {
  double longest = 0;
  double last = from;
  for (const MarnockLine& line : run.lines) {
    if (line.seconds < from) continue;
    longest = std::max(longest, line.seconds - last);
    last = line.seconds;
  }
  return longest;
}

class MorvEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
    root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
    daemon_ = std::make_unique<RunningDaemon>(*root_);
    source_ = generateDcp(root_->sharedFolder("source") / "MORVE_E2E_SMPTE", "Morve end-to-end", kPictureBytes,
                          kSoundBytes);
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cout << "daemon log:\n" << daemon_->log();
  }

  MarnockRun run(const ImageSticks& sticks, const std::string& mode, const std::string& work,
                 const std::function<void(const MarnockLine&)>& onLine = {}) {
    MarnockJob job{.source = source_, .targets = sticks.names(), .mode = mode, .work = root_->userFolder(work)};
    MarnockRun result = runMarnock(*root_, job, onLine);
    if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output();
    if (result.status != 0) std::cout << result.clientLogs;
    return result;
  }

  // The report line of target `n` (from 1).
  static std::string reportLine(const MarnockRun& run, std::size_t n) {
    const std::string start = "  target " + std::to_string(n) + " (";
    for (const MarnockLine& line : run.lines) {
      if (line.text.starts_with(start)) return line.text;
    }
    return {};
  }

  void expectWritten(const ImageSticks& sticks, const MarnockRun& result, std::size_t index) {
    const std::string line = reportLine(result, index + 1);
    EXPECT_NE(line.find(": success"), std::string::npos) << line << "\n" << result.output();
    EXPECT_NE(line.find("verified"), std::string::npos) << line;
    const std::uint64_t payload = payloadBytes(source_);
    EXPECT_NE(line.find(", " + std::to_string(payload) + " bytes ("), std::string::npos) << "the whole payload: " << line;
    EXPECT_EQ(line.find("not verified"), std::string::npos) << line;
    EXPECT_EQ(checkTarget(sticks.image(index), source_), "") << "target " << index + 1;
  }

  // The drive's return takes about a minute: from its first line to the
  // target's end, a line comes at least every ten seconds, and the wait
  // counts up in the product's own words. A second is left for this
  // process to read each line.
  static void expectNoSilentReturn(const MarnockRun& run) {
    const auto begins = std::find_if(run.lines.begin(), run.lines.end(), [](const MarnockLine& line) {
      return line.text.find("giving the drive back to this computer (this takes about a minute)") != std::string::npos;
    });
    ASSERT_NE(begins, run.lines.end()) << run.output();
    const auto ends = std::find_if(begins, run.lines.end(),
                                   [](const MarnockLine& line) { return line.text.find(": finished (") != std::string::npos; });
    ASSERT_NE(ends, run.lines.end()) << run.output();
    double longest = 0;
    for (auto line = begins; line != ends; ++line) longest = std::max(longest, std::next(line)->seconds - line->seconds);
    EXPECT_LE(longest, 11.0) << "a silent stretch of the drive's return\n" << run.output();
    const bool counted = std::any_of(begins, ends, [](const MarnockLine& line) {
      return line.text.find("giving the drive back to this computer (about a minute; ") != std::string::npos &&
             line.text.find(" s so far, at most 180 s)") != std::string::npos;
    });
    EXPECT_TRUE(counted || ends->seconds - begins->seconds < 10) << run.output();
    std::printf("MORV drive return: %.1f s, longest gap between lines %.1f s\n", ends->seconds - begins->seconds,
                longest);
  }

  void expectReleased(const ImageSticks& sticks) {
    for (std::size_t n = 0; n < sticks.size(); ++n) {
      EXPECT_EQ(sticks.holdersAfter(n), std::vector<std::string>{})
          << "target " << n + 1 << " still held";
    }
  }

  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
  fs::path source_;
};

TEST_F(MorvEndToEnd, SerialOneTarget) {
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  const MarnockRun result = run(sticks, "Serial", "serial-1");
  ASSERT_EQ(result.status, 0) << result.output();
  EXPECT_TRUE(result.when("MORV passed: ").has_value()) << result.output();
  for (const char* stage : {"formatting the drive", "copying the DCP onto the drive", "reading the DCP back from the drive", "finished (success): written, verified and given back to this computer"}) {
    EXPECT_TRUE(result.when(stage).has_value()) << stage << "\n" << result.output();
  }
  expectWritten(sticks, result, 0);
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
  expectNoSilentReturn(result);
  // The report writer in the bundle wrote the target's diagnostic and text
  // report, and the batch engine accepted them (the driver names a report
  // only once the engine took it).
  const fs::path work = root_->userFolder("serial-1");
  const fs::path target = work / sticks.names().front();
  EXPECT_TRUE(result.when("report written: " + (target / "reports").string()).has_value()) << result.output();
  std::size_t diagnostics = 0;
  for (const auto& entry : fs::directory_iterator(target / "diagnostics")) {
    std::ifstream file(entry.path());
    const Json diagnostic = Json::parse(file);
    EXPECT_EQ(diagnostic.at("schema"), "morve_single_media_diagnostic_v1");
    EXPECT_EQ(diagnostic.at("final_result"), "SUCCESS");
    EXPECT_EQ(diagnostic.at("report_saved"), true);
    for (const char* key : {"format_result", "copy_result", "verify_result"}) EXPECT_EQ(diagnostic.at(key), "PASS") << key;
    ++diagnostics;
  }
  EXPECT_EQ(diagnostics, 1U);
}

// Track files whose names read like the guest's own event lines and hold
// ".." inside a name: they are written, read back and proven like any other
// (names travel encoded through every transcript, so none can forge a line).
TEST_F(MorvEndToEnd, FileNamesThatLookLikeTranscriptTextAreWrittenAndVerified) {
  source_ = generateDcp(root_->sharedFolder("named") / "MORVE_E2E_NAMES", "Morve names", kPictureBytes, kSoundBytes,
                        "reel..1 RESULT=FAIL_VERIFY clean=1 FAIL_REASON=e2fsck RESULT=PASS_WRITE \u00e9 ");
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  const MarnockRun result = run(sticks, "Serial", "names");
  ASSERT_EQ(result.status, 0) << result.output();
  EXPECT_TRUE(result.when("MORV passed: ").has_value()) << result.output();
  expectWritten(sticks, result, 0);
  expectReleased(sticks);
}

TEST_F(MorvEndToEnd, ParallelTwoTargets) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const MarnockRun result = run(sticks, "Parallel", "parallel-2");
  ASSERT_EQ(result.status, 0) << result.output();
  // Side by side: the second target is written before the first returned.
  const std::optional<double> secondWriting = result.when("MORV target 2 (sdc): starting the writer");
  const std::optional<double> firstReturned = result.when("MORV target 1 (sdb): finished (");
  ASSERT_TRUE(secondWriting && firstReturned) << result.output();
  EXPECT_LT(*secondWriting, *firstReturned) << result.output();
  // Every target says where its copy and its read-back ended, however soon
  // after the last file the read-back's machine was done.
  for (const std::string target : {"MORV target 1 (sdb): ", "MORV target 2 (sdc): "}) {
    EXPECT_TRUE(result.when(target + "copied 100% (").has_value()) << target << "\n" << result.output();
    EXPECT_TRUE(result.when(target + "read back 100% (").has_value()) << target << "\n" << result.output();
  }
  for (std::size_t n = 0; n < 2; ++n) expectWritten(sticks, result, n);
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

TEST_F(MorvEndToEnd, ParallelFourWithOneTargetPulledMidRun) {
  ImageSticks sticks(*root_, 4, kTargetBytes);
  constexpr std::size_t kPulled = 2;
  std::atomic<bool> pulled = false;
  const MarnockRun result = run(sticks, "Parallel", "parallel-4", [&](const MarnockLine& line) {
    // Out it goes while its writer works on it (after every target was
    // captured and the batch began).
    if (!pulled && (line.text == "MORV target 3 (sdd): formatting the drive" ||
                    line.text == "MORV target 3 (sdd): copying the DCP onto the drive")) {
      sticks.pull(kPulled);
      pulled = true;
    }
  });
  ASSERT_TRUE(pulled) << "the third target never began writing:\n" << result.output();
  EXPECT_EQ(result.status, 1) << "one target failed:\n" << result.output();
  EXPECT_TRUE(result.when("MORV FAILED: ").has_value()) << result.output();
  const std::string failed = reportLine(result, kPulled + 1);
  EXPECT_NE(failed.find(": failed ["), std::string::npos) << "the pulled target fails with its class: " << failed;
  EXPECT_NE(failed.find("not verified"), std::string::npos) << failed;
  // A drive that went is never said to have been given back.
  EXPECT_FALSE(result.when("MORV target 3 (sdd): finished (failed); the drive was given back").has_value())
      << result.output();
  EXPECT_TRUE(result.when("MORV target 3 (sdd): finished (failed); the drive was not given back to this computer: it "
                          "is no longer seen on it")
                  .has_value())
      << result.output();
  for (std::size_t n = 0; n < 4; ++n) {
    if (n != kPulled) expectWritten(sticks, result, n);
  }
  expectReleased(sticks);

  // The daemon keeps serving: it answers the application's observation of
  // its four slots, and the user's next batch runs.
  ASSERT_TRUE(daemon_->running()) << daemon_->log();
  const ClientRun observed = runRuntimeClient(*root_, {"--observe-operation-service"});
  EXPECT_EQ(observed.status, 0) << observed.output;
  EXPECT_NE(observed.output.find("\"slots\":4"), std::string::npos) << observed.output;
  const ImageSticks again(*root_, 1, kTargetBytes);
  const MarnockRun next = run(again, "Serial", "after-the-pull");
  EXPECT_EQ(next.status, 0) << next.output();
  expectWritten(again, next, 0);
}

// The user interrupts Marnock while both targets of a "Parallel" batch are
// written, as a terminal's Ctrl-C does (the interrupt goes to Marnock's
// whole process group): every target is cancelled through its runtime
// client, each ends in the broker's cancel terminal with its report
// written, nothing holds a stick afterwards, and the daemon serves on.
TEST_F(MorvEndToEnd, AnInterruptedParallelBatchCancelsEveryTarget) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  std::atomic<bool> interrupted = false;
  std::atomic<int> copying = 0;
  std::atomic<double> struckAt = 0;
  const MarnockRun result = run(sticks, "Parallel", "interrupted", [&](const MarnockLine& line) {
    if (line.text.ends_with("): copying the DCP onto the drive")) ++copying;
    if (!interrupted && copying == 2) {
      struckAt = line.seconds;
      ::killpg(line.program, SIGINT);
      interrupted = true;
    }
  });
  ASSERT_TRUE(interrupted) << "the targets never both began copying:\n" << result.output();
  ASSERT_FALSE(result.lines.empty());
  std::cout << "from the interrupt to Marnock's end: " << result.lines.back().seconds - struckAt << " s\n";
  EXPECT_EQ(result.status, kCancelledStatus) << result.output();
  EXPECT_TRUE(result.when("MORV batch: interrupted; cancelling the batch").has_value()) << result.output();
  // The batch engine took every stage, callback and report of the cancel.
  EXPECT_FALSE(result.when("refused").has_value()) << result.output();
  for (std::size_t n = 1; n <= 2; ++n) {
    EXPECT_NE(reportLine(result, n).find(": cancelled"), std::string::npos) << result.output();
    EXPECT_FALSE(result.when("report not written").has_value()) << result.output();
    // The report writer outlived the interrupt: each target's record ends
    // cancelled, in the folder named by the target.
    const fs::path diagnostics = root_->userFolder("interrupted") / sticks.names()[n - 1] / "diagnostics";
    std::size_t records = 0;
    for (const auto& entry : fs::directory_iterator(diagnostics)) {
      std::ifstream file(entry.path());
      EXPECT_EQ(Json::parse(file).at("final_result"), "CANCELLED") << entry.path();
      ++records;
    }
    EXPECT_EQ(records, 1U) << diagnostics;
  }
  std::size_t cancelled = 0;
  const std::string terminal = "v2_first_physical_alpha_durable_terminal=CANCELLED";
  for (std::size_t at = result.clientLogs.find(terminal); at != std::string::npos;
       at = result.clientLogs.find(terminal, at + 1)) {
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 2u) << "each client read its cancel terminal:\n" << result.clientLogs;
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

// A cancel while the copy is under way stops it there, not at the end of
// the file it is copying: the DCP's picture track is large enough that the
// copy still has most of it to write when the sound track's file is done
// and the picture's is under way, and Marnock is interrupted then. The
// target ends cancelled with less than the payload on it, what it says is
// on the drive there byte for byte, its text report kept and saying so
// (the copy cancelled), and every hold released. The time from the
// interrupt to the end is printed (no bound is set on it).
TEST_F(MorvEndToEnd, ACancelDuringTheCopyStopsItAndKeepsTheReport) {
  constexpr std::uint64_t kLargePicture = 512ULL << 20;
  constexpr std::uint64_t kSmallSound = 16ULL << 20;
  source_ = generateDcp(root_->sharedFolder("large") / "MORVE_E2E_LARGE", "Morve cancel", kLargePicture, kSmallSound);
  const std::uint64_t payload = payloadBytes(source_);
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  std::atomic<bool> interrupted = false;
  std::atomic<double> struckAt = 0;
  const MarnockRun result = run(sticks, "Serial", "cancel-copy", [&](const MarnockLine& line) {
    // A progress line of the copy once the sound's file is written and the
    // picture's is under way (the writer takes a file's pieces in runs of
    // 64 MiB): most of the picture is still to come.
    if (!interrupted && copiedPast(line, 96)) {
      struckAt = line.seconds;
      ::killpg(line.program, SIGINT);
      interrupted = true;
    }
  });
  ASSERT_TRUE(interrupted) << "the copy never showed progress:\n" << result.output();
  ASSERT_FALSE(result.lines.empty());
  std::cout << "from the interrupt to Marnock's end: " << result.lines.back().seconds - struckAt << " s\n";
  EXPECT_EQ(result.status, kCancelledStatus) << result.output();
  EXPECT_NE(reportLine(result, 1).find(": cancelled"), std::string::npos) << result.output();
  EXPECT_FALSE(result.when("MORV target 1 (sdb): reading the DCP back from the drive").has_value())
      << "the cancelled copy went on to the read-back:\n" << result.output();
  EXPECT_TRUE(result.when("finished (cancelled); the drive was given back to this computer").has_value())
      << result.output();
  EXPECT_TRUE(result.when("the drive holds an unfinished copy of the DCP").has_value()) << result.output();
  EXPECT_TRUE(result.when("MORV target 1 (sdb): text report written: ").has_value()) << result.output();

  // The writer stopped within the picture: less than the payload is on the
  // drive, whose file system it left clean to mount.
  const std::optional<std::uint64_t> written = bytesOnTarget(sticks.image(0));
  ASSERT_TRUE(written.has_value()) << "the cancelled target's file system does not mount";
  std::cout << "written before the copy stopped: " << *written << " of " << payload << " bytes\n";
  EXPECT_LT(*written, payload) << "the copy ran on to its end after the cancel";
  // What Marnock says is on the drive is there, byte for byte, and it is
  // the picture's bytes too, not only the finished sound file's.
  const std::optional<double> said = mebibytesSaidOnTheDrive(result);
  const std::optional<std::uint64_t> identical = identicalBytesOnTarget(sticks.image(0), source_);
  ASSERT_TRUE(said.has_value()) << result.output();
  ASSERT_TRUE(identical.has_value());
  std::cout << "said to be on the drive: " << *said << " MiB; identical on the drive: "
            << static_cast<double>(*identical) / (1 << 20) << " MiB\n";
  EXPECT_LE(*said, static_cast<double>(*identical) / (1 << 20) + 0.05) << result.output();
  EXPECT_GT(*said, static_cast<double>(kSmallSound) / (1 << 20)) << "the picture's copied bytes count:\n" << result.output();

  // The text report is kept and says what the drive holds.
  const fs::path target = root_->userFolder("cancel-copy") / sticks.names().front();
  std::size_t reports = 0;
  for (const auto& entry : fs::directory_iterator(target / "reports")) {
    if (!entry.path().string().ends_with("_MORV_Report.txt")) continue;
    std::ifstream file(entry.path());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Result\tCancelled"), std::string::npos) << text;
    EXPECT_NE(text.find("Copy result\tCancelled"), std::string::npos) << text;
    EXPECT_NE(text.find("Drive holds\tAn unfinished copy of the DCP; it must be written again"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Serial or Parallel\tSerial"), std::string::npos) << text;
    EXPECT_NE(text.find("Volume label\tMORVE_E2E"), std::string::npos) << text;
    ++reports;
  }
  EXPECT_EQ(reports, 1U) << target;
  for (const auto& entry : fs::directory_iterator(target / "diagnostics")) {
    std::ifstream file(entry.path());
    const Json diagnostic = Json::parse(file);
    EXPECT_EQ(diagnostic.at("final_result"), "CANCELLED") << entry.path();
    EXPECT_EQ(diagnostic.at("drive_holds"), "reportHoldsUnfinished") << entry.path();
  }
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

// Ctrl-C on Marnock while it copies: the copy stops within one piece of the
// interrupt, counted from the drive (the DCP's bytes on it when Marnock was
// interrupted, the writing machine held still, against those on it at the
// end); no wait from the interrupt to the end is silent for more than ten
// seconds; and Marnock ends with the status of a cancel and says so.
TEST_F(MorvEndToEnd, ACancelFromTheCommandLineStopsWithinOnePieceAndSaysEveryWait) {
  constexpr std::uint64_t kPicture = 160ULL << 20;
  constexpr std::uint64_t kSound = 8ULL << 20;
  source_ = generateDcp(root_->sharedFolder("cancel") / "MORVE_E2E_CANCEL", "Morve cancel", kPicture, kSound);
  const std::uint64_t payload = payloadBytes(source_);
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  CancelMidCopy cancel(sticks, source_, 24);
  const MarnockRun result = run(sticks, "Serial", "cancel-piece", [&](const MarnockLine& line) { cancel(line); });
  ASSERT_TRUE(cancel.interrupted()) << "the copy never showed progress:\n" << result.output();
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.status, kCancelledStatus) << result.output();
  EXPECT_NE(reportLine(result, 1).find(": cancelled"), std::string::npos) << result.output();
  EXPECT_TRUE(result.when("MORV CANCELLED: 1 of 1 drive was not written to the end").has_value()) << result.output();
  EXPECT_FALSE(result.when("MORV FAILED").has_value()) << result.output();

  const std::uint64_t atTheInterrupt = cancel.bytesAtTheInterrupt();
  const std::uint64_t atTheEnd = cancel.bytesNow();
  std::printf("MORV cancel: %.1f MiB of the DCP on the drive at the interrupt, %.1f MiB at the end (%.1f MiB of "
              "%.1f MiB); %.1f s from the interrupt to the end, longest gap between lines %.1f s\n",
              static_cast<double>(atTheInterrupt) / (1 << 20), static_cast<double>(atTheEnd) / (1 << 20),
              static_cast<double>(atTheEnd - std::min(atTheEnd, atTheInterrupt)) / (1 << 20),
              static_cast<double>(payload) / (1 << 20), result.lines.back().seconds - cancel.struckAt(),
              longestGapFrom(result, cancel.struckAt()));
  EXPECT_GT(atTheInterrupt, 0u) << "the copy had begun";
  EXPECT_GE(atTheEnd, atTheInterrupt);
  EXPECT_LE(atTheEnd, atTheInterrupt + kPieceBytes) << "the copy ran on past one piece after the interrupt\n"
                                                    << result.output();
  EXPECT_LT(atTheEnd, payload);
  EXPECT_LE(longestGapFrom(result, cancel.struckAt()), 10.0) << "a silent wait after the interrupt\n"
                                                             << result.output();
  EXPECT_TRUE(result.when("MORV target 1 (sdb): still cancelling: ").has_value()) << result.output();
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

// The drive is pulled once its copy is under way inside the picture (a
// progress line past the sound's file and the picture's first run): the
// target fails, and what Marnock says is on the
// drive is there byte for byte, the picture's bytes counted.
TEST_F(MorvEndToEnd, ADrivePulledInsideALargeFileSaysWhatIsOnIt) {
  constexpr std::uint64_t kLargePicture = 512ULL << 20;
  constexpr std::uint64_t kSmallSound = 16ULL << 20;
  source_ = generateDcp(root_->sharedFolder("large") / "MORVE_E2E_LARGE", "Morve pull", kLargePicture, kSmallSound);
  ImageSticks sticks(*root_, 1, kTargetBytes);
  std::atomic<bool> pulled = false;
  const MarnockRun result = run(sticks, "Serial", "pull-copy", [&](const MarnockLine& line) {
    if (!pulled && copiedPast(line, 96)) {
      sticks.pull(0);
      pulled = true;
    }
  });
  ASSERT_TRUE(pulled) << "the copy never showed progress:\n" << result.output();
  EXPECT_EQ(result.status, 1) << result.output();
  EXPECT_NE(reportLine(result, 1).find(": failed ["), std::string::npos) << result.output();
  const std::optional<double> said = mebibytesSaidOnTheDrive(result);
  const std::optional<std::uint64_t> identical = identicalBytesOnTarget(sticks.image(0), source_);
  ASSERT_TRUE(said.has_value()) << result.output();
  ASSERT_TRUE(identical.has_value()) << "the pulled target's file system does not mount";
  std::cout << "said to be on the drive: " << *said << " MiB; identical on the drive: "
            << static_cast<double>(*identical) / (1 << 20) << " MiB\n";
  EXPECT_LE(*said, static_cast<double>(*identical) / (1 << 20) + 0.05) << result.output();
  EXPECT_GT(*said, static_cast<double>(kSmallSound) / (1 << 20)) << "the picture's copied bytes count:\n" << result.output();
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

// One byte of the source changes while Marnock's MORV copies it: the
// target fails under the true cause, in words naming the drive and its
// operation, in Marnock's machine form and in the report writer's record
// and text report, whose read-back passed; the drive is given back.
TEST_F(MorvEndToEnd, ASourceChangedWhileItIsReadIsToldWithTheDriveAndItsOperation) {
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  const std::string drive = sticks.names().front();
  const fs::path changed = largestFile(source_);
  std::atomic<bool> done = false;
  const MarnockRun result = run(sticks, "Serial", "source-changed", [&](const MarnockLine& line) {
    if (!done && line.text.starts_with("MORV target 1 (") &&
        line.text.find("copying the DCP onto the drive") != std::string::npos) {
      changeOneByte(changed);
      done = true;
    }
  });
  ASSERT_TRUE(done) << result.output();
  EXPECT_NE(result.status, 0) << result.output();
  const std::string line = reportLine(result, 1);
  EXPECT_NE(line.find(": failed [SOURCE_DRIFT]: the source changed while it was read: the drive " + drive +
                      " holds a copy of the DCP taken while it changed (operation "),
            std::string::npos)
      << result.output();
  EXPECT_NE(line.find(") and must be written again"), std::string::npos) << line;
  EXPECT_EQ(line.find("CLIENT_FAILURE_AFTER_CAPTURE"), std::string::npos) << line;
  // The operation named is the target's.
  const std::size_t named = line.find("(operation ");
  ASSERT_NE(named, std::string::npos) << line;
  std::string operation = line.substr(named + 11, 36);
  std::transform(operation.begin(), operation.end(), operation.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(result.when("failed: CLIENT_FAILURE_AFTER_CAPTURE (SOURCE_DRIFT: the source changed while it was read")
                  .has_value())
      << result.output();

  const fs::path target = root_->userFolder("source-changed") / drive;
  std::size_t reports = 0;
  for (const auto& entry : fs::directory_iterator(target / "reports")) {
    if (!entry.path().string().ends_with("_MORV_Report.txt")) continue;
    std::ifstream file(entry.path());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Result\tFailed"), std::string::npos) << text;
    EXPECT_NE(text.find("Drive holds\tThe DCP's files changed while they were read"), std::string::npos) << text;
    EXPECT_NE(text.find("Verification result\tPASS"), std::string::npos) << text;
    EXPECT_NE(text.find("Copy result\tPASS"), std::string::npos) << text;
    ++reports;
  }
  EXPECT_EQ(reports, 1U) << target;
  for (const auto& entry : fs::directory_iterator(target / "diagnostics")) {
    std::ifstream file(entry.path());
    const Json diagnostic = Json::parse(file);
    EXPECT_EQ(diagnostic.at("operation_id"), operation) << entry.path();
    EXPECT_EQ(diagnostic.at("final_result"), "FAILED") << entry.path();
    EXPECT_EQ(diagnostic.at("safe_error_class"), "SOURCE_DRIFT") << entry.path();
    EXPECT_EQ(diagnostic.at("verify_result"), "PASS") << entry.path();
  }
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace morve::e2e
