#pragma once
// Waiting in tests for something another thread or process makes true.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace calvisk::test {

// Polls until `done` holds; the bound only keeps a broken build from hanging the run.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The process is gone, or a zombie that waits for a reaper other than us.
bool process_gone(pid_t pid);

}  // namespace calvisk::test
