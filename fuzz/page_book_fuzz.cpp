// The book of pages and their calls under any sequence of what the windows and their bridges do: pages
// shown, kept in the page cache, replaced, forgotten with their window or closed with it; messages ready in
// any order, refused, given up, arriving after their page went, or bound to a page life that has ended
// since. Whatever the sequence:
// - a message is handed on only for a page that is live at that moment, and only once;
// - each page's messages are handed on in the order of their places (a message refused at once for its
//   window's bound excepted: it is answered at once, out of turn);
// - once every place a live page left open is given up, nothing is held any more, and every message of
//   a page that lived through it all was handed on.
//
// Input: a sequence of operations, three bytes each (what, whose, which place).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/page_book.hpp"

using namespace calvisk;

namespace {

constexpr std::string_view kKey = "k3yOfTheWindow";
const std::string kWindows[] = {"main", "history"};

std::string message(SentOrder order, std::string_view kind) {
  return std::string(kKey) + "\n" + std::to_string(order.place) + "\n" + std::to_string(order.page) + " " +
         std::to_string(order.place) + "\n" + std::string(kind) + "\n\"c\"\n{}";
}

// A name for each page life, the lives kept so that no two of them ever share an address.
struct Lives {
  std::map<const PageLife*, std::string> names;
  std::vector<std::shared_ptr<PageLife>> kept;
  const std::string& name(const std::shared_ptr<PageLife>& life) {
    auto [it, made] = names.try_emplace(life.get());
    if (made) {
      it->second = life->window() + "/" + std::to_string(life->number()) + "#" + std::to_string(names.size());
      kept.push_back(life);
    }
    return it->second;
  }
};

struct Seen {
  std::map<std::string, std::vector<std::uint64_t>> in_turn;  // by page life: places handed on in turn
  std::map<std::string, std::set<std::uint64_t>> handed;      // by page life: every place handed on
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Seen seen;
  Lives names;
  bool from_gone_page = false;  // the operation under way is a late message of a page that is gone
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 4});
  PageBook book(
      [&](const std::shared_ptr<PageLife>& page, PageBook::Message m) {
        FUZZ_CHECK(!page->gone() && !from_gone_page, "a message of a page that is gone was handed on");
        const std::optional<SentOrder> order = m ? std::optional(m->order) : m.error().order;
        FUZZ_CHECK(order && order->page == page->number(), "a message was handed on for another page");
        FUZZ_CHECK(seen.handed[names.name(page)].insert(order->place).second, "a place was handed on twice");
        if (!m && (m.error().reason == kTooManyPendingCalls || m.error().reason == kNoCommandThread)) {
          return;  // answered at once, out of turn
        }
        auto& places = seen.in_turn[names.name(page)];
        FUZZ_CHECK(places.empty() || places.back() < order->place, "a page's messages were handed on out of order");
        places.push_back(order->place);
      },
      *pending);

  // What each page (window, number) sent, so that a place goes out once, as from the bridge, and which
  // pages lived through every operation.
  std::map<std::pair<int, std::uint64_t>, std::set<std::uint64_t>> sent;
  std::map<std::pair<int, std::uint64_t>, std::set<std::uint64_t>> readied;
  std::map<std::pair<int, std::uint64_t>, std::string> first_key;
  std::map<std::pair<int, std::uint64_t>, std::vector<std::shared_ptr<PageLife>>> lives;  // as they came
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const int what = data[i] % 8;
    const int w = data[i + 1] & 1;
    const std::uint64_t number = 1 + (data[i + 1] >> 1) % 4;
    const std::uint64_t place = 1 + data[i + 2] % 12;
    const std::string& window = kWindows[w];
    const std::pair<int, std::uint64_t> who{w, number};
    if (auto live = book.find(window, number); live && !first_key.contains(who)) first_key[who] = names.name(live);
    if (auto live = book.find(window, number); live && (lives[who].empty() || lives[who].back() != live)) {
      lives[who].push_back(live);
    }
    from_gone_page = what <= 3 && book.gone(window, number);
    switch (what) {
      case 0:
      case 1:
      case 2: {
        if (!sent[who].insert(place).second) break;
        const std::string text = message({number, place}, what == 2 ? "-" : "j");
        auto read = read_invoke_message(text, kKey);
        book.ready(window, {number, place}, std::move(read));
        // A page number its window could not count got no page: nothing of the message was kept.
        if (book.find(window, number)) readied[who].insert(place);
        break;
      }
      case 3:
        if (sent[who].insert(place).second) book.give_up(window, {number, place});
        break;
      case 4: {
        // As the bridge says it: every place before the one it names has gone out.
        const std::uint64_t next = 1 + (sent[who].empty() ? 0 : *sent[who].rbegin());
        book.shown(window, number, next);
        for (std::uint64_t p = 1; p < next; ++p) sent[who].insert(p);
        break;
      }
      case 5:
        book.hidden(window, number);
        break;
      case 6:
        if (data[i + 2] % 4 == 0) book.forget(window);
        if (data[i + 2] % 4 == 1) book.close(window);
        break;
      case 7: {
        // A large message read over time, bound to the first life the page number had.
        if (lives[who].empty()) break;
        const std::shared_ptr<PageLife> life = lives[who].front();
        from_gone_page = life->gone();
        if (!from_gone_page && !sent[who].insert(place).second) break;
        if (data[i + 2] & 0x80) {
          book.give_up(life, place);
        } else {
          if (!from_gone_page) readied[who].insert(place);
          book.ready(life, place, read_invoke_message(message({number, place}, "j"), kKey));
        }
        break;
      }
    }
    from_gone_page = false;
    if (auto live = book.find(window, number); live && !first_key.contains(who)) first_key[who] = names.name(live);
  }

  // Every place still open is given up: nothing may stay held, and a page that lived through it all has
  // had each of its messages handed on.
  for (int w = 0; w < 2; ++w) {
    for (std::uint64_t number = 1; number <= 4; ++number) {
      if (!book.find(kWindows[w], number)) continue;
      for (std::uint64_t place = 1; place <= 13; ++place) book.give_up(kWindows[w], {number, place});
    }
  }
  FUZZ_CHECK(book.held() == 0, "messages stayed held once every open place was given up");
  for (const auto& [who, places] : readied) {
    auto live = book.find(kWindows[who.first], who.second);
    if (!live || !first_key.contains(who) || first_key.at(who) != names.name(live)) continue;
    for (std::uint64_t place : places) {
      FUZZ_CHECK(seen.handed[names.name(live)].contains(place), "a message of a page that lived on was never handed on");
    }
  }
  for (int w = 0; w < 2; ++w) book.forget(kWindows[w]);
  FUZZ_CHECK(book.held() == 0 && book.pages() == 0, "a forgotten window kept pages or messages");
  return 0;
}
