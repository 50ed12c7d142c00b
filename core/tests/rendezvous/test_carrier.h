// A carrier process for tests: a forked child that drops to an ordinary
// user, makes its channel socket pair, hands the broker its end, waits for
// the lent target descriptor with its binding record, reports what it got,
// streams its console in the guest's format and exits.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/broker/carrier_peer_facts.h"
#include "core/native/descriptor_passing.h"
#include "core/native/testing/descriptor_peer.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

namespace morve::carrier_test {

// The user a carrier runs as unless told otherwise.
inline constexpr uid_t kCarrierUser = 65534;

// What the carrier saw arrive on its channel.
struct Report {
  ssize_t recordBytes = -1;
  int descriptors = 0;
  std::uint64_t rdev = 0;
  int accessMode = -1;
  std::uint32_t role = 0;
  std::uint32_t access = 0;
  char nonce[37] = {};
  // The byte the broker sent after lending, when asked to read one.
  int stopByte = -1;
};

// A carrier process. Everything it needs is prepared before the fork; the
// child uses system calls only.
class TestCarrier {
 public:
  // `console` is what it streams once told to go; it runs as `user`.
  explicit TestCarrier(std::string console, uid_t user = kCarrierUser)
      : console_(std::move(console)), user_(user) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    control_ = UniqueFd(pair[0]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(pair[0]);
      runChild(pair[1]);
    }
    ::close(pair[1]);
    channel_ = receiveChannel();
  }
  ~TestCarrier() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The broker's end of the channel, as the carrier handed it in.
  UniqueFd takeChannel() { return std::move(channel_); }

  V2CarrierPeerFacts facts(const char* role) const {
    return {.uid = user_, .auditSession = 100007, .pid = pid_, .admittedRole = role};
  }

  Report report() {
    Report report;
    readAll(&report, sizeof report);
    return report;
  }

  // Lets it stream its console and exit; with `readStop` it first reads one
  // byte from its channel and reports it.
  void go(bool readStop = false) {
    const char byte = readStop ? 'S' : 'G';
    ASSERT_EQ(::write(control_.get(), &byte, 1), 1);
  }
  int stopByte() {
    int byte = -1;
    readAll(&byte, sizeof byte);
    return byte;
  }

  void waitForExit() {
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
  }

 private:
  [[noreturn]] void runChild(int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A carrier holds nothing of its broker but its control end: a copy of
    // the broker's target descriptor here would keep the disk open.
    if (control > 3) ::close_range(3, static_cast<unsigned>(control) - 1, 0);
    ::close_range(static_cast<unsigned>(control) + 1, ~0u, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user_) != 0 || ::setuid(user_) != 0) {
      ::_exit(10);
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) ::_exit(11);
    if (!testing::sendDescriptor(control, channel[0], 'c')) ::_exit(16);
    ::close(channel[0]);

    Report report;
    v2_user_carrier_fd_binding record{};
    UniqueFd received[4];
    const DescriptorReceipt receipt = receivePassedDescriptors(
        channel[1], std::span(reinterpret_cast<std::uint8_t*>(&record), sizeof record), received, MSG_WAITALL);
    report.recordBytes = receipt.byteCount;
    for (std::size_t i = 0; i < receipt.descriptorCount; ++i) {
      ++report.descriptors;
      struct stat status {};
      if (::fstat(received[i].get(), &status) == 0) report.rdev = status.st_rdev;
      report.accessMode = ::fcntl(received[i].get(), F_GETFL) & O_ACCMODE;
      received[i].reset();
    }
    report.role = record.role;
    report.access = record.access;
    std::memcpy(report.nonce, record.nonce, sizeof report.nonce);
    if (::write(control, &report, sizeof report) != sizeof report) ::_exit(12);
    // A carrier that was never lent the target reads the end of its channel
    // and goes away without one.
    if (report.recordBytes == 0) ::_exit(3);

    char command = 0;
    if (::read(control, &command, 1) != 1) ::_exit(13);
    if (command == 'S') {
      unsigned char byte = 0;
      const int got = ::read(channel[1], &byte, 1) == 1 ? byte : -1;
      if (::write(control, &got, sizeof got) != sizeof got) ::_exit(14);
    }
    std::size_t done = 0;
    while (done < console_.size()) {
      const ssize_t n = ::write(channel[1], console_.data() + done, console_.size() - done);
      if (n <= 0) ::_exit(15);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  UniqueFd receiveChannel() {
    std::uint8_t byte = 0;
    std::optional<ReceivedMessage> message = receiveMessage(control_.get(), std::span(&byte, 1), 1);
    if (!message || message->byteCount != 1 || message->descriptors.size() != 1) {
      throw std::runtime_error("no channel descriptor");
    }
    return std::move(message->descriptors.front());
  }

  void readAll(void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(control_.get(), bytes + done, size - done);
      if (n <= 0) throw std::runtime_error("carrier report missing");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string console_;
  uid_t user_;
  UniqueFd control_;
  UniqueFd channel_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace morve::carrier_test
