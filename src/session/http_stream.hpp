#pragma once
// A pull-style HTTP exchange: the response's status and headers first, then the body piece by piece,
// each wait going through the task's stop condition. The HTTP client only offers a push-style
// `perform`, so the exchange runs on a thread of its own and hands pieces over through a bounded
// queue. Dropping the stream abandons the exchange: the transfer is cancelled and its connection closed.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/task_context.hpp"
#include "net/http_client.hpp"

namespace calvisk {

class HttpStream {
 public:
  // Starts the exchange at once. At most `buffer_limit` bytes wait unread before the transfer pauses.
  HttpStream(HttpClient client, HttpRequest request, HttpOptions options, std::size_t buffer_limit = 1u << 20);
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  ~HttpStream();

  // Waits for the final response's status and headers. A stop of the task gives HttpErrorKind::Cancelled
  // (the transfer keeps running until the stream is dropped).
  std::expected<void, HttpError> wait_headers(TaskContext& ctx);
  int status() const;
  const HttpHeaders& headers() const;

  // The next piece of the body, nothing once it has ended (and on every later call), or the error that
  // ended the transfer. A stop of the task gives HttpErrorKind::Cancelled.
  std::expected<std::optional<std::string>, HttpError> next_chunk(TaskContext& ctx);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace calvisk
