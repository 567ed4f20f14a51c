#pragma once
// Walkthrough recordings: the page sends a recorded video in base64 chunks into a temporary ".part"
// file in the project folder; finish moves it to its name (never over another file: a taken name gets
// "-1", "-2", ...), writes its history sidecar and answers the project media row. At most eight run at
// once. The temporary lives as long as its session: a finish that fails before the recording is in place
// removes it, as does cancel.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_writing.hpp"
#include "core/guarded.hpp"

namespace calvisk {

class Folders;

inline constexpr std::size_t kMaxRecordings = 8;
inline constexpr std::uint64_t kRecordingChunkLimit = 16'777'216;  // 16 MiB decoded

inline constexpr std::string_view kRecordingsUnavailable = "录像会话状态不可用";
inline constexpr std::string_view kRecordingUnknown = "录像会话不存在或已经结束";

struct RoamRecordingSession {
  std::filesystem::path target;
  TempFile temporary;  // ".<session id>.<pid>.<n>.part" in the project folder
  std::string mime;
  std::uint64_t bytes_written = 0;
};

class RoamRecordingTable {
 public:
  std::expected<Guarded<std::map<std::string, RoamRecordingSession>>::Guard, std::string> lock();
  void break_for_test() { sessions_.break_for_test(); }

 private:
  Guarded<std::map<std::string, RoamRecordingSession>> sessions_;
};

struct StartRoamRecordingArgs {
  std::string session_id;
  std::string file_name;
  std::string mime;
  std::string project_name;
  std::optional<std::string> output_dir;
};

// {"sessionId"}.
std::expected<nlohmann::ordered_json, std::string> start_roam_recording(RoamRecordingTable& table,
                                                                        const Folders& folders,
                                                                        const StartRoamRecordingArgs& args);
// {"bytesWritten"}; an empty chunk answers 0 without looking at the table.
std::expected<nlohmann::ordered_json, std::string> append_roam_recording_chunk(RoamRecordingTable& table,
                                                                               std::string_view session_id,
                                                                               std::string_view chunk_base64);
// The recording's project media row.
std::expected<nlohmann::ordered_json, std::string> finish_roam_recording(RoamRecordingTable& table,
                                                                         std::string_view session_id,
                                                                         const nlohmann::json& metadata);
std::expected<void, std::string> cancel_roam_recording(RoamRecordingTable& table, std::string_view session_id);

}  // namespace calvisk
