#include "platform/page_book.hpp"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "core/hmac.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace calvisk {

namespace {

bool among(const std::deque<std::uint64_t>& numbers, std::uint64_t number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

std::size_t message_bytes(const PageBook::Message& message) {
  return message ? payload_bytes(message->payload) : 0;
}

}  // namespace

PageBook::PageBook(Handler handler, PendingCalls& pending, AlwaysTaken always_taken)
    : handler_(std::move(handler)), pending_(pending), always_taken_(std::move(always_taken)) {
  seal_key_ = random_bytes(32).value_or(std::string());
}

void PageBook::GivenUp::add(std::uint64_t place) {
  if (!bits_) bits_ = std::make_unique<std::bitset<kOrderSpan>>();
  bits_->set(place % kOrderSpan);
}

PageBook::Page* PageBook::page_for(const std::string& window, std::uint64_t number, bool shown) {
  Window& w = windows_[window];
  if (among(w.gone, number)) return nullptr;
  auto it = w.pages.find(number);
  if (it != w.pages.end()) return &it->second;
  // Each page counts against its window: a page that names numbers of its own pays for every one of them.
  // The page the view shows is one of the few a window has, and no made-up number.
  std::shared_ptr<PendingCalls::Admission> share;
  if (!shown) {
    auto admitted = pending_.admit(window, kPageBytes);
    if (!admitted) {
      if (w.pages.empty() && w.gone.empty()) windows_.erase(window);
      return nullptr;
    }
    share = std::move(*admitted);
  }
  it = w.pages.emplace(number, Page{}).first;
  it->second.life = std::make_shared<PageLife>(window, number);
  it->second.share = std::move(share);
  it->second.serial = ++serials_;
  return &it->second;
}

PageBook::Page* PageBook::live_page(std::string_view window, std::uint64_t number) {
  auto w = windows_.find(window);
  if (w == windows_.end()) return nullptr;
  auto it = w->second.pages.find(number);
  return it == w->second.pages.end() ? nullptr : &it->second;
}

void PageBook::end_page(Window& window, std::uint64_t number) {
  auto it = window.pages.find(number);
  if (it == window.pages.end()) return;
  // Out of the book first: what stops with the page may call back in.
  Page page = std::move(it->second);
  window.pages.erase(it);
  window.gone.push_back(number);
  if (window.gone.size() > kGoneNumbersKept) window.gone.pop_front();
  page.life->end();
}

PageBook::Shown PageBook::shown(const std::string& window, std::uint64_t number, std::uint64_t next_place) {
  Window& w = windows_[window];
  Shown result;
  bool given_up = false;
  if (auto gone = std::find(w.gone.begin(), w.gone.end(), number); gone != w.gone.end()) {
    w.gone.erase(gone);
    given_up = true;
  }
  const bool known = w.pages.contains(number);
  Page& page = *page_for(window, number, true);
  if (!known) {
    page.next = std::max<std::uint64_t>(next_place, 1);
    result.lost_calls = given_up || next_place > 1;
  }
  page.hidden = false;
  page.share.reset();  // the view shows it: one of the few a window has, and no made-up number
  result.page = page.life;
  result.answers = std::move(page.kept);
  page.kept.clear();
  page.kept_ids.clear();
  page.kept_share.reset();
  // One document is shown at a time: the others that did not go into the page cache are gone.
  std::vector<std::uint64_t> replaced;
  for (const auto& [other, entry] : w.pages) {
    if (other != number && !entry.hidden) replaced.push_back(other);
  }
  for (std::uint64_t other : replaced) end_page(w, other);
  return result;
}

void PageBook::hidden(const std::string& window, std::uint64_t number) {
  auto w = windows_.find(window);
  if (w == windows_.end()) return;
  auto it = w->second.pages.find(number);
  if (it == w->second.pages.end()) return;
  it->second.hidden = true;
  it->second.hidden_at = ++w->second.hides;
  for (;;) {
    std::size_t count = 0;
    const Page* oldest = nullptr;
    std::uint64_t oldest_number = 0;
    for (const auto& [n, page] : w->second.pages) {
      if (!page.hidden) continue;
      ++count;
      if (!oldest || page.hidden_at < oldest->hidden_at) {
        oldest = &page;
        oldest_number = n;
      }
    }
    if (count <= kHiddenPagesKept) return;
    end_page(w->second, oldest_number);
  }
}

void PageBook::forget(std::string_view window) {
  // The window is looked up anew for each page: what stops with a page may call back in.
  for (;;) {
    auto w = windows_.find(window);
    if (w == windows_.end() || w->second.pages.empty()) return;
    end_page(w->second, w->second.pages.begin()->first);
  }
}

void PageBook::close(std::string_view window) {
  forget(window);
  // A handler run as a page ended may have spoken for the window again: what it left goes too.
  if (auto w = windows_.find(window); w != windows_.end()) windows_.erase(w);
}

bool PageBook::live(const PageLife& page) const {
  auto w = windows_.find(page.window());
  if (w == windows_.end()) return false;
  auto it = w->second.pages.find(page.number());
  return it != w->second.pages.end() && it->second.life.get() == &page;
}

void PageBook::ready(const std::shared_ptr<PageLife>& page, std::uint64_t place, Message message) {
  if (live(*page)) ready(page->window(), SentOrder{page->number(), place}, std::move(message));
}

void PageBook::give_up(const std::shared_ptr<PageLife>& page, std::uint64_t place) {
  if (live(*page)) give_up(page->window(), SentOrder{page->number(), place});
}

void PageBook::ready(const std::string& window, SentOrder order, Message message) {
  Page* page = page_for(window, order.page);
  if (!page) return;  // from a page that is gone, or that its window cannot hold: nobody waits for it
  std::shared_ptr<PageLife> life = page->life;
  const std::optional<std::uint64_t> id = message ? std::optional(message->id) : message.error().id;
  if (order.place >= page->next && order.place - page->next >= kOrderSpan) {
    // No page has that many messages outstanding: not from the bridge, and nothing waits for it.
    return handler_(life, std::unexpected(InvokeMessageRefusal{id, order, std::string(kPlaceTooFarAhead)}));
  }
  if (order.place < page->next || page->waiting.contains(order.place) || page->given_up.has(order.place)) {
    return handler_(life, std::move(message));
  }
  Held held{std::move(message), nullptr};
  if (order.place != page->next) {
    // It waits for earlier ones: it holds memory for its window, so it counts against the window's bounds,
    // as the call it becomes would.
    const bool always = always_taken_ && held.message && always_taken_(held.message->command);
    auto share = pending_.admit(window, message_bytes(held.message), PendingKind::Other, 0, always);
    if (!share) {
      page->given_up.add(order.place);
      handler_(life, std::unexpected(InvokeMessageRefusal{id, order, std::string(share.error())}));
      return hand_on(window, order.page, life);
    }
    held.share = std::move(*share);
  }
  page->waiting.emplace(order.place, std::move(held));
  hand_on(window, order.page, life);
}

void PageBook::give_up(const std::string& window, SentOrder order) {
  Page* page = live_page(window, order.page);
  if (!page || order.place < page->next || order.place - page->next >= kOrderSpan) return;
  if (page->waiting.contains(order.place)) return;  // a message already ready keeps its place
  page->given_up.add(order.place);
  hand_on(window, order.page, page->life);
}

void PageBook::hand_on(const std::string& window, std::uint64_t number, std::shared_ptr<PageLife> life) {
  // A handler may come back here (a nested main loop) or end the page (a command that closes its own
  // window): each message leaves the map before it is handed on, and the page is looked up anew.
  for (;;) {
    Page* page = live_page(window, number);
    if (!page || page->life != life) return;
    if (page->given_up.has(page->next)) {
      page->given_up.remove(page->next);
      ++page->next;
      continue;
    }
    auto first = page->waiting.begin();
    if (first == page->waiting.end() || first->first != page->next) return;
    Held held = std::move(first->second);
    page->waiting.erase(first);
    ++page->next;
    held.share.reset();  // handed on, it counts as the call it becomes, if it does
    handler_(life, std::move(held.message));
  }
}

bool PageBook::keep(const std::string& window, Page& page, Answer& answer) {
  if (page.kept_ids.contains(answer.id)) return true;
  // What the answer holds: its text, its entry, and the node that knows its id.
  constexpr std::size_t kIdNode = 4 * sizeof(void*) + sizeof(std::uint64_t);
  const std::size_t bytes = answer.text.size() + sizeof(Answer) + kIdNode;
  if (page.kept_share) {
    if (!page.kept_share->grow(bytes)) return false;
  } else {
    auto share = pending_.admit(window, bytes, PendingKind::Kept);
    if (!share) return false;
    page.kept_share = std::move(*share);
  }
  page.kept_ids.insert(answer.id);
  page.kept.push_back(std::move(answer));
  return true;
}

PageBook::Route PageBook::route(const PageLife& page, Answer& answer) {
  auto w = windows_.find(page.window());
  if (w == windows_.end()) return Route::Dropped;
  auto it = w->second.pages.find(page.number());
  if (it == w->second.pages.end() || it->second.life.get() != &page) return Route::Dropped;
  if (!it->second.hidden) return Route::Deliver;
  if (keep(w->first, it->second, answer)) return Route::Kept;
  // The window cannot count it: the page is given up, and told so should it be shown again.
  end_page(w->second, page.number());
  return Route::Dropped;
}

void PageBook::misrouted(const std::string& window, std::uint64_t number, Answer answer, std::string_view seal) {
  const std::string expected = this->seal(window, number, answer);
  if (expected.empty() || seal.size() != expected.size() ||
      CRYPTO_memcmp(seal.data(), expected.data(), expected.size()) != 0) {
    return;  // no answer the book gave out
  }
  take_back(window, number, std::move(answer));
}

void PageBook::take_back(const std::string& window, std::uint64_t number, Answer answer) {
  auto w = windows_.find(window);
  if (w == windows_.end()) return;
  auto it = w->second.pages.find(number);
  if (it == w->second.pages.end() || !it->second.hidden) return;
  if (!keep(window, it->second, answer)) end_page(w->second, number);
}

std::string PageBook::seal_of(const Page& page, const Answer& answer) const {
  if (seal_key_.empty()) return {};
  std::string sealed = page.life->window() + "\n" + std::to_string(page.life->number()) + "\n" +
                       std::to_string(page.serial) + "\n" + std::to_string(answer.id) + "\n" +
                       (answer.ok ? "ok" : "failed") + "\n";
  const Sha256Digest text = sha256(answer.text);
  append_hex_lower(std::span<const std::uint8_t>(text.data(), text.size()), sealed);
  const Sha256Digest mac = hmac_sha256(seal_key_, sealed);
  std::string hex;
  append_hex_lower(std::span<const std::uint8_t>(mac.data(), 16), hex);
  return hex;
}

std::string PageBook::seal(std::string_view window, std::uint64_t number, const Answer& answer) const {
  auto w = windows_.find(window);
  if (w == windows_.end()) return {};
  auto it = w->second.pages.find(number);
  return it == w->second.pages.end() ? std::string() : seal_of(it->second, answer);
}

std::shared_ptr<PageLife> PageBook::find(std::string_view window, std::uint64_t number) const {
  auto w = windows_.find(window);
  if (w == windows_.end()) return nullptr;
  auto it = w->second.pages.find(number);
  return it == w->second.pages.end() ? nullptr : it->second.life;
}

bool PageBook::gone(std::string_view window, std::uint64_t number) const {
  auto w = windows_.find(window);
  return w != windows_.end() && among(w->second.gone, number);
}

std::size_t PageBook::held() const {
  std::size_t n = 0;
  for (const auto& [label, window] : windows_) {
    for (const auto& [number, page] : window.pages) n += page.waiting.size();
  }
  return n;
}

std::size_t PageBook::pages() const {
  std::size_t n = 0;
  for (const auto& [label, window] : windows_) n += window.pages.size();
  return n;
}

}  // namespace calvisk
