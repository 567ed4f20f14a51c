#pragma once
// The image relay exchange: one reference asset, held as a data URL, posted to "/api/upload" at the
// relay's host as a form (base64, format, uploadcode, in that order), and the public address the relay
// answers, resolved against the relay's root. No credential of any kind is sent, so the relay may be
// http or https.
//
// Both reference uploads use it: the page's own (with the relay address it was deployed with) and the
// upload of a cached reference of the local task store.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "video/provider_requests.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {

inline constexpr std::uint64_t kReferenceMaxBytes = 52'428'800;  // 50 MiB decoded; exactly this passes

inline constexpr std::string_view kRelayBaseInvalidPrefix = "PictShare 地址无效: ";
inline constexpr std::string_view kRelaySchemeInvalid = "PictShare 地址必须使用 HTTP 或 HTTPS";
inline constexpr std::string_view kRelayPayloadInvalid = "参考素材 Base64 数据无效";
inline constexpr std::string_view kRelayPayloadSizeInvalid = "参考素材必须大于 0 且不超过 50MB";
inline constexpr std::string_view kRelayUploadFailedPrefix = "PictShare 上传失败: ";
inline constexpr std::string_view kRelayReplyInvalidPrefix = "PictShare 响应解析失败: ";
inline constexpr std::string_view kRelayAddressInvalidPrefix = "PictShare 返回地址无效: ";
inline constexpr std::string_view kRelayUploadFailed = "PictShare 上传失败";

// The decoded size of the data URL's payload (the text after its first comma, or all of it), with every
// space read as "+", as strict padded standard base64; kRelayPayloadInvalid otherwise. Nothing is
// decoded into memory.
std::expected<std::uint64_t, std::string> relay_payload_size(std::string_view data_url);

// The lower-case extension of the file name's last component ("" when it has none).
std::string relay_upload_format(std::string_view file_name);

// The form body, fields in order, application/x-www-form-urlencoded ("+" sent as %2B), as pieces that
// view the data URL and encode it while they are sent; `data_url` must outlive the body's exchange.
PiecesBody relay_upload_body(std::string_view data_url, std::string_view format, std::string_view upload_code);
// The same body in one string.
std::string relay_upload_form(std::string_view data_url, std::string_view format, std::string_view upload_code);

// The exchange. Answers {"deleteUrl", "hash", "url"}. The request is taken by value: the data URL is
// sent from it as it is, and let go with it.
std::expected<nlohmann::json, std::string> upload_reference_to_relay(VideoReferenceUploadRequest request,
                                                                     const VideoProviderSettings& settings);

}  // namespace calvisk
