#include "modeling/cad_document.hpp"

#include "core/file_reading.hpp"
#include "core/json_large.hpp"
#include "modeling/project_location.hpp"

namespace calvisk {

namespace {

constexpr std::string_view kFolderInvalidPrefix = "项目目录无效: ";
constexpr std::string_view kDocumentPathInvalidPrefix = "CAD文档路径无效: ";
constexpr std::string_view kReadFailedPrefix = "读取CAD标准化文档失败 ";
constexpr std::string_view kNotJsonPrefix = "CAD标准化文档JSON无效: ";

bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// The reference as a relative path, or none when it is absolute or names a root, a drive or "..".
// Both "/" and "\" separate components, as the pages may write either.
std::optional<std::filesystem::path> relative_reference(std::string_view ref) {
  if (!ref.empty() && (ref.front() == '/' || ref.front() == '\\')) return std::nullopt;
  std::filesystem::path relative;
  std::size_t start = 0;
  for (bool first = true; start <= ref.size(); first = false) {
    const std::size_t end = ref.find_first_of("/\\", start);
    const std::string_view component = ref.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component == ".." || (first && is_drive_prefix(component))) return std::nullopt;
    if (!component.empty() && component != ".") relative /= std::string(component);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return relative;
}

bool lies_under(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

std::string read_failure(const std::filesystem::path& path, std::string_view cause) {
  return std::string(kReadFailedPrefix) + path_text(path) + ": " + std::string(cause);
}

}  // namespace

std::expected<nlohmann::json, std::string> load_cad_document(const Folders& folders,
                                                             const LoadCadDocumentRequest& request,
                                                             std::uint64_t limit) {
  const std::filesystem::path root = zendur_module_root(folders, request.output_dir, request.project_name);
  const auto relative = relative_reference(request.document_ref);
  if (!relative) return std::unexpected(std::string(kDocumentRefInvalid));

  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(std::string(kFolderInvalidPrefix) + ec.message());
  const std::filesystem::path document = std::filesystem::canonical(root / *relative, ec);
  if (ec) return std::unexpected(std::string(kDocumentPathInvalidPrefix) + ec.message());
  if (!lies_under(canonical_root, document)) return std::unexpected(std::string(kDocumentOutsideProject));

  // Opened beneath the folder as it was checked: a link or a way out that appears meanwhile is refused, and
  // a FIFO or a device there neither blocks the main thread nor is read.
  auto file = open_beneath(canonical_root, document.lexically_relative(canonical_root));
  if (!file) return std::unexpected(read_failure(document, file.error().system_text()));
  // Refused by its size before any of it is read; the reader stops at the limit too, in case the file
  // grows meanwhile.
  if (file->size() > limit) return std::unexpected(std::string(kDocumentTooLarge));
  JsonFileOptions options;
  options.max_bytes = limit;
  auto parsed = json_read_file(file->fd(), options);
  if (!parsed) {
    const JsonFileFailure& failure = parsed.error();
    switch (failure.kind) {
      case JsonFileFailureKind::TooLarge: return std::unexpected(std::string(kDocumentTooLarge));
      case JsonFileFailureKind::NotJson: return std::unexpected(std::string(kNotJsonPrefix) + failure.text);
      case JsonFileFailureKind::Unreadable: break;
    }
    return std::unexpected(read_failure(document, failure.text));
  }
  return std::move(*parsed);
}

}  // namespace calvisk
