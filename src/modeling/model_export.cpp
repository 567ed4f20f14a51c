/*
 * Runs a chunked model export in four calls. ask_model_export validates the request and builds the
 * save dialog request, and start_model_export opens a temporary beside the chosen target and
 * records a session. append_model_export_chunk_impl writes each decoded chunk at the session's
 * running byte count, and finish_model_export checks the whole file against its format and renames
 * it over the target. cancel_model_export drops a session. Each lock of the shared table first
 * expires idle sessions, and a session's temporary leaves with it.
 */
#include "modeling/model_export.hpp"

#include "core/file_names.hpp"
#include "core/file_writing.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "modeling/chunk_sessions.hpp"
#include "modeling/export_formats.hpp"
#include "modeling/local_stamp.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"
#include "modeling/save_choice.hpp"
#include "platform/dialogs.hpp"

namespace calvisk {

namespace {

using nlohmann::ordered_json;
using Sessions = std::map<std::string, ModelExportSession>;

constexpr std::string_view kFolderFailedPrefix = "创建模型导出目录失败: ";
constexpr std::string_view kTooManyExports = "同时进行的模型导出任务过多";
constexpr std::string_view kTempCreateFailedPrefix = "创建模型导出临时文件失败: ";
constexpr std::string_view kChunkDecodeFailedPrefix = "模型导出分块解码失败: ";
constexpr std::string_view kChunkTooLarge = "单个模型导出分块超过8MB上限";
constexpr std::string_view kTotalTooLarge = "模型文件超过1GB安全上限";
constexpr std::string_view kChunkWriteFailedPrefix = "写入模型导出分块失败: ";
constexpr std::string_view kNoData = "模型导出没有产生有效数据";
constexpr std::string_view kFinishFailedPrefix = "完成模型文件保存失败: ";
constexpr std::string_view kDefaultFileName = "model";
constexpr std::string_view kDefaultSuggestionPrefix = "模型-";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The export folder: an existing `outputDir`, else the project's folder under the default save root.
std::filesystem::path export_folder(const Folders& folders, const std::optional<std::string>& output_dir,
                                    std::string_view project_name) {
  // An outputDir that is blank, missing, not a directory, or whose check fails falls back to the
  // default project folder; only the trimmed text is used.
  if (output_dir) {
    const std::string dir = trimmed(*output_dir);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_directory(dir, ec)) return dir;
  }
  return default_project_folder(folders, project_name);
}

// The cleaned suggestion with the format's extension, within the 255 bytes of a file name; a suggestion
// with nothing usable left is replaced by a dated name rather than the cleaner's own fallback.
std::string proposed_name(std::string_view suggestion, std::string_view extension) {
  const std::string replaced = replace_forbidden_file_name_chars(suggestion);
  const std::string_view rest = trim_unicode_white_space(replaced);
  // A suggestion that is empty, white space or only dots after its forbidden characters are
  // replaced becomes kDefaultSuggestionPrefix plus the local stamp. Any other suggestion is
  // cleaned from its original text.
  std::string name = rest.find_first_not_of('.') == std::string_view::npos
                         ? std::string(kDefaultSuggestionPrefix) + local_time_stamp()
                         : sanitize_file_name(suggestion);
  const std::string ending = "." + std::string(extension);
  // An extension the user already typed, in any case, is kept and not doubled: for "Part.GLB" with
  // glb, only the stem "Part" is fitted, in front of ".GLB".
  if (ascii_lower(name).ends_with(ending)) {
    const std::string kept = name.substr(name.size() - ending.size());
    return fit_file_name(std::string_view(name).substr(0, name.size() - ending.size()), kept);
  }
  return fit_file_name(name, ending);
}

}  // namespace

// Before returning, every lock erases sessions idle for idle_limit_ or longer, except those with a
// chunk being written.
std::expected<Guarded<Sessions>::Guard, std::string> ModelExportTable::lock() {
  auto guard = sessions_.lock();
  if (!guard) return fail(kExportSessionsUnavailable);
  const MonoTime now = clock_.monotonic_now();
  for (auto it = (*guard)->begin(); it != (*guard)->end();) {
    if (!it->second.writing && now - it->second.last_used >= idle_limit_) {
      it = (*guard)->erase(it);
    } else {
      ++it;
    }
  }
  return std::move(*guard);
}

std::expected<ModelExportQuestion, std::string> ask_model_export(const Folders& folders,
                                                                const StartModelExportArgs& args) {
  if (auto valid = validate_session_id(args.session_id); !valid) return std::unexpected(std::move(valid.error()));
  const auto format = find_export_format(args.format);
  if (!format) return fail(kExportFormatUnsupported);

  const std::filesystem::path folder = export_folder(folders, args.output_dir, args.project_name);
  if (auto made = make_folders(folder); !made) {
    return std::unexpected(std::string(kFolderFailedPrefix) + made.error().system_text());
  }

  ModelExportQuestion question{{}, args.session_id, std::string(format->key), proposed_name(args.suggested_name, format->key)};
  question.request.filters = {{std::string(format->filter_label), {std::string(format->key)}}};
  question.request.start_folder = folder;
  question.request.default_name = question.suggestion;
  return question;
}

std::expected<ordered_json, std::string> start_model_export(ModelExportTable& table, const ModelExportQuestion& question,
                                                           const std::optional<std::filesystem::path>& chosen) {
  // A dismissed dialog answers {"cancelled": true} and records nothing.
  if (!chosen) return ordered_json{{"cancelled", true}};

  auto target = resolve_save_choice(*chosen, question.format);
  if (!target) return std::unexpected(std::move(target.error()));

  // Counts sessions under the lock and returns the lock with them. It runs both before and after
  // the temporary is made, because other exports may start meanwhile.
  const auto room_left = [&]() -> std::expected<Guarded<Sessions>::Guard, std::string> {
    auto sessions = table.lock();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if ((*sessions)->size() >= kMaxModelExports) return fail(kTooManyExports);
    return sessions;
  };
  // This first check spares a full table a file creation; its lock ends with this statement.
  if (auto sessions = room_left(); !sessions) return std::unexpected(std::move(sessions.error()));
  // Made outside the table's lock, so that a slow folder holds up no other export.
  auto temporary = TempFile::create(target->parent_path(), "." + question.suggestion + "." + question.session_id,
                                    kHiddenPartNames);
  if (!temporary) return std::unexpected(std::string(kTempCreateFailedPrefix) + temporary.error().system_text());
  {
    auto sessions = room_left();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    // A session of the same identifier is replaced, and its temporary goes with it.
    (*sessions)->insert_or_assign(question.session_id,
                                   ModelExportSession{question.format, *target, std::move(*temporary), 0, table.now()});
  }

  ordered_json answer;
  answer["cancelled"] = false;
  answer["sessionId"] = question.session_id;
  answer["fileName"] = file_name_or(*target, kDefaultFileName);
  answer["filePath"] = path_text(*target);
  return answer;
}

std::expected<ordered_json, std::string> append_model_export_chunk_impl(ModelExportTable& table,
                                                                       std::string_view session_id,
                                                                       std::string_view chunk_base64) {
  // The identifier is checked and the chunk decoded and sized before the table is locked, so a bad
  // request never reaches a session.
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  auto chunk = decode_chunk(chunk_base64);
  if (!chunk) return std::unexpected(std::string(kChunkDecodeFailedPrefix) + chunk.error());
  // The limit applies to the decoded bytes, not to the base64 text.
  if (chunk->size() > kExportChunkLimit) return fail(kChunkTooLarge);

  ModelExportSession* session = nullptr;
  {
    auto sessions = table.lock();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    const auto it = (*sessions)->find(std::string(session_id));
    if (it == (*sessions)->end()) return fail(kExportSessionUnknown);
    session = &it->second;
    // The running total plus this chunk must stay within total_limit(). For example, with 1000
    // bytes written and a limit of 1200, a 300-byte chunk is refused and the session is left
    // unchanged.
    if (session->bytes_written + chunk->size() > table.total_limit()) return fail(kTotalTooLarge);
    // The raw pointer is used after the lock is released, so writing is set here, under the lock,
    // before release.
    session->writing = true;
  }
  // Written outside the table's lock, so that a slow write holds up no other export. Nothing else reaches
  // this session meanwhile: its own calls come one after another, and the expiry passes over it.
  auto written = session->temporary.write_at(session->bytes_written, *chunk);
  // The lock is taken again before the session's fields are touched.
  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  session->writing = false;
  if (!written) {
    const std::string cause = written.error().failure.system_text();
    // The file no longer matches the count: it must never be finished.
    if (!written.error().restored) (*sessions)->erase(std::string(session_id));
    return std::unexpected(std::string(kChunkWriteFailedPrefix) + cause);
  }
  // The count grows only after a successful write, so each chunk starts where the last one ended:
  // chunks of 5 and 3 bytes go to offsets 0 and 5, leaving 8.
  session->bytes_written += chunk->size();
  // The idle clock restarts from the end of the write.
  session->last_used = table.now();
  return ordered_json{{"bytesWritten", session->bytes_written}};
}

std::expected<ordered_json, std::string> finish_model_export(ModelExportTable& table, std::string_view session_id) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  // Because the session is taken out under the lock, a second finish or a cancel of the same
  // identifier finds no session.
  auto taken = take_session<ModelExportSession>(table, session_id, kExportSessionUnknown);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // From here on every way out drops the session, and its temporary with it.
  ModelExportSession session = std::move(*taken);
  // An empty export is refused before any check, and the check is given bytes_written as the
  // file's size.
  if (session.bytes_written == 0) return fail(kNoData);
  if (auto checked = check_export_file(session.format, session.temporary.view(), session.bytes_written); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The checked temporary is renamed to the target's file name in the folder where it was made.
  if (auto moved = session.temporary.publish(session.target.filename().native(), Publish::Replace); !moved) {
    return std::unexpected(std::string(kFinishFailedPrefix) + moved.error().system_text());
  }
  ordered_json answer;
  answer["fileName"] = file_name_or(session.target, kDefaultFileName);
  answer["filePath"] = path_text(session.target);
  answer["size"] = session.bytes_written;
  answer["format"] = session.format;
  return answer;
}

std::expected<void, std::string> cancel_model_export(ModelExportTable& table, std::string_view session_id) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  // Cancelling an unknown or already finished session still succeeds; only a bad identifier or an
  // unavailable table fails.
  return drop_session(table, session_id);
}

}  // namespace calvisk
