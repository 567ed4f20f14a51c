// The pages of every window as their bridges report them, and the calls of each page handed on in the
// order the page sent them. Used on the main thread only.
//
// A page's bridge says when its page is shown (it loaded, or came back from the page cache) and when it
// went into the page cache; a page that another page of its window replaced without going there is gone,
// and so is the oldest of too many kept in the cache. A gone page's late and held messages are dropped,
// never handed on, and its number stays known for a while so that nothing of it comes back to life. A
// gone page shown again (its page cache gave it back) is a new page; a large message is bound to the
// page life it began in, so that what the earlier life sent is dropped.
//
// Order: a message reaches the native side by one of two ways (a small one posted to the message handler
// and read at once, a large one gathered in parts and read off the main thread), so a later message can
// be ready before an earlier one; each carries its place in its page's order, and a ready message waits
// here only for the messages its page sent before it. Pages do not wait for each other. A held message
// counts against its window's bounds on pending calls (as the call it becomes would: a logout within its
// window's reserve for sign-ins and logouts); past them, it is refused at once. A place that will not come (its message refused on the way)
// costs nothing but a bit of its page's, and a place further ahead of the page's order than any page can
// have messages outstanding is refused outright.
//
// Bounds: every page the book holds that was never shown counts against its window's bounds, as one
// pending call and its bookkeeping, so a page that names page numbers of its own pays for each; a page that
// its window cannot count is not made, and its message is dropped. A page the shell has shown is one the
// window really loaded: it is held for nothing but what it keeps.
//
// Answers: an answer goes to its page only while that page is shown; one for a page in the page cache is
// kept until the page is shown again, one for a gone page is dropped. What a hidden page keeps counts
// against its window's bounds; a hidden page that cannot keep one more answer is given up, as the oldest
// of too many in the page cache is, so that nothing is lost unsaid. An answer that reached another page of
// the window is kept only when it carries the seal the book gave it as it went out, so that a page cannot
// make the shell keep answers for calls that were never made.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/invoke_message.hpp"
#include "platform/page_life.hpp"
#include "platform/pending_calls.hpp"

namespace calvisk {

// The refusal of a message whose place is further ahead of its page's order than any page's can be.
inline constexpr std::string_view kPlaceTooFarAhead = "message is too far ahead of its page's earlier messages";

class PageBook {
 public:
  using Message = std::expected<InvokeMessage, InvokeMessageRefusal>;
  // Gets every message of a live page, the refused ones included, in its page's order.
  using Handler = std::function<void(const std::shared_ptr<PageLife>& page, Message message)>;
  // Whether a command is always taken, whatever its window has pending.
  using AlwaysTaken = std::function<bool(std::string_view command)>;

  // An answer on its way to a page: the call's id, whether it succeeded, and its JSON text.
  struct Answer {
    std::uint64_t id = 0;
    bool ok = true;
    std::string text;
  };

  // Pages of one window kept in the page cache; when one more goes there, the oldest is given up.
  static constexpr std::size_t kHiddenPagesKept = 4;
  // Gone page numbers a window remembers, so that their late messages are known for what they are.
  static constexpr std::size_t kGoneNumbersKept = 256;
  // How far ahead of the first place not handed on yet a page's message may be: more than a window may
  // have pending, so that no message of the bridge's comes near it.
  static constexpr std::uint64_t kOrderSpan = 16'384;
  // What the book keeps of a page at most (its entry, its life and its ring of places given up), counted
  // against its window's argument bytes.
  static constexpr std::size_t kPageBytes = kOrderSpan / 8 + 2048;

  // `pending` must be owned by a shared_ptr and outlive the book.
  PageBook(Handler handler, PendingCalls& pending, AlwaysTaken always_taken = nullptr);

  struct Shown {
    std::shared_ptr<PageLife> page;
    std::vector<Answer> answers;  // kept while the page was in the page cache, in the order they came
    // The page had been given up (or was never seen) though it sent calls before: the calls it still
    // waits on will never be answered.
    bool lost_calls = false;
  };
  // Page `number` of `window` is shown; `next_place` is the first place in its order that it has not
  // used. Every other page of the window that is not in the page cache is gone.
  Shown shown(const std::string& window, std::uint64_t number, std::uint64_t next_place);
  // Page `number` of `window` went into the page cache and may be shown again.
  void hidden(const std::string& window, std::uint64_t number);
  // Every page of `window` is gone (the window went away, or the process that ran its pages ended).
  void forget(std::string_view window);
  // As forget, for a window that is gone for good: the book keeps nothing of it, not even its gone page
  // numbers (nothing can come from it any more).
  void close(std::string_view window);

  // The message of `order` from a page of `window` is ready: handed on now, with those held behind it,
  // when every earlier one of its page has been; held until then otherwise. A place already handed on or
  // already held (not from the bridge) is handed on at once.
  void ready(const std::string& window, SentOrder order, Message message);
  // The message of `order` will not come (refused, or lost on its way): nothing waits for it. Does nothing
  // when that message is ready already or was handed on.
  void give_up(const std::string& window, SentOrder order);
  // As ready and give_up, for a message at `place` that `page` began to send while it was live (a large
  // one, gathered and read over time): dropped when that page is gone, even though its number may have
  // been shown again since (a page given up from the page cache comes back as another page).
  void ready(const std::shared_ptr<PageLife>& page, std::uint64_t place, Message message);
  void give_up(const std::shared_ptr<PageLife>& page, std::uint64_t place);

  enum class Route { Deliver, Kept, Dropped };
  // Where an answer for `page` goes now: to the page, which is shown (Deliver); kept for when it is shown
  // again (Kept, the answer taken); nowhere, as the page is gone (Dropped).
  Route route(const PageLife& page, Answer& answer);
  // An answer for page `number` that reached another page of `window`, with the seal it carried: kept if
  // that page is in the page cache and the seal is the one the book gave this very answer (its call, its
  // outcome and its text), dropped otherwise. An answer already kept is kept once.
  void misrouted(const std::string& window, std::uint64_t number, Answer answer, std::string_view seal);
  // An answer for page `number` that the shell itself held while another page of `window` was shown: kept
  // as `misrouted` keeps a sealed one.
  void take_back(const std::string& window, std::uint64_t number, Answer answer);

  // The live page `number` of `window`; null when it is gone or was never seen.
  std::shared_ptr<PageLife> find(std::string_view window, std::uint64_t number) const;
  // True when page `number` of `window` is gone (as far as the book remembers).
  bool gone(std::string_view window, std::uint64_t number) const;

  // The seal an answer for page `number` of `window` carries to the page, by which the book knows it again
  // should another page of the window hand it back; empty when no such page lives.
  std::string seal(std::string_view window, std::uint64_t number, const Answer& answer) const;

  // For the tests: messages held, live pages, and windows the book keeps anything of.
  std::size_t held() const;
  std::size_t pages() const;
  std::size_t windows() const { return windows_.size(); }

 private:
  struct Held {
    Message message;
    std::shared_ptr<PendingCalls::Admission> share;
  };
  // Places after the first not handed on yet that will not come, as bits of a ring over kOrderSpan places.
  class GivenUp {
   public:
    bool has(std::uint64_t place) const { return bits_ && bits_->test(place % kOrderSpan); }
    void add(std::uint64_t place);
    void remove(std::uint64_t place) {
      if (bits_) bits_->reset(place % kOrderSpan);
    }

   private:
    std::unique_ptr<std::bitset<kOrderSpan>> bits_;  // made at the first place given up
  };
  struct Page {
    std::shared_ptr<PageLife> life;
    std::shared_ptr<PendingCalls::Admission> share;  // of its window's bounds, for the page itself
    bool hidden = false;
    std::uint64_t hidden_at = 0;  // when it went into the page cache, in the window's count
    std::uint64_t next = 1;       // the first place not handed on yet
    std::map<std::uint64_t, Held> waiting;  // ready places after it
    GivenUp given_up;
    std::vector<Answer> kept;
    std::set<std::uint64_t> kept_ids;
    std::shared_ptr<PendingCalls::Admission> kept_share;  // of its window's bounds, for what it keeps
    std::uint64_t serial = 0;  // this life's, in the book's count: a seal is good for one life
  };
  struct Window {
    std::map<std::uint64_t, Page> pages;  // by number
    std::deque<std::uint64_t> gone;       // the latest gone numbers, oldest first
    std::uint64_t hides = 0;
  };

  // The live page, made when a page speaks for the first time; null when that number is gone, or when its
  // window cannot count one more page (unless `shown`: a page the view shows is always made).
  Page* page_for(const std::string& window, std::uint64_t number, bool shown = false);
  Page* live_page(std::string_view window, std::uint64_t number);
  void end_page(Window& window, std::uint64_t number);
  // True while `page` is the live page of its number.
  bool live(const PageLife& page) const;
  // Takes `life` by value: a handler may end the page, and with it the book's own pointer.
  void hand_on(const std::string& window, std::uint64_t number, std::shared_ptr<PageLife> life);
  // Keeps an answer for a hidden page; false when its window cannot count it.
  bool keep(const std::string& window, Page& page, Answer& answer);
  std::string seal_of(const Page& page, const Answer& answer) const;

  Handler handler_;
  PendingCalls& pending_;
  AlwaysTaken always_taken_;
  std::string seal_key_;  // random, the book's own; no seal is good without it
  std::uint64_t serials_ = 0;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace calvisk
