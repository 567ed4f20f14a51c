// Each page's bound on pending calls: by count and by argument bytes, page by page, and a place comes
// back when its call's admission goes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/pending_calls.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

TEST(PendingCalls, APageIsRefusedOnceItReachesEitherBound) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = std::make_shared<PendingCalls>(c.limits);
    std::vector<std::shared_ptr<PendingCalls::Admission>> held;
    std::size_t admitted = 0;
    for (std::size_t size : c.sizes) {
      if (auto admission = pending->admit("main", size)) {
        held.push_back(std::move(admission));
        ++admitted;
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(pending->pending("main"), c.admitted);
    // Another page has bounds of its own.
    EXPECT_NE(pending->admit("history", 1), nullptr);
    // One answered call gives back its place, and its bytes.
    held.erase(held.begin());
    EXPECT_NE(pending->admit("main", 1), nullptr);
    held.clear();
    EXPECT_EQ(pending->pending("main"), 0u);
  }
}

TEST(PendingCalls, APageHoldsAtMostThreeQuartersOfTheThreadsTheOthersLeave) {
  auto pending = std::make_shared<PendingCalls>();
  std::vector<std::shared_ptr<PendingCalls::Admission>> held;
  const auto take = [&](const char* page, std::size_t bound) {
    std::size_t taken = 0;
    while (auto admission = pending->admit(page, 1, PendingKind::CommandThread, bound)) {
      held.push_back(std::move(admission));
      ++taken;
    }
    return taken;
  };
  // Of eight threads: six for the first page, one each for the next two while any is left, none after.
  EXPECT_EQ(take("a", 8), 6u);
  EXPECT_EQ(take("b", 8), 1u);
  EXPECT_EQ(take("c", 8), 1u);
  EXPECT_EQ(take("d", 8), 0u);
  EXPECT_EQ(pending->threads("a"), 6u);
  // A thread given back is there for whoever asks; a refused page still has its other calls.
  held.erase(held.begin());
  EXPECT_EQ(take("d", 8), 1u);
  EXPECT_NE(pending->admit("d", 1, PendingKind::Other, 8), nullptr);
  held.clear();
  EXPECT_EQ(pending->threads("a") + pending->threads("d"), 0u);
  // A single thread goes to the first page that asks; a larger bound gives a lone page three quarters.
  EXPECT_EQ(take("a", 1), 1u);
  held.clear();
  EXPECT_EQ(take("a", 1792), 1344u);
  EXPECT_EQ(take("b", 1792), 336u);
  held.clear();
}

TEST(PendingCalls, TheAccountServicesCommandsHaveABoundOfTheirOwn) {
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.calls = 1, .account_calls = 2});
  auto call = pending->admit("main", 1, PendingKind::CommandThread, 8);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(pending->admit("main", 1, PendingKind::Other, 8), nullptr);  // the page is at its bound
  auto login = pending->admit("main", 1, PendingKind::Account);
  auto logout = pending->admit("main", 1, PendingKind::Account);
  EXPECT_NE(login, nullptr);
  EXPECT_NE(logout, nullptr);
  EXPECT_EQ(pending->admit("main", 1, PendingKind::Account), nullptr);
  EXPECT_EQ(pending->pending("main"), 1u);
  EXPECT_EQ(pending->account_calls("main"), 2u);
  login.reset();
  EXPECT_NE(pending->admit("main", 1, PendingKind::Account), nullptr);
}

// A page's account calls are its own count: they outlive its other calls ending, and every one that ends
// gives back exactly its place.
TEST(PendingCalls, APagesAccountCallsOutliveItsOtherCalls) {
  auto pending = std::make_shared<PendingCalls>(PendingCallLimits{.account_calls = 2});
  auto status = pending->admit("main", 1, PendingKind::Account);
  auto other = pending->admit("main", 1, PendingKind::CommandThread, 8);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(other, nullptr);
  other.reset();  // the page's last other call ends while its status query is still pending
  EXPECT_EQ(pending->account_calls("main"), 1u);
  auto models = pending->admit("main", 1, PendingKind::Account);
  ASSERT_NE(models, nullptr);
  EXPECT_EQ(pending->admit("main", 1, PendingKind::Account), nullptr);
  status.reset();
  models.reset();
  EXPECT_EQ(pending->account_calls("main"), 0u);
  std::vector<std::shared_ptr<PendingCalls::Admission>> again;
  for (int i = 0; i < 2; ++i) again.push_back(pending->admit("main", 1, PendingKind::Account));
  EXPECT_NE(again[0], nullptr);
  EXPECT_NE(again[1], nullptr);
  EXPECT_EQ(pending->admit("main", 1, PendingKind::Account), nullptr);
}

// Every page's calls count against the process's bound, in number and bytes, as long as they are pending:
// past it a call is told the client is busy, past a page's own bound that the page has too many. A call
// that must always be taken is counted and never refused.
TEST(PendingCalls, ThePagesTogetherHaveTheProcessBound) {
  auto pending = std::make_shared<PendingCalls>(
      PendingCallLimits{.calls = 3, .account_calls = 3, .process_calls = 5, .process_argument_bytes = 1000});
  std::vector<std::shared_ptr<PendingCalls::Admission>> held;
  const auto admit = [&](const char* page, std::size_t bytes, PendingKind kind = PendingKind::Other,
                         bool always = false) -> std::string {
    auto admission = pending->admit_call(page, bytes, kind, 8, always);
    if (!admission) return std::string(admission.error());
    held.push_back(std::move(*admission));
    return "taken";
  };
  const std::string busy = "客户端当前繁忙，暂时无法处理该请求，请稍后再试";
  const std::string too_many = "当前页面待处理的请求过多，请等待已发出的请求完成后再试";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit("a", 1), "taken");
  EXPECT_EQ(admit("a", 1), too_many);
  EXPECT_EQ(admit("b", 1), "taken");
  EXPECT_EQ(admit("b", 1, PendingKind::Account), "taken");
  EXPECT_EQ(admit("c", 1), busy);
  EXPECT_EQ(admit("c", 1, PendingKind::Account), busy);
  EXPECT_EQ(admit("c", 1, PendingKind::Account, true), "taken");
  EXPECT_EQ(pending->process_pending(), 6u);
  held.clear();
  EXPECT_EQ(pending->process_pending(), 0u);
  // The bytes of all pages together.
  EXPECT_EQ(admit("a", 600), "taken");
  EXPECT_EQ(admit("b", 600), "taken");
  EXPECT_EQ(admit("c", 1), busy);
  held.clear();
  EXPECT_EQ(admit("c", 1), "taken");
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
