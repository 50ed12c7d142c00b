#include "runtime-client/helper_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace morve {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void untrusted() { throw V2BrokerError(V2BrokerErrorCode::untrustedPeer); }

// A helper says little; more than this is not a verdict, and is not kept.
constexpr std::size_t kMaxStreamBytes = 1024 * 1024;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw ProcessError(ProcessErrorCode::spawnFailed, "pipe2: " + errnoDescription(errno));
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  if (into.size() < kMaxStreamBytes) into.append(buffer, std::min<std::size_t>(got, kMaxStreamBytes - into.size()));
  return true;
}

}  // namespace

std::string decodedUtf8(std::string bytes) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t scalar = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      scalar = lead & 0x07;
    } else {
      return {};
    }
    if (i + length > bytes.size()) return {};
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return {};
      scalar = (scalar << 6) | (byte(i + k) & 0x3F);
    }
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
    i += length;
  }
  return bytes;
}

fs::path runtimeAppURL() {
  try {
    const std::optional<std::string> contents = currentBundleContentsFolder();
    if (!contents) untrusted();
    return fs::path(*contents).parent_path();
  } catch (const V2BrokerError&) {
    throw;
  } catch (const std::exception&) {
    untrusted();
  }
}

fs::path helperProgramPath(const fs::path& appURL, std::string_view identifier) {
  return appURL / std::string(V2BrokerSignaturePolicy::helpersFolder) / std::string(identifier);
}

std::vector<std::string> helperEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
  // The system root, and the carriers' bound on a silent guest (which the
  // carrier checks itself) for runs that need it shorter.
  for (const char* name : {"MORVE_SYSROOT", "MORVE_GUEST_SILENCE_SECONDS"}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  return environment;
}

UniqueFd openCheckedHelper(const fs::path& appURL, std::string_view identifier) {
  try {
    return openCheckedProgram(helperProgramPath(appURL, identifier), V2BrokerSignaturePolicy::installedManifest(),
                              V2BrokerSignaturePolicy::requirement(identifier));
  } catch (const std::exception&) {
    untrusted();
  }
}

HelperRun runCheckedHelper(const fs::path& appURL, std::string_view identifier,
                           const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const UniqueFd program = openCheckedHelper(appURL, identifier);
  Pipe out = makePipe();
  Pipe err = makePipe();
  std::vector<std::string> argv{helperProgramPath(appURL, identifier).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess child = ChildProcess::spawnExecutable(
      program.get(), {.arguments = std::move(argv),
                      .environment = helperEnvironment(),
                      .descriptors = {{0, 0}, {1, out.write.get()}, {2, err.write.get()}}});
  out.write.reset();
  err.write.reset();

  HelperRun run;
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(limit.count());
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen || !child.status()) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) {
      child.signal(SIGTERM);
      // The owner's end kills and reaps whatever is left: nothing outlives
      // the call, and no one waits for it any longer.
      return HelperRun{std::nullopt, std::move(run.standardOutput), std::move(run.standardError)};
    }
    pollfd fds[3] = {{outOpen ? out.read.get() : -1, POLLIN, 0},
                     {errOpen ? err.read.get() : -1, POLLIN, 0},
                     {child.status() ? -1 : child.pidfd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<std::uint64_t>(deadline - now, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) outOpen = drain(out.read.get(), run.standardOutput);
    if (fds[1].revents != 0) errOpen = drain(err.read.get(), run.standardError);
    if (fds[2].revents != 0) child.poll();
  }
  run.status = child.status() ? child.status() : std::optional<ExitStatus>(child.wait());
  return run;
}

}  // namespace morve
