#pragma once
// The provider's cloud asset catalogue: asset groups and assets of the group types "LivenessFace" and
// "AIGC", listed through the signed asset OpenAPI with the stored access keys. Calls are strictly one
// after another; each action is paged 100 rows at a time, at most 100 pages per group type, and any
// failing call ends the listing with nothing answered.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "video/provider_requests.hpp"
#include "video/video_credentials.hpp"
#include "video/video_provider_settings.hpp"

namespace calvisk {

inline constexpr std::string_view kCloudGroupLivenessFace = "LivenessFace";
inline constexpr std::string_view kCloudGroupAigc = "AIGC";
inline constexpr std::string_view kCloudListGroupsAction = "ListAssetGroups";
inline constexpr std::string_view kCloudListAssetsAction = "ListAssets";
inline constexpr std::uint64_t kCloudPageSize = 100;
inline constexpr std::uint64_t kCloudMaxPages = 100;

inline constexpr std::string_view kCloudAccessKeysMissing =
    "请先在 yundance 配置中填写并保存 Access Key ID 与 Secret Access Key";
inline constexpr std::string_view kCloudGroupTypeInvalid = "云端素材类型必须是 LivenessFace 或 AIGC";
inline constexpr std::string_view kCloudCallFailedPrefix = "调用 yundance 云端素材接口失败：";
inline constexpr std::string_view kCloudReadFailedPrefix = "读取 yundance 云端素材响应失败: ";
inline constexpr std::string_view kCloudInvalidJsonPrefix = "yundance 云端素材接口返回无效 JSON（HTTP ";
inline constexpr std::string_view kCloudInvalidJsonSuffix = "）";

// One signed POST of `action` with `body` (written compact, keys in byte order, exactly the bytes
// signed). Gives the page data: the reply's "Result" when present, else the whole reply; or the
// failure text (a provider error at any status, a non-2xx status, a transport or JSON failure).
std::expected<nlohmann::json, std::string> call_cloud_asset_api(const VideoProviderSettings& settings,
                                                                 const VideoMasterCredentials& credentials,
                                                                 std::string_view action,
                                                                 const nlohmann::json& body);

// The request body of one page of an action.
nlohmann::json cloud_list_body(std::string_view action, std::string_view group_type, std::uint64_t page,
                               std::string_view project_name);

// Rows from provider elements, members in table order; an element that is not an object gives empty
// texts (a group row keeps the requested group type).
nlohmann::ordered_json cloud_group_row(const nlohmann::json& element, std::string_view group_type);
nlohmann::ordered_json cloud_asset_row(const nlohmann::json& element, std::string_view group_type);

// Whether page `page` + 1 is wanted after a page of `items` rows that gave the total `total` (0: none).
bool cloud_catalog_wants_next_page(std::size_t items, std::uint64_t page, std::uint64_t total);

// Body of "list_video_master_cloud_assets": {"groups", "assets", "projectName"} in that order.
std::expected<nlohmann::ordered_json, std::string> list_cloud_assets(const VideoCredentialsStore& store,
                                                                     const VideoProviderSettings& settings,
                                                                     const VideoMasterCloudCatalogRequest& request);

}  // namespace calvisk
