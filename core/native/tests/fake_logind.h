// A private D-Bus daemon with a stand-in for logind's Inhibit method, for
// tests of the idle-sleep inhibitor: it records each request and keeps the
// other end of the descriptor it hands out, so a test can see when the
// inhibitor is given back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/testing/scoped_guards.h"
#include "platform/unique_fd.h"

namespace morve::testing {

// Points sd-bus's system bus at `address` (DBUS_SYSTEM_BUS_ADDRESS) for one
// test and puts the old value back.
class SystemBusAddress : public ScopedEnvironmentVariable {
 public:
  explicit SystemBusAddress(const std::string& address)
      : ScopedEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS", address) {}
};

class FakeLogind {
 public:
  struct Request {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
  };

  // Only start() makes one.
  struct Key {
   private:
    Key() = default;
    friend class FakeLogind;
  };
  FakeLogind(Key, std::filesystem::path directory)
      : directory_(std::move(directory)), address_("unix:path=" + (directory_ / "bus").string()) {}
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Null with `whyNot` set when no bus daemon can be started here. Without
  // `ownLogindName` the bus runs but nobody answers as logind.
  static std::unique_ptr<FakeLogind> start(const std::filesystem::path& directory, std::string& whyNot,
                                           bool ownLogindName = true) {
    if (::access(kDaemon, X_OK) != 0) {
      whyNot = "dbus-daemon is not installed";
      return nullptr;
    }
    auto logind = std::make_unique<FakeLogind>(Key{}, directory);
    if (!logind->startDaemon() || !logind->connect(ownLogindName)) {
      whyNot = "the private bus daemon or the logind stand-in did not start";
      return nullptr;
    }
    logind->serving_ = std::thread([raw = logind.get()] { raw->serve(); });
    return logind;
  }

  ~FakeLogind() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    sd_bus_flush_close_unref(bus_);
    if (daemon_) daemon_->stop(std::chrono::milliseconds(0), std::chrono::milliseconds(2000));
  }

  const std::string& address() const { return address_; }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return inhibitions_.size();
  }

  Request request(std::size_t index) {
    std::lock_guard lock(mutex_);
    return inhibitions_.at(index).request;
  }

  bool stillHeld(std::size_t index) { return !waitForRelease(index, std::chrono::milliseconds(0)); }

  // True once every copy of the handed-out end is closed. The bus daemon and
  // this stand-in drop their own copies a moment after the reply.
  bool waitForRelease(std::size_t index, std::chrono::milliseconds limit) {
    int kept;
    {
      std::lock_guard lock(mutex_);
      kept = inhibitions_.at(index).kept.get();
    }
    pollfd readiness{kept, POLLIN, 0};
    return ::poll(&readiness, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

  struct Inhibition {
    Request request;
    // The end logind keeps: it reads end of file once the other end is
    // closed everywhere.
    UniqueFd kept;
  };

  bool startDaemon() {
    const auto config = directory_ / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const UniqueFd readEnd(ends[0]);
    try {
      const UniqueFd writeEnd(ends[1]);
      // The daemon prints its address once it listens: its socket file
      // exists a moment before it accepts anyone.
      SpawnRequest request;
      request.arguments = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                           "--print-address"};
      request.environment = minimalEnvironment();
      request.descriptors = {{1, writeEnd.get()}};
      daemon_ = ChildProcess::spawn(kDaemon, request);
    } catch (...) {
      return false;
    }
    // As long as it takes: a daemon that ends closes the pipe.
    std::string printed;
    while (printed.find('\n') == std::string::npos) {
      char buffer[256];
      const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      printed.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  bool connect(bool ownLogindName) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_negotiate_fds(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return false;
    }
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 vtable, this) < 0) {
      return false;
    }
    return !ownLogindName || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
  }

  static int inhibit(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* logind = static_cast<FakeLogind*>(self);
    const char* texts[4] = {};
    const int read = sd_bus_message_read(message, "ssss", &texts[0], &texts[1], &texts[2], &texts[3]);
    if (read < 0) return read;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    UniqueFd kept(ends[0]);
    const UniqueFd handedOut(ends[1]);
    {
      std::lock_guard lock(logind->mutex_);
      logind->inhibitions_.push_back({{texts[0], texts[1], texts[2], texts[3]}, std::move(kept)});
    }
    return sd_bus_reply_method_return(message, "h", handedOut.get());
  }

  void serve() {
    while (!stop_) {
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) return;
      if (processed == 0) sd_bus_wait(bus_, 20000);
    }
  }

  std::filesystem::path directory_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
  sd_bus* bus_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Inhibition> inhibitions_;
};

}  // namespace morve::testing
