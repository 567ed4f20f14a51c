/*
 * Removes the session secret from a failure text by plain replacement of its raw form; an empty
 * secret returns the text untouched.
 */
#include "imagegen/secret_redaction.hpp"

#include "core/text.hpp"
#include "gateway/gateway_address.hpp"
#include "imagegen/imagegen_texts.hpp"

namespace calvisk {

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  text = replace_all(text, secret, kRedactedSecret);
  std::string encoded;
  if (!percent_encode_into(secret, encoded, true)) text = replace_all(text, encoded, kRedactedSecret);
  return text;
}

}  // namespace calvisk
