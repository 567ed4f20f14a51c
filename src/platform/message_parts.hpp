// Large messages that a page's bridge posts in parts, each part the body of a request of its own, named by
// its part header "<page> <place> <part> <last>" (read_message_part); the first part also says how long the
// whole message is, in UTF-16 units. The parts of a message are read in order into one buffer that grows as
// they come (the length a page gives reserves nothing), the whole is read off the main thread, and the book
// gets it under the page life it began in, so that nothing of a page that is gone is handed on.
//
// What a page has coming in counts against its window's bounds on pending calls: each unfinished message as
// a pending call, with the bytes received so far. A part is refused, its message dropped and its place given
// up, when the length is not plain digits within the bound on a message, when it comes out of its turn, when
// its message grows past that bound, or when its window is at its own bounds (the message's own bytes
// counted). A message that hears nothing for the idle limit is dropped the same way, so that unfinished
// messages never hold their window's bounds for ever. A part of a page the book does not hold, or of one
// that is gone, is refused and nothing of it is kept; a part after its message's last one is refused.
//
// Used on the main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/runtime.hpp"
#include "platform/page_book.hpp"
#include "platform/pending_calls.hpp"
#include "platform/text_buffer.hpp"

namespace calvisk {

// How many parts of one message the page sends before the first of them is taken.
inline constexpr std::uint64_t kPartsInFlight = 2;

// One part as it came: a request whose body is read piece by piece and which is answered once.
class PartBody {
 public:
  using Done = std::function<void(std::expected<std::size_t, std::string>)>;
  virtual ~PartBody() = default;
  // Reads at most `size` bytes of the body into `into`, then calls `done` on the main thread, later (never
  // within this call), with the count read (0 at the body's end) or why the body could not be read. `into`
  // stays valid until then.
  virtual void read(char* into, std::size_t size, Done done) = 0;
  // Answers the request: 204 when the part was taken, else the status and why.
  virtual void answer(int status, std::string text) = 0;
};

class MessageParts {
 public:
  // Runs a function on the main thread, later; callable from any thread.
  using Post = std::function<void(std::function<void()>)>;

  // `book` and `pending` must outlive the parts; so must `runtime`, whose blocking pool reads the
  // messages.
  // How long an unfinished message may hear nothing before it is dropped.
  static constexpr std::chrono::milliseconds kIdleLimit{30'000};

  MessageParts(PageBook& book, PendingCalls& pending, Runtime& runtime, Post to_main, std::size_t max_message_bytes,
               std::chrono::milliseconds idle_limit = kIdleLimit);
  MessageParts(const MessageParts&) = delete;
  MessageParts& operator=(const MessageParts&) = delete;
  ~MessageParts();

  // A part came from window `window`, whose bridge signs with `key`, with its part header and its length
  // header, each as the request had it (nullopt: none).
  void take(const std::string& window, std::string_view key, std::optional<std::string_view> part_header,
            std::optional<std::string_view> length_header, std::unique_ptr<PartBody> body);
  // Drops what pages that are gone were still sending.
  void drop_gone();
  // Drops the messages that heard nothing for the idle limit; the shell calls it while any is unfinished.
  void expire();

  // For the tests: messages still coming in, and the bytes their buffers hold room for.
  std::size_t unfinished() const { return messages_.size(); }
  std::size_t reserved() const;

 private:
  struct Message;
  using Name = std::tuple<std::string, std::uint64_t, std::uint64_t>;  // window, page, place

  void start(const std::string& window, std::string_view key, std::shared_ptr<PageLife> page, SentOrder order,
             std::optional<std::string_view> length_header, std::unique_ptr<PartBody> body, bool last);
  void read_next(const std::shared_ptr<Message>& message);
  void read_piece(const std::shared_ptr<Message>& message);
  void on_piece(const std::shared_ptr<Message>& message, std::expected<std::size_t, std::string> read);
  void finish(const std::shared_ptr<Message>& message);
  // Drops the message: its parts are answered `status` and `text` (the one being read once its read ends),
  // and its place is given up when `give_up`.
  void refuse(const std::shared_ptr<Message>& message, int status, std::string text, bool give_up);

  PageBook& book_;
  PendingCalls& pending_;
  Runtime& runtime_;
  Post to_main_;
  std::size_t max_bytes_;
  std::chrono::milliseconds idle_limit_;
  std::map<Name, std::shared_ptr<Message>> messages_;
  // Work handed to the main loop or to a read finds out through this whether the parts are still there.
  std::shared_ptr<MessageParts*> self_;
};

}  // namespace calvisk
