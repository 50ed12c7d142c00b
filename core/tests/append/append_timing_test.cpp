// The dispatcher's timing trace: each row's stamps, and its bounds: 256
// rows, guest and carrier lines of at most 1,024 bytes, and the "truncated"
// flag that whatever is dropped sets, in the snapshot and in the timing file
// the seal writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "core/append/append_transcript.h"
#include "platform/canonical_json.h"
#include "platform/clock.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Drives an AppendDispatcher over a small temporary image and reads back the timing rows it
// collects. Rows go in through timing, which adds one named row, and guestTiming, which picks
// timing lines out of a transcript; they come out through timingSnapshot and the file that
// persistReceipt writes. The fixture holds the binding, image descriptor and dispatcher the tests
// work on, and startOver replaces the last two when a test needs an empty trace. The helpers build
// lines of an exact length and take UTC and CPU readings of their own, against which the rows are
// checked.
constexpr std::uint64_t kImageBytes = 1u << 20;

// A line of exactly `bytes` UTF-8 bytes beginning with `prefix`, its tail
// of two-byte characters, so that a count of characters instead of bytes
// would judge it differently.
std::string lineOfBytes(const std::string& prefix, std::size_t bytes) {
  // A prefix already longer than `bytes` comes back unchanged, so callers pass a larger count and
  // assert the size where it matters.
  std::string line = prefix;
  while (line.size() + 2 <= bytes) line += "\xc3\xa9";
  // Pairs alone can miss the count by one. With the 15-byte "CARRIER_TIMING " and 1,024 bytes, 504
  // pairs reach 1,023 and the x fills the last byte; for 1,025 bytes, 505 pairs fit exactly and no
  // x is added.
  if (line.size() < bytes) line += "x";
  return line;
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks a continuation byte.
// The pair c3 a9 therefore counts once, for its c3.
std::size_t charactersOf(const std::string& text) {
  std::size_t characters = 0;
  for (const char byte : text) characters += (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
  return characters;
}

// The wall-clock time in the trace's form, cut (not rounded) to the
// millisecond, built here apart from the product's own formatter.
std::string utcMillisecondsNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts {};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The integer division
  // turns 1,999,999 ns into 001; rounding to 002 could make a reading taken before a row sort
  // after that row's own cut stamp.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1'000'000);
  return text;
}

struct CpuTotals {
  double user = 0;
  double system = 0;
};

// Adds whole seconds and microseconds, so 2 s and 250,000 us give 2.25. RUSAGE_SELF covers all
// threads of this process and leaves its children out. The check is an EXPECT because gtest's
// ASSERT macros need a function that returns void.
CpuTotals cpuTotalsNow() {
  struct rusage usage {};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1'000'000,
          static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1'000'000};
}

// A set ignores the order of the keys, so comparing two of them fails on a missing or an extra key
// but not on a reordered one.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Members are destroyed in reverse order, so the fixture lets go of its dispatcher before file_
// closes the descriptor the dispatcher was given.
class AppendTimingTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four 64-character values each repeat a different letter, so a document that mixed up
    // targetIdentity and generation would fail the comparison with binding_. The capacity is the
    // same constant startOver sizes the image with, and the two have to stay equal.
    binding_ = {.operationId = Uuid::random().lowercase(),
                .attemptId = Uuid::random().lowercase(),
                .targetIdentity = std::string(64, 'a'),
                .generation = std::string(64, 'b'),
                .sourceDigest = std::string(64, 'c'),
                .profileDigest = std::string(64, 'd'),
                .capacity = kImageBytes,
                .logicalSector = 512,
                .filesystem = "EXT3"};
    startOver();
  }

  // A fresh dispatcher over a fresh image, with an empty trace.
  void startOver() {
    // O_EXCL refuses a name that exists, so each call needs a new one: SetUp makes image-0, and a
    // test that starts over twice adds image-1 and image-2.
    const fs::path image = folder_.path() / ("image-" + std::to_string(images_++));
    file_ = UniqueFd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid());
    ASSERT_EQ(::ftruncate(file_.get(), kImageBytes), 0);
    dispatcher_ = AppendDispatcher::takeOwned(binding_, file_.get());
  }

  // Takes a new snapshot on each call and returns a copy, so a list fetched earlier does not show
  // rows added later.
  std::vector<Json> events() const { return dispatcher_->timingSnapshot().at("events").get<std::vector<Json>>(); }
  bool truncated() const { return dispatcher_->timingSnapshot().at("truncated").get<bool>(); }

  // Keeps the order of the rows and skips those with another event name, so a test can compare the
  // accepted lines as one list.
  std::vector<std::string> recordedLines() const {
    std::vector<std::string> lines;
    for (const Json& row : events()) {
      if (row.at("event") == "guest_or_carrier_record") lines.push_back(row.at("detail").at("record"));
    }
    return lines;
  }

  TemporaryFolder folder_;
  int images_ = 0;
  AppendDispatchBinding binding_;
  UniqueFd file_;
  std::shared_ptr<AppendDispatcher> dispatcher_;
};

// Fills the trace to its limit, then tries both ways of adding a row, and last seals it to compare
// the file with the snapshot.
TEST_F(AppendTimingTrace, KeepsTheFirst256EventsAndFlagsEveryOneAfter) {
  const Json empty = dispatcher_->timingSnapshot();
  EXPECT_TRUE(empty.at("events").empty());
  EXPECT_FALSE(empty.at("truncated").get<bool>());
  EXPECT_FALSE(empty.at("authoritativeForSafety").get<bool>());

  // The loop runs to the product's constant while the checks below use the literal 256, so
  // changing the constant alone makes this test fail.
  for (std::size_t row = 1; row <= AppendDispatcher::kTimingRowLimit; ++row) {
    dispatcher_->timing("event_" + std::to_string(row), Json{{"row", row}});
  }
  // Stops the test on a wrong count, since back() on an empty vector is undefined.
  ASSERT_EQ(events().size(), 256u);
  EXPECT_EQ(events().back().at("event"), "event_256") << "the 256th event is kept";
  EXPECT_EQ(events().back().at("detail").at("row"), 256);
  EXPECT_FALSE(truncated()) << "nothing was dropped yet";

  // Shows that the trace keeps its oldest rows: a ring that overwrote them would now end with
  // event_257. The flag turns true here although it was false at exactly 256 rows.
  dispatcher_->timing("event_257");
  EXPECT_EQ(events().size(), 256u);
  EXPECT_EQ(events().back().at("event"), "event_256") << "the 257th event is dropped";
  EXPECT_TRUE(truncated());
  dispatcher_->guestTiming(AppendTranscriptText(asBytes(std::string("CARRIER_TIMING boot=1\n"))), 1);
  EXPECT_EQ(events().size(), 256u) << "a guest record past the limit is dropped too";

  // The sealed timing file is that trace: its own seal event is dropped as well.
  const fs::path receipts = folder_.path() / "receipts";
  fs::create_directory(receipts);
  dispatcher_->failure("TIMING_TEST_FAILURE");
  dispatcher_->closeMaster();
  dispatcher_->ownedReturn(binding_, false);
  // Only the receipt and report paths are passed in. The timing file is looked for beside them,
  // under the same operation id with the suffix -timing.json.
  dispatcher_->persistReceipt(binding_, Uuid::random().lowercase(),
                              receipts / (binding_.operationId + "-receipt.json"),
                              receipts / (binding_.operationId + "-report.json"));
  std::ifstream in(receipts / (binding_.operationId + "-timing.json"), std::ios::binary);
  ASSERT_TRUE(in) << "the seal writes the timing file";
  const Json file = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(file.at("schema"), "append_recovery_timing_v1");
  EXPECT_EQ(file.at("operationId"), binding_.operationId);
  EXPECT_TRUE(file.at("truncated").get<bool>());
  EXPECT_FALSE(file.at("authoritativeForSafety").get<bool>());
  ASSERT_EQ(file.at("events").size(), 256u);
  EXPECT_EQ(file.at("events").back().at("event"), "event_256");
}

// The transcript mixes two lines of exactly 1,024 bytes with near misses: no blank after the
// prefix, text in front of it, a leading space. The last line is valid, so it also shows that
// reading goes on after the rejected ones.
TEST_F(AppendTimingTrace, RecordsGuestAndCarrierLinesOfAtMost1024Bytes) {
  const std::string carrierAtLimit = lineOfBytes("CARRIER_TIMING ", 1024);
  const std::string guestAtLimit = lineOfBytes("NATIVE_APPEND_TIMING ", 1024);
  ASSERT_EQ(carrierAtLimit.size(), 1024u);
  // The first long line ends in CR LF. With the CR counted it would be 1,025 bytes and be dropped,
  // so the test also fixes that the line ending is no part of the measured or recorded text.
  const std::string transcript = "NATIVE_APPEND_EVENT START\n" + carrierAtLimit + "\r\n" + guestAtLimit +
                                 "\n"
                                 "CARRIER_TIMING\n"
                                 "CARRIER_TIMINGboot=1\n"
                                 "guest: CARRIER_TIMING boot=2\n"
                                 " NATIVE_APPEND_TIMING copy=3\n"
                                 "NATIVE_APPEND_TIMING copy=4\n";
  dispatcher_->guestTiming(AppendTranscriptText(asBytes(transcript)), 2);
  EXPECT_EQ(recordedLines(), (std::vector<std::string>{carrierAtLimit, guestAtLimit, "NATIVE_APPEND_TIMING copy=4"}))
      << "lines at the limit kept whole; a prefix without its blank or not at the start is no timing line";
  // Lines that are no timing lines do not count as dropped; only a timing line that had to be left
  // out may set the flag.
  EXPECT_FALSE(truncated()) << "nothing was dropped";
  // Copies the row. events() returns a temporary vector, so a reference to its front would dangle
  // after this statement.
  const Json row = events().front();
  EXPECT_EQ(row.at("detail").at("phase"), 2);
  EXPECT_EQ(row.at("detail").at("hostObservationBoundary"), "PHASE_RETIREMENT_NOT_GUEST_EVENT_TIME");
  EXPECT_EQ(row.at("clock"), "HOST_MONOTONIC");
  EXPECT_EQ(row.at("cpuScope"), "ROOT_PROCESS_TOTAL_NOT_EXCLUSIVE_OPERATION");
}

TEST_F(AppendTimingTrace, DropsEveryLineOneBytePastTheLimitAndFlagsIt) {
  for (const char* prefix : {"CARRIER_TIMING ", "NATIVE_APPEND_TIMING "}) {
    SCOPED_TRACE(prefix);
    // The flag from the first prefix would still be set in the same dispatcher, and the second
    // round's truncated check would then prove nothing.
    startOver();
    const std::string pastLimit = lineOfBytes(prefix, 1025);
    ASSERT_EQ(pastLimit.size(), 1025u);
    // With the carrier prefix the line has 15 + 505 = 520 characters in its 1,025 bytes, with the
    // native one 21 + 502 = 523. A limit that counted characters would let both through.
    ASSERT_LT(charactersOf(pastLimit), 1024u) << "only its bytes, not its characters, put it past the limit";
    const std::string transcript = "CARRIER_TIMING before=1\n" + pastLimit + "\nCARRIER_TIMING after=1\n";
    dispatcher_->guestTiming(AppendTranscriptText(asBytes(transcript)), 4);
    EXPECT_EQ(recordedLines(), (std::vector<std::string>{"CARRIER_TIMING before=1", "CARRIER_TIMING after=1"}))
        << "the long line is dropped whole, never cut; the lines around it stay";
    EXPECT_TRUE(truncated());
  }
}

// Each row is stamped, between the readings taken around it, with the
// monotonic uptime, the UTC time in its fixed millisecond form and this
// process's own CPU totals; the document around the rows has exactly its
// keys.
TEST_F(AppendTimingTrace, StampsEachRowWithUptimeUtcAndTheProcessCpuTotals) {
  // The readings are nested around the one timing call, so each stamp must lie between its own
  // pair. Moving a reading to the other side of the call would break its bound.
  const double uptimeBefore = uptimeSeconds();
  const std::string utcBefore = utcMillisecondsNow();
  const CpuTotals cpuBefore = cpuTotalsNow();
  dispatcher_->timing("probe");
  const CpuTotals cpuAfter = cpuTotalsNow();
  const std::string utcAfter = utcMillisecondsNow();
  const double uptimeAfter = uptimeSeconds();

  ASSERT_EQ(events().size(), 1u);
  const Json row = events().front();
  EXPECT_EQ(keysOf(row), (std::set<std::string>{"event", "hostUptimeSeconds", "hostUTC", "clock", "cpuScope",
                                                "hostCPUUserSecondsTotal", "hostCPUSystemSecondsTotal", "detail"}));
  EXPECT_EQ(row.at("event"), "probe");
  EXPECT_EQ(row.at("detail"), Json::object()) << "no detail given is an empty object";
  EXPECT_EQ(row.at("clock"), "HOST_MONOTONIC");
  EXPECT_EQ(row.at("cpuScope"), "ROOT_PROCESS_TOTAL_NOT_EXCLUSIVE_OPERATION");

  // The bounds here and below admit equality, because a clock may not advance between two
  // neighbouring readings.
  ASSERT_TRUE(row.at("hostUptimeSeconds").is_number_float());
  EXPECT_GE(row.at("hostUptimeSeconds").get<double>(), uptimeBefore);
  EXPECT_LE(row.at("hostUptimeSeconds").get<double>(), uptimeAfter);

  const std::string utc = row.at("hostUTC");
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << utc;
  // The form has a fixed width, so text order is time order.
  EXPECT_LE(utcBefore, utc);
  EXPECT_LE(utc, utcAfter);

  // Checks the user and system totals apart, each against its own pair, so a row that swapped or
  // added them up would tend to fall outside the bounds.
  for (const auto& [key, before, after] : {std::tuple{"hostCPUUserSecondsTotal", cpuBefore.user, cpuAfter.user},
                                           std::tuple{"hostCPUSystemSecondsTotal", cpuBefore.system, cpuAfter.system}}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(row.at(key).is_number_float());
    EXPECT_GE(row.at(key).get<double>(), before) << "the process's totals so far, not its children's";
    EXPECT_LE(row.at(key).get<double>(), after);
  }

  const Json document = dispatcher_->timingSnapshot();
  // Compares the whole key set, so a key added to the document has to be added here too.
  EXPECT_EQ(keysOf(document), (std::set<std::string>{"schema", "operationId", "attemptId", "targetIdentity",
                                                     "generation", "authoritativeForSafety", "truncated", "events"}));
  EXPECT_EQ(document.at("schema"), "append_recovery_timing_v1");
  EXPECT_EQ(document.at("operationId"), binding_.operationId);
  EXPECT_EQ(document.at("attemptId"), binding_.attemptId);
  EXPECT_EQ(document.at("targetIdentity"), binding_.targetIdentity);
  EXPECT_EQ(document.at("generation"), binding_.generation);
  EXPECT_FALSE(document.at("authoritativeForSafety").get<bool>());
  EXPECT_FALSE(document.at("truncated").get<bool>());
}

}  // namespace
}  // namespace morve
