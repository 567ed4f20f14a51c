/*
 * Computes the provider's request signature. A canonical request built from the host, action, body
 * hash and timestamp is hashed into a string to sign. A key derived from the secret through date,
 * region, service and terminator HMACs then signs it. The caller must send the same query and
 * header values exactly as they appear here, or the provider computes a different signature.
 */
#include "video/ark_signing.hpp"

#include <ctime>

#include "core/hmac.hpp"
#include "gateway/gateway_address.hpp"

namespace calvisk {
namespace {

std::string utc_text(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32] = {};
  // strftime returns 0 when the text would not fit in 32 bytes, which gives an empty string. The
  // formats used here give 16 and 8 characters, for example "20240501T083000Z" and "20240501".
  const std::size_t size = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, size);
}

std::string hex(const Sha256Digest& digest) {
  std::string out;
  append_hex_lower(digest, out);
  return out;
}

}  // namespace

std::string ark_canonical_request(std::string_view host, std::string_view action, std::string_view body_sha256,
                                  std::string_view x_date) {
  std::string query = "Action=";
  percent_encode_into(action, query, false);
  query += "&Version=";
  percent_encode_into(kArkApiVersion, query, false);

  // The method and path come first, then the query with Action before Version, the four headers in
  // the order of kArkSignedHeaders, a blank line, the header list and the body hash.
  std::string canonical = "POST\n/\n";
  canonical += query;
  canonical += "\n";
  canonical += "content-type:" + std::string(kArkContentType) + "\n";
  canonical += "host:" + std::string(host) + "\n";
  canonical += "x-content-sha256:" + std::string(body_sha256) + "\n";
  canonical += "x-date:" + std::string(x_date) + "\n";
  canonical += "\n";
  canonical += kArkSignedHeaders;
  canonical += "\n";
  canonical += body_sha256;
  return canonical;
}

ArkSignature sign_ark_request(const VideoMasterCredentials& credentials, std::string_view host,
                              std::string_view action, std::string_view body,
                              std::chrono::system_clock::time_point at) {
  ArkSignature signature;
  signature.x_date = utc_text(at, "%Y%m%dT%H%M%SZ");
  // Both times come from the same `at`, so the scope date, for example
  // "20240501/cn-beijing/ark/request", can never differ from the day in x_date.
  const std::string date = utc_text(at, "%Y%m%d");
  signature.x_content_sha256 = sha256_hex(body);

  const std::string canonical = ark_canonical_request(host, action, signature.x_content_sha256, signature.x_date);
  const std::string scope = date + "/" + std::string(kArkRegion) + "/" + std::string(kArkService) + "/" +
                            std::string(kArkScopeTerminator);
  const std::string to_sign =
      std::string(kArkAlgorithm) + "\n" + signature.x_date + "\n" + scope + "\n" + sha256_hex(canonical);

  const Sha256Digest k_date = hmac_sha256(credentials.secret_access_key, date);
  const Sha256Digest k_region = hmac_sha256(k_date, kArkRegion);
  const Sha256Digest k_service = hmac_sha256(k_region, kArkService);
  const Sha256Digest k_signing = hmac_sha256(k_service, kArkScopeTerminator);
  const std::string signed_hex = hex(hmac_sha256(k_signing, to_sign));

  signature.authorization = std::string(kArkAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope +
                            ", SignedHeaders=" + std::string(kArkSignedHeaders) + ", Signature=" + signed_hex;
  return signature;
}

}  // namespace calvisk
