#pragma once
// The modeling assistant's chat: one chat-completions request to the session's gateway, forced
// non-streaming, with the session's credentials and proof, a trace header, a 30 s connect and 600 s
// total limit, and debug dumps of every call. The page's own address, token and user id are never used.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "session/session_state.hpp"

namespace calvisk {

class Folders;
class SessionStore;

inline constexpr std::string_view kChatEndpoint = "/v1/chat/completions";
inline constexpr std::string_view kChatModelMissing = "AI建模模型不能为空";
inline constexpr std::string_view kChatMessagesMissing = "AI建模消息不能为空";
inline constexpr std::string_view kChatCredentialNewline = "AI建模请求凭据包含非法换行";

struct ChatLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds total{600'000};
};

struct ChatContext {
  SessionStore& store;
  const Folders& folders;  // temporary() holds the debug folders
  ChatLimits limits{};
};

// The chat's transfer settings: HTTP/2 where offered, the limits, and TCP keep-alive probes so that a
// gateway that vanished during a long answer is noticed before the total limit. The answer is written
// whole before any byte of it is sent, so the exchange may stay quiet for its whole total limit.
HttpOptions modeling_chat_http_options(const ChatLimits& limits);

// Checks the session's gateway address and the body, then sends it. Runs inside a session scope.
std::expected<nlohmann::json, std::string> forward_zendur_chat(const ChatContext& context, nlohmann::json body);

std::expected<nlohmann::json, std::string> request_modeling_chat_completion(const ChatContext& context,
                                                                            const GatewaySession& gateway,
                                                                            nlohmann::json body);

// The command: the body run in the scope of the current session.
std::expected<nlohmann::json, std::string> run_zendur_chat_completion_in_session(const ChatContext& context,
                                                                                 nlohmann::json body);

}  // namespace calvisk
