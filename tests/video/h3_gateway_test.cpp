// The H3 relay base and the readers of the gateway's replies.
#include <gtest/gtest.h>

#include "failure_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include "video/h3_gateway.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

TEST(H3Gateway, RelayBase) {
  struct Case {
    std::string base;
    std::string expected;  // the base's href, or the refusal
  };
  const std::vector<Case> cases{
      {"https://acct.example/gateway/newapi", "https://acct.example/gateway/newapi/"},
      {" https://acct.example/gateway/newapi///?x=1#top ", "https://acct.example/gateway/newapi/"},
      {"https://acct.example/edge/gateway/newapi/", "https://acct.example/edge/gateway/newapi/"},
      {"http://127.0.0.1:8080/gateway/newapi", "http://127.0.0.1:8080/gateway/newapi/"},
      {"http://localhost/gateway/newapi", "http://localhost/gateway/newapi/"},
      {"http://[::1]:9/gateway/newapi", "http://[::1]:9/gateway/newapi/"},
      {"https://acct.example/gateway/newapi/v1", std::string(kH3GatewayNoRelay)},
      {"https://acct.example/gateway/NewAPI", std::string(kH3GatewayNoRelay)},
      {"https://acct.example/", std::string(kH3GatewayNoRelay)},
      {"https://user:pw@acct.example/gateway/newapi", std::string(kH3GatewayCredentialsEmbedded)},
      {"http://user@10.0.0.1/gateway/newapi", std::string(kH3GatewayCredentialsEmbedded)},
      {"http://acct.example/gateway/newapi", std::string(kH3GatewayNeedsHttps)},
      {"ftp://acct.example/gateway/newapi", std::string(kH3GatewayNeedsHttps)},
      {"gateway/newapi", std::string(kH3GatewayUrlInvalidPrefix) + "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto base = validate_h3_gateway_url(c.base);
    // The ternary lets an accepted base and a refusal be compared against the same expected
    // string, and streaming the input names the failing row.
    EXPECT_EQ(base ? base->href() : base.error(), c.expected) << c.base;
  }
}

// The rows expect task_id ahead of id at the same level, and a non-string task_id skipped so that
// data.id is used. An id made only of blanks is rejected, but other ids come back untrimmed.
// Nested task and data.task objects are searched, a non-object data is passed over for request_id,
// and nothing is found in an empty object or an array.
TEST(H3Gateway, TaskIdPaths) {
  struct Case {
    json reply;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases{
      {{{"task_id", "t-1"}, {"id", "other"}}, "t-1"},
      {{{"task_id", 42}, {"data", {{"id", "d-1"}}}}, "d-1"},
      {{{"id", "   "}}, std::nullopt},
      {{{"data", {{"task", {{"task_id", "deep"}}}}}}, "deep"},
      {{{"task", {{"id", " spaced "}}}}, " spaced "},
      {{{"data", "not an object"}, {"request_id", "r-1"}}, "r-1"},
      {json::object(), std::nullopt},
      {json::array({"t-1"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_h3_task_id(c.reply), c.id) << c.reply.dump();
}

// The rows expect error.message and data.message ahead of a top-level message, and a string error
// taken as is ahead of detail. An error object without a message falls through to msg. The
// fallback given as the second argument is returned for a blank message or an empty reply.
TEST(H3Gateway, ErrorMessagePaths) {
  struct Case {
    json reply;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{"error", {{"message", "quota"}}}, {"message", "later"}}, "quota"},
      {{{"data", {{"message", "inner"}}}, {"message", "outer"}}, "inner"},
      {{{"error", "plain"}, {"detail", "d"}}, "plain"},
      {{{"error", {{"code", 1}}}, {"msg", "m"}}, "m"},
      {{{"message", " "}}, "默认"},
      {json::object(), "默认"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_h3_error_message(c.reply, "默认"), c.text) << c.reply.dump();
}

// The rows expect status words matched without regard to case, state read when status is absent or
// blank, and nested task and data.task searched. A missing status reads as queued, and a word with
// a leading blank is unknown and also reads as queued. Any error text turns queued into failed, so
// an unknown word with msg fails and a bare data.error fails. A running task keeps running and
// only carries the message.
TEST(H3Gateway, StatusTable) {
  struct Case {
    json reply;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"status", "SUCCESS"}}, "succeeded", ""},
      {{{"status", "done"}}, "succeeded", ""},
      {{{"status", "Completed"}}, "succeeded", ""},
      {{{"state", "timeout"}}, "failed", ""},
      {{{"status", "expired"}}, "failed", ""},
      {{{"task", {{"status", "canceled"}}}}, "cancelled", ""},
      {{{"data", {{"task", {{"status", "Processing"}}}}}}, "running", ""},
      {{{"data", {{"state", "in-progress"}}}}, "running", ""},
      {{{"status", "submitted"}}, "running", ""},
      {json::object(), "queued", ""},
      {{{"status", "queued"}, {"error", {{"message", "quota exceeded"}}}}, "failed", "quota exceeded"},
      {{{"status", "brewing"}, {"msg", "odd"}}, "failed", "odd"},
      {{{"status", "running"}, {"error", "still here"}}, "running", "still here"},
      {{{"status", " done"}}, "queued", ""},
      {{{"status", "  "}, {"state", "failed"}}, "failed", ""},
      {{{"task", {{"error", {{"message", "bad frame"}}}, {"status", "failed"}}}}, "failed", "bad frame"},
      {{{"data", {{"error", "late"}}}}, "failed", "late"},
  };
  for (const auto& c : cases) {
    const VideoTaskState state = normalize_task_status(c.reply);
    EXPECT_EQ(video_task_status_word(state.status), c.status) << c.reply.dump();
    // An empty expected message means the state carries no error text.
    EXPECT_EQ(state.message, c.error) << c.reply.dump();
  }
}

// The rows expect task.content searched first, with an empty url there skipped for video_url, and
// task.content preferred over a top-level url. data.content is also searched. A found address is
// returned untrimmed, and a non-string url is ignored.
TEST(H3Gateway, VideoUrlPaths) {
  struct Case {
    json reply;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases{
      {{{"task", {{"content", {{"url", ""}, {"video_url", "https://v/2.mp4"}}}}}}, "https://v/2.mp4"},
      {{{"task", {{"content", {{"url", "https://v/1.mp4"}}}}}, {"url", "https://v/9.mp4"}}, "https://v/1.mp4"},
      {{{"data", {{"content", {{"video_url", "https://v/3.mp4"}}}}}}, "https://v/3.mp4"},
      {{{"video_url", " https://v/4.mp4 "}}, " https://v/4.mp4 "},
      {{{"url", 5}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_h3_video_url(c.reply), c.url) << c.reply.dump();
}

}  // namespace
}  // namespace calvisk
