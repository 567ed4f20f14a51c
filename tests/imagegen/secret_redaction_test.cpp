// The access token in failure texts: as it is and in the percent-encoded form that a "?key=" query
// carries, which differs from it whenever the token holds "+", "/" or "=".
#include "imagegen/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace calvisk {
namespace {

TEST(SecretRedaction, TheTokenAsItIsAndPercentEncoded) {
  const std::string token = "eyJ+a/b=c==";
  const std::string encoded = "eyJ%2Ba%2Fb%3Dc%3D%3D";
  struct Case {
    std::string secret;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {token, "unknown model in /v1beta/models/x?key=" + encoded + "&alt=sse",
       "unknown model in /v1beta/models/x?key=[REDACTED]&alt=sse"},
      {token, "token " + token + " refused", "token [REDACTED] refused"},
      {token, encoded + " then " + token + " then " + encoded, "[REDACTED] then [REDACTED] then [REDACTED]"},
      {token, token + token, "[REDACTED][REDACTED]"},
      {"+", "a+b?key=%2B", "a[REDACTED]b?key=[REDACTED]"},
      {"plain-token_1.2~3", "?key=plain-token_1.2~3", "?key=[REDACTED]"},
      {token, "nothing secret here", "nothing secret here"},
      {"", "?key=" + encoded, "?key=" + encoded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secret(c.text, c.secret), c.redacted) << c.secret << " in " << c.text;
  }
}

}  // namespace
}  // namespace calvisk
