/*
 * Reads task ids, task states, video addresses and error texts out of provider JSON replies by
 * walking fixed lists of slash-separated member paths, and sorts free text into image addresses or
 * inline image candidates. Each extractor passes its list to first_non_blank_string, which tries
 * the paths in list order through resolve_path, so a path's place in its list is its priority.
 * Status words are then mapped through one table, kStatusWords, whose flag says whether the Grok
 * reading accepts a word; the newdance reading accepts all of them. Nothing is kept between calls.
 */
#include "gateway/provider_response_parsing.hpp"

#include <array>
#include <span>
#include <utility>

#include "core/unicode.hpp"
#include "gateway/brand_words.hpp"
#include "gateway/gateway_text.hpp"

namespace calvisk {
namespace {

constexpr auto trim = trim_unicode_white_space;
using nlohmann::json;

// A path is member names joined by "/"; only objects are entered, never arrays.
const json* resolve_path(const json& root, std::string_view path) {
  // Example: "data/task/status" needs root to be an object holding "data", then an object "task",
  // then a member "status". A string or array met along the way ends the walk with null, while the
  // last member is returned whatever its type.
  const json* node = &root;
  while (true) {
    if (!node->is_object()) return nullptr;
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    const auto member = node->find(name);
    if (member == node->end()) return nullptr;
    node = &*member;
    if (slash == std::string_view::npos) return node;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string> first_non_blank_string(const json& root, std::span<const std::string_view> paths) {
  for (const std::string_view path : paths) {
    // A missing, non-string or blank value moves on to the next path: {"id":"","task_id":"t1"}
    // gives "t1". The string found is returned untrimmed.
    const json* value = resolve_path(root, path);
    if (value == nullptr || !value->is_string()) continue;
    const std::string& text = value->get_ref<const std::string&>();
    if (!gateway_text::is_blank(text)) return text;
  }
  return std::nullopt;
}

// "request_id" is tried before "id", and top-level members before those under "data".
constexpr std::array<std::string_view, 6> kTaskIdPaths{"request_id",      "id",      "task_id",
                                                       "data/request_id", "data/id", "data/task_id"};

constexpr std::array<std::string_view, 8> kGrokVideoUrlPaths{"video/url",        "video_url",       "url",
                                                             "data/video/url",   "data/video_url",  "data/url",
                                                             "output/video/url", "output/video_url"};

constexpr std::array<std::string_view, 17> kNewdanceVideoUrlPaths{"metadata/url",        "content/video_url",
                                                                  "content/url",         "video/url",
                                                                  "video_url",           "url",
                                                                  "data/metadata/url",   "data/content/video_url",
                                                                  "data/content/url",    "data/video/url",
                                                                  "data/video_url",      "data/url",
                                                                  "output/metadata/url", "output/content/video_url",
                                                                  "output/content/url",  "output/video/url",
                                                                  "output/video_url"};

constexpr std::array<std::string_view, 10> kGrokStatusPaths{
    "status",        "data/status",        "state",         "data/state",        "task/status", "data/task/status",
    "result/status", "data/result/status", "output/status", "data/output/status"};

// "code" and "error" take part only when they hold strings, because first_non_blank_string skips
// values of other types. An object "error" is read through "error/message", which comes first.
constexpr std::array<std::string_view, 13> kGrokMessagePaths{
    "error/message",      "error",        "message",          "msg",      "code",
    "data/error/message", "data/error",   "data/message",     "data/msg", "task/error",
    "data/task/error",    "result/error", "data/result/error"};

// The order runs from top-level members to those under "data", "metadata", "task", "result" and
// "output"; within each group the error message comes before the plain message.
constexpr std::array<std::string_view, 41> kNewdanceMessagePaths{
    "error/message",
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
    "data/output/fail_reason",
};

// Both snake_case and camelCase task status names are tried, top-level first.
constexpr std::array<std::string_view, 22> kNewdanceStatusPaths{"status",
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

struct StatusWord {
  std::string_view word;
  VideoTaskStatus status;
  bool grok;  // recognised by the Grok reading too; the newdance reading knows every word
};

// The words are all lowercase, so callers lowercase before the lookup, and the first matching
// entry wins.
constexpr std::array<StatusWord, 26> kStatusWords{{
    {"done", VideoTaskStatus::Succeeded, true},
    {"success", VideoTaskStatus::Succeeded, true},
    {"complete", VideoTaskStatus::Succeeded, true},
    {"completed", VideoTaskStatus::Succeeded, true},
    {"succeeded", VideoTaskStatus::Succeeded, true},
    {"successed", VideoTaskStatus::Succeeded, false},
    {"fail", VideoTaskStatus::Failed, true},
    {"error", VideoTaskStatus::Failed, true},
    {"failed", VideoTaskStatus::Failed, true},
    {"failure", VideoTaskStatus::Failed, true},
    {"errored", VideoTaskStatus::Failed, true},
    {"aborted", VideoTaskStatus::Failed, false},
    {"rejected", VideoTaskStatus::Failed, false},
    {"terminated", VideoTaskStatus::Failed, false},
    {"generation_failed", VideoTaskStatus::Failed, false},
    {"canceled", VideoTaskStatus::Cancelled, true},
    {"cancelled", VideoTaskStatus::Cancelled, true},
    {"running", VideoTaskStatus::Running, true},
    {"pending", VideoTaskStatus::Running, true},
    {"submitted", VideoTaskStatus::Running, true},
    {"processing", VideoTaskStatus::Running, true},
    {"in_progress", VideoTaskStatus::Running, true},
    {"in-progress", VideoTaskStatus::Running, true},
    // A provider's "queued" counts as running for newdance; Grok's own "queued" falls to the default.
    {"created", VideoTaskStatus::Running, false},
    {"waiting", VideoTaskStatus::Running, false},
    {"queued", VideoTaskStatus::Running, false},
}};

// In the Grok reading, words flagged false are skipped, and any word the table does not hold gives
// Queued. Example: "aborted" maps to Failed for newdance but to Queued for Grok.
VideoTaskStatus map_status(std::string_view word, bool grok) {
  for (const StatusWord& entry : kStatusWords) {
    if (entry.word == word && (entry.grok || !grok)) return entry.status;
  }
  return VideoTaskStatus::Queued;
}

bool starts_with_http(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

std::string_view strip_trailing(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// End of a data URI inside free text: the first white space, quote, ")", "<" or ">".
std::size_t data_uri_end(std::string_view text, std::size_t pos) {
  // With no terminator the URI runs to the end of the text, and text.size() is returned.
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"' || c == '\'' || c == ')' || c == '<' || c == '>') return pos;
    if (gateway_text::white_space_length_at(text, pos) > 0) return pos;
  }
  return pos;
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The white space found may be longer than one byte, and it is skipped whole. Empty pieces are
    // never pushed, so "a  b" gives "a" and "b".
    const std::size_t space = gateway_text::white_space_length_at(text, pos);
    if (space == 0) {
      ++pos;
      continue;
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    pos += space;
    start = pos;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

}  // namespace

std::string_view video_task_status_word(VideoTaskStatus status) {
  switch (status) {
    case VideoTaskStatus::Queued: return "queued";
    case VideoTaskStatus::Running: return "running";
    case VideoTaskStatus::Succeeded: return "succeeded";
    case VideoTaskStatus::Failed: return "failed";
    case VideoTaskStatus::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the five enumerators.
  return "queued";
}

std::optional<std::string> extract_task_id(const json& reply) { return first_non_blank_string(reply, kTaskIdPaths); }

std::optional<std::string> extract_grok_video_url(const json& reply) {
  return first_non_blank_string(reply, kGrokVideoUrlPaths);
}

VideoTaskState extract_grok_task_status(const json& reply) {
  VideoTaskState state;
  // A reply with no status string reads as "queued", which the Grok reading maps to Queued.
  const std::string raw = first_non_blank_string(reply, kGrokStatusPaths).value_or("queued");
  // Not trimmed: a word with blanks around it is not a word Grok uses.
  state.status = map_status(ascii_lower_keeping_brand_words(raw), true);
  // An empty message means that none of the message paths held a non-blank string.
  state.message = first_non_blank_string(reply, kGrokMessagePaths).value_or("");
  return state;
}

std::optional<std::string> find_newdance_video_url(const json& reply) {
  return first_non_blank_string(reply, kNewdanceVideoUrlPaths);
}

VideoTaskState normalize_newdance_task_status(const json& reply) {
  VideoTaskState state;
  state.message = first_non_blank_string(reply, kNewdanceMessagePaths).value_or("");
  const std::string raw = first_non_blank_string(reply, kNewdanceStatusPaths).value_or("");
  // Unlike the Grok reading, the word is trimmed after lowering: " Succeeded " maps to Succeeded.
  // A missing status becomes "", which maps to Queued.
  state.status = map_status(trim(ascii_lower_keeping_brand_words(raw)), false);
  return state;
}

std::string extract_provider_error(std::string_view action, std::uint16_t status, const json& reply) {
  // This stays the unknown-error text unless one of the three paths resolves to a string.
  std::string message(kUnknownProviderError);
  for (const std::string_view path : {"ResponseMetadata/Error/Message", "Error/Message", "error/message"}) {
    const json* value = resolve_path(reply, path);
    if (value == nullptr) continue;
    // The first pointer that exists decides, whatever its type.
    if (value->is_string()) message = value->get<std::string>();
    break;
  }
  // 401 and 403 get their own texts without the action or status. Any other status gives the API
  // prefix, the action, kYundanceAssetApiHttp, the number and the message; for example, status 500
  // appends "500", "：" and the message.
  if (status == 401) {
    return std::string(kYundanceAssetAuthFailedPrefix) + message + std::string(kYundanceAssetAuthFailedSuffix);
  }
  if (status == 403) return std::string(kYundanceAssetForbiddenPrefix) + message;
  return std::string(kYundanceAssetApiPrefix) + std::string(action) + std::string(kYundanceAssetApiHttp) +
         std::to_string(status) + "：" + message;
}

// Rules, first that applies: (1) the trimmed text is one address without a space: add it less trailing
// ",.;"; (2) data URIs inside: each becomes a candidate tagged "text-data-url"; (3) addresses inside:
// split at white space and keep the pieces that are addresses once punctuation is peeled off; (4) a
// long text (over 80 bytes) may be bare base64: one candidate with the caller's hint and tag.
void collect_image_refs_from_text(std::string_view text, const std::optional<std::string>& mime,
                                  std::string_view source, std::vector<Base64ImageCandidate>& candidates,
                                  std::vector<std::string>& urls) {
  const std::string_view trimmed = trim(text);
  if (starts_with_http(trimmed) && trimmed.find(' ') == std::string_view::npos) {
    urls.emplace_back(strip_trailing(trimmed, ",.;"));
    return;
  }

  constexpr std::string_view kDataImage = "data:image/";
  // Data URIs are searched in the untrimmed text. Once one is found, any addresses in the same
  // text are ignored, because this branch returns.
  if (text.find(kDataImage) != std::string_view::npos) {
    // Setting pos to end always moves forward, since "data:image/" holds no terminator and so end
    // is at least 11 past pos. Such candidates carry no MIME hint.
    for (std::size_t pos = text.find(kDataImage); pos != std::string_view::npos; pos = text.find(kDataImage, pos)) {
      const std::size_t end = data_uri_end(text, pos);
      candidates.push_back({std::string(text.substr(pos, end - pos)), std::nullopt, std::string(kTextDataUrlSource)});
      pos = end;
    }
    return;
  }

  if (text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos) {
    for (std::string_view piece : split_at_white_space(text)) {
      while (piece.starts_with('(')) piece.remove_prefix(1);
      piece = strip_trailing(piece, "\"'),.;]");
      if (starts_with_http(piece)) urls.emplace_back(piece);
    }
    return;
  }

  // The whole untrimmed text becomes the candidate, with the caller's hint and tag. A text of 80
  // bytes or fewer that matched no rule is dropped.
  if (text.size() > 80) candidates.push_back({std::string(text), mime, std::string(source)});
}

}  // namespace calvisk
