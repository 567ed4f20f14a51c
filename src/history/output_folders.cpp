/*
 * Maps a mode label to the project sub-folder that receives its images, and builds the project
 * folder, the mode folder and their JSON answer. resolve_generated_image_output takes its root
 * from resolve_project_directory and joins mode_folder's result onto it. generated_image_stem and
 * strip_whitespace work on text alone.
 */
#include "history/output_folders.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "history/path_text.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

// Only the part before the first dot counts, upper-cased in ASCII: "con.tar" and "Com3" match,
// "COM0" and "CONSOLE" do not.
bool is_device_name(std::string_view stem) {
  std::string head(stem.substr(0, stem.find('.')));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9';
}

}  // namespace

std::string_view mode_folder(std::string_view mode) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> table{{
      {"自由生成", "自由生成"},
      {"图片精修", "图片精修"},
      {"室内鸟瞰图", "室内鸟瞰图"},
      {"毛胚图渲染", "毛胚图渲染"},
      {"视角图生成", "视角图生成"},
      {"3D塑膜渲染", "3D塑膜渲染"},
      {"AI建模", "AI建模"},
      {"顶视渲染", "室内鸟瞰图"},
      {"毛胚渲染", "毛胚图渲染"},
      {"3D塑模渲染", "3D塑膜渲染"},
  }};
  // A linear scan over ten entries with an exact byte match, so a label with a trailing blank
  // falls to kDefaultModeFolder.
  for (const auto& [label, folder] : table) {
    if (label == mode) return folder;
  }
  return kDefaultModeFolder;
}

GeneratedImageOutput resolve_generated_image_output(const Folders& folders,
                                                    const std::optional<std::string>& output_dir,
                                                    const std::optional<std::string>& project_name,
                                                    std::string_view mode) {
  GeneratedImageOutput out;
  out.root = resolve_project_directory(folders, output_dir, project_name);
  out.folder = std::string(mode_folder(mode));
  out.directory = out.root / out.folder;
  return out;
}

nlohmann::json generated_image_output_json(const GeneratedImageOutput& output) {
  return {{"root", path_text(output.root)}, {"folder", output.folder}, {"directory", path_text(output.directory)}};
}

std::string generated_image_stem(std::string_view name) {
  const std::string replaced = replace_forbidden_file_name_chars(name);
  std::string_view rest = replaced;
  const auto trimmed_char = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  while (!rest.empty() && trimmed_char(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && trimmed_char(rest.back())) rest.remove_suffix(1);
  // Truncation can leave a dot or blank at the new end, hence the second trim.
  std::string stem = truncate_chars(rest, kImageStemCharLimit);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  if (stem.empty()) return std::string(kDefaultImageStem);
  // Checked after truncation and trimming, so the test sees the stem that is returned.
  if (is_device_name(stem)) return "_" + stem;
  return stem;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    // Bytes that do not decode are kept as they are; only decoded white space is dropped.
    if (c.code_point == invalid_code_point || !is_unicode_white_space(c.code_point)) out.append(text.substr(i, c.size));
    i += c.size;
  }
  return out;
}

}  // namespace calvisk
