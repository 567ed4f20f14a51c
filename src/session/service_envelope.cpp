/*
 * Judges account-service replies. A reply succeeds when its status is 2xx and its "success" member
 * is not the boolean false. A failed reply gives its error text by rule A or rule B.
 * parse_account_response_json turns a raw body into JSON, or into a text chosen by the status and
 * by whether the body is empty.
 */
#include "session/service_envelope.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace calvisk {

namespace {


}  // namespace

bool envelope_success_flag(const nlohmann::json& reply) {
  const nlohmann::json* success = json_member(reply, "success");
  // Only an explicit false fails: {"success":"false"}, {"success":0} and a reply with no "success"
  // all pass.
  return !(success && success->is_boolean() && !success->get<bool>());
}

bool envelope_succeeded(int status, const nlohmann::json& reply) {
  return status >= 200 && status <= 299 && envelope_success_flag(reply);
}

std::string envelope_error_rule_a(const nlohmann::json& reply, std::string_view label) {
  for (const char* key : {"message", "error", "detail"}) {
    const nlohmann::json* value = json_member(reply, key);
    if (!value || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    // A blank first string ends the search: {"message":" ","error":"x"} gives the label, not "x".
    if (trim_unicode_white_space(text).empty()) return std::string(label);
    return text;
  }
  return std::string(label);
}

std::string envelope_error_rule_b(const nlohmann::json& reply, std::string_view fixed_text) {
  const nlohmann::json* message = json_member(reply, "message");
  if (message && message->is_string()) return message->get<std::string>();
  return std::string(fixed_text);
}

std::expected<nlohmann::json, std::string> parse_account_response_json(std::string_view label, int status,
                                                                        std::string_view body) {
  if (auto parsed = json_parse(body)) return std::move(*parsed);
  std::string code = std::to_string(status);
  // These three statuses get a fixed text without the label, and it is chosen before the
  // empty-body case.
  if (status == 502 || status == 503 || status == 504) {
    return std::unexpected("服务端暂不可用（HTTP " + code + "），请检查服务端容器和反向代理");
  }
  if (body.empty()) return std::unexpected(std::string(label) + "响应为空（HTTP " + code + "）");
  return std::unexpected(std::string(label) + "响应格式异常（HTTP " + code + "）");
}

}  // namespace calvisk
