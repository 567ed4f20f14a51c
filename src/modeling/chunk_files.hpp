#pragma once
// What model exports and walkthrough recordings share: the session identifier rule, the strict chunk
// decoding, the temporary file a session writes into, and putting the finished file in place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace calvisk {

inline constexpr std::string_view kSessionIdInvalid = "录像会话标识无效";
inline constexpr std::size_t kSessionIdMaxBytes = 100;

// 1 to 100 bytes, each an ASCII letter, digit, "_" or "-"; not trimmed.
std::expected<void, std::string> validate_session_id(std::string_view id);

// Standard alphabet, "=" padding as the standard requires, no white space; the error is the decoder's.
std::expected<std::string, std::string> decode_chunk(std::string_view base64);

// Creates the file empty (or empties it), never through a symbolic link; the error is the system's.
std::expected<void, std::string> create_empty_file(const std::filesystem::path& path);

struct ChunkWriteError {
  enum class Kind {
    Open,     // the temporary file could not be opened
    Write,    // the write failed; the file is back at its counted size
    Restore,  // the write failed and the file could not be cut back: its content is no longer known
  };
  Kind kind = Kind::Write;
  std::string cause;  // the system's text
};

// Writes the chunk at `offset` (the session's count so far) of the existing file. A failed write cuts
// the file back to `offset`, so the count and the file never diverge.
std::expected<void, ChunkWriteError> write_chunk_at(const std::filesystem::path& file, std::uint64_t offset,
                                                    ByteView bytes);

// Flushes the finished temporary file to disk, renames it over `target` in one step and flushes the
// folder (best effort). The error is the system's text; the temporary file stays where it was then.
std::expected<void, std::string> replace_with(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target);

// As replace_with, but never over an existing file: the first free name of target, "stem-1.ext",
// "stem-2.ext", ... is taken. Gives the name used.
std::expected<std::filesystem::path, std::string> move_to_free_name(const std::filesystem::path& temporary,
                                                                    const std::filesystem::path& target);

// Removes a file, ignoring any failure.
void remove_quietly(const std::filesystem::path& path) noexcept;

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

// Drops the session `id`, if there is one, with its temporary file.
template <class Table>
std::expected<void, std::string> drop_session(Table& table, std::string_view id) {
  auto sessions = table.lock();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if (auto node = (*sessions)->extract(std::string(id))) remove_quietly(node.mapped().temporary);
  return {};
}

}  // namespace calvisk
