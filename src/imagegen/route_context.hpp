#pragma once
// What every provider route of one image command works with: the subsystem's services, the gateway
// exchange settings, the command's HTTP client and the session's gateway address and credentials.
#include "gateway/generation_response.hpp"
#include "imagegen/imagegen_services.hpp"
#include "net/http_client.hpp"
#include "session/session_state.hpp"

namespace calvisk {

struct RouteContext {
  const ImageGenServices& services;
  const GatewayContext& gateway;
  const HttpClient& client;
  const GatewaySession& session;
};

}  // namespace calvisk
