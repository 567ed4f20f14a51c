/*
 * Tests the JSON helpers. json_compact and json_pretty sort keys for json, keep insertion order
 * for ordered_json, write non-ASCII raw and replace invalid UTF-8. json_parse, json_parse_ordered
 * and json_validate must agree on which texts they accept and on the exact error text. Those texts
 * cover the 512-level nesting limit, a leading byte-order mark and duplicate keys refused on
 * request. Every failure message must be valid UTF-8 whatever the input bytes.
 */
#include "core/json.hpp"
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace calvisk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonOutput, CompactSortsKeysAndWritesNonAsciiRaw) {
  const json value = {{"b", 1}, {"a", {{"z", nullptr}, {"y", json::array({true, 1.5, "项目"})}}}, {"B", "é"}};
  // Keys sort by byte, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(json_compact(value), R"({"B":"é","a":{"y":[true,1.5,"项目"],"z":null},"b":1})");
}

TEST(JsonOutput, CompactAndPrettyForms) {
  struct Case {
    json value;
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {json::object(), "{}", "{}"},
      {json::array(), "[]", "[]"},
      {json("a\"\\\n\x01"), R"("a\"\\\n\u0001")", R"("a\"\\\n\u0001")"},
      {json{{"k", json::array({1, 2})}}, R"({"k":[1,2]})", "{\n  \"k\": [\n    1,\n    2\n  ]\n}"},
      {json{{"名", "值"}}, R"({"名":"值"})", "{\n  \"名\": \"值\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_compact(c.value), c.compact);
    EXPECT_EQ(json_pretty(c.value), c.pretty);
  }
}

TEST(JsonOutput, OrderedKeepsInsertionOrder) {
  ordered_json value;
  value["z"] = 1;
  value["a"] = 2;
  EXPECT_EQ(json_compact(value), R"({"z":1,"a":2})");
  EXPECT_EQ(json_pretty(value), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(JsonOutput, InvalidUtf8IsReplacedNotThrown) {
  const json value = {{"bad\xFF", "x\xC3y\xED\xA0\x80"}};
  // Each bad sequence becomes U+FFFD (EF BF BD). The lone \xC3 gives one replacement, while the
  // encoded surrogate \xED\xA0\x80 gives three, one per byte.
  EXPECT_EQ(json_compact(value), "{\"bad\xEF\xBF\xBD\":\"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(JsonParse, AcceptsValidDocuments) {
  const auto parsed = json_parse(R"( {"b":[1,2.5,"\u9879"],"a":{"c":null}} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["b"][2], "项");
  // Compact output re-sorts the parsed keys, "a" before "b", and drops the surrounding white
  // space.
  EXPECT_EQ(json_compact(*parsed), R"({"a":{"c":null},"b":[1,2.5,"项"]})");

  const auto ordered = json_parse_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(json_compact(*ordered), R"({"z":1,"a":2})");
}

TEST(JsonParse, RefusesBrokenInputWithAText) {
  // The texts are empty, unterminated, a trailing comma, a missing value, a cut-off literal,
  // invalid UTF-8 inside a string, two values, an extra closer and single quotes.
  for (const std::string_view text : {"", "{", "[1,]", "{\"a\":}", "nul", "\"\xFF\"", "1 2", "{\"a\":1}}", "'a'"}) {
    const auto parsed = json_parse(text);
    EXPECT_FALSE(parsed.has_value()) << testing::PrintToString(text);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
    EXPECT_FALSE(json_parse_ordered(text).has_value());
  }
}

TEST(JsonParse, NestingLimit) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly json_max_depth levels parse; one more is refused with the message naming 512.
  EXPECT_TRUE(json_parse(nested(json_max_depth, '[', ']')).has_value());
  for (const std::string& text : {nested(json_max_depth + 1, '[', ']'), std::string(1000000, '['),
                                 "[" + std::string(600, '{') /* broken and too deep */}) {
    const auto parsed = json_parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "JSON nesting is deeper than 512 levels");
  }
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string in_string = "[\"\\\"" + std::string(2000, '[') + "\"]";
  const auto parsed = json_parse(in_string);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The string holds the escaped quote plus the 2000 brackets, which makes 2001 characters.
  EXPECT_EQ((*parsed)[0].get<std::string>().size(), 2001u);
  // An escaped backslash does not escape the quote after it: what follows that quote is nesting again.
  for (const std::string& before : {std::string("\\\\"), std::string("\\\\\\\\"), std::string(100000, 'A')}) {
    // "\\" decodes to a single backslash, so the next quote closes the string. The json_max_depth
    // brackets inside the outer array then reach 513 levels. The 100000-byte run puts those
    // brackets far from the start of the text.
    const auto deep = json_parse("[\"" + before + "\"," + nested(json_max_depth, '[', ']') + "]");
    ASSERT_FALSE(deep.has_value()) << before.size();
    EXPECT_EQ(deep.error(), "JSON nesting is deeper than 512 levels");
  }
}

// The nesting pre-scan skips ahead in blocks; it must find every bracket and quote wherever it falls. A plain
// byte-by-byte scan is the reference, over random texts of filler, brackets, strings and escapes.
TEST(JsonParse, NestingScanAgreesWithAByteByByteScan) {
  // The reference skips the byte after a backslash inside a string, and it ignores closers at
  // depth 0 rather than going negative.
  const auto too_deep_by_bytes = [](std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > json_max_depth) return true;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    return false;
  };
  std::mt19937 random(20261214);
  // Filler runs of 15, 16 and 33 bytes shift the brackets, quotes and escapes that follow to many
  // different offsets.
  const std::string pieces[] = {"[", "{", "]", "}", "\"", "\\", "a", "x1", std::string(15, 'w'), std::string(16, 'z'), std::string(33, 'y'), "[[[[", "\"[]\""};
  int deep = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Openers range from 504 to 663, so the depth can land on either side of 512 once closers and
    // strings are mixed in.
    const std::size_t opens = json_max_depth - 8 + random() % 160;
    for (std::size_t i = 0; i < opens; ++i) {
      text += random() % 2 ? "[" : "{";
      const int extra = static_cast<int>(random() % 4);
      for (int e = 0; e < extra; ++e) text += pieces[random() % std::size(pieces)];
    }
    const bool expected = too_deep_by_bytes(text);
    deep += expected ? 1 : 0;
    const auto parsed = json_parse(text);
    // No text here parses, so only the exact message shows whether the depth check fired.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error() == "JSON nesting is deeper than 512 levels", expected) << round;
  }
  // These bounds make sure both outcomes turn up often enough to compare.
  EXPECT_GT(deep, 20);
  EXPECT_LT(deep, 380);
}

TEST(JsonParse, ByteOrderMarkIsNotJson) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The mark is refused after a leading space and also when cut to two bytes.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB\xBF[" + std::string(600, '[') , false},  // the mark is named before the nesting
      {" \xEF\xBB\xBF{}", false},
      {"\xEF\xBB{}", false},
      {"\"\xEF\xBB\xBF\"", true},  // inside a string it is a character like any other
      {"{\"\xEF\xBB\xBF\":1}", true},
  };
  for (const Case& c : cases) {
    const auto parsed = json_parse(c.text);
    const auto ordered = json_parse_ordered(c.text);
    const auto valid = json_validate(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << testing::PrintToString(c.text);
    ASSERT_EQ(ordered.has_value(), c.parses) << testing::PrintToString(c.text);
    ASSERT_EQ(valid.has_value(), c.parses) << testing::PrintToString(c.text);
    if (!parsed) {
      // json_validate must give the very same message as json_parse.
      EXPECT_EQ(valid.error(), parsed.error());
    }
    if (c.text.starts_with("\xEF\xBB\xBF")) {
      EXPECT_EQ(parsed.error(), "JSON text must not begin with a UTF-8 byte-order mark");
      EXPECT_EQ(ordered.error(), "JSON text must not begin with a UTF-8 byte-order mark");
    }
  }
  EXPECT_EQ(*json_parse("\"\xEF\xBB\xBF\""), "\xEF\xBB\xBF");
}

TEST(JsonParse, DuplicateKeysOnRequest) {
  const JsonReadOptions refuse{.refuse_duplicate_keys = true};
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {R"({"apiKey":"a","accessKeyId":"","secretAccessKey":"","projectName":"p","apiKey":"b"})",
       "duplicate field `apiKey`"},
      {R"({"a":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", ""},
      {R"({"k":{"k":{"k":1}},"j":[{"k":1}]})", ""},
      {R"({"名":1,"名":2})", "duplicate field `名`"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a`"},  // keys compare as decoded
      {R"({"a":1,"a":2,})", "duplicate field `a`"},     // the first failure in reading order wins
      {R"({"a":1 "a":2})", json_parse(R"({"a":1 "a":2})").error()},
      {"[" + std::string(600, '[') + R"({"a":1,"a":2})", "JSON nesting is deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    const auto parsed = json_parse(c.text, refuse);
    const auto ordered = json_parse_ordered(c.text, refuse);
    const auto valid = json_validate(c.text, refuse);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      // When no key repeats, the option does not change the parsed value.
      EXPECT_EQ(*parsed, *json_parse(c.text));
      EXPECT_TRUE(ordered.has_value() && valid.has_value()) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
      EXPECT_EQ(ordered.error(), c.error);
      EXPECT_EQ(valid.error(), c.error);
    }
  }
  // Without the option the first place and the last value are kept, as nlohmann does.
  EXPECT_EQ(json_compact(*json_parse_ordered(R"({"b":1,"a":2,"b":{"x":3}})")), R"({"b":{"x":3},"a":2})");
  // A plain json sorts its keys, so only the kept last value 3 shows here.
  EXPECT_EQ(json_compact(*json_parse(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
}

TEST(JsonValidate, SaysWhatParseSays) {
  // Both failing and valid texts are listed; for each one, json_validate must accept exactly when
  // json_parse does and give the same message.
  for (const std::string_view text : {"", "{", "[1,]", "{\"a\":}", "nul", "\"\xFF\"", "1 2", "{\"a\":1}}", "'a'",
                                      "1e400", "\"\\uD800\"", "[\"a\nb\"]", "{\"a\":[1,2.5,\"x\",null,true]}", "-0"}) {
    const auto parsed = json_parse(text);
    const auto valid = json_validate(text);
    ASSERT_EQ(valid.has_value(), parsed.has_value()) << testing::PrintToString(text);
    if (!parsed) {
      EXPECT_EQ(valid.error(), parsed.error()) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace calvisk

namespace calvisk {
namespace {

// The parser's message quotes the byte it stopped at; a text that goes to a page or a log must stay UTF-8.
TEST(JsonParse, FailureTextsAreUtf8WhateverTheInput) {
  // The inputs are a lone 0xFF, a two-byte lead with no continuation, an encoded surrogate and
  // stray continuation bytes.
  for (std::string_view text : {std::string_view("\xff"), std::string_view("{\"a\":\xc3}"),
                                std::string_view("[1,\xed\xa0\x80]"), std::string_view("\x80\x80")}) {
    const auto parsed = json_parse(text);
    ASSERT_FALSE(parsed.has_value());
    // The message quotes the byte where parsing stopped, so that byte must not pass into the text
    // unchanged.
    EXPECT_TRUE(is_valid_utf8(parsed.error())) << parsed.error();
    const auto checked = json_validate(text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(is_valid_utf8(checked.error())) << checked.error();
  }
}

}  // namespace
}  // namespace calvisk
