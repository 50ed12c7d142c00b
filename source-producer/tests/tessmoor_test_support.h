// Running the real Tessmoor in tests: as a child process of the requesting
// user (the tests' own user, or a stand-in user when the tests run as root,
// since Tessmoor refuses root), on a frozen DCP source whose reference
// manifest lies in the control folder, with an operation configuration
// written for it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tests/source/reference_manifest_fixture.h"
#include "core/tests/source/source_tree.h"
#include "source-producer/source_producer.h"

namespace morve::testing {

inline const std::string kTessmoor = MORVE_TEST_TESSMOOR;
inline const std::string kTessmoorShortWait = MORVE_TEST_TESSMOOR_SHORT_WAIT;
inline const std::string kBatchDigest(64, 'e');

// The ids a child runs with.
struct ChildIdentity {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  gid_t gid = 0;
};

// The requesting user of the fixtures; nothing when that is this process's
// own user already.
inline std::optional<ChildIdentity> requestingIdentity() {
  if (::geteuid() != 0) return std::nullopt;
  const uid_t user = requestingUser();
  return ChildIdentity{user, user, static_cast<gid_t>(user)};
}

struct ProgramResult {
  int status = -1;  // the exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// What a child needs of this process's environment: a search path, the
// system root when one is set, and the sanitizers' settings.
inline std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  for (const char* name : {"MORVE_SYSROOT", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

inline void readUntilEnd(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd streams[2] = {{.fd = outFd, .events = POLLIN, .revents = 0}, {.fd = errFd, .events = POLLIN, .revents = 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int index = 0; index < 2; ++index) {
      if (streams[index].fd < 0 || streams[index].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(streams[index].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        streams[index].fd = -1;
        --open;
        continue;
      }
      sinks[index]->append(buffer, static_cast<std::size_t>(count));
    }
  }
}

// Runs `program` with `arguments` (argument 0 added) and the environment
// `environmentTexts`, standard input from /dev/null, and waits for its end.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                std::optional<ChildIdentity> identity = requestingIdentity(),
                                const std::vector<std::string>& environmentTexts = childEnvironment()) {
  std::vector<std::string> argumentTexts{program};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (const std::string& text : argumentTexts) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& text : environmentTexts) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::dup2(nothing, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
    if (identity) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(identity->gid, identity->gid, identity->gid) != 0 ||
          ::setresuid(identity->realUid, identity->effectiveUid, identity->effectiveUid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(nothing);
  ::close(out[1]);
  ::close(err[1]);
  ProgramResult result;
  readUntilEnd(out[0], err[0], result.out, result.err);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid");
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string failureLine(const std::string& text) {
  return std::string(V2SourceProducerMain::failurePrefix) + text + "\n";
}

// The text an in-process step fails with, or "" when it passes.
template <typename Step>
std::string failureTextOf(Step&& step) {
  try {
    step();
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0644);
}

// A frozen DCP source Tessmoor can reach as the requesting user: its tree
// opened to others' reading, its reference manifest in the control folder.
class ProducerSource {
 public:
  ProducerSource() {
    if (!source_.usable()) return;
    ::chmod(source_.tree().top().c_str(), 0755);
    source_.writePackages();
    source_.freeze();
    placeManifest();
  }

  bool usable() const { return source_.usable(); }
  FrozenSource& frozen() { return source_; }
  std::string at(const std::string& relative) const { return source_.tree().at(relative); }

  // The document as the fixture last rendered it, where Tessmoor reads it.
  void placeManifest() {
    const Bytes& bytes = source_.bytes();
    writeText(source_.tree().control() + "/" + std::string(V2SourceProducerMain::referenceManifestName),
              std::string(bytes.begin(), bytes.end()));
  }

  // The operation configuration of the frozen source.
  Json configuration(int slot = 0) {
    const V2SourceShareContract& contract = source_.contract();
    Json names = Json::array();
    for (const auto& root : contract.roots) names.push_back(root.name);
    return {{"schema", V2SourceProducerMain::configurationSchema},
            {"operation_uuid", contract.operationUUID.lowercase()},
            {"manifest_digest", contract.manifestDigest},
            {"source_identity_digest", contract.sourceIdentityDigest},
            {"payload_policy_digest", contract.payloadPolicyDigest},
            {"profile_digest", source_.binding().profileDigest},
            {"source_class", contract.sourceClass},
            {"source_base", contract.sourceBase},
            {"selected_names", names},
            {"control_path", contract.controlPath},
            {"s4_slot", slot},
            {"s4_batch_digest", kBatchDigest}};
  }

  // Writes `text` as a configuration file beside the source; returns its path.
  std::string writeConfiguration(const std::string& text, const std::string& name = "operation.json") const {
    const std::string path = at(name);
    writeText(path, text);
    return path;
  }
  std::string writeConfiguration(const Json& configuration, const std::string& name = "operation.json") const {
    return writeConfiguration(configuration.dump(), name);
  }

  // The verdict fields after the pass word and purpose, for `operationText`.
  std::string verdictFields(const std::string& operationText) {
    const V2FrozenManifestInspection inspection = source_.inspect();
    return "operation=" + operationText + " files=" + std::to_string(inspection.fileCount) +
           " bytes=" + std::to_string(inspection.payloadBytes) + " manifest=" + inspection.digest +
           " source_anchor=" + source_.contract().sourceIdentityDigest;
  }

 private:
  FrozenSource source_;
};

#define MORVE_REQUIRE_PRODUCER_SOURCE(source) MORVE_REQUIRE_FROZEN_SOURCE((source).frozen())

}  // namespace morve::testing
