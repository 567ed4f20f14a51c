// Each page's bound on pending calls: by count and by argument bytes, page by page, and a place comes
// back when its call's admission goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/pending_calls.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

using Share = PendingCalls::Share;

// The share, or null when refused.
Share share_of(PendingCalls& pending, std::string_view window, std::size_t bytes, PendingKind kind = PendingKind::Other,
               std::size_t threads = 0) {
  return pending.admit(window, bytes, kind, threads).value_or(nullptr);
}

const std::string kBusy = "客户端当前繁忙，暂时无法处理该请求，请稍后再试";
const std::string kTooMany = "当前页面待处理的请求过多，请等待已发出的请求完成后再试";

TEST(PendingCalls, AWindowIsRefusedOnceItReachesEitherBound) {
  struct Case {
    const char* name;
    PendingCallLimits limits;
    std::vector<std::size_t> sizes;  // admitted one after another
    std::size_t admitted;            // how many of them get through
  };
  const Case cases[] = {
      {"count", {.calls = 3, .argument_bytes = 1000}, {1, 1, 1, 1, 1}, 3},
      {"bytes", {.calls = 100, .argument_bytes = 100}, {40, 40, 40, 1}, 3},  // the third reaches the bound
      {"bytes exactly", {.calls = 100, .argument_bytes = 80}, {40, 40, 1}, 2},
      {"one large call", {.calls = 100, .argument_bytes = 10}, {500, 1}, 1},
      // No window holds more than three quarters of what the process has.
      {"three quarters of the process's count", {.calls = 100, .process_calls = 8}, {1, 1, 1, 1, 1, 1, 1}, 6},
      {"three quarters of the process's bytes", {.calls = 100, .process_argument_bytes = 100}, {30, 30, 30, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = std::make_shared<PendingCalls>(c.limits);
    std::vector<Share> held;
    std::size_t admitted = 0;
    for (std::size_t size : c.sizes) {
      auto admission = pending->admit("main", size);
      if (admission) {
        held.push_back(std::move(*admission));
        ++admitted;
      } else {
        EXPECT_EQ(admission.error(), kTooMany);  // what the window has pending is its own doing
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(pending->pending("main"), c.admitted);
    // Another window has bounds of its own.
    EXPECT_NE(share_of(*pending, "history", 1), nullptr);
    // One answered call gives back its place, and its bytes.
    held.erase(held.begin());
    EXPECT_NE(share_of(*pending, "main", 1), nullptr);
    held.clear();
    EXPECT_EQ(pending->pending("main"), 0u);
  }
}

TEST(PendingCalls, AWindowHoldsAtMostThreeQuartersOfTheThreadsTheOthersLeave) {
  auto pending = std::make_shared<PendingCalls>();
  std::vector<Share> held;
  const auto take = [&](const char* window, std::size_t bound) {
    std::size_t taken = 0;
    while (auto admission = share_of(*pending, window, 1, PendingKind::CommandThread, bound)) {
      held.push_back(std::move(admission));
      ++taken;
    }
    return taken;
  };
  // Of eight threads: six for the first window, one each for the next two while any is left, none after.
  EXPECT_EQ(take("a", 8), 6u);
  EXPECT_EQ(take("b", 8), 1u);
  EXPECT_EQ(take("c", 8), 1u);
  EXPECT_EQ(take("d", 8), 0u);
  EXPECT_EQ(pending->threads("a"), 6u);
  // A thread given back is there for whoever asks; a refused window still has its other calls.
  held.erase(held.begin());
  EXPECT_EQ(take("d", 8), 1u);
  EXPECT_NE(share_of(*pending, "d", 1, PendingKind::Other, 8), nullptr);
  held.clear();
  EXPECT_EQ(pending->threads("a") + pending->threads("d"), 0u);
  // A single thread goes to the first window that asks; a larger bound gives a lone window three quarters.
  EXPECT_EQ(take("a", 1), 1u);
  held.clear();
  EXPECT_EQ(take("a", 1792), 1344u);
  EXPECT_EQ(take("b", 1792), 336u);
  held.clear();
}

// A window is told it has too many calls pending only for what it has pending itself: one that has
// nothing pending and finds nothing left is told the client is busy.
TEST(PendingCalls, AWindowWithNothingPendingIsNeverToldItHasTooMany) {
  auto pending = std::make_shared<PendingCalls>();
  std::vector<Share> held;
  while (auto admission = share_of(*pending, "a", 1, PendingKind::CommandThread, 4)) held.push_back(admission);
  while (auto admission = share_of(*pending, "b", 1, PendingKind::CommandThread, 4)) held.push_back(admission);
  ASSERT_EQ(pending->threads("a") + pending->threads("b"), 4u);
  EXPECT_EQ(pending->admit("a", 1, PendingKind::CommandThread, 4).error(), kTooMany);
  EXPECT_EQ(pending->admit("c", 1, PendingKind::CommandThread, 4).error(), kBusy);
  // The same with the account service's threads, a quarter of which only the always-taken calls get.
  while (auto admission = share_of(*pending, "a", 1, PendingKind::Account, 8)) held.push_back(admission);
  while (auto admission = share_of(*pending, "b", 1, PendingKind::Account, 8)) held.push_back(admission);
  while (auto admission = share_of(*pending, "c", 1, PendingKind::Account, 8)) held.push_back(admission);
  // Of the six the others may hold: four, one and one.
  EXPECT_EQ(pending->account_calls("a"), 4u);
  EXPECT_EQ(pending->account_calls("c"), 1u);
  EXPECT_EQ(pending->admit("a", 1, PendingKind::Account, 8).error(), kTooMany);
  EXPECT_EQ(pending->admit("d", 1, PendingKind::Account, 8).error(), kBusy);
  EXPECT_TRUE(pending->admit("d", 1, PendingKind::Account, 8, true).has_value());
}

TEST(PendingCalls, TheAccountServicesCommandsHaveABoundOfTheirOwn) {
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 1, .account_calls = 2});
  auto call = share_of(*pending, "main", 1, PendingKind::CommandThread, 8);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(share_of(*pending, "main", 1, PendingKind::Other, 8), nullptr);  // the window is at its bound
  auto status = share_of(*pending, "main", 1, PendingKind::Account, 256);
  auto models = share_of(*pending, "main", 1, PendingKind::Account, 256);
  EXPECT_NE(status, nullptr);
  EXPECT_NE(models, nullptr);
  EXPECT_EQ(pending->admit("main", 1, PendingKind::Account, 256).error(), kTooMany);
  EXPECT_EQ(pending->pending("main"), 1u);
  EXPECT_EQ(pending->account_calls("main"), 2u);
  status.reset();
  EXPECT_NE(share_of(*pending, "main", 1, PendingKind::Account, 256), nullptr);
}

// A window's account calls are its own count: they outlive its other calls ending, and every one that
// ends gives back exactly its place.
TEST(PendingCalls, AWindowsAccountCallsOutliveItsOtherCalls) {
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.account_calls = 2});
  auto status = share_of(*pending, "main", 1, PendingKind::Account, 256);
  auto other = share_of(*pending, "main", 1, PendingKind::CommandThread, 8);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(other, nullptr);
  other.reset();  // the window's last other call ends while its status query is still pending
  EXPECT_EQ(pending->account_calls("main"), 1u);
  auto models = share_of(*pending, "main", 1, PendingKind::Account, 256);
  ASSERT_NE(models, nullptr);
  EXPECT_EQ(share_of(*pending, "main", 1, PendingKind::Account, 256), nullptr);
  status.reset();
  models.reset();
  EXPECT_EQ(pending->account_calls("main"), 0u);
  std::vector<Share> again;
  for (int i = 0; i < 2; ++i) again.push_back(share_of(*pending, "main", 1, PendingKind::Account, 256));
  EXPECT_NE(again[0], nullptr);
  EXPECT_NE(again[1], nullptr);
  EXPECT_EQ(share_of(*pending, "main", 1, PendingKind::Account, 256), nullptr);
}

// Every window's calls count against the process's bound, in number and bytes, as long as they are
// pending: a window holds at most three quarters of what the others leave, so that however the first
// windows fill theirs, every other window keeps a working share. Past its share a window is told it has too
// many pending when it holds what it would have alone, and that the client is busy otherwise; a window with
// nothing pending is still taken.
TEST(PendingCalls, EveryWindowKeepsAShareOfWhatTheOthersLeave) {
  struct Case {
    const char* name;
    std::size_t bytes;  // of each call
    PendingCallLimits limits;
  };
  const Case cases[] = {
      {"calls", 1, {.calls = 10'000, .process_calls = 20'000}},
      // Calls without number: only the bytes bound the windows.
      {"bytes",
       1000,
       {.calls = 100'000, .argument_bytes = 10'000'000, .process_calls = 1'000'000,
        .process_argument_bytes = 20'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = std::make_shared<PendingCalls>(c.limits);
    std::vector<Share> held;
    std::string refused;
    const auto fill = [&](const char* window) {
      std::size_t taken = 0;
      for (;;) {
        auto admission = pending->admit(window, c.bytes);
        if (!admission) {
          refused = std::string(admission.error());
          return taken;
        }
        held.push_back(std::move(*admission));
        ++taken;
      }
    };
    // The main window and the image viewer fill all they may: the first its own bound, the second three
    // quarters of what is left; the history window still gets three quarters of the rest.
    EXPECT_EQ(fill("main"), 10'000u);
    EXPECT_EQ(refused, kTooMany);
    EXPECT_EQ(fill("viewer"), 7'500u);
    EXPECT_EQ(refused, kBusy);  // its share is small for what the others hold
    EXPECT_EQ(fill("history"), 1'875u);
    EXPECT_EQ(refused, kBusy);
    EXPECT_LT(pending->process_pending(), 20'000u);
    // As the others' calls end, a window's share grows again.
    held.erase(held.begin(), held.begin() + 10'000);
    EXPECT_EQ(pending->pending("main"), 0u);
    EXPECT_GT(fill("history"), 1'000u);
  }
}

// What a window holds of the process is all it has pending: its account calls and its sign-ins and
// logouts count in its share as its other calls do. A window that holds nothing but what its hidden pages
// keep and its reserve is still taken, as one with nothing pending, however full the process is; what it
// keeps grows only within its share.
TEST(PendingCalls, AWindowsShareOfTheProcessCountsAllItHolds) {
  {
    auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.process_calls = 100});
    std::vector<Share> held;
    for (int i = 0; i < 40; ++i) held.push_back(share_of(*pending, "viewer", 1));
    for (int i = 0; i < 10; ++i) held.push_back(share_of(*pending, "main", 1, PendingKind::Account, 256));
    for (int i = 0; i < 2; ++i) held.push_back(*pending->admit("main", 1, PendingKind::Account, 256, true));
    ASSERT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
    // Three quarters of the 60 the viewer leaves, of which it holds 12.
    std::size_t taken = 0;
    std::expected<Share, std::string_view> next;
    while ((next = pending->admit("main", 1))) {
      held.push_back(std::move(*next));
      ++taken;
    }
    EXPECT_EQ(taken, 33u);
    EXPECT_EQ(next.error(), kBusy);
  }
  // The process full: five windows hold all of its 100 calls.
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 60, .process_calls = 100});
  std::vector<Share> held;
  for (const char* window : {"a", "b", "c", "d", "e"}) {
    while (auto admission = share_of(*pending, window, 1)) held.push_back(admission);
  }
  ASSERT_EQ(pending->process_pending(), 100u);
  // The history window's hidden page keeps an answer, and can keep no other: it has no share left.
  auto kept = pending->admit("history", 10, PendingKind::Kept);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(pending->admit("history", 10, PendingKind::Kept).error(), kBusy);
  // Its logout is taken, and so is its first call of its own; then it is at its share.
  EXPECT_TRUE(pending->admit("history", 1, PendingKind::Account, 256, true).has_value());
  auto call = pending->admit("history", 1);
  EXPECT_TRUE(call.has_value());
  EXPECT_EQ(pending->admit("history", 1).error(), kBusy);
}

// A call that is always taken (a sign-in, a logout) is never refused for what else is pending, but it is
// counted, in its window and the process, within its window's small reserve for such calls: beside the
// window's other bounds, so that none far larger than they ever need, nor a flood of them, is kept, and the
// process passes its bounds by no more than the windows' reserves.
TEST(PendingCalls, CallsThatAreAlwaysTakenAreCountedWithinTheirReserve) {
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{
      .calls = 3, .argument_bytes = 100, .account_calls = 3, .process_calls = 8, .always_calls = 3,
      .always_bytes = 100});
  std::vector<Share> held;
  const auto admit = [&](const char* window, std::size_t bytes, bool always = false,
                         PendingKind kind = PendingKind::Other) -> std::string {
    auto admission = pending->admit(window, bytes, kind, 256, always);
    if (!admission) return std::string(admission.error());
    held.push_back(std::move(*admission));
    return "taken";
  };
  // The window is full of other calls, and the process too: a small logout is still taken.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit("main", 1), "taken");
  EXPECT_EQ(admit("main", 1), kTooMany);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit("history", 1), "taken");
  EXPECT_EQ(admit("viewer", 1), "taken");
  EXPECT_EQ(admit("viewer", 1), kBusy);
  EXPECT_EQ(admit("main", 10, true, PendingKind::Account), "taken");
  // It counts as what it is: one more call, and its bytes.
  EXPECT_EQ(pending->pending("main"), 4u);
  EXPECT_EQ(pending->pending_bytes("main"), 13u);
  EXPECT_EQ(pending->process_pending(), 8u);
  EXPECT_EQ(pending->process_bytes(), 17u);
  // The reserve's bytes...
  EXPECT_EQ(admit("main", 91, true), kTooMany);
  EXPECT_EQ(admit("main", 90, true), "taken");
  EXPECT_EQ(admit("main", 1, true), kTooMany);
  EXPECT_EQ(pending->pending_bytes("main"), 103u);
  // ...and its count; each window has its own, however full the process is.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit("viewer", 1, true), "taken");
  EXPECT_EQ(admit("viewer", 1, true), kTooMany);
  EXPECT_EQ(admit("history", 1, true), "taken");
  EXPECT_EQ(pending->process_pending(), 8u + 1 + 3 + 1);
  // Each gives back exactly what it held.
  held.clear();
  EXPECT_EQ(pending->process_pending(), 0u);
  EXPECT_EQ(pending->process_bytes(), 0u);
  EXPECT_EQ(pending->pending_bytes("main"), 0u);
  // The reserve takes nothing of the window's other bounds: with it full, the window still has all of them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit("main", 30, true), "taken");
  EXPECT_EQ(admit("main", 60), "taken");
  EXPECT_EQ(admit("main", 30), "taken");
  EXPECT_EQ(admit("main", 1), "taken");
  EXPECT_EQ(admit("main", 1), kTooMany);
  EXPECT_EQ(pending->pending("main"), 6u);
  held.resize(3);
  ASSERT_EQ(admit("main", 0), "taken");
  EXPECT_TRUE(held.back()->grow(100).has_value());
  EXPECT_EQ(held.back()->grow(1).error(), kTooMany);
  held.clear();
  // Running on after its page went, it goes on counting in its window, so that the window's next page
  // cannot take as many again: reloads do not multiply them.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admit("main", 30, true, PendingKind::Account), "taken");
  for (const Share& call : held) EXPECT_TRUE(call->run_on());
  EXPECT_EQ(pending->gone_pending(), 0u);
  EXPECT_EQ(pending->pending("main"), 3u);
  EXPECT_EQ(pending->pending_bytes("main"), 90u);
  EXPECT_EQ(admit("main", 1, true), kTooMany);
  EXPECT_EQ(pending->process_bytes(), 90u);
  held.clear();
  EXPECT_EQ(pending->process_bytes(), 0u);
  EXPECT_EQ(admit("main", 1, true), "taken");
}

// A call whose page went and that runs on leaves its window's count for the slice of such calls, which
// every window's share counts as one other holder; the slice has room for half the threads, and a call
// that finds none is told so, and stays where it was (its owner stops it).
TEST(PendingCalls, CallsThatRunOnAfterTheirPageWentShareOneSlice) {
  auto pending = std::make_shared<PendingCalls>();
  std::vector<Share> lives;
  const auto take = [&](const char* window, std::size_t bound) {
    std::vector<Share> taken;
    while (auto admission = share_of(*pending, window, 1, PendingKind::CommandThread, bound)) taken.push_back(admission);
    return taken;
  };
  // Ten reloads, each with every call the window may have running: the slice fills to half the threads
  // and no further, and each new page is still taken for its share.
  std::vector<Share> running;
  std::size_t stopped = 0;
  for (int reload = 0; reload < 10; ++reload) {
    auto page = take("main", 64);
    EXPECT_GE(page.size(), 24u) << reload;  // three quarters of the 32 the slice leaves
    for (auto& call : page) {
      if (call->run_on()) {
        running.push_back(std::move(call));
      } else {
        EXPECT_EQ(pending->gone_threads(), 32u);  // the slice is full: the call stays its window's
        ++stopped;  // stopped by its owner: it ends, and gives its share back
        call.reset();
      }
    }
    EXPECT_EQ(pending->threads("main"), 0u);
  }
  EXPECT_EQ(pending->gone_threads(), 32u);
  EXPECT_EQ(running.size(), 32u);
  EXPECT_GT(stopped, 0u);
  // Another window that had nothing is taken for its share too.
  EXPECT_EQ(take("history", 64).size(), 24u);
  running.clear();
  EXPECT_EQ(pending->gone_threads(), 0u);
  // Lane calls have no thread to find room for: they always run on.
  auto lane = share_of(*pending, "main", 1);
  EXPECT_TRUE(lane->run_on());
  EXPECT_EQ(pending->gone_pending(), 1u);
  EXPECT_EQ(pending->pending("main"), 0u);
  lane.reset();
  EXPECT_EQ(pending->gone_pending(), 0u);
  // The same for the account service's: half of what the always-taken calls leave.
  std::vector<Share> accounts;
  for (int reload = 0; reload < 10; ++reload) {
    for (int i = 0; i < 64; ++i) {
      auto call = share_of(*pending, "main", 1, PendingKind::Account, 256);
      if (!call) break;
      if (call->run_on()) accounts.push_back(std::move(call));
    }
  }
  EXPECT_EQ(pending->gone_account_calls(), 96u);
  EXPECT_NE(share_of(*pending, "history", 1, PendingKind::Account, 256), nullptr);
  EXPECT_TRUE(pending->admit("history", 1, PendingKind::Account, 256, true).has_value());
}

// A message still arriving grows its call: its own bytes count, so it cannot grow past its window's bound
// nor past its share of what the other windows leave, and then the window is told the client is busy.
TEST(PendingCalls, ACallGrowsWithinItsWindowsBound) {
  auto pending = std::make_shared<PendingCalls>(
      PendingCallLimits{.argument_bytes = 100, .process_argument_bytes = 200});
  auto message = share_of(*pending, "main", 0);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->grow(60).has_value());
  EXPECT_EQ(message->grow(41).error(), kTooMany);  // 101 would be past the window's 100
  EXPECT_TRUE(message->grow(40).has_value());
  EXPECT_EQ(pending->pending_bytes("main"), 100u);
  auto other = share_of(*pending, "history", 50);
  ASSERT_NE(other, nullptr);
  auto second = share_of(*pending, "history", 0);
  ASSERT_NE(second, nullptr);
  // Of the 100 the main window leaves, the history window may hold 75.
  EXPECT_TRUE(second->grow(25).has_value());
  EXPECT_EQ(second->grow(1).error(), kBusy);
  message.reset();
  EXPECT_TRUE(second->grow(1).has_value());
  EXPECT_EQ(pending->process_bytes(), 76u);
}

TEST(PendingCalls, ArgumentsCountAsTheBytesThePageSent) {
  EXPECT_EQ(payload_bytes(InvokePayload(std::vector<std::uint8_t>(1234))), 1234u);
  EXPECT_EQ(payload_bytes(InvokePayload(json{{"request", "abc"}})), std::string(R"({"request":"abc"})").size());
  const std::string text = R"({"request":{"prompt":")" + std::string(100'000, 'x') + R"("}})";
  auto args = JsonArgsText::from_text(text);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(payload_bytes(InvokePayload(*args)), text.size());
  // A value holding a string that is no UTF-8 is counted as its replacing text, without throwing.
  const json broken{{"name", std::string("a\xff")}};
  EXPECT_EQ(payload_bytes(InvokePayload(broken)), broken.dump(-1, ' ', false, json::error_handler_t::replace).size());
}

}  // namespace
}  // namespace calvisk
