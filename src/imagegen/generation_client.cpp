/*
 * Derives two transfer profiles by copying the caller's base options and overriding only the
 * version, the timeouts and, for generation, the keep-alive.
 */
#include "imagegen/generation_client.hpp"

namespace calvisk {

HttpOptions generation_http_options(const HttpOptions& base) {
  HttpOptions options = base;
  options.version = HttpVersion::Http2;
  options.connect_timeout = kGenerationConnectTimeout;
  options.deadline = kGenerationRequestTimeout;
  options.keep_alive = TcpKeepAlive{kGenerationKeepAliveIdle, kGenerationKeepAliveInterval, kGenerationKeepAliveProbes};
  return options;
}

HttpOptions analysis_http_options(const HttpOptions& base) {
  HttpOptions options = base;
  // Keep-alive is left as base had it.
  options.version = HttpVersion::Http1_1;
  options.connect_timeout = kGenerationConnectTimeout;
  options.deadline = kAnalysisRequestTimeout;
  return options;
}

}  // namespace calvisk
