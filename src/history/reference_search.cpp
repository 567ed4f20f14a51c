/*
 * Finds reference images again when their stored path no longer leads to a readable image.
 * resolve_history_reference_images tries each element's stored path first. Failing that, it fills
 * a ReferenceSearch and walks the roots from reference_search_roots in order through
 * find_reference_file, depth first. The search's entry count carries across roots, so one
 * element's budget is spent over all of them, and each element starts afresh. A name match of the
 * right size ends the walk; otherwise the first name match seen is kept as the fallback.
 */
#include "history/reference_search.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include "core/file_queries.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "history/path_text.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

// Compares byte for byte with only ASCII letters folded: "Cat.PNG" equals "cat.png", but non-ASCII
// letters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of the first of `keys` present in the object (whatever its type).
const nlohmann::json* first_present(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  // Keys are tried in the given order, and an earlier key wins even when its value is null or not
  // a string; callers check the type afterwards.
  for (const char* key : keys) {
    if (const auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::vector<std::filesystem::path> reference_search_roots(const Folders& folders) {
  std::vector<std::filesystem::path> roots = {
      default_save_root(folders),
      folders.user_dir(UserDir::Desktop),
      folders.home() / kLocalizedDesktopFolder,
      folders.user_dir(UserDir::Documents),
      folders.home() / kLocalizedDocumentsFolder,
      folders.user_dir(UserDir::Downloads),
  };
  // Each OneDrive folder that is known adds four roots; an unknown one adds none.
  for (const auto& onedrive : {folders.onedrive(), folders.onedrive_consumer()}) {
    if (!onedrive) continue;
    for (const std::string_view sub : {std::string_view("Desktop"), kLocalizedDesktopFolder,
                                       std::string_view("Documents"), kLocalizedDocumentsFolder}) {
      roots.push_back(*onedrive / sub);
    }
  }
  return roots;
}

std::optional<std::filesystem::path> find_reference_file(const std::filesystem::path& folder, int depth,
                                                         ReferenceSearch& search) {
  // Returns at once when too deep, when the budget is spent, or when the path is not a folder.
  if (depth > kReferenceSearchDepthLimit || search.entries >= kReferenceSearchEntryBudget || !is_folder_at(folder)) {
    return std::nullopt;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::filesystem::path> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Every entry counts toward the budget before it is looked at, files and folders alike.
    if (++search.entries >= kReferenceSearchEntryBudget) break;
    std::filesystem::path path = folder / entry->d_name;
    struct stat st {};
    bool stated = ::lstat(path.c_str(), &st) == 0;
    if (stated && S_ISDIR(st.st_mode)) {
      // A match found below ends this folder's walk too, and the directory is still closed after
      // the loop.
      if ((found = find_reference_file(path, depth + 1, search))) break;
      continue;
    }
    // A link to a folder is never walked (it may lead anywhere, or round in a circle); a link to a file
    // is looked at as the file.
    if (stated && S_ISLNK(st.st_mode)) {
      stated = ::stat(path.c_str(), &st) == 0;
      if (stated && S_ISDIR(st.st_mode)) continue;
    }
    // The name must be valid UTF-8, equal the sought name up to ASCII case, and carry an image
    // extension.
    if (!is_valid_utf8(name) || !equal_ignoring_ascii_case(name, search.name) || !mime_from_extension(name)) continue;
    // With a known size, only a file of exactly that size matches. A link whose target could not
    // be read can never match, but it may still become the fallback.
    if (search.size != 0 && stated && static_cast<std::uint64_t>(st.st_size) == search.size) {
      found = std::move(path);
      break;
    }
    if (!search.fallback) search.fallback = std::move(path);
  }
  ::closedir(dir);
  return found;
}

nlohmann::json resolve_history_reference_images(const Folders& folders, const std::vector<nlohmann::json>& references) {
  nlohmann::json answer = nlohmann::json::array();
  const std::size_t count = std::min(references.size(), kReferenceResolveLimit);
  // n counts from 1, so the third element's default name ends in 3.
  for (std::size_t n = 1; n <= count; ++n) {
    // An element that is not an object is replaced by an empty object, which then searches under
    // its default name.
    nlohmann::json element = references[n - 1].is_object() ? references[n - 1] : nlohmann::json::object();
    std::optional<std::filesystem::path> found;
    const nlohmann::json* direct = first_present(element, {"persistedPath", "originalPath", "path", "filePath"});
    if (direct && direct->is_string()) {
      const std::filesystem::path path = direct->get<std::string>();
      // A stored path is kept only when it names a regular file with an image extension.
      if (is_regular_file_at(path) && mime_from_extension(path.native())) found = path;
    }
    if (!found) {
      std::string name = "参考图 " + std::to_string(n);
      if (const auto it = element.find("name");
          it != element.end() && it->is_string() && !trim_unicode_white_space(it->get_ref<const std::string&>()).empty()) {
        name = it->get<std::string>();
      }
      ReferenceSearch search{name};
      if (const nlohmann::json* size = first_present(element, {"originalSize", "size"});
          size && size->is_number_integer() && (size->is_number_unsigned() || size->get<std::int64_t>() >= 0)) {
        search.size = size->get<std::uint64_t>();
      }
      for (const auto& root : reference_search_roots(folders)) {
        if ((found = find_reference_file(root, 0, search))) break;
        if (search.entries >= kReferenceSearchEntryBudget) break;
      }
      // When no root gives an exact match, the first name match seen is used.
      if (!found) found = search.fallback;
    }
    // An element for which nothing was found is passed back unchanged, without a recovered flag.
    if (found) {
      const std::string text = path_text(*found);
      element["persistedPath"] = text;
      element["path"] = text;
      element["thumbnailPath"] = text;
      element["recovered"] = true;
    }
    answer.push_back(std::move(element));
  }
  return answer;
}

}  // namespace calvisk
