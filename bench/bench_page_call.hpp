#pragma once
// A page's call as the shell receives it: the bridge's message text (five header lines, then the argument
// text), read with read_invoke_message as the shell reads it. So an argument text of kLargeArgsBytes or
// more reaches the dispatcher as its checked text (JsonArgsText) and a shorter one as its parsed value,
// exactly what users' calls hand over. Writing the text is the page's work and is done before anything
// is measured; it goes straight into the one buffer the shell gathers a message in, so that the process
// holds the text once, as the shell does, and no copy made on the way counts as the client's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/invoke_message.hpp"
#include "platform/text_buffer.hpp"

namespace calvisk::bench {

// The window's key, with which the bridge starts every message.
inline constexpr std::string_view kPageKey = "b3e1c0a59d7f42868e0f1a2b3c4d5e6f";
// Messages from this length on are posted in parts, and the shell reads them on a thread of its own before
// the call goes to the main loop; shorter ones it reads on the main loop as they come. The shell's default.
inline constexpr std::size_t kPostedInParts = 256 * 1024;

// The text of one call message, written piece by piece.
class PageMessage {
 public:
  // `args_bytes`: the argument text's length when known, so that the buffer is taken once at its size.
  explicit PageMessage(std::string_view command, std::size_t args_bytes = 0, std::uint64_t place = 1) {
    const std::string head = std::string(kPageKey) + "\n" + std::to_string(place) + "\n1 " + std::to_string(place) +
                             "\nj\n" + json_compact(nlohmann::json(std::string(command))) + "\n";
    if (!text_.reserve(head.size() + args_bytes)) std::abort();
    append(head);
  }

  void append(std::string_view piece) {
    if (text_.room_size() < piece.size()) {
      const std::size_t capacity = text_.size() + text_.room_size();
      if (!text_.reserve(std::max(text_.size() + piece.size(), capacity * 2))) std::abort();
    }
    if (!piece.empty()) std::memcpy(text_.room(), piece.data(), piece.size());
    text_.commit(piece.size());
  }

  std::size_t size() const { return text_.size(); }
  TextBuffer take() && { return std::move(text_); }

 private:
  TextBuffer text_;
};

// The message of a call whose arguments are `args`, as JSON.stringify writes them.
inline TextBuffer page_message(std::string_view command, const nlohmann::json& args, std::uint64_t place = 1) {
  const std::string text = json_compact(args);
  PageMessage message(command, text.size(), place);
  message.append(text);
  return std::move(message).take();
}

// Reads the message as the shell does, taking over its text.
inline std::expected<InvokeMessage, InvokeMessageRefusal> read_page_message(TextBuffer text) {
  return read_invoke_message(std::move(text), kPageKey);
}

}  // namespace calvisk::bench
