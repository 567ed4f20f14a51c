// The page bridge's argument readers against a full parse. An invocation message is read alike below and
// above the large-message threshold: the same texts are taken, and the arguments read key by key from
// the checked text (JsonArgsText) are the values the ordinary parse builds. The byte-array decoder gives
// the bytes of an array of integers 0 to 255 and points at the first element that is not one. Only the
// window's key opens a message.
//
// Input: the argument text of a "j" message (also the payload of "b" and "r" messages).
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

std::string message(std::string_view kind, std::string_view payload, std::string_view key = kKey) {
  return std::string(key) + "\n42\n9 1\n" + std::string(kind) + "\n\"fuzz_command\"\n" + std::string(payload);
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

  // Below the threshold the arguments are parsed at once; padded above it, they stay text.
  std::string small_text = payload.size() < kLargeArgsBytes ? message("j", payload) : std::string();
  std::string padded(payload);
  if (padded.size() < kLargeArgsBytes) padded.append(kLargeArgsBytes - padded.size(), ' ');
  auto large = read_invoke_message(message("j", padded), kKey);
  if (!small_text.empty()) {
    auto small = read_invoke_message(small_text, kKey);
    FUZZ_CHECK(small.has_value() == large.has_value(), "a message is taken on one side of the threshold only");
    if (small) {
      FUZZ_CHECK(small->id == 42 && small->command == "fuzz_command", "the header was misread");
      const json& parsed = std::get<json>(small->payload);
      const auto* args = std::get_if<JsonArgsText>(&large->payload);
      FUZZ_CHECK(args != nullptr, "a large message was parsed whole");
      check_large(*args, parsed, keep);
    } else {
      FUZZ_CHECK(small.error().id == 42 && large.error().id == 42, "a refused message lost its id");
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
  auto stranger = read_invoke_message(message("j", payload, "k3yOfTheWindoW"), kKey);
  FUZZ_CHECK(!stranger && !stranger.error().id, "a message under another key was heard");
  return 0;
}
