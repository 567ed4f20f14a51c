#pragma once
// Runs a body as a task of the runtime and gives its result once it ends on its own. A body still running
// after the bound is stopped and gives kStillRunning instead, so a wait that should end by itself but does
// not fails its test rather than hanging the run. The bound only guards the run; it measures nothing.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace calvisk::test {

inline constexpr std::string_view kStillRunning = "<still running when the test gave up>";

template <class F>
auto run_bounded(F body, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto handle = Runtime::instance().spawn(std::move(body));
  using Result = decltype(handle.join());
  if (!eventually([&] { return handle.ready(); }, bound)) {
    handle.context()->cancel();
    (void)handle.join();
    return Result(std::unexpected(std::string(kStillRunning)));
  }
  return handle.join();
}

}  // namespace calvisk::test
