/*
 * Builds a classic BPF seccomp program and installs it on the calling thread. The program first
 * lets calls from any other architecture through unfiltered. Then, for each entry, it loads the
 * call number, and on a match (and, when flags_argument is set, when the masked argument equals
 * flags) returns SECCOMP_RET_ERRNO with the entry's error. Every other call is allowed.
 * refuse_links and refuse_unnamed_files are presets built on it.
 */
#include "support/refused_calls.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace calvisk::test {

bool refuse_calls(std::initializer_list<RefusedCall> calls) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  // On other architectures no filter is built, and false tells the caller that none was installed.
  return false;
#endif
  const auto refusal = [](int error) {
    // Only the bits inside SECCOMP_RET_DATA are carried as the error number the call answers.
    const auto answer = static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA;
    return sock_filter{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | answer};
  };
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const RefusedCall& call : calls) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (call.flags_argument < 0) {
      // Another call skips the refusal.
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 1));
      filter.push_back(refusal(call.error));
      continue;
    }
    // The low word of the argument (little-endian machines only, as above), masked.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 4));
    // Arguments are 8 bytes apart, so argument 2 is read at offsetof(seccomp_data, args) + 16.
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                              static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * call.flags_argument)));
    filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, call.flags));
    // The masked value equals flags only when every bit of flags is set in the argument.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.flags, 0, 1));
    filter.push_back(refusal(call.error));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  // No-new-privileges must be set before an unprivileged process may install a filter; failure of
  // either prctl answers false.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// link is listed only where the architecture defines its number; linkat is always listed.
bool refuse_links(int error) {
  return refuse_calls({
#ifdef __NR_link
      {__NR_link, error},
#endif
      {__NR_linkat, error},
  });
}

// The flags are argument 1 of open (path, flags) and argument 2 of openat (dirfd, path, flags).
bool refuse_unnamed_files() {
  // O_TMPFILE carries O_DIRECTORY too; its own bit is what tells it from opening a folder.
  constexpr unsigned kUnnamed = __O_TMPFILE;
  return refuse_calls({
#ifdef __NR_open
      {__NR_open, EOPNOTSUPP, 1, kUnnamed},
#endif
      {__NR_openat, EOPNOTSUPP, 2, kUnnamed},
  });
}

}  // namespace calvisk::test
