/*
 * Saves each decoded image of one generation twice: first into the private pending folder under a
 * name free in both folders, then into the project folder. A pending history entry is recorded
 * before the project write and a settled row after it. One stamp from next_stamp is shared by all
 * images of a call, and a process-wide atomic keeps it distinct across calls. If the project
 * folder cannot be made, images are still cached and each gets a warning. If the pending folder
 * cannot be made, or an image cannot be cached, the call fails.
 */
#include "history/generated_image_save.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include "core/file_names.hpp"
#include "core/file_queries.hpp"
#include "core/file_writing.hpp"
#include "history/file_writer.hpp"
#include "history/history_sidecar.hpp"
#include "history/media_types.hpp"
#include "history/output_folders.hpp"
#include "history/path_text.hpp"
#include "history/pending_records.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

// More candidates than two saves at once could ever need; past them something other than a name clash
// is wrong, and the last failure is reported.
constexpr int kNameCandidates = 1000;

// T for one call: the clock, but always later than the T of the previous call, so two saves in one
// millisecond still get different names and ids.
std::uint64_t next_stamp(std::uint64_t now) {
  // The last stamp handed out in this process, shared by every thread.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t previous = last.load();
  std::uint64_t stamp = 0;
  do {
    // Example: last 5000 and clock 5000 give 5001, while clock 6000 gives 6000; a clock that went
    // back still gives last+1. If another thread moved last in between, compare_exchange_weak
    // reloads previous and the max is taken again.
    stamp = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, stamp));
  return stamp;
}

struct ImageName {
  std::string file;
  std::string id;
};

ImageName image_name(const std::string& stem, std::uint64_t stamp, std::size_t position, int k,
                     std::string_view extension) {
  // Stamp 5001, position 2 and k 3 give the suffix "5001-2-3" and the id "generated-5001-2-3".
  // With k 1 the "-k" part is left out, so the first candidate's suffix is "5001-2".
  std::string suffix = std::to_string(stamp) + "-" + std::to_string(position);
  if (k > 1) suffix += "-" + std::to_string(k);
  // The stem is 64 characters of the model's name, which may be more bytes than a file name takes; the
  // image's sidecar adds its own suffix to the whole name.
  const std::string file = fit_file_name(stem, "-" + suffix + "." + std::string(extension),
                                         kMaxFileNameBytes - kSidecarSuffix.size());
  // The id carries no stem, so it does not change however the stem is cut to fit.
  return {file, "generated-" + suffix};
}

nlohmann::json history_warning(const std::string& file_name, const std::string& error) {
  return {{"fileName", file_name}, {"error", error}, {"phase", kHistoryIndexPhase}};
}

}  // namespace

std::uint64_t system_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before 1970 gives 0 instead of wrapping the unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<SavedImages, std::string> save_generated_image(const Folders& folders,
                                                             std::span<const DecodedImage> images,
                                                             const std::optional<std::string>& output_dir,
                                                             std::string_view name_text,
                                                             const std::optional<std::string>& project_name,
                                                             const std::optional<nlohmann::json>& history_metadata,
                                                             const WallClockMs& clock) {
  const std::filesystem::path project = resolve_project_directory(folders, output_dir, project_name);
  std::optional<std::string> project_error;
  // Not fatal: it is remembered and later used as every image's save error, and the name check
  // then ignores the project folder.
  if (auto made = make_folders(project); !made) {
    project_error = std::string(kCreateSaveFolderFailed) + path_text(project) + ": " + made.error().system_text();
  }
  const std::filesystem::path pending = pending_generated_dir(folders);
  if (auto made = make_folders(pending, kPrivateFolderMode); !made) {
    return std::unexpected(std::string(kLocalSaveFailed) + std::string(kCreateCacheFolderFailed) +
                           path_text(pending) + ": " + made.error().system_text());
  }

  // One stamp for all images of this call; the index keeps their names apart.
  const std::uint64_t stamp = next_stamp(clock());
  const std::string stem = generated_image_stem(name_text);
  SavedImages saved;
  for (std::size_t index = 0; index < images.size(); ++index) {
    const DecodedImage& image = images[index];
    const std::string_view extension = normalize_image_extension(image.mime);

    // The cached copy claims the name: the first candidate free in both folders that the exclusive
    // publish into the pending folder gets.
    ImageName name;
    std::filesystem::path cache;
    std::filesystem::path target;
    bool cached = false;
    std::string cache_error;
    for (int k = 1; k <= kNameCandidates && !cached; ++k) {
      name = image_name(stem, stamp, index + 1, k, extension);
      cache = pending / name.file;
      target = project / name.file;
      // A candidate that already exists is skipped without writing. cache_error is still set, so
      // if every candidate is taken the report names the last one with the EEXIST text.
      if (exists_at(cache) || (!project_error && exists_at(target))) {
        cache_error = path_text(cache) + ": " + std::strerror(EEXIST);
        continue;
      }
      auto written = write_new_file_with_parents(cache, image.bytes);
      if (written) {
        cached = true;
      } else {
        cache_error = written.error().text;
        // A taken name (another writer got in between the check and the exclusive publish) moves
        // on to the next k. Any other failure ends the search and the call.
        if (!written.error().name_taken) break;
      }
    }
    if (!cached) return std::unexpected(std::string(kLocalSaveFailed) + std::string(kCacheImageFailed) + cache_error);

    nlohmann::json entry = {{"id", name.id},
                            {"fileName", name.file},
                            {"filePath", path_text(cache)},
                            {"targetPath", path_text(target)},
                            {"pendingSave", true},
                            {"mime", image.mime},
                            {"size", image.bytes.size()},
                            {"createdAt", std::to_string(stamp)}};
    // The page's metadata members that the record kept for the image was written without.
    std::vector<std::string> left_out;
    // The first record marks the image as pending, with its target, before the project copy
    // exists; if it fails, only a warning is added.
    if (auto recorded = record_pending_history(folders, entry, history_metadata); !recorded) {
      saved.warnings.push_back(history_warning(name.file, recorded.error()));
    } else {
      left_out = std::move(*recorded);
    }

    std::optional<std::string> save_error = project_error;
    if (!save_error) {
      // NoReplace here too: a file that appeared at the target after the name check is not
      // overwritten, and the image stays cached with the error.
      if (auto written = write_new_file_with_parents(target, image.bytes); !written) save_error = written.error().text;
    }
    if (save_error) {
      saved.warnings.push_back({{"fileName", name.file},
                                {"cachePath", path_text(cache)},
                                {"targetPath", path_text(target)},
                                {"error", *save_error}});
    }

    // filePath points at the cache when the project copy failed, and at the project copy
    // otherwise. createdAt takes a new clock reading, unlike the stamp in the pending entry.
    nlohmann::json row = {{"id", name.id},
                          {"name", name.file},
                          {"fileName", name.file},
                          {"filePath", path_text(save_error ? cache : target)},
                          {"targetPath", path_text(target)},
                          {"pendingSave", save_error.has_value()},
                          {"saveError", save_error.value_or("")},
                          {"mime", image.mime},
                          {"size", image.bytes.size()},
                          {"source", image.source},
                          {"createdAt", std::to_string(clock())}};
    // If the settled row cannot be recorded, the cache is kept and the row is flagged. With a save
    // error, the settled record's left-out members replace the first ones. Only a full success
    // drops the cached copy and any left-out warning.
    if (auto settled = record_pending_history(folders, row, history_metadata); !settled) {
      row["historyIndexPending"] = true;
      saved.warnings.push_back(history_warning(name.file, settled.error()));
    } else if (save_error) {
      left_out = std::move(*settled);
    } else {
      discard_pending_cache(folders, cache);
      left_out.clear();
    }
    if (!left_out.empty()) saved.warnings.push_back(history_warning(name.file, record_members_left_out_text(left_out)));
    saved.rows.push_back(std::move(row));
  }
  return saved;
}

}  // namespace calvisk
