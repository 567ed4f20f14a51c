#pragma once
// The user's own provider credentials at rest: one file "video-master-credentials.bin" in the roaming
// configuration folder, holding the compact JSON record sealed with the platform's data protection, so
// the copy on disk is useless without this user's key. A save replaces the file whole (temporary file,
// flush, rename): a crash mid-save leaves the previous credentials readable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data_protection.hpp"
#include "platform/folders.hpp"
#include "video/provider_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kVideoCredentialsFileName = "video-master-credentials.bin";
inline constexpr std::string_view kDefaultVideoProjectName = "default";
inline constexpr std::size_t kVideoCredentialMaxBytes = 4096;
// The largest buffer the protection accepts.
inline constexpr std::uint64_t kProtectedBytesLimit = 4294967295u;

inline constexpr std::string_view kVideoApiKeyBlank = "ARK 视频 API Key 不能为空";
inline constexpr std::string_view kVideoAccessKeysUnpaired = "Access Key ID 与 Secret Access Key 必须同时填写";
inline constexpr std::string_view kVideoProjectNameBlank = "ProjectName 不能为空";
inline constexpr std::string_view kVideoCredentialTooLongSuffix = " 长度超过安全限制";
inline constexpr std::string_view kVideoApiKeyLabel = "ARK 视频 API Key";
inline constexpr std::string_view kVideoAccessKeyIdLabel = "Access Key ID";
inline constexpr std::string_view kVideoSecretAccessKeyLabel = "Secret Access Key";
inline constexpr std::string_view kVideoProjectNameLabel = "ProjectName";

inline constexpr std::string_view kVideoCredentialsSerializeFailedPrefix = "序列化 yundance 配置失败: ";
inline constexpr std::string_view kVideoCredentialsSaveFailedPrefix = "保存 yundance 配置失败: ";
inline constexpr std::string_view kVideoCredentialsReadFailedPrefix = "读取 yundance 配置失败: ";
inline constexpr std::string_view kVideoCredentialsParseFailedPrefix = "解析 yundance 配置失败: ";
inline constexpr std::string_view kVideoCredentialsAnswerFailedPrefix = "返回 yundance 配置失败: ";
inline constexpr std::string_view kConfigFolderUnavailablePrefix = "获取应用配置目录失败: ";
inline constexpr std::string_view kConfigFolderNotCreatedPrefix = "创建应用配置目录失败: ";
inline constexpr std::string_view kProtectionTooLarge = "yundance 配置超过 DPAPI 长度限制";
inline constexpr std::string_view kProtectionSealFailed = "Windows DPAPI 加密 yundance 配置失败";
inline constexpr std::string_view kProtectionOpenFailed = "Windows DPAPI 解密 yundance 配置失败";

// Where the credentials come from and go to.
struct VideoCredentialsStore {
  const Folders& folders;
  DataProtection& protection;
};

// The record's rules, first failure wins: apiKey not blank, the access keys both blank or both given,
// projectName not blank, each member at most 4096 bytes (blankness after trimming White_Space, length
// of the value as given).
std::expected<void, std::string> validate_video_credentials(const VideoMasterCredentials& credentials);

// The record as stored: {"apiKey","accessKeyId","secretAccessKey","projectName"} in that order, compact.
std::string video_credentials_text(const VideoMasterCredentials& credentials);

// The record as answered to the page.
nlohmann::json video_credentials_json(const VideoMasterCredentials& credentials);

// The record with three empty keys and the project "default", used while nothing is stored.
VideoMasterCredentials default_video_credentials();

// The file's path; creates the configuration folder when it is missing.
std::expected<std::filesystem::path, std::string> video_credentials_path(const Folders& folders);

// Seal and open with the platform's protection, with the texts the page shows.
std::expected<std::vector<std::uint8_t>, std::string> dpapi_protect(DataProtection& protection,
                                                                    std::span<const std::uint8_t> plain);
std::expected<std::vector<std::uint8_t>, std::string> dpapi_unprotect(DataProtection& protection,
                                                                      std::span<const std::uint8_t> sealed);

// The stored record (the default one while no file exists; nothing is created), checked by the rules.
// A key written twice in the file is refused.
std::expected<VideoMasterCredentials, std::string> read_video_credentials_file(const VideoCredentialsStore& store);

// Body of "save_video_master_credentials": {"saved": true}; nothing is written when a step fails.
std::expected<nlohmann::json, std::string> save_video_credentials(const VideoCredentialsStore& store,
                                                                  const VideoMasterCredentials& credentials);

// Body of "load_video_master_credentials".
std::expected<nlohmann::json, std::string> load_video_credentials(const VideoCredentialsStore& store);

}  // namespace calvisk
