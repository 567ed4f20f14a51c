// Large messages posted in parts, with the book of pages and the bounds on pending calls they go through,
// under any sequence of what pages and their bridges (and pages that are no bridge) do, with bounds small
// enough to be reached: parts of any index, in and out of turn, after their message's last one, with
// lengths that are no plain digits or past the bound on a message, with bodies that fail or come in
// pieces; the main loop running a step at a time; messages that hear nothing dropped; pages shown, hidden,
// replaced and forgotten while their parts still come. Whatever the sequence:
// - every part is answered, once;
// - no message grows past the bound on a message, and no window holds more than its bounds allow;
// - once every window is forgotten and the work under way has ended, nothing is counted.
//
// Input: one byte choosing the bounds, then a sequence of operations, four bytes each.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_check.hpp"
#include "platform/message_parts.hpp"

using namespace calvisk;

namespace {

constexpr std::string_view kKey = "k3yOfTheWindow";
const std::string kWindows[] = {"main", "history"};
constexpr std::size_t kPads[] = {0, 40, 150, 600};

// The main loop: what the parts post waits here until the harness runs it.
struct Loop {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(fn));
  }
  bool run_one() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return false;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
    return true;
  }
};

struct Tally {
  std::size_t made = 0;
  std::size_t answered = 0;
};

// A part's body: each read ends on a later turn of the loop, with at most `piece` bytes (0: all asked for).
class Body final : public PartBody {
 public:
  Body(Loop& loop, Tally& tally, std::string data, bool fails, std::size_t piece)
      : loop_(loop), tally_(tally), state_(std::make_shared<State>(State{std::move(data), 0, fails, piece})) {
    ++tally_.made;
  }
  ~Body() override { FUZZ_CHECK(answered_, "a part was let go unanswered"); }
  void read(char* into, std::size_t size, Done done) override {
    loop_.post([state = state_, into, size, done = std::move(done)] {
      if (state->fails) return done(std::unexpected(std::string("connection reset")));
      std::size_t n = std::min(size, state->data.size() - state->offset);
      if (state->piece) n = std::min(n, state->piece);
      std::memcpy(into, state->data.data() + state->offset, n);
      state->offset += n;
      done(n);
    });
  }
  void answer(int status, std::string) override {
    FUZZ_CHECK(!answered_, "a part was answered twice");
    FUZZ_CHECK(status >= 200 && status < 500, "a part was answered without a status");
    answered_ = true;
    ++tally_.answered;
  }

 private:
  struct State {
    std::string data;
    std::size_t offset = 0;
    bool fails = false;
    std::size_t piece = 0;
  };
  Loop& loop_;
  Tally& tally_;
  std::shared_ptr<State> state_;
  bool answered_ = false;
};

std::string message(std::uint64_t page, std::uint64_t place, std::size_t pad) {
  return std::string(kKey) + "\n" + std::to_string(place) + "\n" + std::to_string(page) + " " + std::to_string(place) +
         "\nj\n\"c\"\n{\"p\":\"" + std::string(pad, 'x') + "\"}";
}

Runtime& runtime() {
  static Runtime* const r = new Runtime(Runtime::Limits{.max_workers = 2, .max_blocking = 2, .session_workers = 1,
                                                         .command_threads = 2, .account_threads = 1,
                                                         .keyed_workers = 1});
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t bounds = data[0];
  const PendingCallLimits limits{.calls = 1u + (bounds & 3u),
                                 .argument_bytes = std::size_t{256} << ((bounds >> 2) & 3),
                                 .process_calls = 2u + ((bounds >> 4) & 3u) * 2,
                                 .process_argument_bytes = std::size_t{512} << ((bounds >> 2) & 3)};
  const std::size_t max_bytes = std::size_t{100} << ((bounds >> 6) & 3);
  ++data;
  --size;

  Loop loop;
  Tally tally;
  auto pending = std::make_shared<PendingCalls>(limits);
  std::size_t handed = 0;
  {
    PageBook book([&](const std::shared_ptr<PageLife>& page, PageBook::Message) {
      FUZZ_CHECK(!page->gone(), "a message of a page that is gone was handed on");
      ++handed;
    }, *pending);
    // A message that hears nothing is dropped at the first look, so that the harness decides when.
    MessageParts parts(book, *pending, runtime(), [&](std::function<void()> fn) { loop.post(std::move(fn)); },
                       max_bytes, std::chrono::milliseconds(0));

    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      const int what = data[i] % 10;
      const std::string& window = kWindows[data[i + 1] & 1];
      const std::uint64_t page = 1 + (data[i + 1] >> 1) % 3;
      const std::uint64_t place = 1 + data[i + 2] % 6;
      const std::uint8_t extra = data[i + 3];
      switch (what) {
        case 0:
        case 1:
        case 2: {
          // A part of the page's message at `place`: a quarter of the whole text, at its index.
          const std::string whole = message(page, place, kPads[(data[i + 2] / 6) % 4]);
          const std::uint64_t index = extra % 5;
          const std::size_t quarter = (whole.size() + 3) / 4;
          const std::string body = index < 4 ? whole.substr(std::min(whole.size(), index * quarter), quarter) : "";
          const bool last = (extra & 0x20) != 0 || index == 3;
          const std::string header = std::to_string(page) + " " + std::to_string(place) + " " +
                                     std::to_string(index) + " " + (last ? "1" : "0");
          std::optional<std::string> length;
          switch ((extra >> 6) & 3) {
            case 0: length = std::to_string(whole.size()); break;
            case 1: length = std::to_string(max_bytes + 1); break;
            case 2: length = "1x"; break;
            case 3: break;
          }
          parts.take(window, kKey, header, length ? std::optional<std::string_view>(*length) : std::nullopt,
                     std::make_unique<Body>(loop, tally, body, what == 2, (extra & 0x10) ? 5 : 0));
          break;
        }
        case 3:
          for (int n = 0; n <= extra % 8; ++n) loop.run_one();
          break;
        case 4:
          while (loop.run_one()) {
          }
          break;
        case 5:
          parts.expire();
          break;
        case 6:
          book.shown(window, page, 1 + extra % 4);
          parts.drop_gone();
          break;
        case 7:
          book.hidden(window, page);
          parts.drop_gone();
          break;
        case 8:
          book.forget(window);
          parts.drop_gone();
          break;
        case 9:
          book.give_up(window, SentOrder{page, place});
          break;
      }
      FUZZ_CHECK(parts.reserved() <= parts.unfinished() * (max_bytes + 1), "a message grew past its bound");
      for (const auto& w : kWindows) {
        // No call here is always taken: nothing of the windows' reserves is held.
        FUZZ_CHECK(pending->pending_bytes(w) <= limits.argument_bytes + PageBook::kPageBytes + max_bytes,
                   "a window holds more bytes than its bounds allow");
        FUZZ_CHECK(pending->pending(w) <= limits.calls, "a window holds more calls than its bounds allow");
      }
    }

    // Every page goes: what is still coming is dropped, and what is under way ends.
    for (const auto& w : kWindows) book.close(w);
    parts.drop_gone();
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending->process_pending() != 0 && std::chrono::steady_clock::now() < give_up_at) {
      if (!loop.run_one()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    while (loop.run_one()) {
    }
    FUZZ_CHECK(parts.unfinished() == 0, "a message of a gone page is still coming");
  }
  while (loop.run_one()) {
  }
  FUZZ_CHECK(pending->process_pending() == 0 && pending->process_bytes() == 0, "a count was left held");
  FUZZ_CHECK(tally.answered == tally.made, "a part was never answered");
  return 0;
}
