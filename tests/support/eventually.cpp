/*
 * Polls a condition until a steady-clock deadline, and tells whether a process is gone or a zombie
 * from its /proc stat line.
 */
#include "support/eventually.hpp"

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

namespace calvisk::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  // The state letter sits two past the last ')', so parentheses inside the command name cannot
  // mislead the check.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace calvisk::test
