/*
 * Carries out the project media commands on the file system: it makes the project folder, turns a
 * chosen save folder into an answer, copies a history image to a path the user picks, and deletes
 * a project media file together with its sidecars. Save-as runs in two calls:
 * ask_save_history_image_as opens the source and builds the dialog request, and
 * save_history_image_as takes that SaveAsQuestion with the user's choice, so the descriptor opened
 * first is what gets copied. Both save-as and delete compare canonical paths from realpath. The
 * deletion then reaches the file only through descriptors of the project folder and the file's
 * folder.
 */
#include "history/project_media.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include "core/file_names.hpp"
#include "core/file_queries.hpp"
#include "core/file_reading.hpp"
#include "core/file_steps.hpp"
#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "history/history_sidecar.hpp"
#include "history/media_types.hpp"
#include "history/path_text.hpp"
#include "history/save_folders.hpp"

namespace calvisk {

namespace {

// Lowers only A to Z; bytes outside ASCII, such as UTF-8 sequences, pass unchanged, so "PNG"
// becomes "png" while non-ASCII letters keep their case.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// True only when the path has a non-empty extension whose lowered text equals `extension`, which
// callers pass already lowered: "a.PNG" against "png" is true.
bool same_extension(const std::filesystem::path& path, const std::string& extension) {
  const std::string own = extension_of(path);
  return !own.empty() && lower_ascii(own) == extension;
}

// The path with its extension set to `extension` (appended when it has none).
std::filesystem::path with_extension(std::filesystem::path path, const std::string& extension) {
  // An extension that already matches, case aside, is left as it is, so "shot.PNG" keeps its
  // upper-case spelling rather than being renamed.
  if (same_extension(path, extension)) return path;
  const auto name = file_name_of(path);
  // A path with no file name part is returned unchanged.
  if (!name) return path;
  std::string file = name->native();
  const std::size_t dot = file.find_last_of('.');
  // Only the suffix after the last dot is cut, and a dot at the start is not treated as an
  // extension: ".profile" becomes ".profile.png", while "a.b.jpg" with "png" becomes "a.b.png".
  if (dot != std::string::npos && dot != 0) file.erase(dot);
  // When no parent folder is found, the new name is placed under ".".
  return parent_folder_of(path).value_or(".") / (file + "." + extension);
}

// The label of the dialog's single filter; any MIME type other than the four listed gets the BMP
// label.
std::string_view filter_name(std::string_view mime) {
  if (mime == "image/png") return "PNG 图片";
  if (mime == "image/jpeg") return "JPEG 图片";
  if (mime == "image/webp") return "WebP 图片";
  if (mime == "image/gif") return "GIF 图片";
  return "BMP 图片";
}

// Resolves every link, "." and ".." through realpath, so the path must exist; on failure the error
// is the text of errno. The buffer realpath allocates is released with free once it has been
// copied into the path.
std::expected<std::filesystem::path, std::string> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

// `inner` is `outer` or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Walks outer's components and requires each one at the same position in inner. "/p/a" lies
  // within "/p", but "/p/ab" does not lie within "/p/a", because "ab" and "a" differ as whole
  // components. Extra components of inner are allowed, so inner equal to outer passes.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> create_project_directory(const Folders& folders,
                                                                 const std::optional<std::string>& project_name,
                                                                 const std::optional<std::string>& output_dir) {
  // The folder is chosen by resolve_project_directory from the output folder and project name, as
  // delete_project_media also does, so both commands work on the same project folder.
  const std::filesystem::path folder = resolve_project_directory(folders, output_dir, project_name);
  if (auto made = make_folders(folder); !made) {
    return std::unexpected(std::string(kCreateProjectFolderFailed) + path_text(folder) + ": " +
                           made.error().system_text());
  }
  return path_text(folder);
}

FolderDialogRequest ask_select_save_directory() {
  return FolderDialogRequest{std::string(kSelectSaveFolderTitle), std::nullopt};
}

nlohmann::json select_save_directory(const std::optional<std::filesystem::path>& chosen) {
  if (!chosen) return nullptr;
  return path_text(*chosen);
}

std::expected<SaveAsQuestion, std::string> ask_save_history_image_as(std::string_view source_path,
                                                                     const std::optional<std::string>& suggested_name) {
  // Unicode white space around the page's path is dropped before anything is checked.
  const std::filesystem::path source(std::string(trim_unicode_white_space(source_path)));
  // Only a supported image extension is accepted; the MIME type found here later labels the
  // dialog's filter.
  const auto mime = mime_from_extension(source.native());
  if (!mime) return std::unexpected(std::string(kSaveAsNotImage));
  // Opened once, before the dialog: what is copied is the regular file that was checked, whatever the name
  // holds by the time the user has chosen.
  auto file = open_for_reading(source);
  // A name that exists but is not a regular file gets its own message; every other opening failure
  // carries the path and the system's cause.
  if (!file && file.error().not_regular()) return std::unexpected(std::string(kSaveAsSourceNotFile));
  if (!file) {
    return std::unexpected(std::string(kSaveAsSourceInfoFailed) + path_text(source) + ": " + file.error().system_text());
  }
  // Lowered so that the filter and the saved name use one spelling: a source "A.PNG" gives "png".
  const std::string extension = lower_ascii(extension_of(source));

  std::optional<std::string> name;
  // A suggestion counts only when it has text left after trimming, and only its file name part is
  // kept, so any folder in it is dropped. Otherwise the source's own file name is offered.
  if (suggested_name) {
    const std::string_view trimmed = trim_unicode_white_space(*suggested_name);
    if (!trimmed.empty()) name = file_name_text(std::filesystem::path(std::string(trimmed)));
  }
  if (!name) name = file_name_text(source);
  // When neither gives a name, the fixed default name is used.
  std::filesystem::path default_name(name.value_or(std::string(kSaveAsDefaultName)));
  // The offered name always carries the source's extension, so a suggestion "cat" for a JPEG
  // source becomes "cat.jpg". filename() drops any folder that with_extension put in front.
  default_name = with_extension(default_name, extension).filename();
  // A suggested name is the page's text: it is offered only within the bytes a file name may have.
  default_name = fit_file_name(default_name.stem().native(), default_name.extension().native());

  SaveDialogRequest request;
  request.title = std::string(kSaveAsTitle);
  request.filters = {FileFilter{std::string(filter_name(*mime)), {extension}}};
  request.default_name = default_name.native();
  // The dialog starts in the source's folder only when that folder still exists; otherwise
  // start_folder stays unset.
  if (const auto folder = parent_folder_of(source); folder && is_folder_at(*folder)) request.start_folder = *folder;
  // The opened file is moved into the question, so the later save copies from this descriptor and
  // not from the name.
  return SaveAsQuestion{std::move(request), source, std::move(*file), extension};
}

std::expected<nlohmann::json, std::string> save_history_image_as(SaveAsQuestion question,
                                                                 const std::optional<std::filesystem::path>& chosen) {
  // A dismissed dialog answers null and touches no file.
  if (!chosen) return nlohmann::json(nullptr);
  const std::filesystem::path& source = question.source;
  const std::string& extension = question.extension;
  ReadFile& file = question.file;
  const std::uint64_t size = file.size();
  // The chosen path is forced to the source's extension: "out.bmp" for a PNG source becomes
  // "out.png".
  const std::filesystem::path target = with_extension(*chosen, extension);

  auto canonical_source = real_path(source);
  // The source must still resolve, because its canonical path is compared with the target's next.
  if (!canonical_source) return std::unexpected(std::string(kSaveAsSourcePathFailed) + canonical_source.error());
  const auto answer = [&] {
    // fileName falls back to the source's name, and then to the default name, when the target has
    // no file name part.
    const auto saved_name = file_name_text(target);
    return nlohmann::json{{"fileName", saved_name.value_or(file_name_text(source).value_or(std::string(kSaveAsDefaultName)))},
                          {"filePath", path_text(target)},
                          {"saved", true},
                          {"size", size}};
  };
  // A target that resolves to the source itself, by any spelling, reports success and nothing is
  // copied. A target that does not exist yet fails realpath and goes on to the copy.
  if (auto canonical_target = real_path(target); canonical_target && *canonical_target == *canonical_source) {
    return answer();
  }
  const auto folder = parent_folder_of(target);
  const auto target_name = file_name_of(target);
  // The target's folder must already exist; it is not created here.
  if (!folder || !target_name || !is_folder_at(*folder)) return std::unexpected(std::string(kSaveAsFolderMissing));

  // The temporary is made in the target's folder, so publishing it is a rename inside one folder.
  auto temp = TempFile::create(*folder, kSaveAsTempPrefix, kHiddenTempNames);
  if (!temp) {
    return std::unexpected(std::string(kSaveAsCopyFailed) + path_text(temp.error().path) + ": " +
                           temp.error().system_text());
  }
  const std::filesystem::path temp_path = temp->path();
  if (auto copied = temp->copy_from(file); !copied) {
    return std::unexpected(std::string(kSaveAsCopyFailed) + path_text(temp_path) + ": " + copied.error().system_text());
  }
  if (auto synced = temp->sync(); !synced) {
    return std::unexpected(std::string(kSaveAsCommitTempFailed) + synced.error().system_text());
  }
  // Publish::Replace puts the temporary over any file already at the target name. A failure of the
  // rename itself names the target; a failure in any other step of publishing is reported as a
  // failure to commit the temporary.
  if (auto published = temp->publish(target_name->native(), Publish::Replace); !published) {
    if (published.error().op != FileOp::Publish) {
      return std::unexpected(std::string(kSaveAsCommitTempFailed) + published.error().system_text());
    }
    return std::unexpected(std::string(kSaveAsFailed) + path_text(target) + ": " + published.error().system_text());
  }
  return answer();
}

std::expected<nlohmann::json, std::string> delete_project_media(const Folders& folders, std::string_view file_path,
                                                                const std::optional<std::string>& output_dir,
                                                                const std::optional<std::string>& project_name) {
  const std::filesystem::path project = resolve_project_directory(folders, output_dir, project_name);
  // The project folder is opened once, at its canonical path: the file is judged against that path and
  // then reached and removed beneath this descriptor only, so a project folder swapped for a link (or for
  // another folder) after the judgement leads nowhere else.
  auto project_folder = Folder::open_resolved(project);
  if (!project_folder) {
    return std::unexpected(std::string(kDeleteProjectFolderFailed) + path_text(project) + ": " +
                           project_folder.error().system_text());
  }
  // The path the project folder was opened at; every check below compares against it.
  const std::filesystem::path& canonical_project = project_folder->path();
  // Unicode white space around the page's path is dropped first.
  const std::filesystem::path trimmed(std::string(trim_unicode_white_space(file_path)));
  // Links on the way and at the name are resolved here: what is judged and removed is the file they lead to.
  auto canonical_target = real_path(trimmed);
  if (!canonical_target) {
    return std::unexpected(std::string(kDeleteTargetPathFailed) + path_text(trimmed) + ": " + canonical_target.error());
  }
  const std::filesystem::path& target = *canonical_target;
  // A path such as "/p/a/../x" is resolved before this check, so its canonical form decides, and
  // links that lead out of the project are refused here.
  if (!is_within(target, canonical_project)) return std::unexpected(std::string(kDeleteOutsideProject));
  // Only project media extensions may be removed. The check uses the canonical name, so a link
  // named ".png" is judged by the name of the file it leads to.
  if (!media_mime_from_extension(target)) return std::unexpected(std::string(kDeleteNotMedia));
  // The project folder itself is never a file of the project.
  const auto folder_part = parent_folder_of(target);
  const auto name = file_name_of(target);
  // Because the canonical project path has its parent outside the project, this is where a target
  // naming the project folder is refused.
  if (!folder_part || !name || !is_within(*folder_part, canonical_project)) {
    return std::unexpected(std::string(kDeleteNotFile));
  }
  // A non-zero result is an errno value, reported as its text.
  if (const int refused = file_step(FileOp::Look, target); refused != 0) {
    return std::unexpected(std::string(kDeleteTargetInfoFailed) + std::strerror(refused));
  }
  // The file's folder is opened once, beneath the project folder's descriptor and through no link; what is
  // checked on that descriptor is what is removed. The canonical path holds no link, so a link met now was
  // put there since: the name no longer leads where it was judged to, and nothing is removed.
  const auto relative = folder_part->lexically_relative(canonical_project);
  // When the file sits directly in the project folder the relative path is ".", and it is passed
  // as an empty path instead.
  auto folder = project_folder->open_beneath(relative == "." ? std::filesystem::path() : relative);
  if (!folder && folder.error().error_number == ELOOP) return std::unexpected(std::string(kDeleteThroughLink));
  if (!folder) return std::unexpected(std::string(kDeleteTargetInfoFailed) + folder.error().system_text());
  // Checked on the folder's descriptor: a link at the name is refused, and so is anything other
  // than a regular file.
  const auto st = folder->status_of(name->native());
  if (!st) return std::unexpected(std::string(kDeleteTargetInfoFailed) + std::strerror(errno));
  if (S_ISLNK(st->st_mode)) return std::unexpected(std::string(kDeleteThroughLink));
  if (!S_ISREG(st->st_mode)) return std::unexpected(std::string(kDeleteNotFile));

  // Removal comes only after every check has passed; if it fails, the sidecars are left alone.
  if (auto removed = folder->remove_file(name->native()); !removed) {
    return std::unexpected(std::string(kDeleteFileFailed) + path_text(target) + ": " + removed.error().system_text());
  }
  // Sidecar trouble never fails the deletion, because the media file is already gone. Each failed
  // removal is appended to warning, joined by the separator.
  bool sidecar_deleted = false;
  std::string warning;
  const auto remove_sidecar = [&](const Folder& in, const std::string& sidecar) {
    const auto found = in.status_of(sidecar);
    // A missing sidecar, or one that is not a regular file, is skipped without a warning.
    if (!found || !S_ISREG(found->st_mode)) return;
    if (auto removed = in.remove_file(sidecar); removed) {
      sidecar_deleted = true;
    } else {
      if (!warning.empty()) warning += kWarningSeparator;
      warning += std::string(kDeleteSidecarFailed) + removed.error().system_text();
    }
  };
  const std::string sidecar_name = name->native() + std::string(kSidecarSuffix);
  // The sidecar is looked for in the sidecar folder beneath the file's folder, when that folder
  // opens, and beside the file. sidecarDeleted is true when either one was removed.
  if (auto sidecars = folder->open_beneath(std::filesystem::path(kSidecarFolder))) remove_sidecar(*sidecars, sidecar_name);
  remove_sidecar(*folder, sidecar_name);
  // warning is null when no sidecar removal failed.
  return nlohmann::json{{"deleted", true},
                        {"filePath", path_text(target)},
                        {"sidecarDeleted", sidecar_deleted},
                        {"warning", warning.empty() ? nlohmann::json(nullptr) : nlohmann::json(warning)}};
}

}  // namespace calvisk
