/*
 * Decodes a JSON array of inline-image captures and writes each one as a new file in the project
 * folder. Each write uses a fresh name and never overwrites a file. It returns one JSON row per
 * saved file, in input order. The folder is created before any capture is read. Every file name in
 * a call shares one clock stamp. The first bad capture or failed write ends the call, and files
 * saved before it stay on disk.
 */
#include "history/capture_save.hpp"

#include <cstring>

#include "core/file_queries.hpp"
#include "core/file_writing.hpp"
#include "core/unicode.hpp"
#include "history/file_writer.hpp"
#include "history/media_types.hpp"
#include "history/path_text.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

// Past this many taken names something else is wrong.
constexpr int kNameCandidates = 1000;

}  // namespace

// n counts from 1, matching the position the page shows.
std::string capture_missing_data_text(std::size_t n) { return "第 " + std::to_string(n) + " 张3D截图缺少图片数据"; }
std::string capture_not_image_text(std::size_t n) { return "第 " + std::to_string(n) + " 张3D截图不是有效图片"; }

std::expected<nlohmann::json, std::string> save_3d_captures_to_history(const Folders& folders,
                                                                       const nlohmann::json& captures,
                                                                       const std::optional<std::string>& output_dir,
                                                                       const std::optional<std::string>& project_name,
                                                                       const WallClockMs& clock) {
  // Returns before any folder is made, both for a non-array and for an empty array, which gives an
  // empty row list.
  if (!captures.is_array()) return std::unexpected(std::string(kCapturesNotArray));
  nlohmann::json rows = nlohmann::json::array();
  if (captures.empty()) return rows;
  const std::filesystem::path project = resolve_project_directory(folders, output_dir, project_name);
  if (auto made = make_folders(project); !made) {
    return std::unexpected(std::string(kCaptureFolderFailed) + path_text(project) + ": " + made.error().system_text());
  }
  // Read once, so every capture of the call shares one stamp and differs only by n and k.
  const std::string stamp = std::to_string(clock());
  for (std::size_t n = 1; n <= captures.size(); ++n) {
    const nlohmann::json& capture = captures[n - 1];
    // A capture must be an object whose "dataUrl" is a string starting with "data:image/"; any
    // other shape reports the missing-data text for that n.
    const auto data = capture.is_object() ? capture.find("dataUrl") : capture.end();
    if (!capture.is_object() || data == capture.end() || !data->is_string() ||
        !data->get_ref<const std::string&>().starts_with("data:image/")) {
      return std::unexpected(capture_missing_data_text(n));
    }
    auto image = decode_inline_image(data->get_ref<const std::string&>(), std::nullopt, kCaptureSource);
    if (!image) return std::unexpected(capture_not_image_text(n));

    // fileName only labels the row; it is taken untrimmed when not blank, and it never becomes the
    // stored file name.
    std::string name(kCaptureDefaultName);
    if (const auto given = capture.find("fileName"); given != capture.end() && given->is_string() &&
                                                      !trim_unicode_white_space(given->get_ref<const std::string&>()).empty()) {
      name = given->get<std::string>();
    }
    const std::string_view extension = normalize_image_extension(image->mime);
    std::string id;
    std::filesystem::path path;
    std::string error;
    bool written = false;
    // Tries up to kNameCandidates names. With stamp 1000, the second capture and a third try, the
    // name is "3d-capture-1000-2-3.<ext>". An existing entry (lstat, so a dangling link counts
    // too) skips to the next k. A write failure that is not a taken name stops the loop at once.
    for (int k = 1; k <= kNameCandidates && !written; ++k) {
      id = "3d-capture-" + stamp + "-" + std::to_string(n) + (k > 1 ? "-" + std::to_string(k) : "");
      path = project / (id + "." + std::string(extension));
      if (exists_at(path)) {
        error = std::strerror(EEXIST);
        continue;
      }
      auto saved = write_new_file_with_parents(path, image->bytes, 1);
      if (saved) {
        written = true;
      } else {
        error = saved.error().cause;
        if (!saved.error().name_taken) break;
      }
    }
    // If every candidate was taken, the text ends with the EEXIST message and the last path tried.
    if (!written) return std::unexpected(std::string(kCaptureSaveFailed) + path_text(path) + ": " + error);
    // "filePath" and "path" carry the same text; "fileName" is the stored name, not the caller's
    // label.
    rows.push_back({{"id", id},
                    {"name", name},
                    {"fileName", path.filename().string()},
                    {"filePath", path_text(path)},
                    {"path", path_text(path)},
                    {"mime", image->mime},
                    {"size", image->bytes.size()},
                    {"source", kCaptureSource}});
  }
  return rows;
}

}  // namespace calvisk
