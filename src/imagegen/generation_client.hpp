#pragma once
// The transfer settings of the image subsystem's HTTP clients.
//
// A generation may wait ten minutes for its reply with nothing moving on the connection: the provider
// works while the reply is open, so the exchange's deadline is its only limit until the reply begins and
// the client's fallback quiet time never applies (the reception's own idle limit governs the body). HTTP/2 is used where the gateway offers it, and TCP
// keep-alive probes (every 20 s after 20 s of silence, three unanswered probes ending the connection)
// notice a peer that vanished without a word. TCP rather than HTTP/2 pings: libcurl pings only
// connections idle in its cache, never one that awaits a reply, and these connections are never cached;
// the kernel's probes also cover HTTP/1.1 gateways. The style analysis, too, waits for a whole answer
// that the model writes before any byte of it is sent, for as long as its own limit.
#include <chrono>

#include "net/http_client.hpp"

namespace calvisk {

inline constexpr std::chrono::seconds kGenerationConnectTimeout{30};
inline constexpr std::chrono::seconds kGenerationRequestTimeout{600};
inline constexpr std::chrono::seconds kGenerationKeepAliveIdle{20};
inline constexpr std::chrono::seconds kGenerationKeepAliveInterval{20};
inline constexpr int kGenerationKeepAliveProbes = 3;
inline constexpr std::chrono::seconds kAnalysisRequestTimeout{300};

// The image command's requests: HTTP/2 where offered, 30 s to connect, 600 s for each whole exchange,
// keep-alive probes; nothing else changed from `base`.
HttpOptions generation_http_options(const HttpOptions& base);

// The style analysis: HTTP/1.1 only, 30 s to connect, 300 s for the whole exchange.
HttpOptions analysis_http_options(const HttpOptions& base);

}  // namespace calvisk
