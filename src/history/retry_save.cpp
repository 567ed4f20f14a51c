#include "history/retry_save.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "core/task_context.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "history/blocking_body.hpp"
#include "history/file_writer.hpp"
#include "history/generated_image_save.hpp"
#include "history/history_metadata.hpp"
#include "history/history_save_lock.hpp"
#include "history/history_sidecar.hpp"
#include "history/local_images.hpp"
#include "history/output_folders.hpp"
#include "history/path_text.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

std::optional<std::string> non_empty_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> text_at(const nlohmann::json& object, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!object.contains(at) || !object.at(at).is_string()) return std::nullopt;
  return object.at(at).get<std::string>();
}

// The record of the image, when it reads as a JSON object; a failure only when the process lacked the
// descriptors or memory to read it (the page's copy must not stand in for a record that is there).
std::expected<std::optional<nlohmann::json>, std::string> read_record(const Folders& folders,
                                                                     const std::filesystem::path& image) {
  auto text = read_pending_file(folders, kRecordsFolder, image);
  if (!text && text.error().out_of_resources()) {
    return std::unexpected(record_folder_read_failed(folders, kRecordsFolder, text.error()));
  }
  if (!text) return std::nullopt;
  auto value = json_parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::optional<nlohmann::json>(std::move(*value));
}

// Up to out.size() bytes from `offset`, fewer only at the end; -1 when a read fails (errno set).
long long read_piece(const FileView& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const long long n = file.read_some(offset + done, out.subspan(done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

// Whether the file `name` of the folder holds the source's bytes. Both are read a piece at a time (an image
// may be hundreds of MiB, and the lock is held); one of another size differs without a read. A failed read
// is the failure of the file it concerns; a stop of the task between the pieces fails the source's read
// with ECANCELED (a copy already made is found again by the next retry).
std::expected<bool, FileFailure> holds_source_bytes(const Folder& folder, const std::string& name,
                                                    const ReadFile& source) {
  auto file = folder.open_file(name);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->size() != source.size()) return false;
  const TaskContext* task = TaskContext::current();
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> ours(kPiece);
  std::vector<std::uint8_t> theirs(kPiece);
  for (std::uint64_t offset = 0;;) {
    if (task && task->stop_requested()) return std::unexpected(FileFailure{FileOp::Read, source.path(), ECANCELED});
    const long long n = read_piece(source.view(), offset, ours);
    if (n < 0) return std::unexpected(FileFailure{FileOp::Read, source.path(), errno});
    const long long m = read_piece(file->view(), offset, theirs);
    if (m < 0) return std::unexpected(FileFailure{FileOp::Read, file->path(), errno});
    if (n != m || std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(n)) != 0) return false;
    if (n == 0) return true;
    offset += static_cast<std::uint64_t>(n);
  }
}

// Nothing under the image's name that could be saved: no file, a link (nothing the client saves is one),
// a FIFO, a folder, a socket.
bool no_image_there(const FileFailure& failure) {
  const int error = failure.error_number;
  return failure.not_regular() || error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENXIO;
}

}  // namespace

std::expected<void, std::string> copy_retry_references(nlohmann::json& history, const Folder& folder) {
  const nlohmann::json::json_pointer at("/generation/referenceImages");
  if (!history.contains(at) || !history.at(at).is_array()) return {};
  const std::filesystem::path assets_path = folder.path() / kHistoryAssetsFolder;
  std::optional<Folder> assets;  // made at the first copy
  for (auto& element : history.at(at)) {
    std::optional<std::string> source;
    for (const char* key : {"persistedPath", "originalPath", "path", "filePath"}) {
      if ((source = non_empty_text(element, key))) break;
    }
    // Only image files are copied: the list comes from the page, and the retry must not turn into a way of
    // copying any file of the user's into a project folder.
    if (!source || !mime_from_extension(*source)) continue;
    auto bytes = read_file(*source, kLocalImageByteLimit);
    if (!bytes && bytes.error().not_regular()) continue;
    if (!bytes) return std::unexpected(std::string(kRetryReferenceUnreadable) + image_read_cause(bytes.error()));
    std::string extension = extension_of(*source);
    if (extension.empty() || !is_valid_utf8(extension)) extension = "png";
    if (!assets) {
      auto made = folder.make_beneath(std::filesystem::path(kHistoryAssetsFolder), kUserFolderMode);
      if (!made) {
        return std::unexpected(std::string(kCreateImageFolderFailed) + path_text(assets_path) + ": " +
                               made.error().system_text());
      }
      assets = std::move(*made);
    }
    const std::string name = sha256_hex(*bytes) + "." + extension;
    if (!assets->has_regular_file(name)) {
      if (auto written = write_file_in(*assets, name, *bytes); !written) return std::unexpected(written.error());
    }
    // A copy larger than the source cannot hold its bytes, and is not read whole to learn that.
    auto copied = assets->read_file(name, bytes->size());
    const bool larger = !copied && copied.error().error_number == EFBIG;
    if (!copied && !larger) return std::unexpected(image_read_failed_text(assets_path / name, copied.error()));
    if (larger || *copied != *bytes) return std::unexpected(std::string(kRetryReferenceVerifyFailed));
    const std::string text = path_text(assets_path / name);
    for (const char* key : {"persistedPath", "originalPath", "path", "filePath", "thumbnailPath"}) element[key] = text;
  }
  return {};
}

std::expected<nlohmann::json, std::string> retry_history_save_body(const Folders& folders,
                                                                   const std::filesystem::path& file_path,
                                                                   const std::optional<std::string>& output_dir,
                                                                   const nlohmann::json& metadata) {
  auto lock = lock_history_save();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!mime_from_extension(file_path.native())) return std::unexpected(std::string(kRetryImageMissing));
  // The image itself, opened once: only a regular file under its name is an image to save. One that is
  // there but cannot be opened (no descriptor left, no permission) is not missing.
  auto source_file = open_for_reading(file_path, Links::NoFollow);
  if (!source_file && no_image_there(source_file.error())) return std::unexpected(std::string(kRetryImageMissing));
  if (!source_file) return std::unexpected(image_read_failed_text(file_path, source_file.error()));
  // The record when it reads as an object; else the page's copy, which must be an object to take the
  // saved state (anything else starts from an empty one).
  auto record = read_record(folders, file_path);
  if (!record) return std::unexpected(std::move(record.error()));
  nlohmann::json row =
      record->value_or(metadata.is_object() ? metadata : nlohmann::json::object());
  const auto base = row.find("metadata");
  nlohmann::json history = merge_history_metadata(row, base != row.end() ? *base : row);

  std::filesystem::path target;
  std::optional<GeneratedImageOutput> output;
  if (!output_dir) {
    const auto planned = non_empty_text(row, "targetPath");
    const auto pending = row.find("pendingSave");
    if (pending != row.end() && pending->is_boolean() && pending->get<bool>() && !planned) {
      return std::unexpected(std::string(kRetryNeedsFolder));
    }
    target = planned ? std::filesystem::path(*planned) : file_path;
  } else {
    const std::string mode =
        text_at(history, "/generation/mode").value_or(text_at(history, "/mode").value_or(std::string(kDefaultModeFolder)));
    output = resolve_generated_image_output(folders, output_dir, std::nullopt, mode);
    auto& storage = history["generation"]["storage"];
    storage["root"] = path_text(output->root);
    storage["folder"] = output->folder;
    storage["directory"] = path_text(output->directory);
    const auto name = file_name_of(file_path);
    if (!name) return std::unexpected(std::string(kRetryFileNameMissing));
    target = output->directory / *name;
  }

  // No image the client saves into the pending folder is larger than that; the image is copied in pieces,
  // never read whole under the lock.
  if (source_file->size() > kPendingImageByteLimit) {
    return std::unexpected(image_read_failed_text(file_path, FileFailure{FileOp::Read, file_path, EFBIG}));
  }
  // By name, and by device and inode, so that another spelling of the same file (a link, "./") never
  // counts as a second copy that would let the source be deleted.
  const bool same = target == file_path || same_file(target, file_path);

  const auto folder_path = parent_folder_of(target);
  if (!folder_path) return std::unexpected(std::string(kRetryTargetFolderInvalid));
  const auto target_name = file_name_of(target);
  if (!target_name) return std::unexpected(std::string(kSavePathWithoutParent));
  const std::string name = target_name->native();
  // The image's folder, held open from here on: what is written, read back and written beside it is in
  // this folder whatever its names lead to later.
  auto folder = output ? Folder::make_below(output->root, std::filesystem::path(output->folder), kUserFolderMode)
                       : Folder::make(*folder_path, kUserFolderMode);
  // A folder that cannot be made (a link on the way, a read-only file system, no inode or descriptor left)
  // is named with the cause, as the writer names it.
  if (!folder) {
    return std::unexpected(std::string(kCreateImageFolderFailed) + path_text(*folder_path) + ": " +
                           folder.error().system_text());
  }
  if (!same) {
    auto written = copy_new_file_in(*folder, name, *source_file, kPendingImageByteLimit);
    if (!written && !written.error().name_taken) return std::unexpected(std::move(written.error().text));
    if (!written && !folder->has_regular_file(name)) {
      return std::unexpected(std::string(kRetryTargetExists) + written.error().cause);
    }
    // The copy read back; or what was already there, fine when it holds these very bytes (a repeated
    // retry) and refused otherwise.
    auto holds = holds_source_bytes(*folder, name, *source_file);
    if (!holds) return std::unexpected(image_read_failed_text(holds.error().path, holds.error()));
    if (!*holds) {
      return std::unexpected(written ? std::string(kRetryVerifyFailed)
                                     : std::string(kRetryTargetExists) + written.error().cause);
    }
  }

  if (auto copied = copy_retry_references(history, *folder); !copied) return std::unexpected(std::move(copied.error()));
  const std::string target_text = path_text(target);
  row["filePath"] = target_text;
  row["path"] = target_text;
  row["targetPath"] = target_text;
  row["pendingSave"] = false;
  row["historyIndexPending"] = false;
  history = merge_history_metadata(row, history);
  if (auto written = write_history_sidecar_in(*folder, target, history); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A sidecar that could not be looked at for want of descriptors or memory is not a missing one.
  auto sidecar = find_history_sidecar_in(*folder, target);
  if (!sidecar) return std::unexpected(std::string(kRetrySidecarVerifyFailed) + ": " + sidecar.error().system_text());
  if (!*sidecar) return std::unexpected(std::string(kRetrySidecarVerifyFailed));
  row["metadata"] = history;
  row["generation"] = history["generation"];

  if (output_dir) {
    // The location record keeps what fits (write_pending_record) without a word: the answer holds the row
    // whole, and the listing takes a location row's metadata from the image's sidecar.
    if (auto written = write_pending_record(folders, kLocationsFolder, target, row); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto removed = remove_pending_file(folders, kRecordsFolder, file_path); !removed) {
    return std::unexpected(removed.error().system_text());
  }
  const std::filesystem::path pending = pending_generated_dir(folders);
  if (!same && !same_file(target, file_path) && parent_folder_of(file_path) == pending) {
    if (auto removed = remove_cached_copy(file_path); !removed) return std::unexpected(removed.error().system_text());
  }
  return row;
}

std::expected<nlohmann::json, std::string> retry_history_save(const Folders& folders, AssetScope& scope,
                                                              const std::string& file_path,
                                                              const std::optional<std::string>& output_dir,
                                                              const nlohmann::json& metadata) {
  // Copies go to the blocking task: it runs on by itself when the waiting task is stopped. `folders`
  // lives as long as the application.
  auto row = run_blocking_body([folders = &folders, file_path, output_dir, metadata] {
    return retry_history_save_body(*folders, file_path, output_dir, metadata);
  });
  if (!row) return std::unexpected(std::move(row.error().text));
  if (const auto it = row->find("filePath"); it != row->end() && it->is_string()) {
    allow_media_file(scope, it->get<std::string>());
  }
  return std::move(*row);
}

}  // namespace calvisk
