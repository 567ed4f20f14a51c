/*
 * Builds a per-request proof token. Sixteen random bytes become the token's unique id. The claims
 * hold the upper-cased method, the URL path, the current Unix seconds and that id. The
 * installation key signs the base64url header and claims joined by a dot, and the signature is
 * appended as a third part. If random bytes cannot be had, that error is returned and nothing is
 * signed.
 */
#include "session/request_proof.hpp"

#include <chrono>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace calvisk {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only a to z change; digits, punctuation and non-ASCII UTF-8 bytes pass through, so "get"
    // gives "GET".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives an iat of 0 rather than a negative number.
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::expected<std::string, std::string> build_dpop_proof(const Ed25519Key& key, std::string_view method,
                                                         const Url& url) {
  auto jti = random_bytes(16);
  if (!jti) return std::unexpected(std::move(jti.error()));
  // nlohmann::json keeps keys in byte order, which is the order the proof needs.
  nlohmann::json header{{"alg", "EdDSA"}, {"typ", "dpop+jwt"}};
  nlohmann::json claims{{"htm", ascii_upper(method)},
                        {"htu", std::string(url.path())},
                        {"iat", unix_seconds_now()},
                        {"jti", base64url_encode_unpadded(*jti)}};
  std::string signing_input =
      base64url_encode_unpadded(json_compact(header)) + "." + base64url_encode_unpadded(json_compact(claims));
  Ed25519Signature signature = key.sign(signing_input);
  return signing_input + "." + base64url_encode_unpadded(signature);
}

}  // namespace calvisk
