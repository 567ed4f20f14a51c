/*
 * Runs the walkthrough recording commands over a RoamRecordingTable keyed by session id, and each
 * command first rejects an invalid id. start checks the room left, makes the project folder and a
 * hidden temporary outside the lock, checks again and adds the session. append decodes a chunk,
 * writes it at the session's byte count, then advances the count under the lock. finish takes the
 * session from the table, publishes the temporary under a free name, writes the history sidecar
 * and answers a media row; cancel drops the session.
 */
#include "modeling/roam_recording.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/file_names.hpp"
#include "core/file_writing.hpp"
#include "core/text.hpp"
#include "history/history_sidecar.hpp"
#include "history/path_text.hpp"
#include "history/project_listing.hpp"
#include "history/save_folders.hpp"
#include "modeling/chunk_sessions.hpp"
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
constexpr std::string_view kChunkWriteFailedPrefix = "写入录像分块失败: ";
constexpr std::string_view kNoData = "录像没有产生有效数据";
constexpr std::string_view kFinishFailedPrefix = "完成录像文件保存失败: ";
constexpr std::string_view kSidecarFailedPrefix = "写入录像历史信息失败: ";
constexpr std::string_view kStatFailedPrefix = "读取录像文件信息失败: ";
constexpr std::string_view kDefaultName = "漫游录像.webm";
constexpr std::string_view kDefaultMime = "video/webm";

constexpr std::string_view kRecordingExtension = ".webm";
// Numbered names tried when the recording's own name is taken.
constexpr int kMaxNameNumber = 9999;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The page's name made safe, with ".webm", within a file name's bytes and leaving room for the name of the
// recording's history sidecar.
std::string recording_name(std::string_view file_name) {
  const std::string name = sanitize_file_name(file_name);
  // The limit keeps room for kSidecarSuffix, so the sidecar written beside the recording at finish
  // still fits a file name.
  const std::size_t limit = kMaxFileNameBytes - kSidecarSuffix.size();
  // A name that does not end in .webm in any letter case is fitted with .webm as its extension,
  // while Tour.WEBM is split into the stem Tour and its own .WEBM, so that letter case is kept.
  if (!ascii_lower(name).ends_with(kRecordingExtension)) return fit_file_name(name, kRecordingExtension, limit);
  const std::size_t stem = name.size() - kRecordingExtension.size();
  return fit_file_name(std::string_view(name).substr(0, stem), std::string_view(name).substr(stem), limit);
}

// "stem-<n>.ext" within the same limit.
std::string numbered_name(const std::filesystem::path& name, int n) {
  // The number goes between stem and extension: tour.webm with n = 3 tries tour-3.webm.
  return fit_file_name(name.stem().native(), "-" + std::to_string(n) + name.extension().native(),
                       kMaxFileNameBytes - kSidecarSuffix.size());
}

// A recording never takes the place of another file: a taken name gets a free numbered one.
std::expected<std::filesystem::path, FileFailure> place_recording(RoamRecordingSession& session) {
  const std::filesystem::path folder = session.target.parent_path();
  const std::filesystem::path name = session.target.filename();
  // n = 0 tries the name itself, then 1 through kMaxNameNumber; no publish replaces a file, and
  // only an already-exists failure of the publish step moves on to the next number.
  for (int n = 0; n <= kMaxNameNumber; ++n) {
    const std::string candidate = n == 0 ? name.native() : numbered_name(name, n);
    auto published = session.temporary.publish(candidate, Publish::NoReplace);
    if (published) return folder / candidate;
    if (!published.error().already_exists() || published.error().op != FileOp::Publish) {
      return std::unexpected(std::move(published.error()));
    }
  }
  // When all 10000 names are taken, the result is an already-exists failure on the intended
  // target.
  return std::unexpected(FileFailure{FileOp::Publish, session.target, EEXIST});
}

}  // namespace

std::expected<Guarded<Sessions>::Guard, std::string> RoamRecordingTable::lock() {
  auto guard = sessions_.lock();
  if (!guard) return fail(kRecordingsUnavailable);
  return std::move(*guard);
}

std::expected<ordered_json, std::string> start_roam_recording(RoamRecordingTable& table, const Folders& folders,
                                                             const StartRoamRecordingArgs& args) {
  if (auto valid = validate_session_id(args.session_id); !valid) return std::unexpected(std::move(valid.error()));
  // The duplicate and count tests run twice, before and after the slow folder work, because
  // another start may add sessions in between; the first guard is released at the end of its if
  // statement.
  const auto room_left = [&]() -> std::expected<Guarded<Sessions>::Guard, std::string> {
    auto sessions = table.lock();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if ((*sessions)->contains(args.session_id)) return fail(kAlreadyRunning);
    if ((*sessions)->size() >= kMaxRecordings) return fail(kTooMany);
    return sessions;
  };
  if (auto sessions = room_left(); !sessions) return std::unexpected(std::move(sessions.error()));

  // The folder and the temporary are made outside the table's lock, so that a slow folder holds up no
  // other recording.
  const std::filesystem::path folder = resolve_project_directory(folders, args.output_dir, args.project_name);
  if (auto made = make_folders(folder); !made) {
    return std::unexpected(std::string(kFolderFailedPrefix) + path_text(folder) + ": " + made.error().system_text());
  }

  const std::string name = recording_name(args.file_name);
  auto temporary = TempFile::create(folder, "." + args.session_id, kHiddenPartNames);
  if (!temporary) return std::unexpected(std::string(kTempCreateFailedPrefix) + temporary.error().system_text());
  // A mime that does not start with video/, such as application/octet-stream, is replaced by
  // video/webm.
  const std::string mime = args.mime.starts_with("video/") ? args.mime : std::string(kDefaultMime);
  // If the second check fails, the temporary is never added to the table.
  auto sessions = room_left();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  (*sessions)->emplace(args.session_id, RoamRecordingSession{folder / name, std::move(*temporary), mime, 0});
  return ordered_json{{"sessionId", args.session_id}};
}

std::expected<ordered_json, std::string> append_roam_recording_chunk(RoamRecordingTable& table,
                                                                    std::string_view session_id,
                                                                    std::string_view chunk_base64) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  auto chunk = decode_chunk(chunk_base64);
  if (!chunk) return std::unexpected(std::string(kDecodeFailedPrefix) + chunk.error());
  if (chunk->empty()) return ordered_json{{"bytesWritten", 0}};
  // The limit applies to decoded bytes, so a 16 MiB chunk arrives as about 21.3 MiB of base64.
  if (chunk->size() > kRecordingChunkLimit) return fail(kChunkTooLarge);

  RoamRecordingSession* session = nullptr;
  {
    auto sessions = table.lock();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    const auto it = (*sessions)->find(std::string(session_id));
    if (it == (*sessions)->end()) return fail(kRecordingUnknown);
    // Only the session's address leaves the lock; std::map nodes keep their address while other
    // sessions are added or erased.
    session = &it->second;
  }
  // Written outside the table's lock, so that a slow write holds up no other recording. Only this
  // session's own calls, which come one after another, take it out of the table.
  auto written = session->temporary.write_at(session->bytes_written, *chunk);
  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if (!written) {
    const std::string cause = written.error().failure.system_text();
    // The file no longer matches the count: it must never be finished.
    if (!written.error().restored) (*sessions)->erase(std::string(session_id));
    return std::unexpected(std::string(kChunkWriteFailedPrefix) + cause);
  }
  // The count saturates at UINT64_MAX rather than wrapping back to a small value.
  const std::uint64_t room = UINT64_MAX - session->bytes_written;
  session->bytes_written += std::min<std::uint64_t>(chunk->size(), room);
  return ordered_json{{"bytesWritten", session->bytes_written}};
}

std::expected<ordered_json, std::string> finish_roam_recording(RoamRecordingTable& table, std::string_view session_id,
                                                              const json& metadata) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  auto taken = take_session<RoamRecordingSession>(table, session_id, kRecordingUnknown);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // From here on every way out drops the session, and its temporary with it unless it is in place.
  RoamRecordingSession session = std::move(*taken);
  // A session whose chunks never came or were all empty has 0 bytes and is refused with kNoData.
  if (session.bytes_written == 0) return fail(kNoData);
  auto placed = place_recording(session);
  if (!placed) return std::unexpected(std::string(kFinishFailedPrefix) + placed.error().system_text());

  // Metadata that is not an object is replaced by an empty one; source and mode are always set,
  // overwriting whatever the page sent.
  json stored = metadata.is_object() ? metadata : json::object();
  stored["source"] = "roam-video-capture";
  stored["mode"] = "漫游录像";
  if (auto written = write_history_sidecar(*placed, stored); !written) {
    return std::unexpected(std::string(kSidecarFailedPrefix) + written.error());
  }
  struct stat info {};
  // The row's size and modification time come from the placed file itself, the time turned into
  // milliseconds by modified_ms_of.
  if (::stat(placed->c_str(), &info) != 0) return std::unexpected(std::string(kStatFailedPrefix) + std::strerror(errno));
  ordered_json row = project_image_row(*placed, session.mime, static_cast<std::uint64_t>(info.st_size),
                                       modified_ms_of(info.st_mtim.tv_sec, info.st_mtim.tv_nsec), stored);
  // When file_name_text gives no text for the placed name, both name fields show kDefaultName
  // instead.
  if (!file_name_text(*placed)) row["name"] = row["file_name"] = kDefaultName;
  return row;
}

std::expected<void, std::string> cancel_roam_recording(RoamRecordingTable& table, std::string_view session_id) {
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(std::move(valid.error()));
  return drop_session(table, session_id);
}

}  // namespace calvisk
