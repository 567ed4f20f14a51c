// Reading the page bridge's messages: only the window's key is heard, every refused call that can be
// answered carries its id, lone surrogates read as U+FFFD, and deep or broken arguments are refused.
#include "platform/invoke_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// The reader compares the first line with this key exactly, so a change of case or a missing
// character makes a message unheard.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Builds six lines separated by newlines: key, call id, order, payload kind, command as JSON, and
// payload. The payload comes last, so it may itself contain newlines.
std::string message(std::string_view kind, std::string_view command, std::string_view payload,
                    std::string_view key = kKey, std::string_view id = "7", std::string_view order = "4021 3") {
  std::string out(key);
  out.append("\n").append(id).append("\n").append(order).append("\n").append(kind).append("\n").append(command);
  out.append("\n").append(payload);
  return out;
}

TEST(InvokeMessage, OnlyTheWindowsKeyIsHeard) {
  // Each text here fails before its id is accepted, so the error carries no id and cannot be
  // answered. The causes are a wrong or short key, a hand-made JSON shape, or an id that is not
  // plain decimal digits. Others fail because the order line is not exactly two numbers with one
  // space and no sign, the second nonzero, or because lines are missing.
  const std::string unheard[] = {
      message("j", R"("echo")", "{}", "0123456789abcdef0123456789abcdeF"),
      message("j", R"("echo")", "{}", "0123456789abcdef0123456789abcde"),
      message("j", R"("echo")", "{}", ""),
      R"({"id":1,"cmd":"echo","args":{}})",  // the shape of a message posted by hand
      message("j", R"("echo")", "{}", kKey, "x"),
      message("j", R"("echo")", "{}", kKey, ""),
      message("j", R"("echo")", "{}", kKey, "-1"),
      message("j", R"("echo")", "{}", kKey, "7", ""),
      message("j", R"("echo")", "{}", kKey, "7", "4021"),
      message("j", R"("echo")", "{}", kKey, "7", "4021 0"),  // places count from 1
      message("j", R"("echo")", "{}", kKey, "7", "4021 x"),
      message("j", R"("echo")", "{}", kKey, "7", "4021  3"),
      message("j", R"("echo")", "{}", kKey, "7", " 3"),
      message("j", R"("echo")", "{}", kKey, "+7"),
      message("j", R"("echo")", "{}", kKey, "7", "+4021 3"),
      message("j", R"("echo")", "{}", kKey, "7", "4021 3 "),
      std::string(kKey) + "\n7\nj\n\"echo\"\n{}",  // no order line
      std::string(kKey) + "\n7\n4021 3\nj\n\"echo\"",  // a line short
      "",
  };
  for (const auto& text : unheard) {
    auto read = read_invoke_message(text, kKey);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_FALSE(read.error().id.has_value()) << text;
  }
  // With an empty expected key nothing is heard, even a message whose key line is also empty.
  EXPECT_FALSE(read_invoke_message(message("j", R"("echo")", "{}", ""), "").has_value());

  // A 16-digit id is accepted. The arguments are small, so they arrive already parsed as json.
  auto heard = read_invoke_message(message("j", R"("echo")", R"({"a":[1,2]})", kKey, "9007199254740991"), kKey);
  ASSERT_TRUE(heard.has_value()) << heard.error().reason;
  EXPECT_EQ(heard->id, 9007199254740991u);
  EXPECT_EQ(heard->order, (SentOrder{4021, 3}));
  EXPECT_EQ(heard->command, "echo");
  EXPECT_EQ(std::get<json>(heard->payload), (json{{"a", {1, 2}}}));
}

TEST(InvokeMessage, LoneSurrogatesReadAsReplacementCharacters) {
  const struct {
    const char* json_text;
    const char* decoded;
  } cases[] = {
      {R"("a\ud83d")", "a\xEF\xBF\xBD"},
      {R"("\ude00b")", "\xEF\xBF\xBD" "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then text
      {R"("\\\ud83d")", "\\\xEF\xBF\xBD"},
      {R"("\u00e9")", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    // In the command name and in the arguments, small and large alike.
    auto small = read_invoke_message(message("j", c.json_text, std::string("{\"t\":") + c.json_text + "}"), kKey);
    ASSERT_TRUE(small.has_value()) << small.error().reason;
    EXPECT_EQ(small->command, c.decoded);
    EXPECT_EQ(std::get<json>(small->payload)["t"], c.decoded);

    // Padding of kLargeArgsBytes spaces pushes the arguments over the size limit. They then stay
    // JsonArgsText, and decoding happens when a member is read.
    const std::string padding(kLargeArgsBytes, ' ');
    auto large = read_invoke_message(message("j", c.json_text, std::string("{\"t\":") + c.json_text + "}" + padding), kKey);
    ASSERT_TRUE(large.has_value()) << large.error().reason;
    const auto* text = std::get_if<JsonArgsText>(&large->payload);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->member("t")->to_json(), c.decoded);
  }
}

TEST(InvokeMessage, RefusedCallsCarryTheirIdAndWhy) {
  // Nesting beyond 512 levels is refused both for small parsed arguments and for large ones kept
  // as text. It is refused even when the brackets are never closed.
  const std::string deep_small(600, '[');
  const std::string deep_large(100'000, '[');
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {message("j", R"("echo")", "[" + deep_small + std::string(600, ']') + "]"),
       "invalid arguments for command `echo`: JSON nesting is deeper than 512 levels"},
      {message("j", R"("echo")", "[" + deep_large + std::string(100'000, ']') + "]"),
       "invalid arguments for command `echo`: JSON nesting is deeper than 512 levels"},
      {message("j", R"("echo")", deep_large), "invalid arguments for command `echo`: JSON nesting is deeper than 512 levels"},
      {message("j", R"("echo")", "{\"a\":"), nullptr},
      {message("j", R"("echo")", ""), nullptr},
      {message("j", R"("echo")", "{\"a\":1} trailing"), nullptr},
      {message("b", R"("bytes")", "not base64!"), nullptr},
      {message("j", "echo", "{}"), "the command name is not a JSON string"},
      {message("j", "5", "{}"), "the command name is not a JSON string"},
      {message("x", R"("echo")", "{}"), "unknown payload kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto read = read_invoke_message(c.text, kKey);
    ASSERT_FALSE(read.has_value());
    // These calls passed the key, id and order checks, so the error carries id 7 and order 4021 3,
    // and the call can still be answered.
    EXPECT_EQ(read.error().id, 7u);
    EXPECT_EQ(read.error().order, (SentOrder{4021, 3}));  // a refused call keeps its place
    // A null reason means only the common prefix of the parser's message is checked.
    if (c.reason) {
      EXPECT_EQ(read.error().reason, c.reason);
    } else {
      EXPECT_TRUE(read.error().reason.starts_with("invalid arguments for command `")) << read.error().reason;
    }
  }
}

TEST(InvokeMessage, PayloadKinds) {
  // A "__proto__" key is a key like any other.
  auto proto = read_invoke_message(message("j", R"("echo")", R"({"__proto__":{"x":1},"y":2})"), kKey);
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(std::get<json>(proto->payload), (json{{"__proto__", {{"x", 1}}}, {"y", 2}}));

  // Small arguments are parsed; large ones stay checked text.
  std::string big = R"({"s":")" + std::string(kLargeArgsBytes, 'A') + R"(","n":-0})";
  auto large = read_invoke_message(message("j", R"("big")", big), kKey);
  ASSERT_TRUE(large.has_value());
  const auto* text = std::get_if<JsonArgsText>(&large->payload);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->size(), big.size());
  EXPECT_EQ(text->member("s")->text().size(), kLargeArgsBytes + 2);
  EXPECT_EQ(*text->member_json("n"), json(std::int64_t{0}));

  // Kind b carries base64 and yields a byte vector.
  auto based = read_invoke_message(message("b", R"("bytes")", "AQID+g=="), kKey);
  ASSERT_TRUE(based.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(based->payload), (std::vector<std::uint8_t>{1, 2, 3, 250}));

  // Kind r keeps the payload line's raw bytes, including NUL, a newline and 0xff.
  auto raw = read_invoke_message(message("r", R"("bytes")", std::string("\0\n\xff", 3)), kKey);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(raw->payload), (std::vector<std::uint8_t>{0, '\n', 0xff}));
}

TEST(InvokeMessage, AGivenUpPlaceIsHeardButAnsweredByNoOne) {
  // Kind - marks a place that was given up. The message is heard, so its order is kept, but there
  // is no id, so nothing answers it.
  auto read = read_invoke_message(message("-", R"("export")", ""), kKey);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().id.has_value());
  EXPECT_EQ(read.error().order, (SentOrder{4021, 3}));
  // From a stranger it is not heard at all.
  auto stranger = read_invoke_message(message("-", R"("export")", "", "0123456789abcdef0123456789abcdeF"), kKey);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_FALSE(stranger.error().order.has_value());
}

TEST(InvokeMessage, APagesNoticesAreReadApartFromItsCalls) {
  // Page notices go through read_page_notice: + for shown and ~ for hidden. For <, a misrouted
  // answer, the command line holds the outcome and an optional seal, and the payload is the answer
  // text.
  auto shown = read_page_notice(message("+", R"("")", "", kKey, "0", "281474976710655 12"), kKey);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->kind, PageNotice::Kind::Shown);
  EXPECT_EQ(shown->order, (SentOrder{281474976710655u, 12}));
  auto hidden = read_page_notice(message("~", R"("")", "", kKey, "0", "5 1"), kKey);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->kind, PageNotice::Kind::Hidden);

  auto back = read_page_notice(message("<", "false", R"("出错了")", kKey, "41", "5 1"), kKey);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, PageNotice::Kind::Misrouted);
  EXPECT_EQ(back->id, 41u);
  EXPECT_FALSE(back->ok);
  EXPECT_FALSE(back->parked);
  EXPECT_EQ(back->text, R"("出错了")");
  EXPECT_TRUE(back->seal.empty());
  // With the seal the answer came with, after its outcome.
  auto sealed = read_page_notice(message("<", "true 0f1e2d3c4b5a69788796a5b4c3d2e1f0", "[1]", kKey, "42", "5 1"), kKey);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->ok);
  EXPECT_EQ(sealed->seal, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(sealed->text, "[1]");
  // A parked outcome is a JSON string on the command line, not true or false.
  auto parked = read_page_notice(message("<", R"("parked")", "", kKey, "41", "5 1"), kKey);
  ASSERT_TRUE(parked.has_value());
  EXPECT_TRUE(parked->parked);

  // Calls, strangers and malformed notices are no notices; and a notice is never taken as a call.
  const std::string none[] = {
      message("j", R"("echo")", "{}"),
      message("+", R"("")", "", "0123456789abcdef0123456789abcdeF", "0", "5 1"),
      message("+", R"("")", "", kKey, "0", "5 0"),
      message("+", R"("")", "", kKey, "0", "-5 1"),
      message("<", "maybe", "{}", kKey, "41", "5 1"),
      message("<", "maybe 0f1e2d3c", "{}", kKey, "41", "5 1"),
  };
  // A wrong key, a zero or negative order, or an outcome that is neither true nor false is no
  // notice.
  for (const auto& text : none) EXPECT_FALSE(read_page_notice(text, kKey).has_value()) << text;
  // Notice kinds given to read_invoke_message are refused, and no order is kept for them.
  for (const char* kind : {"+", "~", "<"}) {
    auto call = read_invoke_message(message(kind, "true", "{}"), kKey);
    ASSERT_FALSE(call.has_value()) << kind;
    EXPECT_FALSE(call.error().order.has_value()) << kind;
  }
}

TEST(InvokeMessage, TheIdOfACallIsReadFromItsFirstTwoLinesAlone) {
  const std::string key(kKey);
  // However long or broken the rest, the id is there when the key is the window's.
  EXPECT_EQ(read_invoke_id(key + "\n41\n5 1\nj\n\"echo\"\n{}", kKey), 41u);
  EXPECT_EQ(read_invoke_id(key + "\n9007199254740991\n", kKey), 9007199254740991u);
  EXPECT_EQ(read_invoke_id(key + "\n7\n" + std::string(1 << 20, '{'), kKey), 7u);
  const std::vector<std::string> bad_texts = {
      key, key + "\n", key + "\n41", key + "\n\n", key + "\n-1\n", key + "\n4 1\n", key + "\n12345678901234567\n",
      key + "x\n41\n", "x" + key.substr(1) + "\n41\n", "\n41\n"};
  for (const std::string& bad : bad_texts) {
    EXPECT_FALSE(read_invoke_id(bad, kKey).has_value()) << bad;
  }
  // An empty expected key matches nothing, not even an empty key line.
  EXPECT_FALSE(read_invoke_id("\n41\n", "").has_value());
}

TEST(InvokeMessage, APartHeaderIsFourPlainNumbers) {
  // A part header holds the two order numbers, then a part index counting from 0, then a last flag
  // of 0 or 1.
  auto part = read_message_part("9007199254740991 3 12 1");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->order, (SentOrder{9007199254740991u, 3}));
  EXPECT_EQ(part->index, 12u);
  EXPECT_TRUE(part->last);
  auto first = read_message_part("5 1 0 0");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->last);
  // Each of these is refused for one of these reasons: missing fields, extra or doubled spaces, a
  // tab, a sign, a zero place, a flag other than 0 or 1, trailing characters, hexadecimal, or 17
  // digits.
  for (const char* bad : {"", "5 1 0", "5 1 0 1 ", " 5 1 0 1", "5  1 0 1", "5 1 -1 1", "5 1 0 -1", "-5 1 0 1",
                          "5 +1 0 1", "5 0 0 1", "5 1 0 2", "5 1 0 1x", "5 1 0x 1", "12345678901234567 1 0 1",
                          "5	1 0 1", "0x5 1 0 1"}) {
    EXPECT_FALSE(read_message_part(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace calvisk
