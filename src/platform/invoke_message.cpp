#include "platform/invoke_message.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace calvisk {

namespace {

// The code unit of a \uXXXX escape starting at p (the backslash), or -1.
long escape_unit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int v = hex_digit_value(p[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Compares every byte without stopping at the first difference, so the time taken does not
  // depend on where the texts differ.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A decimal count of at most 16 digits (the page's numbers stay below 2^53): digits only.
bool read_count(std::string_view text, std::uint64_t& value) {
  // Only digits are accepted, with no sign or spaces; 16 digits stay below 10^16, well inside
  // uint64, so from_chars cannot overflow.
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "<page> <place>", the place from 1 on.
bool read_order(std::string_view text, SentOrder& order) {
  const std::size_t space = text.find(' ');
  return space != std::string_view::npos && read_count(text.substr(0, space), order.page) &&
         read_count(text.substr(space + 1), order.place) && order.place != 0;
}

// The five header lines of a message from the window's bridge: their ends, or false when the text has
// fewer or the key is not the window's.
bool read_head(std::string_view whole, std::string_view key, std::size_t (&line_ends)[5]) {
  std::size_t from = 0;
  for (auto& line_end : line_ends) {
    line_end = whole.find('\n', from);
    if (line_end == std::string_view::npos) return false;
    from = line_end + 1;
  }
  // An empty key never matches, so no message is accepted when the window has no key.
  return !key.empty() && same_key(whole.substr(0, line_ends[0]), key);
}

// The notice a kind line names, if it names one.
std::optional<PageNotice::Kind> notice_kind(std::string_view kind) {
  if (kind == "+") return PageNotice::Kind::Shown;
  if (kind == "~") return PageNotice::Kind::Hidden;
  if (kind == "<") return PageNotice::Kind::Misrouted;
  return std::nullopt;
}

std::string_view head_line(std::string_view whole, const std::size_t (&line_ends)[5], int i) {
  // Line i runs from just past the previous newline up to its own, without the newline.
  const std::size_t begin = i == 0 ? 0 : line_ends[i - 1] + 1;
  return whole.substr(begin, line_ends[i] - begin);
}

}  // namespace

void replace_lone_surrogate_escapes(char* text, std::size_t size) {
  char* p = text;
  char* const end = text + size;
  for (;;) {
    p = static_cast<char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return;
    if (end - p < 2) return;
    if (p[1] != 'u') {
      p += 2;  // \\ and the other escapes: the next character is not an escape of its own
      continue;
    }
    const long unit = escape_unit(p, end);
    if (unit < 0) {
      p += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_unit(p + 6, end);
      // A high surrogate followed by a low one is a valid pair and is skipped whole, 12 bytes.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p += 12;
        continue;
      }
    } else if (!(unit >= 0xDC00 && unit <= 0xDFFF)) {
      p += 6;
      continue;
    }
    std::memcpy(p + 2, "FFFD", 4);
    p += 6;
  }
}

std::expected<InvokeMessage, InvokeMessageRefusal> read_invoke_message(TextBuffer text, std::string_view key) {
  const auto dropped = [] {
    return std::unexpected(InvokeMessageRefusal{std::nullopt, std::nullopt, "not from the bridge"});
  };
  const std::string_view whole = text.view();
  std::size_t line_ends[5];
  if (!read_head(whole, key, line_ends)) return dropped();
  const auto line = [&](int i) { return head_line(whole, line_ends, i); };

  std::uint64_t id = 0;
  SentOrder order;
  if (!read_count(line(1), id) || !read_order(line(2), order)) return dropped();
  const std::string_view kind = line(3);
  if (notice_kind(kind)) return dropped();  // a notice, not a call
  // A call the page gave up on keeps its order but has no id.
  if (kind == "-") return std::unexpected(InvokeMessageRefusal{std::nullopt, order, "given up by the page"});
  // From here on refusals carry the id and order, so they can be tied to the call.
  const auto refused = [id, order](std::string reason) {
    return std::unexpected(InvokeMessageRefusal{id, order, std::move(reason)});
  };

  char* const command_begin = text.data() + line_ends[3] + 1;
  const std::size_t command_size = line_ends[4] - line_ends[3] - 1;
  // The command line is rewritten in place in the buffer before it is parsed.
  replace_lone_surrogate_escapes(command_begin, command_size);
  auto command = json_parse(std::string_view(command_begin, command_size));
  if (!command || !command->is_string()) return refused("the command name is not a JSON string");

  InvokeMessage message;
  message.id = id;
  message.order = order;
  message.command = std::move(command->get_ref<std::string&>());
  const std::size_t payload_at = line_ends[4] + 1;
  const std::string_view payload(text.data() + payload_at, text.size() - payload_at);
  const auto refused_args = [&](const std::string& why) {
    return refused("invalid arguments for command `" + message.command + "`: " + why);
  };

  if (kind == "j") {
    replace_lone_surrogate_escapes(text.data() + payload_at, payload.size());
    if (payload.size() >= kLargeArgsBytes) {
      // Large JSON arguments keep the whole buffer: the header is erased from its front and the
      // remaining text handed on unparsed to JsonArgsText.
      text.erase_front(payload_at);  // one move within the buffer, no copy
      auto args = JsonArgsText::from_text(std::move(text));
      if (!args) return refused_args(args.error());
      message.payload = std::move(*args);
    } else {
      auto args = json_parse(payload);
      if (!args) return refused_args(args.error());
      message.payload = std::move(*args);
    }
  } else if (kind == "b") {
    auto bytes = base64_decode(payload, Base64Alphabet::Standard, Base64Padding::Required);
    if (!bytes) return refused_args(bytes.error());
    message.payload = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  } else if (kind == "r") {
    message.payload = std::vector<std::uint8_t>(payload.begin(), payload.end());
  } else {
    return refused("unknown payload kind");
  }
  return message;
}

std::optional<std::uint64_t> read_invoke_id(std::string_view text, std::string_view key) {
  // The key must be followed directly by a newline; e.g. key k and text "k\n42\n..." give 42.
  if (key.empty() || text.size() <= key.size() || text[key.size()] != '\n' ||
      !same_key(text.substr(0, key.size()), key)) {
    return std::nullopt;
  }
  // An id has at most 16 digits: its line ends within 17 bytes.
  const std::string_view rest = text.substr(key.size() + 1, 17);
  const std::size_t end = rest.find('\n');
  std::uint64_t id = 0;
  if (end == std::string_view::npos || !read_count(rest.substr(0, end), id)) return std::nullopt;
  return id;
}

std::optional<PageNotice> read_page_notice(std::string_view text, std::string_view key) {
  std::size_t line_ends[5];
  if (!read_head(text, key, line_ends)) return std::nullopt;
  const auto line = [&](int i) { return head_line(text, line_ends, i); };
  const std::optional<PageNotice::Kind> kind = notice_kind(line(3));
  if (!kind) return std::nullopt;
  PageNotice notice;
  notice.kind = *kind;
  if (!read_count(line(1), notice.id) || !read_order(line(2), notice.order)) return std::nullopt;
  // Shown and Hidden notices end here; the fifth line is read only for Misrouted.
  if (notice.kind != PageNotice::Kind::Misrouted) return notice;
  std::string_view outcome = line(4);
  if (const std::size_t space = outcome.find(' '); space != std::string_view::npos) {
    // Anything after the first space on the fifth line is the seal: "true abc" gives outcome true
    // and seal abc.
    notice.seal = std::string(outcome.substr(space + 1));
    outcome = outcome.substr(0, space);
  }
  if (outcome == "true" || outcome == "false") {
    notice.ok = outcome == "true";
    // The text is everything after the fifth line.
    notice.text = std::string(text.substr(line_ends[4] + 1));
  } else if (outcome == "\"parked\"") {
    notice.parked = true;
  } else {
    return std::nullopt;
  }
  return notice;
}

std::optional<MessagePart> read_message_part(std::string_view header) {
  std::string_view numbers[4];
  for (int i = 0; i < 4; ++i) {
    // The first three fields end at a space and the fourth takes the rest of the header, so "3 1 0
    // 1" gives page 3, place 1, index 0 and the last part, while a trailing extra field fails the
    // 0/1 check.
    const std::size_t space = i < 3 ? header.find(' ') : header.size();
    if (space == std::string_view::npos) return std::nullopt;
    numbers[i] = header.substr(0, space);
    header.remove_prefix(i < 3 ? space + 1 : space);
  }
  MessagePart part;
  if (!read_count(numbers[0], part.order.page) || !read_count(numbers[1], part.order.place) ||
      part.order.place == 0 || !read_count(numbers[2], part.index) || (numbers[3] != "0" && numbers[3] != "1")) {
    return std::nullopt;
  }
  part.last = numbers[3] == "1";
  return part;
}

}  // namespace calvisk
