#pragma once
// The account's cache of reference media: every picture, video or sound the page imports is kept, decoded,
// under "references/<source id>" of the scope folder (the source id being the lower-case hex SHA-256 of the
// content), with "<source id>.json" holding its media type and name. A stored task names its references
// by source id, so it can be submitted again after a restart: each copy is then read back, checked
// against its id and sent through the image relay once more.
//
// An import decodes, hashes and checks an existing copy without the store lock; it takes the lock only for
// its writes, so a large import never holds up the listing or saving of tasks for longer than that.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "video/provider_requests.hpp"
#include "video/reference_cache_paths.hpp"
#include "video/reference_relay.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {

class VideoTaskStore;

inline constexpr std::string_view kReferenceEmpty = "参考素材为空";
inline constexpr std::string_view kReferenceEncodingInvalid = "参考素材编码无效";
inline constexpr std::string_view kReferenceTypeInvalid = "参考素材类型无效";
inline constexpr std::string_view kReferenceTextTooLong = "参考素材超过50MB";
inline constexpr std::string_view kReferenceSizeInvalid = "参考素材必须大于0且不超过50MB";
inline constexpr std::string_view kReferenceCopyDamaged = "参考素材校验失败，请重新导入素材";

inline constexpr std::size_t kReferenceMaxBase64Chars = 73'400'320;  // 70 MiB of text after the comma
inline constexpr std::string_view kReferenceDefaultName = "reference.png";
inline constexpr std::string_view kReferenceDefaultMime = "application/octet-stream";

// True when `source_id` is the lower-case hex SHA-256 of `bytes`.
bool matches_source_id(std::string_view source_id, std::string_view bytes);

// A data address decoded and named, ready to be stored.
struct DecodedReference {
  std::string source_id;
  std::string mime;
  std::string name;
  std::string bytes;
};

// `dataUrl` and `fileName` of the request checked and decoded, with their texts. No file is touched.
std::expected<DecodedReference, std::string> decode_reference_import(const nlohmann::json& request);

// The action "cacheReference": decodes, then stores the content (unless a sound copy is there already)
// and the description under the store lock. Answers {mime, name, sourceId}.
std::expected<nlohmann::json, std::string> import_reference_asset(VideoTaskStore& store,
                                                                  const std::filesystem::path& scope,
                                                                  const nlohmann::json& request);

// The cached reference read back, checked against its id and made into a relay upload to
// `settings.reference_upload_base_url` with an empty upload code.
std::expected<VideoReferenceUploadRequest, std::string> load_reference_for_upload(
    const std::filesystem::path& scope, std::string_view source_id, const VideoProviderSettings& settings);

}  // namespace calvisk
