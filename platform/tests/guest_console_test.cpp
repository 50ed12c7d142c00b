#include "platform/guest_console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morve {
namespace {

// A stuck guest's console keeps talking: the kernel's own reports say so.
TEST(GuestKernelConsole, ReadsStallReportsByTheKernelsGrammarOnly) {
  struct Case {
    const char* line;
    std::optional<KernelStall> report;
  };
  const Case cases[] = {
      {"[  522.110032] watchdog: BUG: soft lockup - CPU#1 stuck for 500s! [busybox:106]", KernelStall::softLockup},
      {"watchdog: BUG: soft lockup - CPU#0 stuck for 23s! [morve-guest:120]\r", KernelStall::softLockup},
      {"[   63.004120] rcu: INFO: rcu_preempt self-detected stall on CPU", KernelStall::rcuStall},
      {"[   63.004120] rcu: INFO: rcu_sched detected stalls on CPUs/tasks:", KernelStall::rcuStall},
      {"[  243.516001] INFO: task busybox:106 blocked for more than 120 seconds.", KernelStall::hungTask},
      {"[  100.000001] BUG: workqueue lockup - pool cpus=1 node=0 flags=0x0 nice=0 stuck for 31s!",
       KernelStall::workqueueLockup},
      // A stamp that is not one, a marker inside a longer line, a line that
      // goes on after the kernel's text: a file name or a program's line.
      {"[x] watchdog: BUG: soft lockup - CPU#1 stuck for 22s! [busybox:106]", std::nullopt},
      {"ALPHA_EVENT COPY_FILE watchdog: BUG: soft lockup - CPU#1", std::nullopt},
      {"[   63.004120] rcu: INFO: rcu_preempt self-detected stall on CPU and more", std::nullopt},
      {"INFO: task busybox:106 blocked for more than 120 seconds. really", std::nullopt},
      {"MORVE_GUEST_IDLE soft lockup hung task", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kernelStallReport(c.line), c.report) << c.line;
  EXPECT_STREQ(name(KernelStall::softLockup), "soft lockup");
}

// Fed in turn to one reader: whether each piece of output was progress.
// A report and the stamped lines after it (its backtrace) are not; the
// guest's own line, or any unstamped line, ends the report; a line not yet
// ended counts only outside a report.
TEST(GuestKernelConsole, TellsProgressFromAStuckKernelsReports) {
  struct Step {
    std::string bytes;
    bool progress;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::string report = "[   25.104201] watchdog: BUG: soft lockup - CPU#1 stuck for 22s! [morve-guest:120]\n";
  const std::vector<Case> cases = {
      {"the guest's lines and the kernel's ordinary ones",
       {{"MORVE_GUEST_HEARTBEAT stage=FORMATTING\n", true}, {"[    1.000000] virtio_blk virtio1: [vda]\n", true}}},
      {"a report, its backtrace, then the guest again",
       {{report, false},
        {"[   25.104210] Modules linked in: ext4\n[   25.104220] RIP: 0010:_raw_spin_lock+0x1a/0x30\n", false},
        {"MORVE_GUEST_HEARTBEAT stage=FORMATTING\n", true},
        {"[   26.000000] ext4 filesystem being mounted\n", true}}},
      {"a report amid other output in one read",
       {{"ALPHA_EVENT COPY_FILE a\n" + report + "[   25.2] Call Trace:\n", true}, {"[   25.3]  <TASK>\n", false}}},
      {"a line not yet ended",
       {{"ALPHA_EV", true}, {"ENT COPY_FILE a\n", true}, {report + "[   25.2] Call Tr", false}, {"ace:\n", false}}},
      {"a report split across reads",
       {{"[   25.104201] watchdog: BUG: soft lo", true},
        {"ckup - CPU#1 stuck for 22s! [morve-guest:120]\r\n[   25.2] RIP: x\n", false}}},
      {"a line longer than any report is judged by its start",
       {{report, false},
        {"[   25.2] " + std::string(10000, 'x'), false},
        {"\n", false},
        {"MORVE_GUEST_IDLE\n", true}}},
  };
  for (const Case& c : cases) {
    GuestConsoleProgress progress;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(progress.feed(c.steps[i].bytes), c.steps[i].progress) << c.what << ", step " << i;
    }
  }
}

TEST(GuestKernelConsole, KeepsTheFirstReportAndItsLine) {
  GuestConsoleProgress progress;
  EXPECT_FALSE(progress.firstStall());
  progress.feed("[   63.004120] rcu: INFO: rcu_preempt self-detected stall on CPU\r\n");
  progress.feed("[  243.516001] INFO: task busybox:106 blocked for more than 120 seconds.\n");
  ASSERT_EQ(progress.firstStall(), KernelStall::rcuStall);
  EXPECT_EQ(progress.firstStallLine(), "[   63.004120] rcu: INFO: rcu_preempt self-detected stall on CPU");
}

}  // namespace
}  // namespace morve
