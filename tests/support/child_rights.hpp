#pragma once
// What a test child may give up to run short of something a test process has plenty of: descriptors
// (a real, lowered RLIMIT_NOFILE, as a client with many files open meets it) and the superuser's rights
// (tests run as root here, and root reads and opens any file whatever its mode). For forked children only:
// neither is ever given back.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace calvisk::test {

inline constexpr uid_t kPlainUser = 65534;  // nobody

// Lowers the soft descriptor limit so that exactly `count` descriptor numbers are free below it.
inline bool leave_descriptors_free(int count) {
  int limit = 0;
  for (int free_below = 0;; ++limit) {
    if (::fcntl(limit, F_GETFD) != -1 || errno != EBADF) continue;
    if (free_below == count) break;
    ++free_below;
  }
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return false;
  current.rlim_cur = static_cast<rlim_t>(limit);
  return ::setrlimit(RLIMIT_NOFILE, &current) == 0;
}

// Drops every right of the superuser for good; true when the process runs as the plain user now.
inline bool become_plain_user() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kPlainUser) == 0 && ::setuid(kPlainUser) == 0;
}

}  // namespace calvisk::test
