#include "platform/message_parts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/invoke_message.hpp"

namespace calvisk {

namespace {

// The most one read asks for.
constexpr std::size_t kReadPiece = std::size_t{8} << 20;
// The room a message's buffer starts with, and grows by at least, beyond what the page said.
constexpr std::size_t kFirstRoom = 64 * 1024;

constexpr int kTaken = 204;
constexpr int kBadRequest = 400;
constexpr int kGone = 410;
constexpr int kTimedOut = 408;
constexpr int kTooLarge = 413;
constexpr int kTooMany = 429;

constexpr std::string_view kTooLargeText = "the message is larger than the shell takes";
constexpr std::string_view kPageGoneText = "the page went away";
constexpr std::string_view kOutOfOrderText = "message part out of order";
constexpr std::string_view kAfterLastText = "message part after the last one";
constexpr std::string_view kStoppedText = "no part of the message came for too long";

// The length a first part gives: plain digits, at most `max`. Else the status to refuse it with.
std::expected<std::size_t, int> read_length(std::string_view text, std::size_t max) {
  if (text.empty()) return std::unexpected(kBadRequest);
  std::size_t value = 0;
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kBadRequest);
    const auto digit = static_cast<std::size_t>(c - '0');
    if (over || digit > max || value > (max - digit) / 10) {
      over = true;  // the digits are still checked: "99...9x" is no length at all
    } else {
      value = value * 10 + digit;
    }
  }
  if (over) return std::unexpected(kTooLarge);
  return value;
}

}  // namespace

struct MessageParts::Message {
  Name name;
  std::string key;
  std::shared_ptr<PageLife> page;
  SentOrder order;
  std::size_t declared = 0;  // the length the page gave
  struct Part {
    std::unique_ptr<PartBody> body;
    bool last = false;
  };
  std::uint64_t next_part = 0;  // the one being read, or else the next to read
  std::map<std::uint64_t, Part> waiting;  // parts that came before their turn
  Part reading;
  bool in_read = false;  // a read into `text` is under way
  TextBuffer text;
  std::shared_ptr<PendingCalls::Admission> share;  // of its window's bounds, for the bytes received so far
  std::chrono::steady_clock::time_point heard;     // when its last part came, or its last piece was read
  std::optional<std::uint64_t> last_part;          // the index of its last part, once that part came
  bool dropped = false;
  int status = kGone;  // what the part being read is answered once its read ends, when dropped meanwhile
  std::string why;
};

MessageParts::MessageParts(PageBook& book, PendingCalls& pending, Runtime& runtime, Post to_main,
                           std::size_t max_message_bytes, std::chrono::milliseconds idle_limit)
    : book_(book),
      pending_(pending),
      runtime_(runtime),
      to_main_(std::move(to_main)),
      max_bytes_(max_message_bytes),
      idle_limit_(idle_limit),
      self_(std::make_shared<MessageParts*>(this)) {}

MessageParts::~MessageParts() = default;

void MessageParts::take(const std::string& window, std::string_view key, std::optional<std::string_view> part_header,
                        std::optional<std::string_view> length_header, std::unique_ptr<PartBody> body) {
  const std::optional<MessagePart> part = part_header ? read_message_part(*part_header) : std::nullopt;
  // Without a page and a place there is nothing to give up: the bridge never sends such a part.
  if (!part) return body->answer(kBadRequest, "no message part");
  std::shared_ptr<PageLife> page = book_.find(window, part->order.page);
  if (!page) {
    if (book_.gone(window, part->order.page)) return body->answer(kGone, std::string(kPageGoneText));
    return body->answer(kBadRequest, "no such page");
  }
  const Name name{window, part->order.page, part->order.place};
  auto found = messages_.find(name);
  std::shared_ptr<Message> message = found == messages_.end() ? nullptr : found->second;
  if (message && (message->page != page || part->index == 0)) {
    // Left over from an earlier life of the page number, or started anew (not by the bridge): dropped.
    refuse(message, kBadRequest, "the message was sent again", false);
    message = nullptr;
  }
  if (part->index == 0) return start(window, key, std::move(page), part->order, length_header, std::move(body), part->last);
  // The page keeps a few parts in flight, in order: anything else is not from the bridge.
  if (!message) {
    body->answer(kBadRequest, std::string(kOutOfOrderText));
    return book_.give_up(page, part->order.place);
  }
  // The bridge sends nothing after a message's last part: such a part is refused, the message goes on.
  if (message->last_part && part->index > *message->last_part) {
    return body->answer(kBadRequest, std::string(kAfterLastText));
  }
  const bool being_read = message->reading.body && part->index == message->next_part;
  if (part->index < message->next_part || part->index > message->next_part + kPartsInFlight || being_read ||
      message->waiting.contains(part->index)) {
    body->answer(kBadRequest, std::string(kOutOfOrderText));
    return refuse(message, kBadRequest, std::string(kOutOfOrderText), true);
  }
  message->heard = std::chrono::steady_clock::now();
  if (part->last) message->last_part = part->index;
  message->waiting.emplace(part->index, Message::Part{std::move(body), part->last});
  read_next(message);
}

void MessageParts::start(const std::string& window, std::string_view key, std::shared_ptr<PageLife> page,
                         SentOrder order, std::optional<std::string_view> length_header,
                         std::unique_ptr<PartBody> body, bool last) {
  std::expected<std::size_t, int> length = std::unexpected(kBadRequest);
  if (length_header) length = read_length(*length_header, max_bytes_);
  if (!length) {
    body->answer(length.error(), length.error() == kTooLarge ? std::string(kTooLargeText) : "bad message length");
    return book_.give_up(page, order.place);
  }
  // Counted from its first part on, so that a page cannot keep any number of messages coming in.
  auto share = pending_.admit(page->window(), 0);
  if (!share) {
    body->answer(kTooMany, std::string(share.error()));
    return book_.give_up(page, order.place);
  }
  auto message = std::make_shared<Message>();
  message->name = Name{window, order.page, order.place};
  message->key = std::string(key);
  message->page = std::move(page);
  message->order = order;
  message->declared = *length;
  message->share = std::move(*share);
  message->heard = std::chrono::steady_clock::now();
  if (last) message->last_part = 0;
  message->waiting.emplace(0, Message::Part{std::move(body), last});
  messages_[message->name] = message;
  read_next(message);
}

void MessageParts::read_next(const std::shared_ptr<Message>& message) {
  if (message->dropped || message->reading.body) return;
  auto next = message->waiting.find(message->next_part);
  if (next == message->waiting.end()) return;
  message->reading = std::move(next->second);
  message->waiting.erase(next);
  read_piece(message);
}

void MessageParts::read_piece(const std::shared_ptr<Message>& message) {
  TextBuffer& text = message->text;
  if (text.room_size() == 0) {
    // Grown as the text comes, up to one byte past the bound, so that a message just too long is seen as
    // such. While the text keeps within the length the page gave, no more room than that is taken: ASCII
    // text (base64, numbers) ends there.
    const std::size_t size = text.size();
    const std::size_t limit = max_bytes_ + 1;
    if (size >= limit) return refuse(message, kTooLarge, std::string(kTooLargeText), true);
    std::size_t want = std::max(size + size / 2, kFirstRoom);
    if (size <= message->declared) want = std::min(want, message->declared + 1);
    if (!text.reserve(std::min(want, limit))) return refuse(message, kTooLarge, "no memory for the message", true);
  }
  message->in_read = true;
  std::weak_ptr<MessageParts*> self = self_;
  message->reading.body->read(text.room(), std::min(kReadPiece, text.room_size()),
                              [self, message](std::expected<std::size_t, std::string> read) {
                                if (auto parts = self.lock()) (*parts)->on_piece(message, std::move(read));
                              });
}

void MessageParts::on_piece(const std::shared_ptr<Message>& message, std::expected<std::size_t, std::string> read) {
  message->in_read = false;
  if (message->dropped) {
    // Dropped while the read was under way.
    message->reading.body->answer(message->status, std::move(message->why));
    message->reading.body.reset();
    message->text = TextBuffer();
    return;
  }
  if (message->page->gone()) return refuse(message, kGone, std::string(kPageGoneText), false);
  if (!read) return refuse(message, kBadRequest, "message body: " + read.error(), true);
  message->heard = std::chrono::steady_clock::now();
  if (*read > 0) {
    // What came counts against its window's bounds at once, with what came before it.
    if (auto grown = message->share->grow(*read); !grown) {
      return refuse(message, kTooMany, std::string(grown.error()), true);
    }
    message->text.commit(*read);
    return read_piece(message);
  }
  // The part is here: the page learns that much now, and lets go of its copies of the body. The call
  // itself is answered by its id.
  Message::Part part = std::move(message->reading);
  part.body->answer(kTaken, "");
  if (part.last) return finish(message);
  ++message->next_part;
  // Until the page's next part comes, the buffer holds only what came.
  if (!message->waiting.contains(message->next_part)) message->text.shrink_to_fit();
  read_next(message);
}

void MessageParts::finish(const std::shared_ptr<Message>& message) {
  messages_.erase(message->name);
  for (auto& [index, part] : message->waiting) part.body->answer(kBadRequest, std::string(kAfterLastText));
  message->waiting.clear();
  // Known now, for an answer should the message never be read.
  const std::optional<std::uint64_t> id = read_invoke_id(message->text.view(), message->key);
  auto text = std::make_shared<TextBuffer>(std::move(message->text));
  std::weak_ptr<MessageParts*> self = self_;
  // Checking the text of a large message takes a while: not on the main loop. Its parts gave it its
  // place, which the messages its page sent after it keep waiting behind: it gives the place up whatever
  // becomes of it.
  runtime_.spawn_blocking_then(
      [key = message->key, order = message->order, text] {
        PageBook::Message read = read_invoke_message(std::move(*text), key);
        // The head inside must name the place its parts came under; a message that does not is refused
        // there, so that the place is given up either way.
        const std::optional<SentOrder> head = read ? std::optional(read->order) : read.error().order;
        if (head != order) {
          const std::optional<std::uint64_t> read_id = read ? std::optional(read->id) : read.error().id;
          read = std::unexpected(InvokeMessageRefusal{read_id, order, "the message does not match its parts"});
        }
        return read;
      },
      [self, to_main = to_main_, page = message->page, order = message->order, id,
       share = std::move(message->share)](std::expected<PageBook::Message, std::string> read) mutable {
        auto ready = std::make_shared<PageBook::Message>(
            read ? std::move(*read) : std::unexpected(InvokeMessageRefusal{id, order, std::move(read.error())}));
        // The share moves on with the message: nothing here keeps it once the main loop is done with it.
        to_main([self, page, place = order.place, ready, share = std::move(share)]() mutable {
          auto parts = self.lock();
          if (!parts) return;
          share.reset();  // handed on, it counts as what it becomes
          (*parts)->book_.ready(page, place, std::move(*ready));
        });
      });
}

void MessageParts::refuse(const std::shared_ptr<Message>& message, int status, std::string text, bool give_up) {
  if (message->dropped) return;
  message->dropped = true;
  if (auto it = messages_.find(message->name); it != messages_.end() && it->second == message) messages_.erase(it);
  message->share.reset();
  std::map<std::uint64_t, Message::Part> waiting = std::move(message->waiting);
  message->waiting.clear();
  for (auto& [index, part] : waiting) part.body->answer(status, text);
  if (message->in_read) {
    // Its read still writes into the text: the part is answered, and the text freed, once it ends.
    message->status = status;
    message->why = text;
  } else {
    if (message->reading.body) message->reading.body->answer(status, text);
    message->reading.body.reset();
    message->text = TextBuffer();
  }
  // Last: giving up may hand messages on, and what they run may come back here.
  if (give_up) book_.give_up(message->page, message->order.place);
}

void MessageParts::drop_gone() {
  std::vector<std::shared_ptr<Message>> gone;
  for (const auto& [name, message] : messages_) {
    if (message->page->gone()) gone.push_back(message);
  }
  for (const auto& message : gone) refuse(message, kGone, std::string(kPageGoneText), false);
}

void MessageParts::expire() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Message>> stopped;
  for (const auto& [name, message] : messages_) {
    if (now - message->heard >= idle_limit_) stopped.push_back(message);
  }
  for (const auto& message : stopped) refuse(message, kTimedOut, std::string(kStoppedText), true);
}

std::size_t MessageParts::reserved() const {
  std::size_t bytes = 0;
  for (const auto& [name, message] : messages_) bytes += message->text.capacity();
  return bytes;
}

}  // namespace calvisk
