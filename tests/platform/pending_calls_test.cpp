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

TEST(PendingCalls, ArgumentsCountAsTheBytesThePageSent) {
  EXPECT_EQ(payload_bytes(InvokePayload(std::vector<std::uint8_t>(1234))), 1234u);
  EXPECT_EQ(payload_bytes(InvokePayload(json{{"request", "abc"}})), std::string(R"({"request":"abc"})").size());
  const std::string text = R"({"request":{"prompt":")" + std::string(100'000, 'x') + R"("}})";
  auto args = JsonArgsText::from_text(text);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(payload_bytes(InvokePayload(*args)), text.size());
}

}  // namespace
}  // namespace calvisk
