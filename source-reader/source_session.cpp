/*
 * Runs one session from capture to close: it reads the configuration, captures the source, opens
 * the borrow socket, announces both in one line and then serves requests one at a time. A failure
 * inside an action is answered as SOURCE_UNAVAILABLE and ends the session with status 0. A failure
 * of the start or of the request stream reaches session(), which answers DEFER_OR_REJECT and
 * returns status 2. On both paths the transport and the source are closed before the program
 * returns.
 */
#include "source-reader/source_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "platform/xpc_record.h"
#include "source-reader/borrow_transport.h"
#include "source-reader/session_failure.h"
#include "source-reader/source_master.h"
#include "source-reader/source_vm.h"

namespace morve::hathel {

namespace {

constexpr std::uint64_t kIdleMilliseconds = 28'800'000;
constexpr std::uint64_t kLineMilliseconds = 30'000;
constexpr std::size_t kMaxRequestBytes = 65536;
// A configuration is a few hundred bytes.
constexpr std::size_t kMaxConfigurationBytes = 1 << 20;
constexpr int kStreamFailureStatus = 2;

// The members an inspect request may replace for its own run. Those that name or identify the
// source are not among them.
const char* const kPreparationKeys[] = {"kernel", "initrd", "cache", "token", "cacheLimitBytes", "selectedNames"};

Json readConfiguration(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat below
  // then refuses it as not a regular file.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  check(file.valid(), "CONFIGURATION_READ");
  struct stat status {};
  check(::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode), "CONFIGURATION_READ");
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0, "CONFIGURATION_READ");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    check(text.size() <= kMaxConfigurationBytes, "CONFIGURATION_READ");
  }
  const std::optional<Json> config = parseJsonStrict(text);
  check(config.has_value(), "CONFIGURATION_JSON");
  check(config->is_object(), "CONFIGURATION_OBJECT");
  return *config;
}

Json failureLine(const char* state, const std::exception& failure) {
  return Json{{"state", state}, {"diagnostic", failure.what()}};
}

std::string base64Of(const Bytes& bytes) { return base64Encode(ByteView(bytes.data(), bytes.size())); }

// Works on a copy, so a replaced member lasts for one request and the master's configuration stays
// as given. A missing or non-object "preparation" changes nothing.
Json mergedPreparation(const Json& config, const Json& request) {
  Json merged = config;
  const auto preparation = request.find("preparation");
  if (preparation == request.end() || !preparation->is_object()) return merged;
  for (const auto& [key, value] : preparation->items()) {
    const bool known = std::any_of(std::begin(kPreparationKeys), std::end(kPreparationKeys),
                                   [&](const char* allowed) { return key == allowed; });
    check(known, "PREPARATION_KEY");
    // Replaces the whole value; nested members are not merged.
    merged[key] = value;
  }
  return merged;
}

void inspect(SourceMaster& master, const Json& request) {
  // Merged before borrowing, so an unknown key is refused before a descriptor is lent.
  const Json merged = mergedPreparation(master.config(), request);
  UniqueFd duplicate = master.borrowReadOnly();
  SourceVM machine(std::move(duplicate), merged);
  const Bytes transcript = machine.execute();
  // Checked again after the run, so a transcript is not reported as a success when the source was
  // removed or replaced meanwhile.
  master.revalidate();
  emit(Json{{"state", "INSPECTED_READONLY"},
            {"kernelReadOnly", true},
            {"masterAlive", true},
            {"physicalWRITE", 0},
            {"transcript", base64Of(transcript)}});
}

// One action after its revalidation; false once the session is to end.
bool serveAction(SourceMaster& master, const Json& request) {
  const std::string action = jsonText(request, "action").value_or("");
  // Handled ahead of the revalidation, so a source that is already gone can still be released
  // normally.
  if (action == "release") {
    master.finish();
    emit(Json{{"state", "SOURCE_CLOSED"}, {"masterClosed", true}});
    return false;
  }
  try {
    master.revalidate();
    if (action == "inspect") {
      inspect(master, request);
    } else if (action == "status") {
      emit(Json{{"state", "SOURCE_AVAILABLE"}, {"kernelReadOnly", true}, {"masterAlive", true}});
    } else {
      throw SessionFailure::rejected("RPC_ACTION");
    }
    return true;
  } catch (const SessionFailure& failure) {
    if (failure.kind() == SessionFailure::Kind::inspection) {
      emit(Json{{"state", "SOURCE_UNAVAILABLE"},
                {"diagnostic", "READ_SOURCE_INSPECTION_FAILED"},
                {"transcript", base64Of(failure.transcript())}});
    } else {
      emit(failureLine("SOURCE_UNAVAILABLE", failure));
    }
  } catch (const std::exception& failure) {
    emit(failureLine("SOURCE_UNAVAILABLE", failure));
  }
  // Reached after either kind of failure, once its answer is written; there is no retry within a
  // session.
  master.finish();
  return false;
}

// The request loop; throws for a stream failure.
void serve(SourceMaster& master) {
  while (const std::optional<std::string> line = readRPC()) {
    const std::optional<Json> request = parseJsonStrict(*line);
    // A line that is not a JSON object throws past serveAction and ends with status 2, whereas an
    // unknown action is answered there and ends with status 0.
    check(request && request->is_object(), "RPC_OBJECT");
    if (!serveAction(master, *request)) return;
  }
}

int session(const std::vector<std::string>& arguments) {
  // The transport refers to the master, so it is declared after it and destroyed before it; end()
  // closes them in the same order. Either pointer may still be null when the start failed early.
  std::unique_ptr<SourceMaster> master;
  std::unique_ptr<SourceBorrowTransport> transport;
  const auto end = [&] {
    if (transport) transport->close();
    if (master) master->finish();
  };
  try {
    check(arguments.size() == 2, "ARGUMENTS");
    master = std::make_unique<SourceMaster>(readConfiguration(arguments[1]));
    const std::optional<std::string> contents = currentBundleContentsFolder();
    check(contents.has_value(), "READER_BUNDLE");
    transport = std::make_unique<SourceBorrowTransport>(*master, installedWriterCarrier(*contents));
    // Written only once the socket exists, so the caller can connect as soon as it reads the path.
    emit(Json{{"state", "SOURCE_CAPTURED_READONLY"},
              {"borrowSocket", transport->path()},
              {"capacity", master->exactBytes()},
              {"kernelReadOnly", true},
              {"pid", ::getpid()},
              {"rdev", master->rawDevice()}});
    serve(*master);
  } catch (const std::exception& failure) {
    // Closes first, so the source is already given up when the caller reads the failure line.
    end();
    emit(failureLine("DEFER_OR_REJECT", failure));
    return kStreamFailureStatus;
  }
  end();
  return 0;
}

}  // namespace

std::optional<std::string> readRPC() {
  std::string buffer;
  std::uint64_t deadline = uptimeMilliseconds() + kIdleMilliseconds;
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    check(now < deadline, "RPC_IDLE_OR_NOPROGRESS_TIMEOUT");
    pollfd input{STDIN_FILENO, POLLIN | POLLHUP, 0};
    // Sleeps in slices of at most one second: with 28,800,000 ms left it waits 1000, with 250 left
    // it waits 250. A slice that runs out returns to the deadline check.
    const int wait = static_cast<int>(std::clamp<std::uint64_t>(deadline - now, 1, 1000));
    const int ready = ::poll(&input, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    check(ready >= 0, "RPC_POLL");
    if (ready == 0) continue;
    char byte = 0;
    ssize_t n;
    do {
      // One byte at a time, because the buffer is local: anything read past the line feed would be
      // lost to the next call.
      n = ::read(STDIN_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      check(buffer.empty(), "RPC_PARTIAL_EOF");
      return std::nullopt;
    }
    check(n == 1, "RPC_READ");
    // Set by the first byte only, so later bytes do not extend the 30 seconds and a slow trickle
    // still times out.
    if (buffer.empty()) deadline = uptimeMilliseconds() + kLineMilliseconds;
    if (byte == '\n') {
      check(isValidUtf8(buffer), "RPC_UTF8");
      return buffer;
    }
    buffer.push_back(byte);
    // The line feed is not counted: a line of 65536 bytes passes and the next byte is refused.
    check(buffer.size() <= kMaxRequestBytes, "RPC_BOUND");
  }
}

void emit(const Json& line) {
  const std::string text = canonicalJson(line, CanonicalForm::escapedSlash) + "\n";
  writeAll(STDOUT_FILENO, text);
}

int runSession(const std::vector<std::string>& arguments) {
  // A runner that stopped reading ends the writes, not the process: the
  // source is still closed on the way out.
  ::signal(SIGPIPE, SIG_IGN);
  return session(arguments);
}

}  // namespace morve::hathel
