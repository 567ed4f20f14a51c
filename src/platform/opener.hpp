// Hands a file, a folder or a web address to the desktop to open with the user's chosen program.
#pragma once

#include <expected>
#include <string>

namespace calvisk {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the target; may wait a moment for the program to report a failure.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
  // Starts the program that opens the target and returns without waiting for it: only a failure to start
  // is an error. For an opener that never waits, the same as open.
  virtual std::expected<void, std::string> start(const std::string& target) { return open(target); }
};

}  // namespace calvisk
