// Pellory: the report writer.
#include <unistd.h>

#include <string>
#include <vector>

#include "report-writer/command_stream.h"

int main(int argc, char** argv) {
  return morve::runReportWriter(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, STDOUT_FILENO);
}
