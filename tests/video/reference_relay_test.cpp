// The image relay exchange against the loopback relay peer: the form as sent (its fields, their order
// and their encoding), the base address rules, the payload checks before any network use, the relay's
// answers and refusals, and the total limit.
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "net/url.hpp"
#include "support/image_relay_peer.hpp"
#include "support/test_server.hpp"
#include "video/reference_relay.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Wraps a JSON body as a relay reply with the JSON content type, so each scripted case below
// states only its status and body.
Reply json_reply(int status, const json& body) {
  return Reply{.status = status, .body = body.dump(), .content_type = "application/json"};
}

// Bytes whose base64 holds "+", "/" and "=".
const std::string kImage = std::string("\xfb\xef\xbe\xff\xff\x00", 6) + "png!";
// The default payload of every upload; the first test asserts that its base64 text holds "+", "/"
// and "=" before it checks how the form body escapes them.
const std::string kDataUrl = "data:image/png;base64," + base64_encode(kImage);

// Each test gets its own loopback relay peer and default provider settings; a test may change the
// settings before it calls upload.
class Relay : public testing::Test {
 protected:
  // Packs the arguments into the upload request in the order base, code, data URL, file name; the
  // defaults let most calls give only the base address.
  std::expected<json, std::string> upload(std::string base, std::string data_url = kDataUrl,
                                          std::string file_name = "Photo.PNG", std::string code = "") {
    return upload_reference_to_relay({std::move(base), std::move(code), std::move(data_url), std::move(file_name)},
                                     settings);
  }

  test::ImageRelayPeer relay;
  VideoProviderSettings settings;
};

TEST_F(Relay, PostsTheFormInOrderWithoutCredentialsAndResolvesTheAnswer) {
  ASSERT_NE(kDataUrl.find('+'), std::string::npos);
  ASSERT_NE(kDataUrl.find('/'), std::string::npos);
  ASSERT_NE(kDataUrl.find('='), std::string::npos);
  // The base has surrounding spaces, a subpath, a query and a fragment, yet the request still goes
  // to "/api/upload" with an empty query. The backslash in the file name still yields the format
  // "png", and the code holds a "+" and a space to show how each is encoded.
  const auto answer = upload(" " + relay.base_url() + "/sub/folder?x=1#frag ", kDataUrl, "dir\\x.Png", "code+1 2");
  ASSERT_TRUE(answer) << answer.error();

  // The peer records each decoded form. There is exactly one, with its fields in the order base64,
  // format, uploadcode, and the whole data URL, header included, sits in the base64 field.
  const auto uploads = relay.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"base64", kDataUrl}, {"format", "png"}, {"uploadcode", "code+1 2"}}));
  EXPECT_EQ(uploads[0].content, kImage);
  EXPECT_EQ(uploads[0].content_type, "application/x-www-form-urlencoded");
  // No Authorization header reaches the relay, and the loop below also finds no Cookie or DPoP
  // header.
  EXPECT_FALSE(uploads[0].had_authorization);

  const auto requests = relay.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/upload");
  EXPECT_EQ(requests[0].query, "");
  // "+", "/" and "=" of the payload travel escaped, a space of the code as "+".
  const std::string& body = requests[0].body;
  // The data URL's header is escaped as well: ":", "/", ";" and "," become %3A, %2F, %3B and %2C.
  EXPECT_TRUE(body.starts_with("base64=data%3Aimage%2Fpng%3Bbase64%2C")) << body;
  EXPECT_EQ(body.find('/'), std::string::npos);
  EXPECT_NE(body.find("%2B"), std::string::npos);
  // The payload's "=" padding comes right before the "&format" separator, and the code "code+1 2"
  // is written as "code%2B1+2".
  EXPECT_NE(body.find("%3D&format=png&uploadcode=code%2B1+2"), std::string::npos) << body;
  // Byte for byte the form the URL encoder writes for the same fields, as one string.
  std::string whole = "base64=";
  // Building the expected body with percent_encode and the form-urlencoded set shows that both the
  // sent body and relay_upload_form equal this one string.
  percent_encode(kDataUrl, whole, EncodeSet::form_urlencoded, true);
  whole += "&format=png&uploadcode=code%2B1+2";
  EXPECT_EQ(body, whole);
  EXPECT_EQ(relay_upload_form(kDataUrl, "png", "code+1 2"), whole);
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_NE(name, "Cookie");
    EXPECT_NE(name, "DPoP");
  }

  // The answer has exactly three keys. url is the relay's answer resolved against the relay root,
  // not under the base's "/sub/folder" path, hash has 16 characters, and deleteUrl comes through
  // unresolved.
  const std::string hash = (*answer)["hash"];
  EXPECT_EQ((*answer)["url"], relay.base_url() + "/" + hash + ".png");
  EXPECT_EQ(hash.size(), 16u);
  // The relay's delete address is passed on as it came, not resolved.
  EXPECT_TRUE((*answer)["deleteUrl"].get<std::string>().starts_with("/delete_"));
  EXPECT_EQ(answer->size(), 3u);
}

// relay_payload_size must agree with base64_decode on every case once spaces are read as "+": both
// succeed with the same byte count, or both fail, with this one error text. For example, "QUJD" is
// 3 bytes and "QQ==" is 1.
TEST_F(Relay, PayloadSizeAgreesWithTheStrictDecoder) {
  const std::string cases[] = {"", "QQ==", "QUI=", "QUJD", "QR==", "QUJ=", "QQ=", "Q===", "QQ==QQ==", "QU JD",
                               "Q UJD", "QUJD\n", "QU\tJD", "QUJD====", "=QUJ", "QUJDQQ", "+/+/", "//8=", "AAAA",
                               "a-b_", "QUJD=", "Q=JD"};
  for (const std::string& payload : cases) {
    SCOPED_TRACE("payload \"" + payload + "\"");
    // Spaces are turned into "+" before the strict decode because the size check counts a space as
    // a "+"; "QU JD" thus sizes like "QU+JD".
    std::string repaired = payload;
    for (char& c : repaired) {
      if (c == ' ') c = '+';
    }
    const auto strict = base64_decode(repaired);
    // The size is taken from the text after the comma, so the header "data:x;base64" plays no
    // part.
    const auto size = relay_payload_size("data:x;base64," + payload);
    ASSERT_EQ(size.has_value(), strict.has_value());
    if (strict) EXPECT_EQ(*size, strict->size());
    else EXPECT_EQ(size.error(), "参考素材 Base64 数据无效");
    // Without a comma the whole text is the payload; the header is never looked at.
    EXPECT_EQ(relay_payload_size(payload).has_value(), strict.has_value());
  }
  // Text that is no data URL at all still sizes its "QUJD" part as 3 bytes.
  EXPECT_EQ(relay_payload_size("not a data url at all,QUJD"), 3u);
}

// The format is taken after the last dot of the last component, with "/" and "\" both splitting
// components. It is empty when the name has no dot, starts with its only dot, ends in a dot, or
// has the dot only in a directory. "x.MÖV" gives "mÖv", so only ASCII letters are lowered.
TEST_F(Relay, FormatIsTheLowerCaseExtensionOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "jpg"}, {"a.tar.GZ", "gz"}, {"dir/x.Png", "png"}, {"dir\\y.WEBP", "webp"}, {"photo", ""},
      {".png", ""},         {"..", ""},         {"name.", ""},        {"a.b/c", ""},           {"x.MÖV", "mÖv"},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(relay_upload_format(name), format) << name;
}

// Nothing secret goes to the relay, so plain http is allowed to any host, not only to this machine.
TEST_F(Relay, APlainHttpRelayOnAnotherHostIsUsed) {
  // 0.0.0.0 is no loopback name to the address rules, yet on Linux a connection to it reaches this
  // machine, where the peer listens.
  const std::string other_host = "http://0.0.0.0:" + std::to_string(relay.server().port());
  const auto answer = upload(other_host + "/");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["url"].get<std::string>().starts_with(other_host + "/")) << answer->dump();
  ASSERT_EQ(relay.uploads().size(), 1u);
  EXPECT_FALSE(relay.uploads()[0].had_authorization);
}

// Every case fails with its exact text, and the server's request count stays zero through these
// cases and the oversized payload below. The relative base's text ends with the URL parser's own
// message.
TEST_F(Relay, BaseAddressAndPayloadAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string base;
    std::string data_url;
    std::string error;
  };
  const Case cases[] = {
      {"relative/path", kDataUrl, "PictShare 地址无效: relative URL without a base"},
      {"ftp://" + relay.base_url().substr(7), kDataUrl, "PictShare 地址必须使用 HTTP 或 HTTPS"},
      {relay.base_url(), "data:image/png;base64,", "参考素材必须大于 0 且不超过 50MB"},
      {relay.base_url(), "data:image/png;base64,QUJD\n", "参考素材 Base64 数据无效"},
      {relay.base_url(), "data:image/png;base64,QUJ", "参考素材 Base64 数据无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(upload(c.base, c.data_url), std::unexpected(c.error));
  }

  // 17,476,267 groups of four are 52,428,801 bytes; ending in "AAA=" instead, exactly 50 MiB. The last
  // group is rewritten in place.
  std::string data = "data:video/mp4;base64," + std::string(17'476'267 * 4, 'A');
  // Rewrites the last four characters in place, so one string of about 70 million characters
  // serves every tail. "AQ==" keeps one byte of its group, so the size is 52,428,799. "AR==" is
  // refused like the strict decoder's non-canonical text.
  const auto last = [&](const char* tail) { data.replace(data.size() - 4, 4, tail); };
  const std::pair<const char*, std::expected<std::uint64_t, std::string>> tails[] = {
      {"AAAA", 52'428'801u},
      {"AAA=", 52'428'800u},
      {"AQ==", 52'428'799u},
      {"AR==", std::unexpected(std::string("参考素材 Base64 数据无效"))},
  };
  for (const auto& [tail, size] : tails) {
    last(tail);
    EXPECT_EQ(relay_payload_size(data), size) << tail;
  }
  // One byte over 50 MiB is refused by the size rule before any connection is made.
  last("AAAA");
  EXPECT_EQ(upload(relay.base_url(), data), std::unexpected(std::string("参考素材必须大于 0 且不超过 50MB")));
  EXPECT_EQ(relay.server().request_count(), 0u);

  // Exactly 50 MiB is sent. (The relay peer takes small forms only; this relay answers any request.)
  last("AAA=");
  // A raw server sends this fixed reply. Its relative "/big.mp4" resolves against the raw server's
  // base, and exactly one request head arrives.
  const std::string ok = R"({"status":"ok","url":"/big.mp4"})";
  test::RawServer raw({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(ok.size()) + "\r\nConnection: close\r\n\r\n" + ok});
  // data is moved into the call and is only reassigned, never read, afterwards.
  const auto sent = upload(raw.base_url(), std::move(data), "big.mp4");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["url"], raw.base_url() + "/big.mp4");
  EXPECT_EQ(raw.request_heads().size(), 1u);

  // Spaces stand for "+"; the form still carries the text as received. An upper-case scheme is fine.
  const std::string spaced = "data:image/png;base64," + std::string(base64_encode(kImage)).replace(
                                                              base64_encode(kImage).find('+'), 1, " ");
  // The base has an upper-case scheme and no trailing slash. The first form field, base64, equals
  // the spaced text exactly, so the space the size check read as "+" goes out unchanged.
  relay.script(json_reply(200, {{"status", "ok"}, {"url", "/spaced.png"}}));
  const auto answer = upload("HTTP://127.0.0.1:" + std::to_string(relay.server().port()), spaced);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(relay.uploads().back().fields[0].second, spaced);
}

// Each case scripts one reply and compares the whole result, covering several rules. 201 counts as
// success. An absolute url is normalised: port 443 is dropped and ".." is removed. hash passes
// through whatever its type, and becomes "" when absent. A reply's "deleteUrl" is ignored, while
// "delete_url" is copied whatever its type. Only a lower-case "ok" succeeds. A string reason is
// returned even when empty, and any other reason gives the generic text.
TEST_F(Relay, AnswersAndRefusalsOfTheRelay) {
  struct Case {
    const char* label;
    Reply reply;
    std::expected<json, std::string> result;
  };
  // Cases resolve relative names against this root even though the upload base is root + "/base/".
  const std::string root = relay.base_url();
  const Case cases[] = {
      {"201 ok with an absolute address",
       json_reply(201, {{"status", "ok"}, {"url", "https://cdn.example:443/a/../b.png?x=1"}, {"hash", 7}}),
       json{{"url", "https://cdn.example/b.png?x=1"}, {"hash", 7}, {"deleteUrl", nullptr}}},
      {"a relative name is placed at the root",
       json_reply(200, {{"status", "ok"}, {"url", "name.png"}, {"deleteUrl", "ignored"}}),
       json{{"url", root + "/name.png"}, {"hash", ""}, {"deleteUrl", nullptr}}},
      {"delete_url of any type is copied",
       json_reply(200, {{"status", "ok"}, {"url", "/x.png"}, {"delete_url", {{"a", 1}}}}),
       json{{"url", root + "/x.png"}, {"hash", ""}, {"deleteUrl", {{"a", 1}}}}},
      {"OK in capitals", json_reply(200, {{"status", "OK"}, {"url", "/x.png"}, {"reason", "said OK"}}),
       std::unexpected(std::string("said OK"))},
      {"500 with ok and a url", json_reply(500, {{"status", "ok"}, {"url", "/x.png"}}),
       std::unexpected(std::string("PictShare 上传失败"))},
      {"ok with an empty url", json_reply(200, {{"status", "ok"}, {"url", ""}}),
       std::unexpected(std::string("PictShare 上传失败"))},
      {"an empty reason", json_reply(200, {{"status", "err"}, {"reason", ""}}), std::unexpected(std::string())},
      {"a reason that is a number", json_reply(200, {{"status", "err"}, {"reason", 5}}),
       std::unexpected(std::string("PictShare 上传失败"))},
      {"an unparsable address", json_reply(200, {{"status", "ok"}, {"url", "http://[bad"}}),
       std::unexpected(std::string("PictShare 返回地址无效: invalid IPv6 address"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    relay.script(c.reply);
    EXPECT_EQ(upload(root + "/base/"), c.result);
  }
  // An HTML body on a 502 cannot be parsed, so the error carries the parse-failure prefix.
  relay.script(test::html_error(502));
  const auto html = upload(root);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("PictShare 响应解析失败: ")) << html.error();
}

// With a 300 ms limit, a reply delayed by 3 s fails with the upload prefix. A 100-byte body that
// stalls after 5 bytes fails with the parse prefix, so the limit also ends the body read.
TEST_F(Relay, TheTotalLimitCoversWaitingForTheReplyAndReadingIt) {
  settings.relay_total_limit = 300ms;
  relay.script(Reply{.status = 200, .body = R"({"status":"ok","url":"/x"})", .delay = 3s});
  auto answer = upload(relay.base_url());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("PictShare 上传失败: ")) << answer.error();

  relay.script(Reply{.status = 200, .stream = test::Stream{.size = 100, .stall_after = 5}});
  answer = upload(relay.base_url());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("PictShare 响应解析失败: ")) << answer.error();

  // Nothing listening: a connection failure before any reply.
  const std::string closed = "http://127.0.0.1:1";
  answer = upload(closed);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("PictShare 上传失败: ")) << answer.error();
}

TEST(RelayTls, AnHttpsRelayIsReachedWithTheTrustedCertificate) {
  // A TLS peer whose CA file is given in settings.http.ca_file; the answer's url keeps the https
  // scheme.
  test::ImageRelayPeer relay(test::TestServer::kTls);
  VideoProviderSettings settings;
  settings.http.ca_file = relay.ca_file();
  const auto answer = upload_reference_to_relay({relay.base_url(), "", kDataUrl, "a.png"}, settings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["url"].get<std::string>().starts_with("https://127.0.0.1:"));
}

}  // namespace
}  // namespace calvisk
