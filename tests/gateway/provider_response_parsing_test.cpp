/*
 * Checks the readers that pull task ids, video URLs, task statuses, failure messages and image
 * references out of provider replies, plus the sniffing of image types from magic bytes. Each
 * reader tries a fixed list of member paths and takes the first usable string. `set_at` and
 * `expect_path_order` test such a list from its declaration: each path must be found when it is
 * alone, and of two neighbouring paths the earlier must win. Other tables pin down how the two
 * status readers differ. The text collector appends data URIs or addresses to caller-owned lists.
 */
#include "gateway/provider_response_parsing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateway/image_mime_sniffing.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Brackets make leading and trailing spaces visible and tell an empty string apart from an absent
// value.
std::string value_or_none(const std::optional<std::string>& value) { return value ? "[" + *value + "]" : "none"; }

// A non-string `id` is skipped. Blank strings such as `" "` and `""` are skipped too, but a value
// that is found is returned untrimmed. `data` is only searched when it is an object, and a reply
// that is an array or a string yields nothing.
TEST(ExtractTaskId, FirstNonBlankStringUntrimmed) {
  const struct {
    json reply;
    std::string expected;
  } cases[] = {
      {{{"id", 42}, {"task_id", "t-1"}}, "[t-1]"},
      {{{"request_id", " "}, {"data", {{"id", " r 1 "}}}}, "[ r 1 ]"},
      {{{"data", {{"task_id", "d"}}}, {"id", ""}}, "[d]"},
      {{{"data", json::array({{{"id", "x"}}})}}, "none"},
      {json::array({{{"id", "x"}}}), "none"},
      {"id", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_or_none(extract_task_id(c.reply)), c.expected) << c.reply.dump();
}

TEST(VideoUrls, PathOrderAndMisses) {
  const json blank_then_top = {{"data", {{"video_url", "  "}}}, {"url", "https://top"}};
  // The top-level `url` comes before every `data` path in both lists, so it is returned.
  EXPECT_EQ(value_or_none(extract_grok_video_url(blank_then_top)), "[https://top]");
  EXPECT_EQ(value_or_none(find_newdance_video_url(blank_then_top)), "[https://top]");

  // `output/url` is in neither path list.
  const json only_output_url = {{"output", {{"url", "https://o"}}}};
  EXPECT_EQ(value_or_none(extract_grok_video_url(only_output_url)), "none");
  EXPECT_EQ(value_or_none(find_newdance_video_url(only_output_url)), "none");

  const json spaced = {{"url", " https://v "}};
  // The URL is returned as stored, spaces included.
  EXPECT_EQ(value_or_none(extract_grok_video_url(spaced)), "[ https://v ]");

  const json grok_order = {{"output", {{"video_url", "8"}}}, {"data", {{"video", {{"url", "4"}}}}}, {"video_url", "2"}};
  EXPECT_EQ(value_or_none(extract_grok_video_url(grok_order)), "[2]");
  // A non-string at `video/url` is skipped, and the search goes on to `output/video_url`.
  EXPECT_EQ(value_or_none(extract_grok_video_url({{"video", {{"url", 5}}}, {"output", {{"video_url", "8"}}}})), "[8]");
  // Grok does not look under "metadata" or "content".
  EXPECT_EQ(value_or_none(extract_grok_video_url({{"metadata", {{"url", "m"}}}})), "none");

  const struct {
    json reply;
    std::string expected;
  } newdance[] = {
      {{{"url", "6"}, {"metadata", {{"url", "1"}}}}, "[1]"},
      {{{"url", "6"}, {"content", {{"url", "3"}, {"video_url", "2"}}}}, "[2]"},
      {{{"data", {{"url", "12"}}}, {"video", {{"url", "4"}}}}, "[4]"},
      {{{"data", {{"metadata", {{"url", "7"}}}}}, {"output", {{"metadata", {{"url", "13"}}}}}}, "[7]"},
      {{{"output", {{"content", {{"url", "15"}}}}}}, "[15]"},
      {{{"output", {{"video_url", "17"}}}}, "[17]"},
  };
  for (const auto& c : newdance)
    EXPECT_EQ(value_or_none(find_newdance_video_url(c.reply)), c.expected) << c.reply.dump();
}

// Sets a string at a slash-separated member path; false when the path runs through a non-object.
bool set_at(json& root, const std::string& path, const std::string& value) {
  // Walks the path one name at a time. An existing leaf is never overwritten, so a second write to
  // the same path fails.
  json* node = &root;
  std::size_t start = 0;
  while (true) {
    // This fails when an earlier step landed on a string, for example writing `error/message`
    // after `error` was set to a string.
    if (!node->is_object()) return false;
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      if (node->contains(name)) return false;
      (*node)[name] = value;
      return true;
    }
    // Missing intermediate objects are created and existing ones reused, so two paths with a
    // shared prefix can live in one reply.
    if (!node->contains(name)) (*node)[name] = json::object();
    node = &(*node)[name];
    start = slash + 1;
  }
}

// Every path on its own is found, and of two neighbours the earlier one wins.
void expect_path_order(const std::vector<std::string>& paths, const std::function<std::string(const json&)>& read) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    json alone = json::object();
    // The value is the path with a leading space. This shows which path was read and that the
    // reader does not trim.
    ASSERT_TRUE(set_at(alone, paths[i], " " + paths[i]));
    EXPECT_EQ(read(alone), " " + paths[i]) << paths[i];
    if (i + 1 == paths.size()) continue;
    json pair = json::object();
    // The later path is written first, into an empty object, so this write cannot fail.
    set_at(pair, paths[i + 1], "later");
    // When the later path is a string that the earlier path must pass through, the pair cannot be
    // built and is skipped.
    if (!set_at(pair, paths[i], "earlier")) continue;  // one path runs through the other
    EXPECT_EQ(read(pair), "earlier") << paths[i] << " before " << paths[i + 1];
  }
}

TEST(PathLists, EveryPathInItsPlace) {
  // Adapts a reader that returns an optional string into one that returns text, with "none"
  // standing for absent.
  const auto optional_text = [](auto reader) {
    return [reader](const json& reply) { return reader(reply).value_or("none"); };
  };
  expect_path_order({"request_id", "id", "task_id", "data/request_id", "data/id", "data/task_id"},
                    optional_text(extract_task_id));
  expect_path_order({"video/url", "video_url", "url", "data/video/url", "data/video_url", "data/url",
                     "output/video/url", "output/video_url"},
                    optional_text(extract_grok_video_url));
  expect_path_order(
      {"metadata/url", "content/video_url", "content/url", "video/url", "video_url", "url", "data/metadata/url",
       "data/content/video_url", "data/content/url", "data/video/url", "data/video_url", "data/url",
       "output/metadata/url", "output/content/video_url", "output/content/url", "output/video/url", "output/video_url"},
      optional_text(find_newdance_video_url));
  // These are the message paths of `extract_grok_task_status`. Unlike the
  // `normalize_newdance_task_status` list below, it has no `error/code` and no `metadata`,
  // `task/message`, `fail_reason` or `output` paths.
  expect_path_order({"error/message", "error", "message", "msg", "code", "data/error/message", "data/error",
                     "data/message", "data/msg", "task/error", "data/task/error", "result/error", "data/result/error"},
                    [](const json& reply) { return extract_grok_task_status(reply).message; });
  expect_path_order({"error/message",
                     "error/code",
                     "error",
                     "message",
                     "msg",
                     "code",
                     "data/error/message",
                     "data/error/code",
                     "data/error",
                     "data/message",
                     "data/msg",
                     "data/code",
                     "metadata/error/message",
                     "metadata/error",
                     "metadata/message",
                     "metadata/fail_reason",
                     "metadata/reason",
                     "task/error/message",
                     "task/error",
                     "task/message",
                     "task/fail_reason",
                     "data/task/error/message",
                     "data/task/error",
                     "data/task/message",
                     "data/task/fail_reason",
                     "result/error/message",
                     "result/error",
                     "result/message",
                     "result/fail_reason",
                     "data/result/error/message",
                     "data/result/error",
                     "data/result/message",
                     "data/result/fail_reason",
                     "output/error/message",
                     "output/error",
                     "output/message",
                     "output/fail_reason",
                     "data/output/error/message",
                     "data/output/error",
                     "data/output/message",
                     "data/output/fail_reason"},
                    [](const json& reply) { return normalize_newdance_task_status(reply).message; });

  // Status paths: a word at each path alone is read, and the earlier of two neighbours decides.
  const auto grok_status = [](const json& reply) {
    // Turns the status enum into its word so results compare as strings.
    return std::string(video_task_status_word(extract_grok_task_status(reply).status));
  };
  const auto newdance_status = [](const json& reply) {
    return std::string(video_task_status_word(normalize_newdance_task_status(reply).status));
  };
  const std::vector<std::string> grok_paths = {
      "status",        "data/status",        "state",         "data/state",        "task/status", "data/task/status",
      "result/status", "data/result/status", "output/status", "data/output/status"};
  const std::vector<std::string> newdance_paths = {"status",
                                                   "state",
                                                   "task_status",
                                                   "taskStatus",
                                                   "data/status",
                                                   "data/state",
                                                   "data/task_status",
                                                   "data/taskStatus",
                                                   "metadata/status",
                                                   "metadata/state",
                                                   "task/status",
                                                   "task/state",
                                                   "data/task/status",
                                                   "data/task/state",
                                                   "result/status",
                                                   "result/state",
                                                   "data/result/status",
                                                   "data/result/state",
                                                   "output/status",
                                                   "output/state",
                                                   "data/output/status",
                                                   "data/output/state"};
  // The same path test for status: each path alone set to "failed" must read as failed. In a pair,
  // the later path holds "failed" and the earlier holds "done"; since "done" reads as succeeded, a
  // result of succeeded proves the earlier path decided. No status path runs through another, so
  // `set_at` results are not checked.
  for (const auto& [paths, read] :
       {std::pair{grok_paths, std::function<std::string(const json&)>(grok_status)},
        std::pair{newdance_paths, std::function<std::string(const json&)>(newdance_status)}}) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      json alone = json::object();
      set_at(alone, paths[i], "failed");
      EXPECT_EQ(read(alone), "failed") << paths[i];
      if (i + 1 == paths.size()) continue;
      json pair = json::object();
      set_at(pair, paths[i + 1], "failed");
      set_at(pair, paths[i], "done");
      EXPECT_EQ(read(pair), "succeeded") << paths[i] << " before " << paths[i + 1];
    }
  }
}

// One reply with the word expected from each reader: `grok` for `extract_grok_task_status` and
// `newdance` for `normalize_newdance_task_status`.
struct StatusCase {
  json reply;
  std::string grok;
  std::string newdance;
};

TEST(TaskStatus, GrokAndNewdanceReadings) {
  // Both readers fold letter case, but only `normalize_newdance_task_status` trims and knows
  // `successed`, `generation_failed`, `aborted` and the words it maps to running. Words
  // `extract_grok_task_status` does not know, and missing statuses, fall back to queued. A
  // non-string status is skipped for the next path. `task_status` and `metadata` are read only by
  // `normalize_newdance_task_status`.
  const StatusCase cases[] = {
      {{{"status", "SUCCEEDED"}}, "succeeded", "succeeded"},
      {{{"status", " succeeded "}}, "queued", "succeeded"},
      {{{"status", "queued"}}, "queued", "running"},
      {{{"status", "created"}}, "queued", "running"},
      {{{"status", "waiting"}}, "queued", "running"},
      {{{"status", "successed"}}, "queued", "succeeded"},
      {{{"status", "generation_failed"}}, "queued", "failed"},
      {{{"status", "Aborted"}}, "queued", "failed"},
      {{{"status", "canceled"}}, "cancelled", "cancelled"},
      {{{"status", "In_Progress"}}, "running", "running"},
      {{{"status", "in-progress"}}, "running", "running"},
      {{{"status", "ERRORED"}}, "failed", "failed"},
      {{{"status", "done"}}, "succeeded", "succeeded"},
      {{{"status", "mystery"}}, "queued", "queued"},
      {json::object(), "queued", "queued"},
      {{{"status", 3}, {"data", {{"status", "failed"}}}}, "failed", "failed"},
      // Path orders differ: Grok tries data/status before state, newdance tries state first.
      {{{"state", "running"}, {"data", {{"status", "failed"}}}}, "failed", "running"},
      {{{"task_status", "done"}}, "queued", "succeeded"},
      {{{"metadata", {{"state", "done"}}}}, "queued", "succeeded"},
      {{{"output", {{"status", "done"}}}}, "succeeded", "succeeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_task_status_word(extract_grok_task_status(c.reply).status), c.grok) << c.reply.dump();
    EXPECT_EQ(video_task_status_word(normalize_newdance_task_status(c.reply).status), c.newdance) << c.reply.dump();
  }
}

TEST(TaskStatus, Messages) {
  // The message comes from `data/error/message` and is returned as written.
  const json failed = {{"data", {{"status", "generation_failed"}, {"error", {{"message", "内容违规"}}}}}};
  const VideoTaskState newdance = normalize_newdance_task_status(failed);
  EXPECT_EQ(newdance.status, VideoTaskStatus::Failed);
  EXPECT_EQ(newdance.message, "内容违规");

  // With no message anywhere, both readers give an empty string rather than a placeholder.
  EXPECT_EQ(extract_grok_task_status(json::object()).message, "");
  EXPECT_EQ(normalize_newdance_task_status(json::object()).message, "");

  const struct {
    json reply;
    std::string grok;
    std::string newdance;
  } cases[] = {
      {{{"error", {{"message", " m "}}}, {"msg", "x"}}, " m ", " m "},
      {{{"error", {{"code", "E1"}}}, {"message", "later"}}, "later", "E1"},
      {{{"code", 500}, {"msg", "busy"}}, "busy", "busy"},
      {{{"metadata", {{"fail_reason", "nsfw"}}}}, "", "nsfw"},
      {{{"task", {{"error", "t"}}}, {"data", {{"task", {{"error", "dt"}}}}}}, "t", "t"},
      {{{"result", {{"message", "r"}}}}, "", "r"},
      {{{"data", {{"result", {{"error", "dre"}}}}}}, "dre", "dre"},
      {{{"output", {{"error", {{"message", "o"}}}}}}, "", "o"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_grok_task_status(c.reply).message, c.grok) << c.reply.dump();
    EXPECT_EQ(normalize_newdance_task_status(c.reply).message, c.newdance) << c.reply.dump();
  }
}

TEST(ExtractProviderError, PointerOrderAndStatusTexts) {
  // The first location present decides even when its value is a number, so the string under
  // `Error/Message` is never reached and the fallback message is used. Status 403 wraps the
  // message in a fixed permission text.
  const json number_first = {{"ResponseMetadata", {{"Error", {{"Message", 5}}}}}, {"Error", {{"Message", "text"}}}};
  EXPECT_EQ(extract_provider_error("ListAssets", 403, number_first),
            "AK/SK 已通过鉴权，但当前账号没有读取 yundance 云端素材的权限：未知供应商错误");

  // `Error/Message` is read before the lowercase `error/message`. Status 401 has its own text
  // around the message.
  const json second = {{"Error", {{"Message", "bad sig"}}}, {"error", {{"message", "other"}}}};
  EXPECT_EQ(extract_provider_error("ListAssets", 401, second),
            "yundance 云端素材鉴权失败：bad sig。请检查 Access Key ID 与 Secret Access Key");
  // Other statuses use a generic text that names the action and the HTTP code. A body that is not
  // an object gives the fallback message.
  EXPECT_EQ(extract_provider_error("GetAsset", 500, {{"error", {{"message", "down"}}}}),
            "yundance 云端素材接口 GetAsset 返回 HTTP 500：down");
  EXPECT_EQ(extract_provider_error("GetAsset", 404, "plain"),
            "yundance 云端素材接口 GetAsset 返回 HTTP 404：未知供应商错误");
}

// The two output lists filled by `collect_image_refs_from_text`.
struct Collected {
  std::vector<Base64ImageCandidate> candidates;
  std::vector<std::string> urls;
};

// Seeds the URL list with one entry, then removes it after the call, so a reader that replaced the
// list instead of appending to it would lose the seed and fail the comparison.
Collected collect(const std::string& text, std::optional<std::string> mime = std::nullopt,
                  std::string source = "b64_json") {
  Collected out;
  out.urls.push_back("earlier");  // the lists are appended to, never replaced
  collect_image_refs_from_text(text, mime, source, out.candidates, out.urls);
  out.urls.erase(out.urls.begin());
  return out;
}

TEST(CollectImageRefsFromText, AddressRules) {
  const struct {
    std::string text;
    std::vector<std::string> urls;
  } cases[] = {
      {"  https://a/x.png;. \n", {"https://a/x.png"}},
      {"https://a/x.png; ", {"https://a/x.png"}},
      {"https://a/x.png\thttps://b", {"https://a/x.png\thttps://b"}},
      {"See https://a/1.png, and (https://b/2.png).", {"https://a/1.png", "https://b/2.png"}},
      {"[\"https://a/1.png\"] ((http://b/2)]", {"http://b/2"}},
      {"links: ftp://x https ://y", {}},
      {"HTTPS://upper is not matched, https://lower is", {"https://lower"}},
  };
  for (const auto& c : cases) {
    const Collected got = collect(c.text);
    EXPECT_EQ(got.urls, c.urls) << c.text;
    // Plain addresses never produce base64 candidates.
    EXPECT_TRUE(got.candidates.empty()) << c.text;
  }
}

TEST(CollectImageRefsFromText, DataUrisWinOverAddresses) {
  const Collected got = collect(
      "![a](data:image/png;base64,AAAA) see https://x and <data:image/gif;base64,R0l>'data:image/jpeg;base64,/9j/\"",
      "image/webp", "content");
  EXPECT_TRUE(got.urls.empty());
  ASSERT_EQ(got.candidates.size(), 3u);
  EXPECT_EQ(got.candidates[0].data, "data:image/png;base64,AAAA");
  EXPECT_EQ(got.candidates[1].data, "data:image/gif;base64,R0l");
  EXPECT_EQ(got.candidates[2].data, "data:image/jpeg;base64,/9j/");
  // Data URIs found in text take the fixed source `text-data-url` and no MIME type, whatever MIME
  // type and source the caller passed.
  for (const auto& candidate : got.candidates) {
    EXPECT_EQ(candidate.source, "text-data-url");
    EXPECT_FALSE(candidate.mime.has_value());
  }
  // White space other than the ASCII space ends a data URI too.
  const Collected ideographic = collect("data:image/png;base64,AB\u3000CD");
  ASSERT_EQ(ideographic.candidates.size(), 1u);
  EXPECT_EQ(ideographic.candidates[0].data, "data:image/png;base64,AB");
}

TEST(CollectImageRefsFromText, LongBareTextIsOneCandidate) {
  const std::string eighty(80, 'A');
  // The 80 letters alone, with no MIME type, give no candidate.
  EXPECT_TRUE(collect(eighty).candidates.empty());
  // With a leading space and a MIME type, the text becomes one candidate kept verbatim, space
  // included, with the caller's MIME type and source.
  const Collected got = collect(" " + eighty, "image/png", "b64_json");
  ASSERT_EQ(got.candidates.size(), 1u);
  EXPECT_EQ(got.candidates[0].data, " " + eighty);
  EXPECT_EQ(got.candidates[0].mime, std::optional<std::string>("image/png"));
  EXPECT_EQ(got.candidates[0].source, "b64_json");
}

TEST(SniffImageMime, MagicBytes) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\x89PNG\r\n\x1A"s, "none"},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8"s, "none"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVE"s, "none"},
      {"RIFF\x10\0\0\0WEB"s, "none"},
      {"GIF89a", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"GIF88a", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    const auto mime = sniff_image_mime(c.bytes);
    EXPECT_EQ(mime ? std::string(*mime) : "none", c.expected) << c.bytes.size();
  }
  // The byte-span overload gives the same answer as the string one.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(sniff_image_mime(std::span<const std::uint8_t>(jpeg)), std::optional<std::string_view>("image/jpeg"));
}

}  // namespace
}  // namespace calvisk
