// Pulling a response body with HttpClient::open: order, end, cancellation, limits and back-pressure,
// against loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http_client.hpp"
#include "support/test_server.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using test::RawServer;
using test::Stream;
using test::TestServer;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kFarDeadline = 60s;
constexpr auto kWellBefore = 30s;

// A head and the start of a body, after which the raw peer holds the connection open.
constexpr const char* kHeldReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Id: 7\r\n\r\nfirst";

std::string describe(const HttpError& error) {
  return std::string(to_string(error.kind)) + ": " + error.message;
}

// Checks that `piece` is the generated stream's content at `offset`.
bool matches_stream(std::string_view piece, std::uint64_t offset) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != test::stream_byte(offset + i)) return false;
  }
  return true;
}

// A cancel check that answers true from its `n`th call on.
CancelCheck true_after(int n) {
  auto calls = std::make_shared<int>(0);
  return [calls, n] { return ++*calls >= n; };
}

class HttpStreamTest : public ::testing::Test {
 protected:
  HttpStream open(const std::string& url, const HttpOptions& options = {}) {
    auto opened = client_.open({.url = url}, options, {});
    EXPECT_TRUE(opened) << describe(opened.error());
    if (!opened) throw std::runtime_error("open failed");
    return std::move(*opened);
  }

  HttpClient client_;
  TestServer server_;
};

TEST_F(HttpStreamTest, ChunksArriveInOrderAndTheEndIsReportedOnEveryLaterRead) {
  constexpr std::uint64_t kSize = 3 * kMiB + 7;
  server_.reply("GET", "/length", {.stream = Stream{.size = kSize, .piece = 100'000}});
  server_.reply("GET", "/chunked", {.stream = Stream{.size = kSize, .piece = 100'000, .chunked = true}});
  for (std::string path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    HttpStream stream = open(server_.url(path));
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.final_url(), server_.url(path));
    EXPECT_EQ(stream.protocol(), HttpProtocol::Http1_1);

    std::uint64_t offset = 0;
    for (;;) {
      auto chunk = stream.read_chunk({});
      ASSERT_TRUE(chunk) << describe(chunk.error());
      if (!*chunk) break;
      ASSERT_FALSE((*chunk)->empty());
      ASSERT_TRUE(matches_stream(**chunk, offset)) << "chunk at " << offset << " out of order";
      offset += (*chunk)->size();
    }
    EXPECT_EQ(offset, kSize);
    EXPECT_EQ(stream.body_bytes(), kSize);
    for (int i = 0; i < 3; ++i) {
      auto after = stream.read_chunk({});
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, std::nullopt);
    }
    auto rest = stream.read_all({});
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
  }
}

TEST_F(HttpStreamTest, OneBufferKeptAcrossReadsCarriesEveryPieceInOrder) {
  // The buffer handed in goes back into service for later pieces while the reader holds the next one.
  constexpr std::uint64_t kSize = 3 * kMiB + 7;
  server_.reply("GET", "/chunked", {.stream = Stream{.size = kSize, .piece = 100'000, .chunked = true}});
  HttpStream stream = open(server_.url("/chunked"), {.stream_buffer_bytes = 64 * 1024});
  std::string buffer = "left over from before";
  std::uint64_t offset = 0;
  int pieces = 0;
  for (;;) {
    auto got = stream.read_chunk_into(buffer, {});
    ASSERT_TRUE(got) << describe(got.error());
    if (!*got) break;
    ASSERT_FALSE(buffer.empty());
    ASSERT_TRUE(matches_stream(buffer, offset)) << "piece at " << offset << " out of order or overwritten";
    offset += buffer.size();
    ++pieces;
    if (pieces % 8 == 0) std::this_thread::sleep_for(1ms);  // let pieces queue up behind the reader
  }
  EXPECT_EQ(offset, kSize);
  EXPECT_GT(pieces, 2);
  for (int i = 0; i < 2; ++i) {
    auto after = stream.read_chunk_into(buffer, {});
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST_F(HttpStreamTest, ReadAllTakesWhatIsLeftAndHeadHasNoBody) {
  server_.reply("GET", "/doc", {.body = "the whole document", .headers = {{"X-Kind", "doc"}}});
  server_.redirect_chain("/old", 2, "/doc");

  HttpStream stream = open(server_.url("/old"), {.redirects = {.follow = true}});
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.final_url(), server_.url("/doc"));
  EXPECT_EQ(stream.headers().get("x-kind").value_or(""), "doc");
  auto body = stream.read_all({});
  ASSERT_TRUE(body) << describe(body.error());
  EXPECT_EQ(*body, "the whole document");

  auto head = client_.open({.method = "HEAD", .url = server_.url("/doc")}, {}, {});
  ASSERT_TRUE(head) << describe(head.error());
  EXPECT_EQ(head->headers().get("Content-Length").value_or(""), "18");
  auto nothing = head->read_chunk({});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
}

TEST_F(HttpStreamTest, OpenReturnsAtTheHeadersAndDroppingTheStreamClosesTheConnection) {
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "after a chunk" : "before any read");
    RawServer raw({.bytes = kHeldReply, .hold = true});
    {
      // The peer never completes the body, so returning at all shows open waits for headers only.
      HttpStream stream = open(raw.url("/held"), {.deadline = kFarDeadline});
      EXPECT_EQ(stream.status(), 200);
      EXPECT_EQ(stream.headers().get("X-Id").value_or(""), "7");
      if (read_first) {
        auto chunk = stream.read_chunk({});
        ASSERT_TRUE(chunk) << describe(chunk.error());
        EXPECT_EQ(chunk->value_or(""), "first");
      }
    }
    EXPECT_TRUE(raw.wait_for_hangups(1)) << "the peer never saw the connection close";
  }
}

TEST_F(HttpStreamTest, DroppingAStreamMidBodyStopsTheServerSending) {
  server_.reply("GET", "/endless", {.stream = Stream::endless(64, 5ms)});
  {
    HttpStream stream = open(server_.url("/endless"));
    auto chunk = stream.read_chunk({});
    ASSERT_TRUE(chunk) << describe(chunk.error());
    ASSERT_TRUE(*chunk);
    EXPECT_TRUE(matches_stream(**chunk, 0));
  }
  EXPECT_TRUE(server_.wait_for_hangups(1)) << "the server kept sending to a dropped stream";
}

TEST_F(HttpStreamTest, CancelWhileWaitingForTheNextChunkClosesTheConnectionForGood) {
  RawServer raw({.bytes = kHeldReply, .hold = true});
  HttpStream stream = open(raw.url("/held"), {.deadline = kFarDeadline});
  auto first = stream.read_chunk({});
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(first->value_or(""), "first");

  auto started = std::chrono::steady_clock::now();
  auto cancelled = stream.read_chunk(true_after(3));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWellBefore);
  EXPECT_TRUE(raw.wait_for_hangups(1)) << "the peer never saw the connection close";

  // No cancel check this time: a read after the failure must not wait on the dead connection.
  auto again = stream.read_chunk({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
}

TEST_F(HttpStreamTest, LimitsKeepApplyingWhilePulling) {
  server_.reply("GET", "/big", {.stream = Stream{.size = 10 * kMiB, .piece = 1024, .chunked = true}});
  server_.reply("GET", "/small", {.stream = Stream{.size = 4096}});
  server_.reply("GET", "/stall", {.stream = Stream{.size = 1000, .stall_after = 100}});
  server_.reply("GET", "/trickle", {.stream = Stream::endless(10, 20ms)});
  server_.reply("GET", "/late", {.body = "late", .delay = 20s});
  struct Case {
    std::string label;
    std::string path;
    HttpOptions options;
    std::optional<std::uint64_t> read_all_cap;  // set: read with read_all and this cap
    HttpErrorKind kind;
    bool fails_at_open = false;
  };
  const std::vector<Case> cases = {
      {"cap", "/big", {.max_body_bytes = 64 * 1024}, std::nullopt, HttpErrorKind::TooLarge},
      {"declared length over the cap", "/small", {.max_body_bytes = 4095}, std::nullopt, HttpErrorKind::TooLarge,
       true},
      {"read_all cap", "/small", {}, 4095, HttpErrorKind::TooLarge},
      {"stall mid-body", "/stall", {.stall_timeout = 200ms}, std::nullopt, HttpErrorKind::Stalled},
      {"deadline mid-body", "/trickle", {.deadline = 300ms, .stall_timeout = 10s}, std::nullopt,
       HttpErrorKind::DeadlineExceeded},
      {"headers timeout", "/late", {.headers_timeout = 200ms}, std::nullopt, HttpErrorKind::HeadersTimeout, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto started = std::chrono::steady_clock::now();
    auto opened = client_.open({.url = server_.url(c.path)}, c.options, {});
    if (c.fails_at_open) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message;
      continue;
    }
    ASSERT_TRUE(opened) << describe(opened.error());
    std::uint64_t received = 0;
    std::optional<HttpError> error;
    if (c.read_all_cap) {
      auto all = opened->read_all({}, *c.read_all_cap);
      if (!all) error = all.error();
    } else {
      for (;;) {
        auto chunk = opened->read_chunk({});
        if (!chunk) {
          error = chunk.error();
          break;
        }
        if (!*chunk) break;
        received += (*chunk)->size();
      }
    }
    ASSERT_TRUE(error) << "the body was read to its end";
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_LE(received, c.options.max_body_bytes.value_or(received));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kWellBefore);
    auto again = opened->read_chunk({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, c.kind) << "a failed stream keeps its error";
  }
}

TEST_F(HttpStreamTest, AStopIsSeenBeforeDataThatIsAlreadyThere) {
  // The whole body sits in the socket before the read starts, so a read that only looks at the stop
  // condition when it has to wait would hand it all out.
  server_.reply("GET", "/small", {.stream = Stream{.size = 48 * 1024, .piece = 48 * 1024}});
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "read_all" : "read_chunk");
    HttpStream stream = open(server_.url("/small"));
    std::this_thread::sleep_for(200ms);
    const CancelCheck stop = [] { return true; };
    std::optional<HttpError> error;
    if (whole) {
      auto body = stream.read_all(stop);
      if (!body) error = body.error();
    } else {
      auto chunk = stream.read_chunk(stop);
      if (!chunk) error = chunk.error();
    }
    ASSERT_TRUE(error) << "data was handed out after the stop";
    EXPECT_EQ(error->kind, HttpErrorKind::Cancelled) << error->message;
  }
}

TEST_F(HttpStreamTest, AReaderThatNeverWaitsStillStopsAtACancelOrTheDeadline) {
  // The peer runs far ahead of a reader that rests between pieces, so data is always queued or ready
  // in the socket when a read starts: nothing here makes a read wait on the network.
  server_.reply("GET", "/flood", {.stream = Stream::endless(64 * 1024, 0ms)});
  struct Case {
    std::string label;
    HttpOptions options;
    bool cancel;
    HttpErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"cancel", {.stream_buffer_bytes = 256 * 1024}, true, HttpErrorKind::Cancelled},
      {"deadline", {.deadline = 300ms, .stream_buffer_bytes = 256 * 1024}, false, HttpErrorKind::DeadlineExceeded},
  };
  int hangups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStream stream = open(server_.url("/flood"), c.options);
    const auto started = std::chrono::steady_clock::now();
    CancelCheck cancel;
    if (c.cancel) cancel = [started] { return std::chrono::steady_clock::now() - started >= 300ms; };
    std::optional<HttpError> error;
    std::uint64_t offset = 0;
    while (std::chrono::steady_clock::now() - started < 10s) {
      auto chunk = stream.read_chunk(cancel);
      if (!chunk) {
        error = chunk.error();
        break;
      }
      ASSERT_TRUE(*chunk) << "an endless stream ended";
      ASSERT_TRUE(matches_stream(**chunk, offset));
      offset += (*chunk)->size();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(error) << "the reader was handed data for 10 s after the stop";
    EXPECT_EQ(error->kind, c.kind) << error->message;
    EXPECT_TRUE(server_.wait_for_hangups(++hangups)) << "the connection stayed open";
  }
}

TEST_F(HttpStreamTest, AReaderThatPausesDoesNotStallTheTransfer) {
  // The stall timer watches the network while a read waits, not the reader's own pauses.
  constexpr std::uint64_t kSize = 2 * kMiB;
  server_.reply("GET", "/file", {.stream = Stream{.size = kSize, .piece = 64 * 1024}});
  HttpStream stream = open(server_.url("/file"), {.stall_timeout = 150ms, .stream_buffer_bytes = 64 * 1024});
  auto first = stream.read_chunk({});
  ASSERT_TRUE(first) << describe(first.error());
  ASSERT_TRUE(*first);
  std::this_thread::sleep_for(500ms);  // the reader is busy elsewhere, well past the stall time
  auto rest = stream.read_all({});
  ASSERT_TRUE(rest) << describe(rest.error());
  EXPECT_EQ((*first)->size() + rest->size(), kSize);
  EXPECT_TRUE(matches_stream(*rest, (*first)->size()));
}

TEST_F(HttpStreamTest, BackPressureHoldsNoMoreThanTheBound) {
  constexpr std::uint64_t kSize = 16 * kMiB;
  server_.reply("GET", "/big", {.stream = Stream{.size = kSize, .piece = 256 * 1024}});
  struct Case {
    std::string label;
    std::size_t bound;
    bool must_pause;  // whether the socket surely holds more than the bound at some read
  };
  for (const Case& c : {Case{"default", HttpOptions{}.stream_buffer_bytes, false}, Case{"256 KiB", 256 * 1024, true},
                        Case{"one byte", 1, true}}) {
    SCOPED_TRACE(c.label);
    HttpStream stream = open(server_.url("/big"), {.stream_buffer_bytes = c.bound});
    std::uint64_t offset = 0;
    // A slow reader: the server runs ahead and fills the socket buffers meanwhile. Once the transfer
    // has had to wait for it (or a few MiB in), the rest is read at full speed.
    while (offset < 4 * kMiB || (c.must_pause && stream.pauses() == 0)) {
      std::this_thread::sleep_for(2ms);
      auto chunk = stream.read_chunk({});
      ASSERT_TRUE(chunk) << describe(chunk.error());
      if (!*chunk) break;
      ASSERT_TRUE(matches_stream(**chunk, offset)) << "chunk at " << offset << " out of order";
      offset += (*chunk)->size();
    }
    if (c.must_pause) {
      EXPECT_GT(stream.pauses(), 0) << "the transfer never had to wait for the reader";
    }
    auto rest = stream.read_all({});
    ASSERT_TRUE(rest) << describe(rest.error());
    EXPECT_TRUE(matches_stream(*rest, offset));
    EXPECT_EQ(offset + rest->size(), kSize);
    // An empty buffer always takes one network read (at most 128 KiB), so a bound below that is
    // exceeded by that one read and no more.
    EXPECT_LE(stream.peak_buffered_bytes(), std::max<std::size_t>(c.bound, 128 * 1024));
    EXPECT_GT(stream.peak_buffered_bytes(), 0u);
  }
}

TEST_F(HttpStreamTest, AStreamCanBeReadOnAnotherThread) {
  server_.reply("GET", "/doc", {.stream = Stream{.size = 300'000, .piece = 10'000}});
  HttpStream stream = open(server_.url("/doc"));
  std::expected<std::string, HttpError> body;
  std::thread reader([&, moved = std::move(stream)]() mutable { body = moved.read_all({}); });
  reader.join();
  ASSERT_TRUE(body) << describe(body.error());
  EXPECT_EQ(body->size(), 300'000u);
  EXPECT_TRUE(matches_stream(*body, 0));
}

}  // namespace
}  // namespace calvisk
