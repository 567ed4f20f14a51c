// The messages in which the page bridge sends invocations, read on the native side.
//
// A message is five header lines and the payload:
//   <key>\n<id>\n<page> <place>\n<kind>\n<command as a JSON string>\n<payload>
// The key is the window's own secret, known only to the bridge in the top frame of its page, so that a
// frame that posts to the message handler by itself is not heard. <page> names the page that sent it (a
// number the bridge draws when the page loads) and <place> is the message's place in that page's
// sending order, from 1 on (see page_book.hpp). The kind says what the payload is: "j" the
// arguments as JSON text, "b" a byte payload in base64, "r" the bytes themselves; "-" says that the
// message of that place was given up by the page (it settled the call itself), so nothing waits for it. Lone UTF-16
// surrogates, which JSON.stringify writes as escapes (text cut in the middle of an emoji), read as U+FFFD.
//
// With the same header lines the bridge also says what happens to its page (a PageNotice): "+" the page
// is shown (it loaded, or came back from the page cache), and <place> is the first place it has not used
// yet; "~" it went into the page cache; "<" an answer for page <page> reached this page instead, with the
// call's id, its outcome as the command (true or false followed by a space and the seal the answer came
// with, or "parked" for an answer left with the shell for the page to fetch) and the answer's JSON text as
// the payload.
//
// Numbers are decimal digits only: no sign, no blanks, no trailing text, at most 16 digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/invoke_payload.hpp"

namespace calvisk {

// Argument texts from this size on are kept as checked text and read key by key (JsonArgsText); smaller
// ones are parsed at once.
inline constexpr std::size_t kLargeArgsBytes = 64 * 1024;

// Where a message stands in its page's sending order.
struct SentOrder {
  std::uint64_t page = 0;
  std::uint64_t place = 0;
  friend bool operator==(const SentOrder&, const SentOrder&) = default;
};

struct InvokeMessage {
  std::uint64_t id = 0;
  SentOrder order;
  std::string command;
  InvokePayload payload;
};

// A message that is not taken. With an id (the key matched), the call waits for an answer: reject it
// with `reason`. Without one, the message did not come from the bridge, or was given up by it, and is
// dropped unanswered. With an order, it still holds its place in its page's order.
struct InvokeMessageRefusal {
  std::optional<std::uint64_t> id;
  std::optional<SentOrder> order;
  std::string reason;
};

struct PageNotice {
  enum class Kind { Shown, Hidden, Misrouted };
  Kind kind = Kind::Shown;
  SentOrder order;  // the page it speaks of; for Shown the first place that page has not used
  std::uint64_t id = 0;
  bool ok = true;
  bool parked = false;
  std::string seal;  // the seal the answer came with, as the page hands it back
  std::string text;
};

// The notice in a message, or nullopt when the message is none (a call, or not from the bridge).
std::optional<PageNotice> read_page_notice(std::string_view text, std::string_view key);

// A part of a large message posted as a request body: "<page> <place> <part> <last>", where <last> is 1
// on the last part and 0 before it.
struct MessagePart {
  SentOrder order;
  std::uint64_t index = 0;
  bool last = true;
};
// Nullopt unless the header is exactly four such numbers with one space between them and a place of 1 on.
std::optional<MessagePart> read_message_part(std::string_view header);

// The id of the call in a message from the window's bridge, read from its first two lines alone (however
// long the rest), so that a message that cannot be read in full can still be answered; nullopt when the
// key is not the window's or the id line is not a count.
std::optional<std::uint64_t> read_invoke_id(std::string_view text, std::string_view key);

// Reads a message, taking over its text (the payload's text becomes the argument text of a large one).
std::expected<InvokeMessage, InvokeMessageRefusal> read_invoke_message(TextBuffer text, std::string_view key);
inline std::expected<InvokeMessage, InvokeMessageRefusal> read_invoke_message(std::string_view text,
                                                                              std::string_view key) {
  return read_invoke_message(TextBuffer(text), key);
}

// Rewrites, in place, every \uD800-\uDFFF escape in JSON text that is not half of a pair to \uFFFD, as a
// UTF-16 decoder reads a lone surrogate. The length does not change. Escaped backslashes are respected.
void replace_lone_surrogate_escapes(char* text, std::size_t size);

}  // namespace calvisk
