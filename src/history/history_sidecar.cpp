#include "history/history_sidecar.hpp"

#include <mutex>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/json.hpp"
#include "history/path_text.hpp"

namespace calvisk {

namespace {

std::mutex& sidecar_write_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path sidecar_in_folder(const std::filesystem::path& media, std::string_view suffix) {
  const auto parent = parent_folder_of(media).value_or(".");
  const auto name = file_name_of(media);
  const std::string file = (name ? name->native() : std::string(kSidecarNameWithoutFile)) + std::string(suffix);
  return parent / kSidecarFolder / file;
}

// A candidate's document: a regular file of at most the read limit that parses as JSON. The client never
// makes a sidecar that is a link, so a link is someone else's and is not followed out of the folder.
std::optional<nlohmann::json> read_candidate(const std::filesystem::path& path) {
  auto text = read_file(path, kSidecarReadLimit, Links::NoFollow);
  if (!text) return std::nullopt;
  auto value = json_parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::filesystem::path history_sidecar_path(const std::filesystem::path& media) {
  return sidecar_in_folder(media, kSidecarSuffix);
}

std::filesystem::path history_sidecar_backup_path(const std::filesystem::path& media) {
  return sidecar_in_folder(media, kSidecarBackupSuffix);
}

std::filesystem::path legacy_history_sidecar_path(const std::filesystem::path& media) {
  return std::filesystem::path(media.native() + std::string(kSidecarSuffix));
}

std::optional<nlohmann::json> read_history_sidecar(const std::filesystem::path& media) {
  const auto sidecar = history_sidecar_path(media);
  if (auto value = read_candidate(sidecar)) return value;
  if (!exists_at(sidecar)) {
    if (auto value = read_candidate(history_sidecar_backup_path(media))) return value;
  }
  auto legacy = read_candidate(legacy_history_sidecar_path(media));
  if (legacy && !is_regular_file_at(sidecar)) (void)write_history_sidecar(media, *legacy);
  return legacy;
}

std::expected<void, std::string> write_history_sidecar(const std::filesystem::path& media, const nlohmann::json& value) {
  const std::filesystem::path sidecar = history_sidecar_path(media);
  const std::filesystem::path folder = sidecar.parent_path();
  std::lock_guard lock(sidecar_write_lock());

  if (auto made = make_folders(folder); !made) {
    return std::unexpected(std::string(kSidecarFolderFailed) + path_text(folder) + ": " + made.error().system_text());
  }
  nlohmann::json copy = value;
  if (copy.is_object()) {
    copy["imageFileName"] = file_name_text(media).value_or("");
    copy["imageFilePath"] = path_text(media);
  }
  // The JSON writer replaces invalid UTF-8 instead of failing, so serialising cannot fail here.
  const std::string text = json_pretty(copy);

  auto temp = TempFile::create(folder, "." + sidecar.filename().native(), kHiddenTempNames);
  if (!temp) {
    return std::unexpected(std::string(kSidecarCreateFailed) + path_text(temp.error().path) + ": " +
                           temp.error().system_text());
  }
  const std::filesystem::path temp_path = temp->path();
  auto written = temp->write(text);
  if (written) written = temp->sync();
  if (!written) {
    return std::unexpected(std::string(kSidecarWriteFailed) + path_text(temp_path) + ": " +
                           written.error().system_text());
  }
  if (auto published = temp->publish(sidecar.filename().native(), Publish::Replace); !published) {
    const std::string_view head = published.error().op == FileOp::Publish ? kSidecarRenameFailed : kSidecarWriteFailed;
    const std::filesystem::path& named = published.error().op == FileOp::Publish ? sidecar : temp_path;
    return std::unexpected(std::string(head) + path_text(named) + ": " + published.error().system_text());
  }
  // The fixed temporary name that earlier versions wrote the sidecar through.
  temp->remove_leftover(sidecar.filename().native() + std::string(kSidecarTempSuffix));
  // Only now that the new document is in place may the older copies go.
  const auto backup = history_sidecar_backup_path(media);
  if (exists_at(backup)) (void)remove_file(backup);
  const auto legacy = legacy_history_sidecar_path(media);
  if (is_regular_file_at(legacy) && legacy != sidecar) (void)remove_file(legacy);
  return {};
}

}  // namespace calvisk
