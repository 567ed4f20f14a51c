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
      {"", "", ""},
      // Overlapping occurrences, as it is and encoded: the first one found wins, the rest stays.
      {"aba", "ababa", "[REDACTED]ba"},
      {"a+a", "a%2Ba%2Ba", "[REDACTED]%2Ba"},
      {"a+a", "a+a+a%2Ba", "[REDACTED]+[REDACTED]"},
      // A token inside its own encoded form ("%2" in "%252"): the token as it is goes first.
      {"%2", "?key=%252&b=%2", "?key=[REDACTED]52&b=[REDACTED]"},
      {"%", "100% of ?key=%25", "100[REDACTED] of ?key=[REDACTED]25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secret(c.text, c.secret), c.redacted) << c.secret << " in " << c.text;
  }
}

TEST(SecretRedaction, AMessageThatRepeatsTheTokenManyTimes) {
  const std::string token = "eyJ+a/b=c==";
  const std::string encoded = "eyJ%2Ba%2Fb%3Dc%3D%3D";
  std::string message;
  std::string redacted;
  for (int i = 0; i < 20'000; ++i) {
    message += (i % 2 == 0 ? token : encoded) + " refused; ";
    redacted += "[REDACTED] refused; ";
  }
  EXPECT_EQ(redact_secret(message, token), redacted);
}

}  // namespace
}  // namespace calvisk
