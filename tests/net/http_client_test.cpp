/*
 * Tests HttpClient against local servers: TestServer records each request it receives, RawServer
 * sends fixed bytes and records request heads, StuckListener leaves connections pending, and
 * CountingServer counts accepted connections. The HttpClientTest fixture gives each test its own
 * client, recording server and temporary folder, and removes the folder afterwards. Each test
 * builds a request, calls perform with optional options, a sink and a cancel predicate, then
 * checks the result or the error kind. It also checks what the server saw or did not see. The
 * groups cover bodies, headers, size limits, malformed replies, timers, cancellation, redirects,
 * TLS and concurrent use.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_server.hpp"
#include "support/test_tls.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawServer;
using test::RecordedRequest;
using test::Reply;
using test::Stream;
using test::StuckListener;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A deadline far beyond anything a passing test needs; "ended well before it" is the only time check.
constexpr auto kFarDeadline = 60s;
// Half of kFarDeadline, so a run that ended only because the far deadline fired still fails the
// time check.
constexpr auto kWellBefore = 30s;

// Rebuilds the bytes a Stream reply sends by calling test::stream_byte at each offset, so a whole
// body can be compared; size 3 yields stream_byte(0), (1), (2).
std::string expected_stream(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = test::stream_byte(i);
  return out;
}

// The ofstream is a temporary, so it is flushed and closed at the end of the statement and the
// file is complete before the path is returned; an open failure is not reported.
std::filesystem::path write_file_in(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& content) {
  auto path = folder / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Used in assertion messages so a failed exchange shows its error kind and message instead of only
// "false".
std::string describe(const HttpResult& result) {
  if (result) return "status " + std::to_string(result->status);
  return std::string(to_string(result.error().kind)) + ": " + result.error().message;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, so files written by file bodies and file sinks never collide
  // across tests.
  void SetUp() override { folder_ = test::make_temp_folder("calvisk-http-test"); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    return write_file_in(folder_, name, content);
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  HttpClient client_;
  TestServer server_;
  std::filesystem::path folder_;
};

// ---- request bodies and what the server received ----

struct BodyCase {
  std::string label;
  std::string method;
  // A factory rather than a body value, because file bodies must write their file into the folder
  // of the running test.
  std::function<HttpBody(const std::filesystem::path& folder)> body;
  std::string content_type;  // as the server received it; "" = no header
  std::string content;
};

// gtest prints a parameter with this, so failures show the label instead of raw bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.label; }

class HttpBodyTest : public HttpClientTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpBodyTest, ServerReceivesMethodTypeAndBody) {
  const BodyCase& c = GetParam();
  // "*" lets one route answer every method the cases use.
  server_.reply("*", "/echo", {.body = "done"});
  // The query string is part of the URL so the test can check it arrives unchanged beside the
  // path.
  HttpRequest request{.method = c.method, .url = server_.url("/echo?x=1&y=two"), .body = c.body(folder_)};

  auto result = client_.perform(request);

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "done");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.path, "/echo");
  EXPECT_EQ(seen.query, "x=1&y=two");
  EXPECT_EQ(seen.header("Content-Type").value_or(""), c.content_type);
  EXPECT_EQ(seen.body, c.content);
  // The 300'000-byte bodies must also go out directly, without waiting for an interim reply.
  EXPECT_FALSE(seen.header("Expect")) << "no 100-continue round trip";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HttpBodyTest,
    ::testing::Values(
        BodyCase{"get_without_body", "GET", [](const auto&) { return HttpBody{}; }, "", ""},
        BodyCase{"delete_without_body", "DELETE", [](const auto&) { return HttpBody{}; }, "", ""},
        BodyCase{"post_without_body", "POST", [](const auto&) { return HttpBody{}; }, "", ""},
        BodyCase{"post_bytes", "POST",
                 [](const auto&) { return HttpBody{BytesBody{std::string("a\0b\xff", 4), "application/x-raw"}}; },
                 "application/x-raw", std::string("a\0b\xff", 4)},
        BodyCase{"put_bytes_without_type", "PUT", [](const auto&) { return HttpBody{BytesBody{"plain", ""}}; }, "",
                 "plain"},
        BodyCase{"post_json_compact", "POST",
                 [](const auto&) {
                   // Keys given as b, a, 名 are expected sorted as a, b, 名 with no spaces, and the
                   // non-ASCII text is expected as raw UTF-8 rather than escaped.
                   return HttpBody{JsonBody{{{"b", 1}, {"a", {true, nullptr}}, {"名", "值"}}}};
                 },
                 "application/json", "{\"a\":[true,null],\"b\":1,\"名\":\"值\"}"},
        BodyCase{"patch_json", "PATCH", [](const auto&) { return HttpBody{JsonBody{{{"k", "v"}}}}; },
                 "application/json", "{\"k\":\"v\"}"},
        BodyCase{"post_form", "POST",
                 [](const auto&) {
                   // Spaces become "+", a literal "+" becomes %2B, and ":", "/", "?" and "=" in
                   // the value are percent-escaped.
                   return HttpBody{FormBody{{{"grant type", "a+b"}, {"redirect_uri", "https://x/y?z=1"}}}};
                 },
                 "application/x-www-form-urlencoded", "grant+type=a%2Bb&redirect_uri=https%3A%2F%2Fx%2Fy%3Fz%3D1"},
        BodyCase{"post_file", "POST",
                 [](const auto& folder) {
                   // The 300'000-byte file is far larger than a single small write, so the whole
                   // file content must be read and sent.
                   return HttpBody{FileBody{write_file_in(folder, "upload.bin", expected_stream(300'000)), "image/png"}};
                 },
                 "image/png", expected_stream(300'000)},
        BodyCase{"post_pieces", "POST",
                 [](const auto&) {
                   // Views of data that outlives the request, owned texts and an empty piece, in order.
                   static const std::string large = expected_stream(300'000);
                   // The pieces must be joined in the order they were added, and the empty piece
                   // must contribute nothing.
                   PiecesBody body{.content_type = "application/x-pieces"};
                   body.add("head:");
                   // The string is static, so these views still point at live data when the
                   // request is sent after the factory has returned.
                   body.add_view(std::string_view(large).substr(0, 150'000));
                   body.add("");
                   body.add_view(std::string_view(large).substr(150'000));
                   body.add(":tail");
                   return HttpBody{std::move(body)};
                 },
                 "application/x-pieces", "head:" + expected_stream(300'000) + ":tail"},
        BodyCase{"post_pieces_form_encoded", "POST",
                 [](const auto&) {
                   // Every byte value, over many of curl's buffers, so escapes fall on buffer edges.
                   static const std::string every = [] {
                     std::string bytes;
                     // Stride 7 is odd, so each run of 256 indexes covers all 256 byte values, and
                     // adding i / 256 shifts the order from one run to the next.
                     for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * 7 + i / 256) % 256);
                     return bytes;
                   }();
                   // (Another type than a form's: the test server refuses forms this large.)
                   PiecesBody body{.content_type = "application/x-form-pieces"};
                   body.add("a=");
                   body.add_form_encoded(every);
                   body.add("&b=");
                   body.add_form_encoded("x y+z");
                   return HttpBody{std::move(body)};
                 },
                 "application/x-form-pieces",
                 [] {
                   std::string bytes;
                   for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * 7 + i / 256) % 256);
                   const std::vector<std::pair<std::string, std::string>> fields{{"a", bytes}, {"b", "x y+z"}};
                   // The expected body comes from encode_form over the same two fields, so the
                   // piecewise encoding must match the whole-field encoding byte for byte.
                   return encode_form(fields);
                 }()},
        BodyCase{"put_file", "PUT",
                 [](const auto& folder) { return HttpBody{FileBody{write_file_in(folder, "small.txt", "file text")}}; },
                 "application/octet-stream", "file text"}),
    [](const auto& info) { return info.param.label; });

TEST_F(HttpClientTest, MultipartPartsArriveWithNamesFileNamesAndTypes) {
  server_.reply("POST", "/upload", {.body = "ok"});
  auto image = write_file("room.jpg", expected_stream(200'000));
  // Mixes a text part, a file read from a path, binary content with NUL bytes and a typed part
  // without a file name.
  MultipartBody body{{
      {.name = "prompt", .content_type = "", .content = std::string("a calm 客厅")},
      {.name = "image", .file_name = "photo.jpg", .content_type = "image/jpeg", .content = image},
      {.name = "mask", .file_name = "mask.bin", .content_type = "application/octet-stream",
       .content = std::string("\x00\x01\x02", 3)},
      {.name = "meta", .content_type = "application/json", .content = std::string("{\"w\":1}")},
  }};

  auto result = client_.perform({.method = "POST", .url = server_.url("/upload"), .body = body});

  ASSERT_TRUE(result) << describe(result);
  auto seen = server_.requests().at(0);
  EXPECT_THAT(seen.header("Content-Type").value_or(""), HasSubstr("multipart/form-data; boundary="));
  ASSERT_EQ(seen.parts.size(), 4u);
  struct Expected {
    std::string name, file_name, content_type, content;
  };
  // Parts are looked up by name, so the order in which they arrive is not checked.
  for (const Expected& e : {Expected{"prompt", "", "", "a calm 客厅"},
                            Expected{"image", "photo.jpg", "image/jpeg", expected_stream(200'000)},
                            Expected{"mask", "mask.bin", "application/octet-stream", std::string("\x00\x01\x02", 3)},
                            Expected{"meta", "", "application/json", "{\"w\":1}"}}) {
    SCOPED_TRACE(e.name);
    const auto* part = seen.part(e.name);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->file_name, e.file_name);
    EXPECT_EQ(part->content_type, e.content_type);
    EXPECT_EQ(part->content, e.content);
  }
}

// form_encode_some returns how many input bytes it consumed and how many output bytes it wrote
// into the buffer. A room of 3 fits exactly one %XX escape, so an escape is never split across
// calls.
TEST(FormEncoding, PiecesOfAnyRoomJoinToTheWholeEncoding) {
  std::string every;
  for (int i = 0; i < 1000; ++i) every += static_cast<char>(i % 256);
  every += " +~%";
  const std::vector<std::pair<std::string, std::string>> fields{{"v", every}};
  // substr(2) drops the leading "v=", leaving only the encoded value to compare.
  const std::string whole = encode_form(fields).substr(2);  // without "v="
  // The size must be predicted without encoding, for example so a Content-Length can be known
  // before sending.
  EXPECT_EQ(form_encoded_size(every), whole.size());
  for (const std::size_t room : {3u, 4u, 5u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(room);
    std::string joined;
    std::vector<char> buffer(room);
    for (std::size_t at = 0; at < every.size();) {
      const auto [used, written] = form_encode_some(every, at, buffer);
      // At least one input byte consumed per call guarantees the loop ends; a zero would loop
      // forever.
      ASSERT_GT(used, 0u);
      ASSERT_LE(written, room);
      joined.append(buffer.data(), written);
      at += used;
    }
    EXPECT_EQ(joined, whole);
  }
  // PiecesBody with add_form_encoded must give the same text and the same size as encode_form over
  // the same field.
  PiecesBody body;
  body.add("v=");
  body.add_form_encoded(every);
  EXPECT_EQ(body.joined(), encode_form(fields));
  EXPECT_EQ(body.size(), encode_form(fields).size());
}

// A keep-alive HTTP/1.1 server that answers every request "ok" and counts the connections it accepted.
class CountingServer {
 public:
  // port_ is declared before listener_, so it is already 0 when listen_loopback receives it; the
  // accept thread starts only after every member is constructed.
  CountingServer() : listener_(test::listen_loopback(16, port_)) {
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ makes every readable loop return false within one 20 ms poll. The accept thread
  // is joined first because it is the only thread that appends to connections_threads_.
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    for (auto& connection : connections_threads_) connection.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Counts accepted sockets rather than requests, so reuse of a keep-alive connection does not
  // raise it.
  int connections() const { return connections_; }

 private:
  // Polls in 20 ms slices so stop_ is noticed promptly. Any positive poll result counts as
  // readable, including a hangup, which the caller then sees as a read of 0.
  bool readable(int fd) {
    while (!stop_) {
      pollfd poll_fd{fd, POLLIN, 0};
      if (::poll(&poll_fd, 1, 20) > 0) return true;
    }
    return false;
  }
  void run() {
    while (readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // A failed accept is skipped, and the loop waits for the next readable listener.
      if (fd < 0) continue;
      ++connections_;
      // Only the accept thread touches connections_threads_ until the destructor, which joins the
      // accept thread before iterating it.
      connections_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Buffers incoming bytes and, for each complete head plus Content-Length body, answers "ok"
  // without closing. The loop continues before reading again, so pipelined requests already in the
  // buffer are each answered; chunked request bodies are not understood.
  void serve(int fd) {
    {
      std::string data;
      char buffer[4096];
      for (;;) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          // The header must start before the end of the head, so text in a body is never mistaken
          // for it. The match is case-sensitive on "Content-Length: ".
          if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
            // 16 is the length of "Content-Length: "; stoul stops at the "\r" after the digits.
            length = std::stoul(data.substr(at + 16));
          }
          // For a head ending at offset 100 with Content-Length 4, the request is complete once
          // 108 bytes are buffered.
          if (data.size() >= end + 4 + length) {
            data.erase(0, end + 4 + length);
            constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (::write(fd, reply.data(), reply.size()) < 0) break;
            continue;
          }
        }
        if (!readable(fd)) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // 0 means the client closed the connection and a negative value means a read error; either
        // ends this connection.
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
    }
  }
  int port_ = 0;
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> connections_threads_;
};

TEST(HttpConnectionPoolTest, ExchangesOfOnePoolShareAConnectionAndOthersHaveTheirOwn) {
  CountingServer server;
  HttpClient client;
  HttpOptions pooled;
  // The pool is shared through the options, so every exchange given these options may reuse one of
  // its connections.
  pooled.connections = std::make_shared<HttpConnectionPool>();
  for (int i = 0; i < 3; ++i) {
    auto result = client.perform({.method = "POST", .url = server.url(), .body = BytesBody{"page", "text/plain"}},
                                 pooled);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "ok");
  }
  // Three requests in a row on one pool are expected to use a single connection.
  EXPECT_EQ(server.connections(), 1);

  // While a stream holds the pool, another exchange runs on a connection of its own.
  auto held = client.open({.url = server.url()}, pooled, {});
  ASSERT_TRUE(held);
  auto beside = client.perform({.url = server.url()}, pooled);
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(beside->body, "ok");
  EXPECT_EQ(held->read_all({}).value_or(""), "ok");
  // One connection from the earlier exchanges, reused by the held stream or the exchange beside
  // it, and one new one: two in total.
  EXPECT_EQ(server.connections(), 2);

  for (int i = 0; i < 2; ++i) {
    auto result = client.perform({.url = server.url()});
    ASSERT_TRUE(result) << result.error().message;
  }
  // Two exchanges without a pool add two connections to the earlier two.
  EXPECT_EQ(server.connections(), 4) << "without a pool every exchange has a connection of its own";

  // A stream keeps its pool alive after the options that named it are gone.
  auto stream = [&] {
    HttpOptions own;
    own.connections = std::make_shared<HttpConnectionPool>();
    return client.open({.url = server.url()}, own, {});
  }();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->read_all({}).value_or(""), "ok");
}

// Both a plain file body and a multipart file part point at a file that does not exist.
TEST_F(HttpClientTest, UnreadableUploadIsALocalError) {
  for (HttpBody body : {HttpBody{FileBody{folder_ / "missing.bin"}},
                        HttpBody{MultipartBody{{{.name = "f", .content = folder_ / "missing.bin"}}}}}) {
    auto result = client_.perform({.method = "POST", .url = server_.url("/x"), .body = body});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Other);
  }
  // The missing file must be noticed before anything reaches the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- headers ----

TEST_F(HttpClientTest, RequestHeadersAreSentAndResponseHeadersKeepEveryValue) {
  // Two Set-Cookie values test that repeated response headers are kept in order rather than
  // collapsed.
  server_.reply("GET", "/h", {.body = "x",
                              .headers = {{"X-Multi", "one"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}});
  // A header with a third field of true is one the client treats as sensitive, as the summary and
  // redirect tests below show.
  HttpRequest request{.url = server_.url("/h"),
                      .headers = {{"Authorization", "Bearer secret-token"},
                                  {"X-Device", "dev-1", true},
                                  {"Accept-Language", "zh-CN"}}};

  auto result = client_.perform(request);

  ASSERT_TRUE(result) << describe(result);
  // Lookups by name are case-insensitive in both directions.
  EXPECT_EQ(result->headers.get("x-multi").value_or(""), "one");
  EXPECT_EQ(result->headers.get("X-MULTI").value_or(""), "one");
  EXPECT_THAT(result->headers.get_all("set-cookie"), ::testing::ElementsAre("a=1", "b=2"));
  EXPECT_FALSE(result->headers.get("X-Absent"));
  // A plain http URL to this server is expected to use HTTP/1.1.
  EXPECT_EQ(result->protocol, HttpProtocol::Http1_1);
  EXPECT_EQ(result->final_url, server_.url("/h"));
  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.header("Authorization").value_or(""), "Bearer secret-token");
  EXPECT_EQ(seen.header("X-Device").value_or(""), "dev-1");
  EXPECT_EQ(seen.header("Accept-Language").value_or(""), "zh-CN");
}

TEST_F(HttpClientTest, EmptyHeaderValueIsSentAsSuch) {
  RawServer raw({.bytes = "HTTP/1.1 204 No Content\r\n\r\n"});
  auto result = client_.perform({.url = raw.url("/e"), .headers = {{"X-Empty", ""}}});
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 204);
  // The header must appear with nothing after the colon, rather than being dropped because its
  // value is empty.
  EXPECT_THAT(raw.request_heads().at(0), HasSubstr("\r\nX-Empty:\r\n"));
}

// curl adds an Accept header of its own unless told not to; a signed request must carry only its own.
TEST_F(HttpClientTest, OnlyTheRequestsOwnHeadersWhenAsked) {
  struct Case {
    bool only_request_headers;
    std::vector<HttpHeader> headers;
    std::optional<std::string> accept_line;  // none: no Accept header at all
  };
  const Case cases[] = {
      {false, {}, "\r\nAccept: */*\r\n"},
      {true, {}, std::nullopt},
      {true, {{"Accept", "image/*"}}, "\r\nAccept: image/*\r\n"},
  };
  for (const Case& c : cases) {
    RawServer raw({.bytes = "HTTP/1.1 204 No Content\r\n\r\n"});
    HttpOptions options;
    options.only_request_headers = c.only_request_headers;
    HttpRequest request{.method = "POST", .url = raw.url("/s"), .headers = c.headers, .body = BytesBody{"{}", "application/json"}};
    auto result = client_.perform(request, options);
    ASSERT_TRUE(result) << describe(result);
    const std::string head = raw.request_heads().at(0);
    if (c.accept_line) {
      EXPECT_THAT(head, HasSubstr(*c.accept_line));
    } else {
      // "ccept:" matches both "Accept:" and "accept:", so no Accept header of any case is allowed.
      EXPECT_THAT(head, ::testing::Not(HasSubstr("ccept:"))) << head;
    }
    // The option must not remove the body headers the client derives from the body itself.
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 2\r\n"));
  }
}

// Redaction matches whole header names in any case, plus any header flagged sensitive.
// X-Authorization-Hint shows that a name containing "Authorization" is not redacted.
TEST(HttpHeaderSummary, RedactsSensitiveValues) {
  struct Case {
    HttpHeader header;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"Authorization", "Bearer abc"}, "Authorization: <redacted>"},
      {{"authorization", "Basic xyz"}, "authorization: <redacted>"},
      {{"Cookie", "sid=1"}, "Cookie: <redacted>"},
      {{"DPoP", "eyJ..."}, "DPoP: <redacted>"},
      {{"dpop", "eyJ..."}, "dpop: <redacted>"},
      {{"Proxy-Authorization", "Basic p"}, "Proxy-Authorization: <redacted>"},
      {{"X-Api-Key", "k-123", true}, "X-Api-Key: <redacted>"},
      {{"Accept", "application/json"}, "Accept: application/json"},
      {{"X-Authorization-Hint", "visible"}, "X-Authorization-Hint: visible"},
  };
  std::vector<HttpHeader> all;
  std::string joined;
  for (const auto& c : cases) {
    // A single header gives a single "Name: value" line with no trailing newline.
    EXPECT_EQ(summarize_headers(std::span(&c.header, 1)), c.line);
    all.push_back(c.header);
    joined += (joined.empty() ? "" : "\n") + c.line;
  }
  // Several headers give their lines joined by "\n", in input order.
  EXPECT_EQ(summarize_headers(all), joined);
}

// A value containing CR LF could end the header line early, so it must be refused before sending.
TEST_F(HttpClientTest, BadHeaderErrorNeverQuotesTheValue) {
  HttpRequest request{.url = server_.url("/x"), .headers = {{"X-Token", "sec\r\nret", true}}};
  auto result = client_.perform(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Other);
  // The error must not echo any part of the value, since it is flagged as sensitive.
  EXPECT_THAT(result.error().message, Not(HasSubstr("sec")));
  EXPECT_EQ(server_.request_count(), 0u);
}

// Unescaped characters are letters, digits and "*-._"; everything else, "~" included, becomes %XX
// per UTF-8 byte; no fields give an empty string.
TEST(HttpFormEncoding, EncodesLikeAFormPost) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a", "b"}}, "a=b"},
      {{{"k", "a b"}, {"e", ""}}, "k=a+b&e="},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"x", "~!'()+&=%/"}}, "x=%7E%21%27%28%29%2B%26%3D%25%2F"},
      {{{"名", "é"}}, "%E5%90%8D=%C3%A9"},
      {{{"ctl", std::string("\n\x7f", 2)}}, "ctl=%0A%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_form(c.fields), c.encoded);
}

// ---- sinks and size limits ----

TEST_F(HttpClientTest, HeadGetsHeadersWithoutBody) {
  server_.reply("GET", "/file", {.body = std::string(5000, 'x')});
  // The 10-byte cap is far below the declared 5000 bytes, yet HEAD must succeed because no body
  // follows.
  auto result = client_.perform({.method = "HEAD", .url = server_.url("/file")},
                                {.max_body_bytes = 10});  // a large Content-Length on HEAD is fine
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->headers.get("Content-Length").value_or(""), "5000");
  // body_bytes counts received body bytes, so it is 0 even though Content-Length says 5000.
  EXPECT_EQ(result->body_bytes, 0u);
}

TEST_F(HttpClientTest, SizeCapsAcrossSinksAndFramings) {
  server_.reply("GET", "/exact", {.stream = Stream{.size = 4096}});
  server_.reply("GET", "/length", {.stream = Stream{.size = 10 * kMiB}});
  server_.reply("GET", "/chunked", {.stream = Stream{.size = 10 * kMiB, .piece = 1024, .chunked = true}});
  // /lies declares 5 GiB but sends only 10 bytes, so only the declared length can trip the 1 MiB
  // cap.
  server_.reply("GET", "/lies", {.stream = Stream{.size = 10, .declared_length = 5 * kMiB * 1024}});
  struct Case {
    std::string path;
    HttpSink sink;
    std::optional<std::uint64_t> cap;
    bool ok;
  };
  std::uint64_t delivered = 0;
  // delivered is captured by reference, so each copy of this sink placed in the cases below still
  // adds to the same counter.
  auto counting = HttpSink::pieces([&](std::string_view piece) {
    delivered += piece.size();
    return true;
  });
  // A limit can come from the memory sink size or from max_body_bytes. In both, 4096 bytes fit a
  // limit of 4096 and fail one of 4095.
  const std::vector<Case> cases = {
      {"/exact", HttpSink::memory(4096), std::nullopt, true},
      {"/exact", HttpSink::memory(4095), std::nullopt, false},
      {"/exact", HttpSink::memory(), 4096, true},
      {"/exact", HttpSink::memory(), 4095, false},
      {"/length", counting, 64 * 1024, false},
      {"/chunked", counting, 64 * 1024, false},
      {"/chunked", HttpSink::memory(64 * 1024), std::nullopt, false},
      {"/lies", counting, kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap.value_or(0)));
    delivered = 0;
    auto result = client_.perform({.url = server_.url(c.path)}, {.max_body_bytes = c.cap}, c.sink, {});
    if (c.ok) {
      ASSERT_TRUE(result) << describe(result);
      EXPECT_EQ(result->body, expected_stream(4096));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::TooLarge);
    // With a cap, no more than the cap may reach the sink. Without one, the value is 0, so nothing
    // may reach the sink.
    EXPECT_LE(delivered, c.cap.value_or(0));
    // Chunked replies declare no length, so some bytes may reach the sink before the running total
    // passes the cap.
    if (c.path != "/chunked") {
      EXPECT_EQ(delivered, 0u) << "a declared length over the cap fails before any body";
    }
  }
}

TEST_F(HttpClientTest, FileSinkWritesTheBodyAsItArrives) {
  server_.reply("GET", "/big", {.stream = Stream{.size = 3 * kMiB + 7, .piece = 100'000}});
  auto path = folder_ / "download.bin";
  int headers_seen = 0;
  HttpSink sink = HttpSink::file(path);
  sink.on_headers = [&](int status, const HttpHeaders& headers) {
    ++headers_seen;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(headers.get("Content-Length").value_or(""), std::to_string(3 * kMiB + 7));
    // The file must not exist while on_headers runs, so a refused response leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file is created after the headers were accepted";
    return true;
  };

  auto result = client_.perform({.url = server_.url("/big")}, {}, sink, {});

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(headers_seen, 1);
  EXPECT_EQ(result->body_bytes, 3 * kMiB + 7);
  // A file sink leaves the in-memory body empty; body_bytes still counts 3 MiB + 7.
  EXPECT_TRUE(result->body.empty());
  EXPECT_EQ(read_file(path), expected_stream(3 * kMiB + 7));
}

TEST_F(HttpClientTest, SinksCanStopTheTransfer) {
  server_.reply("GET", "/big", {.stream = Stream{.size = 8 * kMiB, .piece = 16 * 1024}});
  HttpSink refuse_headers = HttpSink::memory();
  // Returning false from on_headers refuses the response before any body.
  refuse_headers.on_headers = [](int, const HttpHeaders&) { return false; };
  std::uint64_t received = 0;
  HttpSink stop_midway = HttpSink::pieces([&](std::string_view piece) {
    received += piece.size();
    // Returning false from the pieces callback stops the transfer once about 100'000 bytes have
    // arrived.
    return received < 100'000;
  });
  // The sinks are copied into the list, but stop_midway captures received by reference, so the
  // count below still sees its pieces.
  for (const HttpSink& sink : {refuse_headers, stop_midway}) {
    auto result = client_.perform({.url = server_.url("/big")}, {}, sink, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Aborted);
  }
  // Far fewer than the 8 MiB offered must arrive, proving the stop ended the transfer early.
  EXPECT_LT(received, 8 * kMiB);
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotErrors) {
  // An error status with an HTML body must come back as an ordinary response with that status.
  server_.reply("GET", "/broken", test::html_error(502));
  auto result = client_.perform({.url = server_.url("/broken")});
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 502);
  EXPECT_THAT(std::string(result->headers.get("Content-Type").value_or("")), HasSubstr("text/html"));
  EXPECT_THAT(result->body, HasSubstr("<h1>Error 502</h1>"));
}

// ---- raw faults ----

TEST_F(HttpClientTest, MalformedAndDroppedRepliesFromARawPeer) {
  struct Case {
    std::string label;
    std::string bytes;
    std::optional<std::string> body;  // nullopt: the exchange must fail with Other
  };
  // Cases: the peer closes without sending, the body is shorter than its Content-Length, a body is
  // delimited by the close itself (valid), and a status line is not HTTP.
  const std::vector<Case> cases = {
      {"closed without reply", "", std::nullopt},
      {"length larger than body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", std::nullopt},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end"},
      {"garbage", "SPDY/9 hello\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawServer raw({.bytes = c.bytes});
    auto result = client_.perform({.url = raw.url("/r")});
    if (c.body) {
      ASSERT_TRUE(result) << describe(result);
      EXPECT_EQ(result->body, *c.body);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, HttpErrorKind::Other);
      EXPECT_FALSE(result.error().message.empty());
    }
    // Each case must send exactly one request head, so no failure is retried.
    EXPECT_EQ(raw.request_heads().size(), 1u);
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsConnect) {
  int port = 0;
  {
    RawServer closed({});
    port = closed.port();
  }  // nothing listens there any more
  auto result = client_.perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connect);
  // "onnect" matches both "Connect" and "connect".
  EXPECT_THAT(result.error().message, HasSubstr("onnect"));
}

// ---- timers ----

TEST_F(HttpClientTest, TimersEndTheExchangeWithTheirOwnKind) {
  // /late holds its headers for 20 s, /stall stops after 100 of 1000 bytes, and /trickle sends 10
  // bytes every 20 ms with no end.
  server_.reply("GET", "/late", {.body = "late", .delay = 20s});
  server_.reply("GET", "/stall", {.stream = Stream{.size = 1000, .stall_after = 100}});
  server_.reply("GET", "/trickle", {.stream = Stream::endless(10, 20ms)});
  struct Case {
    std::string label;
    std::string path;
    HttpOptions options;
    HttpErrorKind kind;
  };
  // In each case only one timer is short, so the error kind shows which timer ended the exchange.
  // In the mid-body cases the other limits are set to 10 s to keep them out of the way.
  const std::vector<Case> cases = {
      {"headers timeout", "/late", {.headers_timeout = 200ms}, HttpErrorKind::HeadersTimeout},
      {"deadline before headers", "/late", {.deadline = 200ms}, HttpErrorKind::DeadlineExceeded},
      {"stall before headers", "/late", {.stall_timeout = 200ms}, HttpErrorKind::Stalled},
      {"stall mid-body", "/stall", {.headers_timeout = 10s, .stall_timeout = 200ms}, HttpErrorKind::Stalled},
      {"deadline mid-body", "/trickle", {.deadline = 300ms, .stall_timeout = 10s}, HttpErrorKind::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpOptions options = c.options;
    auto started = std::chrono::steady_clock::now();
    // The sink accepts and discards every piece, so no memory limit can end the exchange first.
    auto result = client_.perform({.url = server_.url(c.path)}, options, HttpSink::pieces([](auto) { return true; }),
                                  {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kWellBefore);
  }
}

TEST_F(HttpClientTest, ConnectTimeoutWhenNobodyAccepts) {
  StuckListener stuck;
  // The test is skipped where connections to the listener still complete, because then there is
  // nothing to time out.
  if (!stuck.stuck()) GTEST_SKIP() << "this kernel completes handshakes beyond the accept queue";
  auto result = client_.perform({.url = stuck.base_url() + "/"}, {.connect_timeout = 200ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::ConnectTimeout) << result.error().message;
}

// ---- cancellation ----

TEST_F(HttpClientTest, CancelMidBodyEndsPromptlyAndClosesTheConnection) {
  server_.reply("GET", "/endless", {.stream = Stream::endless(64, 5ms)});
  std::atomic<std::uint64_t> received = 0;
  // At 64 bytes every 5 ms, 1000 bytes arrive after about 16 pieces, roughly 80 ms.
  auto sink = HttpSink::pieces([&](std::string_view piece) {
    received += piece.size();
    return true;
  });
  auto started = std::chrono::steady_clock::now();

  auto result = client_.perform({.url = server_.url("/endless")}, {.deadline = kFarDeadline}, sink,
                                [&] { return received >= 1000; });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWellBefore);
  // The cancelled connection must actually be closed, not left open for reuse.
  EXPECT_TRUE(server_.wait_for_hangups(1)) << "the server never saw the connection close";
}

TEST_F(HttpClientTest, NoPieceReachesTheSinkAfterTheStop) {
  // A flood keeps curl busy inside one call for many pieces; the stop must still be seen before each.
  server_.reply("GET", "/flood", {.stream = Stream::endless(64 * 1024, 0ms)});
  std::atomic<bool> stopped = false;
  int pieces = 0;
  int after_stop = 0;
  // The 20th piece sets stopped. The predicate is checked before each later piece, so the next
  // piece must never reach the sink.
  auto sink = HttpSink::pieces([&](std::string_view) {
    if (stopped) ++after_stop;
    if (++pieces == 20) stopped = true;
    return true;
  });
  auto result = client_.perform({.url = server_.url("/flood")}, {.deadline = kFarDeadline}, sink,
                                [&] { return stopped.load(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled) << result.error().message;
  EXPECT_EQ(after_stop, 0) << "pieces went on arriving after the stop";
}

TEST_F(HttpClientTest, CancelWhileWaitingForHeadersClosesTheConnection) {
  // The held server takes the request but never answers, so the client is still waiting for
  // headers when the cancel comes.
  RawServer raw({.hold = true});
  auto started = std::chrono::steady_clock::now();
  auto result = client_.perform({.url = raw.url("/wait")}, {.deadline = kFarDeadline}, HttpSink::memory(),
                                [&] { return !raw.request_heads().empty(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWellBefore);
  EXPECT_TRUE(raw.wait_for_hangups(1)) << "the server never saw the connection close";
}

TEST_F(HttpClientTest, CancelWhileConnecting) {
  StuckListener stuck;
  if (!stuck.stuck()) GTEST_SKIP() << "this kernel completes handshakes beyond the accept queue";
  int checks = 0;
  auto started = std::chrono::steady_clock::now();
  // The third check cancels the exchange while the connection attempt is still pending.
  auto result = client_.perform({.url = stuck.base_url() + "/"}, {.deadline = kFarDeadline}, HttpSink::memory(),
                                [&] { return ++checks >= 3; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWellBefore);
}

TEST_F(HttpClientTest, CancelledBeforeStartSendsNothing) {
  // A predicate that is already true must stop the exchange before it connects.
  auto result = client_.perform({.url = server_.url("/x")}, {}, HttpSink::memory(), [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- redirects ----

TEST_F(HttpClientTest, RedirectsAreReturnedAsIsByDefault) {
  // One hop from /start to /final; by default it must not be followed.
  server_.redirect_chain("/start", 1, "/final");
  server_.reply("GET", "/final", {.body = "final"});
  auto result = client_.perform({.url = server_.url("/start")});
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->headers.get("Location").value_or(""), "/final");
  // "moved" is the body of the redirect reply itself, returned as is.
  EXPECT_EQ(result->body, "moved");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpClientTest, RedirectRulesCountAndCheckEveryHop) {
  // Three hops: /chain to /chain/1 to /chain/2 to /final, each checked with absolute URLs.
  server_.redirect_chain("/chain", 3, "/final");
  server_.reply("GET", "/final", {.body = "final"});
  std::vector<std::pair<std::string, std::string>> asked;
  auto record = [&](const std::string& from, const std::string& to) {
    asked.emplace_back(from, to);
    return true;
  };
  struct Case {
    std::string label;
    RedirectPolicy policy;
    std::optional<HttpErrorKind> error;
    std::size_t hops_checked;
  };
  // With max_hops 2, the check runs for two hops and the third fails on the count without a check.
  // Refusing the hop to /chain/2 stops after the second check.
  const std::vector<Case> cases = {
      {"follows three", {.follow = true, .max_hops = 3, .check = record}, std::nullopt, 3},
      {"too many", {.follow = true, .max_hops = 2, .check = record}, HttpErrorKind::TooManyRedirects, 2},
      {"refused second hop",
       {.follow = true,
        .max_hops = 10,
        .check = [&](const std::string& from, const std::string& to) {
          record(from, to);
          return !to.ends_with("/chain/2");
        }},
       HttpErrorKind::RedirectRefused,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asked.clear();
    int on_headers_calls = 0;
    HttpSink sink = HttpSink::memory();
    sink.on_headers = [&](int, const HttpHeaders&) { return ++on_headers_calls, true; };
    auto result = client_.perform({.url = server_.url("/chain")}, {.redirects = c.policy}, sink, {});
    ASSERT_EQ(asked.size(), c.hops_checked);
    EXPECT_EQ(asked[0], std::pair(server_.url("/chain"), server_.url("/chain/1")));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.error);
      // A failed redirect chain must not report any headers to the sink, not even those of the
      // redirects.
      EXPECT_EQ(on_headers_calls, 0);
      continue;
    }
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "final");
    EXPECT_EQ(result->final_url, server_.url("/final"));
    EXPECT_EQ(asked.back(), std::pair(server_.url("/chain/2"), server_.url("/final")));
    EXPECT_EQ(on_headers_calls, 1) << "only the final response reaches the sink";
  }
}

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBody) {
  server_.reply("*", "/final", {.body = "final"});
  struct Case {
    int status;
    std::string method_after;
    std::string body_after;
  };
  // 301, 302 and 303 turn the POST into a bodiless GET; 307 and 308 repeat the POST with its body.
  for (const Case& c : {Case{301, "GET", ""}, Case{302, "GET", ""}, Case{303, "GET", ""},
                        Case{307, "POST", "payload"}, Case{308, "POST", "payload"}}) {
    SCOPED_TRACE(c.status);
    std::string from = "/moved" + std::to_string(c.status);
    // Each status gets its own source path, so earlier routes do not answer for later cases.
    server_.redirect_chain(from, 1, "/final", c.status);
    auto before = server_.request_count();
    auto result = client_.perform(
        {.method = "POST", .url = server_.url(from), .body = BytesBody{"payload", "text/plain"}},
        {.redirects = {.follow = true}});
    ASSERT_TRUE(result) << describe(result);
    auto requests = server_.requests();
    // Two new requests per case: the one answered with the redirect and the one at /final.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().path, "/final");
    EXPECT_EQ(requests.back().method, c.method_after);
    EXPECT_EQ(requests.back().body, c.body_after);
  }
}

TEST_F(HttpClientTest, SensitiveHeadersStayWithTheFirstOrigin) {
  TestServer other;
  other.reply("GET", "/landing", {.body = "elsewhere"});
  // The Location is an absolute URL on a second server whose port differs, so the hop leaves the
  // first origin.
  server_.reply("GET", "/away", {.status = 302, .headers = {{"Location", other.url("/landing")}}});
  server_.redirect_chain("/near", 1, "/here");
  server_.reply("GET", "/here", {.body = "here"});
  HttpRequest request{.headers = {{"Authorization", "Bearer t"},
                                  {"Cookie", "s=1"},
                                  {"X-Signature", "sig", true},
                                  {"X-Trace", "trace-1"}}};
  HttpOptions options{.redirects = {.follow = true}};

  request.url = server_.url("/near");
  ASSERT_TRUE(client_.perform(request, options));
  auto same = server_.requests().back();
  EXPECT_EQ(same.path, "/here");
  EXPECT_EQ(same.header("Authorization").value_or(""), "Bearer t");
  // Within the same origin, both the well-known sensitive header and the flagged one are kept.
  EXPECT_EQ(same.header("X-Signature").value_or(""), "sig");

  request.url = server_.url("/away");
  auto result = client_.perform(request, options);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->body, "elsewhere");
  auto moved = other.requests().at(0);
  // Across origins, Authorization, Cookie and the flagged header are dropped, while an ordinary
  // header such as X-Trace is kept.
  EXPECT_FALSE(moved.header("Authorization"));
  EXPECT_FALSE(moved.header("Cookie"));
  EXPECT_FALSE(moved.header("X-Signature"));
  EXPECT_EQ(moved.header("X-Trace").value_or(""), "trace-1");
}

// ---- TLS ----

TEST(HttpClientTls, TrustsTheGivenCaAndNothingElse) {
  TestServer server(TestServer::kTls);
  server.reply("GET", "/secure", {.body = "secret"});
  HttpClient client;
  HttpOptions options;
  options.ca_file = server.ca_file();
  // Asking for HTTP/2 must still work against a server that speaks only HTTP/1.1.
  for (auto version : {HttpVersion::Http1_1, HttpVersion::Http2}) {
    options.version = version;
    auto trusted = client.perform({.url = server.url("/secure")}, options);
    ASSERT_TRUE(trusted) << describe(trusted);
    EXPECT_EQ(trusted->body, "secret");
    EXPECT_EQ(trusted->protocol, HttpProtocol::Http1_1);  // the test server speaks HTTP/1.1 only
  }

  // Default options name no CA, so the test server's certificate must be refused.
  auto untrusted = client.perform({.url = server.url("/secure")});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Tls) << untrusted.error().message;

  test::TestCertificates stranger;  // another CA: still no trust
  options.ca_file = stranger.ca_file();
  auto wrong_ca = client.perform({.url = server.url("/secure")}, options);
  ASSERT_FALSE(wrong_ca);
  EXPECT_EQ(wrong_ca.error().kind, HttpErrorKind::Tls) << wrong_ca.error().message;
  // Only the two trusted exchanges delivered requests; the refused handshakes recorded none.
  EXPECT_EQ(server.request_count(), 2u);
}

// ---- threads ----

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  // The route echoes the query, so each thread's body shows which request it answered.
  server_.route("GET", "/n", [](const RecordedRequest& r) { return Reply{.body = r.query}; });
  constexpr int kThreads = 8;
  std::vector<std::string> bodies(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto result = client_.perform({.url = server_.url("/n?" + std::to_string(i))});
        // Each thread writes only its own slot, so no lock is needed; a failure stores its
        // description, which then fails the check.
        bodies[i] = result ? result->body : describe(result);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
}  // namespace calvisk
