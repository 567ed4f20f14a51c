#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvisk {
namespace {

Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  EXPECT_TRUE(url.has_value()) << input << ": " << (url ? "" : url.error());
  return url ? *url : *Url::parse("invalid:");
}

struct FailureCase {
  std::string input;
  std::string base;  // empty: no base
  std::string reason;
};

TEST(UrlParse, FailuresCarryTheirReason) {
  const std::vector<FailureCase> cases = {
      {"http://", "", "empty host"},
      {"https://user@/x", "", "empty host"},
      {"http://:80/", "", "empty host"},
      {"http://h:65536/", "", "invalid port number"},
      {"http://h:8o/", "", "invalid port number"},
      {"http://1.2.3.4.5", "", "invalid IPv4 address"},
      {"http://256.1.1.1/", "", "invalid IPv4 address"},
      {"http://0x100000000/", "", "invalid IPv4 address"},
      {"http://[::1/", "", "invalid IPv6 address"},
      {"http://[1:2:3]/", "", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "", "invalid IPv6 address"},
      {"http://a<b/", "", "invalid domain character"},
      {"http://a%25b/", "", "invalid domain character"},
      {"foo://a b/", "", "invalid domain character"},
      {"http://xn--ls8h.xn--/", "", "invalid international domain name"},
      {"http://a\xE2\x80\x8D" "b.com/", "", "invalid international domain name"},  // ZWJ outside a joining context
      {"v1/videos", "", "relative URL without a base"},
      {"", "", "relative URL without a base"},
      {"v1/videos", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (!c.base.empty()) base = must_parse(c.base);
    const auto url = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.reason) << c.input;
  }
}

TEST(UrlParse, RefusesOversizeInputBeforeParsing) {
  std::string huge = "https://example.com/";
  huge.append(64u * 1024 * 1024, 'a');
  const auto url = Url::parse(huge);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), "URL is too long");
}

TEST(UrlParse, NormalisesToTheSerialisedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Example.COM/A", "https://example.com/A"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://0177.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:3000/", "http://[::1]:3000/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:0080/", "https://example.com:80/"},
      {"http://h/a b/c\"d", "http://h/a%20b/c%22d"},
      {"http://h/a?b c'd#e f", "http://h/a?b%20c%27d#e%20f"},
      {"foo://h/a?b'c", "foo://h/a?b'c"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"http://h/a/..", "http://h/"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"  \thttp://h/\nx y\t  ", "http://h/x%20y"},
      {"http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/", "http://xn--r8jz45g.xn--zckzah/"},
      {"http://h/\xFF\xC3", "http://h/%EF%BF%BD%EF%BF%BD"},  // ill-formed UTF-8 reads as U+FFFD
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://u@s@h/", "http://u%40s@h/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
  };
  for (const auto& [input, href] : cases) {
    EXPECT_EQ(must_parse(input).href(), href) << input;
  }
}

TEST(UrlParse, ExposesEveryComponent) {
  const Url url = must_parse("https://us%20er:pa@Host.Example:8443/p/q?x=1#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "pa");
  EXPECT_EQ(url.host(), "host.example");
  EXPECT_EQ(url.hostname(), "host.example");
  EXPECT_EQ(url.host_port(), "host.example:8443");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_or_default(), 8443);
  EXPECT_EQ(url.path(), "/p/q");
  EXPECT_EQ(url.query(), "x=1");
  EXPECT_EQ(url.search(), "?x=1");
  EXPECT_EQ(url.fragment(), "frag");
  EXPECT_EQ(url.hash(), "#frag");
  EXPECT_EQ(url.origin(), "https://host.example:8443");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());
  EXPECT_FALSE(url.host_is_null());

  const Url v6 = must_parse("http://[::1]/");
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.port(), std::nullopt);
  EXPECT_EQ(v6.port_or_default(), 80);

  const Url opaque = must_parse("mailto:a@b?subject=x");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_TRUE(opaque.host_is_null());
  EXPECT_FALSE(opaque.is_special());
  EXPECT_EQ(opaque.path(), "a@b");
  EXPECT_EQ(opaque.origin(), "null");
  EXPECT_EQ(opaque.port_or_default(), std::nullopt);

  const Url empty_query = must_parse("http://h/?#");
  EXPECT_EQ(empty_query.query(), "");
  EXPECT_EQ(empty_query.search(), "");
  EXPECT_EQ(empty_query.fragment(), "");
  EXPECT_EQ(empty_query.hash(), "");
  EXPECT_EQ(must_parse("http://h/").query(), std::nullopt);

  EXPECT_EQ(must_parse("blob:https://a.example:8443/uuid").origin(), "https://a.example:8443");
  EXPECT_EQ(must_parse("file:///tmp/x").origin(), "null");
}

TEST(UrlJoin, ResolvesRelativeReferences) {
  const Url gateway = must_parse("https://h/gateway/newapi/");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v1/videos/x", "https://h/gateway/newapi/v1/videos/x"},
      {"v1/videos/", "https://h/gateway/newapi/v1/videos/"},
      {"../x", "https://h/gateway/x"},
      {"/x?y", "https://h/x?y"},
      {"//other.example/x", "https://other.example/x"},
      {"?q=1", "https://h/gateway/newapi/?q=1"},
      {"#f", "https://h/gateway/newapi/#f"},
      {"http://elsewhere/", "http://elsewhere/"},
  };
  for (const auto& [relative, href] : cases) {
    const auto joined = gateway.join(relative);
    ASSERT_TRUE(joined.has_value()) << relative << ": " << joined.error();
    EXPECT_EQ(joined->href(), href) << relative;
  }
  // Without a trailing slash the last segment is replaced.
  EXPECT_EQ(must_parse("https://h/gateway/newapi").join("v1/x")->href(), "https://h/gateway/v1/x");
}

TEST(UrlUpdate, SetPathEncodesAndResolvesLikeTheParser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/gateway/newapi/", "https://h:8443/gateway/newapi/?q#f"},
      {"/", "https://h:8443/?q#f"},
      {"a b/../c", "https://h:8443/c?q#f"},
      {"/x?y#z", "https://h:8443/x%3Fy%23z?q#f"},
      {"", "https://h:8443/?q#f"},
  };
  for (const auto& [path, href] : cases) {
    Url url = must_parse("https://h:8443/old/path?q#f");
    url.set_path(path);
    EXPECT_EQ(url.href(), href) << path;
    EXPECT_EQ(must_parse(url.href()).href(), url.href()) << path;
  }
  Url opaque = must_parse("mailto:x");
  opaque.set_path("/y");
  EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(UrlUpdate, QueryAndFragment) {
  Url url = must_parse("https://h/p?a=1#frag");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://h/p");
  EXPECT_EQ(url.query(), std::nullopt);
  EXPECT_EQ(url.fragment(), std::nullopt);

  url.set_query("x y'z#");
  url.set_fragment("f g");
  EXPECT_EQ(url.href(), "https://h/p?x%20y%27z%23#f%20g");

  // A space ending an opaque path would be lost once nothing follows it.
  Url opaque = must_parse("data:x  ?q");
  EXPECT_EQ(opaque.href(), "data:x %20?q");
  Url trailing = must_parse("sc:x  #f");
  trailing.set_fragment(std::nullopt);
  EXPECT_EQ(trailing.href(), "sc:x %20");
}

TEST(UrlUpdate, AppendQueryPairFormEncodes) {
  struct Case {
    std::string start;
    std::string name, value;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"https://h/p", "key", "a b", "https://h/p?key=a+b"},
      {"https://h/p?", "key", "v", "https://h/p?key=v"},
      {"https://h/p?x=1", "key", "caf\xC3\xA9", "https://h/p?x=1&key=caf%C3%A9"},
      {"https://h/p?x=1#f", "a&b", "c=d+e", "https://h/p?x=1&a%26b=c%3Dd%2Be#f"},
  };
  for (const auto& c : cases) {
    Url url = must_parse(c.start);
    url.append_query_pair(c.name, c.value);
    EXPECT_EQ(url.href(), c.href) << c.start;
  }
}

TEST(UrlUpdate, HostAndPortSetters) {
  Url url = must_parse("https://u@h/p");
  ASSERT_TRUE(url.set_host("Example.COM:8443").has_value());
  EXPECT_EQ(url.href(), "https://u@example.com:8443/p");
  ASSERT_TRUE(url.set_port("443").has_value());
  EXPECT_EQ(url.href(), "https://u@example.com/p");
  ASSERT_TRUE(url.set_hostname("127.1").has_value());
  EXPECT_EQ(url.host(), "127.0.0.1");

  // A rejected update leaves the URL as it was.
  EXPECT_EQ(url.set_port("99999").error(), "invalid port number");
  EXPECT_EQ(url.set_host("a<b").error(), "invalid domain character");
  EXPECT_EQ(url.href(), "https://u@127.0.0.1/p");
  ASSERT_TRUE(url.set_port("8080").has_value());
  EXPECT_EQ(url.set_port("\t\n").error(), "invalid port number");
  EXPECT_EQ(url.href(), "https://u@127.0.0.1:8080/p");
  ASSERT_TRUE(url.set_port("").has_value());
  EXPECT_EQ(url.href(), "https://u@127.0.0.1/p");

  // The host part of a host setter applies even when the port part after it is refused.
  const struct {
    const char* value;
    const char* href;
  } host_cases[] = {
      {"example.com:65536", "https://u@example.com/p"},
      {"example.net:", "https://u@example.net/p"},
      {"example.org:12x", "https://u@example.org:12/p"},
      {"a<b:80", "https://u@example.org:12/p"},
  };
  for (const auto& c : host_cases) {
    (void)url.set_host(c.value);
    EXPECT_EQ(url.href(), c.href) << c.value;
  }

  Url opaque = must_parse("mailto:x");
  EXPECT_EQ(opaque.set_host("h").error(), "a cannot-be-a-base URL doesn\u2019t have a host to set");
  EXPECT_EQ(opaque.href(), "mailto:x");

  url.set_username("a b");
  url.set_password("p:w");
  EXPECT_EQ(url.href(), "https://a%20b:p%3Aw@example.org:12/p");
}

TEST(FormUrlencode, ByteSerializer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b", "a+b"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"a+b&c=d/e?f", "a%2Bb%26c%3Dd%2Fe%3Ff"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\x7F", 2), "%00%7F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;

  EXPECT_EQ(form_urlencoded_serialize({{"key", "a b"}, {"q", "x&y"}, {"", ""}}), "key=a+b&q=x%26y&=");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

TEST(PercentEncode, SetsGrowAsDocumented) {
  struct Case {
    EncodeSet set;
    std::string out;
  };
  const std::string in = " \"#'<>?`{}/:;=@[]^|$%&+,!()~\x01\xC3\xA9";
  const std::vector<Case> cases = {
      {EncodeSet::c0_control, " \"#'<>?`{}/:;=@[]^|$%&+,!()~%01%C3%A9"},
      {EncodeSet::fragment, "%20%22#'%3C%3E?%60{}/:;=@[]^|$%&+,!()~%01%C3%A9"},
      {EncodeSet::query, "%20%22%23'%3C%3E?`{}/:;=@[]^|$%&+,!()~%01%C3%A9"},
      {EncodeSet::special_query, "%20%22%23%27%3C%3E?`{}/:;=@[]^|$%&+,!()~%01%C3%A9"},
      {EncodeSet::path, "%20%22%23'%3C%3E%3F%60%7B%7D/:;=@[]%5E|$%&+,!()~%01%C3%A9"},
      {EncodeSet::userinfo, "%20%22%23'%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5D%5E%7C$%&+,!()~%01%C3%A9"},
      {EncodeSet::component, "%20%22%23'%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5D%5E%7C%24%25%26%2B%2C!()~%01%C3%A9"},
  };
  for (const auto& c : cases) {
    std::string out;
    percent_encode(in, out, c.set);
    EXPECT_EQ(out, c.out) << static_cast<int>(c.set);
  }
  EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
}

}  // namespace
}  // namespace calvisk
