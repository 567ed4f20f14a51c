#include "imagegen/result_download.hpp"

#include <algorithm>

#include "gateway/gateway_user_agent.hpp"
#include "gateway/image_mime_sniffing.hpp"
#include "net/url.hpp"

namespace calvisk {

namespace {

constexpr std::string_view kSvgImageMime = "image/svg+xml";

// The MIME Sniffing Standard's binary data bytes: no text document holds one.
bool is_binary_data_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML or JSON error page, or any other text, judged by the first bytes as that standard does.
bool reads_as_text(std::string_view body) {
  constexpr std::size_t kResourceHeaderBytes = 1445;
  const std::string_view head = body.substr(0, kResourceHeaderBytes);
  return std::none_of(head.begin(), head.end(), [](char c) { return is_binary_data_byte(static_cast<unsigned char>(c)); });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` equals `lower` (written in lower case), ASCII letters in any case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

// "image/" anywhere in the text, ASCII letters in any case.
bool names_image_type(std::string_view text) {
  constexpr std::string_view kImage = "image/";
  for (std::size_t at = 0; at + kImage.size() <= text.size(); ++at) {
    if (equals_ignoring_case(text.substr(at, kImage.size()), kImage)) return true;
  }
  return false;
}

// An SVG image, the one kind whose bytes are text: its type without parameters, blanks or letter case.
bool names_svg_image(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  return equals_ignoring_case(essence, kSvgImageMime);
}

// The reply's Content-Type as received, when it is visible ASCII (tabs allowed) and names an image type.
std::optional<std::string> image_content_type(const HttpHeaders& headers) {
  const auto value = headers.get("content-type");
  if (!value) return std::nullopt;
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
  if (!visible || !names_image_type(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace

bool is_web_address(std::string_view address) {
  auto url = Url::parse(address);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

std::optional<DownloadedImage> download_result_image(const HttpClient& client, std::string_view url,
                                                     const DownloadSettings& settings, const CancelCheck& cancel) {
  auto parsed = Url::parse(url);
  if (!parsed || !is_web_address(parsed->href())) return std::nullopt;

  HttpOptions options = settings.base;
  options.deadline = settings.limit;
  options.max_body_bytes = settings.max_bytes;
  options.redirects = RedirectPolicy{
      .follow = true,
      .max_hops = settings.max_redirects,
      .check = [](const std::string&, const std::string& to) { return is_web_address(to); },
  };
  const HttpRequest request{"GET",
                            parsed->href(),
                            {{"accept", std::string(kDownloadAccept)}, {"user-agent", std::string(kGatewayUserAgent)}},
                            NoBody{}};
  auto response = client.perform(request, options, HttpSink::memory(settings.max_bytes), cancel);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  if (response->body.size() < kMinDownloadedImageBytes) return std::nullopt;
  if (const auto mime = sniff_image_mime(response->body)) return DownloadedImage{std::move(response->body), std::string(*mime)};
  // Other bytes are an image of a kind we have no signature for (a BMP, an SVG), which the provider has
  // already been paid for. Text is an image only as SVG: an HTML or JSON error page served with a 200 is a
  // failed attempt, whatever type it claims.
  std::optional<std::string> type = image_content_type(response->headers);
  if (reads_as_text(response->body) && !(type && names_svg_image(*type))) return std::nullopt;
  return DownloadedImage{std::move(response->body), std::move(type).value_or(std::string(kUnknownImageMime))};
}

}  // namespace calvisk
