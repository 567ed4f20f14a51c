// The calls of a page are handed on in the order the page sent them, whichever way each message came:
// a large message read off the main thread holds the small ones its page sent after it until it is
// handed on, and nothing else. Pages do not wait for each other.
#include "platform/page_call_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace calvisk {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string message(std::uint64_t page, std::uint64_t place, std::string_view command, std::string_view args = "{}") {
  return std::string(kKey) + "\n" + std::to_string(place * 10) + "\n" + std::to_string(page) + " " +
         std::to_string(place) + "\nj\n\"" + std::string(command) + "\"\n" + std::string(args);
}

// Reads a message as the shell does and hands it to `order` under its own place.
void arrive(PageCallOrder& order, const std::string& label, const std::string& text) {
  auto read = read_invoke_message(text, kKey);
  ASSERT_TRUE(read.has_value() || read.error().order.has_value()) << text.substr(0, 80);
  const SentOrder sent = read ? read->order : *read.error().order;
  order.ready(label, sent, std::move(read));
}

struct Seen {
  std::vector<std::string> calls;  // "<label>:<command>", or "<label>:refused <id>"
  PageCallOrder::Handler handler() {
    return [this](const std::string& label, PageCallOrder::Message m) {
      calls.push_back(label + ":" + (m ? m->command : "refused " + std::to_string(m.error().id.value_or(0))));
    };
  }
};

TEST(PageCallOrder, ALargeMessageIsHandedOnBeforeTheSmallOnesSentAfterIt) {
  Seen seen;
  PageCallOrder order(seen.handler());
  // A 4 MiB export chunk, then small calls; the chunk is read on another thread, as the shell reads it.
  const std::string chunk_args = "{\"sessionId\":\"s\",\"chunkBase64\":\"" + std::string(4 << 20, 'A') + "\"}";
  const std::string chunk = message(77, 1, "append_model_export_chunk", chunk_args);
  PageCallOrder::Message chunk_read = std::unexpected(InvokeMessageRefusal{});
  std::thread reader([&] { chunk_read = read_invoke_message(chunk, kKey); });

  arrive(order, "main", message(77, 2, "append_model_export_chunk", R"({"sessionId":"s","chunkBase64":"AAAA"})"));
  arrive(order, "main", message(77, 3, "finish_model_export_save", R"({"sessionId":"s"})"));
  arrive(order, "main", message(77, 4, "echo", "{\"broken\":"));  // refused, in its turn too
  EXPECT_TRUE(seen.calls.empty());
  EXPECT_EQ(order.held(), 3u);

  reader.join();
  ASSERT_TRUE(chunk_read.has_value()) << chunk_read.error().reason;
  order.ready("main", chunk_read->order, std::move(chunk_read));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:append_model_export_chunk", "main:append_model_export_chunk",
                                                  "main:finish_model_export_save", "main:refused 40"}));
  EXPECT_EQ(order.held(), 0u);

  // Later calls pass at once.
  arrive(order, "main", message(77, 5, "echo"));
  EXPECT_EQ(seen.calls.back(), "main:echo");
}

TEST(PageCallOrder, PagesDoNotWaitForEachOther) {
  Seen seen;
  PageCallOrder order(seen.handler());
  arrive(order, "main", message(1, 2, "held"));  // the first message of this page is still coming
  arrive(order, "history", message(1, 1, "other_window"));
  arrive(order, "main", message(2, 1, "next_page_of_main"));
  arrive(order, "history", message(1, 2, "other_window_again"));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"history:other_window", "main:next_page_of_main",
                                                  "history:other_window_again"}));
  EXPECT_EQ(order.held(), 1u);
}

TEST(PageCallOrder, AGivenUpPlaceHoldsNothing) {
  Seen seen;
  PageCallOrder order(seen.handler());
  arrive(order, "main", message(5, 2, "second"));
  arrive(order, "main", message(5, 4, "fourth"));
  order.give_up("main", SentOrder{5, 3});
  EXPECT_TRUE(seen.calls.empty());
  order.give_up("main", SentOrder{5, 1});
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:second", "main:fourth"}));
  // Giving up a place already handed on, or one that is ready, changes nothing.
  order.give_up("main", SentOrder{5, 2});
  arrive(order, "main", message(5, 6, "sixth"));
  order.give_up("main", SentOrder{5, 6});
  arrive(order, "main", message(5, 5, "fifth"));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:second", "main:fourth", "main:fifth", "main:sixth"}));
  // A page that gives up a message says so through the message handler: that place is handed on as a
  // refusal without an id, which nobody answers, and the next one follows.
  arrive(order, "main", message(5, 8, "eighth"));
  arrive(order, "main", std::string(kKey) + "\n9\n5 7\n-\n\"x\"\n");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:second", "main:fourth", "main:fifth", "main:sixth",
                                                  "main:refused 0", "main:eighth"}));
}

TEST(PageCallOrder, APlaceTakenTwiceIsHandedOnAtOnce) {
  Seen seen;
  PageCallOrder order(seen.handler());
  arrive(order, "main", message(5, 1, "first"));
  arrive(order, "main", message(5, 3, "third"));
  arrive(order, "main", message(5, 1, "first_again"));  // not from the bridge: no order to keep
  arrive(order, "main", message(5, 3, "third_again"));
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"main:first", "main:first_again", "main:third_again"}));
  EXPECT_EQ(order.held(), 1u);
}

TEST(PageCallOrder, ForgettingAWindowDropsWhatItsPagesLeftWaiting) {
  Seen seen;
  PageCallOrder order(seen.handler());
  arrive(order, "main", message(5, 2, "stale"));
  arrive(order, "main2", message(5, 2, "other_window"));
  order.forget("main");
  EXPECT_EQ(order.held(), 1u);
  order.give_up("main", SentOrder{5, 1});  // late news of the old page hands nothing on
  EXPECT_TRUE(seen.calls.empty());
}

TEST(PageCallOrder, AHandlerMayForgetThePageOrSendAgain) {
  // A command that closes its own window forgets its page while messages are being handed on; one that
  // runs a nested main loop may see the next message of the same page arrive meanwhile.
  std::vector<std::string> calls;
  PageCallOrder* self = nullptr;
  PageCallOrder order([&](const std::string& label, PageCallOrder::Message m) {
    calls.push_back(m->command);
    if (m->command == "close_own_window") self->forget(label);
    if (m->command == "nested") arrive(*self, label, message(6, 3, "during_nested"));
  });
  self = &order;
  arrive(order, "main", message(5, 2, "close_own_window"));
  arrive(order, "main", message(5, 3, "never"));
  arrive(order, "main", message(5, 1, "first"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "close_own_window"}));
  EXPECT_EQ(order.held(), 0u);

  arrive(order, "main", message(6, 2, "nested"));
  arrive(order, "main", message(6, 4, "after"));
  arrive(order, "main", message(6, 1, "start"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "close_own_window", "start", "nested", "during_nested", "after"}));
}

}  // namespace
}  // namespace calvisk
