// The checked text of a large invocation against nlohmann::json::parse: the same texts accepted, the same
// values with the same number kinds, members by key, and byte arrays decoded straight from the text.
#include "platform/invoke_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Equal values of equal kinds: nlohmann's own == takes 1 and 1.0, or 0 and -0 as signed, as equal.
::testing::AssertionResult same_kinds(const json& a, const json& b) {
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure() << a.dump() << " is a " << a.type_name() << ", " << b.dump() << " is a "
                                         << b.type_name();
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key()) return ::testing::AssertionFailure() << it.key() << " vs " << jt.key();
      if (auto r = same_kinds(*it, *jt); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto r = same_kinds(a[i], b[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    // Bit for bit, so that the sign of a zero and the last digit count.
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (std::memcmp(&x, &y, sizeof x) != 0) return ::testing::AssertionFailure() << x << " vs " << y;
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonArgsText, AcceptsWhatTheParserAcceptsWithTheSameValues) {
  const std::vector<std::string> texts = {
      // values of every kind, and white space
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", " \t\r\n[ 1 , 2 ]\n", "null", "true", "\"x\"", "{}", "[]",
      "[{},[],{\"\":[]}]",
      // numbers: integer, unsigned and float kinds, ranges, overflow and underflow
      "0", "-0", "7", "-7", "1.0", "1e2", "1E+2", "-1e-2", "0.1", "5e-324", "1e-400", "-1e-400", "1e400", "-1E400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "1" + std::string(400, '0'), "0.000000000000000000000000001e-300",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "0x10", "1.5e3.2", "NaN", "Infinity",
      // strings: escapes, surrogate pairs, raw UTF-8, lone surrogates, control characters, bad UTF-8
      R"("\" \\ \/ \b \f \n \r \t")", R"("\u00e9\u4e2d\ud83d\ude00")", "\"é中😀\"", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12")", R"("\x")", "\"a\tb\"", "\"a\nb\"", "\"\x01\"",
      "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"unterminated", "\"a\\\"",
      // literals and structure
      "tru", "nulll", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "[1 2]", "[1]]",
      "[[1]", "{\"a\":1}}", "", "   ", "1 2", "[] x", "{\"a\":1}\x00",
      // repeated keys: the last value stays
      R"({"k":1,"k":{"x":2},"k":[3]})",
      // nesting up to the limit and one past it
      nested(json_max_depth), nested(json_max_depth + 1), "[" + nested(json_max_depth) + "]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
    auto parsed = json_parse(text);
    auto checked = JsonArgsText::from_text(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value()) << (checked ? "accepted" : checked.error());
    if (!parsed) {
      if (parsed.error() == kJsonTooDeepText) {
        EXPECT_EQ(checked.error(), kJsonTooDeepText);
      }
      continue;
    }
    EXPECT_TRUE(same_kinds(checked->value().to_json(), *parsed));
    EXPECT_TRUE(same_kinds(checked->json(), *parsed));
  }
}

TEST(JsonArgsText, MembersAreReadByKeyAndTheLastOfARepeatedKeyCounts) {
  auto args = JsonArgsText::from_text(
      R"( { "a" : [1, {"a": 2}] , "b\u00e9" : "x", "a" : {"n": null}, "\"q\"": true, "": 0 } )");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->member("a")->text(), R"({"n": null})");
  EXPECT_EQ(args->member("bé")->text(), R"("x")");
  EXPECT_EQ(args->member("\"q\"")->text(), "true");
  EXPECT_EQ(args->member("")->text(), "0");
  EXPECT_FALSE(args->member("n"));  // only members of the top-level object
  EXPECT_FALSE(args->member("b"));
  ASSERT_NE(args->member_json("a"), nullptr);
  EXPECT_EQ(*args->member_json("a"), (json{{"n", nullptr}}));
  EXPECT_EQ(args->member_json("a"), args->member_json("a"));  // converted once
  EXPECT_EQ(args->member_json("zz"), nullptr);

  // The members of nested values, in the order written.
  const auto members = args->member("a")->members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].first, "n");
  EXPECT_TRUE(members[0].second.is_null());
  const auto list = JsonArgsText::from_text(R"([ "s" , [1,[2]] ,{"k":"]"}])");
  const auto elements = list->value().elements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[1].text(), "[1,[2]]");
  EXPECT_EQ(elements[2].text(), R"({"k":"]"})");

  for (const char* not_object : {"[1]", "\"a\"", "null"}) {
    auto other = JsonArgsText::from_text(not_object);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->member("a")) << not_object;
  }
}

TEST(JsonArgsText, ByteArraysDecodeFromTheTextUpToTheirCap) {
  struct Case {
    const char* text;
    std::size_t keep;
    std::vector<std::uint8_t> bytes;  // on success
    std::size_t count;
    const char* bad;  // the failing element's text, "" for no array, nullptr on success
  };
  const std::vector<Case> cases = {
      {"[]", 10, {}, 0, nullptr},
      {"[0,1,9,10,99,100,199,200,249,250,255]", 100, {0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255}, 11, nullptr},
      {" [ 7 ,\n8\t] ", 100, {7, 8}, 2, nullptr},
      {"[-0,3]", 100, {0, 3}, 2, nullptr},
      {"[1,2,3,4,5]", 2, {1, 2}, 5, nullptr},
      {"[1,2,3,4,5]", 0, {}, 5, nullptr},
      {"[1,2,256]", 100, {}, 0, "256"},
      {"[1,2,3,4,1000]", 2, {}, 0, "1000"},  // found past the cap too
      {"[1,-1]", 100, {}, 0, "-1"},
      {"[2.0]", 100, {}, 0, "2.0"},
      {"[2e0]", 100, {}, 0, "2e0"},
      {"[\"1\"]", 100, {}, 0, "\"1\""},
      {"[[1]]", 100, {}, 0, "[1]"},
      {"[true]", 100, {}, 0, "true"},
      {"{\"0\":1}", 100, {}, 0, ""},
      {"\"[1]\"", 100, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = JsonArgsText::from_text(c.text);
    ASSERT_TRUE(args) << args.error();
    auto decoded = decode_json_byte_array(args->value(), c.keep);
    if (c.bad == nullptr) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->bytes, c.bytes);
      EXPECT_EQ(decoded->count, c.count);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().not_an_array, std::string_view(c.bad).empty());
      if (!decoded.error().not_an_array) {
        EXPECT_EQ(decoded.error().element.text(), c.bad);
      }
    }
  }
}

}  // namespace
}  // namespace calvisk
