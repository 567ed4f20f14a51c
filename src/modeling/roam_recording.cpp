#include "modeling/roam_recording.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"
#include "history/history_sidecar.hpp"
#include "history/path_text.hpp"
#include "history/project_listing.hpp"
#include "history/save_folders.hpp"
#include "modeling/chunk_files.hpp"
#include "modeling/name_text.hpp"
#include "modeling/project_location.hpp"

namespace calvisk {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Sessions = std::map<std::string, RoamRecordingSession>;

constexpr std::string_view kAlreadyRunning = "录像会话已经存在";
constexpr std::string_view kTooMany = "同时保存的录像数量已达到上限";
constexpr std::string_view kFolderFailedPrefix = "创建录像保存目录失败 ";
constexpr std::string_view kTempCreateFailedPrefix = "创建录像临时文件失败: ";
constexpr std::string_view kDecodeFailedPrefix = "录像分块解码失败: ";
constexpr std::string_view kChunkTooLarge = "单个录像分块超过 16MB 上限";
constexpr std::string_view kTempOpenFailedPrefix = "打开录像临时文件失败: ";
constexpr std::string_view kChunkWriteFailedPrefix = "写入录像分块失败: ";
constexpr std::string_view kNoData = "录像没有产生有效数据";
constexpr std::string_view kFinishFailedPrefix = "完成录像文件保存失败: ";
constexpr std::string_view kSidecarFailedPrefix = "写入录像历史信息失败: ";
constexpr std::string_view kStatFailedPrefix = "读取录像文件信息失败: ";
constexpr std::string_view kDefaultName = "漫游录像.webm";
constexpr std::string_view kDefaultMime = "video/webm";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<Guarded<Sessions>::Guard, std::string> RoamRecordingTable::lock() {
  auto guard = sessions_.lock();
  if (!guard) return fail(kRecordingsUnavailable);
  return std::move(*guard);
}

std::expected<ordered_json, std::string> start_roam_recording(RoamRecordingTable& table, const Folders& folders,
                                                             const StartRoamRecordingArgs& args) {
  if (auto valid = validate_session_id(args.session_id); !valid) return std::unexpected(std::move(valid.error()));
  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if ((*sessions)->contains(args.session_id)) return fail(kAlreadyRunning);
  if ((*sessions)->size() >= kMaxRecordings) return fail(kTooMany);

  const std::filesystem::path folder = resolve_project_directory(folders, args.output_dir, args.project_name);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(std::string(kFolderFailedPrefix) + path_text(folder) + ": " + ec.message());

  std::string name = sanitize_file_name(args.file_name);
  if (!ascii_lower(name).ends_with(".webm")) name += ".webm";
  const std::filesystem::path temporary = folder / ("." + args.session_id + ".part");
  if (auto created = create_empty_file(temporary); !created) {
    return std::unexpected(std::string(kTempCreateFailedPrefix) + created.error());
  }
  const std::string mime = args.mime.starts_with("video/") ? args.mime : std::string(kDefaultMime);
  (**sessions)[args.session_id] = RoamRecordingSession{folder / name, temporary, mime, 0};
  return ordered_json{{"sessionId", args.session_id}};
}

std::expected<ordered_json, std::string> append_roam_recording_chunk(RoamRecordingTable& table,
                                                                    std::string_view session_id,
                                                                    std::string_view chunk_base64) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  auto chunk = decode_chunk(chunk_base64);
  if (!chunk) return std::unexpected(std::string(kDecodeFailedPrefix) + chunk.error());
  if (chunk->empty()) return ordered_json{{"bytesWritten", 0}};
  if (chunk->size() > kRecordingChunkLimit) return fail(kChunkTooLarge);

  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const auto it = (*sessions)->find(std::string(session_id));
  if (it == (*sessions)->end()) return fail(kRecordingUnknown);
  RoamRecordingSession& session = it->second;
  if (auto written = write_chunk_at(session.temporary, session.bytes_written, *chunk); !written) {
    const ChunkWriteError& error = written.error();
    if (error.kind == ChunkWriteError::Kind::Open) return std::unexpected(std::string(kTempOpenFailedPrefix) + error.cause);
    if (error.kind == ChunkWriteError::Kind::Restore) {
      // The file no longer matches the count: it must never be finished.
      remove_quietly(session.temporary);
      (*sessions)->erase(it);
    }
    return std::unexpected(std::string(kChunkWriteFailedPrefix) + error.cause);
  }
  const std::uint64_t room = UINT64_MAX - session.bytes_written;
  session.bytes_written += std::min<std::uint64_t>(chunk->size(), room);
  return ordered_json{{"bytesWritten", session.bytes_written}};
}

std::expected<ordered_json, std::string> finish_roam_recording(RoamRecordingTable& table, std::string_view session_id,
                                                              const json& metadata) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  auto taken = take_session<RoamRecordingSession>(table, session_id, kRecordingUnknown);
  if (!taken) return std::unexpected(std::move(taken.error()));
  RoamRecordingSession session = std::move(*taken);
  if (session.bytes_written == 0) {
    remove_quietly(session.temporary);
    return fail(kNoData);
  }
  // A recording never takes the place of another file: a taken name gets a free numbered one.
  auto placed = move_to_free_name(session.temporary, session.target);
  if (!placed) return std::unexpected(std::string(kFinishFailedPrefix) + placed.error());

  json stored = metadata.is_object() ? metadata : json::object();
  stored["source"] = "roam-video-capture";
  stored["mode"] = "漫游录像";
  if (auto written = write_history_sidecar(*placed, stored); !written) {
    return std::unexpected(std::string(kSidecarFailedPrefix) + written.error());
  }
  struct stat info {};
  if (::stat(placed->c_str(), &info) != 0) return std::unexpected(std::string(kStatFailedPrefix) + std::strerror(errno));
  ordered_json row = project_image_row(*placed, session.mime, static_cast<std::uint64_t>(info.st_size),
                                       modified_ms_of(info.st_mtim.tv_sec, info.st_mtim.tv_nsec), stored);
  if (!file_name_text(*placed)) row["name"] = row["file_name"] = kDefaultName;
  return row;
}

std::expected<void, std::string> cancel_roam_recording(RoamRecordingTable& table, std::string_view session_id) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  return drop_session(table, session_id);
}

}  // namespace calvisk
