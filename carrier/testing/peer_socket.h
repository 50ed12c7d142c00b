// The listening socket of a test peer that serves one client at a time: a
// fresh folder "<tmp>/<stem>XXXXXX" that every user may enter, holding one
// socket every user may connect to; both go with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/codeid.h"
#include "platform/unique_fd.h"

namespace morve::carrier_testing {

class PeerSocket {
 public:
  // Throws std::runtime_error when the folder or socket cannot be made.
  PeerSocket(const std::filesystem::path& temporaryFolder, const std::string& stem, const std::string& name);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  const std::string& path() const { return socket_; }

  struct Client {
    UniqueFd connection;
    pid_t pid = -1;
    uid_t uid = 0;
  };
  // The next client and its credentials, within `wait`; nothing when none
  // came or its credentials cannot be read.
  std::optional<Client> accept(std::chrono::milliseconds wait);

 private:
  std::string folder_;
  std::string socket_;
  UniqueFd listener_;
};

// Whether `fd` turns readable before the monotonic `deadline` (milliseconds).
bool readableBefore(int fd, std::uint64_t deadline);

// Whether the live process `pid` runs `installedProgram`, the manifest's
// `identifier` of its team.
bool runsSignedProgram(pid_t pid, const std::filesystem::path& installedProgram, const std::string& identifier,
                       const VerifiedCodeManifest& manifest);

}  // namespace morve::carrier_testing
