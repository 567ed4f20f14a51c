// Large messages posted in parts, without a window: the parts' bodies are read as the shell reads a scheme
// request (each read ends on a later turn of the main loop, which the test runs), the whole is read on the
// runtime's blocking pool, and the book hands it on in its page's order. What a part is refused for, what
// unfinished messages hold and count, and what becomes of them when their page goes.
#include "platform/message_parts.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "support/eventually.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The main loop of the test: what the parts and the blocking pool post waits here until the test runs it.
class MainLoop {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs what is queued, and what that queues, until `done` holds; false when it does not within the
  // bound (which only keeps a broken build from hanging the run).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, give_up, [&] { return !queue_.empty(); })) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }
  // Runs everything queued until nothing is left.
  void run_all() {
    run_until([&] {
      std::lock_guard lock(mutex_);
      return queue_.empty();
    });
  }
  // Runs the first thing queued, waiting for it a while; false when nothing came.
  bool run_one() {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, 1s, [&] { return !queue_.empty(); })) return false;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    return true;
  }
  // Waits until something is queued, without running it.
  bool wait_queued() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return !queue_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// How a part was answered.
struct Answer {
  int status = 0;  // 0: not yet
  std::string text;
  int times = 0;
};

// A part's body as a scheme request gives it: each read ends on a later turn of the loop, and writes
// its bytes only then, at most `piece` of them when that is not 0.
class FakeBody final : public PartBody {
 public:
  FakeBody(MainLoop& loop, std::string data, std::shared_ptr<Answer> answer, bool fails, std::size_t piece = 0)
      : loop_(loop),
        state_(std::make_shared<State>(State{std::move(data), 0, fails, piece})),
        answer_(std::move(answer)) {}
  ~FakeBody() override {
    if (answer_->times == 0) answer(-1, "dropped unanswered");
  }
  void read(char* into, std::size_t size, Done done) override {
    loop_.post([state = state_, into, size, done = std::move(done)] {
      if (state->fails) return done(std::unexpected(std::string("connection reset")));
      const std::size_t n =
          std::min({size, state->data.size() - state->offset, state->piece ? state->piece : size});
      std::memcpy(into, state->data.data() + state->offset, n);
      state->offset += n;
      done(n);
    });
  }
  void answer(int status, std::string text) override {
    if (++answer_->times > 1) return;
    answer_->status = status;
    answer_->text = std::move(text);
  }

 private:
  struct State {
    std::string data;
    std::size_t offset = 0;
    bool fails = false;
    std::size_t piece = 0;
  };
  MainLoop& loop_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Answer> answer_;
};

std::string message(std::uint64_t page, std::uint64_t place, std::string_view command, std::string_view args) {
  return std::string(kKey) + "\n" + std::to_string(place * 10) + "\n" + std::to_string(page) + " " +
         std::to_string(place) + "\nj\n\"" + std::string(command) + "\"\n" + std::string(args);
}

struct Parts {
  MainLoop loop;
  std::vector<std::string> calls;  // "<command>", or "refused <id>: <reason>"
  std::shared_ptr<PendingCalls> pending;
  PageBook book;
  Runtime runtime{Runtime::Limits{.max_workers = 2, .max_blocking = 2, .session_workers = 1, .command_threads = 2,
                                  .account_threads = 1, .keyed_workers = 1}};
  MessageParts parts;

  explicit Parts(PendingCallLimits limits = {}, std::size_t max_bytes = std::size_t{1} << 30,
                 std::chrono::milliseconds idle_limit = MessageParts::kIdleLimit)
      : pending(std::make_shared<PendingCalls>(limits)),
        book([this](const std::shared_ptr<PageLife>&, PageBook::Message m) {
               calls.push_back(m ? m->command
                                 : "refused " + std::to_string(m.error().id.value_or(0)) + ": " + m.error().reason);
             },
             *pending),
        parts(book, *pending, runtime, [this](std::function<void()> fn) { loop.post(std::move(fn)); }, max_bytes,
              idle_limit) {}

  // Posts one part as the bridge does; `length` is the length header (nullopt: none).
  std::shared_ptr<Answer> post(std::uint64_t page, std::uint64_t place, std::uint64_t index, bool last,
                               std::string body, std::optional<std::string> length = std::nullopt,
                               bool fails = false) {
    return post_in("main", page, place, index, last, std::move(body), std::move(length), fails);
  }
  std::shared_ptr<Answer> post_in(const std::string& window, std::uint64_t page, std::uint64_t place,
                                  std::uint64_t index, bool last, std::string body,
                                  std::optional<std::string> length = std::nullopt, bool fails = false) {
    auto answer = std::make_shared<Answer>();
    const std::string header = std::to_string(page) + " " + std::to_string(place) + " " + std::to_string(index) +
                               " " + (last ? "1" : "0");
    parts.take(window, kKey, header, length ? std::optional<std::string_view>(*length) : std::nullopt,
               std::make_unique<FakeBody>(loop, std::move(body), answer, fails));
    return answer;
  }
  // Posts `text` in `count` parts as the bridge does, with two in flight (the loop runs while the page
  // waits for the earlier one), and returns how each was answered.
  std::vector<std::shared_ptr<Answer>> post_whole(std::uint64_t page, std::uint64_t place, const std::string& text,
                                                  std::size_t count) {
    std::vector<std::shared_ptr<Answer>> answers;
    const std::size_t piece = (text.size() + count - 1) / count;
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= 2) {
        EXPECT_TRUE(loop.run_until([&] { return answers[i - 2]->status != 0; }));
      }
      const bool last = i + 1 == count;
      answers.push_back(post(page, place, i, last, text.substr(i * piece, last ? std::string::npos : piece),
                             i == 0 ? std::optional(std::to_string(text.size())) : std::nullopt));
    }
    return answers;
  }
  // A small message, as the message handler hands it over.
  void arrive(std::uint64_t page, std::uint64_t place, std::string_view command) {
    book.ready("main", SentOrder{page, place}, read_invoke_message(message(page, place, command, "{}"), kKey));
  }
  std::size_t pending_of(std::string_view window = "main") { return pending->pending(window); }
};

std::vector<int> statuses(const std::vector<std::shared_ptr<Answer>>& answers) {
  std::vector<int> out;
  for (const auto& a : answers) out.push_back(a->status);
  return out;
}

// Keeps the system from giving this process new threads while it lives (each would need a stack no
// system grants).
class NoNewThreads {
 public:
  NoNewThreads() {
    ::pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
    ::pthread_setattr_default_np(&huge);
    ::pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

TEST(MessageParts, AMessageInPartsIsReadWholeAndHandedOnInItsPagesOrder) {
  Parts p;
  p.book.shown("main", 5, 1);
  // A message of 300 kB in parts of odd lengths, then small ones sent after it that come first.
  const std::string args = "{\"data\":\"" + std::string(300'000, 'x') + "\",\"tail\":\"完\"}";
  const auto answers = p.post_whole(5, 1, message(5, 1, "large", args), 7);
  p.arrive(5, 2, "small");
  EXPECT_TRUE(p.calls.empty()) << "a small message overtook the large one sent before it";
  ASSERT_TRUE(p.loop.run_until([&] { return p.calls.size() == 2; }));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"large", "small"}));
  for (const auto& a : answers) {
    EXPECT_EQ(a->status, 204);
    EXPECT_EQ(a->times, 1);
  }
  EXPECT_EQ(p.parts.unfinished(), 0u);
  EXPECT_EQ(p.pending_of(), 0u);
}

TEST(MessageParts, ALengthIsPlainDigitsWithinTheBoundOrThePartIsRefusedAndItsPlaceGivenUp) {
  const std::size_t bound = 1'000'000;
  Parts p({}, bound);
  p.book.shown("main", 5, 1);
  struct Case {
    std::optional<std::string> length;
    int status;
  };
  const std::vector<Case> cases = {
      {"-1", 400}, {"+5", 400}, {"5x", 400}, {" 5", 400}, {"5 ", 400}, {"", 400}, {"0x10", 400}, {"5.0", 400},
      {"99999999999999999999x", 400}, {std::nullopt, 400}, {"18446744073709551615", 413},
      {"99999999999999999999", 413}, {std::to_string(bound + 1), 413},
  };
  std::uint64_t place = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.value_or("(none)"));
    ++place;
    const auto a = p.post(5, place, 0, true, message(5, place, "crafted", "{}"), c.length);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(p.parts.unfinished(), 0u) << "something of a refused part was kept";
    EXPECT_EQ(p.pending_of(), 0u);
  }
  // Every place was given up: the next message is handed on at once; nothing of the refused ones ever is.
  p.arrive(5, place + 1, "after");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"after"}));

  // Digits within the bound are a length, whatever the text turns out to be.
  for (const std::string& length : std::vector<std::string>{"0", "00012", std::to_string(bound)}) {
    ++place;
    p.post(5, place + 1, 0, true, message(5, place + 1, "fine_" + length, "{}"), length);
  }
  ASSERT_TRUE(p.loop.run_until([&] { return p.calls.size() == 4; }));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"after", "fine_0", "fine_00012", "fine_" + std::to_string(bound)}));
}

TEST(MessageParts, NothingIsReservedBeyondWhatCame) {
  Parts p;  // a bound of 1 GiB
  p.book.shown("main", 5, 1);
  // The page says the message is as long as the bound, and sends ten bytes of it.
  const auto first = p.post(5, 1, 0, false, "0123456789", std::to_string(std::size_t{1} << 30));
  // While the part is read: room for a first piece, not for the whole the page announced.
  EXPECT_LE(p.parts.reserved(), 64u * 1024) << "room was taken for what the page only said it would send";
  ASSERT_TRUE(p.loop.run_until([&] { return first->status != 0; }));
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(p.parts.unfinished(), 1u);
  EXPECT_LE(p.parts.reserved(), 10u) << "room was kept beyond what came";

  // A page that says less than it sends: the buffer grows as the text comes, and the text is whole.
  const std::string args = "{\"data\":\"" + std::string(200'000, 'y') + "\"}";
  const std::string text = message(5, 2, "grown", args);
  p.post(5, 2, 0, false, text.substr(0, 100'000), "10");
  p.post(5, 2, 1, true, text.substr(100'000), std::nullopt);
  p.post(5, 1, 1, true, "not a message", std::nullopt);  // place 1 ends, refused when read, in its turn
  ASSERT_TRUE(p.loop.run_until([&] { return p.calls.size() == 2; }));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"refused 0: the message does not match its parts", "grown"}));
  EXPECT_EQ(p.parts.unfinished(), 0u);
}

TEST(MessageParts, UnfinishedMessagesCountAgainstTheirPagesBoundInNumberAndBytes) {
  Parts p(PendingCallLimits{.calls = 3});
  p.book.shown("main", 5, 1);
  std::vector<std::shared_ptr<Answer>> answers;
  for (std::uint64_t place = 1; place <= 4; ++place) answers.push_back(p.post(5, place, 0, false, "0123456789", "100"));
  p.loop.run_all();
  // Three unfinished messages fill the window's bound; the fourth is refused at once with the page's text.
  EXPECT_EQ(statuses(answers), (std::vector<int>{204, 204, 204, 429}));
  EXPECT_EQ(answers[3]->text, "当前页面待处理的请求过多，请等待已发出的请求完成后再试");
  EXPECT_EQ(p.parts.unfinished(), 3u);
  EXPECT_EQ(p.pending_of(), 3u);
  // Another page of the window shares its bound; another window has a bound of its own.
  p.book.hidden("main", 5);
  p.book.shown("main", 6, 1);
  EXPECT_EQ(p.post(6, 1, 0, false, "x", "1")->status, 429);
  p.book.shown("history", 6, 1);
  const auto other = p.post_in("history", 6, 1, 0, false, "x", "1");
  p.loop.run_all();
  EXPECT_EQ(other->status, 204);

  // A part out of its turn drops its message: its share goes back, and another message finds room.
  EXPECT_EQ(p.post(5, 2, 1 + kPartsInFlight + 1, false, "late")->status, 400);
  EXPECT_EQ(p.pending_of(), 2u);
  EXPECT_EQ(answers[1]->times, 1);
  const auto room = p.post(5, 5, 0, false, "z", "1");
  p.loop.run_all();
  EXPECT_EQ(room->status, 204);
  EXPECT_EQ(p.pending_of(), 3u);

  // The bytes that came count as well: with its bound's worth received, a page takes no further message,
  // though it has calls to spare; once that message is dropped, it does.
  Parts q(PendingCallLimits{.calls = 100, .argument_bytes = 1000});
  q.book.shown("main", 5, 1);
  const auto large = q.post(5, 1, 0, false, std::string(1000, 'b'), "5000");
  q.loop.run_all();
  EXPECT_EQ(large->status, 204);
  EXPECT_EQ(q.post(5, 2, 0, false, "z", "1")->status, 429);
  EXPECT_EQ(q.post(5, 1, 9, false, "out of turn")->status, 400);
  const auto next = q.post(5, 3, 0, false, "z", "1");
  q.loop.run_all();
  EXPECT_EQ(next->status, 204);
  EXPECT_EQ(q.pending_of(), 1u);

  // Other windows hold what the process has: the first message of a window with nothing pending is taken,
  // and the next is refused as the client being busy, not as its page having too many.
  Parts r(PendingCallLimits{.calls = 3, .process_calls = 4});
  std::vector<PendingCalls::Share> others;
  for (const char* window : {"a", "b", "c", "d"}) others.push_back(*r.pending->admit(window, 1));
  r.book.shown("main", 5, 1);
  const auto first = r.post(5, 1, 0, false, "x", "1");
  const auto busy = r.post(5, 2, 0, false, "x", "1");
  r.loop.run_all();
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(busy->status, 429);
  EXPECT_EQ(busy->text, "客户端当前繁忙，暂时无法处理该请求，请稍后再试");
}

TEST(MessageParts, PartsOfAPageNotKnownOrGoneAreRefusedAndNothingOfThemIsKept) {
  Parts p;
  // A page that never said it was shown.
  EXPECT_EQ(p.post(99, 1, 0, false, "x", "1")->status, 400);
  EXPECT_EQ(p.book.pages(), 0u);
  EXPECT_EQ(p.parts.unfinished(), 0u);

  p.book.shown("main", 5, 1);
  const auto idle = p.post(5, 1, 0, false, "0123456789", "100");  // read, waits for its next part
  p.loop.run_all();
  const auto waiting = p.post(5, 2, 1, false, "waits for part 0");  // a part before its turn
  EXPECT_EQ(waiting->status, 400) << "part 1 of a message not begun";
  const auto reading = p.post(5, 3, 0, false, "being read", "10");  // its read under way as the page goes
  const auto old_page = p.book.find("main", 5);
  ASSERT_EQ(p.parts.unfinished(), 2u);

  // A reload: the page is gone, and with it what it was sending.
  p.book.shown("main", 6, 1);
  p.parts.drop_gone();
  EXPECT_EQ(p.parts.unfinished(), 0u);
  EXPECT_EQ(p.pending->pending("main"), 0u);
  EXPECT_EQ(idle->times, 1) << "answered once, when it was read";
  EXPECT_EQ(reading->status, 0) << "answered while its body was still being read";
  p.loop.run_all();
  EXPECT_EQ(reading->status, 410);
  EXPECT_EQ(reading->times, 1);
  // Its late parts are refused as well, and nothing was handed on.
  EXPECT_EQ(p.post(5, 1, 1, true, "the end")->status, 410);
  EXPECT_EQ(p.parts.unfinished(), 0u);
  EXPECT_TRUE(p.calls.empty());
}

TEST(MessageParts, AMessageOfAnEarlierLifeIsDroppedThoughItsPageIsShownAgain) {
  Parts p;
  p.book.shown("main", 1, 1);
  // The whole message is read; it is on its way to the book as its page goes into the page cache.
  p.post_whole(1, 1, message(1, 1, "before_given_up", "{\"a\":\"" + std::string(100'000, 'a') + "\"}"), 2);
  ASSERT_TRUE(p.loop.run_until([&] { return p.parts.unfinished() == 0; }));
  ASSERT_TRUE(p.loop.wait_queued());
  p.book.hidden("main", 1);
  for (std::uint64_t n = 2; n <= PageBook::kHiddenPagesKept + 1; ++n) {
    p.book.shown("main", n, 1);
    p.book.hidden("main", n);
  }
  ASSERT_TRUE(p.book.gone("main", 1));
  // Shown again, it is another page, told that its earlier calls are lost; it goes on from place 2.
  EXPECT_TRUE(p.book.shown("main", 1, 2).lost_calls);
  p.loop.run_all();
  EXPECT_TRUE(p.calls.empty()) << "a message of the page's earlier life was handed on";
  p.arrive(1, 2, "after");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"after"}));
}

TEST(MessageParts, AMessageThatFindsNoThreadToBeReadIsAnsweredAndItsPageGoesOn) {
  Parts p;
  p.book.shown("main", 5, 1);
  const std::string text = message(5, 1, "never_read", "{\"a\":\"" + std::string(100'000, 'a') + "\"}");
  p.post_whole(5, 1, text, 2);
  p.arrive(5, 2, "after");
  {
    NoNewThreads none;
    ASSERT_TRUE(p.loop.run_until([&] { return !p.calls.empty(); }, 10s)) << "the message waits for a thread for ever";
  }
  EXPECT_EQ(p.runtime.blocking_threads(), 0u);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"refused 10: 客户端当前繁忙，暂时无法处理该请求，请稍后再试", "after"}));
  EXPECT_EQ(p.pending_of(), 0u);
}

TEST(MessageParts, AMessageRefusedMidwayIsAnsweredAndGivesItsPlaceUp) {
  struct Case {
    const char* name;
    std::function<std::vector<std::shared_ptr<Answer>>(Parts&)> send;
    std::vector<int> statuses;
    std::string handed_on;  // what the book got for place 1, if anything
  };
  const std::string text = message(5, 1, "c", "{\"a\":\"" + std::string(3000, 'a') + "\"}");
  const std::vector<Case> cases = {
      {"a body that cannot be read",
       [&](Parts& p) {
         return std::vector{p.post(5, 1, 0, false, text.substr(0, 100), std::to_string(text.size())),
                            p.post(5, 1, 1, true, text.substr(100), std::nullopt, true)};
       },
       {204, 400}, ""},
      {"longer than the bound",
       [&](Parts& p) { return std::vector{p.post(5, 1, 0, true, text + std::string(2000, ' '), "100")}; },
       {413}, ""},
      {"a part far ahead of its turn",
       [&](Parts& p) {
         return std::vector{p.post(5, 1, 0, false, text.substr(0, 100), "10"),
                            p.post(5, 1, 1 + kPartsInFlight + 1, true, "x")};
       },
       {400, 400}, ""},
      {"a head that names another place",
       [&](Parts& p) { return p.post_whole(5, 1, message(5, 7, "c", "{}"), 2); },
       {204, 204}, "refused 70: the message does not match its parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p({}, 4096);
    p.book.shown("main", 5, 1);
    const auto answers = c.send(p);
    p.arrive(5, 2, "after");
    ASSERT_TRUE(p.loop.run_until([&] { return !p.calls.empty() && p.calls.back() == "after"; }));
    p.loop.run_all();
    EXPECT_EQ(statuses(answers), c.statuses);
    for (const auto& a : answers) EXPECT_EQ(a->times, 1);
    std::vector<std::string> expected{"after"};
    if (!c.handed_on.empty()) expected.insert(expected.begin(), c.handed_on);
    EXPECT_EQ(p.calls, expected);
    EXPECT_EQ(p.parts.unfinished(), 0u);
    EXPECT_EQ(p.pending_of(), 0u);
  }
}

// A message that hears nothing for the idle limit is dropped: its window's bound is free again, its place
// is given up so that the page's later calls go on, and a part that comes for it later starts nothing.
TEST(MessageParts, AMessageThatStopsComingIsDroppedAfterTheIdleLimit) {
  Parts p(PendingCallLimits{.calls = 2}, std::size_t{1} << 30, 50ms);
  p.book.shown("main", 5, 1);
  const auto first = p.post(5, 1, 0, false, "0123456789", "100");
  const auto second = p.post(5, 2, 0, false, "0123456789", "100");
  p.loop.run_all();
  EXPECT_EQ(statuses({first, second}), (std::vector<int>{204, 204}));
  EXPECT_EQ(p.post(5, 3, 0, false, "x", "1")->status, 429);  // the window is full of them
  p.parts.expire();
  EXPECT_EQ(p.parts.unfinished(), 2u) << "dropped before its time";
  std::this_thread::sleep_for(200ms);
  p.parts.expire();
  EXPECT_EQ(p.parts.unfinished(), 0u);
  EXPECT_EQ(p.pending_of(), 0u);
  // The places are given up: the page's next call is handed on at once.
  p.arrive(5, 4, "next");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"next"}));
  EXPECT_EQ(p.post(5, 1, 1, true, "tail")->status, 400);
  EXPECT_EQ(p.parts.unfinished(), 0u);
}

// Every piece of a part that is read counts as hearing from its message: a part whose bytes come slowly,
// but come, is not dropped, however much longer than the idle limit it takes in all.
TEST(MessageParts, APartReadInPiecesForLongerThanTheIdleLimitIsTaken) {
  Parts p(PendingCallLimits{}, std::size_t{1} << 30, 500ms);
  p.book.shown("main", 5, 1);
  const std::string text = message(5, 1, "slow", "{}");
  auto answer = std::make_shared<Answer>();
  p.parts.take("main", kKey, "5 1 0 1", std::to_string(text.size()),
               std::make_unique<FakeBody>(p.loop, text, answer, false, 2));
  const auto started = std::chrono::steady_clock::now();
  // A piece every 50 ms: about 30 of them, three times the idle limit in all.
  const auto refused = [&] { return answer->status != 0 && answer->status != 204; };
  while (p.calls.empty() && !refused() && std::chrono::steady_clock::now() - started < 60s) {
    std::this_thread::sleep_for(50ms);
    p.parts.expire();
    p.loop.run_one();
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"slow"}));
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(p.pending_of(), 0u);
}

// The bridge sends nothing after a message's last part: a part that does is refused, whether it comes
// before the last part was read or after it, and the message itself goes on.
TEST(MessageParts, APartAfterTheLastOneIsRefusedAndTheMessageGoesOn) {
  Parts p;
  p.book.shown("main", 5, 1);
  const std::string text = message(5, 1, "whole", "{}");
  const auto head = p.post(5, 1, 0, false, text.substr(0, 10), std::to_string(text.size()));
  const auto stray_early = p.post(5, 1, 2, false, "stray");  // in flight, before the last is known
  const auto last = p.post(5, 1, 1, true, text.substr(10));
  const auto stray_late = p.post(5, 1, 2, false, "stray");  // the last part is known
  EXPECT_EQ(stray_late->status, 400);
  ASSERT_TRUE(p.loop.run_until([&] { return p.calls.size() == 1; }));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"whole"}));
  EXPECT_EQ(statuses({head, last, stray_early}), (std::vector<int>{204, 204, 400}));
}

// The message's own bytes count against its window's bound: a message cannot grow past it, whatever the
// bound on a single message.
TEST(MessageParts, AMessageCannotGrowPastItsWindowsBound) {
  Parts p(PendingCallLimits{.argument_bytes = 100'000});
  p.book.shown("main", 5, 1);
  const std::string args = "{\"data\":\"" + std::string(300'000, 'x') + "\"}";
  const auto answers = p.post_whole(5, 1, message(5, 1, "too_large", args), 6);
  p.loop.run_all();
  const std::vector<int> got = statuses(answers);
  EXPECT_EQ(got.front(), 204);
  EXPECT_GE(std::ranges::count(got, 429), 1) << "it grew past the bound";
  EXPECT_EQ(p.parts.unfinished(), 0u);
  EXPECT_EQ(p.pending_of(), 0u);
  EXPECT_TRUE(p.calls.empty() || p.calls.front().starts_with("refused"));
}

// The bound on one message, at its edge and below ten (where a careless check of the digits wraps): a
// message of exactly the bound is taken, one byte more is refused.
TEST(MessageParts, AMessageOfExactlyTheBoundIsTakenAndOneMoreIsNot) {
  {
    const std::string text = message(5, 1, "exact", "{}");
    Parts p({}, text.size());
    p.book.shown("main", 5, 1);
    p.post(5, 1, 0, true, text, std::to_string(text.size()));
    ASSERT_TRUE(p.loop.run_until([&] { return p.calls.size() == 1; }));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"exact"}));
    Parts q({}, text.size() - 1);
    q.book.shown("main", 5, 1);
    const auto over = q.post(5, 1, 0, true, text, std::to_string(text.size() - 1));
    q.loop.run_all();
    EXPECT_EQ(over->status, 413);
  }
  Parts small({}, 5);
  small.book.shown("main", 5, 1);
  std::uint64_t place = 0;
  for (const auto& [length, status] : std::vector<std::pair<std::string, int>>{{"6", 413}, {"7", 413}, {"9", 413},
                                                                                {"10", 413}, {"5", 204}}) {
    SCOPED_TRACE(length);
    const auto a = small.post(5, ++place, 0, false, "x", length);
    small.loop.run_all();
    EXPECT_EQ(a->status, status);
  }
}

// While its text keeps within the length the page gave, a message's buffer takes no more room than that
// length: the last of a large message's pieces does not make it half as large again.
TEST(MessageParts, AMessagesBufferKeepsWithinTheLengthItsPageGave) {
  Parts p;
  p.book.shown("main", 5, 1);
  const std::string text = message(5, 1, "sized", "{\"data\":\"" + std::string(200'000, 'z') + "\"}");
  p.post(5, 1, 0, true, text, std::to_string(text.size()));
  ASSERT_TRUE(p.loop.run_until([&] { return p.parts.reserved() >= text.size() || p.parts.unfinished() == 0; }));
  EXPECT_LE(p.parts.reserved(), text.size() + 1);
  ASSERT_TRUE(p.loop.run_until([&] { return p.calls.size() == 1; }));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"sized"}));
}

// A part of a page number's new life never continues a message its earlier life began, even while that
// message is still on the books.
TEST(MessageParts, ANewLifeOfAPageNumberDoesNotContinueTheMessageOfItsEarlierLife) {
  Parts p;
  p.book.shown("main", 5, 1);
  const std::string text = message(5, 1, "of_the_earlier_life", "{}");
  const auto head = p.post(5, 1, 0, false, text.substr(0, 10), std::to_string(text.size()));
  p.loop.run_all();
  ASSERT_EQ(head->status, 204);
  // The page goes into the page cache and is given up from it, then its number is shown again.
  p.book.hidden("main", 5);
  for (std::uint64_t n = 6; n <= 6 + PageBook::kHiddenPagesKept; ++n) {
    p.book.shown("main", n, 1);
    p.book.hidden("main", n);
  }
  p.book.shown("main", 5, 1);
  const auto rest = p.post(5, 1, 1, true, text.substr(10));
  p.loop.run_all();
  EXPECT_EQ(rest->status, 400);
  EXPECT_TRUE(p.calls.empty());
}

}  // namespace
}  // namespace calvisk
