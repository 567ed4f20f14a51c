// Status texts as the gateway messages write them: the code and its reason phrase.
#include "gateway/http_status_text.hpp"

#include <gtest/gtest.h>

namespace calvisk {
namespace {

TEST(HttpStatusText, CodeAndReasonPhrase) {
  const struct {
    std::uint16_t status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {207, "207 Multi-Status"},
      {308, "308 Permanent Redirect"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
}

}  // namespace
}  // namespace calvisk
