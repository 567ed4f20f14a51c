/*
 * Turns a page's data URL import into a file named by its content hash plus a JSON description
 * beside it, and turns such a file back into a relay upload. decode_reference_import checks and
 * decodes the text without touching disk. import_reference_asset then writes the content, unless a
 * readable copy already hashes to the id, and always writes the description, under the store lock.
 * load_reference_for_upload reads the content back and refuses it unless its SHA-256 still equals
 * the id. It then rebuilds a data URL from the stored media type and name.
 */
#include "video/reference_cache.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "core/base64.hpp"
#include "core/file_reading.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "history/file_writer.hpp"
#include "video/local_task_store.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// The media type of a "data:<type>;base64" header, when it names a picture, a video or a sound.
std::optional<std::string_view> reference_media_type(std::string_view header) {
  constexpr std::string_view prefix = "data:";
  constexpr std::string_view suffix = ";base64";
  if (header.size() < prefix.size() + suffix.size() || !header.starts_with(prefix) || !header.ends_with(suffix)) {
    return std::nullopt;
  }
  // Example: "data:image/png;base64" passes the checks above and leaves "image/png" between prefix
  // and suffix; "data:text/plain;base64" is then refused by the type test below.
  const std::string_view type = header.substr(prefix.size(), header.size() - prefix.size() - suffix.size());
  if (type.size() < 6) return std::nullopt;
  if (!type.starts_with("image/") && !type.starts_with("video/") && !type.starts_with("audio/")) return std::nullopt;
  return type;
}

// The last component of a file name given by the page (either kind of slash), if it has a usable one.
std::optional<std::string> last_component(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing slashes were trimmed first, so "photos/cat.png/" gives "cat.png" and
  // "C:\\photos\\cat.png" gives "cat.png". "", "." and ".." give nothing, and the caller then
  // falls back to kReferenceDefaultName.
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// The description sits beside the content as "<source id>.json"; += appends, so the id is kept
// whole rather than having an extension replaced.
fs::path description_path(const fs::path& content) {
  fs::path path = content;
  path += ".json";
  return path;
}

// A copy counts only when it can be read within kReferenceMaxBytes and still hashes to the id. A
// missing, unreadable or altered file gives false, so the import writes the content again.
bool sound_copy_at(const fs::path& content, std::string_view source_id) {
  auto bytes = read_file(content, kReferenceMaxBytes);
  return bytes && matches_source_id(source_id, *bytes);
}

}  // namespace

bool matches_source_id(std::string_view source_id, std::string_view bytes) {
  return sha256_hex(ByteView(bytes)) == source_id;
}

// Each failure has its own text, checked in this order: no string dataUrl, no comma, a header that
// is not an image, video or audio base64 header, too much text, text that does not decode, then a
// decoded size of 0 or above kReferenceMaxBytes.
std::expected<DecodedReference, std::string> decode_reference_import(const json& request) {
  const json* data_url = json_member(request, "dataUrl");
  if (data_url == nullptr || !data_url->is_string()) return std::unexpected(std::string(kReferenceEmpty));
  const std::string_view text = data_url->get_ref<const std::string&>();
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string(kReferenceEncodingInvalid));
  const auto mime = reference_media_type(text.substr(0, comma));
  if (!mime) return std::unexpected(std::string(kReferenceTypeInvalid));
  const std::string_view payload = text.substr(comma + 1);
  // Measured before decoding, so an oversized text costs no second copy.
  if (payload.size() > kReferenceMaxBase64Chars) return std::unexpected(std::string(kReferenceTextTooLong));
  auto bytes = base64_decode(payload);
  if (!bytes) return std::unexpected(std::string(kReferenceEncodingInvalid));
  if (bytes->empty() || bytes->size() > kReferenceMaxBytes) {
    return std::unexpected(std::string(kReferenceSizeInvalid));
  }
  DecodedReference decoded;
  // The id is the hash of the decoded bytes, so the same content imported under two names or media
  // types shares one content file.
  decoded.source_id = sha256_hex(ByteView(*bytes));
  decoded.mime = std::string(*mime);
  const json* file_name = json_member(request, "fileName");
  std::optional<std::string> name;
  if (file_name != nullptr && file_name->is_string()) name = last_component(file_name->get_ref<const std::string&>());
  decoded.name = name ? std::move(*name) : std::string(kReferenceDefaultName);
  decoded.bytes = std::move(*bytes);
  return decoded;
}

std::expected<json, std::string> import_reference_asset(VideoTaskStore& store, const fs::path& scope,
                                                        const json& request) {
  auto decoded = decode_reference_import(request);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto content = reference_asset_path(scope, decoded->source_id);
  if (!content) return std::unexpected(std::move(content.error()));
  // Every write replaces its file by a rename, so a copy can be checked without the lock; a copy that
  // turns up between the check and the write holds these very bytes.
  const bool keep_copy = sound_copy_at(*content, decoded->source_id);

  auto hold = store.acquire();
  if (!hold) return std::unexpected(std::move(hold.error()));
  // With a sound copy the content file is left alone. The description is still rewritten, so the
  // media type and name of the latest import win.
  if (!keep_copy) {
    if (auto written = write_file_with_parents(*content, ByteView(decoded->bytes)); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  const json description{{"mime", decoded->mime}, {"name", decoded->name}};
  if (auto written = write_json_file(description_path(*content), description); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return json{{"mime", decoded->mime}, {"name", decoded->name}, {"sourceId", decoded->source_id}};
}

std::expected<VideoReferenceUploadRequest, std::string> load_reference_for_upload(
    const fs::path& scope, std::string_view source_id, const VideoProviderSettings& settings) {
  auto content = reference_asset_path(scope, source_id);
  if (!content) return std::unexpected(std::move(content.error()));
  // Any read failure, including a file larger than kReferenceMaxBytes, is reported as a missing
  // copy; a file that reads but no longer hashes to the id is reported as damaged.
  auto bytes = read_file(*content, kReferenceMaxBytes);
  if (!bytes) return std::unexpected(std::string(kReferenceCopyMissing));
  if (!matches_source_id(source_id, *bytes)) return std::unexpected(std::string(kReferenceCopyDamaged));
  // An error reading the description passes through as it is. Inside the description, a missing or
  // non-string mime or name falls back to kReferenceDefaultMime or kReferenceDefaultName.
  auto description = read_json_file(description_path(*content));
  if (!description) return std::unexpected(std::move(description.error()));
  const json* mime = json_member(*description, "mime");
  const json* name = json_member(*description, "name");

  VideoReferenceUploadRequest upload;
  upload.base_url = settings.reference_upload_base_url;
  const std::string_view type = mime && mime->is_string() ? std::string_view(mime->get_ref<const std::string&>())
                                                          : kReferenceDefaultMime;
  upload.data_url = base64_encode(ByteView(*bytes));
  // The decoded bytes go before the header is put in front, so that at most two copies are held.
  std::string().swap(*bytes);
  // Example: mime "video/mp4" puts "data:video/mp4;base64," in front of the encoded text, which is
  // the form decode_reference_import accepts.
  upload.data_url.insert(0, "data:" + std::string(type) + ";base64,");
  upload.file_name = name && name->is_string() ? name->get<std::string>() : std::string(kReferenceDefaultName);
  return upload;
}

}  // namespace calvisk
