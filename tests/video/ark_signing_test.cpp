// The asset OpenAPI signature against golden vectors that ark_signature_vectors.py (beside this file)
// computes with Python's standard library from the scheme's written steps, and the shape of the
// canonical request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "video/ark_signing.hpp"

namespace calvisk {
namespace {

using namespace std::chrono;

// A compact body with its keys in byte order, shared by three vectors so they all hash to
// list_hash and only the date or the action changes their signatures.
constexpr std::string_view kListBody =
    R"({"Filter":{"GroupType":"AIGC"},"PageNumber":1,"PageSize":100,"ProjectName":"default","SortBy":"CreateTime","SortOrder":"Desc"})";

// Builds a UTC instant from calendar fields through sys_days plus the time of day, so no local
// time zone can shift the x-date that the signer formats from it.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// One golden case: the inputs to sign_ark_request and the three values it should give.
// authorization holds only the trailing signature hex, because the test rebuilds the rest of the
// header.
struct Vector {
  const char* name;
  std::string access_key_id;
  std::string secret;
  std::string host;
  std::string action;
  std::string body;
  system_clock::time_point at;
  const char* x_date;
  const char* body_sha256;
  const char* authorization;
};

TEST(ArkSigning, MatchesTheIndependentVectors) {
  // The fixed part of the header that lies between the credential scope and the signature.
  const std::string signed_headers = ", SignedHeaders=content-type;host;x-content-sha256;x-date, Signature=";
  const std::string list_hash = "d9b6e206b0a7d31ae3addd93fdf8173542c270a417a614fd121bfe7c8664a479";
  const Vector vectors[] = {
      {"list groups", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssetGroups",
       std::string(kListBody), utc(2024, 5, 1, 8, 30, 0), "20240501T083000Z", list_hash.c_str(),
       "6a455f92bbbb144826719f165e39b3134ebf0bac2a56270c67df95df2146782e"},
      {"empty body", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssets", "",
       utc(2024, 5, 1, 8, 30, 0), "20240501T083000Z",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "4f772179d626452be61af045a887e2e6e79e4b525f6296badd7bf10716256b6b"},
      {"encoded action", "AK/with space", "secret", "127.0.0.1:8443", "List Assets/v2", "{}",
       utc(2025, 2, 28, 12, 0, 1), "20250228T120001Z",
       "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
       "9035940d4273a99c1dc43036d34d72ceddf8e0ee6b0b87eeebcb24b03b784852"},
      {"last second of a year", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssets",
       std::string(kListBody), utc(2024, 12, 31, 23, 59, 59), "20241231T235959Z", list_hash.c_str(),
       "7a76a52437dcb21ef1d53135b87b2d0ffd069d150922032a8a7dbd73d8df1903"},
      {"first second of the next", "AKLTexample", "c2VjcmV0LWtleQ==", "open.yundanceapi.com", "ListAssets",
       std::string(kListBody), utc(2025, 1, 1, 0, 0, 0), "20250101T000000Z", list_hash.c_str(),
       "08c237c6bdc73129fe67ec1cd3420088fa7138a6196734409c57a9bb636460ee"},
      {"long secret, non-ASCII project", "AKLT长", std::string(100, 'k'), "open.yundanceapi.com", "ListAssets",
       R"({"ProjectName":"项目"})", utc(2024, 2, 29, 23, 0, 0), "20240229T230000Z",
       "6f0bc8329edb5feb3d6cf98253750f16f393c8450b8a19078d94825f61789c32",
       "9bf29e586a5a0bf9801c8cfc91d7bc621a1d99a830338ebe89bb98c52a35beae"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const VideoMasterCredentials credentials{.access_key_id = v.access_key_id, .secret_access_key = v.secret};
    const ArkSignature s = sign_ark_request(credentials, v.host, v.action, v.body, v.at);
    EXPECT_EQ(s.x_date, v.x_date);
    EXPECT_EQ(s.x_content_sha256, v.body_sha256);
    // The scope's day is the first eight characters of x-date. The year's last second gives
    // 20241231 and one second later gives 20250101, so those two vectors differ in scope as well
    // as in date.
    const std::string date = std::string(v.x_date).substr(0, 8);
    // The whole header is rebuilt from the key id, the day, the fixed cn-beijing/ark/request
    // scope, the signed header list and the vector's signature. A change in any of these parts
    // fails this comparison.
    EXPECT_EQ(s.authorization, "HMAC-SHA256 Credential=" + v.access_key_id + "/" + date + "/cn-beijing/ark/request" +
                                   signed_headers + v.authorization);
  }
}

// The action is percent-encoded in the query (space as %20, slash as %2F). The signed headers are
// lower-case and sorted. The body hash is passed in rather than computed, so any 64-character text
// will do.
TEST(ArkSigning, CanonicalRequestShape) {
  const std::string hash(64, 'a');
  const std::string canonical = ark_canonical_request("h.example", "List Assets/x", hash, "20240501T083000Z");
  EXPECT_EQ(canonical,
            "POST\n/\nAction=List%20Assets%2Fx&Version=2024-01-01\n"
            "content-type:application/json\nhost:h.example\nx-content-sha256:" + hash +
                "\nx-date:20240501T083000Z\n\ncontent-type;host;x-content-sha256;x-date\n" + hash);
  // There are nine newlines: after the method, the path, the query, each of the four header lines,
  // the blank line that ends the headers, and the signed header list. The hash closes the text
  // with none.
  EXPECT_EQ(std::count(canonical.begin(), canonical.end(), '\n'), 9);
  EXPECT_NE(canonical.back(), '\n');
}

// For fixed inputs, signing gives the same result each time. The date depends only on the instant,
// so a one-byte body change moves only the hash and the signature.
TEST(ArkSigning, OneBodyByteChangesHashAndSignatureButNotTheDate) {
  const VideoMasterCredentials credentials{.access_key_id = "AK", .secret_access_key = "SK"};
  const auto at = utc(2024, 5, 1, 8, 30, 0);
  const ArkSignature a = sign_ark_request(credentials, "h", "ListAssets", "{\"a\":1}", at);
  const ArkSignature again = sign_ark_request(credentials, "h", "ListAssets", "{\"a\":1}", at);
  const ArkSignature b = sign_ark_request(credentials, "h", "ListAssets", "{\"a\":2}", at);
  EXPECT_EQ(a.authorization, again.authorization);
  EXPECT_EQ(a.x_date, b.x_date);
  EXPECT_NE(a.x_content_sha256, b.x_content_sha256);
  EXPECT_NE(a.authorization, b.authorization);
}

}  // namespace
}  // namespace calvisk
