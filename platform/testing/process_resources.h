// What this process holds of the kernel: its open descriptors and its
// threads, counted in /proc/self. Servers give both back when their
// connections end; a test counts them before and waits until they are back.
// And a descriptor limit that leaves another process only so many.
// Header-only, so any test program can use it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace morve::testing {

struct ProcessResources {
  std::size_t descriptors = 0;
  std::size_t threads = 0;

  bool operator==(const ProcessResources&) const = default;

  std::string text() const {
    return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads";
  }
};

inline std::size_t entriesIn(const char* folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// The directory stream that counts descriptors is itself one of them.
inline ProcessResources currentResources() {
  return ProcessResources{.descriptors = entriesIn("/proc/self/fd") - 1, .threads = entriesIn("/proc/self/task")};
}

// The open descriptors of this process that name `path`.
inline int descriptorsOf(const std::filesystem::path& path) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry->path(), unreadable) == path) ++count;
  }
  return count;
}

// Waits until this process holds no more than `idle` again, looking every
// few milliseconds; false only when `safetyLimit` passed first, which a
// passing run never comes near. No more rather than exactly: what an earlier
// test left ending on its own may have been counted in `idle`.
inline bool waitForResources(const ProcessResources& idle, std::chrono::milliseconds safetyLimit) {
  const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
  for (;;) {
    const ProcessResources now = currentResources();
    if (now.descriptors <= idle.descriptors && now.threads <= idle.threads) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lowers the descriptor limit of `pid` (this process, or another one
// waiting on what it holds) so that exactly `free` descriptor numbers are
// left below the limit: its next opens past them fail with EMFILE. False
// when the limit cannot be set.
inline bool leaveFreeDescriptors(pid_t pid, int free) {
  std::set<int> held;
  if (pid == ::getpid()) {
    // The listing's own descriptor would be counted: the free numbers are
    // taken and given back instead, lowest first.
    std::vector<int> taken;
    for (int fd; static_cast<int>(taken.size()) <= free && (fd = ::dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
    for (int number = 0; !taken.empty() && number < taken.back(); ++number) held.insert(number);
    for (const int fd : taken) {
      held.erase(fd);
      ::close(fd);
    }
    if (static_cast<int>(taken.size()) <= free) return false;
  } else {
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      held.insert(std::stoi(entry->path().filename().string()));
    }
    if (error) return false;
  }
  // The limit is the number of the next free one after `free` of them.
  int limit = 0;
  for (int passed = 0;; ++limit) {
    if (held.contains(limit)) continue;
    if (passed++ == free) break;
  }
  rlimit now{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return false;
  now.rlim_cur = static_cast<rlim_t>(limit);
  return ::prlimit(pid, RLIMIT_NOFILE, &now, nullptr) == 0;
}

}  // namespace morve::testing
