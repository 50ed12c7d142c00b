#include "preparation-runner/marnock_lines.h"

#include "core/model/entry_names.h"
#include "platform/log.h"

namespace morve::runner {

namespace {

// What the log keeps of a cut line: enough to tell which record it began.
constexpr std::size_t kLoggedBytes = 256;

const Logger& marnockLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "preparation-runner");
  return log;
}

}  // namespace

std::optional<std::string> MarnockLines::next() {
  for (;;) {
    if (std::optional<std::string> line = reader_.next()) return line;
    if (!reader_.overfull()) return std::nullopt;
    const std::string cut = reader_.cutLine();
    ++cutLines_;
    marnockLog().notice("Marnock line of more than " + std::to_string(cut.size()) +
                        " bytes left aside: " + escapedName(std::string_view(cut).substr(0, kLoggedBytes)) +
                        " [line cut]");
  }
}

}  // namespace morve::runner
