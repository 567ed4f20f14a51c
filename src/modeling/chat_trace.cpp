/*
 * Names and creates the debug folder of one chat call and writes masked dumps into it.
 * make_chat_trace_id joins the process id, the millisecond and an atomic count. start_chat_trace
 * creates that id's folder under kChatDebugRoot in the temporary folder. redact_debug_json masks a
 * value in place before it is dumped, and dump write failures are discarded.
 */
#include "modeling/chat_trace.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/file_writing.hpp"
#include "core/folder.hpp"
#include "core/json.hpp"
#include "modeling/name_text.hpp"
#include "platform/folders.hpp"

namespace calvisk {

namespace {

constexpr std::string_view kDataImagePrefix = "data:image/";

std::atomic<std::uint64_t> g_trace_counter{0};

}  // namespace

std::string make_chat_trace_id(WallTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Atomic, so concurrent calls get distinct numbers; the first id of a process ends in 1.
  const std::uint64_t n = g_trace_counter.fetch_add(1) + 1;
  // A clock before the epoch is clamped to 0, so the id never holds a minus sign.
  return "zendur-h2-" + std::to_string(::getpid()) + "-" + std::to_string(ms < 0 ? 0 : ms) + "-" + std::to_string(n);
}

std::expected<ChatTrace, std::string> start_chat_trace(const Folders& folders, WallTime now) {
  auto temporary = folders.temporary();
  if (!temporary) return std::unexpected(std::string(kChatDebugFolderFailedPrefix) + temporary.error());
  ChatTrace trace;
  trace.id = make_chat_trace_id(now);
  trace.folder = *temporary / kChatDebugRoot / trace.id;
  // The temporary folder is the system's; the trace folders below it are the client's and never links.
  auto made = Folder::make_below(*temporary, std::filesystem::path(kChatDebugRoot) / trace.id, kUserFolderMode);
  if (!made) return std::unexpected(std::string(kChatDebugFolderFailedPrefix) + made.error().system_text());
  return trace;
}

void redact_debug_json(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& element : value) redact_debug_json(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    auto& member = it.value();
    if (key == "url" && member.is_string()) {
      const auto& text = member.get_ref<const std::string&>();
      if (text.size() >= kDataImagePrefix.size() && text.starts_with(kDataImagePrefix)) {
        // A 5000-character "data:image/png;base64,..." becomes "<redacted-data-url chars=5000>";
        // other URLs are kept.
        member = "<redacted-data-url chars=" + std::to_string(text.size()) + ">";
        continue;
      }
    }
    // Keys compare in ASCII lower case, so "AccessToken" or "AUTHORIZATION" is masked whatever its
    // value, and an object there is replaced whole, not walked.
    const std::string lowered = ascii_lower(key);
    if (lowered == "accesstoken" || lowered == "authorization") {
      member = "<redacted>";
      continue;
    }
    redact_debug_json(member);
  }
}

void write_chat_dump(const ChatTrace& trace, std::string_view name, const nlohmann::json& value) {
  write_chat_dump_bytes(trace, name, json_pretty(value));
}

void write_chat_dump_bytes(const ChatTrace& trace, std::string_view name, std::string_view bytes) {
  (void)write_file_atomic(trace.folder / std::string(name), bytes);
}

}  // namespace calvisk
