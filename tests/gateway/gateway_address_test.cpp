/*
 * Tests the functions that check and build gateway addresses. Each one returns a Url or an error
 * text. validate_gateway_url trims the input and allows plain HTTP only for loopback hosts. It
 * keeps a path only when that path ends in a lower-case "gateway/newapi" segment, and otherwise
 * reduces the address to its origin. The builders remove known trailing version segments, append
 * fixed routes and percent-encode whatever the caller supplies. percent_encode_into is the encoder
 * they share, tested directly at the end.
 */
#include "gateway/gateway_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace calvisk {
namespace {

// Both outcomes become one string, so a single table column can hold either an href or an error
// text.
std::string href_or_error(const std::expected<Url, std::string>& result) {
  return result ? result->href() : result.error();
}

struct AddressCase {
  std::string input;
  std::string expected;  // href, or the error text
};

TEST(ValidateGatewayUrl, SchemeAndPathRules) {
  // Trailing slashes collapse to one, and the query and fragment are dropped. "/gateway/newapi/v1"
  // and the capitalised path both fall back to the origin, while a prefix such as "/edge" is kept.
  // The scheme and host are lower-cased, but user info keeps its case. Port 443 is dropped and
  // 8443 is kept.
  const AddressCase cases[] = {
      {"  https://gw.example.com/gateway/newapi///?x=1#frag  ", "https://gw.example.com/gateway/newapi/"},
      {"https://gw.example.com", "https://gw.example.com/"},
      {"https://gw.example.com/gateway/newapi/v1", "https://gw.example.com/"},
      {"https://gw.example.com/Gateway/NewAPI", "https://gw.example.com/"},
      {"https://gw.example.com/edge/gateway/newapi", "https://gw.example.com/edge/gateway/newapi/"},
      {"https://gw.example.com/other/path?q#f", "https://gw.example.com/"},
      {"HTTPS://User:Pw@GW.Example.com:8443/gateway/newapi", "https://User:Pw@gw.example.com:8443/gateway/newapi/"},
      {"https://gw.example.com:443/", "https://gw.example.com/"},
      {"http://localhost:8080/gateway/newapi", "http://localhost:8080/gateway/newapi/"},
      {"http://LOCALHOST/", "http://localhost/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1:9000", "http://127.0.0.1:9000/"},
      {"http://[::1]:3000/gateway/newapi/", "http://[::1]:3000/gateway/newapi/"},
      {"http://[0:0::1]/", "http://[::1]/"},
      {"http://192.168.1.20/gateway/newapi", "NewAPI 地址必须使用 HTTPS；仅本机调试允许 HTTP"},
      {"http://localhost.example.com/", "NewAPI 地址必须使用 HTTPS；仅本机调试允许 HTTP"},
      {"ftp://localhost/", "NewAPI 地址必须使用 HTTPS；仅本机调试允许 HTTP"},
      {"wss://gw.example.com/", "NewAPI 地址必须使用 HTTPS；仅本机调试允许 HTTP"},
      {"gw.example.com/gateway/newapi", "NewAPI 地址无效: relative URL without a base"},
      {"   ", "NewAPI 地址无效: relative URL without a base"},
      {"https://", "NewAPI 地址无效: empty host"},
      {"https://gw.example.com:99999/", "NewAPI 地址无效: invalid port number"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(validate_gateway_url(c.input)), c.expected) << c.input;
}

TEST(ValidateGatewayUrl, JoinedReferencesStayUnderTheRelayPath) {
  const auto gateway = validate_gateway_url("https://gw.example.com/edge/gateway/newapi");
  ASSERT_TRUE(gateway.has_value());
  // The validated href ends in a slash, so a relative reference is appended under the relay path
  // instead of replacing its last segment.
  const auto joined = gateway->join("v1/videos/generations");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->href(), "https://gw.example.com/edge/gateway/newapi/v1/videos/generations");
}

TEST(ValidateYundanceBaseUrl, RootOrFullTasksAddress) {
  const std::string tasks = "https://ark.example.com/api/v3/contents/generations/tasks";
  // A root, /api/v3 or the full tasks path all lead to the tasks address, with trailing slashes
  // and query dropped. A partial path or upper-case "API/V3" is rejected.
  const AddressCase cases[] = {
      {"https://ark.example.com", tasks},
      {" https://ark.example.com/ ", tasks},
      {"https://ark.example.com/api/v3", tasks},
      {"https://ark.example.com/api/v3/?x=1#y", tasks},
      {"https://ark.example.com/api/v3/contents/generations/tasks", tasks},
      {"https://ark.example.com/api/v3/contents/generations/tasks//", tasks},
      {"http://127.0.0.1:8000/api/v3", "http://127.0.0.1:8000/api/v3/contents/generations/tasks"},
      {"https://ark.example.com/api/v3/contents",
       "yundance API 地址应填写服务根地址，或完整的 /api/v3/contents/generations/tasks 地址"},
      {"https://ark.example.com/API/V3",
       "yundance API 地址应填写服务根地址，或完整的 /api/v3/contents/generations/tasks 地址"},
      {"http://ark.example.com/bad/path", "yundance API 地址必须使用 HTTPS；仅本机调试允许 HTTP"},
      {"ark.example.com", "yundance API 地址无效: relative URL without a base"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(validate_yundance_base_url(c.input)), c.expected) << c.input;
}

TEST(BuildNewapiImagesUrl, DropsEveryTrailingV1CaseSensitively) {
  const struct {
    std::string base, word, expected;
  } cases[] = {
      {" https://gw.example.com/v1/ ", "edits", "https://gw.example.com/v1/images/edits"},
      {"https://gw.example.com/relay/v1/v1//", "generations", "https://gw.example.com/relay/v1/images/generations"},
      {"https://gw.example.com/V1", "edits", "https://gw.example.com/V1/v1/images/edits"},
      {"https://gw.example.com", "generations", "https://gw.example.com/v1/images/generations"},
      {"gw.example.com", "edits", "NewAPI 图片地址无效: relative URL without a base"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_or_error(build_newapi_images_url(c.base, c.word)), c.expected) << c.base;
}

TEST(BuildSeedreamUrls, DropOneSuffixInAnyCase) {
  const struct {
    std::string base, native, compat;
  } cases[] = {
      {"https://gw.example.com/API/V3/", "https://gw.example.com/api/v3/images/generations",
       "https://gw.example.com/v1/images/generations"},
      {"https://gw.example.com/x/v1/api/v3", "https://gw.example.com/x/v1/api/v3/images/generations",
       "https://gw.example.com/x/v1/v1/images/generations"},
      {"https://gw.example.com/V1//", "https://gw.example.com/api/v3/images/generations",
       "https://gw.example.com/v1/images/generations"},
      {"https://gw.example.com/v1/v1", "https://gw.example.com/v1/api/v3/images/generations",
       "https://gw.example.com/v1/v1/images/generations"},
      {"https://gw.example.com/api/v3//", "https://gw.example.com/api/v3/images/generations",
       "https://gw.example.com/v1/images/generations"},
      {"nope", "NewAPI Seedream 地址无效: relative URL without a base",
       "NewAPI Seedream 兼容地址无效: relative URL without a base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(href_or_error(build_seedream_generations_url(c.base)), c.native) << c.base;
    EXPECT_EQ(href_or_error(build_seedream_compat_url(c.base)), c.compat) << c.base;
  }
}

TEST(BuildGeminiGenerateUrl, EncodesModelAndKey) {
  const struct {
    std::string base, model, key, expected;
  } cases[] = {
      {"https://gw.example.com/v1beta/v1beta/", "gemini 2/pro", "a key&x=y",
       "https://gw.example.com/v1beta/models/gemini%202%2Fpro:generateContent?key=a+key%26x%3Dy"},
      {" https://gw.example.com ", "gemini-2.5-flash_image~1", "k*-._",
       "https://gw.example.com/v1beta/models/gemini-2.5-flash_image~1:generateContent?key=k*-._"},
      {"https://gw.example.com/V1BETA", "m", "é",
       "https://gw.example.com/V1BETA/v1beta/models/m:generateContent?key=%C3%A9"},
      {"https://gw.example.com", "../../admin?x#y", "k",
       "https://gw.example.com/v1beta/models/..%2F..%2Fadmin%3Fx%23y:generateContent?key=k"},
      {"relative", "m", "SECRET", "NewAPI Gemini 地址无效: relative URL without a base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(href_or_error(build_gemini_generate_url(c.base, c.model, c.key)), c.expected) << c.model;
  }
}

TEST(BuildNewdanceTaskUrl, OneAddressAndNoWayOut) {
  const auto gateway = validate_gateway_url("https://gw.example.com/gateway/newapi");
  ASSERT_TRUE(gateway.has_value());
  const struct {
    std::string task_id, expected;
  } cases[] = {
      {"task_123-a.b~c", "https://gw.example.com/gateway/newapi/v1/videos/task_123-a.b~c"},
      {"../../api/client/logout", "https://gw.example.com/gateway/newapi/v1/videos/..%2F..%2Fapi%2Fclient%2Flogout"},
      {"a?admin=1#x", "https://gw.example.com/gateway/newapi/v1/videos/a%3Fadmin%3D1%23x"},
      {"%2e%2e", "https://gw.example.com/gateway/newapi/v1/videos/%252e%252e"},
      {"\\..\\x", "https://gw.example.com/gateway/newapi/v1/videos/%5C..%5Cx"},
      {"任务 1", "https://gw.example.com/gateway/newapi/v1/videos/%E4%BB%BB%E5%8A%A1%201"},
      {"", "https://gw.example.com/gateway/newapi/v1/videos/"},
      {"..", "newdance 视频查询地址无效: task id is a dot segment"},
      {".", "newdance 视频查询地址无效: task id is a dot segment"},
  };
  for (const auto& c : cases) {
    const auto urls = build_newdance_task_url(*gateway, c.task_id);
    if (!urls) {
      EXPECT_EQ(urls.error(), c.expected) << c.task_id;
      continue;
    }
    ASSERT_EQ(urls->size(), 1u);
    EXPECT_EQ(urls->front().href(), c.expected) << c.task_id;
    // The 26 characters are "/gateway/newapi/v1/videos/", which shows that no encoded id climbs
    // out of that prefix.
    EXPECT_EQ(urls->front().path().substr(0, 26), "/gateway/newapi/v1/videos/") << c.task_id;
    EXPECT_FALSE(urls->front().query().has_value()) << c.task_id;
    EXPECT_FALSE(urls->front().fragment().has_value()) << c.task_id;
  }
}

TEST(PercentEncodeInto, UnreservedKeptEverythingElseEscaped) {
  std::string out = "prefix:";
  // With the third argument true and every byte unreserved, the call returns true and writes
  // nothing. In every other case shown here it appends the encoded bytes and returns false.
  EXPECT_TRUE(percent_encode_into("AZaz09-._~", out, true));
  EXPECT_EQ(out, "prefix:");

  EXPECT_FALSE(percent_encode_into("AZaz09-._~", out, false));
  EXPECT_EQ(out, "prefix:AZaz09-._~");

  std::string encoded;
  // The hex digits are upper case, and "+", "*", "!" and "%" are all escaped.
  EXPECT_FALSE(percent_encode_into("é a/b?c#d%e+f*!", encoded, true));
  EXPECT_EQ(encoded, "%C3%A9%20a%2Fb%3Fc%23d%25e%2Bf%2A%21");

  std::string bytes;
  // NUL and 0xFF are each escaped as single bytes, so the length of the input, not a C string,
  // decides what is encoded.
  EXPECT_FALSE(percent_encode_into(std::string("\0\xFF", 2), bytes, true));
  EXPECT_EQ(bytes, "%00%FF");
}

}  // namespace
}  // namespace calvisk
