#pragma once
// One download of a result image from the address a provider answered with. It carries the client's
// agent and an image Accept header and nothing else: no session credential or proof. Redirects are
// followed only to http(s) addresses, each hop checked; the body is capped (a Content-Length above the
// cap fails at once). Its type is the one its bytes show (PNG, JPEG, WebP, GIF); bytes of no known
// signature take the reply's Content-Type when that names an image, else "image/png". Bytes that read as
// text are an image only when the reply calls them SVG; otherwise they are refused whatever they claim,
// so an HTML or JSON error page served with a 200 is a failed attempt rather than a ".png" on disk.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "net/http_client.hpp"

namespace calvisk {

inline constexpr std::string_view kDownloadAccept = "image/*,*/*;q=0.8";
inline constexpr std::size_t kMinDownloadedImageBytes = 256;
inline constexpr std::string_view kUnknownImageMime = "image/png";

struct DownloadedImage {
  std::string bytes;
  std::string mime;  // by the bytes' signature, else the reply's image Content-Type, else kUnknownImageMime
};

struct DownloadSettings {
  HttpOptions base;                      // transfer settings to start from (a test's CA file)
  std::chrono::milliseconds limit{120'000};  // the whole attempt: sending, head and body
  std::uint64_t max_bytes = 64ull << 20;
  int max_redirects = 10;
};

// True for an address whose scheme is http or https (a redirect's target is checked with it).
bool is_web_address(std::string_view address);

// None for every failure: an address that does not parse, a failed transfer or limit, a status outside
// 2xx, fewer than 256 bytes, or bytes of no known image signature that read as text and are not sent as
// an SVG image.
std::optional<DownloadedImage> download_result_image(const HttpClient& client, std::string_view url,
                                                     const DownloadSettings& settings, const CancelCheck& cancel);

}  // namespace calvisk
