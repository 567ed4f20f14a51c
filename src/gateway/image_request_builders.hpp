#pragma once
// Request shapes of the image routes behind the gateway (OpenAI-style sizes, Seedream, Grok) and the
// checks that refuse what a route cannot take. Nothing here sends anything.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/request_image.hpp"
#include "net/http_client.hpp"

namespace calvisk {

inline constexpr std::string_view kOpenAiSizeUnsupportedPrefix = "OpenAI 图片分辨率不支持：";
inline constexpr std::string_view kGrokImageModelUnsupportedPrefix = "不支持的 Grok 图片模型：";
inline constexpr std::string_view kGrokImagePromptEmpty = "Grok 图片提示词不能为空";
inline constexpr std::string_view kGrokImageRatioUnsupportedPrefix = "Grok 图片模型不支持该画面比例：";
inline constexpr std::string_view kGrokImageResolutionUnsupportedPrefix = "Grok 图片模型只支持 1K 或 2K：";
inline constexpr std::string_view kGrokImageTooManyReferences = "Grok 图片编辑最多支持 3 张参考图";
inline constexpr std::string_view kGrokImageEditsNeedReference = "Grok 图生图端点 image-edits 至少需要 1 张参考图";
inline constexpr std::string_view kGrokImageGenerationsRefuseReference =
    "Grok 文生图端点 image-generation 不能携带参考图";
inline constexpr std::string_view kGrokImageEndpointUnsupportedPrefix = "不支持的 Grok 图片端点模式：";
inline constexpr std::string_view kGatewayImageCountError = "image 或 images 数量必须在 1 到 8 之间";
inline constexpr std::string_view kReferenceCountHintPrefix = "；客户端已按 xAI JSON 图片对象协议发送 ";
inline constexpr std::string_view kReferenceCountHintSuffix =
    " 张参考图；若服务端仍判断为 0 张，请检查 NewAPI 渠道是否完整透传 image/images 对象。客户端参考图计数：请求对象=";
inline constexpr std::string_view kReferenceCountPlainPrefix = "；客户端参考图计数：请求对象=";

inline constexpr std::string_view kImageEditsPath = "/v1/images/edits";
inline constexpr std::string_view kImageGenerationsPath = "/v1/images/generations";
inline constexpr std::size_t kMaxSeedreamReferences = 10;
inline constexpr std::size_t kMaxGrokImageReferences = 3;

// "{width}x{height}" of the OpenAI size table for a ratio ("16:9") and a tier; no size for tier 3K.
std::expected<std::string, std::string> openai_image_size_for_ratio(std::string_view ratio, std::string_view tier);

// The Seedream generation body; "image" is one data URL, or an array of the first ten.
nlohmann::json build_seedream_request_body(std::string_view model, std::string_view prompt, std::string_view size,
                                           const std::vector<RequestImage>& images);

// The Gemini generateContent body, compact with its keys in byte order: the text part, then an inline part
// for each of the first ten images, then the generation settings. Each image's base64 text goes out as a
// view of the image's own (an escaped copy only when it holds line breaks), never joined into one string.
inline constexpr std::size_t kMaxGeminiImageParts = 10;
PiecesBody build_gemini_request_body(std::string_view text_part, const std::vector<RequestImage>& images,
                                     std::string_view aspect_ratio, std::string_view tier);

// {"type": "image_url", "url": url}
nlohmann::json image_url_object(std::string_view url);

// One URL sets "image" (and drops "images"), two or more set "images" (and drop "image"), none leaves
// the body alone.
void set_grok_image_field(nlohmann::json& body, const std::vector<std::string>& data_urls);

struct GrokImageRequest {
  nlohmann::json body;
  std::string endpoint_path;  // "/v1/images/generations" or "/v1/images/edits"
  std::string model;          // trimmed, letter case as given
};

std::expected<GrokImageRequest, std::string> build_grok_image_request(
    std::string_view endpoint_word, std::string_view model, std::string_view prompt, std::string_view aspect_ratio,
    std::string_view resolution, std::uint64_t requested_count, const std::vector<RequestImage>& images);

// The gateway's error text with the counts of reference images the client decoded and sent appended,
// so that a "0 images" complaint from the relay can be told apart from a client fault.
std::string classify_reference_image_field(std::string_view error_text, std::size_t decoded_count,
                                           const nlohmann::json& sent_body);

}  // namespace calvisk
