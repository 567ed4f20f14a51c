/*
 * Turns raw provider replies into JSON, or into one diagnostic text when the body does not parse,
 * and supplies small readers for error messages, MIME fields and addresses. When parsing fails,
 * parse_provider_json_reply builds its text from the endpoint after redact_address_key, the status
 * text, a header summary from summarize_response_headers, a truncated preview of the body and the
 * parser's error. The functions share no state and may be called in any order.
 */
#include "gateway/provider_reply_helpers.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/json_large.hpp"
#include "core/text.hpp"
#include "gateway/gateway_text.hpp"
#include "gateway/http_status_text.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Only these names are ever looked up; the order here is the lookup order, while the JSON object
// orders its own keys.
constexpr std::array<std::string_view, 5> kSummarizedHeaders{"content-type", "content-length", "content-encoding",
                                                             "x-request-id", "cf-ray"};
using gateway_text::equals_ignoring_ascii_case;

constexpr std::string_view kRedactedQueryValue = "<redacted>";

// Tab (9) and printable ASCII 32..126 pass, so "abc\r" or any UTF-8 byte of 128 or above fails the
// value.
bool is_plain_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 9 && (byte < 32 || byte > 126)) return false;
  }
  return true;
}


}  // namespace

std::string compact_json_text(const json& value) { return json_compact(value); }

std::string truncate_response_text(std::string_view text, std::size_t limit) {
  std::string cut = truncate_chars(text, limit);
  // The cut text is compared by byte size, so the marker is added only when the cut text is
  // shorter than the input.
  if (cut.size() < text.size()) cut += kTruncationMarker;
  return cut;
}

json summarize_response_headers(std::span<const ResponseHeaderField> headers) {
  json summary = json::object();
  for (const std::string_view name : kSummarizedHeaders) {
    for (const auto& [header_name, value] : headers) {
      // Names match case-insensitively, and the break keeps only the first header of each name. A
      // value that is not plain is stored as "" rather than dropped, so the header still shows as
      // present.
      if (!equals_ignoring_ascii_case(header_name, name)) continue;
      summary[std::string(name)] = is_plain_header_value(value) ? value : std::string();
      break;
    }
  }
  return summary;
}

std::expected<json, std::string> parse_provider_json_reply(std::string_view endpoint, std::uint16_t status,
                                                           const json& header_summary, std::string_view body) {
  // A body that parses is returned as it is, whatever the status.
  auto parsed = json_parse_large(body);
  if (parsed) return parsed;
  const std::string& parse_error = parsed.error();
  std::string text(kReplyNotJsonPrefix);
  // The endpoint is redacted first, so a "key" query value never appears in the text.
  text += redact_address_key(endpoint);
  text += " status=";
  text += http_status_text(status);
  text += " headers=";
  text += compact_json_text(header_summary);
  text += " body_preview=";
  // The body is decoded lossily before cutting, so the preview is text even when the body is
  // binary, and it keeps at most kResponsePreviewChars characters.
  text += truncate_response_text(gateway_text::decode_utf8_lossy(body), kResponsePreviewChars);
  text += " parse_error=";
  text += parse_error;
  return std::unexpected(std::move(text));
}

std::expected<json, std::string> describe_provider_http_error(std::string_view endpoint, std::uint16_t status,
                                                              const json& header_summary, std::string_view body) {
  return parse_provider_json_reply(endpoint, status, header_summary, body);
}

std::string extract_error_message(const json& value, std::string_view fallback) {
  const json* found = nullptr;
  // Only a string member counts, so an object-valued "error" is passed over here and checked below
  // for a nested "message".
  for (const std::string_view name : {"message", "error", "detail"}) {
    const json* member = json_member(value, name);
    if (member != nullptr && member->is_string()) {
      found = member;
      break;
    }
  }
  if (found == nullptr) {
    // This nested lookup runs only when none of the three top-level names held a string. Example:
    // {"error":{"message":"quota"}} gives "quota".
    if (const json* error = json_member(value, "error"); error != nullptr) {
      const json* message = json_member(*error, "message");
      if (message != nullptr && message->is_string()) found = message;
    }
  }
  if (found != nullptr) {
    const std::string& text = found->get_ref<const std::string&>();
    // A blank match ends the search with the fallback: {"message":" ","detail":"x"} gives the
    // fallback, not "x".
    if (!gateway_text::is_blank(text)) return text;
  }
  return std::string(fallback);
}

std::optional<std::string> read_mime_type_field(const json& value) {
  for (const std::string_view name : {"mimeType", "mime_type", "contentType", "content_type"}) {
    const json* member = json_member(value, name);
    // The first string-valued name decides. {"mimeType":"text/plain","mime_type":"image/png"}
    // gives none, because "text/plain" stops the search. The "image/" prefix test ignores case,
    // and the text is returned with its case kept.
    if (member == nullptr || !member->is_string()) continue;
    const std::string& text = member->get_ref<const std::string&>();
    if (text.size() >= 6 && equals_ignoring_ascii_case(std::string_view(text).substr(0, 6), "image/")) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string redact_address_key(std::string_view address) {
  const std::size_t query_start = address.find('?');
  // Without a '?' there is nothing to mask, and the address, including any fragment, is returned
  // unchanged.
  if (query_start == std::string_view::npos) return std::string(address);
  // find gives npos when there is no '#', and min clamps that to the end.
  const std::size_t query_end = std::min(address.find('#', query_start), address.size());
  std::string out(address.substr(0, query_start + 1));
  std::string_view query = address.substr(query_start + 1, query_end - query_start - 1);
  bool first = true;
  // Each '&'-separated pair, empty ones included, is written back with its separator, so the
  // address keeps its shape. Only a pair named exactly "key" that has an '=' is masked:
  // "?a=1&key=abc#f" becomes "?a=1&key=<redacted>#f", while "apikey=abc" or a bare "key" is kept.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == "key" && equals != std::string_view::npos) {
      out += "key=";
      out += kRedactedQueryValue;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The fragment from '#' on is appended unchanged; with no '#' this appends nothing.
  out += address.substr(query_end);
  return out;
}

}  // namespace calvisk
