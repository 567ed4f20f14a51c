#include "video/video_credentials.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Only the user may read the sealed file; the seal is what protects it, this keeps it out of sight too.
constexpr mode_t kCredentialsFileMode = 0600;
// Far above the largest record a save writes (four members of 4096 bytes, escaped, sealed); a larger file
// is not ours and is not read into memory on the main thread.
constexpr std::uint64_t kCredentialsFileLimit = 1 << 20;

struct Member {
  std::string_view key;
  std::string_view label;
  std::string VideoMasterCredentials::*field;
};

constexpr std::array<Member, 4> kMembers{{
    {"apiKey", kVideoApiKeyLabel, &VideoMasterCredentials::api_key},
    {"accessKeyId", kVideoAccessKeyIdLabel, &VideoMasterCredentials::access_key_id},
    {"secretAccessKey", kVideoSecretAccessKeyLabel, &VideoMasterCredentials::secret_access_key},
    {"projectName", kVideoProjectNameLabel, &VideoMasterCredentials::project_name},
}};

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::string fail_text(std::string_view prefix, std::string_view cause) {
  return std::string(prefix) + std::string(cause);
}

// What a stored value is when it is not the text it should be, in the words of the argument decoder.
std::string describe_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "string";
  }
}

// The stored object decoded as the record: a member of the wrong type first (in key order), then the
// first missing member (in record order); other keys are skipped.
std::expected<VideoMasterCredentials, std::string> decode_stored(const json& value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + describe_kind(value) + ", expected struct VideoMasterCredentials");
  }
  for (const auto& [key, member] : value.items()) {
    for (const Member& m : kMembers) {
      if (key == m.key && !member.is_string()) {
        return std::unexpected("invalid type: " + describe_kind(member) + ", expected a string");
      }
    }
  }
  VideoMasterCredentials credentials;
  for (const Member& m : kMembers) {
    const auto it = value.find(std::string(m.key));
    if (it == value.end()) return std::unexpected("missing field `" + std::string(m.key) + "`");
    credentials.*m.field = it->get<std::string>();
  }
  return credentials;
}

}  // namespace

std::expected<void, std::string> validate_video_credentials(const VideoMasterCredentials& credentials) {
  if (blank(credentials.api_key)) return std::unexpected(std::string(kVideoApiKeyBlank));
  if (blank(credentials.access_key_id) != blank(credentials.secret_access_key)) {
    return std::unexpected(std::string(kVideoAccessKeysUnpaired));
  }
  if (blank(credentials.project_name)) return std::unexpected(std::string(kVideoProjectNameBlank));
  for (const Member& m : kMembers) {
    if ((credentials.*m.field).size() > kVideoCredentialMaxBytes) {
      return std::unexpected(std::string(m.label) + std::string(kVideoCredentialTooLongSuffix));
    }
  }
  return {};
}

std::string video_credentials_text(const VideoMasterCredentials& credentials) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const Member& m : kMembers) record[std::string(m.key)] = credentials.*m.field;
  return json_compact(record);
}

json video_credentials_json(const VideoMasterCredentials& credentials) {
  json record = json::object();
  for (const Member& m : kMembers) record[std::string(m.key)] = credentials.*m.field;
  return record;
}

VideoMasterCredentials default_video_credentials() {
  return VideoMasterCredentials{.project_name = std::string(kDefaultVideoProjectName)};
}

std::expected<std::filesystem::path, std::string> video_credentials_path(const Folders& folders) {
  const std::filesystem::path folder = folders.roaming_data();
  if (folder.empty()) return std::unexpected(fail_text(kConfigFolderUnavailablePrefix, "no configuration folder"));
  if (auto made = ensure_dir(folder); !made) return std::unexpected(fail_text(kConfigFolderNotCreatedPrefix, made.error()));
  return folder / kVideoCredentialsFileName;
}

std::expected<std::vector<std::uint8_t>, std::string> dpapi_protect(DataProtection& protection,
                                                                    std::span<const std::uint8_t> plain) {
  if (plain.size() > kProtectedBytesLimit) return std::unexpected(std::string(kProtectionTooLarge));
  auto sealed = protection.seal(plain);
  // The platform's own cause is not shown: the page has one text for a failed seal.
  if (!sealed) return std::unexpected(std::string(kProtectionSealFailed));
  return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, std::string> dpapi_unprotect(DataProtection& protection,
                                                                      std::span<const std::uint8_t> sealed) {
  if (sealed.size() > kProtectedBytesLimit) return std::unexpected(std::string(kProtectionTooLarge));
  auto plain = protection.open(sealed);
  if (!plain) return std::unexpected(std::string(kProtectionOpenFailed));
  return std::move(*plain);
}

std::expected<VideoMasterCredentials, std::string> read_video_credentials_file(const VideoCredentialsStore& store) {
  auto path = video_credentials_path(store.folders);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // Anything under the name but nothing at all is read, so that an unreadable file is reported as such.
  if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::not_found) {
    return default_video_credentials();
  }

  // Our own file: a link, a FIFO or a device under its name is not read.
  auto bytes = read_file(*path, kCredentialsFileLimit, Links::NoFollow);
  if (!bytes) return std::unexpected(fail_text(kVideoCredentialsReadFailedPrefix, bytes.error().system_text()));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto plain = dpapi_unprotect(store.protection, {data, bytes->size()});
  if (!plain) return std::unexpected(std::move(plain.error()));

  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto parsed = json_parse(text, JsonReadOptions{.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(fail_text(kVideoCredentialsParseFailedPrefix, parsed.error()));
  auto credentials = decode_stored(*parsed);
  if (!credentials) return std::unexpected(fail_text(kVideoCredentialsParseFailedPrefix, credentials.error()));
  if (auto valid = validate_video_credentials(*credentials); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*credentials);
}

std::expected<json, std::string> save_video_credentials(const VideoCredentialsStore& store,
                                                        const VideoMasterCredentials& credentials) {
  if (auto valid = validate_video_credentials(credentials); !valid) return std::unexpected(std::move(valid.error()));
  std::string text;
  try {
    text = video_credentials_text(credentials);
  } catch (const std::exception& e) {
    return std::unexpected(fail_text(kVideoCredentialsSerializeFailedPrefix, e.what()));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  auto sealed = dpapi_protect(store.protection, {data, text.size()});
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto path = video_credentials_path(store.folders);
  if (!path) return std::unexpected(std::move(path.error()));
  // Replaced whole, never rewritten in place: a crash or a full disk leaves the previous file as it was.
  if (auto written = write_file_atomic(*path, ByteView(*sealed), kCredentialsFileMode); !written) {
    return std::unexpected(fail_text(kVideoCredentialsSaveFailedPrefix, written.error().system_text()));
  }
  return json{{"saved", true}};
}

std::expected<json, std::string> load_video_credentials(const VideoCredentialsStore& store) {
  auto credentials = read_video_credentials_file(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  try {
    return video_credentials_json(*credentials);
  } catch (const std::exception& e) {
    return std::unexpected(fail_text(kVideoCredentialsAnswerFailedPrefix, e.what()));
  }
}

}  // namespace calvisk
