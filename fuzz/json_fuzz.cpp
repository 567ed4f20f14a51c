// JSON from servers and files: whatever parses serialises to a text that parses to the same value, in
// both key orders, and parsing never throws or runs out of stack.
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

using namespace calvisk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto value = json_parse(text)) {
    const std::string compact = json_compact(*value);
    FUZZ_CHECK(is_valid_utf8(compact), "serialised JSON is not UTF-8");
    auto again = json_parse(compact);
    FUZZ_CHECK(again && *again == *value, "compact text does not parse back to the same value");
    FUZZ_CHECK(json_compact(*again) == compact, "serialising twice differs");
    auto pretty = json_parse(json_pretty(*value));
    FUZZ_CHECK(pretty && *pretty == *value, "pretty text does not parse back to the same value");
  }
  if (auto ordered = json_parse_ordered(text)) {
    const std::string compact = json_compact(*ordered);
    auto again = json_parse_ordered(compact);
    FUZZ_CHECK(again && json_compact(*again) == compact, "ordered text does not parse back to the same value");
  }
  return 0;
}
