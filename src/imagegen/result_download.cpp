#include "imagegen/result_download.hpp"

#include "gateway/gateway_user_agent.hpp"
#include "gateway/image_mime_sniffing.hpp"
#include "net/url.hpp"

namespace calvisk {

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
  const auto mime = sniff_image_mime(response->body);
  if (!mime) return std::nullopt;
  return DownloadedImage{std::move(response->body), std::string(*mime)};
}

}  // namespace calvisk
