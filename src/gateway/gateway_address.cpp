/*
 * Builds request addresses from base addresses given as text. Each builder trims Unicode white
 * space from the base, strips trailing slashes and known version endings, appends a fixed route,
 * and parses the result with a per-provider error prefix. The two validators also restrict the
 * scheme and rewrite the path, query and fragment. percent_encode_into turns outside ids and model
 * names into single path segments.
 */
#include "gateway/gateway_address.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "gateway/gateway_text.hpp"

namespace calvisk {
namespace {

using gateway_text::ends_with_ignoring_ascii_case;
using gateway_text::remove_all_suffixes;
using gateway_text::strip_trailing_slashes;

// The unreserved characters of RFC 3986, which never need percent-encoding in a path segment.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Plain http is for debugging against this machine only; the comparison is on the parsed host, so
// "LOCALHOST" and "127.1" qualify.
bool scheme_allowed(const Url& url) {
  if (url.scheme() == "https") return true;
  // Any scheme other than https and http is refused.
  if (url.scheme() != "http") return false;
  const std::string& host = url.hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::expected<Url, std::string> parse_with_prefix(std::string_view text, std::string_view error_prefix) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(std::string(error_prefix) + url.error());
  return url;
}

std::expected<Url, std::string> build_seedream_url(std::string_view base, std::string_view route,
                                                   std::string_view error_prefix) {
  std::string_view root = strip_trailing_slashes(trim_unicode_white_space(base));
  if (ends_with_ignoring_ascii_case(root, "/api/v3")) {
    root.remove_suffix(7);
    root = strip_trailing_slashes(root);
  } else if (ends_with_ignoring_ascii_case(root, "/v1")) {
    root.remove_suffix(3);
    root = strip_trailing_slashes(root);
  }
  return parse_with_prefix(std::string(root) + std::string(route), error_prefix);
}

}  // namespace

bool percent_encode_into(std::string_view input, std::string& output, bool keep_if_unchanged) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  // With keep_if_unchanged, an empty or all-unreserved input answers true and leaves output
  // untouched.
  if (keep_if_unchanged && std::ranges::all_of(input, is_unreserved)) return true;
  output.reserve(output.size() + input.size());
  for (const char c : input) {
    if (is_unreserved(c)) {
      output += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      output += '%';
      // Each byte is encoded separately, so "é" (C3 A9) becomes "%C3%A9" and a space becomes
      // "%20".
      output += kHex[byte >> 4];
      output += kHex[byte & 0x0F];
    }
  }
  // false means that output now holds the encoded form; without keep_if_unchanged this is the
  // answer even when nothing needed encoding.
  return false;
}

std::expected<Url, std::string> validate_gateway_url(std::string_view base) {
  auto url = parse_with_prefix(trim_unicode_white_space(base), kGatewayUrlInvalidPrefix);
  if (!url) return url;
  if (!scheme_allowed(*url)) return std::unexpected(std::string(kGatewayUrlNeedsHttps));
  const std::string_view path = strip_trailing_slashes(url->path());
  url->set_path(path.ends_with(kGatewayRelayPath) ? std::string(path) + "/" : std::string("/"));
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url;
}

std::expected<Url, std::string> validate_yundance_base_url(std::string_view base) {
  auto url = parse_with_prefix(trim_unicode_white_space(base), kYundanceUrlInvalidPrefix);
  if (!url) return url;
  if (!scheme_allowed(*url)) return std::unexpected(std::string(kYundanceUrlNeedsHttps));
  const std::string_view path = strip_trailing_slashes(url->path());
  // After trailing slashes are stripped, only an empty path, "/api/v3" or the full task path is
  // accepted, and all three end up as the task path.
  if (!path.empty() && path != "/api/v3" && path != kYundanceTasksPath) {
    return std::unexpected(std::string(kYundanceUrlPathInvalid));
  }
  url->set_path(kYundanceTasksPath);
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  return url;
}

std::expected<Url, std::string> build_newapi_images_url(std::string_view base, std::string_view endpoint_word) {
  std::string_view root = strip_trailing_slashes(trim_unicode_white_space(base));
  remove_all_suffixes(root, "/v1");
  return parse_with_prefix(std::string(root) + "/v1/images/" + std::string(endpoint_word),
                           kNewapiImagesUrlInvalidPrefix);
}

std::expected<Url, std::string> build_seedream_generations_url(std::string_view base) {
  return build_seedream_url(base, "/api/v3/images/generations", kSeedreamUrlInvalidPrefix);
}

std::expected<Url, std::string> build_seedream_compat_url(std::string_view base) {
  return build_seedream_url(base, "/v1/images/generations", kSeedreamCompatUrlInvalidPrefix);
}

std::expected<Url, std::string> build_gemini_generate_url(std::string_view base, std::string_view model,
                                                          std::string_view api_key) {
  std::string_view root = strip_trailing_slashes(trim_unicode_white_space(base));
  remove_all_suffixes(root, "/v1beta");
  std::string encoded_model;
  // The model becomes one path segment: a "/" in "models/x" would otherwise add a path level, so
  // it is written as %2F.
  const std::string_view model_segment = percent_encode_into(model, encoded_model, true) ? model : encoded_model;
  auto url = parse_with_prefix(std::string(root) + "/v1beta/models/" + std::string(model_segment) + ":generateContent",
                               kGeminiUrlInvalidPrefix);
  if (!url) return url;
  // The key is added after parsing, through the Url's own query handling rather than by string
  // concatenation.
  url->append_query_pair("key", api_key);
  return url;
}

std::expected<std::vector<Url>, std::string> build_newdance_task_url(const Url& gateway, std::string_view task_id) {
  // The id comes from a provider's reply and the request carries the session's credentials: encoded as
  // one path segment, no "/", "?", "#" or "%2e" in it can move the request to another path of the relay.
  // "." and ".." stay dot segments even so, and are refused.
  std::string encoded_id;
  const std::string_view segment = percent_encode_into(task_id, encoded_id, true) ? task_id : encoded_id;
  if (segment == "." || segment == "..") {
    return std::unexpected(std::string(kNewdanceTaskUrlInvalidPrefix) + std::string(kTaskIdIsDotSegment));
  }
  auto url = gateway.join("v1/videos/" + std::string(segment));
  if (!url) return std::unexpected(std::string(kNewdanceTaskUrlInvalidPrefix) + url.error());
  return std::vector<Url>{std::move(*url)};
}

}  // namespace calvisk
