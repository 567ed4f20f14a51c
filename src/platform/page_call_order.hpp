// The calls of each page handed on in the order the page sent them. A message reaches the native side
// by one of two ways (a small one posted to the message handler and read at once, a large one gathered
// in parts and read off the main thread), so a later message can be ready before an earlier one; each
// carries its place in its page's order, and a ready message waits here only for the messages its page
// sent before it to be handed on. Pages do not wait for each other. Used on the main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/invoke_message.hpp"

namespace calvisk {

class PageCallOrder {
 public:
  using Message = std::expected<InvokeMessage, InvokeMessageRefusal>;
  // Gets every message, the refused ones included, in its page's order.
  using Handler = std::function<void(const std::string& label, Message message)>;

  explicit PageCallOrder(Handler handler) : handler_(std::move(handler)) {}

  // The message of `order` from the page in window `label` is ready: handed on now, with those held
  // behind it, when every earlier one of its page has been; held until then otherwise. A place already
  // handed on or already held (not from the bridge) is handed on at once.
  void ready(const std::string& label, SentOrder order, Message message);
  // The message of `order` will not come (its parts were refused or lost): nothing waits for it. Does
  // nothing when that message is ready already or was handed on.
  void give_up(const std::string& label, SentOrder order);
  // Drops what the pages of window `label` left waiting (a new page is loading, or the window went away).
  void forget(std::string_view label);

  // How many messages are held, for the tests.
  std::size_t held() const;

 private:
  struct Page {
    std::uint64_t next = 1;                              // the first place not handed on yet
    std::map<std::uint64_t, std::optional<Message>> waiting;  // ready places after it (nullopt: given up)
  };
  using Key = std::pair<std::string, std::uint64_t>;  // window label, page number

  void hand_on(const Key& key);

  Handler handler_;
  std::map<Key, Page> pages_;
};

}  // namespace calvisk
