// Tessmoor: runs one qualification for its command line and answers with
// one line and its exit status (V2SourceProducerMain::runProgram).
#include <chrono>
#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "source-producer/source_producer.h"

namespace {

// Only the test build of this program waits less for the broker; a
// production build has no way to change the wait.
#ifdef MORVE_TESSMOOR_TEST_REPLY_WAIT_MILLISECONDS
constexpr std::chrono::nanoseconds kReplyWait = std::chrono::milliseconds(MORVE_TESSMOOR_TEST_REPLY_WAIT_MILLISECONDS);
#else
constexpr std::chrono::nanoseconds kReplyWait = morve::V2SourceProducerMain::brokerReplyWait;
#endif

// The runtime client starts Tessmoor with its fixed command line; a person
// asking gets it in words, with the status of a refused command line.
constexpr std::string_view kHelp =
    "usage: Tessmoor --qualify-read-only|--source-after-read-only|--host-return-source-read-only\n"
    "                CONFIGURATION-FILE SESSION JOURNAL-DIGEST JOURNAL-SEQUENCE NONCE\n"
    "       Tessmoor --inspect-owned-read-only|--inspect-owned-source-after-read-only|\n"
    "                --inspect-owned-host-return-source-read-only CONFIGURATION-FILE\n"
    "Proves to the daemon, reading only, that the DCP source of an operation is still the\n"
    "source frozen in its reference manifest, and prints one verdict line. Only the\n"
    "product's runtime client starts it. Status 0 a verdict, 1 a failure or a command line\n"
    "it refuses (also for --help and --version, whose text goes to standard error).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered =
          morve::answerHelpOrVersion(argc, argv, {.name = "Tessmoor", .usage = kHelp, .status = 1, .commandLineFixed = true})) {
    return *answered;
  }
  return morve::V2SourceProducerMain::runProgram(std::vector<std::string>(argv, argv + argc), kReplyWait);
}
