#include "imagegen/result_download.hpp"

#include <algorithm>

#include "gateway/gateway_user_agent.hpp"
#include "gateway/image_mime_sniffing.hpp"
#include "net/url.hpp"

namespace calvisk {

namespace {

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

// "image/" anywhere in the text, ASCII letters in any case.
bool names_image_type(std::string_view text) {
  constexpr std::string_view kImage = "image/";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t at = 0; at + kImage.size() <= text.size(); ++at) {
    if (std::equal(kImage.begin(), kImage.end(), text.begin() + at, [&](char a, char b) { return a == lower(b); })) {
      return true;
    }
  }
  return false;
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
  // An error page served with 200 is a failed attempt, whatever type it claims; other bytes are an image
  // of a kind we have no signature for (a BMP, say), which the provider has already been paid for.
  if (reads_as_text(response->body)) return std::nullopt;
  std::string mime = image_content_type(response->headers).value_or(std::string(kUnknownImageMime));
  return DownloadedImage{std::move(response->body), std::move(mime)};
}

}  // namespace calvisk
