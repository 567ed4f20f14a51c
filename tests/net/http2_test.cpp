// The HTTP/2 path of the client against a real HTTP/2 server (nghttpd over TLS): negotiation, bodies
// larger than the flow-control window, a paused reader, and stopping mid-body.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http_client.hpp"
#include "support/nghttpd_server.hpp"
#include "support/test_server.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;

// One mebibyte, 1024 × 1024 = 1,048,576 bytes; the sizes and caps below are multiples of it.
constexpr std::uint64_t kMiB = 1024 * 1024;
// curl opens an HTTP/2 stream with a 32 MiB window; this body cannot arrive without window updates.
constexpr std::uint64_t kBeyondWindow = 40 * kMiB;

// Renders an error as "kind: message" so that a failed assertion shows why the exchange failed.
std::string describe(const HttpError& error) { return std::string(to_string(error.kind)) + ": " + error.message; }

// Where `piece`, found at `offset` of a generated body, first differs from it; npos when it matches.
std::size_t mismatch_at(std::string_view piece, std::uint64_t offset) {
  // Compares byte by byte against the generator, so a chunk starting at offset 5 MiB is checked
  // against bytes 5 MiB onward rather than against the start of the body.
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != test::stream_byte(offset + i)) return i;
  }
  return std::string_view::npos;
}

class Http2Test : public ::testing::Test {
 protected:
  // One nghttpd instance serves every test in the suite; it is started once here and freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    server_ = new test::NghttpdServer();
    server_->add_file("doc.txt", std::string_view("a small document\n"));
    // Registered by size rather than content: the tests expect its bytes to follow
    // test::stream_byte, which mismatch_at checks.
    server_->add_file("big.bin", kBeyondWindow);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Forces HTTP/2 and trusts the server's CA; without ca_file the handshake fails, as the
  // untrusted case shows.
  HttpOptions h2(HttpOptions options = {}) const {
    options.version = HttpVersion::Http2;
    options.ca_file = server_->ca_file();
    return options;
  }

  // A failed open throws, and gtest reports the thrown exception as a failure of the current test.
  HttpStream open(const std::string& path, const HttpOptions& options) {
    auto opened = client_.open({.url = server_->url(path)}, options, {});
    if (!opened) throw std::runtime_error("open failed: " + describe(opened.error()));
    return std::move(*opened);
  }

  static inline test::NghttpdServer* server_ = nullptr;
  HttpClient client_;
};

TEST_F(Http2Test, NegotiatesHttp2OverTls) {
  auto result = client_.perform({.url = server_->url("/doc.txt")}, h2());
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->protocol, HttpProtocol::Http2);
  EXPECT_EQ(result->body, "a small document\n");
  // 17 is the length of "a small document\n": 16 characters plus the newline.
  EXPECT_EQ(result->headers.get("content-length").value_or(""), "17");

  auto missing = client_.perform({.url = server_->url("/none")}, h2());
  ASSERT_TRUE(missing) << describe(missing.error());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->protocol, HttpProtocol::Http2);

  // Asked for HTTP/1.1 only, the client must not end up speaking HTTP/2; this server speaks nothing else.
  auto forced = client_.perform({.url = server_->url("/doc.txt")},
                                {.version = HttpVersion::Http1_1, .ca_file = server_->ca_file()});
  // Failing outright is acceptable here, since the server offers only HTTP/2; only a success that
  // reports HTTP/2 breaks the rule.
  if (forced) {
    EXPECT_NE(forced->protocol, HttpProtocol::Http2);
  }
  // Default options carry no CA file, so the server's certificate is not trusted and the failure
  // must be a TLS error rather than a connect or protocol one.
  auto untrusted = client_.perform({.url = server_->url("/doc.txt")}, {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Tls) << describe(untrusted.error());
}

TEST_F(Http2Test, BodiesLargerThanTheWindowArriveWhole) {
  // The 64 MiB cap sits well above the 40 MiB body, so only a protocol stall could stop this
  // transfer.
  auto memory = client_.perform({.url = server_->url("/big.bin")}, h2(), HttpSink::memory(64 * kMiB), {});
  ASSERT_TRUE(memory) << describe(memory.error());
  EXPECT_EQ(memory->protocol, HttpProtocol::Http2);
  ASSERT_EQ(memory->body.size(), kBeyondWindow);
  EXPECT_EQ(mismatch_at(memory->body, 0), std::string_view::npos);

  auto folder = test::make_temp_folder("calvisk-h2");
  const auto file = folder / "big.bin";
  auto to_file = client_.perform({.url = server_->url("/big.bin")}, h2(), HttpSink::file(file), {});
  ASSERT_TRUE(to_file) << describe(to_file.error());
  EXPECT_EQ(std::filesystem::file_size(file), kBeyondWindow);
  std::filesystem::remove_all(folder);

  // A cap one byte under the body size must fail, which shows that the cap is exact rather than
  // rounded.
  auto capped = client_.perform({.url = server_->url("/big.bin")}, h2(), HttpSink::memory(kBeyondWindow - 1), {});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpErrorKind::TooLarge);
}

TEST_F(Http2Test, APausedReaderHoldsTheStreamAndLosesNothing) {
  // A 64 KiB buffer makes the client fill up and pause long before the 40 MiB body is done.
  HttpStream stream = open("/big.bin", h2({.stream_buffer_bytes = 64 * 1024}));
  EXPECT_EQ(stream.protocol(), HttpProtocol::Http2);
  std::uint64_t offset = 0;
  for (;;) {
    // A slow start: the server fills what the window allows while the reader is away.
    if (offset < 2 * kMiB) std::this_thread::sleep_for(5ms);
    auto chunk = stream.read_chunk({});
    ASSERT_TRUE(chunk) << describe(chunk.error());
    // An empty optional marks the end of the body; an error would have stopped at the assertion
    // above.
    if (!*chunk) break;
    ASSERT_EQ(mismatch_at(**chunk, offset), std::string_view::npos) << "at " << offset;
    offset += (*chunk)->size();
  }
  EXPECT_EQ(offset, kBeyondWindow);
  EXPECT_GT(stream.pauses(), 0) << "the transfer never had to wait for the reader";
  // Peak buffering may reach four times the 64 KiB setting, 256 KiB, but no more; unbounded growth
  // would mean the pause did not hold.
  EXPECT_LE(stream.peak_buffered_bytes(), 256u * 1024);
}

TEST_F(Http2Test, StopsMidBody) {
  {
    SCOPED_TRACE("cancel between reads");
    HttpStream stream = open("/big.bin", h2());
    auto first = stream.read_chunk({});
    ASSERT_TRUE(first) << describe(first.error());
    // A cancel check that is already true must end this read even though more body is on its way.
    auto cancelled = stream.read_chunk([] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpErrorKind::Cancelled);
  }
  {
    SCOPED_TRACE("cancel while a sink takes the body");
    std::uint64_t received = 0;
    auto sink = HttpSink::pieces([&](std::string_view piece) {
      received += piece.size();
      return true;
    });
    // The check trips once 1 MiB has reached the sink, so far less than the 40 MiB body should
    // arrive.
    auto result = client_.perform({.url = server_->url("/big.bin")}, h2(), sink, [&] { return received >= kMiB; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled) << describe(result.error());
    EXPECT_LT(received, kBeyondWindow);
  }
  {
    SCOPED_TRACE("deadline while a slow reader is handed data");
    HttpStream stream = open("/big.bin", h2({.deadline = 300ms, .stream_buffer_bytes = 64 * 1024}));
    std::optional<HttpError> error;
    // At least 1 ms per read, so the 300 ms deadline passes long before 100,000 reads; the bound
    // only keeps a broken deadline from looping for ever.
    for (int reads = 0; reads < 100'000 && !error; ++reads) {
      auto chunk = stream.read_chunk({});
      if (!chunk) error = chunk.error();
      else if (!*chunk) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(error) << "the slow reader got the whole body past its deadline";
    EXPECT_EQ(error->kind, HttpErrorKind::DeadlineExceeded) << describe(*error);
  }
  // The server took no harm: the next exchange is whole.
  auto again = client_.perform({.url = server_->url("/doc.txt")}, h2());
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(again->body, "a small document\n");
}

}  // namespace
}  // namespace calvisk
