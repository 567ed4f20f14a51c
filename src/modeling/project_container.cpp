/*
 * Checks a generated .orvane project container and answers the message of the first test that
 * fails. validate_project_container reads the 12-byte header, then the metadata JSON, then walks
 * the asset index. For version 2 it hands each asset's byte range to check_asset_digest, which
 * streams it through SHA-256 in 64 KiB blocks. Asset offsets count from the end of the metadata,
 * and every sum on them saturates, so an oversized value fails the end-of-file test instead of
 * wrapping.
 */
#include "modeling/project_container.hpp"

#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "core/file_reading.hpp"
#include "core/json_large.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "modeling/name_text.hpp"

namespace calvisk {

namespace {

using nlohmann::json;

constexpr std::string_view kHeaderShort = "生成的工程文件头不完整";
constexpr std::string_view kStructureInvalid = "生成的 .orvane 工程文件结构无效";
constexpr std::string_view kMetadataShort = "生成的工程文件元数据不完整";
constexpr std::string_view kMetadataNotJson = "生成的工程文件元数据无法解析";
constexpr std::string_view kMetadataInvalid = "生成的 .orvane 工程文件元数据无效";
constexpr std::string_view kIndexMissing = "生成的工程文件缺少资源索引";
constexpr std::string_view kIndexInvalid = "生成的工程文件资源索引无效";
constexpr std::string_view kOffsetInvalid = "生成的工程文件资源偏移无效";
constexpr std::string_view kSizeInvalid = "生成的工程文件资源长度无效";
constexpr std::string_view kDigestFormInvalid = "生成的工程文件资源校验值无效";
constexpr std::string_view kAssetSeekFailed = "读取工程资源失败";
constexpr std::string_view kAssetShort = "工程资源数据不完整";
constexpr std::string_view kDigestMismatch = "生成的工程文件资源校验失败";

constexpr std::string_view kMagic = "ORVANE01";
constexpr std::string_view kFormatName = "orvane-project";
constexpr std::string_view kAssetScheme = "asset://";
constexpr std::size_t kHashBlock = 65'536;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A JSON integer that fits an unsigned 64-bit value; negatives and fractions count as absent.
std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Clamps at the maximum instead of wrapping: saturating_add(kU64Max - 1, 5) gives kU64Max, which
// exceeds any real file size, so the range test against size still fails.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

bool is_hex_digest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<void, std::string> check_asset_digest(const FileView& file, std::uint64_t start, std::uint64_t size,
                                                    const std::string& expected) {
  std::vector<std::uint8_t> block(kHashBlock);
  Sha256 digest;
  std::uint64_t done = 0;
  while (done < size) {
    // Reads at most one block at a time; a 70000-byte asset is read as 65536 bytes, then 4464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, size - done));
    const long long n = file.read_some(start + done, std::span(block).first(want));
    // A failed read before any byte arrives counts as a failed seek and a later one as short data;
    // a zero read means the file ended inside the asset.
    if (n < 0) return fail(done == 0 ? kAssetSeekFailed : kAssetShort);
    if (n == 0) return fail(kAssetShort);
    digest.update(ByteView(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n))));
    done += static_cast<std::uint64_t>(n);
  }
  const auto value = digest.finish();
  std::string hex;
  append_hex_lower(value, hex);
  if (hex != ascii_lower(expected)) return fail(kDigestMismatch);
  return {};
}

}  // namespace

std::expected<void, std::string> validate_project_container(const FileView& file, std::uint64_t size) {
  std::array<std::uint8_t, 12> header{};
  if (!file.read_exact(0, header)) return fail(kHeaderShort);
  // Bytes 8 to 11 hold the metadata length, least significant first: bytes 16,0,0,0 give 16 and
  // bytes 0,1,0,0 give 256.
  const std::uint64_t length = static_cast<std::uint64_t>(header[8]) | static_cast<std::uint64_t>(header[9]) << 8 |
                               static_cast<std::uint64_t>(header[10]) << 16 |
                               static_cast<std::uint64_t>(header[11]) << 24;
  const bool magic = std::string_view(reinterpret_cast<const char*>(header.data()), 8) == kMagic;
  // The metadata is read whole, so its length is held to what the page ever writes before any read.
  if (length < 1 || !magic || 12 + length > size || length > kContainerMetadataLimit) return fail(kStructureInvalid);

  std::string text(static_cast<std::size_t>(length), '\0');
  if (!file.read_exact(12, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) {
    return fail(kMetadataShort);
  }
  auto metadata = json_parse_large(text);
  if (!metadata) return fail(kMetadataNotJson);
  // The metadata text can be up to 64 MiB, so it is released once parsed rather than held while
  // the asset checks run.
  text.clear();
  text.shrink_to_fit();

  const json& meta = *metadata;
  // A missing or non-integer version becomes 0, which then fails the test for 1 or 2; metadata
  // that is not an object fails earlier, at the asset index test.
  const std::uint64_t version = meta.is_object() ? unsigned_member(meta, "version").value_or(0) : 0;
  const auto assets = meta.is_object() ? meta.find("assets") : meta.end();
  if (!meta.is_object() || assets == meta.end() || !assets->is_array()) return fail(kIndexMissing);
  const auto format = meta.find("format");
  const auto scene = meta.find("scene");
  const bool format_ok = format != meta.end() && format->is_string() && format->get_ref<const std::string&>() == kFormatName;
  if (!format_ok || (version != 1 && version != 2) || scene == meta.end() || !scene->is_object()) {
    return fail(kMetadataInvalid);
  }

  const std::uint64_t data_start = 12 + length;
  std::set<std::string> urls;
  for (const json& entry : *assets) {
    // An entry that is not an object is read as an empty object, so it fails on its missing offset
    // with kOffsetInvalid.
    static const json kEmpty = json::object();
    const json& fields = entry.is_object() ? entry : kEmpty;
    const auto url_it = fields.find("url");
    const std::string url = url_it != fields.end() && url_it->is_string() ? url_it->get<std::string>() : std::string();
    const auto offset = unsigned_member(fields, "offset");
    if (!offset) return fail(kOffsetInvalid);
    const auto asset_size = unsigned_member(fields, "size");
    if (!asset_size) return fail(kSizeInvalid);
    // Offsets are relative to the bytes after the header and metadata: with 100 bytes of metadata,
    // offset 0 starts at byte 112.
    const std::uint64_t start = saturating_add(*offset, data_start);
    const std::uint64_t end = saturating_add(start, *asset_size);
    if (url.size() < kAssetScheme.size() || !url.starts_with(kAssetScheme) || !urls.insert(url).second ||
        *asset_size > kContainerAssetLimit || end > size) {
      return fail(kIndexInvalid);
    }
    // Only version 2 carries digests; a version 1 index passes on its ranges alone.
    if (version == 2) {
      const auto digest = fields.find("sha256");
      if (digest == fields.end() || !is_hex_digest(*digest)) return fail(kDigestFormInvalid);
      if (auto checked = check_asset_digest(file, start, *asset_size, digest->get<std::string>()); !checked) {
        return checked;
      }
    }
  }
  return {};
}

}  // namespace calvisk
