/*
 * Validates the H3 relay base, sends JSON exchanges to it, and reads the gateway's loosely shaped
 * replies. Each reader walks a fixed, ordered list of key paths through nested objects and takes
 * the first non-blank string. The order of each list therefore decides which field wins when a
 * reply carries several. normalize_task_status maps the found status word onto a VideoTaskStatus
 * through a fixed word table, and it marks an unrecognised word as failed when the reply also
 * carries task error text.
 */
#include "video/h3_gateway.hpp"

#include <array>
#include <initializer_list>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/http_status_text.hpp"
#include "video/relay_exchange.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using Path = std::initializer_list<std::string_view>;

// The gateway base path must end with this suffix; any prefix before it is allowed.
constexpr std::string_view kRelayPath = "/gateway/newapi";

// The value at the path, stepping only into objects.
const json* at_path(const json& root, Path path) {
  // An empty path returns the root itself. Arrays are never entered, so the path data,id finds
  // nothing in {"data":[{"id":"x"}]}.
  const json* node = &root;
  for (const std::string_view key : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// The first text along the paths that is not blank, as stored.
template <std::size_t N>
std::optional<std::string> first_text(const json& reply, const std::array<Path, N>& paths) {
  for (const Path& path : paths) {
    const json* value = at_path(reply, path);
    // Non-string values are skipped, so a numeric task_id such as 42 is passed over. A value that
    // passes is returned with its surrounding blanks kept.
    if (value && value->is_string() && !gateway_text::is_blank(value->get_ref<const std::string&>())) {
      return value->get<std::string>();
    }
  }
  return std::nullopt;
}

// Top-level keys are tried before the nested data and task forms, so a reply with both "id" and
// "data.task_id" yields "id".
const std::array<Path, 12> kTaskIdPaths{{{"task_id"},
                                         {"taskId"},
                                         {"id"},
                                         {"request_id"},
                                         {"data", "task_id"},
                                         {"data", "taskId"},
                                         {"data", "id"},
                                         {"data", "request_id"},
                                         {"task", "id"},
                                         {"task", "task_id"},
                                         {"data", "task", "id"},
                                         {"data", "task", "task_id"}}};
// When "error" is an object, its "message" is found first; when it is a plain string, the
// error.message path finds nothing and the later {"error"} path returns the string.
const std::array<Path, 7> kErrorPaths{
    {{"error", "message"}, {"data", "error", "message"}, {"data", "message"}, {"message"}, {"error"}, {"detail"}, {"msg"}}};
const std::array<Path, 6> kStatusPaths{
    {{"status"}, {"state"}, {"task", "status"}, {"data", "status"}, {"data", "state"}, {"data", "task", "status"}}};
// Task-level errors come before reply-level ones; "data.error" is tried last of all.
const std::array<Path, 9> kTaskErrorPaths{{{"task", "error", "message"},
                                           {"task", "error"},
                                           {"data", "task", "error", "message"},
                                           {"data", "task", "error"},
                                           {"error", "message"},
                                           {"error"},
                                           {"message"},
                                           {"msg"},
                                           {"data", "error"}}};
// Nested content addresses win over a bare top-level "url".
const std::array<Path, 10> kVideoUrlPaths{{{"task", "content", "url"},
                                           {"task", "content", "video_url"},
                                           {"content", "url"},
                                           {"content", "video_url"},
                                           {"data", "task", "content", "url"},
                                           {"data", "task", "content", "video_url"},
                                           {"data", "content", "url"},
                                           {"data", "content", "video_url"},
                                           {"video_url"},
                                           {"url"}}};

struct StatusWord {
  std::string_view word;
  VideoTaskStatus status;
};
// Compared after ASCII lowering and only as whole words, so "Completed" matches but "completed "
// does not.
constexpr std::array<StatusWord, 19> kStatusWords{{
    {"done", VideoTaskStatus::Succeeded},       {"success", VideoTaskStatus::Succeeded},
    {"complete", VideoTaskStatus::Succeeded},   {"completed", VideoTaskStatus::Succeeded},
    {"succeeded", VideoTaskStatus::Succeeded},  {"fail", VideoTaskStatus::Failed},
    {"error", VideoTaskStatus::Failed},         {"failed", VideoTaskStatus::Failed},
    {"failure", VideoTaskStatus::Failed},       {"expired", VideoTaskStatus::Failed},
    {"timeout", VideoTaskStatus::Failed},       {"canceled", VideoTaskStatus::Cancelled},
    {"cancelled", VideoTaskStatus::Cancelled},  {"running", VideoTaskStatus::Running},
    {"pending", VideoTaskStatus::Running},      {"submitted", VideoTaskStatus::Running},
    {"processing", VideoTaskStatus::Running},   {"in_progress", VideoTaskStatus::Running},
    {"in-progress", VideoTaskStatus::Running},
}};

// Only A–Z are changed; every other byte, including non-ASCII letters, is left as it is.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool loopback_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

std::expected<Url, std::string> validate_h3_gateway_url(std::string_view base) {
  auto url = Url::parse(trim_unicode_white_space(base));
  if (!url) return std::unexpected(std::string(kH3GatewayUrlInvalidPrefix) + url.error());
  if (!url->username().empty() || !url->password().empty()) {
    return std::unexpected(std::string(kH3GatewayCredentialsEmbedded));
  }
  // HTTPS is accepted for any host, and plain HTTP only for the three loopback hosts.
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopback_host(url->host()))) {
    return std::unexpected(std::string(kH3GatewayNeedsHttps));
  }
  const std::string_view path = gateway_text::strip_trailing_slashes(url->path());
  if (!path.ends_with(kRelayPath)) return std::unexpected(std::string(kH3GatewayNoRelay));
  url->set_path(std::string(path) + "/");
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url;
}

std::expected<H3Reply, std::string> send_h3_request(const VideoContext& context, const HttpClient& client,
                                                    const Url& target, std::string_view method,
                                                    std::optional<json> body) {
  auto reply = relay_exchange(context, client, target, method, std::move(body), context.limits.h3_exchange,
                              {kH3RequestFailedPrefix, kH3ReadFailedPrefix});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Parsed whatever the status, so an error reply that is JSON still reaches the caller with its
  // status.
  auto parsed = json_parse(reply->body);
  if (!parsed) {
    // The path alone: the relay's host is the session's business, not the page's.
    return std::unexpected(std::string(kH3ReplyNotJsonPrefix) + std::string(target.path()) +
                           " status=" + http_status_text(reply->status) + " error=" + parsed.error());
  }
  return H3Reply{reply->status, std::move(*parsed)};
}

std::optional<std::string> extract_h3_task_id(const json& reply) { return first_text(reply, kTaskIdPaths); }

std::string extract_h3_error_message(const json& reply, std::string_view fallback) {
  return first_text(reply, kErrorPaths).value_or(std::string(fallback));
}

VideoTaskState normalize_task_status(const json& reply) {
  VideoTaskState state;
  // A reply without any status word is treated as "queued". That word is not in the table, so the
  // status keeps the default of VideoTaskState.
  const auto word = first_text(reply, kStatusPaths);
  // Taken as stored: blanks around a word make it an unknown word.
  const std::string lowered = ascii_lower(word.value_or("queued"));
  // Examples: {"status":"DONE"} gives Succeeded; {"status":"weird","error":"boom"} gives Failed;
  // {"status":"running","error":"boom"} stays Running and keeps "boom" as its message.
  bool recognised = false;
  for (const auto& entry : kStatusWords) {
    if (entry.word == lowered) {
      state.status = entry.status;
      recognised = true;
      break;
    }
  }
  // The error text is looked up whether or not the word was recognised, and it is returned
  // untrimmed.
  state.message = first_text(reply, kTaskErrorPaths).value_or("");
  if (!recognised && !gateway_text::is_blank(state.message)) state.status = VideoTaskStatus::Failed;
  return state;
}

std::optional<std::string> find_h3_video_url(const json& reply) { return first_text(reply, kVideoUrlPaths); }

}  // namespace calvisk
