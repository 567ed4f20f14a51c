#pragma once
// What each window has pending: the calls its pages made that left the main thread and are not answered
// yet, the bytes of their arguments, the messages its pages are still sending, what its hidden pages keep
// for when they are shown again, and the bookkeeping of the pages the shell holds for it. Every page of a
// window the shell holds (the shown one and those in the page cache) shares the window's bounds, so a page
// cannot multiply them by naming page numbers of its own. Past a bound a further call is refused at once;
// the window's other calls go on as before.
//
// Command bodies hold a thread each while pending, out of a bound shared by every window: a window may hold
// at most three quarters of the threads the others leave (one while any is left), so that however many
// calls one window sends, every other window finds threads for its own. The account service's commands run
// on threads of their own, shared the same way; a quarter of them is kept for the calls that are always
// taken (a sign-in, a logout), which no window's calls can take.
//
// Every call also counts against a bound of the whole process, shared the same way: a window may hold at
// most three quarters of the calls and of the bytes the other windows leave, and a window that has nothing
// pending is always admitted, so that no window, and no number of gone pages, keeps another window from
// being answered (a window's sign-ins and logouts that run on count in the window, see below).
//
// A call that must always be taken (a sign-in, a logout) is never refused for what else is pending: such
// calls have a small reserve of their own beside the window's other bounds, sized for what they need, so
// that one far larger than these commands ever are, or a flood of them, is refused. They count in their
// window's and the process's totals like every other call, so a window holds at most its own bounds and
// that reserve, and the process passes its bounds by no more than the windows' reserves. When their page
// goes they run on and go on counting in their window, so that no number of reloads multiplies them.
//
// What a hidden page keeps for when it is shown again counts against its window's bounds too, but a window
// that holds nothing else (nor anything but its sign-ins and logouts) is taken as one with nothing pending.
//
// A call that runs on after its page went (a generation that has begun, a download, a lane call keeping
// its turn) leaves its window's count for one slice of the process that every such call shares, and which
// the windows' shares count as one other holder. The slice holds at most half of the command threads and
// half of the account threads: a call that finds no room there is stopped by its owner.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "platform/invoke_payload.hpp"

namespace calvisk {

// The answer of a call refused for what its own window has pending: its own bounds, or a share it would have
// filled were it alone. One refused for what the other windows hold is answered kNoCommandThread, the client
// is busy.
inline constexpr std::string_view kTooManyPendingCalls = "当前页面待处理的请求过多，请等待已发出的请求完成后再试";

struct PendingCallLimits {
  // Each window's own, shared by every page of it the shell holds.
  std::size_t calls = 10'000;                  // about 40 MiB of threads and buffers when all wait
  std::size_t argument_bytes = std::size_t{1} << 30;
  std::size_t account_calls = 64;              // the account service's commands, apart
  // Every window's calls together, those that run on after their page went included; a window holds at
  // most three quarters of what the others leave.
  std::size_t process_calls = 20'000;
  std::size_t process_argument_bytes = std::size_t{2} << 30;
  // Each window's reserve for the calls that are always taken, beside its bounds above and counted in the
  // process's. A sign-in carries an account name, a password and a few short device fields, well under a
  // kilobyte; a logout carries nothing. No user sends sixteen at once, and the four windows' reserves
  // together are the quarter of the account service's threads kept for these calls, so none waits for one.
  std::size_t always_calls = 16;
  std::size_t always_bytes = 64 * 1024;
};

// What a pending call holds on to.
enum class PendingKind {
  Other,          // memory, and a turn on the keyed lanes (a lane body, a message held for its turn)
  CommandThread,  // a command thread, out of the bound all windows share
  Account,        // a thread of the account service's commands
  Kept,           // memory: an answer a hidden page keeps for when it is shown again
};

// Held by a shared_ptr: each admission keeps its owner.
class PendingCalls : public std::enable_shared_from_this<PendingCalls> {
  struct Holder;

 public:
  // A call's share; it is given back when the admission goes, or at release().
  class Admission {
   public:
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { release(); }

    // Gives the share back now; once is enough.
    void release();
    // The call's page went and the call runs on: from now on it counts in the slice of calls that run on
    // after their page went, and no longer in its window's (a call that is always taken stays in its
    // window's). False, and nothing moved, when the slice has no room for the thread the call holds: its
    // owner stops it instead.
    bool run_on();
    // Adds `bytes` to the call (a message that is still arriving); refused, with the text, past a bound,
    // the call's own bytes counted.
    std::expected<void, std::string_view> grow(std::size_t bytes);

   private:
    friend class PendingCalls;
    Admission(std::shared_ptr<PendingCalls> owner, std::shared_ptr<Holder> holder, std::size_t bytes,
              PendingKind kind, std::size_t pool, bool always)
        : owner_(std::move(owner)), holder_(std::move(holder)), bytes_(bytes), kind_(kind), pool_(pool),
          always_(always) {}

    std::shared_ptr<PendingCalls> owner_;
    std::shared_ptr<Holder> holder_;  // null once released
    std::size_t bytes_;
    PendingKind kind_;
    std::size_t pool_;  // the threads of its kind, as it was admitted
    bool always_;       // always taken: it holds no thread of the shares
  };
  using Share = std::shared_ptr<Admission>;

  explicit PendingCalls(PendingCallLimits limits = {}) : limits_(limits) {}

  // The process's own, with the default limits.
  static PendingCalls& process();

  // Notes a call of `window` with `bytes` of arguments, or the text to refuse it with: kTooManyPendingCalls
  // past the window's own bounds, kNoCommandThread past what the process has to give. `threads` is the bound of
  // the threads of the call's kind (the command threads, or the account service's). A call that must always
  // be taken (a sign-in, a logout) is refused only past its window's reserve for such calls; it holds no
  // thread of the shares, but it counts.
  std::expected<Share, std::string_view> admit(std::string_view window, std::size_t bytes,
                                               PendingKind kind = PendingKind::Other, std::size_t threads = 0,
                                               bool always = false);

  // The window's pending calls (account commands apart, those always taken included), and of those the
  // command threads it holds.
  std::size_t pending(std::string_view window) const;
  std::size_t threads(std::string_view window) const;
  // The window's pending account service commands.
  std::size_t account_calls(std::string_view window) const;
  // The calls that run on after their page went, and the command and account threads they hold.
  std::size_t gone_pending() const;
  std::size_t gone_threads() const;
  std::size_t gone_account_calls() const;
  // The bytes of the window's pending calls and of what it keeps.
  std::size_t pending_bytes(std::string_view window) const;
  // Every pending call of the process, and their bytes.
  std::size_t process_pending() const;
  std::size_t process_bytes() const;

 private:
  struct Counts {
    std::size_t calls = 0;
    std::size_t bytes = 0;
    std::size_t threads = 0;
    std::size_t accounts = 0;
  };
  struct Holder : Counts {
    std::string window;  // empty for the slice of gone pages' calls
    // Of `calls` and `bytes`, what the calls that are always taken hold (the reserve's).
    std::size_t always_calls = 0;
    std::size_t always_bytes = 0;
    std::size_t kept = 0;  // of `calls`: answers kept for hidden pages
    bool empty() const { return calls == 0 && accounts == 0; }
    // Nothing pending but what hidden pages keep and the reserve holds.
    bool idle() const { return calls == always_calls + kept && accounts == 0; }
  };

  std::string_view refusal(const Holder& holder, std::size_t bytes, PendingKind kind, std::size_t threads,
                           bool always) const;
  void add(Holder& holder, std::size_t bytes, PendingKind kind, bool always);
  void remove(Holder& holder, std::size_t bytes, PendingKind kind, bool always);
  void forget_if_empty(const std::shared_ptr<Holder>& holder);
  Counts counts_of(std::string_view window) const;

  PendingCallLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Holder>, std::less<>> windows_;  // those with calls pending
  std::shared_ptr<Holder> gone_ = std::make_shared<Holder>();
  Counts process_;  // every holder's together
};

// The size of a call's arguments as they came from the page.
std::size_t payload_bytes(const InvokePayload& payload);

}  // namespace calvisk
