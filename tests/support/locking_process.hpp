#pragma once
// A child process that holds the lock of a file as a live writer or client of ours does (flock on a
// descriptor of its own), until it is ended or dropped. Its process id plays no part in what the client
// decides: the lock alone keeps the file.
#include <filesystem>

#include <sys/types.h>

namespace calvisk::test {

class LockingProcess {
 public:
  explicit LockingProcess(const std::filesystem::path& path);
  LockingProcess(const LockingProcess&) = delete;
  LockingProcess& operator=(const LockingProcess&) = delete;
  ~LockingProcess() { end(); }

  // True once the child holds the lock.
  bool locked() const { return locked_; }
  // Kills the child and waits for it: the lock goes with it.
  void end();

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace calvisk::test
