// Shared pieces of the relay tests: an installed code manifest under a
// temporary system root, and reading back what a relay forwarded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/codeid.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"

namespace morve::testing {

// Everything that arrives on `socket` until end of stream (at most ten
// seconds): the bytes and the descriptors, which are closed.
struct Drained {
  std::vector<std::uint8_t> bytes;
  std::size_t descriptors = 0;
  bool ended = false;
};

inline Drained drain(int socket) {
  Drained drained;
  for (;;) {
    pollfd readiness{.fd = socket, .events = POLLIN, .revents = 0};
    if (::poll(&readiness, 1, 10000) != 1) return drained;
    std::uint8_t buffer[8192];
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int) * 16)];
    iovec data{.iov_base = buffer, .iov_len = sizeof buffer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (received < 0) return drained;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t index = 0; index < count; ++index) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + index * sizeof(int), sizeof fd);
        ::close(fd);
        ++drained.descriptors;
      }
    }
    if (received == 0) {
      drained.ended = true;
      return drained;
    }
    drained.bytes.insert(drained.bytes.end(), buffer, buffer + received);
  }
}

inline void copyFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, static_cast<std::filesystem::perms>(mode));
}

inline void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// A temporary system root (MORVE_SYSROOT for the object's life) holding a
// code manifest in <root>/var/lib/morve and its verifying key in
// <root>/usr/share/morve, readable by
// everyone and writable by the owner only, as the checks demand. Starts with
// the manifest signed at build time.
class InstalledCodeManifest {
 public:
  InstalledCodeManifest() {
    TemporarySystemRoot::setMode(root_.path(), 0755);
    root_.makeFolders("/var/lib/morve", 0755);
    root_.makeFolders("/usr/share/morve", 0755);
    copyFile(MORVE_TEST_RELAY_MANIFEST, installedCodeManifestPath(), 0644);
    copyFile(MORVE_TEST_CODE_VERIFYING_KEY, codeVerifyingKeyPath(), 0644);
  }

  // Replaces the installation with `manifest` signed by `signer`, and the
  // verifying key with `verifier`'s.
  void install(const CodeManifest& manifest, const CodeSigningKey& signer, const CodeSigningKey& verifier) {
    writeFile(installedCodeManifestPath(), signCodeManifest(manifest, signer), 0644);
    writeFile(codeVerifyingKeyPath(),
              codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = verifier.publicKey()}),
              0644);
  }

  std::string root() const { return root_.path().string(); }

 private:
  TemporarySystemRoot root_;
};

}  // namespace morve::testing
