#pragma once
// Runs a command's file work on the runtime's blocking pool and waits for it, keeping apart the two ways
// it can fail: the body's own error text, and the blocking task itself failing (it threw, or the waiting
// task was stopped), which the commands report with texts of their own.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime.hpp"

namespace calvisk {

inline constexpr std::string_view kBlockingTaskStopped = "blocking task was cancelled";

struct BlockingFailure {
  std::string text;
  bool task_failed = false;  // the task did not complete; `text` says why
};

template <class F>
auto run_blocking_body(F body) -> std::expected<typename std::invoke_result_t<F&>::value_type, BlockingFailure> {
  using Result = std::invoke_result_t<F&>;
  // Wrapped so that the runtime does not take the body's own error for a failure of the task.
  struct Outcome {
    Result result;
  };
  auto handle = Runtime::instance().spawn_blocking([body = std::move(body)]() mutable { return Outcome{body()}; });
  std::expected<Outcome, std::string> joined = std::unexpected(std::string(kBlockingTaskStopped));
  if (TaskContext* ctx = TaskContext::current()) {
    if (auto done = handle.join(*ctx)) joined = std::move(*done);
  } else {
    joined = handle.join();
  }
  if (!joined) return std::unexpected(BlockingFailure{std::move(joined.error()), true});
  if (!joined->result) return std::unexpected(BlockingFailure{std::move(joined->result.error()), false});
  return std::move(*joined->result);
}

}  // namespace calvisk
