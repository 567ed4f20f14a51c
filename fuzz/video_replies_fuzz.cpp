// Video task replies, whatever their shape, read against plain statements of each rule: the newdance,
// Grok and H3 readers take the first non-blank text along their path lists (stepping only into objects)
// and map status words by their tables; the provider's error text follows its three pointers and its
// status templates; catalogue rows take each field from its keys in order; a task address keeps the
// task id inside one path segment below the base.
//
// Input: one byte of HTTP status, then the reply as JSON text (also taken whole as a task id).
#include <initializer_list>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "gateway/provider_reply_helpers.hpp"
#include "gateway/provider_response_parsing.hpp"
#include "net/url.hpp"
#include "video/cloud_catalog.hpp"
#include "video/h3_gateway.hpp"
#include "video/video_task_common.hpp"

using namespace calvisk;
using nlohmann::json;

namespace {

using Paths = std::initializer_list<const char*>;

// Walks a slash-separated path one key at a time, stepping only into objects. A missing key or a
// non-object on the way gives null, so "data/id" over {"data":[{"id":"x"}]} is null because the
// array is never entered. An empty path returns the root itself.
const json* at(const json& root, std::string_view path) {
  const json* node = &root;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view key = path.substr(0, slash);
    if (!node->is_object()) return nullptr;
    node = json_member(*node, key);
    if (node == nullptr) return nullptr;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return node;
}

// Tries the paths in list order. A hit must be a string whose Unicode-trimmed text is not empty.
// Numbers, nulls and blank strings are passed over for the next path. The returned value is the
// untrimmed original, so {"id":" a "} gives " a ".
std::optional<std::string> first_non_blank(const json& reply, Paths paths) {
  for (const char* path : paths) {
    const json* value = at(reply, path);
    if (value && value->is_string() && !trim_unicode_white_space(value->get_ref<const std::string&>()).empty()) {
      return value->get<std::string>();
    }
  }
  return std::nullopt;
}

// Lowers ASCII letters only. Every other byte, UTF-8 sequences included, is left untouched.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (const auto w : words) {
    if (w == word) return true;
  }
  return false;
}

enum class Reader { Grok, Newdance, H3 };

// The rows are tried top to bottom and the first match decides; a word no row accepts becomes
// "queued". For example, "successed" maps to "succeeded" only for Newdance, and "errored" maps to
// "failed" for Grok and Newdance but falls through to "queued" for H3.
std::string_view status_word(std::string_view word, Reader reader) {
  if (one_of(word, {"done", "success", "complete", "completed", "succeeded"})) return "succeeded";
  if (reader == Reader::Newdance && word == "successed") return "succeeded";
  if (one_of(word, {"fail", "error", "failed", "failure"})) return "failed";
  if (reader != Reader::H3 && word == "errored") return "failed";
  if (reader == Reader::Newdance && one_of(word, {"aborted", "rejected", "terminated", "generation_failed"})) return "failed";
  if (reader == Reader::H3 && one_of(word, {"expired", "timeout"})) return "failed";
  if (one_of(word, {"canceled", "cancelled"})) return "cancelled";
  if (one_of(word, {"running", "pending", "submitted", "processing", "in_progress", "in-progress"})) return "running";
  if (reader == Reader::Newdance && one_of(word, {"created", "waiting", "queued"})) return "running";
  return "queued";
}

// Both the mapped status word and the message must agree. A reader that gets the status right but
// picks its message from another path still fails here.
void check_state(const VideoTaskState& state, std::string_view status, const std::string& message, const char* what) {
  FUZZ_CHECK(video_task_status_word(state.status) == status, what);
  FUZZ_CHECK(state.message == message, what);
}

// The id, address and state readers are each compared with first_non_blank over a fixed path list.
// So both the order of the paths and the skipping of blank or non-string values are part of each
// rule.
void check_task_readers(const json& reply) {
  FUZZ_CHECK(extract_task_id(reply) ==
                 first_non_blank(reply, {"request_id", "id", "task_id", "data/request_id", "data/id", "data/task_id"}),
             "task id");
  FUZZ_CHECK(extract_grok_video_url(reply) == first_non_blank(reply, {"video/url", "video_url", "url", "data/video/url",
                                                                      "data/video_url", "data/url", "output/video/url",
                                                                      "output/video_url"}),
             "Grok video address");
  FUZZ_CHECK(find_newdance_video_url(reply) ==
                 first_non_blank(reply, {"metadata/url", "content/video_url", "content/url", "video/url", "video_url",
                                         "url", "data/metadata/url", "data/content/video_url", "data/content/url",
                                         "data/video/url", "data/video_url", "data/url", "output/metadata/url",
                                         "output/content/video_url", "output/content/url", "output/video/url",
                                         "output/video_url"}),
             "newdance video address");

  // With no usable status text the Grok rule assumes "queued". The text is lowered but not
  // trimmed, so " done" matches no table row and stays "queued".
  const std::string grok_raw = first_non_blank(reply, {"status", "data/status", "state", "data/state", "task/status",
                                                       "data/task/status", "result/status", "data/result/status",
                                                       "output/status", "data/output/status"})
                                   .value_or("queued");
  // "code" counts only when it holds a string; a numeric code is skipped like any other
  // non-string.
  const std::string grok_message =
      first_non_blank(reply, {"error/message", "error", "message", "msg", "code", "data/error/message", "data/error",
                              "data/message", "data/msg", "task/error", "data/task/error", "result/error",
                              "data/result/error"})
          .value_or("");
  check_state(extract_grok_task_status(reply), status_word(lower(grok_raw), Reader::Grok), grok_message, "Grok state");

  const std::string newdance_message =
      first_non_blank(
          reply,
          {"error/message", "error/code", "error", "message", "msg", "code", "data/error/message", "data/error/code",
           "data/error", "data/message", "data/msg", "data/code", "metadata/error/message", "metadata/error",
           "metadata/message", "metadata/fail_reason", "metadata/reason", "task/error/message", "task/error",
           "task/message", "task/fail_reason", "data/task/error/message", "data/task/error", "data/task/message",
           "data/task/fail_reason", "result/error/message", "result/error", "result/message", "result/fail_reason",
           "data/result/error/message", "data/result/error", "data/result/message", "data/result/fail_reason",
           "output/error/message", "output/error", "output/message", "output/fail_reason", "data/output/error/message",
           "data/output/error", "data/output/message", "data/output/fail_reason"})
          .value_or("");
  // An absent status becomes the empty word, which no table row matches, so the state is "queued".
  const std::string newdance_raw =
      first_non_blank(reply, {"status", "state", "task_status", "taskStatus", "data/status", "data/state",
                              "data/task_status", "data/taskStatus", "metadata/status", "metadata/state",
                              "task/status", "task/state", "data/task/status", "data/task/state", "result/status",
                              "result/state", "data/result/status", "data/result/state", "output/status",
                              "output/state", "data/output/status", "data/output/state"})
          .value_or("");
  // Newdance lowers and then trims, so " Done " reads as "done" and maps to "succeeded".
  check_state(normalize_newdance_task_status(reply),
              status_word(trim_unicode_white_space(lower(newdance_raw)), Reader::Newdance), newdance_message,
              "newdance state");

  // H3.
  FUZZ_CHECK(extract_h3_task_id(reply) ==
                 first_non_blank(reply, {"task_id", "taskId", "id", "request_id", "data/task_id", "data/taskId",
                                         "data/id", "data/request_id", "task/id", "task/task_id", "data/task/id",
                                         "data/task/task_id"}),
             "H3 task id");
  // The caller's fallback text is returned unchanged when no path holds non-blank text.
  FUZZ_CHECK(extract_h3_error_message(reply, "fallback") ==
                 first_non_blank(reply, {"error/message", "data/error/message", "data/message", "message", "error",
                                         "detail", "msg"})
                     .value_or("fallback"),
             "H3 error text");
  FUZZ_CHECK(find_h3_video_url(reply) ==
                 first_non_blank(reply, {"task/content/url", "task/content/video_url", "content/url",
                                         "content/video_url", "data/task/content/url", "data/task/content/video_url",
                                         "data/content/url", "data/content/video_url", "video_url", "url"}),
             "H3 video address");
  // The H3 status paths differ from the Grok list; for example, "state" at top level is read here
  // but "result/status" is not.
  const std::string h3_raw =
      first_non_blank(reply, {"status", "state", "task/status", "data/status", "data/state", "data/task/status"})
          .value_or("queued");
  // The task's own error paths come before the top-level ones, so a task error wins over a
  // reply-wide message.
  const std::string h3_error =
      first_non_blank(reply, {"task/error/message", "task/error", "data/task/error/message", "data/task/error",
                              "error/message", "error", "message", "msg", "data/error"})
          .value_or("");
  // "queued" is the table's last row too: with an error text beside it, the task has failed.
  std::string_view h3_status = status_word(lower(h3_raw), Reader::H3);
  if (h3_status == "queued" && !h3_error.empty()) h3_status = "failed";
  check_state(normalize_task_status(reply), h3_status, h3_error, "H3 state");
}

// Only the first pointer that exists decides. If its value is not a string, the unknown-error text
// stays and later pointers are not tried. For example,
// {"Error":{"Message":5},"error":{"message":"x"}} yields the unknown text, not "x".
void check_error_texts(const json& reply, std::uint16_t status) {
  std::string message(kUnknownProviderError);
  for (const char* pointer : {"/ResponseMetadata/Error/Message", "/Error/Message", "/error/message"}) {
    const json::json_pointer p(pointer);
    if (!reply.contains(p)) continue;
    if (reply.at(p).is_string()) message = reply.at(p).get<std::string>();
    break;
  }
  std::string expected;
  // A 401 wraps the message in a prefix and a suffix, a 403 adds only a prefix, and any other
  // status uses the generic line. For example, 404 with message "m" gives "...返回 HTTP 404：m".
  if (status == 401) {
    expected = std::string(kYundanceAssetAuthFailedPrefix) + message + std::string(kYundanceAssetAuthFailedSuffix);
  } else if (status == 403) {
    expected = std::string(kYundanceAssetForbiddenPrefix) + message;
  } else {
    expected = "yundance 云端素材接口 ListAssets 返回 HTTP " + std::to_string(status) + "：" + message;
  }
  FUZZ_CHECK(extract_provider_error("ListAssets", status, reply) == expected, "provider error text");

  // The first of message, error, detail, error/message that is a string; blank gives the fallback.
  std::optional<std::string> found;
  // Stops at the first string even when it is blank. So {"message":" ","error":"x"} gives
  // "fallback", not "x".
  for (const char* path : {"message", "error", "detail", "error/message"}) {
    const json* value = at(reply, path);
    if (value && value->is_string()) {
      found = value->get<std::string>();
      break;
    }
  }
  const std::string expected_message =
      found && !trim_unicode_white_space(*found).empty() ? *found : std::string("fallback");
  FUZZ_CHECK(extract_error_message(reply, "fallback") == expected_message, "error message");
}

// Reads top-level keys only, in the given order. The first string value wins and non-string values
// are skipped. A non-object element gives empty text for every field.
std::string field(const json& element, Paths keys) {
  if (!element.is_object()) return "";
  for (const char* key : keys) {
    const json* value = json_member(element, key);
    if (value && value->is_string()) return value->get<std::string>();
  }
  return "";
}

// A GroupType on the element replaces the given group type in the group row only. The asset row
// always uses the caller's group_type.
void check_rows(const json& element, std::string_view group_type) {
  std::string group_row_type = field(element, {"GroupType", "groupType"});
  if (group_row_type.empty()) group_row_type = group_type;
  // ordered_json keeps insertion order. Because the check compares the dump text as well as the
  // value, the row's key order is part of the rule.
  nlohmann::ordered_json group;
  group["id"] = field(element, {"Id", "id"});
  group["name"] = field(element, {"Name", "name", "Title", "title"});
  group["description"] = field(element, {"Description", "description"});
  group["groupType"] = group_row_type;
  group["projectName"] = field(element, {"ProjectName", "projectName"});
  FUZZ_CHECK(cloud_group_row(element, group_type) == group && cloud_group_row(element, group_type).dump() == group.dump(),
             "group row");

  // "Error" is preferred whenever it exists, even if it is not an object. In that case both error
  // fields read as empty, and a lower-case "error" beside it is ignored.
  json error_object;
  if (element.is_object()) {
    const json* error = json_member(element, "Error");
    if (error == nullptr) error = json_member(element, "error");
    if (error) error_object = *error;
  }
  nlohmann::ordered_json asset;
  asset["id"] = field(element, {"Id", "id"});
  asset["name"] = field(element, {"Name", "name"});
  asset["groupId"] = field(element, {"GroupId", "groupId"});
  asset["groupType"] = std::string(group_type);
  asset["assetType"] = field(element, {"AssetType", "assetType"});
  asset["status"] = field(element, {"Status", "status"});
  asset["previewUrl"] = field(element, {"URL", "Url", "url"});
  asset["projectName"] = field(element, {"ProjectName", "projectName"});
  asset["errorCode"] = field(error_object, {"Code", "code"});
  asset["errorMessage"] = field(error_object, {"Message", "message"});
  FUZZ_CHECK(cloud_asset_row(element, group_type).dump() == asset.dump(), "asset row");
}

// A max of npos sets no length limit; only the character set and non-emptiness apply.
bool plain_task_id(std::string_view id, std::size_t max) {
  if (id.empty() || id.size() > max) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Decodes only a '%' followed by two hex digits; a lone or short '%' is copied as is. For example,
// "a%2Fb" gives "a/b" and "a%2" stays "a%2".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The id rule is checked on the raw input text, so ids of any shape reach both is_task_id
// variants, with and without the 128-character limit.
void check_task_address(std::string_view id, bool content) {
  FUZZ_CHECK(is_task_id(id) == plain_task_id(id, std::string_view::npos), "task id rule");
  FUZZ_CHECK(is_task_id(id, 128) == plain_task_id(id, 128), "task id rule with a limit");
  // The callers check the id first; a dot segment is the one id that its encoding would not hold in place.
  if (id == "." || id == "..") return;
  // The base ends with a slash, so a relative join keeps "/gateway/newapi/" and appends below it.
  // Parsing it once in a static avoids repeating the work on each input.
  static const Url base = *Url::parse("https://gateway.test:8443/gateway/newapi/");
  const std::string_view suffix = content ? "/content" : "";
  // The join must succeed for every id apart from the two dot segments. It must also keep the base
  // origin and add no query or fragment.
  auto joined = join_task_address(base, "v1/videos/", id, suffix, "prefix: ");
  FUZZ_CHECK(joined.has_value(), "a task address did not join");
  FUZZ_CHECK(joined->origin() == base.origin() && !joined->query() && !joined->fragment(),
             "a task address left its origin or gained a query");
  const std::string_view path = joined->path();
  constexpr std::string_view kStem = "/gateway/newapi/v1/videos/";
  FUZZ_CHECK(path.starts_with(kStem) && path.ends_with(suffix), "a task address left its route");
  // The task segment is the text between the fixed stem and the optional "/content" suffix.
  const std::string_view segment = path.substr(kStem.size(), path.size() - kStem.size() - suffix.size());
  FUZZ_CHECK(segment.find('/') == std::string_view::npos, "a task id spans more than one segment");
  // Decoding the segment must give the id back byte for byte, so any escaping must be reversible.
  FUZZ_CHECK(percent_decode(segment) == id, "a task id does not read back from its segment");
}

}  // namespace

// One first byte drives three choices. Byte 131 gives 131 % 6 = 5, which is status 502. Bit 0x80
// is set, so the "/content" suffix is used. Bit 1 is set, so the group type is "AIGC".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::uint16_t kStatuses[] = {200, 401, 403, 404, 500, 502};
  const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  // The address check runs before parsing, so inputs that are not JSON still test task ids.
  check_task_address(text, data[0] & 0x80);
  auto reply = json_parse(text);
  if (!reply) return 0;
  check_task_readers(*reply);
  check_error_texts(*reply, status);
  check_rows(*reply, data[0] & 1 ? "AIGC" : "LivenessFace");
  // Each array element is also checked as a catalogue row under the fixed "LivenessFace" group
  // type.
  if (reply->is_array()) {
    for (const json& element : *reply) check_rows(element, "LivenessFace");
  }
  return 0;
}
