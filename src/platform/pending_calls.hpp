#pragma once
// What each page has pending: the calls it made that left the main thread and are not answered yet, and
// the bytes of their arguments. A page past its bound gets an immediate refusal for each further call, so
// that no page can grow the queued work without limit; the others and its pending calls go on as before.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/invoke_payload.hpp"

namespace calvisk {

inline constexpr std::string_view kTooManyPendingCalls = "当前页面待处理的请求过多，请等待已发出的请求完成后再试";

struct PendingCallLimits {
  std::size_t calls = 10'000;                  // about 40 MiB of threads and buffers when all wait
  std::size_t argument_bytes = std::size_t{1} << 30;
};

// Held by a shared_ptr: each admission keeps its owner.
class PendingCalls : public std::enable_shared_from_this<PendingCalls> {
 public:
  // Gives its call's share back when it goes.
  class Admission {
   public:
    Admission(std::shared_ptr<PendingCalls> owner, std::string page, std::size_t bytes)
        : owner_(std::move(owner)), page_(std::move(page)), bytes_(bytes) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { owner_->release(page_, bytes_); }

   private:
    std::shared_ptr<PendingCalls> owner_;
    std::string page_;
    std::size_t bytes_;
  };

  explicit PendingCalls(PendingCallLimits limits = {}) : limits_(limits) {}

  // The process's own, with the default limits.
  static PendingCalls& process();

  // Notes a call of `page` with `bytes` of arguments; null when the page has reached its bound already.
  std::shared_ptr<Admission> admit(std::string_view page, std::size_t bytes);

  std::size_t pending(std::string_view page) const;

 private:
  struct Page {
    std::size_t calls = 0;
    std::size_t bytes = 0;
  };
  void release(const std::string& page, std::size_t bytes);

  PendingCallLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Page, std::less<>> pages_;
};

// The size of a call's arguments as they came from the page.
std::size_t payload_bytes(const InvokePayload& payload);

}  // namespace calvisk
