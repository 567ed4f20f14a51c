#pragma once
// What model exports and walkthrough recordings share: the session identifier rule, the strict chunk
// decoding, and taking a session out of its table. A session holds its temporary file (core/file_writing.hpp)
// open from start to end: chunks go into that very file, never into whatever a name holds later, and
// however the session ends (finished, refused, cancelled, expired, replaced) the temporary goes with it.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace calvisk {

inline constexpr std::string_view kSessionIdInvalid = "录像会话标识无效";
inline constexpr std::size_t kSessionIdMaxBytes = 100;

// 1 to 100 bytes, each an ASCII letter, digit, "_" or "-"; not trimmed.
std::expected<void, std::string> validate_session_id(std::string_view id);

// Standard alphabet, "=" padding as the standard requires, no white space; the error is the decoder's.
std::expected<std::string, std::string> decode_chunk(std::string_view base64);

// Takes the session `id` out of its table (a `lock()` that yields a map of sessions), so that no other call
// can reach it while it is finished; `unknown` when there is no such session.
template <class Session, class Table>
std::expected<Session, std::string> take_session(Table& table, std::string_view id, std::string_view unknown) {
  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto node = (*sessions)->extract(std::string(id));
  if (!node) return std::unexpected(std::string(unknown));
  return std::move(node.mapped());
}

// Drops the session `id`, if there is one; its temporary file goes with it, under the table's lock.
template <class Table>
std::expected<void, std::string> drop_session(Table& table, std::string_view id) {
  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  (*sessions)->erase(std::string(id));
  return {};
}

}  // namespace calvisk
