#include "imagegen/secret_redaction.hpp"

#include "gateway/gateway_address.hpp"
#include "imagegen/imagegen_texts.hpp"

namespace calvisk {
namespace {

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kRedactedSecret.size())) {
    text.replace(at, what.size(), kRedactedSecret);
  }
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  replace_all(text, secret);
  std::string encoded;
  if (!percent_encode_into(secret, encoded, true)) replace_all(text, encoded);
  return text;
}

}  // namespace calvisk
