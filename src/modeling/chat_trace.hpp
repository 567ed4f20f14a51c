#pragma once
// The trace of one modeling chat call: its id (sent to the gateway in a header) and a debug folder in the
// client's private temporary folder holding the request with secrets and inline images masked, the
// reply's key headers, the raw reply body and a summary. Dump writes are best effort; only the folder's
// creation can fail a call.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/session_clock.hpp"

namespace calvisk {

class Folders;

inline constexpr std::string_view kChatDebugRoot = "brimova-zendur-debug";
inline constexpr std::string_view kChatTransportLabel = "libcurl HTTP client, system TLS, HTTP/2";
inline constexpr std::string_view kChatDebugFolderFailedPrefix = "创建AI建模调试目录失败: ";

struct ChatTrace {
  std::string id;  // "zendur-h2-<pid>-<unix ms>-<n>"
  std::filesystem::path folder;
};

// A fresh trace id: the process, the wall-clock millisecond and a process-wide count, so that two calls
// in one millisecond never share a folder.
std::string make_chat_trace_id(WallTime now);

// The id and its folder, created with its parents.
std::expected<ChatTrace, std::string> start_chat_trace(const Folders& folders, WallTime now);

// Masks inline image data URLs under "url" and every "accessToken" or "authorization" member (any case).
void redact_debug_json(nlohmann::json& value);

// Writes `value` pretty (two spaces, sorted keys, no final newline) as `name` in the folder.
void write_chat_dump(const ChatTrace& trace, std::string_view name, const nlohmann::json& value);
// Writes the bytes unchanged as `name` in the folder.
void write_chat_dump_bytes(const ChatTrace& trace, std::string_view name, std::string_view bytes);

}  // namespace calvisk
