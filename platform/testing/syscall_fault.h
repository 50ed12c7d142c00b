// Makes one system call fail with a chosen errno on the calling thread only,
// through a seccomp filter, so that a test can show what code does with an
// I/O error the machine would not otherwise give it (a failing directory
// read, an fsync that reports EIO). The filter stays with the thread until
// it ends: run the code under test on a thread of its own (runWithFailingCall).
// Header-only, so any test program can use it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>

namespace morve::testing {

// Installs the filter on the calling thread: every later call of `number`
// fails with `error` without running; with `firstArgument`, only the calls
// whose first argument (its low 32 bits) is that value, such as AT_FDCWD
// for the *at calls that resolve a path from the working folder. True when
// the filter is in place.
inline bool failCallOnThisThread(long number, int error, std::optional<int> firstArgument = std::nullopt) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
      // The low word of the first argument (little-endian hosts).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(firstArgument.value_or(0)), 0,
               firstArgument ? 1 : 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{.len = static_cast<unsigned short>(sizeof program / sizeof program[0]), .filter = program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Without SECCOMP_FILTER_FLAG_TSYNC the filter binds this thread alone.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Runs `work` on a new thread on which every call of `number` fails with
// `error`. False when the filter could not be installed (work not run).
// `work` must catch what it throws: an exception leaving the thread ends
// the test program.
inline bool runWithFailingCall(long number, int error, const std::function<void()>& work,
                               std::optional<int> firstArgument = std::nullopt) {
  bool installed = false;
  std::thread worker([&] {
    installed = failCallOnThisThread(number, error, firstArgument);
    if (installed) work();
  });
  worker.join();
  return installed;
}

}  // namespace morve::testing
