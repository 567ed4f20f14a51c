#pragma once
// Failure texts quote what the gateway said and where a request went; the session's access token can
// stand in either (the Gemini-style route carries it in its address). It never reaches a page, a log or
// a diagnostic file.
#include <string>
#include <string_view>

namespace calvisk {

// Every occurrence of the secret, as it is and percent-encoded, replaced by "[REDACTED]"; an empty
// secret changes nothing.
std::string redact_secret(std::string text, std::string_view secret);

}  // namespace calvisk
