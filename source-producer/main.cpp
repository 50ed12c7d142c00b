// Tessmoor: reads its mode and arguments, runs one qualification and turns
// the outcome into its one line and exit status: the verdict on standard
// output and status 0, or the failure line on standard error and status 1.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/broker/broker_error.h"
#include "source-producer/source_producer.h"

namespace {

using namespace morve;
using V2SourceProducerMain::Run;

// Only the test build of this program waits less for the broker; a
// production build has no way to change the wait.
#ifdef MORVE_TESSMOOR_TEST_REPLY_WAIT_MILLISECONDS
constexpr std::chrono::nanoseconds kReplyWait = std::chrono::milliseconds(MORVE_TESSMOOR_TEST_REPLY_WAIT_MILLISECONDS);
#else
constexpr std::chrono::nanoseconds kReplyWait = V2SourceProducerMain::brokerReplyWait;
#endif

Run runFor(const std::vector<std::string>& arguments) {
  const std::optional<V2SourceProducerMode> mode =
      arguments.size() >= 2 ? V2SourceProducerMain::modeFor(arguments[1]) : std::nullopt;
  if (!mode || mode->argumentCount != arguments.size()) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  const auto broker = [&](std::size_t index) { return mode->sendToBroker ? arguments[index] : std::string(); };
  return Run{.configPath = arguments[2],
             .session = broker(3),
             .journalDigest = broker(4),
             .journalSequence = broker(5),
             .nonce = broker(6),
             .sendToBroker = mode->sendToBroker,
             .purpose = mode->purpose};
}

// The failure line is one line whatever an error's text holds (a path with
// a line feed, for one).
std::string oneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

int fail(std::string_view text) {
  const std::string line = std::string(V2SourceProducerMain::failurePrefix) + oneLine(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  std::string verdict;
  try {
    verdict = V2SourceProducerMain::qualify(runFor(arguments), kReplyWait) + "\n";
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unexpected failure");
  }
  // A verdict the caller never received is no verdict.
  if (std::fwrite(verdict.data(), 1, verdict.size(), stdout) != verdict.size() || std::fflush(stdout) != 0) {
    return fail("the verdict could not be written to standard output");
  }
  return 0;
}
