#include "platform/page_call_order.hpp"

namespace calvisk {

void PageCallOrder::ready(const std::string& label, SentOrder order, Message message) {
  const Key key{label, order.page};
  Page& page = pages_[key];
  if (order.place < page.next || page.waiting.contains(order.place)) {
    return handler_(label, std::move(message));
  }
  page.waiting.emplace(order.place, std::move(message));
  hand_on(key);
}

void PageCallOrder::give_up(const std::string& label, SentOrder order) {
  const Key key{label, order.page};
  Page& page = pages_[key];
  if (order.place < page.next) return;
  page.waiting.emplace(order.place, std::nullopt);  // a message already ready keeps its place
  hand_on(key);
}

void PageCallOrder::hand_on(const Key& key) {
  // A handler may come back here (a nested main loop) or forget the page (a command that closes its
  // own window): each message leaves the map before it is handed on, and the page is looked up anew.
  for (;;) {
    auto page = pages_.find(key);
    if (page == pages_.end()) return;
    auto first = page->second.waiting.begin();
    if (first == page->second.waiting.end() || first->first != page->second.next) return;
    std::optional<Message> message = std::move(first->second);
    page->second.waiting.erase(first);
    ++page->second.next;
    if (message) handler_(key.first, std::move(*message));
  }
}

void PageCallOrder::forget(std::string_view label) {
  for (auto it = pages_.lower_bound(Key{std::string(label), 0}); it != pages_.end() && it->first.first == label;) {
    it = pages_.erase(it);
  }
}

std::size_t PageCallOrder::held() const {
  std::size_t n = 0;
  for (const auto& [key, page] : pages_) n += page.waiting.size();
  return n;
}

}  // namespace calvisk
