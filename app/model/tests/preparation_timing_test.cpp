/*
 * Checks the log lines written when a timed step begins and finishes, and the exact names its
 * enums are read from. The tests pass their own end times, so the expected durations do not depend
 * on the machine's speed.
 */
#include "app/model/preparation_timing.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <thread>

#include "platform/log.h"

namespace morve::app::PreparationTiming {
namespace {

class Timing : public ::testing::Test {
 protected:
  void SetUp() override { setLogDebug(true); }
  void TearDown() override { setLogDebug(false); }

  // QCoreApplication keeps references to argc and argv, so these are declared before it and
  // destroyed after it.
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[1] = {name_};
  QCoreApplication application_{argc_, argv_};
};

TEST_F(Timing, BeginAndEndLinesCarryTheSameOperationAndIdentity) {
  LogCapture capture;
  const Span span = begin(Operation::diskEnumeration);
  EXPECT_EQ(span.id.size(), 36u);
  EXPECT_EQ(QString::fromStdString(span.id).toUpper().toStdString(), span.id);
  // An end 1.5 s after the start must read ms=1500, and finishing on another thread main=0. The
  // join makes sure the end line is written before the records are read.
  std::thread background([&] { span.finish(Result::completed, 3, span.started + 1.5); });
  background.join();
  const std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "begin op=diskEnumeration id=" + span.id + " main=1");
  EXPECT_EQ(records[0].level, LogLevel::debug);
  EXPECT_EQ(records[1].message, "end op=diskEnumeration id=" + span.id + " result=completed ms=1500 count=3 main=0");
  EXPECT_EQ(records[1].level, LogLevel::notice);
  EXPECT_EQ(records[1].category, "PreparationTiming");
}

TEST_F(Timing, ShortStepsLogAtDebugLevelAndNegativeValuesBecomeZero) {
  LogCapture capture;
  const Span span{Operation::panelSession, "ID", 100.0};
  // Ends 1 s before its start with a count of -4; both must be logged as 0.
  span.finish(Result::discarded, -4, 99.0);
  span.finish(Result::failed, 0, 100.2);
  const std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "end op=panelSession id=ID result=discarded ms=0 count=0 main=1");
  EXPECT_EQ(records[1].level, LogLevel::debug);
  // 100.2 - 100.0 is not exactly 0.2 in binary floating point, so a result cut to 199 passes too.
  EXPECT_TRUE(records[1].message.find("ms=200") != std::string::npos || records[1].message.find("ms=199") != std::string::npos);
}

TEST(TimingValues, RawValuesAreExact) {
  EXPECT_EQ(operationFromRawValue("diskutilOther"), Operation::diskutilOther);
  EXPECT_FALSE(operationFromRawValue("DiskutilOther"));
  EXPECT_EQ(resultFromRawValue("cancelled"), Result::cancelled);
  EXPECT_FALSE(resultFromRawValue("canceled"));
}

}  // namespace
}  // namespace morve::app::PreparationTiming
