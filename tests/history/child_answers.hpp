#pragma once
// A call made in a child process that runs short of something a test process has plenty of, and the text
// it answered: a real, lowered RLIMIT_NOFILE with exactly N descriptors free (as a client with many files
// open meets it), or a plain user's rights (tests run as root here, and root reads any folder).
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/file_leftovers.hpp"
#include "history/pending_records.hpp"
#include "support/child_rights.hpp"

namespace calvisk::test {

// What `call` answers in a child once `limit` (run first, in the child) said yes; a text starting with
// "child: " when the child could not answer.
inline std::string answer_in_child(const std::function<bool()>& limit, const std::function<std::string()>& call) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "child: no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // What a process has long set up before it runs short: the random source, the case tables.
    (void)temp_random_part();
    (void)history_record_key("warm");
    const std::string text = limit() ? call() : "child: cannot be limited so";
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: ended with status " + std::to_string(status);
  return text;
}

inline std::string answer_with_free_descriptors(int count, const std::function<std::string()>& call) {
  return answer_in_child([count] { return leave_descriptors_free(count); }, call);
}

// The tree is given to the plain user first, so that only the modes the test sets stand in its way.
inline std::string answer_as_plain_user(const std::filesystem::path& tree, const std::function<std::string()>& call) {
  if (::geteuid() == 0) {
    if (::chown(tree.c_str(), kPlainUser, kPlainUser) != 0) return "child: cannot give the tree away";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
      if (::lchown(entry.path().c_str(), kPlainUser, kPlainUser) != 0) return "child: cannot give the tree away";
    }
  }
  return answer_in_child(become_plain_user, call);
}

}  // namespace calvisk::test
