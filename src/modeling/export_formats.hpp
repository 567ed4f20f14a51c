#pragma once
// The formats a model export may have, and the checks a finished export must pass before it reaches its
// chosen name. Each check reads only what it needs: a header, the end of a ZIP, OBJ lines until a vertex
// and a face have been seen, or the project container's index and assets.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace calvisk {

class FileView;

struct ModelExportFormat {
  std::string_view key;           // also the extension
  std::string_view filter_label;  // the save dialog's filter name
};

inline constexpr std::string_view kExportFormatUnsupported = "不支持的模型导出格式";

// The row of the key after trimming and ASCII lower-casing; none for an unlisted key.
std::optional<ModelExportFormat> find_export_format(std::string_view key);

// The check of the format `key` for a file of `size` bytes: nothing when it passes, else its text.
std::expected<void, std::string> check_export_file(std::string_view key, const FileView& file, std::uint64_t size);

std::expected<void, std::string> check_glb(const FileView& file, std::uint64_t size);
std::expected<void, std::string> check_stl(const FileView& file, std::uint64_t size);
std::expected<void, std::string> check_obj(const FileView& file);
std::expected<void, std::string> check_xlsx(const FileView& file, std::uint64_t size);

}  // namespace calvisk
