// The book of pages and their calls under any sequence of what the windows and their bridges do, with
// bounds on pending calls small enough to be reached: pages shown (some first shown late in their order,
// so that the ring of places given up wraps), kept in the page cache and given up from it, replaced,
// forgotten with their window or closed with it; messages ready in any order, sign-ins and logouts among
// them, of sizes that reach the bytes bounds, refused, given up, arriving after their page went, or bound
// to a page life that has ended since; answers for hidden pages, and answers handed back by another page,
// with their seal or a forged one. Whatever the sequence:
// - a message is handed on only for a page that is live at that moment, and only once;
// - each page's messages are handed on in the order of their places (a message refused at once, for its
//   window's bounds or as too far ahead of its page's order, excepted: it is answered at once, out of turn);
// - every message held is counted against its window, and no window holds more than its bounds allow;
// - a page shown again gets back exactly the answers kept for it, once each, and never one handed back
//   without its seal;
// - once every place a live page left open is given up, nothing is held any more, and every message of
//   a page that lived through it all was handed on; once every window is closed, nothing is counted.
//
// Input: one byte choosing the bounds, then a sequence of operations, four bytes each (what, whose, which
// place, what else).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/page_book.hpp"

using namespace calvisk;

namespace {

constexpr std::string_view kKey = "k3yOfTheWindow";
const std::string kWindows[] = {"main", "history", "viewer"};
constexpr int kWindowCount = 3;
constexpr std::uint64_t kNumbers = 8;  // more than a window keeps in its page cache
const std::string kCommands[] = {"c", "client_logout", "client_login"};
constexpr std::size_t kPads[] = {0, 40, 150, 600};

std::string message(SentOrder order, std::string_view kind, std::string_view command, std::size_t pad) {
  return std::string(kKey) + "\n" + std::to_string(order.place) + "\n" + std::to_string(order.page) + " " +
         std::to_string(order.place) + "\n" + std::string(kind) + "\n\"" + std::string(command) + "\"\n{\"p\":\"" +
         std::string(pad, 'x') + "\"}";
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

bool out_of_turn(const std::string& reason) {
  return reason == kTooManyPendingCalls || reason == kNoCommandThread || reason == kPlaceTooFarAhead;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t bounds = data[0];
  const PendingCallLimits limits{.calls = 2u + (bounds & 7u),
                                 .argument_bytes = std::size_t{64} << ((bounds >> 3) & 3),
                                 .process_calls = 4u + ((bounds >> 5) & 7u) * 2,
                                 .process_argument_bytes = (std::size_t{64} << ((bounds >> 3) & 3)) * 2,
                                 .always_calls = 1u + (bounds & 3u),
                                 .always_bytes = std::size_t{32} << ((bounds >> 5) & 3)};
  ++data;
  --size;

  Seen seen;
  Lives names;
  bool from_gone_page = false;  // the operation under way is a late message of a page that is gone
  auto pending = std::make_shared<PendingCalls>(limits);
  const auto always = [](std::string_view command) { return command == "client_logout" || command == "client_login"; };
  PageBook book(
      [&](const std::shared_ptr<PageLife>& page, PageBook::Message m) {
        FUZZ_CHECK(!page->gone() && !from_gone_page, "a message of a page that is gone was handed on");
        const std::optional<SentOrder> order = m ? std::optional(m->order) : m.error().order;
        FUZZ_CHECK(order && order->page == page->number(), "a message was handed on for another page");
        FUZZ_CHECK(seen.handed[names.name(page)].insert(order->place).second, "a place was handed on twice");
        if (!m && out_of_turn(m.error().reason)) return;  // answered at once, out of turn
        auto& places = seen.in_turn[names.name(page)];
        FUZZ_CHECK(places.empty() || places.back() < order->place, "a page's messages were handed on out of order");
        places.push_back(order->place);
      },
      *pending, always);

  using Who = std::pair<int, std::uint64_t>;
  // What each page (window, number) sent, so that a place goes out once, as from the bridge, and which
  // pages lived through every operation.
  std::map<Who, std::set<std::uint64_t>> sent;
  std::map<Who, std::set<std::uint64_t>> readied;
  std::map<Who, std::string> first_key;
  std::map<Who, std::vector<std::shared_ptr<PageLife>>> lives;  // as they came
  std::map<Who, std::uint64_t> base;  // where a page's places start: late for a page first shown late
  // Answers kept for each page life, by id, and the seals of answers that went out.
  std::map<std::string, std::set<std::uint64_t>> kept;
  std::map<std::string, bool> hidden;

  const auto note_lives = [&](const Who& who, const std::string& window) {
    auto live = book.find(window, who.second);
    if (!live) return;
    if (!first_key.contains(who)) first_key[who] = names.name(live);
    if (lives[who].empty() || lives[who].back() != live) lives[who].push_back(live);
  };
  const auto check_bounds = [&] {
    std::size_t counted = 0;
    for (const auto& window : kWindows) {
      const std::size_t calls = pending->pending(window);
      counted += calls;
      FUZZ_CHECK(calls <= limits.calls + limits.always_calls, "a window holds more calls than its bounds allow");
      FUZZ_CHECK(pending->pending_bytes(window) <=
                     limits.argument_bytes + limits.always_bytes + PageBook::kPageBytes + 1024,
                 "a window holds more bytes than its bounds allow");
    }
    // Past the process's bound only by the windows' reserves, and by what a window that held nothing of
    // its own was taken for (one kept answer, then one call).
    FUZZ_CHECK(pending->process_pending() <= limits.process_calls + kWindowCount * (limits.always_calls + 2),
               "the windows hold more calls than the process's bound allows");
    FUZZ_CHECK(book.held() <= counted, "a held message is counted nowhere");
  };
  // A page shown: what it gets back is what was kept for it, each once.
  const auto shown = [&](const std::string& window, std::uint64_t number, std::uint64_t next) {
    PageBook::Shown back = book.shown(window, number, next);
    const std::string& life = names.name(back.page);
    std::set<std::uint64_t> returned;
    for (const auto& answer : back.answers) {
      FUZZ_CHECK(returned.insert(answer.id).second, "an answer kept for a page came back twice");
    }
    FUZZ_CHECK(returned == kept[life], "a page shown again did not get back what was kept for it");
    kept[life].clear();
    hidden[life] = false;
  };

  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const int what = data[i] % 11;
    const int w = data[i + 1] % kWindowCount;
    const std::uint64_t number = 1 + (data[i + 1] / kWindowCount) % kNumbers;
    const std::uint64_t offset = 1 + data[i + 2] % 12;
    const std::uint8_t extra = data[i + 3];
    const std::string& window = kWindows[w];
    const Who who{w, number};
    const std::uint64_t place = base[who] + offset;
    note_lives(who, window);
    // Lives that end in this operation take what was kept for them along.
    from_gone_page = what <= 3 && book.gone(window, number);
    switch (what) {
      case 0:
      case 1:
      case 2: {
        if (!sent[who].insert(place).second) break;
        const std::string text = message({number, place}, what == 2 ? "-" : "j", kCommands[extra % 3],
                                         kPads[(extra / 3) % 4]);
        book.ready(window, {number, place}, read_invoke_message(text, kKey));
        // A page number its window could not count got no page: nothing of the message was kept.
        if (book.find(window, number)) readied[who].insert(place);
        break;
      }
      case 3:
        if (sent[who].insert(place).second) book.give_up(window, {number, place});
        break;
      case 4: {
        // A page the book does not know yet may be shown first late in its order, near the end of the
        // ring of places given up.
        if ((extra & 1) && sent[who].empty() && !book.find(window, number) && !book.gone(window, number)) {
          base[who] = PageBook::kOrderSpan - 7;
        }
        // As the bridge says it: every place before the one it names has gone out.
        const std::uint64_t next = 1 + (sent[who].empty() ? base[who] : *sent[who].rbegin());
        shown(window, number, next);
        for (std::uint64_t p = base[who] + 1; p < next; ++p) sent[who].insert(p);
        break;
      }
      case 5:
        book.hidden(window, number);
        if (auto live = book.find(window, number)) hidden[names.name(live)] = true;
        break;
      case 6:
        if (extra % 4 == 0) book.forget(window);
        if (extra % 4 == 1) book.close(window);
        break;
      case 7: {
        // A large message read over time, bound to the first life the page number had.
        if (lives[who].empty()) break;
        const std::shared_ptr<PageLife> life = lives[who].front();
        from_gone_page = life->gone();
        if (!from_gone_page && !sent[who].insert(place).second) break;
        if (extra & 0x80) {
          book.give_up(life, place);
        } else {
          if (!from_gone_page) readied[who].insert(place);
          book.ready(life, place, read_invoke_message(message({number, place}, "j", "c", kPads[extra % 4]), kKey));
        }
        break;
      }
      case 8: {
        // An answer for a live page: delivered when it is shown, kept while it is hidden.
        auto live = book.find(window, number);
        if (!live) break;
        const std::string& life = names.name(live);
        PageBook::Answer answer{extra, true, std::string(kPads[extra % 4], 'a')};
        const PageBook::Route route = book.route(*live, answer);
        if (route == PageBook::Route::Deliver) FUZZ_CHECK(!hidden[life], "an answer for a hidden page was delivered");
        if (route == PageBook::Route::Kept) {
          FUZZ_CHECK(hidden[life], "an answer for a shown page was kept");
          kept[life].insert(answer.id);
        }
        if (route == PageBook::Route::Dropped) FUZZ_CHECK(live->gone(), "an answer for a live page was dropped");
        break;
      }
      case 9:
      case 10: {
        // An answer handed back by another page of the window: with its seal, or with another's.
        auto live = book.find(window, number);
        if (!live) break;
        const std::string& life = names.name(live);
        const std::uint64_t id = 1000 + extra;
        PageBook::Answer answer{id, false, std::string(kPads[extra % 4], 'm')};
        const PageBook::Answer sealed{what == 9 ? id : id + 1, false, answer.text};
        const std::string seal = book.seal(window, number, sealed);
        book.misrouted(window, number, std::move(answer), seal);
        if (what == 9 && !live->gone() && hidden[life]) kept[life].insert(id);
        break;
      }
    }
    from_gone_page = false;
    note_lives(who, window);
    // What gone lives kept went with them.
    for (const auto& life : names.kept) {
      if (life->gone()) kept[names.name(life)].clear();
    }
    check_bounds();
  }

  // Every place still open is given up: nothing may stay held, and a page that lived through it all has
  // had each of its messages handed on.
  for (int w = 0; w < kWindowCount; ++w) {
    for (std::uint64_t number = 1; number <= kNumbers; ++number) {
      if (!book.find(kWindows[w], number)) continue;
      // From the first place: a number its window forgot may have come back as a page that starts there.
      const std::uint64_t last = base[{w, number}] + 13;
      for (std::uint64_t place = 1; place <= last; ++place) book.give_up(kWindows[w], {number, place});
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
  for (const auto& window : kWindows) book.close(window);
  FUZZ_CHECK(book.held() == 0 && book.pages() == 0 && book.windows() == 0, "a closed window kept pages or messages");
  FUZZ_CHECK(pending->process_pending() == 0 && pending->process_bytes() == 0, "a count was left held");
  return 0;
}
