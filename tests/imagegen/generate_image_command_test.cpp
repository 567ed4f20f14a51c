/*
 * Runs the image generation command end to end against an ImageGenFixture whose scripted gateway
 * answers the generations path, then checks the saved files, the timing-log trace and the progress
 * events. Each test signs in first, except the signed-out one, and scripts a reply. It then either
 * runs the command to completion with generate, or starts it with start and collects the result
 * through answer_of. A ReplyHold keeps a post pending, so a test can end the session, pass a
 * deadline or fill the permit queue while a request is in flight. After the failures checked here,
 * the fixture queue's available() reads 2 again.
 */
#include "imagegen/generate_image_command.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "imagegen_fixture.hpp"
#include "support/reply_hold.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;

// Path under which the gateway is scripted and inspected; every test that reaches the provider
// posts here.
constexpr std::string_view kGenerations = "/v1/images/generations";

// Fixture shared by the signed-in tests; fx_ holds the gateway, queue, folders and services each
// command runs with.
class GenerateImage : public ::testing::Test {
 protected:
  // Signing in before every test means only GenerateImageSignedOut sees a command without a
  // session.
  void SetUp() override { fx_.sign_in(); }

  // Pre-increments seed_ so consecutive replies carry different 700-size PNGs as b64_json; the
  // two-run test then counts two saved files.
  test::Reply good_reply() { return json_reply(200, test::b64_json_reply({test::png_image(700, ++seed_)})); }
  // Provider auto and model qwen-image, with a body that already holds model and prompt, so
  // parameter reading succeeds and the timing mode is qwen-image.
  json request() { return fx_.request("auto", "qwen-image", {{"model", "qwen-image"}, {"prompt", "p"}}); }

  // Waits (generously bounded) until `done` holds; false when it never did.
  template <class Done>
  static bool eventually(Done done, std::chrono::seconds limit = 20s) {
    // Polls every 5 ms against a steady-clock deadline, so a change to the wall clock cannot
    // stretch or cut the wait.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The command's answer once it is there; a command that never answers fails the test instead of hanging it.
  static std::expected<json, std::string> answer_of(TaskHandle<json>& handle) {
    if (!eventually([&] { return handle.ready(); })) {
      ADD_FAILURE() << "the command did not answer";
      // Cancelling the task's context lets the join below return instead of leaving the test
      // blocked.
      handle.context()->cancel();
    }
    return handle.join();
  }

  std::vector<std::string> project_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // The error_code overload makes a missing project folder yield an empty list instead of
    // throwing.
    for (const auto& entry : fs::recursive_directory_iterator(fx_.project(), ignored)) {
      if (entry.is_regular_file() && entry.path().extension() == ".png") names.push_back(entry.path().filename());
    }
    return names;
  }

  test::ImageGenFixture fx_;
  std::uint32_t seed_ = 0;
};

// One scripted b64_json reply must yield exactly one saved, non-pending file directly in the
// project folder, plus the full sixteen-entry sequence of stage lines and markers.
TEST_F(GenerateImage, AnswersWithTheSavedImagesAndTimesEveryStep) {
  fx_.gateway.script(std::string(kGenerations), good_reply());
  auto answer = fx_.generate(request());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ((*answer)["generatedImages"].size(), 1u);
  const json& row = (*answer)["generatedImages"][0];
  EXPECT_TRUE(fs::exists(row["filePath"].get<std::string>()));
  EXPECT_EQ(fs::path(row["filePath"].get<std::string>()).parent_path(), fx_.project());
  EXPECT_EQ(row["pendingSave"], false);

  EXPECT_EQ(fx_.timing_trace(),
            (std::vector<std::string>{"total:started", "command_enter", "credentials_ready", "parameters_ready",
                                      "request_dispatch", "model_response:started", "model_response:completed",
                                      "response_receive:started", "response_receive:completed", "response_ready",
                                      "base64_decode:started", "base64_decode:completed", "file_save:started",
                                      "file_save:completed", "command_complete", "total:completed"}));
  // Lines index like the trace above: lines[6] is model_response:completed and lines[8] is
  // response_receive:completed.
  const auto lines = fx_.timing_lines();
  const std::string id = lines[0]["generationId"];
  for (const auto& line : lines) {
    EXPECT_EQ(line["generationId"], id);
    EXPECT_EQ(line["mode"], "qwen-image");
  }
  EXPECT_EQ(lines[6]["details"], (json{{"status", 200}}));
  // A 700-byte image grows to about 934 base64 characters, so the received body must exceed 900
  // bytes.
  EXPECT_GT(lines[8]["bytes"].get<std::uint64_t>(), 900u);  // the received reply
  // The id must have exactly three dash-separated parts, with this process's pid as the middle
  // one.
  EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 2) << id;
  EXPECT_TRUE(id.find("-" + std::to_string(::getpid()) + "-") != std::string::npos) << id;

  // Only these four stages send progress events; total, the markers and the outcomes send none.
  EXPECT_EQ(fx_.progress_stages(), (std::vector<std::string>{"model_response", "response_receive", "base64_decode",
                                                             "file_save"}));
  // Every event carries the request's progress id, which the fixture's request sets to p-1.
  for (const auto& [name, payload] : fx_.events()) EXPECT_EQ(payload["progressId"], "p-1");
}

// One run lacks a local data folder and the other an emit_to_all handle; both still save their
// image, yet neither writes a timing folder nor sends an event.
TEST_F(GenerateImage, WithoutALocalDataFolderOrAnApplicationHandleNothingIsTimed) {
  fx_.folders.local_data_missing = true;
  fx_.gateway.script(std::string(kGenerations), good_reply());
  ASSERT_TRUE(fx_.generate(request()).has_value());
  // Restoring the folder before the second run leaves the missing handle as the only reason
  // nothing is recorded there.
  fx_.folders.local_data_missing = false;
  fx_.services.emit_to_all = nullptr;
  fx_.gateway.script(std::string(kGenerations), good_reply());
  ASSERT_TRUE(fx_.generate(request()).has_value());
  EXPECT_FALSE(fs::exists(fx_.timing_folder()));
  EXPECT_TRUE(fx_.events().empty());
  EXPECT_EQ(project_files().size(), 2u);
}

// Progress ids are cut by characters: of 200 three-byte characters the first 128 remain, which is
// 384 bytes, so no character is split.
TEST_F(GenerateImage, ALongProgressIdIsCutAndAnEmptyOneSendsNothing) {
  std::string long_id;
  for (int i = 0; i < 200; ++i) long_id += "进";
  json with_long = request();
  with_long["progress_id"] = long_id;
  fx_.gateway.script(std::string(kGenerations), good_reply());
  ASSERT_TRUE(fx_.generate(with_long).has_value());
  const auto events = fx_.events();
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "image-generation-progress");
    EXPECT_EQ(payload["progressId"], long_id.substr(0, 128 * 3));
  }
  // Without progress_id the command still succeeds but sends nothing, so the event count stays at
  // the first run's.
  json without = request();
  without.erase("progress_id");
  fx_.gateway.script(std::string(kGenerations), good_reply());
  ASSERT_TRUE(fx_.generate(without).has_value());
  EXPECT_EQ(fx_.events().size(), events.size());
}

// A request without body fails after credentials_ready and before parameters_ready, so nothing
// reaches the gateway.
TEST_F(GenerateImage, FailuresBeforeAnyRequest) {
  const std::string token = fx_.access_token();
  json no_body = request();
  no_body.erase("body");
  auto failed = fx_.generate(no_body);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "生成参数不能为空");
  EXPECT_EQ(fx_.timing_trace(), (std::vector<std::string>{"total:started", "command_enter", "credentials_ready",
                                                          "total:failed"}));
  // The page's own credentials and address are never used.
  json foreign = request();
  foreign["newapi_base_url"] = "http://127.0.0.1:1/elsewhere";
  foreign["access_token"] = "managed-session";
  foreign["user_id"] = "9";
  fx_.gateway.script(std::string(kGenerations), good_reply());
  ASSERT_TRUE(fx_.generate(foreign).has_value());
  // The post carries the fixture's signed-in token and reaches the scripted gateway with no
  // refusal, so the page's address and token played no part.
  EXPECT_EQ(fx_.gateway.requests(kGenerations).back().header("authorization"), "Bearer " + token);
  EXPECT_EQ(fx_.gateway.refusals(), 0);
}

// Without a session the command fails before command_enter, so the trace holds only the total's
// start and failure.
TEST(GenerateImageSignedOut, NoSessionIsAFailedTotal) {
  test::ImageGenFixture fx;
  auto answer = fx.generate(fx.request("auto", "m"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "登录会话已失效，请重新登录");
  EXPECT_EQ(fx.timing_trace(), (std::vector<std::string>{"total:started", "total:failed"}));
}

// Two held posts take both permits, so the third command queues, and its one-second deadline must
// not run down while it waits.
TEST_F(GenerateImage, AThirdCommandWaitsAndItsDeadlineStartsAfterItsPermit) {
  test::ReplyHold hold(good_reply());
  // The first two posts go to the hold; the third gets the plain reply scripted next.
  fx_.gateway.script_answer(std::string(kGenerations), hold.handler(), 2);
  fx_.gateway.script(std::string(kGenerations), good_reply());
  ImageGenServices patient = fx_.services;
  patient.limits.command_deadline = 60s;
  ImageGenServices hasty = fx_.services;
  hasty.limits.command_deadline = 1s;

  auto first = fx_.start(request(), patient);
  auto second = fx_.start(request(), patient);
  // Both held posts have arrived, so both permits are in use before the third command starts.
  ASSERT_TRUE(hold.wait_for_arrivals(2));
  auto third = fx_.start(request(), hasty);
  // waiting() at 1 shows the third command is blocked on the semaphore rather than posting.
  ASSERT_TRUE(eventually([&] { return fx_.queue.waiting() == 1; }));
  // The third waits longer than its own deadline; that time is not counted against it.
  std::this_thread::sleep_for(1500ms);
  // After 1.5 s, past the hasty one-second deadline, the third is still queued and has sent
  // nothing.
  EXPECT_EQ(fx_.queue.waiting(), 1u);
  EXPECT_EQ(hold.arrivals(), 2);
  // Releasing the hold frees both permits; all three commands then answer, with exactly three
  // posts made.
  hold.release();
  for (auto* handle : {&first, &second, &third}) {
    auto answer = answer_of(*handle);
    EXPECT_TRUE(answer.has_value()) << answer.error();
  }
  EXPECT_EQ(fx_.gateway.requests(kGenerations).size(), 3u);
}

// The held post never answers, so the one-second deadline ends the command with the unknown-result
// text, without a second post, and logs the open model_response stage as interrupted.
TEST_F(GenerateImage, ADispatchPastItsDeadlineIsUnknownAndItsOpenStagesInterrupted) {
  fx_.services.limits.command_deadline = 1s;
  test::ReplyHold hold(good_reply());
  fx_.gateway.script_answer(std::string(kGenerations), hold.handler());
  auto handle = fx_.start(request());
  auto answer = answer_of(handle);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "GENERATION_UNKNOWN:生成任务达到1秒总时限，结果状态未知；为避免重复计费不会自动重新生成。");
  // command_deadline_text gives the limit in whole seconds: 600'000 ms appears as 600.
  EXPECT_EQ(command_deadline_text(600'000ms),
            "GENERATION_UNKNOWN:生成任务达到600秒总时限，结果状态未知；为避免重复计费不会自动重新生成。");
  EXPECT_EQ(hold.arrivals(), 1);  // never repeated
  const auto trace = fx_.timing_trace();
  EXPECT_EQ(std::vector<std::string>(trace.end() - 4, trace.end()),
            (std::vector<std::string>{"request_dispatch", "model_response:started", "model_response:interrupted",
                                      "total:failed"}));
  // The permit goes back even though the command failed.
  EXPECT_EQ(fx_.queue.available(), 2u);
}

// A semaphore with no permits keeps the command queued; ending the session must end that wait and
// remove it from the waiters.
TEST_F(GenerateImage, SessionEndedWhileWaitingForAPermit) {
  CountingSemaphore full(0);
  fx_.services.queue = &full;
  auto handle = fx_.start(request());
  ASSERT_TRUE(eventually([&] { return full.waiting() == 1; }));
  // Ending the session here is what the waiting command must notice.
  reset_session_store(fx_.store);
  auto answer = answer_of(handle);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "SESSION_CANCELLED");
  EXPECT_EQ(full.waiting(), 0u);
  // The command is cancelled after command_enter and before credentials_ready.
  EXPECT_EQ(fx_.timing_trace(), (std::vector<std::string>{"total:started", "command_enter", "total:failed"}));
}

// Ending the session while the post is held cancels the command and leaves model_response
// interrupted.
TEST_F(GenerateImage, SessionEndedWhileThePostWaits) {
  test::ReplyHold hold(good_reply());
  fx_.gateway.script_answer(std::string(kGenerations), hold.handler());
  auto handle = fx_.start(request());
  ASSERT_TRUE(hold.wait_for_arrivals(1));
  reset_session_store(fx_.store);
  auto answer = answer_of(handle);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "SESSION_CANCELLED");
  const auto trace = fx_.timing_trace();
  EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()),
            (std::vector<std::string>{"model_response:interrupted", "total:failed"}));
  EXPECT_EQ(fx_.queue.available(), 2u);  // the permit went back
}

// The reply only points at a URL on the fixture host; ending the session during that download
// interrupts image_download, with no retry and no saved file.
TEST_F(GenerateImage, SessionEndedWhileDownloading) {
  fx_.gateway.script(std::string(kGenerations), json_reply(200, test::url_reply({fx_.host.url("/slow")})));
  auto handle = fx_.start(request());
  ASSERT_TRUE(eventually([&] { return !fx_.host.requests("/slow").empty(); }));
  reset_session_store(fx_.store);
  auto answer = answer_of(handle);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "SESSION_CANCELLED");
  EXPECT_EQ(fx_.host.requests("/slow").size(), 1u);  // no further attempt
  const auto trace = fx_.timing_trace();
  EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()),
            (std::vector<std::string>{"image_download:interrupted", "total:failed"}));
  EXPECT_TRUE(project_files().empty());
}

TEST_F(GenerateImage, TheFinalSessionCheckTurnsASavedResultIntoCancelled) {
  // The relay ends the session in the very reply that carries the image: nothing waits after it, so only
  // the check after the body can notice.
  json reply = test::b64_json_reply({test::png_image(700, 5)});
  // This code inside an otherwise successful reply is what ends the session.
  reply["code"] = "SESSION_REVOKED";
  fx_.gateway.script(std::string(kGenerations), json_reply(200, reply));
  auto answer = fx_.generate(request());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "SESSION_CANCELLED");
  EXPECT_EQ(project_files().size(), 1u);  // the image stays saved
  const auto trace = fx_.timing_trace();
  // The save and command_complete are both logged before the total fails.
  EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
            (std::vector<std::string>{"file_save:completed", "command_complete", "total:failed"}));
}

}  // namespace
}  // namespace calvisk
