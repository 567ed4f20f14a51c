// The event-stream reader at its edges: lines longer than its read buffer or split exactly at a refill,
// the last line without its newline, labels in capitals, statuses at the borders of their class, the
// nesting limit, and a read that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "gateway/chat_stream_reader.hpp"
#include "platform/fake/temp_home.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

constexpr std::string_view kEndpoint = "/v1/chat/completions";
constexpr std::size_t kBuffer = 8 * 1024;  // the reader's buffer; lines are placed against its edges
const json kSse = {{"content-type", "text/event-stream"}};

class ChatStreamEdges : public ::testing::Test {
 protected:
  std::expected<json, std::string> read(std::string_view body, const json& headers = kSse,
                                        std::uint16_t status = 200) {
    const auto path = root_.root() / ("body-" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << body;
    return read_chat_event_stream(kEndpoint, status, headers, path);
  }

  TempHome root_;
  int files_ = 0;
};

std::string event(const json& value) { return "data: " + json_compact(value) + "\n\n"; }

// Pads with comment lines so that the next byte written lands at `offset` of the file.
std::string pad_to(std::string body, std::size_t offset) {
  while (body.size() + 3 <= offset) {
    const std::size_t room = offset - body.size();
    const std::size_t line = std::min<std::size_t>(room, 200);
    body += ":" + std::string(line - 2, ' ') + "\n";
  }
  return body;
}

TEST_F(ChatStreamEdges, LinesAcrossBufferRefillsArriveWhole) {
  const json big_image = {{"data", {{{"b64_json", std::string(100'000, 'Q')}}}}};
  const json text_event = {{"id", "客厅-卧室"}};
  struct Case {
    const char* name;
    std::string body;
    json expected;
  };
  // "data: {...}" whose CR sits at the last byte of the first buffer and its LF at the first of the next.
  std::string cr_at_edge = pad_to("", kBuffer - 20);
  {
    std::string line = "data: {\"id\":\"";
    line += std::string(kBuffer - 1 - cr_at_edge.size() - line.size() - 2, 'x') + "\"}";
    cr_at_edge += line + "\r\n";
  }
  const std::string cr_id = json::parse(cr_at_edge.substr(cr_at_edge.rfind("data: ") + 6,
                                                          cr_at_edge.size() - cr_at_edge.rfind("data: ") - 8))["id"];
  // A three-byte character cut by the refill.
  std::string split_char = pad_to("", kBuffer - 40);
  {
    std::string line = "data: {\"id\":\"";
    line += std::string(kBuffer - 1 - split_char.size() - line.size(), 'y');
    split_char += line + "中\"}\n";
  }
  const std::string split_id = std::string(kBuffer - 1 - pad_to("", kBuffer - 40).size() - 13, 'y') + "中";
  const Case cases[] = {
      {"an image event of 100 kB", event({{"id", 1}}) + event(big_image) + "data: [DONE]\n\n", big_image},
      {"CR and LF on two sides of a refill", cr_at_edge + "\n", json{{"id", cr_id}}},
      {"a character on two sides of a refill", split_char + "\n", json{{"id", split_id}}},
      {"the last event without a newline", event(text_event) + "data: " + json_compact(json{{"id", "last"}}),
       json{{"id", "last"}}},
  };
  for (const auto& c : cases) {
    auto value = read(c.body);
    ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error().substr(0, 300);
    EXPECT_EQ(*value, c.expected) << c.name;
  }
}

TEST_F(ChatStreamEdges, AStreamLabelledInCapitalsIsReadAsOneEvenWhenItDoesNotStartWithData) {
  const std::string body = "event: message\nid: 1\ndata: {\"id\":\"c-9\"}\n\n";
  auto value = read(body, {{"content-type", "TEXT/EVENT-STREAM; charset=UTF-8"}});
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, (json{{"id", "c-9"}}));
}

TEST_F(ChatStreamEdges, FailuresAreClassedByStatusAtTheBorders) {
  struct Case {
    std::uint16_t status;
    std::string code;
  };
  for (const Case& c : {Case{199, "GENERATION_FATAL"}, Case{200, "RESULT_RECEIVE_FAILED"},
                        Case{299, "RESULT_RECEIVE_FAILED"}, Case{300, "GENERATION_FATAL"}}) {
    auto stream = read(": nothing\n", kSse, c.status);
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().starts_with(c.code + ":")) << c.status << " " << stream.error();
    auto document = read("not json", {{"content-type", "application/json"}}, c.status);
    ASSERT_FALSE(document.has_value());
    EXPECT_TRUE(document.error().starts_with(c.code + ":")) << c.status << " " << document.error();
  }
}

TEST_F(ChatStreamEdges, DocumentsNestUpToTheLimitAndNoFurther) {
  const json labelled = {{"content-type", "application/json"}};
  auto at_limit = read(std::string(512, '[') + std::string(512, ']'), labelled);
  EXPECT_TRUE(at_limit.has_value());
  auto beyond = read(std::string(513, '[') + std::string(513, ']'), labelled);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_NE(beyond.error().find("JSON nesting is deeper than 512 levels"), std::string::npos) << beyond.error();
}

TEST_F(ChatStreamEdges, AFailingReadIsReportedAsSuch) {
  // A folder opens for reading, but every read of it fails (EISDIR).
  const auto folder = root_.root() / "a-folder";
  std::filesystem::create_directory(folder);
  auto value = read_chat_event_stream(kEndpoint, 200, kSse, folder);
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().find("error=读取SSE响应失败: Is a directory"), std::string::npos) << value.error();
}

}  // namespace
}  // namespace calvisk
