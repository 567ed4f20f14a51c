/*
 * Checks the reply helpers against exact expected strings: truncation of reply text, the response
 * header summary, parsing of provider replies into JSON, masking of `key` query values, lookup of
 * error messages and MIME fields, HTTP status texts and coded error texts. Most tests are tables
 * of input and expected output, run in a loop that prints the input when a case fails. When a
 * reply is not JSON, the description has a fixed shape: endpoint, status with its reason text,
 * header JSON, body preview and parse error, in that order.
 */
#include "gateway/provider_reply_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "gateway/generation_error_code.hpp"
#include "gateway/http_status_text.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Builds `unit` repeated `times` times; a count of 0 gives an empty string. The tests use it to
// build text exactly at, or one past, the 3000-character limit.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(TruncateResponseText, CountsCharactersNotBytes) {
  const std::string marker = "\n...[响应内容已截断]";
  // The marker is 27 bytes: a newline, three dots, two brackets and seven three-byte UTF-8
  // characters. Asserting its size makes any change to the marker fail here first.
  EXPECT_EQ(marker.size(), 27u);
  // The multibyte cases prove the limit counts characters. 3001 copies of a three-byte character
  // are 9003 bytes, and the result keeps 3000 characters (9000 bytes) plus the marker. Empty input
  // stays empty with no marker.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {repeat("a", 3000), repeat("a", 3000)},
      {repeat("a", 3001), repeat("a", 3000) + marker},
      {repeat("客", 3000), repeat("客", 3000)},
      {repeat("客", 3001), repeat("客", 3000) + marker},
      {"", ""},
  };
  // The byte size is streamed so a failing case can be told apart, since every text is the same
  // letter repeated.
  for (const auto& c : cases) EXPECT_EQ(truncate_response_text(c.text, 3000), c.expected) << c.text.size();
  // With a limit of 0, any non-empty text shrinks to the marker alone.
  EXPECT_EQ(truncate_response_text("abc", 0), marker);
}

TEST(SummarizeResponseHeaders, FiveNamesInByteOrderNothingElse) {
  // The header name is lowercased in the summary.
  const std::vector<ResponseHeaderField> only_type = {{"Content-Type", "application/json"}};
  EXPECT_EQ(compact_json_text(summarize_response_headers(only_type)), R"({"content-type":"application/json"})");

  // Only content-type, cf-ray, x-request-id, content-encoding and content-length survive, with
  // keys in byte order. For the two cf-ray entries, the first value is kept. A value with a
  // control byte or a non-ASCII byte becomes empty, while a tab is kept and shows as an escape in
  // the JSON.
  const std::vector<ResponseHeaderField> headers = {
      {"content-type", "application/json"},
      {"Authorization", "Bearer secret"},
      {"DPoP", "proof"},
      {"Set-Cookie", "sid=1"},
      {"Cookie", "sid=1"},
      {"CF-RAY", "8a-LAX"},
      {"cf-ray", "second"},
      {"x-request-id", "id\x01"},
      {"content-encoding", "gzip\tx"},
      {"content-length", "caf\xC3\xA9"},
  };
  EXPECT_EQ(
      compact_json_text(summarize_response_headers(headers)),
      R"({"cf-ray":"8a-LAX","content-encoding":"gzip\tx","content-length":"","content-type":"application/json","x-request-id":""})");
}

TEST(ParseProviderJsonReply, DocumentOrDescription) {
  const json headers = {{"content-type", "text/html"}};
  // Leading and trailing spaces, CR, LF and tab around the document are accepted, and an HTML
  // content-type does not stop the parse.
  const auto ok = parse_provider_json_reply("https://gw/v1/videos", 200, headers, " {\"a\":1} \r\n\t ");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, json({{"a", 1}}));

  // Two documents in one body are refused. The preview quotes the body verbatim and the status
  // carries its reason text.
  const auto two = parse_provider_json_reply("https://gw/v1/videos", 502, headers, "{} {}");
  ASSERT_FALSE(two.has_value());
  const std::string expected_head =
      "NewAPI 响应不是可解析 JSON：endpoint=https://gw/v1/videos status=502 Bad Gateway "
      "headers={\"content-type\":\"text/html\"} body_preview={} {} parse_error=";
  EXPECT_TRUE(two.error().starts_with(expected_head)) << two.error();
  // The parse error after `parse_error=` must be non-empty.
  EXPECT_GT(two.error().size(), expected_head.size());

  // Status 600 has no reason text, so the placeholder is used. Each invalid byte becomes U+FFFD
  // (three bytes) before truncation. The head `<h1>`, two replacement characters, a space, one CJK
  // character and `</h1>` come to 13 characters, so 3000 − 13 x's fit before the marker.
  const auto html = describe_provider_http_error("e", 600, json::object(), "<h1>\xFF\xFE 坏</h1>"s + repeat("x", 3000));
  ASSERT_FALSE(html.has_value());
  const std::string preview =
      "<h1>\xEF\xBF\xBD\xEF\xBF\xBD 坏</h1>"s + repeat("x", 3000 - 13) + "\n...[响应内容已截断]";
  EXPECT_TRUE(
      html.error().starts_with("NewAPI 响应不是可解析 JSON：endpoint=e status=600 <unknown status code> headers={} "
                               "body_preview=" +
                               preview + " parse_error="))
      << html.error();
}

// What the reader of large documents makes of a reply: the same value, kinds included, as json_parse, and
// for bytes that are not JSON the reply described with the reader's text.
TEST(ParseProviderJsonReply, LargeReaderAgreesAndRefusesWhatIsNotJson) {
  // The duplicate `id` keeps its last value, and the maximum 64-bit unsigned number stays
  // unsigned. The compact output sorts keys and prints 1.0 with its fraction, so all three number
  // kinds survive.
  const std::string document = R"({"id":"task-1","n":18446744073709551615,"m":-3,"x":1.0,"id":"task-2"})";
  const auto parsed = parse_provider_json_reply("https://gw/v1/videos", 200, json::object(), document);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(json_compact(*parsed), R"({"id":"task-2","m":-3,"n":18446744073709551615,"x":1.0})");
  EXPECT_TRUE((*parsed)["n"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["m"].is_number_integer());
  EXPECT_TRUE((*parsed)["x"].is_number_float());

  // The `s` suffix keeps the NUL and the text after it inside the body. For trailing text, the
  // expected error is taken from `json_parse`, so both readers must report the same text. 513
  // brackets exceed the 512-level limit by one.
  const struct {
    std::string body;
    std::string parse_error;
  } cases[] = {
      {"\xEF\xBB\xBF{\"id\":\"t\"}", "JSON text must not begin with a UTF-8 byte-order mark"},
      {"{\"id\":\"t\"}\0trailing"s, "JSON text must not contain a NUL byte"},
      {"{\"id\":\"t\"} x", json_parse("{\"id\":\"t\"} x").error()},
      {std::string(513, '[') + std::string(513, ']'), "JSON nesting is deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    const auto refused = parse_provider_json_reply("https://gw/v1/videos", 200, json::object(), c.body);
    ASSERT_FALSE(refused.has_value()) << c.body;
    EXPECT_TRUE(refused.error().starts_with("NewAPI 响应不是可解析 JSON：endpoint=https://gw/v1/videos status=200 OK "
                                            "headers={} body_preview="))
        << refused.error();
    // The parse error is always the last part of the description.
    EXPECT_TRUE(refused.error().ends_with(" parse_error=" + c.parse_error)) << refused.error();
  }
}

TEST(ParseProviderJsonReply, NeverQuotesAnAddressKey) {
  // Only query values named `key` are masked. The other parameters are kept, and so is `key=x`
  // after `#`, because the fragment is left alone.
  const auto result = parse_provider_json_reply("https://gw/v1beta/models/m:generateContent?key=SECRET&alt=sse#key=x",
                                                500, json::object(), "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find("SECRET"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("endpoint=https://gw/v1beta/models/m:generateContent?key=<redacted>&alt=sse#key=x "),
            std::string::npos)
      << result.error();
}

// The value is masked up to the next `&`, and every `key` is masked, not just the first. `monkey`
// differs from `key`, so it is kept. A bare `key` with no `=` has nothing to mask.
TEST(RedactAddressKey, MasksOnlyKeyValues) {
  const struct {
    std::string address, expected;
  } cases[] = {
      {"https://h/p", "https://h/p"},
      {"https://h/p?key=a+b&x=1&key=c", "https://h/p?key=<redacted>&x=1&key=<redacted>"},
      {"https://h/p?monkey=1&key", "https://h/p?monkey=1&key"},
      {"https://h/p?x=1#frag", "https://h/p?x=1#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_address_key(c.address), c.expected);
}

// The first string found decides, even when it is blank; in that case the fallback is returned
// instead of searching further. Non-string values are skipped. A returned message is not trimmed.
// `detail` is preferred over `error.message`. A top-level string or array yields the fallback.
TEST(ExtractErrorMessage, FirstStringDecides) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {
      {{{"message", "  "}, {"error", "bad"}}, "fallback"},
      {{{"error", {{"message", "quota"}}}}, "quota"},
      {{{"detail", 5}}, "fallback"},
      {{{"message", 1}, {"error", " bad "}}, " bad "},
      {{{"error", {{"message", "inner"}}}, {"detail", "detail"}}, "detail"},
      {{{"error", {{"message", " "}}}}, "fallback"},
      {"message", "fallback"},
      {json::array({{{"message", "m"}}}), "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_message(c.value, "fallback"), c.expected) << c.value.dump();
}

// The first string among the four names decides. If it does not start with `image/`, the result is
// empty, even when a later field holds an image type. Letter case is kept, and `image/` with no
// subtype is accepted.
TEST(ReadMimeTypeField, FirstStringDecidesCaseKept) {
  const struct {
    json value;
    std::string expected;
  } cases[] = {
      {{{"mimeType", 1}, {"mime_type", "IMAGE/PNG"}}, "IMAGE/PNG"},
      {{{"mimeType", "text/plain"}, {"mime_type", "image/png"}}, "none"},
      {{{"content_type", "image/"}}, "image/"},
      {{{"contentType", "image"}}, "none"},
      {{{"contentType", "image/webp"}, {"content_type", "x"}}, "image/webp"},
      {json::object(), "none"},
  };
  for (const auto& c : cases) {
    const auto mime = read_mime_type_field(c.value);
    EXPECT_EQ(mime.value_or("none"), c.expected) << c.value.dump();
  }
}

TEST(HttpStatusText, CodeAndReason) {
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  // A code with no known reason still keeps its number in front of the placeholder.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(GenerationErrorCode, TextsAndClassOfACodedText) {
  // The code text, an ASCII colon and the message are joined unchanged; the full-width colon
  // inside the message is not touched.
  EXPECT_EQ(coded_error_text(GenerationErrorCode::Retryable, "x：y"), "GENERATION_RETRYABLE:x：y");
  const struct {
    GenerationErrorCode code;
    std::string text;
  } codes[] = {
      {GenerationErrorCode::Retryable, "GENERATION_RETRYABLE"},
      {GenerationErrorCode::Fatal, "GENERATION_FATAL"},
      {GenerationErrorCode::Unknown, "GENERATION_UNKNOWN"},
      {GenerationErrorCode::ResultReceiveFailed, "RESULT_RECEIVE_FAILED"},
      {GenerationErrorCode::LocalSaveFailed, "LOCAL_SAVE_FAILED"},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(generation_error_code_text(c.code), c.text);
    // The code is read from the text before the first colon, so any detail after it, even detail
    // with more colons, does not matter.
    EXPECT_EQ(generation_error_code_of(c.text + ":detail: more"), c.code);
  }
  EXPECT_EQ(generation_error_code_of("NewAPI 地址无效: empty host"), std::nullopt);
  // A code with no colon after it is not recognised.
  EXPECT_EQ(generation_error_code_of("GENERATION_FATAL"), std::nullopt);
}

}  // namespace
}  // namespace calvisk
