// Finished model exports against plain statements of each format's rule: the check of the GLB header, the
// binary STL length, the OBJ vertex and face lines in UTF-8 text, the XLSX ZIP signatures and the project
// container's index and digests give exactly the verdict and text the rule gives for the same bytes.
// Chunks decode strictly and round-trip through base64; session ids and format keys follow their rules.
//
// Input: one byte choosing the format, then the file's bytes (also read as a chunk, an id and a key).
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "core/file_reading.hpp"
#include "modeling/chunk_sessions.hpp"
#include "modeling/export_formats.hpp"

using namespace calvisk;

namespace {

using Verdict = std::expected<void, std::string>;
Verdict fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Verdict glb_rule(std::string_view f) {
  if (f.size() < 12) return fail("GLB文件头不完整");
  if (f.substr(0, 4) != "glTF" || le32(f, 4) != 2 || le32(f, 8) != f.size()) return fail("生成的GLB文件头、版本或长度无效");
  return {};
}

Verdict stl_rule(std::string_view f) {
  if (f.size() < 84) return fail("生成的STL文件头不完整");
  if (84 + 50 * std::uint64_t{le32(f, 80)} != f.size()) return fail("生成的STL三角形数量与文件长度不一致");
  return {};
}

// Lines end at "\n"; a line whose first two bytes are "v " is a vertex line, "f " a face line. The file
// passes at the end of the first line by which both were seen, when the text up to there is UTF-8.
Verdict obj_rule(std::string_view f) {
  bool vertex = false, face = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = f.find('\n', start);
    const std::string_view line = f.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with("v ")) vertex = true;
    if (line.starts_with("f ")) face = true;
    if (end == std::string_view::npos) break;
    if (vertex && face) return is_valid_utf8(f.substr(0, end + 1)) ? Verdict{} : fail("生成的OBJ不是有效文本模型");
    start = end + 1;
  }
  if (!is_valid_utf8(f)) return fail("生成的OBJ不是有效文本模型");
  return vertex && face ? Verdict{} : fail("生成的OBJ缺少顶点或面数据");
}

Verdict xlsx_rule(std::string_view f) {
  if (f.size() < 4) return fail("生成的 Excel 文件头不完整");
  if (f.substr(0, 4) != std::string_view("PK\x03\x04", 4)) return fail("生成的 Excel 文件不是有效的 XLSX 工作簿");
  const std::size_t n = std::min<std::size_t>(f.size(), 22 + 65'535);
  if (f.substr(f.size() - n).find(std::string_view("PK\x05\x06", 4)) == std::string_view::npos) {
    return fail("生成的 Excel 文件缺少 ZIP 结束记录");
  }
  return {};
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

Verdict container_rule(std::string_view f) {
  if (f.size() < 12) return fail("生成的工程文件头不完整");
  const std::uint64_t l = le32(f, 8);
  if (l < 1 || f.substr(0, 8) != "ORVANE01" || 12 + l > f.size()) return fail("生成的 .orvane 工程文件结构无效");
  auto metadata = json_parse(f.substr(12, l));
  if (!metadata) return fail("生成的工程文件元数据无法解析");
  const nlohmann::json* version = json_member(*metadata, "version");
  const std::uint64_t v = version && version->is_number_unsigned() ? version->get<std::uint64_t>() : 0;
  const nlohmann::json* assets = json_member(*metadata, "assets");
  if (!assets || !assets->is_array()) return fail("生成的工程文件缺少资源索引");
  const nlohmann::json* format = json_member(*metadata, "format");
  const nlohmann::json* scene = json_member(*metadata, "scene");
  if (!format || *format != "orvane-project" || (v != 1 && v != 2) || !scene || !scene->is_object()) {
    return fail("生成的 .orvane 工程文件元数据无效");
  }
  std::set<std::string> urls;
  for (const nlohmann::json& entry : *assets) {
    const nlohmann::json* url_value = json_member(entry, "url");
    const std::string url = url_value && url_value->is_string() ? url_value->get<std::string>() : "";
    const nlohmann::json* offset = json_member(entry, "offset");
    if (!offset || !offset->is_number_unsigned()) return fail("生成的工程文件资源偏移无效");
    const nlohmann::json* size = json_member(entry, "size");
    if (!size || !size->is_number_unsigned()) return fail("生成的工程文件资源长度无效");
    const std::uint64_t start = add_saturating(offset->get<std::uint64_t>(), 12 + l);
    const std::uint64_t end = add_saturating(start, size->get<std::uint64_t>());
    if (url.size() < 8 || !url.starts_with("asset://") || !urls.insert(url).second ||
        size->get<std::uint64_t>() > 268'435'456 || end > f.size()) {
      return fail("生成的工程文件资源索引无效");
    }
    if (v != 2) continue;
    const nlohmann::json* digest = json_member(entry, "sha256");
    if (!digest || !digest->is_string() || digest->get_ref<const std::string&>().size() != 64 ||
        !std::ranges::all_of(digest->get_ref<const std::string&>(), [](char c) { return hex_digit_value(c) >= 0; })) {
      return fail("生成的工程文件资源校验值无效");
    }
    std::string given = digest->get<std::string>();
    for (char& c : given) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (sha256_hex(f.substr(start, end - start)) != given) return fail("生成的工程文件资源校验失败");
  }
  return {};
}

struct Format {
  std::string_view key;
  Verdict (*rule)(std::string_view);
};
constexpr std::array<Format, 5> kFormats{{{"glb", glb_rule},
                                          {"stl", stl_rule},
                                          {"obj", obj_rule},
                                          {"xlsx", xlsx_rule},
                                          {"orvane", container_rule}}};

void check_names(std::string_view text) {
  const bool id_ok = !text.empty() && text.size() <= 100 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  const auto id = validate_session_id(text);
  FUZZ_CHECK(id.has_value() == id_ok, "session id rule");
  FUZZ_CHECK(id || id.error() == kSessionIdInvalid, "session id text");

  // A key names its row after trimming and ASCII lower-casing; nothing else selects one.
  std::string wanted(trim_unicode_white_space(text.substr(0, 12)));
  for (char& c : wanted) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto found = find_export_format(text.substr(0, 12));
  const bool listed = std::ranges::any_of(kFormats, [&](const Format& f) { return f.key == wanted; });
  FUZZ_CHECK(found.has_value() == listed && (!found || found->key == wanted), "format key rule");
}

void check_chunks(std::string_view bytes) {
  auto round = decode_chunk(base64_encode(bytes));
  FUZZ_CHECK(round && *round == bytes, "a chunk does not round-trip through base64");
  // Strict: only the one standard encoding of some bytes decodes, and to those bytes.
  if (auto decoded = decode_chunk(bytes)) {
    FUZZ_CHECK(base64_encode(*decoded) == bytes, "a chunk decoded from a text that is not its encoding");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Format& format = kFormats[data[0] % kFormats.size()];
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  check_names(bytes);
  check_chunks(bytes);

  const std::filesystem::path file = fuzz::PrivateFolder::path() / "export.part";
  fuzz::write_bytes(file, bytes);
  auto opened = open_for_reading(file);
  FUZZ_CHECK(opened.has_value(), "the export file did not open");
  const Verdict expected = format.rule(bytes);
  const Verdict got = check_export_file(format.key, opened->view(), bytes.size());
  if (got.has_value() != expected.has_value() || (!got && got.error() != expected.error())) {
    std::fprintf(stderr, "%.*s: check says %s, rule says %s\n", static_cast<int>(format.key.size()), format.key.data(),
                 got ? "pass" : got.error().c_str(), expected ? "pass" : expected.error().c_str());
    FUZZ_CHECK(false, "a format check disagrees with its rule");
  }
  return 0;
}
