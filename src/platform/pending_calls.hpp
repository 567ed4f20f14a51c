#pragma once
// What each page has pending: the calls it made that left the main thread and are not answered yet, and
// the bytes of their arguments. A page past its bound gets an immediate refusal for each further call, so
// that no page can grow the queued work without limit; the others and its pending calls go on as before.
//
// Command bodies hold a thread each while pending, out of a bound shared by every page: a page may hold
// at most three quarters of the threads the other pages leave (at least one while any is left), so that
// however many calls one page sends, every other page finds threads for its own. The account service's
// commands run on threads of their own and count against a small bound of their own, so that neither a
// flood of other calls nor the page bound keeps a sign-in or a logout from being taken.
//
// Every call also counts against a bound of the whole process, for as long as it is pending: a call that
// runs on after its page went (a generation, a download) no longer weighs on the page that replaced it,
// but a page that reloads in a loop still cannot pile up work without limit.
#include <cstddef>
#include <expected>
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
  std::size_t account_calls = 64;              // the account service's commands, apart
  // Every page's calls together, those of pages that went included.
  std::size_t process_calls = 20'000;
  std::size_t process_argument_bytes = std::size_t{2} << 30;
};

// What a pending call holds on to.
enum class PendingKind {
  Other,          // memory, and a turn on the keyed lanes (a lane body, a message held for its turn)
  CommandThread,  // a command thread, out of the bound all pages share
  Account,        // a thread of the account service's commands
};

// Held by a shared_ptr: each admission keeps its owner.
class PendingCalls : public std::enable_shared_from_this<PendingCalls> {
 public:
  // Gives its call's share back when it goes.
  class Admission {
   public:
    Admission(std::shared_ptr<PendingCalls> owner, std::string page, std::size_t bytes, PendingKind kind)
        : owner_(std::move(owner)), page_(std::move(page)), bytes_(bytes), kind_(kind) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { owner_->release(page_, bytes_, kind_); }

   private:
    std::shared_ptr<PendingCalls> owner_;
    std::string page_;
    std::size_t bytes_;
    PendingKind kind_;
  };

  explicit PendingCalls(PendingCallLimits limits = {}) : limits_(limits) {}

  // The process's own, with the default limits.
  static PendingCalls& process();

  // Notes a call of `page` with `bytes` of arguments; null when the page has reached its bound already.
  // A CommandThread call also needs a share of `thread_bound`, the command threads all pages share.
  std::shared_ptr<Admission> admit(std::string_view page, std::size_t bytes, PendingKind kind = PendingKind::Other,
                                   std::size_t thread_bound = 0);
  // As admit, with the text a refused call is answered: kTooManyPendingCalls past the page's bounds, the
  // busy text past the process's. A call that must always be taken (a logout) is counted and never
  // refused.
  std::expected<std::shared_ptr<Admission>, std::string_view> admit_call(std::string_view page, std::size_t bytes,
                                                                          PendingKind kind, std::size_t thread_bound,
                                                                          bool always = false);

  // The page's pending calls (account commands apart), and of those the command threads it holds.
  std::size_t pending(std::string_view page) const;
  std::size_t threads(std::string_view page) const;
  // The page's pending account service commands.
  std::size_t account_calls(std::string_view page) const;
  // Every pending call of the process, account commands included.
  std::size_t process_pending() const;

 private:
  struct Page {
    std::size_t calls = 0;
    std::size_t bytes = 0;
    std::size_t threads = 0;
    std::size_t accounts = 0;
  };
  Page counts_of(std::string_view page) const;
  void release(const std::string& page, std::size_t bytes, PendingKind kind);

  PendingCallLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Page, std::less<>> pages_;
  std::size_t threads_ = 0;  // held by all pages
  std::size_t process_calls_ = 0;
  std::size_t process_bytes_ = 0;
};

// The size of a call's arguments as they came from the page.
std::size_t payload_bytes(const InvokePayload& payload);

}  // namespace calvisk
