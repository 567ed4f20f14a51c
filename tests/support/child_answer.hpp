#pragma once
// A call made in a forked child process that first gives something up (memory, descriptors, rights,
// threads), and the text it answered. The child always ends where it answers, never in the test
// runner's own code.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace calvisk::test {

// What `call` answers in a child once `limit` (run first, in the child) said yes: "threw <what>" when it
// threw, and a text starting with "child: " when the child could not answer.
inline std::string answer_in_child(const std::function<bool()>& limit, const std::function<std::string()>& call) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "child: no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "child: no process";
  }
  if (pid == 0) {
    ::close(out[0]);
    std::string text = "child: cannot be limited so";
    try {
      if (limit()) text = call();
    } catch (const std::exception& e) {
      text = std::string("threw ") + e.what();
    }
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

}  // namespace calvisk::test
