// The pages of a window and the calls of each: calls are handed on in the order their page sent them,
// whichever way each message came; a page's life decides what becomes of its calls and answers. A page
// back from the page cache, or left in place by a navigation, goes on where it was; a page that is gone
// has its held and late messages dropped, and its answers go nowhere.
#include "platform/page_book.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace calvisk {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string message(std::uint64_t page, std::uint64_t place, std::string_view command, std::string_view args = "{}") {
  return std::string(kKey) + "\n" + std::to_string(place * 10) + "\n" + std::to_string(page) + " " +
         std::to_string(place) + "\nj\n\"" + std::string(command) + "\"\n" + std::string(args);
}

// Reads a message as the shell does and hands it to the book under its own place.
void arrive(PageBook& book, const std::string& label, const std::string& text) {
  auto read = read_invoke_message(text, kKey);
  ASSERT_TRUE(read.has_value() || read.error().order.has_value()) << text.substr(0, 80);
  const SentOrder sent = read ? read->order : *read.error().order;
  book.ready(label, sent, std::move(read));
}

struct Seen {
  std::vector<std::string> calls;  // "<label>:<command>", or "<label>:refused <id>"
  std::vector<std::string> reasons;  // of the refused ones
  std::vector<std::shared_ptr<PageLife>> pages;
  PageBook::Handler handler() {
    return [this](const std::shared_ptr<PageLife>& page, PageBook::Message m) {
      calls.push_back(page->window() + ":" + (m ? m->command : "refused " + std::to_string(m.error().id.value_or(0))));
      if (!m) reasons.push_back(m.error().reason);
      pages.push_back(page);
    };
  }
};

struct Book {
  Seen seen;
  std::shared_ptr<PendingCalls> pending;
  PageBook book;
  explicit Book(PendingCallLimits limits = {})
      : pending(std::make_shared<PendingCalls>(limits)), book(seen.handler(), *pending) {}
};

// A book whose handler notes each command and then runs `then` with the book itself, as a command that
// ends its page or runs a nested main loop comes back into it.
struct ReentrantBook {
  using Then = std::function<void(PageBook& book, const PageLife& page, const std::string& command)>;
  explicit ReentrantBook(Then t) : then(std::move(t)) {}

  Then then;
  std::vector<std::string> calls;
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  PageBook book{[this](const std::shared_ptr<PageLife>& page, PageBook::Message m) {
                  calls.push_back(m->command);
                  then(book, *page, m->command);
                },
                *pending};
};

TEST(PageBook, ALargeMessageIsHandedOnBeforeTheSmallOnesSentAfterIt) {
  Book b;
  // A 4 MiB export chunk, then small calls; the chunk is read on another thread, as the shell reads it.
  const std::string chunk_args = "{\"sessionId\":\"s\",\"chunkBase64\":\"" + std::string(4 << 20, 'A') + "\"}";
  const std::string chunk = message(77, 1, "append_model_export_chunk", chunk_args);
  PageBook::Message chunk_read = std::unexpected(InvokeMessageRefusal{});
  std::thread reader([&] { chunk_read = read_invoke_message(chunk, kKey); });

  arrive(b.book, "main", message(77, 2, "append_model_export_chunk", R"({"sessionId":"s","chunkBase64":"AAAA"})"));
  arrive(b.book, "main", message(77, 3, "finish_model_export_save", R"({"sessionId":"s"})"));
  arrive(b.book, "main", message(77, 4, "echo", "{\"broken\":"));  // refused, in its turn too
  EXPECT_TRUE(b.seen.calls.empty());
  EXPECT_EQ(b.book.held(), 3u);

  reader.join();
  ASSERT_TRUE(chunk_read.has_value()) << chunk_read.error().reason;
  b.book.ready("main", chunk_read->order, std::move(chunk_read));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:append_model_export_chunk", "main:append_model_export_chunk",
                                                    "main:finish_model_export_save", "main:refused 40"}));
  EXPECT_EQ(b.book.held(), 0u);

  // Later calls pass at once, and all of them came from one page.
  arrive(b.book, "main", message(77, 5, "echo"));
  EXPECT_EQ(b.seen.calls.back(), "main:echo");
  for (const auto& page : b.seen.pages) EXPECT_EQ(page, b.seen.pages.front());
  EXPECT_EQ(b.seen.pages.front()->number(), 77u);
}

TEST(PageBook, PagesDoNotWaitForEachOther) {
  Book b;
  arrive(b.book, "main", message(1, 2, "held"));  // the first message of this page is still coming
  arrive(b.book, "history", message(1, 1, "other_window"));
  arrive(b.book, "main", message(2, 1, "next_page_of_main"));
  arrive(b.book, "history", message(1, 2, "other_window_again"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"history:other_window", "main:next_page_of_main",
                                                    "history:other_window_again"}));
  EXPECT_EQ(b.book.held(), 1u);
}

TEST(PageBook, AGivenUpPlaceHoldsNothing) {
  Book b;
  arrive(b.book, "main", message(5, 2, "second"));
  arrive(b.book, "main", message(5, 4, "fourth"));
  b.book.give_up("main", SentOrder{5, 3});
  EXPECT_TRUE(b.seen.calls.empty());
  b.book.give_up("main", SentOrder{5, 1});
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:second", "main:fourth"}));
  // Giving up a place already handed on, or one that is ready, changes nothing.
  b.book.give_up("main", SentOrder{5, 2});
  arrive(b.book, "main", message(5, 6, "sixth"));
  b.book.give_up("main", SentOrder{5, 6});
  arrive(b.book, "main", message(5, 5, "fifth"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:second", "main:fourth", "main:fifth", "main:sixth"}));
  // A page that gives up a message says so through the message handler: that place is handed on as a
  // refusal without an id, which nobody answers, and the next one follows.
  arrive(b.book, "main", message(5, 8, "eighth"));
  arrive(b.book, "main", std::string(kKey) + "\n9\n5 7\n-\n\"x\"\n");
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:second", "main:fourth", "main:fifth", "main:sixth",
                                                    "main:refused 0", "main:eighth"}));
}

TEST(PageBook, APlaceTakenTwiceIsHandedOnAtOnce) {
  Book b;
  arrive(b.book, "main", message(5, 1, "first"));
  arrive(b.book, "main", message(5, 3, "third"));
  arrive(b.book, "main", message(5, 1, "first_again"));  // not from the bridge: no order to keep
  arrive(b.book, "main", message(5, 3, "third_again"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:first", "main:first_again", "main:third_again"}));
  EXPECT_EQ(b.book.held(), 1u);
}

TEST(PageBook, ForgettingAWindowEndsEveryPageOfItAndDropsWhatTheyLeftWaiting) {
  Book b;
  // Two pages of one window (one in the page cache) with a held message each, and another window.
  b.book.shown("main", 5, 1);
  arrive(b.book, "main", message(5, 2, "stale"));
  b.book.hidden("main", 5);
  b.book.shown("main", 6, 1);
  arrive(b.book, "main", message(6, 2, "stale_too"));
  arrive(b.book, "main2", message(5, 2, "other_window"));
  auto five = b.book.find("main", 5);
  auto six = b.book.find("main", 6);
  ASSERT_TRUE(five && six);
  b.book.forget("main");
  EXPECT_EQ(b.book.held(), 1u);
  EXPECT_TRUE(five->gone() && six->gone());
  EXPECT_TRUE(b.book.gone("main", 5) && b.book.gone("main", 6));
  // Late news of the old pages hands nothing on.
  b.book.give_up("main", SentOrder{5, 1});
  b.book.give_up("main", SentOrder{6, 1});
  arrive(b.book, "main", message(6, 1, "late"));
  EXPECT_TRUE(b.seen.calls.empty());
  EXPECT_EQ(b.book.held(), 1u);
}

TEST(PageBook, AHandlerMayEndThePageOrSendAgain) {
  // A command that closes its own window ends its page while messages are being handed on; one that
  // runs a nested main loop may see the next message of the same page arrive meanwhile.
  ReentrantBook b([](PageBook& book, const PageLife& page, const std::string& command) {
    if (command == "close_own_window") book.forget(page.window());
    if (command == "nested") arrive(book, page.window(), message(6, 3, "during_nested"));
  });
  auto& calls = b.calls;
  PageBook& book = b.book;
  arrive(book, "main", message(5, 2, "close_own_window"));
  arrive(book, "main", message(5, 3, "never"));
  arrive(book, "main", message(5, 1, "first"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "close_own_window"}));
  EXPECT_EQ(book.held(), 0u);

  arrive(book, "other", message(6, 2, "nested"));
  arrive(book, "other", message(6, 4, "after"));
  arrive(book, "other", message(6, 1, "start"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "close_own_window", "start", "nested", "during_nested", "after"}));
}

TEST(PageBook, APageBackFromThePageCacheGoesOnWhereItWas) {
  Book b;
  b.book.shown("main", 5, 1);
  arrive(b.book, "main", message(5, 1, "first"));
  arrive(b.book, "main", message(5, 3, "held_while_away"));  // place 2 is still on its way
  b.book.hidden("main", 5);
  // Another page of the bundle is shown meanwhile, and calls from 1 on.
  b.book.shown("main", 6, 1);
  arrive(b.book, "main", message(6, 1, "other_page"));
  EXPECT_FALSE(b.book.gone("main", 5));

  // An answer for the page away is kept, one for the shown page delivered.
  auto five = b.book.find("main", 5);
  auto six = b.book.find("main", 6);
  PageBook::Answer away{10, true, "\"kept\""};
  PageBook::Answer here{10, true, "\"here\""};
  EXPECT_EQ(b.book.route(*five, away), PageBook::Route::Kept);
  EXPECT_EQ(b.book.route(*six, here), PageBook::Route::Deliver);
  // And one that went to the other page while this one left is handed back and kept too.
  b.book.misrouted("main", 5, PageBook::Answer{20, false, "\"misrouted\""},
                   b.book.seal("main", 5, PageBook::Answer{20, false, "\"misrouted\""}));

  // Back: the same page, its counter and its held call as they were, its answers to deliver now; the page
  // that was shown instead did not go into the page cache, so it is gone.
  auto back = b.book.shown("main", 5, 4);
  EXPECT_EQ(back.page, five);
  EXPECT_FALSE(back.lost_calls);
  ASSERT_EQ(back.answers.size(), 2u);
  EXPECT_EQ(back.answers[0].text, "\"kept\"");
  EXPECT_EQ(back.answers[1].id, 20u);
  EXPECT_FALSE(back.answers[1].ok);
  EXPECT_TRUE(six->gone());
  // Shown again, it takes its answers at once.
  PageBook::Answer back_again{30, true, "\"back\""};
  EXPECT_EQ(b.book.route(*five, back_again), PageBook::Route::Deliver);
  arrive(b.book, "main", message(5, 2, "second"));
  arrive(b.book, "main", message(5, 4, "after_return"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:first", "main:other_page", "main:second",
                                                    "main:held_while_away", "main:after_return"}));
  EXPECT_EQ(b.book.held(), 0u);
}

TEST(PageBook, APageThatIsReplacedIsGoneWithWhatItHeldAndItsAnswers) {
  Book b;
  b.book.shown("main", 5, 1);
  arrive(b.book, "main", message(5, 2, "held"));
  auto old_page = b.book.find("main", 5);
  int stopped = 0;
  std::stop_callback on_gone(old_page->gone_token(), [&] { ++stopped; });

  // A reload: the new page says it is shown without the old one having gone into the page cache.
  auto fresh = b.book.shown("main", 9, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(fresh.lost_calls);
  EXPECT_EQ(b.book.held(), 0u);
  PageBook::Answer late{1, true, "\"old\""};
  EXPECT_EQ(b.book.route(*old_page, late), PageBook::Route::Dropped);
  const PageBook::Answer old{1, true, "\"old\""};
  b.book.misrouted("main", 5, old, b.book.seal("main", 5, old));

  // The old page's late messages (a large one read off the main thread, a given-up place) hand nothing
  // on; the new page's calls start from 1 and are its own.
  arrive(b.book, "main", message(5, 1, "late_first"));
  b.book.give_up("main", SentOrder{5, 3});
  arrive(b.book, "main", message(9, 1, "new_first"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:new_first"}));
  EXPECT_EQ(b.seen.pages.back(), fresh.page);
  EXPECT_NE(fresh.page, old_page);
  EXPECT_EQ(b.book.pages(), 1u);
}

TEST(PageBook, APageGivenUpAndShownAgainIsToldItsEarlierCallsAreLost) {
  Book b;
  b.book.shown("main", 1, 1);
  b.book.hidden("main", 1);
  // More pages go into the page cache than the window keeps: the oldest is given up.
  for (std::uint64_t n = 2; n <= PageBook::kHiddenPagesKept + 1; ++n) {
    b.book.shown("main", n, 1);
    EXPECT_FALSE(b.book.gone("main", 1));
    b.book.hidden("main", n);
  }
  EXPECT_TRUE(b.book.gone("main", 1));
  EXPECT_FALSE(b.book.gone("main", 2));

  // Shown again after all: a page of its own from the place it says, whose earlier calls are lost.
  auto back = b.book.shown("main", 1, 7);
  EXPECT_TRUE(back.lost_calls);
  EXPECT_FALSE(back.page->gone());
  arrive(b.book, "main", message(1, 7, "goes_on"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:goes_on"}));
  // A page the book never saw that says it used places already is in the same case; a new one is not.
  EXPECT_TRUE(b.book.shown("main", 40, 3).lost_calls);
  EXPECT_FALSE(b.book.shown("main", 41, 1).lost_calls);
}

TEST(PageBook, ThePageGivenUpFromThePageCacheIsTheOneThatWentThereFirst) {
  Book b;
  // Page numbers are drawn at random: here they fall as the pages go into the page cache.
  const std::vector<std::uint64_t> numbers = {900, 700, 500, 300, 100};
  for (std::uint64_t n : numbers) {
    b.book.shown("main", n, 1);
    b.book.hidden("main", n);
  }
  EXPECT_TRUE(b.book.gone("main", 900)) << "the page kept longest in the cache was not the one given up";
  for (std::uint64_t n : {700, 500, 300, 100}) EXPECT_FALSE(b.book.gone("main", n)) << n;
  // Shown again and away once more, a page counts from its latest going.
  b.book.shown("main", 700, 1);
  b.book.hidden("main", 700);
  b.book.shown("main", 50, 1);
  b.book.hidden("main", 50);
  EXPECT_TRUE(b.book.gone("main", 500));
  EXPECT_FALSE(b.book.gone("main", 700));
}

// Every page the book holds for a window shares the window's bound. A page number that a message names for
// the first time counts as one call of its window for as long as the book holds it, and gets a page only
// while the window can count it; a page the view shows is always made, and costs nothing (there is one, and
// the few in the page cache).
TEST(PageBook, AWindowsPagesShareOneBound) {
  Book b(PendingCallLimits{.calls = 2});
  b.book.shown("main", 1, 1);
  b.book.hidden("main", 1);
  b.book.shown("main", 2, 1);
  EXPECT_EQ(b.pending->pending("main"), 0u);
  // A number the page made up: a page of its own, and a held message of it, out of the window's bound.
  arrive(b.book, "main", message(90, 2, "made_up_held"));
  EXPECT_EQ(b.book.pages(), 3u);
  EXPECT_EQ(b.pending->pending("main"), 2u);
  // The window is at its bound: a further number gets no page, and nothing of its messages is kept.
  arrive(b.book, "main", message(91, 1, "made_up_again"));
  arrive(b.book, "main", message(92, 2, "made_up_held_again"));
  EXPECT_EQ(b.book.pages(), 3u);
  EXPECT_EQ(b.book.held(), 1u);
  EXPECT_TRUE(b.seen.calls.empty());
  // The shown page's own held calls are refused for it; another window is not touched.
  arrive(b.book, "main", message(2, 2, "held_of_the_shown_page"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:refused 20"}));
  arrive(b.book, "history", message(8, 2, "history_held"));
  arrive(b.book, "history", message(8, 1, "history_first"));
  EXPECT_EQ(b.seen.calls.back(), "history:history_held");
  // A page that spoke before the view said it was shown costs nothing once it is.
  arrive(b.book, "viewer", message(4, 1, "before_shown"));
  EXPECT_EQ(b.pending->pending("viewer"), 1u);
  b.book.shown("viewer", 4, 2);
  EXPECT_EQ(b.pending->pending("viewer"), 0u);
  b.book.close("viewer");
  // Showing another page ends the made-up one with the page it replaced, and gives their shares back.
  b.book.shown("main", 3, 1);
  EXPECT_EQ(b.book.pages(), 3u);  // 1 in the page cache, 3 shown, and history's 8
  EXPECT_EQ(b.pending->pending("main"), 0u);
  EXPECT_EQ(b.book.held(), 0u);
}

// A place that will not come costs its page nothing of its own, however many there are; a message too far
// ahead of its page's order for any page to have sent is refused without being kept.
TEST(PageBook, PlacesGivenUpCostNothingAndNoPlaceIsTooFarAhead) {
  Book b(PendingCallLimits{.calls = 3});
  b.book.shown("main", 5, 1);
  for (std::uint64_t place = 2; place < PageBook::kOrderSpan; place += 2) b.book.give_up("main", SentOrder{5, place});
  EXPECT_EQ(b.pending->pending("main"), 0u);
  EXPECT_EQ(b.book.held(), 0u);
  arrive(b.book, "main", message(5, PageBook::kOrderSpan + 1, "too_far"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:refused " + std::to_string((PageBook::kOrderSpan + 1) * 10)}));
  EXPECT_EQ(b.book.held(), 0u);
  // The places given up and those that come hand on in order.
  for (std::uint64_t place = 1; place < PageBook::kOrderSpan; place += 2) {
    arrive(b.book, "main", message(5, place, "odd"));
  }
  EXPECT_EQ(b.seen.calls.size(), 1 + PageBook::kOrderSpan / 2);
  arrive(b.book, "main", message(5, PageBook::kOrderSpan, "next"));
  EXPECT_EQ(b.seen.calls.back(), "main:next");
  EXPECT_EQ(b.book.held(), 0u);
}

TEST(PageBook, AMessageOfAPagesEarlierLifeIsDroppedThoughItsNumberIsShownAgain) {
  Book b;
  b.book.shown("main", 1, 1);
  auto earlier = b.book.find("main", 1);
  // While its page lives, a message bound to it is handed on as any other.
  b.book.ready(earlier, 1, read_invoke_message(message(1, 1, "in_its_life"), kKey));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:in_its_life"}));
  b.book.hidden("main", 1);
  for (std::uint64_t n = 2; n <= PageBook::kHiddenPagesKept + 1; ++n) {
    b.book.shown("main", n, 1);
    b.book.hidden("main", n);
  }
  auto later = b.book.shown("main", 1, 5).page;
  // Late news of the earlier life, below and at the new life's counter, is dropped: no call, no place.
  b.book.ready(earlier, 3, read_invoke_message(message(1, 3, "of_the_earlier_life"), kKey));
  b.book.give_up(earlier, 5);
  arrive(b.book, "main", message(1, 6, "sixth"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:in_its_life"}));
  b.book.ready(later, 5, read_invoke_message(message(1, 5, "fifth"), kKey));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:in_its_life", "main:fifth", "main:sixth"}));
}

TEST(PageBook, AHandlerMayEndThePageAndShowItsNumberAgainWhileAGivenUpPlaceHandsOn) {
  // A handler run as a given-up place lets the messages behind it go ends the page and shows its number
  // again (the view's page cache gave it back): the messages of the page that ended are not handed on.
  ReentrantBook b([](PageBook& book, const PageLife& page, const std::string& command) {
    if (command == "reload") {
      book.forget(page.window());
      book.shown(page.window(), page.number(), 1);
    }
  });
  auto& calls = b.calls;
  PageBook& book = b.book;
  book.shown("main", 5, 1);
  arrive(book, "main", message(5, 2, "reload"));
  arrive(book, "main", message(5, 3, "of_the_ended_page"));
  book.give_up("main", SentOrder{5, 1});
  EXPECT_EQ(calls, (std::vector<std::string>{"reload"}));
  arrive(book, "main", message(5, 1, "new_page_first"));
  EXPECT_EQ(calls, (std::vector<std::string>{"reload", "new_page_first"}));
}

TEST(PageBook, AClosedWindowLeavesNothingBehind) {
  Book b;
  b.book.shown("viewer-1", 5, 1);
  arrive(b.book, "viewer-1", message(5, 3, "held"));
  b.book.hidden("viewer-1", 5);
  b.book.shown("viewer-1", 6, 1);
  b.book.shown("main", 1, 1);
  auto five = b.book.find("viewer-1", 5);
  EXPECT_EQ(b.book.windows(), 2u);
  // A process that ran the window's pages ended: its pages are gone, and their numbers remembered.
  b.book.forget("viewer-1");
  EXPECT_TRUE(five->gone());
  EXPECT_TRUE(b.book.gone("viewer-1", 5));
  EXPECT_EQ(b.book.windows(), 2u);
  // The window went away for good: the book keeps nothing of it, and the other window as it was.
  b.book.shown("viewer-1", 7, 1);
  arrive(b.book, "viewer-1", message(7, 2, "held_too"));
  b.book.close("viewer-1");
  EXPECT_EQ(b.book.windows(), 1u);
  EXPECT_FALSE(b.book.gone("viewer-1", 5));
  EXPECT_EQ(b.book.held(), 0u);
  EXPECT_EQ(b.book.pages(), 1u);
  EXPECT_EQ(b.pending->pending("viewer-1"), 0u);
  EXPECT_TRUE(b.seen.calls.empty());
}

TEST(PageBook, AWindowRemembersItsLatestGoneNumbersAndNoMore) {
  Book b;
  // Each page shown replaces the one before it.
  const std::uint64_t last = PageBook::kGoneNumbersKept + 1;
  for (std::uint64_t n = 1; n <= last; ++n) b.book.shown("main", n, 1);
  EXPECT_EQ(b.book.pages(), 1u);
  // The oldest of the gone pages is still known: its late message goes nowhere.
  arrive(b.book, "main", message(1, 1, "late"));
  EXPECT_TRUE(b.seen.calls.empty());
  // One more page pushes it out of what the window remembers.
  b.book.shown("main", last + 1, 1);
  EXPECT_FALSE(b.book.gone("main", 1));
  EXPECT_TRUE(b.book.gone("main", 2));
}

TEST(PageBook, HeldMessagesCountAgainstTheirWindowsBound) {
  Book b(PendingCallLimits{.calls = 2});
  b.book.shown("main", 5, 1);
  arrive(b.book, "main", message(5, 2, "second"));
  arrive(b.book, "main", message(5, 3, "third"));
  EXPECT_EQ(b.pending->pending("main"), 2u);
  // The window is at its bound: the next held message is refused at once, with its id and the window's
  // text, and gives its place up.
  arrive(b.book, "main", message(5, 4, "fourth"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:refused 40"}));
  EXPECT_EQ(b.pending->pending("main"), 2u);
  // The message everything waited for comes: all are handed on, in order, and nothing counts any more.
  arrive(b.book, "main", message(5, 1, "first"));
  arrive(b.book, "main", message(5, 5, "fifth"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:refused 40", "main:first", "main:second", "main:third",
                                                    "main:fifth"}));
  EXPECT_EQ(b.pending->pending("main"), 0u);
  EXPECT_EQ(b.book.held(), 0u);
  // Another window's page has a bound of its own (here a page it never showed: it counts too), and a page
  // that is gone gives its share back.
  arrive(b.book, "history", message(8, 2, "held"));
  EXPECT_EQ(b.pending->pending("history"), 2u);
  b.book.forget("history");
  EXPECT_EQ(b.pending->pending("history"), 0u);
}

// A message whose place was given up before it came (a part refused on the way, then the message all the
// same) is handed on at once, as one not from the bridge: nothing waits for it, and it holds nothing.
TEST(PageBook, AMessageForAPlaceGivenUpIsHandedOnAtOnce) {
  Book b;
  b.book.shown("main", 5, 1);
  b.book.give_up("main", SentOrder{5, 3});
  arrive(b.book, "main", message(5, 3, "late_third"));
  EXPECT_EQ(b.seen.calls, (std::vector<std::string>{"main:late_third"}));
  EXPECT_EQ(b.book.held(), 0u);
  EXPECT_EQ(b.pending->pending("main"), 0u);
  arrive(b.book, "main", message(5, 2, "second"));
  arrive(b.book, "main", message(5, 1, "first"));
  arrive(b.book, "main", message(5, 4, "fourth"));
  EXPECT_EQ(b.seen.calls,
            (std::vector<std::string>{"main:late_third", "main:first", "main:second", "main:fourth"}));
  EXPECT_EQ(b.book.held(), 0u);
  EXPECT_EQ(b.pending->pending("main"), 0u);
}

// The places given up are kept on a ring as long as the order that passes them: once passed, a place is
// cleared, so that the place a whole ring later waits for its message like any other.
TEST(PageBook, APlaceGivenUpIsForgottenOnceTheOrderPassesIt) {
  Book b;
  b.book.shown("main", 5, 1);
  arrive(b.book, "main", message(5, 1, "call"));
  b.book.give_up("main", SentOrder{5, 2});
  const std::uint64_t wrapped = 2 + PageBook::kOrderSpan;
  for (std::uint64_t place = 3; place < wrapped; ++place) arrive(b.book, "main", message(5, place, "call"));
  arrive(b.book, "main", message(5, wrapped + 1, "after"));
  arrive(b.book, "main", message(5, wrapped, "wrapped"));
  ASSERT_EQ(b.seen.calls.size(), wrapped);
  EXPECT_EQ(b.seen.calls[wrapped - 2], "main:wrapped");
  EXPECT_EQ(b.seen.calls[wrapped - 1], "main:after");
  EXPECT_EQ(b.book.held(), 0u);
  EXPECT_EQ(b.pending->pending("main"), 0u);
}

// A sign-in or a logout that waits behind an earlier message of its page is never refused for what else the
// window holds, but it is counted, within the window's small reserve for such calls: by count and bytes, so
// that a page cannot make the shell hold a flood of logouts, nor any far larger than a logout ever is.
TEST(PageBook, HeldSignInsAndLogoutsAreCountedWithinTheirReserve) {
  const auto always = [](std::string_view command) { return command == "client_logout" || command == "client_login"; };
  auto pending = std::make_shared<PendingCalls>(
      PendingCallLimits{.calls = 20, .argument_bytes = 8 * 1024, .always_calls = 4, .always_bytes = 2048});
  Seen seen;
  PageBook book(seen.handler(), *pending, always);
  book.shown("main", 5, 1);
  // The window's bound is full of held calls: a small logout behind them is still taken.
  for (std::uint64_t place = 2; place <= 21; ++place) arrive(book, "main", message(5, place, "held"));
  arrive(book, "main", message(5, 22, "refused"));
  arrive(book, "main", message(5, 23, "client_logout"));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:refused 220"}));
  EXPECT_EQ(pending->pending("main"), 21u);
  // Large ones: as many as the reserve's bytes hold (2 + 1010 + 1010 of 2048), and no more.
  const std::string large = "{\"pad\":\"" + std::string(1000, 'x') + "\"}";
  for (std::uint64_t place = 24; place < 34; ++place) {
    arrive(book, "main", message(5, place, place % 2 ? "client_login" : "client_logout", large));
  }
  EXPECT_EQ(seen.calls.size(), 1u + 8);
  // Small ones: as many as its count holds.
  for (std::uint64_t place = 34; place < 38; ++place) arrive(book, "main", message(5, place, "client_logout"));
  EXPECT_EQ(seen.calls.size(), 1u + 8 + 3);
  EXPECT_EQ(seen.reasons.back(), "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
  EXPECT_EQ(book.held(), 20u + 4);
  EXPECT_EQ(pending->pending("main"), 20u + 4);
  EXPECT_LE(pending->pending_bytes("main"), 20u * 2 + 2048);
  // The message they waited for comes: the held ones are handed on in order, and nothing counts any more.
  arrive(book, "main", message(5, 1, "first"));
  EXPECT_EQ(book.held(), 0u);
  EXPECT_EQ(seen.calls.size(), 1 + 8 + 3 + 1 + 20 + 4);
  EXPECT_EQ(pending->pending("main"), 0u);
  EXPECT_EQ(pending->pending_bytes("main"), 0u);
}

// One window takes all it may, running and held calls alike, with sign-ins and logouts on top, its own page
// and one it made up: it holds at most its own bounds and its reserve for sign-ins and logouts, so the
// history window, asking next, gets its full share of what is left (three quarters of it), also while a page
// of it in the page cache keeps an answer.
TEST(PageBook, OneWindowsSignInsAndLogoutsLeaveTheOtherWindowsTheirShare) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    PendingCallLimits limits;
    std::size_t bytes;          // of each message, as the page book counts it
    bool held;                  // main's calls wait behind a place never sent, else they are running calls
    bool history_keeps;         // a page of the history window in the page cache keeps one small answer
    std::size_t main_holds;     // calls, afterwards
    std::size_t history_gets;   // calls
  };
  const Case cases[] = {
      // 10,000 calls and the reserve's 16 logouts; 3/4 of the 9,984 calls left.
      {"calls, then logouts", {}, 2, false, false, 10'016, 7'488},
      {"the same, with an answer kept for the history window", {}, 2, false, true, 10'016, 7'487},
      // 1 GiB of 1 MiB calls, and no logout of 1 MiB; 3/4 of the 1 GiB left.
      {"1 MiB calls, then 1 MiB logouts", {}, kMiB, false, false, 1'024, 768},
      // Held, with a made-up page number: its page is one more call, out of the window's 10,000.
      {"held calls and logouts, on its own page and a made-up one", {}, 2, true, false, 10'016, 7'488},
      // 64 MiB of held 1 MiB messages (and the made-up page's 4 KiB), and no logout of 1 MiB; 3/4 of the
      // 64 MiB left, less 3 KiB.
      {"held 1 MiB messages at a 64 MiB window bound",
       {.argument_bytes = 64 * kMiB, .process_argument_bytes = 128 * kMiB}, kMiB, true, false, 65, 48},
  };
  const auto always = [](std::string_view command) { return command == "client_logout" || command == "client_login"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = std::make_shared<PendingCalls>(c.limits);
    Seen seen;
    PageBook book(seen.handler(), *pending, always);
    std::vector<PendingCalls::Share> running;
    // A message of `bytes` as the book counts it: its arguments.
    const auto args = [&] { return "\"" + std::string(c.bytes - 2, 'x') + "\""; };
    const std::string pad = args();
    std::uint64_t place = 2;  // behind place 1, never sent
    std::string refused;
    const auto send = [&](std::uint64_t page, std::string_view command) {
      if (c.held) {
        const std::size_t seen_before = seen.calls.size();
        arrive(book, "main", message(page, place++, command, pad));
        if (seen.calls.size() == seen_before) return true;
        refused = seen.reasons.back();
        return false;
      }
      auto share = pending->admit("main", c.bytes, PendingKind::Other, 0, always(command));
      if (!share) {
        refused = share.error();
        return false;
      }
      running.push_back(std::move(*share));
      return true;
    };
    book.shown("main", 5, 1);
    // A call on a made-up page number, every other call the window may have, then logouts on both pages.
    if (c.held) {
      ASSERT_TRUE(send(6, "call"));
    }
    while (send(5, "call")) {
    }
    EXPECT_EQ(refused, "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
    std::size_t logouts = 0;
    for (int i = 0; i < 20'000 && send(5 + i % 2, "client_logout"); ++i) ++logouts;
    EXPECT_EQ(refused, "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
    EXPECT_EQ(pending->pending("main"), c.main_holds) << logouts << " logouts";
    EXPECT_LE(logouts, PendingCallLimits{}.always_calls);

    if (c.history_keeps) {
      book.shown("history", 1, 1);
      book.hidden("history", 1);
      book.shown("history", 2, 1);
      PageBook::Answer answer{1, true, "{}"};
      ASSERT_EQ(book.route(*book.find("history", 1), answer), PageBook::Route::Kept);
    }
    std::vector<PendingCalls::Share> history;
    std::expected<PendingCalls::Share, std::string_view> next;
    while ((next = pending->admit("history", c.bytes))) history.push_back(std::move(*next));
    EXPECT_EQ(history.size(), c.history_gets);
    EXPECT_EQ(next.error(), "客户端当前繁忙，暂时无法处理该请求，请稍后再试");
    // A logout is still taken beside it all.
    EXPECT_TRUE(pending->admit("history", 2, PendingKind::Account, 256, true).has_value());
  }
}

// An answer a hidden page keeps is no call of its window's own: with every call of the process held by
// other windows, the history window still gets its first call taken, as one with nothing pending would.
TEST(PageBook, AWindowWhosePageInTheCacheKeepsAnAnswerIsStillTaken) {
  Book b(PendingCallLimits{.calls = 60, .process_calls = 100});
  std::vector<PendingCalls::Share> held;
  for (const char* window : {"a", "b", "c", "d", "e"}) {
    while (auto admission = b.pending->admit(window, 1)) held.push_back(std::move(*admission));
  }
  ASSERT_EQ(b.pending->process_pending(), 100u);
  b.book.shown("history", 1, 1);
  b.book.hidden("history", 1);
  b.book.shown("history", 2, 1);
  PageBook::Answer answer{1, true, "{}"};
  ASSERT_EQ(b.book.route(*b.book.find("history", 1), answer), PageBook::Route::Kept);
  auto call = b.pending->admit("history", 1);
  EXPECT_TRUE(call.has_value());
  EXPECT_EQ(b.pending->pending("history"), 2u);
}

// What a page in the page cache keeps for its return counts against its window's bounds; a page that cannot
// keep one more answer is given up, as the oldest of too many in the page cache is, and is told on its
// return that its earlier calls are lost.
TEST(PageBook, WhatAHiddenPageKeepsCountsAndOneThatCannotKeepMoreIsGivenUp) {
  Book b(PendingCallLimits{.argument_bytes = 8 * 1024});
  b.book.shown("main", 5, 1);
  b.book.hidden("main", 5);
  b.book.shown("main", 6, 1);
  auto five = b.book.find("main", 5);
  std::size_t kept = 0;
  for (std::uint64_t id = 1; id <= 20; ++id) {
    PageBook::Answer answer{id, true, "\"" + std::string(1000, 'a') + "\""};
    const auto route = b.book.route(*five, answer);
    if (route != PageBook::Route::Kept) {
      EXPECT_EQ(route, PageBook::Route::Dropped);
      break;
    }
    ++kept;
    EXPECT_GE(b.pending->pending_bytes("main"), kept * 1000);
  }
  EXPECT_GE(kept, 6u);
  EXPECT_LT(kept, 9u);
  EXPECT_TRUE(five->gone());
  EXPECT_EQ(b.pending->pending_bytes("main"), 0u);
  EXPECT_TRUE(b.book.shown("main", 5, 3).lost_calls);
  // Kept answers handed over on the page's return give their share back.
  b.book.hidden("main", 5);
  b.book.shown("main", 7, 1);
  PageBook::Answer one{1, true, "\"kept\""};
  EXPECT_EQ(b.book.route(*b.book.find("main", 5), one), PageBook::Route::Kept);
  EXPECT_GT(b.pending->pending_bytes("main"), 0u);
  auto back = b.book.shown("main", 5, 3);
  EXPECT_EQ(back.answers.size(), 1u);
  EXPECT_EQ(b.pending->pending_bytes("main"), 0u);
  // So too with an answer handed back to be kept, with its seal or from the shell's own hands.
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "handed back with its seal" : "taken back from the shell");
    Book c(PendingCallLimits{.argument_bytes = 8 * 1024});
    c.book.shown("main", 5, 1);
    std::vector<std::pair<PageBook::Answer, std::string>> answers;
    for (std::uint64_t id : {1, 2}) {
      PageBook::Answer answer{id, true, "\"" + std::string(5000, 'a') + "\""};
      answers.emplace_back(answer, c.book.seal("main", 5, answer));
    }
    c.book.hidden("main", 5);
    c.book.shown("main", 6, 1);
    for (const auto& [answer, seal] : answers) {
      if (sealed) {
        c.book.misrouted("main", 5, answer, seal);
      } else {
        c.book.take_back("main", 5, answer);
      }
      EXPECT_NE(c.book.gone("main", 5), answer.id == 1);
    }
    EXPECT_EQ(c.pending->pending_bytes("main"), 0u);
    EXPECT_TRUE(c.book.shown("main", 5, 2).lost_calls);
  }
}

// An answer handed back by the page it reached instead is kept only with the seal it went out with: a page
// cannot make the shell keep answers for calls that were never made, for another page, or for an earlier
// life of the page's number, nor change what a call answered; and one answer handed back twice is kept once.
TEST(PageBook, AMisroutedAnswerIsKeptOnlyWithItsSeal) {
  Book b;
  b.book.shown("main", 5, 1);
  const auto answer = [](std::uint64_t id) { return PageBook::Answer{id, true, "\"" + std::to_string(id) + "\""}; };
  const std::string seal = b.book.seal("main", 5, answer(20));
  const std::string earlier_life = b.book.seal("main", 5, answer(21));
  ASSERT_EQ(seal.size(), 32u);
  b.book.hidden("main", 5);
  b.book.shown("main", 6, 1);
  const auto hand_back = [&](std::uint64_t number, std::uint64_t id, const std::string& with) {
    b.book.misrouted("main", number, answer(id), with);
  };
  hand_back(5, 21, seal);             // another call's seal
  hand_back(5, 20, "");               // none
  hand_back(5, 20, std::string(32, '0'));
  hand_back(5, 20, seal.substr(0, 31));
  hand_back(6, 20, seal);             // for the page that is shown
  b.book.misrouted("main", 5, PageBook::Answer{20, true, "\"forged\""}, seal);  // another text
  b.book.misrouted("main", 5, PageBook::Answer{20, false, "\"20\""}, seal);     // another outcome
  hand_back(5, 20, seal);
  hand_back(5, 20, seal);             // again
  auto back = b.book.shown("main", 5, 1);
  ASSERT_EQ(back.answers.size(), 1u);
  EXPECT_EQ(back.answers[0].id, 20u);
  EXPECT_EQ(back.answers[0].text, "\"20\"");
  EXPECT_TRUE(back.answers[0].ok);
  EXPECT_EQ(b.pending->pending_bytes("main"), 0u);
  // The number given up and made again is another page: the seals of its earlier life are good for nothing.
  for (std::uint64_t n = 10; n < 10 + PageBook::kHiddenPagesKept + 1; ++n) {
    b.book.hidden("main", n - 1 == 9 ? 5 : n - 1);
    b.book.shown("main", n, 1);
  }
  ASSERT_TRUE(b.book.gone("main", 5));
  EXPECT_TRUE(b.book.shown("main", 5, 2).lost_calls);
  b.book.hidden("main", 5);
  b.book.shown("main", 30, 1);
  hand_back(5, 21, earlier_life);
  EXPECT_TRUE(b.book.shown("main", 5, 2).answers.empty());
}

// A held message is admitted as the call it becomes: a logout waiting behind an earlier message of its page
// is taken with the window at its bound, and past the process's bound a held message is told the client
// is busy, not that its page has too many.
TEST(PageBook, AHeldMessageKeepsItsCommandsAdmission) {
  const auto logout_taken = [](std::string_view command) { return command == "client_logout"; };
  {
    auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 1});
    Seen seen;
    PageBook book(seen.handler(), *pending, logout_taken);
    book.shown("main", 5, 1);
    arrive(book, "main", message(5, 3, "held"));
    arrive(book, "main", message(5, 4, "client_logout"));
    arrive(book, "main", message(5, 5, "refused"));
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:refused 50"}));
    EXPECT_EQ(seen.reasons.back(), "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
    arrive(book, "main", message(5, 1, "first"));
    arrive(book, "main", message(5, 2, "second"));
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:refused 50", "main:first", "main:second", "main:held",
                                                    "main:client_logout"}));
  }
  // Other windows hold what the process has: a held message of a window with calls pending is answered
  // that the client is busy, and a logout held there is still taken.
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 3, .process_calls = 4});
  std::vector<PendingCalls::Share> others;
  for (const char* window : {"a", "b", "c", "d"}) others.push_back(*pending->admit(window, 1));
  Seen seen;
  PageBook book(seen.handler(), *pending, logout_taken);
  book.shown("main", 5, 1);
  arrive(book, "main", message(5, 2, "taken_with_nothing_pending"));
  arrive(book, "main", message(5, 3, "busy"));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:refused 30"}));
  EXPECT_EQ(seen.reasons.back(), "客户端当前繁忙，暂时无法处理该请求，请稍后再试");
  arrive(book, "main", message(5, 4, "client_logout"));
  EXPECT_EQ(book.held(), 2u);
  arrive(book, "main", message(5, 1, "first"));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:refused 30", "main:first", "main:taken_with_nothing_pending",
                                                  "main:client_logout"}));
}

}  // namespace
}  // namespace calvisk
