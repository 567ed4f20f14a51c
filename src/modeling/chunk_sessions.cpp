/*
 * Holds the two checks every chunked upload shares: whether a session identifier is acceptable,
 * and strict base64 decoding of each chunk.
 */
#include "modeling/chunk_sessions.hpp"

#include "core/base64.hpp"

namespace calvisk {

std::expected<void, std::string> validate_session_id(std::string_view id) {
  // An empty or over-long identifier fails before any byte is examined, so a 101-byte one is
  // refused even when every byte is allowed.
  if (id.empty() || id.size() > kSessionIdMaxBytes) return std::unexpected(std::string(kSessionIdInvalid));
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected(std::string(kSessionIdInvalid));
  }
  return {};
}

std::expected<std::string, std::string> decode_chunk(std::string_view base64) {
  return base64_decode(base64, Base64Alphabet::Standard, Base64Padding::Required);
}

}  // namespace calvisk
