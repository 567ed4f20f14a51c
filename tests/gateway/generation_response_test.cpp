/*
 * Tests for receive_generation_response, which takes a credentialed reply at its headers and reads
 * its body into a temporary file. It parses the body as JSON and returns the status, the body and
 * a filtered set of headers, all within a size cap, an idle limit and a 600 s total limit.
 * plan_receive_wait and ResponseTempFile are also tested on their own. Through the receive stage
 * factory, the fixture installs a recording stage that logs the bytes received and the completion
 * status. That stage can fire a callback at a given byte count, so another thread can log out,
 * cancel, or start moving the manual clock part way through a body.
 */
#include "gateway/generation_response.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway_fixture.hpp"
#include "platform/fake/fake_folders.hpp"
#include "session/credential_gate.hpp"
#include "session/logout.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;
using test::Stream;

constexpr std::string_view kRoute = "/v1/images/generations";

// Records the receive stage and lets a test act when a byte count is reached.
struct StageLog {
  std::mutex mutex;
  std::uint64_t bytes = 0;
  // Set only when a reception completes, so it stays nullopt on every failure path.
  std::optional<int> completed;
  int stages = 0;
  // trigger_at and on_trigger form a one-shot hook: the callback fires the first time the total
  // reaches trigger_at.
  std::uint64_t trigger_at = 0;
  std::function<void()> on_trigger;
};

class RecordingStage final : public ReceiveStage {
 public:
  explicit RecordingStage(std::shared_ptr<StageLog> log) : log_(std::move(log)) {}
  void bytes_received(std::uint64_t total) override {
    std::function<void()> trigger;
    {
      std::lock_guard lock(log_->mutex);
      log_->bytes = total;
      // The callback is taken out under the lock and run after unlocking, so it fires at most once
      // and never runs with the mutex held.
      if (log_->on_trigger && total >= log_->trigger_at) trigger = std::exchange(log_->on_trigger, nullptr);
    }
    if (trigger) trigger();
  }
  void completed(int status) override {
    std::lock_guard lock(log_->mutex);
    log_->completed = status;
  }

 private:
  std::shared_ptr<StageLog> log_;
};

class GenerationResponse : public ::testing::Test {
 protected:
  explicit GenerationResponse(const Clock& clock = system_clocks()) : fx_(clock) {}

  void SetUp() override {
    fx_.sign_in();
    // The factory captures the log by shared pointer, so every stage it makes writes into this
    // test's log.
    set_receive_stage_factory([log = log_] {
      std::lock_guard lock(log->mutex);
      ++log->stages;
      return std::make_unique<RecordingStage>(log);
    });
  }
  // Clearing the factory keeps later tests from recording into this fixture's log.
  void TearDown() override { set_receive_stage_factory(nullptr); }

  // A credentialed POST to the gateway route, answered up to its headers.
  std::expected<SessionResponse, GuardedRequestError> send(std::string_view route = kRoute) {
    // The body {"n":1} is arbitrary; the request must be authorized, because the next line
    // dereferences it.
    auto request = authorize_session_request(fx_.store, HttpClient{},
                                             HttpRequest{"POST", fx_.gateway.url(route), {}, JsonBody{{{"n", 1}}}});
    EXPECT_TRUE(request.has_value());
    return send_with_session_guard(std::move(*request));
  }

  // Scripts the reply, sends, then receives. A send failure becomes an error string, and started
  // lets a test place the start in the past.
  std::expected<ReceivedResponse, std::string> receive(const Reply& reply, MonoTime started) {
    fx_.gateway.script(std::string(kRoute), reply);
    auto response = send();
    if (!response) return std::unexpected("send failed: " + response.error().debug());
    return receive_generation_response(fx_.context(), std::move(*response), started, kRoute);
  }
  std::expected<ReceivedResponse, std::string> receive(const Reply& reply) {
    // By default the reception starts now, on the fixture's clock.
    return receive(reply, fx_.context().clock.monotonic_now());
  }

  test::GatewayFixture fx_;
  std::shared_ptr<StageLog> log_ = std::make_shared<StageLog>();
};

TEST_F(GenerationResponse, ReceivesTheBodyAndRemovesTheFile) {
  const std::string body = R"({"data":[{"b64_json":"AAAA"}],"success":true})";
  auto received = receive(Reply{.body = body,
                                .content_type = "application/json",
                                .headers = {{"X-Request-Id", "req-7"}, {"Set-Cookie", "sid=secret"}}});
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->status, 200);
  EXPECT_EQ(received->body, json::parse(body));
  // Only content-length, content-type and x-request-id are kept; Set-Cookie is left out.
  EXPECT_EQ(json_compact(received->headers),
            R"({"content-length":")" + std::to_string(body.size()) +
                R"(","content-type":"application/json","x-request-id":"req-7"})");
  EXPECT_EQ(log_->completed, 200);
  EXPECT_EQ(log_->bytes, body.size());
  EXPECT_TRUE(fx_.leftover_files().empty());
}

// A reply of a few MiB, one long base64 string among escapes and non-ASCII text, read whole; and replies
// that are not JSON only because of their first or stray bytes.
TEST_F(GenerationResponse, LongRepliesAndBytesThatAreNotJson) {
  std::string base64;
  // Three runs of 1.5 million letters, each followed by an escaped slash and a plus, make a string
  // of about 4.5 MB.
  for (int i = 0; i < 3; ++i) base64 += std::string(1'500'000, 'Q') + "\\/+";
  const std::string body = R"({"data":[{"b64_json":")" + base64 + R"(","revised_prompt":"\u65e5\u5f0f 客厅"}],"created":1})";
  auto received = receive(Reply{.body = body, .content_type = "application/json"});
  ASSERT_TRUE(received.has_value()) << received.error().substr(0, 300);
  EXPECT_EQ(received->body, json::parse(body));
  EXPECT_EQ(received->body["data"][0]["revised_prompt"], "日式 客厅");
  EXPECT_TRUE(fx_.leftover_files().empty());

  struct Case {
    std::string body;
    std::string parse_error;
  };
  // A leading byte-order mark and an embedded NUL make an otherwise valid body unparseable; the
  // parse error ends the text.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"data\":[]}", "JSON text must not begin with a UTF-8 byte-order mark"},
      {std::string("{\"data\":[]}") + '\0' + "{\"x\":1}", "JSON text must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto refused = receive(Reply{.body = c.body, .content_type = "application/json"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("RESULT_RECEIVE_FAILED:NewAPI 响应不是可解析 JSON：endpoint=/v1/images/generations "
                                            "status=200 OK "))
        << refused.error();
    EXPECT_TRUE(refused.error().ends_with(" parse_error=" + c.parse_error)) << refused.error();
    EXPECT_TRUE(fx_.leftover_files().empty());
  }
}

TEST_F(GenerationResponse, SizeLimitBoundary) {
  struct Case {
    std::uint64_t size;
    std::string expected_start;
  };
  // Unused here: the expected starts below spell out the headers in full.
  const std::string headers = R"({"content-length":")";
  const Case cases[] = {
      // Taken in whole: what fails is reading the generated letters as JSON.
      {kReceiveSizeLimit,
       "RESULT_RECEIVE_FAILED:NewAPI 响应不是可解析 JSON：endpoint=/v1/images/generations status=200 OK "
       R"(headers={"content-length":"268435456","content-type":"application/octet-stream"} body_preview=abcdef)"},
      {kReceiveSizeLimit + 1,
       "RESULT_RECEIVE_FAILED:图片响应超过256MB安全上限；endpoint=/v1/images/generations status=200 OK "
       R"(headers={"content-length":"268435457","content-type":"application/octet-stream"})"},
  };
  for (const auto& c : cases) {
    auto received = receive(Reply{.content_type = "application/octet-stream",
                                  .stream = Stream{.size = c.size, .piece = 1u << 20}});
    ASSERT_FALSE(received.has_value());
    EXPECT_TRUE(received.error().starts_with(c.expected_start)) << received.error().substr(0, 300);
    if (c.size > kReceiveSizeLimit) {
      EXPECT_EQ(received.error(), c.expected_start);
    }
    // The stage saw at least the cap, or one byte past it in the over-cap case, before reading
    // stopped.
    EXPECT_GE(log_->bytes, c.size > kReceiveSizeLimit ? kReceiveSizeLimit + 1 : kReceiveSizeLimit);
    EXPECT_EQ(log_->completed, std::nullopt);
    EXPECT_TRUE(fx_.leftover_files().empty()) << c.size;
  }
}

TEST_F(GenerationResponse, SessionEndingBodyEndsTheSessionAndIsStillReturned) {
  // A body with this code ends the session, yet the receiver still returns it as a value.
  const json body = {{"code", "ACCOUNT_DISABLED"}, {"message", "账号已停用"}, {"success", false}};
  auto received = receive(test::json_reply(200, body));
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->body, body);
  EXPECT_FALSE(current_session_snapshot(fx_.store).has_value());
  auto events = fx_.event_payloads();
  ASSERT_FALSE(events.empty());
  // The last event published marks the session as expired.
  EXPECT_EQ(events.back().value("status", ""), "expired");
}

// The session ends, or the command is cancelled, while the receiver waits for more of a stalled body.
TEST_F(GenerationResponse, EndedMidBodyLeavesNoFile) {
  struct Case {
    const char* name;
    bool logout;
  };
  for (const Case c : {Case{"logout", true}, Case{"cancel", false}}) {
    // The logout case leaves the store signed out, so the next case signs in again.
    if (!current_session_snapshot(fx_.store)) fx_.sign_in();
    // The task is installed on this thread so that cancelling it reaches the receiver waiting
    // here.
    auto ctx = TaskContext::create();
    CurrentTaskScope installed(ctx.get());
    std::promise<void> got_bytes;
    {
      std::lock_guard lock(log_->mutex);
      // Fires when the first 4096 bytes have arrived, exactly where the stream stalls.
      log_->trigger_at = 4096;
      log_->on_trigger = [&] { got_bytes.set_value(); };
    }
    std::thread ender([&] {
      got_bytes.get_future().wait();
      if (c.logout) {
        client_logout(fx_.store);
      } else {
        ctx->cancel();
      }
    });
    // A 1 MiB body that stops after 4096 bytes, so the receiver is left waiting when the other
    // thread acts.
    auto received = receive(Reply{.stream = Stream{.size = 1u << 20, .piece = 4096, .stall_after = 4096}});
    ender.join();
    ASSERT_FALSE(received.has_value()) << c.name;
    const std::string start = "RESULT_RECEIVE_FAILED:图片响应读取失败；endpoint=/v1/images/generations status=200 OK "
                              R"(receivedBytes=4096 headers={"content-length":"1048576","content-type":"text/plain"} error=)";
    EXPECT_TRUE(received.error().starts_with(start)) << c.name << ": " << received.error();
    // Only the logout's cause is checked exactly; the cancel case is checked by prefix alone.
    if (c.logout) {
      EXPECT_EQ(received.error(), start + "SESSION_CANCELLED");
    }
    EXPECT_EQ(log_->completed, std::nullopt);
    EXPECT_TRUE(fx_.leftover_files().empty()) << c.name;
  }
}

// The wait limit is the lesser of a 120 s idle limit and what remains of 600 s. total_on_timeout
// is set once the remainder is no more than 120 s, and at 600 s or later there is no plan. For
// example, at 590 s the limit is 10 s and set by the total.
TEST(ReceiveWaitPlan, LimitsAtTheirBoundaries) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::optional<std::chrono::nanoseconds> limit;
    bool total;
  };
  const Case cases[] = {
      {0s, 120s, false},
      {479s, 120s, false},
      {480s - 1ns, 120s, false},
      {480s, 120s, true},  // exactly 120 s left: the total limit decides
      {590s, 10s, true},
      {600s - 1ns, 1ns, true},
      {600s, std::nullopt, false},
      {900s, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto plan = plan_receive_wait(c.elapsed);
    ASSERT_EQ(plan.has_value(), c.limit.has_value()) << c.elapsed.count();
    if (!plan) continue;
    EXPECT_EQ(plan->limit, *c.limit) << c.elapsed.count();
    EXPECT_EQ(plan->total_on_timeout, c.total) << c.elapsed.count();
  }
}

TEST(ResponseTempFile, ExclusiveUniqueAndRemoved) {
  TempHome root;
  const std::filesystem::path dir = root.env().at("TMPDIR");
  // The same instant for both files, so uniqueness cannot come from the time.
  const WallTime now{std::chrono::milliseconds(1'700'000'000'123)};
  std::filesystem::path first_path;
  {
    auto first = ResponseTempFile::create(dir, now);
    auto second = ResponseTempFile::create(dir, now);
    ASSERT_TRUE(first && second);
    first_path = first->path();
    EXPECT_NE(first->path(), second->path());
    // The reception's own name part, then the client's mark: a killed reception's file is the next one's
    // to remove.
    const std::string stem = "brimova-image-response-" + std::to_string(::getpid()) + "-1700000000123.calvisk-tmp-";
    EXPECT_TRUE(first->path().filename().string().starts_with(stem)) << first->path();
    EXPECT_TRUE(second->path().filename().string().starts_with(stem)) << second->path();
    EXPECT_EQ(second->path().extension(), ".tmp");
    struct stat info {};
    ASSERT_EQ(::stat(first->path().c_str(), &info), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(first->write("abc"));
    ASSERT_TRUE(first->commit());
    // Commit leaves the written bytes on disk while the object still holds the file.
    EXPECT_EQ(std::filesystem::file_size(first->path()), 3u);
  }
  // Leaving the scope removed both files.
  EXPECT_FALSE(std::filesystem::exists(first_path));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // A missing folder yields the error text from the system.
  EXPECT_EQ(ResponseTempFile::create(dir / "missing", now).error(), "No such file or directory");
}

TEST_F(GenerationResponse, TemporaryFolderFailures) {
  auto response = send();
  ASSERT_TRUE(response.has_value());
  FakeFolders folders(fx_.root.root() / "fake");
  // The fake folders refuse to give a temporary folder, so the reception fails before any body is
  // read.
  folders.temporary_error = "临时目录不可用";
  GatewayContext context{fx_.store, folders};
  auto received = receive_generation_response(context, std::move(*response), std::chrono::steady_clock::now(), kRoute);
  EXPECT_EQ(received.error(), "LOCAL_SAVE_FAILED:创建图片响应临时文件失败: 临时目录不可用");
}

// Deadlines on a manual clock, moved by hand while the receiver waits on a stalled body.
class GenerationResponseOnManualClock : public GenerationResponse {
 protected:
  // The shared static clock is passed to the base fixture, as in the post tests.
  GenerationResponseOnManualClock() : GenerationResponse(clock_) {}

  // Moves the clock a second at a time, once `start` is set, until the reception returns.
  std::expected<ReceivedResponse, std::string> receive_while_time_passes(const Reply& reply, MonoTime started,
                                                                         std::atomic<bool>& start) {
    std::atomic<bool> done{false};
    // Adds 1 s of manual time every 2 ms of real time, but only after start is set.
    std::thread mover([&] {
      while (!done) {
        if (start) clock_.advance(1s);
        std::this_thread::sleep_for(2ms);
      }
    });
    auto received = receive(reply, started);
    done = true;
    mover.join();
    return received;
  }

  static inline ManualClock clock_;
};

TEST_F(GenerationResponseOnManualClock, IdleLimitWithTimeToSpare) {
  // start is set by the stage hook once the first 1000 bytes arrive, so time moves only after the
  // body has stalled.
  std::atomic<bool> start{false};
  {
    std::lock_guard lock(log_->mutex);
    log_->trigger_at = 1000;
    log_->on_trigger = [&] { start = true; };
  }
  auto received = receive_while_time_passes(
      Reply{.stream = Stream{.size = 5000, .piece = 1000, .stall_after = 1000}}, clock_.monotonic_now(), start);
  EXPECT_EQ(received.error(),
            "RESULT_RECEIVE_FAILED:图片响应连续120秒没有收到新数据；endpoint=/v1/images/generations status=200 OK "
            R"(receivedBytes=1000 headers={"content-length":"5000","content-type":"text/plain"})");
  EXPECT_TRUE(fx_.leftover_files().empty());
}

TEST_F(GenerationResponseOnManualClock, TotalLimitWhenHeadersCameLate) {
  // Time moves from the start, because with no bytes sent there is no hook to wait for.
  std::atomic<bool> start{true};
  // Starting 590 s back leaves 10 s, less than the idle limit, so the total limit ends the wait.
  auto received = receive_while_time_passes(Reply{.stream = Stream{.size = 5000, .stall_after = 0}},
                                            clock_.monotonic_now() - 590s, start);
  EXPECT_EQ(received.error(),
            "RESULT_RECEIVE_FAILED:生成任务超过600秒总时限；endpoint=/v1/images/generations status=200 OK "
            R"(receivedBytes=0 headers={"content-length":"5000","content-type":"text/plain"})");
  EXPECT_TRUE(fx_.leftover_files().empty());
}

TEST_F(GenerationResponseOnManualClock, TotalLimitAlreadyPassed) {
  // Starting 600 s back means no wait is planned, so the reception fails at once without the clock
  // moving. content-length is 11, the length of {"ok":true}.
  auto received = receive(test::json_reply(200, {{"ok", true}}), clock_.monotonic_now() - 600s);
  EXPECT_EQ(received.error(),
            "RESULT_RECEIVE_FAILED:生成任务超过600秒总时限；endpoint=/v1/images/generations status=200 OK "
            R"(receivedBytes=0 headers={"content-length":"11","content-type":"application/json"})");
}

}  // namespace
}  // namespace calvisk
