/*
 * Runs one HTTP exchange on a worker thread and lets the caller pull from it. The worker's
 * callbacks push the status, headers and body pieces into Shared under one mutex and condition
 * variable, and wait_headers and next_chunk wait on that same variable. Only the destructor sets
 * abandoned, which releases the worker's back-pressure wait and trips the client's cancel check
 * before the join.
 */
#include "session/http_stream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace calvisk {

struct HttpStream::Shared {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool headers_ready = false;
  int status = 0;
  HttpHeaders headers;
  std::deque<std::string> pieces;
  // Sum of the sizes held in pieces. The worker waits while it is at or above buffer_limit, and
  // next_chunk subtracts each piece as it pops it.
  std::size_t queued_bytes = 0;
  // Set by the worker once perform returns, on success or failure; with an empty queue it marks
  // the end of the body.
  bool finished = false;
  std::optional<HttpError> error;
  bool abandoned = false;
  std::size_t buffer_limit = 0;
  std::thread worker;
};

namespace {

HttpError stopped_error() { return HttpError{HttpErrorKind::Cancelled, "cancelled"}; }

}  // namespace

HttpStream::HttpStream(HttpClient client, HttpRequest request, HttpOptions options, std::size_t buffer_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->buffer_limit = buffer_limit;
  auto shared = shared_;
  shared_->worker = std::thread([shared, client = std::move(client), request = std::move(request),
                                 options = std::move(options)] {
    HttpSink sink = HttpSink::pieces([shared](std::string_view piece) {
      std::unique_lock lock(shared->mutex);
      // Back-pressure: the reader is slower than the network.
      shared->cv.wait(lock, [&] { return shared->abandoned || shared->queued_bytes < shared->buffer_limit; });
      if (shared->abandoned) return false;
      shared->pieces.emplace_back(piece);
      shared->queued_bytes += piece.size();
      shared->cv.notify_all();
      return true;
    });
    sink.on_headers = [shared](int status, const HttpHeaders& headers) {
      std::lock_guard lock(shared->mutex);
      shared->status = status;
      shared->headers = headers;
      shared->headers_ready = true;
      shared->cv.notify_all();
      return !shared->abandoned;
    };
    auto cancel = [shared] {
      std::lock_guard lock(shared->mutex);
      return shared->abandoned;
    };
    HttpResult result = client.perform(request, options, sink, cancel);
    std::lock_guard lock(shared->mutex);
    if (result) {
      // A reply whose headers never reached on_headers still gets them from the result here, so
      // wait_headers sees headers_ready rather than reporting a finished exchange as failed.
      if (!shared->headers_ready) {
        shared->status = result->status;
        shared->headers = result->headers;
        shared->headers_ready = true;
      }
    } else {
      shared->error = result.error();
    }
    shared->finished = true;
    shared->cv.notify_all();
  });
}

HttpStream::~HttpStream() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    shared_->cv.notify_all();
  }
  // The client polls its cancel check every 100 ms, so this join is short.
  if (shared_->worker.joinable()) shared_->worker.join();
}

std::expected<void, HttpError> HttpStream::wait_headers(TaskContext& ctx) {
  std::unique_lock lock(shared_->mutex);
  auto ready = [&] { return shared_->headers_ready || shared_->finished; };
  if (wait_until_ready(ctx, lock, shared_->cv, ready) == WaitResult::Stopped) {
    return std::unexpected(stopped_error());
  }
  // Finished without headers means the transfer failed; when no error was stored, a default
  // HttpError is given.
  if (!shared_->headers_ready) return std::unexpected(shared_->error.value_or(HttpError{}));
  return {};
}

int HttpStream::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

const HttpHeaders& HttpStream::headers() const {
  // Written once, before headers_ready is published; stable afterwards.
  return shared_->headers;
}

std::expected<std::optional<std::string>, HttpError> HttpStream::next_chunk(TaskContext& ctx) {
  std::unique_lock lock(shared_->mutex);
  auto ready = [&] { return !shared_->pieces.empty() || shared_->finished; };
  if (wait_until_ready(ctx, lock, shared_->cv, ready) == WaitResult::Stopped) {
    return std::unexpected(stopped_error());
  }
  // Queued pieces are handed out before any error or end is reported, so a transfer that fails
  // midway still delivers what arrived.
  if (!shared_->pieces.empty()) {
    std::string piece = std::move(shared_->pieces.front());
    shared_->pieces.pop_front();
    shared_->queued_bytes -= piece.size();
    // Wakes the worker if it is blocked on the buffer limit.
    shared_->cv.notify_all();
    return std::optional<std::string>(std::move(piece));
  }
  if (shared_->error) return std::unexpected(*shared_->error);
  return std::optional<std::string>{};
}

}  // namespace calvisk
