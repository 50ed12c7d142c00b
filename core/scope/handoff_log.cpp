/*
 * Builds one line from the phase, the process id, the real and effective user ids and the detail,
 * and writes it at notice level through one shared logger.
 */
#include "core/scope/handoff_log.h"

#include <unistd.h>

#include "platform/log.h"

namespace morve {

namespace {

const Logger& handoffLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.hybridc.h8", "Handoff");
  return log;
}

}  // namespace

void h8Note(std::string_view phase, std::string_view detail) {
  std::string line = "H8 phase=";
  line.append(phase);
  line += " pid=" + std::to_string(::getpid());
  line += " uid=" + std::to_string(::getuid());
  line += " euid=" + std::to_string(::geteuid()) + " ";
  line.append(detail);
  handoffLog().write(LogLevel::notice, line);
}

}  // namespace morve
