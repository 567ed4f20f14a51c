#pragma once
// The signature of the provider's asset OpenAPI: an HMAC-SHA256 scheme over a canonical request of a
// POST to "/" with the query "Action=..&Version=2024-01-01", the headers content-type, host,
// x-content-sha256 and x-date, and the body's hash; a credential scope of date, region and service; and a
// signing key derived from the secret access key by a chain of HMACs. Pure: the caller passes the time
// and the host it will send to.
#include <chrono>
#include <string>
#include <string_view>

#include "video/provider_requests.hpp"

namespace calvisk {

inline constexpr std::string_view kArkApiVersion = "2024-01-01";
inline constexpr std::string_view kArkRegion = "cn-beijing";
inline constexpr std::string_view kArkService = "ark";
inline constexpr std::string_view kArkScopeTerminator = "request";
inline constexpr std::string_view kArkAlgorithm = "HMAC-SHA256";
inline constexpr std::string_view kArkContentType = "application/json";
inline constexpr std::string_view kArkSignedHeaders = "content-type;host;x-content-sha256;x-date";

struct ArkSignature {
  std::string x_date;            // "20240501T083000Z"
  std::string x_content_sha256;  // lower-case hex SHA-256 of the body
  std::string authorization;     // "HMAC-SHA256 Credential=<ak>/<scope>, SignedHeaders=..., Signature=<hex>"
};

// The canonical request and the string to sign, for the signature's tests and the peer's messages.
std::string ark_canonical_request(std::string_view host, std::string_view action, std::string_view body_sha256,
                                  std::string_view x_date);

// Only accessKeyId and secretAccessKey of the credentials are used, exactly as stored.
ArkSignature sign_ark_request(const VideoMasterCredentials& credentials, std::string_view host,
                              std::string_view action, std::string_view body,
                              std::chrono::system_clock::time_point at);

}  // namespace calvisk
