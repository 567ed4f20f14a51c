/*
 * Fills a string with bytes from OpenSSL's RAND_bytes; on failure it returns the text of the
 * earliest queued OpenSSL error instead. A count of zero skips the loop and returns an empty
 * string.
 */
#include "core/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace calvisk {

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length, so a larger count is drawn in pieces of at most INT_MAX
    // bytes each.
    const std::size_t piece = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), static_cast<int>(piece)) != 1) {
      const unsigned long code = ERR_get_error();
      char text[256] = "unknown error";
      if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
      }
      // Clears any further queued errors so that a later call does not report them.
      ERR_clear_error();
      return std::unexpected(std::string("random source failed: ") + text);
    }
    done += piece;
  }
  return bytes;
}

}  // namespace calvisk
