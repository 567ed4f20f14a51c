// The text answers travel in: the same as nlohmann's compact dump, at any depth, and as a script literal.
#include "platform/answer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/same_bytes.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The reference text: nlohmann's compact dump (indent -1), non-ASCII left as raw UTF-8, and
// invalid UTF-8 replaced with U+FFFD instead of throwing.
std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An ordered_json keeps insertion order, so the object must come out as z, a, e, l rather than
// sorted.
TEST(AnswerText, WritesWhatNlohmannWrites) {
  ordered_json ordered;
  ordered["z"] = 1;
  // Negative zero, the largest double, the smallest subnormal and the largest 64-bit unsigned
  // value must each be formatted exactly as nlohmann does.
  ordered["a"] = {{"y", nullptr}, {"b", ordered_json::array({1.5, -0.0, 1e300, 5e-324, -7, 18446744073709551615u})}};
  ordered["e"] = ordered_json::object();
  ordered["l"] = ordered_json::array();
  // NaN is among these values, so whatever nlohmann writes for it is the expected text too.
  const std::vector<ordered_json> values = {
      ordered,
      nullptr,
      true,
      0.1,
      std::nan(""),
      "plain",
      std::string("\" \\ / \b \f \n \r \t \x01 \x1f \x7f é 中 😀"),
      std::string("broken \xff here \xe4\xb8 and \xed\xa0\x80 and \xc3"),  // invalid UTF-8: U+FFFD as nlohmann
      std::string(100000, 'x') + "\"" + std::string(100000, 'y'),
      ordered_json::array({ordered_json::object({{"k\xff", "v"}}), "\n"}),
  };
  for (const auto& value : values) {
    EXPECT_EQ(answer_json_text(value), dumped(value));
  }
  // A sorted object writes in byte order, as it holds its keys.
  EXPECT_EQ(answer_json_text(json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}), R"({"a":{"c":3,"d":2},"b":1})");
}

// Three outputs must agree with dump(2): the whole text, the size computed without building it,
// and the concatenated streamed pieces.
TEST(AnswerText, PrettyTextIsWhatNlohmannWritesWithTwoSpaces) {
  const std::vector<json> values = {
      json::parse(R"({"z":1,"a":{"y":null,"b":[1.5,-0.0,1e300,5e-324,-7,18446744073709551615]},"e":{},"l":[],)"
                  R"("n":[[],[{}],[[1,[2,{"k":[]}]]]],"s":"中"})"),
      nullptr,
      false,
      -12,
      2.5e-8,
      json::object(),
      json::array(),
      json::array({json::array()}),
      std::string("\" \\ / \b \f \n \r \t \x01 \x1f \x7f é 中 😀"),
      std::string("broken \xff here \xe4\xb8 and \xed\xa0\x80 and \xc3"),
      json{{"k\xff", {{"\n", std::string(70000, 'q') + "\t"}}}, {"", json::array({nullptr, true, "x"})}},
  };
  for (const auto& value : values) {
    const std::string expected = value.dump(2, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(pretty_json_text(value), expected) << value.dump();
    EXPECT_EQ(pretty_json_size(value), expected.size()) << value.dump();
    std::string streamed;
    // The sink answers true to keep receiving; write_pretty_json answers whether every piece was
    // accepted.
    EXPECT_TRUE(write_pretty_json(value, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      streamed.append(piece);
      return true;
    }));
    EXPECT_EQ(streamed, expected) << value.dump();
  }
  // A plain json object holds keys sorted, so "b" given first still comes after "a"; an empty
  // object in an array stays "{}".
  EXPECT_EQ(pretty_json_text(json{{"b", {1, json::object()}}, {"a", "x"}}),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(AnswerText, PrettyTextStreamsLongStringsStraightFromTheValue) {
  // Large enough for several buffers of the writer and runs of a string handed on where they lie.
  json value = json::object();
  for (int i = 0; i < 6; ++i) {
    value["r" + std::to_string(i)] = {{"image", std::string(700'000 + i, static_cast<char>('A' + i)) + "\n" + std::string(90'000, 'z')},
                                      {"n", i}};
  }
  value["walls"] = json::array();
  for (int i = 0; i < 60'000; ++i) value["walls"].push_back({i, 0.5});
  const std::string expected = value.dump(2, ' ', false, json::error_handler_t::replace);
  // Over 4 MiB, so the writer must fill and flush its buffer many times.
  ASSERT_GT(expected.size(), std::size_t{4} << 20);
  std::string streamed;
  std::size_t pieces = 0;
  std::size_t direct = 0;
  const std::string& first_image = value["r0"]["image"].get_ref<const std::string&>();
  ASSERT_TRUE(write_pretty_json(value, [&](std::string_view piece) {
    ++pieces;
    // Comparing pointers shows the first image was handed to the sink from the value's own
    // storage, not copied; exactly one piece starts there.
    if (piece.data() == first_image.data()) ++direct;
    streamed.append(piece);
    return true;
  }));
  EXPECT_TRUE(test::same_bytes(streamed, expected));
  EXPECT_EQ(direct, 1u);
  // A cap on pieces keeps the writer from splitting output into many small calls.
  EXPECT_LT(pieces, 40u);
  EXPECT_EQ(pretty_json_size(value), expected.size());

  // A sink that refuses a piece gets nothing more.
  std::size_t calls = 0;
  // The third call makes ++calls < 3 false, so the sink refuses it; the writer must stop, answer
  // false and make no fourth call.
  EXPECT_FALSE(write_pretty_json(value, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3u);
}

TEST(AnswerText, AnyDepthWithoutRecursion) {
  // Deep enough that a recursive writer would run out of stack.
  constexpr std::size_t depth = 300'000;
  ordered_json value = "leaf";
  for (std::size_t i = 0; i < depth; ++i) {
    // Even steps wrap in an array and odd steps in an object under "k"; moving each level avoids
    // copying the deep tree.
    ordered_json outer = (i % 2 == 0) ? ordered_json::array() : ordered_json::object();
    if (outer.is_array()) {
      outer.push_back(std::move(value));
    } else {
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  const std::string text = answer_json_text(value);
  std::string expected;
  // Opening marks are written from the outermost level down. With depth 300000, the last step is i
  // = 299999, which is odd, so the text starts with {"k":.
  for (std::size_t i = depth; i-- > 0;) expected += (i % 2 == 0) ? "[" : "{\"k\":";
  expected += "\"leaf\"";
  // Closing marks go from the innermost level outward; i = 0 was an array, so the text continues
  // with ].
  for (std::size_t i = 0; i < depth; ++i) expected += (i % 2 == 0) ? "]" : "}";
  EXPECT_TRUE(test::same_bytes(text, expected));
}

TEST(AnswerText, ScriptLiteralsEscapeWhatEndsAString) {
  // Quotes and backslashes are escaped again, so the literal decodes back to the exact JSON text.
  EXPECT_EQ(js_string_literal(R"({"a":"x\"y"})"), R"("{\"a\":\"x\\\"y\"}")");
  // Newline and carriage return use their short escapes; other control bytes become \x with two
  // hex digits.
  EXPECT_EQ(js_string_literal("a\nb\rc\x01"), R"("a\nb\rc\x01")");
  EXPECT_EQ(js_string_literal("\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7"), "\"\\u2028|\\u2029|\xe2\x80\xa7\"");
  // Other non-ASCII text and "</script>" pass through unchanged.
  EXPECT_EQ(js_string_literal("é中😀</script>"), "\"é中😀</script>\"");
}

}  // namespace
}  // namespace calvisk
