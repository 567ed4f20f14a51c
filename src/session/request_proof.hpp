#pragma once
// Proof of possession for one request: a compact JWT signed with the installation key, bound to the
// request's method and path, fresh for every request.
#include <expected>
#include <string>
#include <string_view>

#include "core/ed25519.hpp"
#include "net/url.hpp"

namespace calvisk {

// header.claims.signature, each part base64url without padding. "htu" is the URL's path alone.
std::expected<std::string, std::string> build_dpop_proof(const Ed25519Key& key, std::string_view method,
                                                         const Url& url);

}  // namespace calvisk
