// Reading a guest's console as its kernel writes it: the kernel's reports
// that a processor or a task stopped making progress, and whether what the
// console brought is progress at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morve {

// What a console line says when it is the guest kernel reporting that a
// processor or a task stopped making progress: a soft lockup, an RCU stall
// (either form), a task blocked past the hung-task bound, or a workqueue
// lockup. Read by the kernel's own grammar, after its "[ seconds] " stamp;
// text elsewhere in a line never counts.
enum class KernelStall { softLockup, rcuStall, hungTask, workqueueLockup };
const char* name(KernelStall stall);
std::optional<KernelStall> kernelStallReport(std::string_view line);

// Whether `line` carries the kernel's "[ seconds] " stamp.
bool kernelStamped(std::string_view line);

// A stuck guest's kernel keeps its console talking: each lockup report and
// the backtrace after it. Those lines say the guest does not get on, so
// they are not progress; any other line is, and ends the report. Bytes of
// a line not yet ended count as progress unless a report is under way.
class GuestConsoleProgress {
 public:
  // Whether `bytes`, the console's next output, showed progress.
  bool feed(std::string_view bytes);
  // The kernel's first stall report and its line, once one came.
  const std::optional<KernelStall>& firstStall() const { return firstStall_; }
  const std::string& firstStallLine() const { return firstStallLine_; }

 private:
  bool judgeLine(std::string_view line);

  static constexpr std::size_t kLongestLine = 4096;
  std::string pending_;
  bool reporting_ = false;
  std::optional<KernelStall> firstStall_;
  std::string firstStallLine_;
};

}  // namespace morve
