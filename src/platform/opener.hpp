// Hands a file, a folder or a web address to the desktop to open with the user's chosen program.
#pragma once

#include <expected>
#include <string>

namespace calvisk {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

}  // namespace calvisk
