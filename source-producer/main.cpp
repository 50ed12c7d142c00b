// Tessmoor: runs one qualification for its command line and answers with
// one line and its exit status (V2SourceProducerMain::runProgram).
#include <chrono>
#include <string>
#include <vector>

#include "source-producer/source_producer.h"

namespace {

// Only the test build of this program waits less for the broker; a
// production build has no way to change the wait.
#ifdef MORVE_TESSMOOR_TEST_REPLY_WAIT_MILLISECONDS
constexpr std::chrono::nanoseconds kReplyWait = std::chrono::milliseconds(MORVE_TESSMOOR_TEST_REPLY_WAIT_MILLISECONDS);
#else
constexpr std::chrono::nanoseconds kReplyWait = morve::V2SourceProducerMain::brokerReplyWait;
#endif

}  // namespace

int main(int argc, char** argv) {
  return morve::V2SourceProducerMain::runProgram(std::vector<std::string>(argv, argv + argc), kReplyWait);
}
