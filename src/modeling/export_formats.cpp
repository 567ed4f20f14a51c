/*
 * Looks up an export format by key and checks a finished export's bytes against that format's
 * layout before it is published. check_export_file dispatches on the exact key, as
 * find_export_format returns it, to a check that reads through FileView: fixed headers for GLB and
 * STL, a streamed UTF-8 and line scan for OBJ, the ZIP start and end signatures for XLSX, and the
 * project container's validator for orvane. Each check returns the text of its first failure, and
 * any other key gives kExportFormatUnsupported.
 */
#include "modeling/export_formats.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/file_reading.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_container.hpp"

namespace calvisk {

namespace {

constexpr std::array kFormats{
    ModelExportFormat{"glb", "GLB 3D模型"},    ModelExportFormat{"stl", "STL 3D模型"},
    ModelExportFormat{"obj", "OBJ 3D模型"},    ModelExportFormat{"orvane", "Orvane工程文件"},
    ModelExportFormat{"xlsx", "Excel 工作簿"},
};

constexpr std::string_view kGlbShort = "GLB文件头不完整";
constexpr std::string_view kGlbInvalid = "生成的GLB文件头、版本或长度无效";
constexpr std::string_view kStlShort = "生成的STL文件头不完整";
constexpr std::string_view kStlCountMismatch = "生成的STL三角形数量与文件长度不一致";
constexpr std::string_view kObjNotText = "生成的OBJ不是有效文本模型";
constexpr std::string_view kObjIncomplete = "生成的OBJ缺少顶点或面数据";
constexpr std::string_view kXlsxShort = "生成的 Excel 文件头不完整";
constexpr std::string_view kXlsxNotZip = "生成的 Excel 文件不是有效的 XLSX 工作簿";
constexpr std::string_view kXlsxTailShort = "生成的 Excel 文件尾不完整";
constexpr std::string_view kXlsxNoEnd = "生成的 Excel 文件缺少 ZIP 结束记录";

// The end-of-central-directory record with the longest comment.
constexpr std::uint64_t kZipTailBytes = 22 + 65'535;
constexpr std::size_t kObjBuffer = 8'192;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Little-endian 32-bit value from four bytes, the way GLB and STL headers store counts; bytes 02
// 00 00 00 give 2.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// UTF-8 checked as it streams by, so that a sequence split across two reads is judged whole.
class Utf8Stream {
 public:
  // A lead byte sets how many continuation bytes follow and the range allowed for the first of
  // them. The narrower ranges after E0, ED, F0 and F4 refuse overlong forms, UTF-16 surrogates and
  // values above U+10FFFF, while C0, C1 and F5 upward are refused outright.
  bool feed(std::uint8_t byte) {
    if (need_ == 0) {
      if (byte < 0x80) return true;
      if (byte >= 0xC2 && byte <= 0xDF) return start(1, 0x80, 0xBF);
      if (byte == 0xE0) return start(2, 0xA0, 0xBF);
      if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return start(2, 0x80, 0xBF);
      if (byte == 0xED) return start(2, 0x80, 0x9F);
      if (byte == 0xF0) return start(3, 0x90, 0xBF);
      if (byte >= 0xF1 && byte <= 0xF3) return start(3, 0x80, 0xBF);
      if (byte == 0xF4) return start(3, 0x80, 0x8F);
      return false;
    }
    // Only the first continuation byte has the narrowed range; after it the range resets to 80 to
    // BF.
    if (byte < low_ || byte > high_) return false;
    --need_;
    low_ = 0x80;
    high_ = 0xBF;
    return true;
  }
  bool complete() const { return need_ == 0; }

 private:
  bool start(int need, std::uint8_t low, std::uint8_t high) {
    need_ = need;
    low_ = low;
    high_ = high;
    return true;
  }
  int need_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
};

}  // namespace

// Matching happens after trimming and lower-casing, so " GLB " finds the glb row.
std::optional<ModelExportFormat> find_export_format(std::string_view key) {
  const std::string wanted = ascii_lower(trimmed(key));
  for (const auto& format : kFormats) {
    if (format.key == wanted) return format;
  }
  return std::nullopt;
}

std::expected<void, std::string> check_glb(const FileView& file, std::uint64_t size) {
  std::array<std::uint8_t, 12> header{};
  if (!file.read_exact(0, header)) return fail(kGlbShort);
  const bool magic = header[0] == 'g' && header[1] == 'l' && header[2] == 'T' && header[3] == 'F';
  // The second word must be version 2 and the third the whole file length, so a GLB that is short
  // or padded by even one byte fails.
  if (!magic || le32(&header[4]) != 2 || le32(&header[8]) != size) return fail(kGlbInvalid);
  return {};
}

std::expected<void, std::string> check_stl(const FileView& file, std::uint64_t size) {
  std::array<std::uint8_t, 84> header{};
  if (!file.read_exact(0, header)) return fail(kStlShort);
  const std::uint64_t triangles = le32(&header[80]);
  // Binary STL is an 80-byte header, a 4-byte triangle count, then 50 bytes per triangle, so 10
  // triangles need exactly 84 + 500 = 584 bytes. The count is already 64-bit, so multiplying it by
  // 50 cannot overflow.
  if (84 + 50 * triangles != size) return fail(kStlCountMismatch);
  return {};
}

std::expected<void, std::string> check_obj(const FileView& file) {
  std::vector<std::uint8_t> buffer(kObjBuffer);
  Utf8Stream utf8;
  bool vertex = false;
  bool face = false;
  std::uint8_t head[2] = {0, 0};  // the first two bytes of the current line
  std::size_t line_bytes = 0;
  // A line counts only when it starts with "v " or "f ", so "vn" and "vt" lines count as neither.
  // The lambda returns true once both kinds have been seen, and that ends the scan early.
  auto end_line = [&] {
    if (line_bytes >= 2 && head[1] == ' ') {
      if (head[0] == 'v') vertex = true;
      if (head[0] == 'f') face = true;
    }
    line_bytes = 0;
    return vertex && face;
  };
  std::uint64_t offset = 0;
  for (;;) {
    const long long n = file.read_some(offset, buffer);
    if (n < 0) return fail(kObjNotText);
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    for (long long i = 0; i < n; ++i) {
      const std::uint8_t byte = buffer[static_cast<std::size_t>(i)];
      if (!utf8.feed(byte)) return fail(kObjNotText);
      if (byte == '\n') {
        if (end_line()) return {};
        continue;
      }
      // Only a line's first two bytes are kept, so a carriage return before the newline does not
      // matter.
      if (line_bytes < 2) head[line_bytes] = byte;
      ++line_bytes;
    }
  }
  if (!utf8.complete()) return fail(kObjNotText);
  // A last line without a newline is still judged.
  if (line_bytes > 0 && end_line()) return {};
  return fail(kObjIncomplete);
}

std::expected<void, std::string> check_xlsx(const FileView& file, std::uint64_t size) {
  std::array<std::uint8_t, 4> head{};
  if (!file.read_exact(0, head)) return fail(kXlsxShort);
  if (head != std::array<std::uint8_t, 4>{0x50, 0x4B, 0x03, 0x04}) return fail(kXlsxNotZip);
  // The end record lies within the last 22 bytes plus the longest comment. A file smaller than
  // that is read whole, so size - n never goes below zero.
  const std::uint64_t n = std::min(size, kZipTailBytes);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(n));
  if (!file.read_exact(size - n, tail)) return fail(kXlsxTailShort);
  constexpr std::array<std::uint8_t, 4> kEnd{0x50, 0x4B, 0x05, 0x06};
  // The tail passes when the end signature appears anywhere in it.
  if (std::ranges::search(tail, kEnd).empty()) return fail(kXlsxNoEnd);
  return {};
}

std::expected<void, std::string> check_export_file(std::string_view key, const FileView& file, std::uint64_t size) {
  if (key == "glb") return check_glb(file, size);
  if (key == "stl") return check_stl(file, size);
  if (key == "obj") return check_obj(file);
  if (key == "xlsx") return check_xlsx(file, size);
  if (key == "orvane") return validate_project_container(file, size);
  return fail(kExportFormatUnsupported);
}

}  // namespace calvisk
