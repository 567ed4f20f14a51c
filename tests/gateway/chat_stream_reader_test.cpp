/*
 * Tests read_chat_event_stream. The function takes an endpoint, a status, the reply headers and a
 * file that holds the reply body, and returns either a JSON value or an error text. Each case
 * writes its body to a new file and reads it back. Event streams join the content of their chunks:
 * when that joined text parses as JSON, the parsed value is the result, and otherwise the result
 * records the text and the events that carry images. JSON-labelled documents are parsed whole, up
 * to 512 levels of nesting. The status class chooses the error code, and the last test checks
 * json_has_image_payload on its own.
 */
#include "gateway/chat_stream_reader.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// This must match the endpoint that stream_failure writes into the expected error text.
constexpr std::string_view kEndpoint = "/v1/chat/completions";
// Besides choosing how the body is read, these headers are dumped into every expected error text.
const json kSseHeaders = {{"content-type", "text/event-stream"}};
const json kJsonHeaders = {{"content-type", "application/json"}};

// Each read gets its own numbered file, so no case can see a body left by an earlier one.
class ChatStreamReader : public ::testing::Test {
 protected:
  std::expected<json, std::string> read(std::string_view body, std::uint16_t status, const json& headers) {
    const auto path = root_.root() / ("body-" + std::to_string(++files_));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(path, std::ios::binary) << body;
    return read_chat_event_stream(kEndpoint, status, headers, path);
  }

  TempHome root_;
  int files_ = 0;
};

// A single SSE event: one data line, then the blank line that ends the event.
std::string event(const json& value) { return "data: " + json_compact(value) + "\n\n"; }
// A chunk whose content sits at choices[0].delta.content, which is where the reader collects
// streamed text.
json delta(const std::string& text) { return {{"choices", {{{"delta", {{"content", text}}}}}}}; }

// The status is passed as text with its reason phrase, such as "200 OK", because the reader writes
// it that way.
std::string stream_failure(std::string_view code, std::string_view status, const json& headers,
                           std::string_view error) {
  return std::string(code) + ":NewAPI SSE响应解析失败：endpoint=/v1/chat/completions status=" + std::string(status) +
         " headers=" + headers.dump() + " error=" + std::string(error);
}

TEST_F(ChatStreamReader, EventStreams) {
  const json image_event = {{"data", {{{"b64_json", "AAAA"}}}}};
  // This counts as an image event because it has an "images" key, even though the array is empty
  // (see the table below).
  const json other_image = {{"choices", {{{"delta", {{"images", json::array()}}}}}}};
  const json plain = {{"id", "c-1"}, {"object", "chat.completion.chunk"}};
  struct Case {
    const char* name;
    json headers;
    std::string body;
    json expected;
  };
  // Joining works like this: `{"style":"ja` plus `pandi","n":2}` gives
  // `{"style":"japandi","n":2}`, and "[1," plus "2]" gives [1,2]. "Hello world" does not parse, so
  // it is wrapped with the last event and an empty list of image events. The body labelled JSON
  // still starts with a data line after blank lines, so it is read as a stream.
  const Case cases[] = {
      {"halves of a JSON text", kSseHeaders,
       ": keep-alive\n\n" + event(delta(R"({"style":"ja)")) + event(delta(R"(pandi","n":2})")) + "data: [DONE]\n\n",
       {{"n", 2}, {"style", "japandi"}}},
      {"one image event", kSseHeaders, event(plain) + event(image_event) + event(plain) + "data: [DONE]\n", image_event},
      {"no content, no image", kSseHeaders, event(plain) + event({{"id", "c-2"}}), {{"id", "c-2"}}},
      {"prose", kSseHeaders, event(delta("Hello ")) + event(delta("world")),
       {{"finalEvent", delta("world")}, {"streamEvents", json::array()}, {"streamText", "Hello world"}}},
      {"blank text, two images", kSseHeaders, event(delta(" ")) + event(image_event) + event(other_image),
       {{"finalEvent", other_image}, {"streamEvents", {image_event, other_image}}, {"streamText", " "}}},
      {"prose with an image", kSseHeaders, event(delta("here:")) + event(image_event),
       {{"finalEvent", image_event}, {"streamEvents", {image_event}}, {"streamText", "here:"}}},
      {"delta and message both count, in order", kSseHeaders,
       event({{"choices", {{{"delta", {{"content", "[1,"}}}, {"message", {{"content", "2]"}}}}}}}), {1, 2}},
      {"content that is not a text is ignored", kSseHeaders,
       event({{"choices", {{{"delta", {{"content", {{"x", 1}}}}}}}}}) + event(plain), plain},
      {"sniffed behind blank lines, labelled JSON", kJsonHeaders, "\n\r\n  data: {\"id\":\"c-3\"}\n", {{"id", "c-3"}}},
      {"labelled in capitals", {{"content-type", "Text/Event-Stream; charset=utf-8"}}, "\n" + event(plain), plain},
      {"CRLF, other fields, last line without newline", kSseHeaders,
       "event: message\r\nid: 7\r\ndata:{\"id\":\"c-4\"}\r\n\r\ndata:   [DONE]  ", {{"id", "c-4"}}},
  };
  for (const auto& c : cases) {
    auto value = read(c.body, 200, c.headers);
    ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error();
    EXPECT_EQ(*value, c.expected) << c.name;
  }
}

TEST_F(ChatStreamReader, LinesThatSpanABufferRefill) {
  // This must equal the reader's buffer size. If it does not, the cases miss the edges and pass
  // without testing them.
  constexpr std::size_t kBuffer = 8 * 1024;  // the reader's buffer
  // A comment line that brings the next byte to offset `at` of the file.
  auto pad_to = [](std::size_t at, std::size_t used) { return ":" + std::string(at - used - 2, 'p') + "\n"; };
  // The pad_to line is at - used bytes long, so its caller needs at - used >= 2. The image holds 5
  // × 8192 + 123 = 41083 bytes, so its data line is refilled several times.
  const json big_image = {{"data", {{{"b64_json", std::string(5 * kBuffer + 123, 'A')}}}}};
  const std::string text = R"({"style":"日式侘寂","palette":["橡木","亚麻"]})";
  // "日" starts two bytes before the refill: its three bytes straddle it.
  const std::string split_char_head = event(delta(R"({"style":")"));
  const std::string split_char_line = "data: " + json_compact(delta(text.substr(10))) + "\n\n";
  // This is the offset of the split character's first byte within the second data line.
  const std::size_t before_char = split_char_line.find("\xe6\x97\xa5");
  struct Case {
    const char* name;
    std::string body;
    json expected;
  };
  // Here the data line is 18 bytes. In the first case the padding is kBuffer - 18 bytes, so the
  // line ends at byte kBuffer - 1 and its LF starts the next buffer. The CR case pads one byte
  // less, so the CR is at kBuffer - 1 and the LF at kBuffer. The character case puts the
  // character's first byte at kBuffer - 2, so its three bytes land at kBuffer - 2, kBuffer - 1 and
  // kBuffer.
  const Case cases[] = {
      {"an image event five buffers long", event({{"id", "c-1"}}) + event(big_image) + "data: [DONE]\n", big_image},
      {"a line ending at the last byte of a buffer",
       pad_to(kBuffer - std::string("data: {\"id\":\"c-2\"}").size(), 0) + "data: {\"id\":\"c-2\"}\n",
       {{"id", "c-2"}}},
      {"CR and LF on two sides of a refill", pad_to(kBuffer - 1 - std::string("data: {\"id\":\"c-3\"}").size(), 0) +
                                                 "data: {\"id\":\"c-3\"}\r\n",
       {{"id", "c-3"}}},
      {"a character split by a refill",
       pad_to(kBuffer - before_char - 2 - split_char_head.size(), 0) + split_char_head + split_char_line,
       json::parse(R"({"style":"日式侘寂","palette":["橡木","亚麻"]})")},
  };
  for (const auto& c : cases) {
    auto value = read(c.body, 200, kSseHeaders);
    ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error();
    EXPECT_EQ(*value, c.expected) << c.name;
  }
}

TEST_F(ChatStreamReader, EventStreamFailures) {
  const std::string broken = R"({"choices":[)";
  // 600 levels is past the 512-level limit.
  const std::string too_deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  // The same message gets a different code depending on status. A broken data line fails the whole
  // read even when valid events follow it. A byte that is not UTF-8 fails the read even inside a
  // comment line. The parse errors come from json_parse, so these cases follow that parser's own
  // wording.
  const Case cases[] = {
      {"only comments and [DONE]", 200, ": ping\n\nevent: done\ndata: [DONE]\n",
       stream_failure("RESULT_RECEIVE_FAILED", "200 OK", kSseHeaders, "SSE响应中没有有效data事件")},
      {"nothing at all, failing status", 503, "",
       stream_failure("GENERATION_FATAL", "503 Service Unavailable", kSseHeaders, "SSE响应中没有有效data事件")},
      {"broken payload stops the stream", 200, event(delta("a")) + "data: " + broken + "\n" + event(delta("b")),
       stream_failure("RESULT_RECEIVE_FAILED", "200 OK", kSseHeaders,
                      "SSE数据不是有效JSON: " + json_parse(broken).error())},
      {"broken payload, 502", 502, "data: " + broken + "\n",
       stream_failure("GENERATION_FATAL", "502 Bad Gateway", kSseHeaders,
                      "SSE数据不是有效JSON: " + json_parse(broken).error())},
      {"hostile nesting", 200, "data: " + too_deep + "\n",
       stream_failure("RESULT_RECEIVE_FAILED", "200 OK", kSseHeaders,
                      "SSE数据不是有效JSON: JSON nesting is deeper than 512 levels")},
      {"a line that is not UTF-8", 200, event(delta("a")) + ": \xff\xfe\n" + event(delta("b")),
       stream_failure("RESULT_RECEIVE_FAILED", "200 OK", kSseHeaders,
                      "读取SSE响应失败: stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    auto value = read(c.body, c.status, kSseHeaders);
    ASSERT_FALSE(value.has_value()) << c.name;
    EXPECT_EQ(value.error(), c.expected) << c.name;
  }
}

TEST_F(ChatStreamReader, Documents) {
  // Exactly 512 levels is accepted. The failure tests show that 513 is not.
  const std::string nested_512 = std::string(512, '[') + std::string(512, ']');
  struct Case {
    std::string body;
    json expected;
  };
  const Case cases[] = {
      {R"({"data":[{"url":"https://x/1.png"}]})", {{"data", {{{"url", "https://x/1.png"}}}}}},
      {"\n  {\"a\":\"\xe4\xb8\xad\"} \r\n\t\n", {{"a", "中"}}},
      {"42", 42},
      {nested_512, json::parse(nested_512)},
      // A large string inside, read across many buffers.
      {"{\"b64_json\":\"" + std::string(100'000, 'Q') + "\"}", {{"b64_json", std::string(100'000, 'Q')}}},
  };
  for (const auto& c : cases) {
    auto value = read(c.body, 200, kJsonHeaders);
    ASSERT_TRUE(value.has_value()) << c.body.substr(0, 40) << ": " << value.error();
    EXPECT_EQ(*value, c.expected);
  }
}

// In the expected previews, only the first 4096 bytes are read. The marker appears only once a
// preview passes 3000 characters. The 5000-byte HTML is cut to 3000 plus the marker, while the
// 1366 characters decoded from 4096 bytes stay whole.
TEST_F(ChatStreamReader, DocumentFailuresQuoteAPreview) {
  const std::string marker = "\n...[响应内容已截断]";
  std::string html = "<!DOCTYPE html><html><body>";
  while (html.size() < 5000) html += "<p>Bad gateway</p>";
  std::string han;
  // 4000 characters of 3 bytes each makes 12000 bytes. 4096 is 1365 × 3 + 1, so the read ends one
  // byte into the 1366th character.
  for (int i = 0; i < 4000; ++i) han += "中";
  std::string han_preview;
  for (int i = 0; i < 1365; ++i) han_preview += "中";
  han_preview += "\xef\xbf\xbd";  // the 4096th byte cuts a character
  // The preview is 3000 brackets and the error is the nesting one, so the depth limit fails the
  // parse before the body ends.
  const std::string deep(100'000, '[');
  struct Case {
    const char* name;
    std::uint16_t status;
    json headers;
    std::string body;
    std::string preview;
    std::string parse_error;
  };
  const Case cases[] = {
      {"two documents", 200, kJsonHeaders, R"({"a":1}{"b":2})", R"({"a":1}{"b":2})",
       json_parse(R"({"a":1}{"b":2})").error()},
      {"HTML error page", 502, {{"content-type", "text/html"}}, html, html.substr(0, 3000) + marker,
       json_parse(html).error()},
      {"empty", 204, json::object(), "", "", json_parse("").error()},
      {"preview read is 4096 bytes", 200, kJsonHeaders, han, han_preview, json_parse(han).error()},
      {"hostile nesting", 500, kJsonHeaders, deep, std::string(3000, '[') + marker,
       "JSON nesting is deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto value = read(c.body, c.status, c.headers);
    ASSERT_FALSE(value.has_value()) << c.name;
    // Every 2xx status counts as a failure to receive the result, including 204 with an empty
    // body.
    const std::string code = c.status >= 200 && c.status <= 299 ? "RESULT_RECEIVE_FAILED" : "GENERATION_FATAL";
    // This covers only the statuses used above. Any other status would fall to the last branch.
    const std::string status_text = c.status == 200   ? "200 OK"
                                    : c.status == 204 ? "204 No Content"
                                    : c.status == 500 ? "500 Internal Server Error"
                                                      : "502 Bad Gateway";
    EXPECT_EQ(value.error(), code + ":NewAPI 响应不是可解析 JSON：endpoint=/v1/chat/completions status=" + status_text +
                                 " headers=" + c.headers.dump() + " body_preview=" + c.preview +
                                 " parse_error=" + c.parse_error)
        << c.name;
  }
}

TEST_F(ChatStreamReader, MissingFile) {
  auto value = read_chat_event_stream(kEndpoint, 200, kJsonHeaders, root_.root() / "gone.tmp");
  // Failing to open the file gives a bare error, with no code prefix, endpoint or headers.
  EXPECT_EQ(value.error(), "打开图片响应临时文件失败: No such file or directory");
}

TEST(JsonHasImagePayload, Table) {
  struct Case {
    json value;
    bool expected;
  };
  const Case cases[] = {
      {{{"images", json::array()}}, true},
      {{{"inline_data", nullptr}}, true},
      {{{"a", {{"b", {{{"imageUrl", 1}}}}}}}, true},
      {"https://cdn.example/x.png", true},
      {"http://cdn.example/x.png", true},
      {"see data:image/png;base64,AAAA here", true},
      {{1, "x", {"deep", {"https://y"}}}, true},
      {"HTTPS://cdn.example/x.png", false},
      {"ftp://cdn.example/x.png", false},
      {" https://leading-space", false},
      {{{"Images", 1}, {"image", 2}, {"url", "/relative.png"}}, false},
      {json::array(), false},
      {nullptr, false},
      {3.5, false},
      {true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_has_image_payload(c.value), c.expected) << c.value.dump();

  // Deep nesting is walked without recursion.
  json deep = "https://x";
  // This wraps the URL in 100000 arrays. Each step moves the tree instead of copying it, so
  // building stays linear.
  for (int i = 0; i < 100'000; ++i) {
    json wrapper = json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  EXPECT_TRUE(json_has_image_payload(deep));
}

}  // namespace
}  // namespace calvisk
