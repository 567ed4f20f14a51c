#pragma once
// Model export sessions: the page streams a finished export (GLB, STL, OBJ, the project container or a
// workbook) in base64 chunks into a temporary ".part" file beside the file the user chose; finish checks
// the whole file by its format and only then moves it onto the chosen name. At most four sessions run at
// once; a session nobody has touched for 30 minutes expires, so abandoned exports never block new ones.
// The temporary lives as long as its session: a finish that fails at any step removes it, as do cancel,
// expiry and a start that replaces the session.
#include <chrono>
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
#include "platform/dialogs.hpp"
#include "session/session_clock.hpp"

namespace calvisk {

class Folders;

inline constexpr std::size_t kMaxModelExports = 4;
inline constexpr std::uint64_t kExportChunkLimit = 8'388'608;    // 8 MiB decoded
inline constexpr std::uint64_t kExportTotalLimit = 1'073'741'824;  // 1 GiB; reached exactly is fine
inline constexpr std::chrono::minutes kExportIdleLimit{30};

inline constexpr std::string_view kExportSessionsUnavailable = "模型导出会话状态不可用";
inline constexpr std::string_view kExportSessionUnknown = "模型导出会话不存在或已经结束";

struct ModelExportSession {
  std::string format;  // the table key
  std::filesystem::path target;
  TempFile temporary;  // ".<suggested name>.<session id>.<pid>.<n>.part" beside the target
  std::uint64_t bytes_written = 0;
  MonoTime last_used{};
  bool writing = false;  // a chunk is being written outside the table's lock: never expired meanwhile
};

class ModelExportTable {
 public:
  explicit ModelExportTable(const Clock& clock = system_clocks(),
                            std::chrono::nanoseconds idle_limit = kExportIdleLimit,
                            std::uint64_t total_limit = kExportTotalLimit)
      : clock_(clock), idle_limit_(idle_limit), total_limit_(total_limit) {}

  // Locked access with expired sessions swept out (their temporary files with them) first.
  std::expected<Guarded<std::map<std::string, ModelExportSession>>::Guard, std::string> lock();
  MonoTime now() const { return clock_.monotonic_now(); }
  std::uint64_t total_limit() const { return total_limit_; }

  void break_for_test() { sessions_.break_for_test(); }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds idle_limit_;
  std::uint64_t total_limit_;
  Guarded<std::map<std::string, ModelExportSession>> sessions_;
};

struct StartModelExportArgs {
  std::string session_id;
  std::string format;
  std::string suggested_name;
  std::optional<std::string> output_dir;
  std::string project_name;
};

// What starting an export asks the user: where to save it.
struct ModelExportQuestion {
  SaveDialogRequest request;
  std::string session_id;
  std::string format;  // the format's key
  std::string suggestion;  // the name offered
};

// The first step of a start: checks the arguments and makes the export folder the dialog opens in.
std::expected<ModelExportQuestion, std::string> ask_model_export(const Folders& folders,
                                                                const StartModelExportArgs& args);
// The rest, with the path the user chose: {"cancelled": true} when the dialog was dismissed (nullopt);
// else the session is opened, {"cancelled": false, "sessionId", "fileName", "filePath"}.
std::expected<nlohmann::ordered_json, std::string> start_model_export(ModelExportTable& table,
                                                                      const ModelExportQuestion& question,
                                                                      const std::optional<std::filesystem::path>& chosen);
// {"bytesWritten": the session's total}.
std::expected<nlohmann::ordered_json, std::string> append_model_export_chunk_impl(ModelExportTable& table,
                                                                                  std::string_view session_id,
                                                                                  std::string_view chunk_base64);
// {"fileName", "filePath", "size", "format"}.
std::expected<nlohmann::ordered_json, std::string> finish_model_export(ModelExportTable& table,
                                                                       std::string_view session_id);
std::expected<void, std::string> cancel_model_export(ModelExportTable& table, std::string_view session_id);

}  // namespace calvisk
