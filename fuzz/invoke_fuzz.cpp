// The page bridge's argument readers against a full parse. An invocation message is read alike below and
// above the large-message threshold: the same texts are taken, and the arguments read key by key from
// the checked text (JsonArgsText) are the values the ordinary parse builds. The byte-array decoder gives
// the bytes of an array of integers 0 to 255 and points at the first element that is not one. Only the
// window's key opens a message, and the id, page and place of its head read back as written; the id read
// from the first two lines alone is the one the whole message gives, whenever that gives one. A part
// header is read only when it is four plain numbers; a notice only when it is one.
//
// Input: the argument text of a "j" message (also the payload of "b" and "r" messages, a part header and
// a notice's payload); the head's numbers are drawn from it.
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "platform/invoke_message.hpp"

using namespace calvisk;
using nlohmann::json;

namespace {

constexpr std::string_view kKey = "k3yOfTheWindow";

// The head every message of one input carries: numbers drawn from the input, up to the largest the
// bridge makes (a page number below 2^48, ids and places below 2^53).
struct Head {
  std::uint64_t id = 42;
  SentOrder order{9, 1};
};
Head head;

Head head_of(std::string_view input) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : input) h = (h ^ c) * 1099511628211ull;
  Head drawn;
  drawn.id = (h >> 11) % (1ull << 53);
  drawn.order.page = (h * 31) % (1ull << 48);
  drawn.order.place = 1 + ((h >> 7) % 3 == 0 ? (h >> 13) % ((1ull << 53) - 1) : input.size() % 1000);
  return drawn;
}

std::string message(std::string_view kind, std::string_view payload, std::string_view key = kKey,
                    std::string_view command = "\"fuzz_command\"") {
  return std::string(key) + "\n" + std::to_string(head.id) + "\n" + std::to_string(head.order.page) + " " +
         std::to_string(head.order.place) + "\n" + std::string(kind) + "\n" + std::string(command) + "\n" +
         std::string(payload);
}

// Digits only, 1 to 16 of them.
bool plain_number(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What a part header must be: "<page> <place> <part> <last>", plain numbers, the place not 0, <last> 0 or 1.
void check_part_header(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', from)) {
    fields.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  fields.push_back(text.substr(from));
  bool sound = fields.size() == 4 && plain_number(fields[0]) && plain_number(fields[1]) && plain_number(fields[2]) &&
               (fields[3] == "0" || fields[3] == "1");
  if (sound) sound = fields[1].find_first_not_of('0') != std::string_view::npos;
  const auto part = read_message_part(text);
  FUZZ_CHECK(part.has_value() == sound, "a part header is judged otherwise than four plain numbers");
  if (part) {
    FUZZ_CHECK(part->order.page == std::stoull(std::string(fields[0])) &&
                   part->order.place == std::stoull(std::string(fields[1])) &&
                   part->index == std::stoull(std::string(fields[2])) && part->last == (fields[3] == "1"),
               "a part header read back other numbers");
  }
}

// What the page meant: the first element that is not an integer from 0 to 255, or the bytes.
void check_byte_array(const JsonTextValue& value, const json& parsed, std::size_t keep) {
  auto decoded = decode_json_byte_array(value, keep);
  if (!parsed.is_array()) {
    FUZZ_CHECK(!decoded && decoded.error().not_an_array, "a value that is no array decoded as bytes");
    return;
  }
  std::vector<std::uint8_t> bytes;
  for (const json& element : parsed) {
    const bool fits = element.is_number_integer() &&
                      (element.is_number_unsigned() ? element.get<std::uint64_t>() <= 255
                                                    : element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 255);
    if (!fits) {
      FUZZ_CHECK(!decoded && !decoded.error().not_an_array, "an array with a bad element decoded");
      FUZZ_CHECK(decoded.error().element.to_json() == element, "the failure names another element");
      return;
    }
    if (bytes.size() < keep) bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
  }
  FUZZ_CHECK(decoded.has_value(), "a byte array was refused");
  FUZZ_CHECK(decoded->count == parsed.size() && decoded->bytes == bytes, "a byte array decoded to other bytes");
}

void check_large(const JsonArgsText& args, const json& parsed, std::size_t keep) {
  FUZZ_CHECK(args.json() == parsed, "the checked text converts to another value");
  check_byte_array(args.value(), parsed, keep);
  if (!parsed.is_object()) {
    FUZZ_CHECK(!args.member("a").has_value(), "a member of a value that is no object");
    return;
  }
  for (const auto& [key, value] : parsed.items()) {
    const json* member = args.member_json(key);
    FUZZ_CHECK(member && *member == value, "a member reads as another value (or not the last of a repeated key)");
    check_byte_array(*args.member(key), value, keep);
  }
  FUZZ_CHECK(!args.member("\x01no such key").has_value(), "a missing member was found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::as_text(data, size);
  const std::size_t keep = size % 17;
  head = head_of(payload);

  // Below the threshold the arguments are parsed at once; padded above it, they stay text.
  std::string small_text = payload.size() < kLargeArgsBytes ? message("j", payload) : std::string();
  std::string padded(payload);
  if (padded.size() < kLargeArgsBytes) padded.append(kLargeArgsBytes - padded.size(), ' ');
  auto large = read_invoke_message(message("j", padded), kKey);
  if (!small_text.empty()) {
    auto small = read_invoke_message(small_text, kKey);
    FUZZ_CHECK(small.has_value() == large.has_value(), "a message is taken on one side of the threshold only");
    if (small) {
      FUZZ_CHECK(small->id == head.id && small->order == head.order && small->command == "fuzz_command",
                 "the header was misread");
      FUZZ_CHECK(large->id == head.id && large->order == head.order, "the header of a large message was misread");
      const json& parsed = std::get<json>(small->payload);
      const auto* args = std::get_if<JsonArgsText>(&large->payload);
      FUZZ_CHECK(args != nullptr, "a large message was parsed whole");
      check_large(*args, parsed, keep);
    } else {
      FUZZ_CHECK(small.error().id == head.id && large.error().id == head.id, "a refused message lost its id");
      FUZZ_CHECK(small.error().order == head.order && large.error().order == head.order,
                 "a refused message lost its place");
    }
  }

  // The checked text on its own, against the ordinary parse of the same text.
  auto args = JsonArgsText::from_text(payload);
  auto parsed = json_parse(payload);
  if (args && parsed) check_large(*args, *parsed, keep);

  // Byte payloads, and a message under another key.
  auto raw = read_invoke_message(message("r", payload), kKey);
  FUZZ_CHECK(raw && std::get<std::vector<std::uint8_t>>(raw->payload) == std::vector<std::uint8_t>(data, data + size),
             "a raw payload changed");
  auto encoded = read_invoke_message(message("b", payload), kKey);
  auto decoded = base64_decode(payload, Base64Alphabet::Standard, Base64Padding::Required);
  FUZZ_CHECK(encoded.has_value() == decoded.has_value(), "a base64 payload is judged otherwise");
  FUZZ_CHECK(raw->id == head.id && raw->order == head.order, "the header of a raw message was misread");
  auto stranger = read_invoke_message(message("j", payload, "k3yOfTheWindoW"), kKey);
  FUZZ_CHECK(!stranger && !stranger.error().id, "a message under another key was heard");
  FUZZ_CHECK(read_invoke_id(message("j", payload), kKey) == head.id, "the id of a call was misread on its own");
  FUZZ_CHECK(!read_invoke_id(message("j", payload, "k3yOfTheWindoW"), kKey), "an id under another key was read");
  // The input as a whole message: whatever id the full reading finds, the short one finds too.
  auto whole = read_invoke_message(payload, kKey);
  const std::optional<std::uint64_t> whole_id = whole ? std::optional(whole->id) : whole.error().id;
  if (whole_id) FUZZ_CHECK(read_invoke_id(payload, kKey) == whole_id, "the id read on its own is another");

  // The input as a part header, and as the text of a misrouted answer; a call is never a notice.
  check_part_header(payload.substr(0, payload.find('\n')));
  auto back = read_page_notice(message("<", payload, kKey, "true"), kKey);
  FUZZ_CHECK(back && back->kind == PageNotice::Kind::Misrouted && back->id == head.id && back->order == head.order &&
                 back->text == payload,
             "a misrouted answer read back otherwise");
  FUZZ_CHECK(!read_page_notice(message("j", payload), kKey), "a call was read as a notice");
  return 0;
}
