// The saved-task submission: the "creating" record is on disk before the creation leaves, a task id is
// submitted once, missing cached references stop it, and the record follows the creation's outcome
// ("queued" with the provider's id, "unknown" when the outcome is not known).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/file_steps.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "history/file_writer.hpp"
#include "session/session_store.hpp"
#include "video/local_task_actions.hpp"
#include "video/saved_task_submission.hpp"
#include "video_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::json_reply;
using test::Reply;

// A valid creation request. assets adds that many image assets with numbered URLs, and the
// reference checks compare their count with the task's sourceAssets.
NewdanceVideoGenerationCreateRequest creation(std::size_t assets = 0) {
  NewdanceVideoGenerationCreateRequest r;
  r.newapi_base_url = "x";
  r.access_token = "managed-session";
  r.user_id = "1024";
  r.model = "doubao-seedance-1-0-pro";
  r.prompt = "走进客厅";
  r.ratio = "16:9";
  r.resolution = "720p";
  r.duration = 5;
  r.seed = -1;
  for (std::size_t i = 0; i < assets; ++i) r.assets.push_back({"image", "https://oss.example/" + std::to_string(i)});
  return r;
}

class SavedTaskSubmission : public ::testing::Test {
 protected:
  // Signs in and lists tasks to learn the scopeId, which names the scope folder. It then routes
  // POST /v1/videos to a handler that snapshots local-1's record, runs during_creation, and
  // answers with reply or else a queued "nd-77".
  void SetUp() override {
    fx.sign_in();
    auto listed = video_local_tasks(fx.context(), {{"action", "list"}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    scope_id = (*listed)["scopeId"];
    scope = fx.gateway_fx.folders.local_data() / "video-tasks" / scope_id;
    // The gateway answers the creation after noting what the record said at that moment.
    fx.gateway().add_route("POST", "/v1/videos", [this](const test::RecordedRequest&) {
      // The record is read while the creation request is being handled, so record_at_creation
      // shows what was on disk before the creation left.
      std::ifstream in(scope / "records" / "local-1.json");
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      record_at_creation = text;
      if (during_creation) during_creation();
      if (reply) return *reply;
      return json_reply(200, {{"id", "nd-77"}, {"status", "queued"}});
    });
  }

  // A draft record for local-1; each key of extra replaces or adds a top-level key.
  json local_task(json extra = json::object()) const {
    json t{{"id", "local-1"},
           {"model", "doubao-seedance-1-0-pro"},
           {"prompt", "走进客厅"},
           {"createdAt", "2024-05-01T08:00:00.000Z"},
           {"outputDir", fx.project.string()},
           {"status", "draft"},
           {"sourceAssets", json::array()},
           {"assets", json::array()}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
  }

  // A null task leaves out "localTask". decoded defaults to a valid creation, and std::nullopt
  // stands for parameters that did not decode.
  std::expected<json, std::string> submit(const json& task, std::optional<NewdanceVideoGenerationCreateRequest> decoded =
                                                                  creation()) {
    json request{{"model", "doubao-seedance-1-0-pro"}};
    if (!task.is_null()) request["localTask"] = task;
    return submit_saved_seedance_task(fx.context(), request, decoded);
  }

  // Parses records/<id>.json; a missing or unparsable file gives null.
  json stored(const std::string& id = "local-1") const {
    std::ifstream in(scope / "records" / (id + ".json"));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return json_parse(text).value_or(nullptr);
  }

  // Counts creation requests that reached the gateway.
  std::size_t creations() { return fx.gateway().requests("/v1/videos").size(); }

  // Writes only the content file under references/, named by the SHA-256 hex of its bytes; no
  // description file is made.
  std::string cache_reference(const std::string& bytes) {
    const std::string id = sha256_hex(bytes);
    fs::create_directories(scope / "references");
    std::ofstream(scope / "references" / id) << bytes;
    return id;
  }

  test::VideoFixture fx;
  std::string scope_id;
  fs::path scope;
  std::string record_at_creation;
  std::function<void()> during_creation;
  std::optional<Reply> reply;
};

TEST_F(SavedTaskSubmission, TheRecordIsCreatingBeforeTheCreationAndQueuedAfterIt) {
  // The record at creation time is "creating" with an empty taskId. Afterwards it is "queued" with
  // "nd-77", and the extra smartPrompt key is kept. The answer adds duration, ratio and resolution
  // from the decoded creation and an empty persistenceWarning.
  auto answer = submit(local_task({{"smartPrompt", {{"k", 1}}}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const json at_creation = json_parse(record_at_creation).value_or(nullptr);
  EXPECT_EQ(at_creation["status"], "creating");
  EXPECT_EQ(at_creation["taskId"], "");

  const json expected_task = json_parse(R"({"assets":[],"createdAt":"2024-05-01T08:00:00.000Z","id":"local-1",)"
                                        R"("model":"doubao-seedance-1-0-pro","outputDir":")" +
                                        fx.project.string() +
                                        R"(","prompt":"走进客厅","smartPrompt":{"k":1},"sourceAssets":[],)"
                                        R"("status":"queued","taskId":"nd-77"})")
                                 .value();
  EXPECT_EQ(*answer, json({{"duration", 5}, {"id", "nd-77"}, {"model", "doubao-seedance-1-0-pro"},
                           {"persistenceWarning", ""}, {"ratio", "16:9"}, {"resolution", "720p"},
                           {"status", "queued"}, {"task", expected_task}}));
  EXPECT_EQ(stored(), expected_task);

  // Submitted once: a second call for the same local task never reaches the provider.
  EXPECT_EQ(test::failure(submit(local_task())), "本地任务已提交，勿重复创建");
  // The refused resubmission sent no second creation.
  EXPECT_EQ(creations(), 1u);
}

TEST_F(SavedTaskSubmission, AFailedCreationLeavesAnUnknownRecord) {
  // On a 500 reply, the error is the gateway's message plus the endpoint and model. The record
  // turns "unknown" with an empty taskId and a fixed error, the listing agrees, and the id stays
  // spent.
  reply = json_reply(500, {{"message", "upstream busy"}});
  auto answer = submit(local_task());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(test::failure(answer), "upstream busy（endpoint=" + fx.gateway().url("/v1/videos") +
                                "，model=doubao-seedance-1-0-pro）");
  EXPECT_EQ(stored()["status"], "unknown");
  EXPECT_EQ(stored()["taskId"], "");
  EXPECT_EQ(stored()["error"], "创建结果未确认，请核对上游任务，勿重复提交");
  auto listed = video_local_tasks(fx.context(), {{"action", "list"}});
  EXPECT_EQ((*listed)["tasks"][0]["status"], "unknown");
  // A retry takes a new local id; the old one is spent.
  EXPECT_EQ(test::failure(submit(local_task())), "本地任务已提交，勿重复创建");
}

TEST_F(SavedTaskSubmission, RefusalsBeforeAnythingIsWritten) {
  const std::string present = cache_reference("picture bytes");
  struct Case {
    std::string name;
    json task;
    std::optional<NewdanceVideoGenerationCreateRequest> decoded;
    std::string refusal;
  };
  // A duration of 0 lies outside the builder's 1–15 second range.
  auto bad_builder = creation();
  bad_builder.duration = 0;
  // Refusals come from three sources. The decoded creation is checked first. Then the record needs
  // an id and a model, and an id with a dot is refused. Last come the references: fewer sources
  // than assets, sources that are no list, a missing copy, and an id not in lower-case hex or not
  // a string.
  const std::vector<Case> cases{
      {"not a creation", local_task(), std::nullopt, "视频生成参数无效"},
      {"builder", local_task(), bad_builder, "newdance 视频时长必须在 1-15 秒之间"},
      {"no localTask", json(nullptr), creation(), "本地任务记录缺少ID或模型"},
      {"no model", local_task({{"model", ""}}), creation(), "本地任务记录缺少ID或模型"},
      {"id with a dot", local_task({{"id", "a.b"}}), creation(), "本地任务记录缺少ID或模型"},
      {"fewer sources than assets",
       local_task({{"sourceAssets", {{{"sourceId", present}}}},
                   {"assets", {{{"kind", "image"}}, {{"kind", "image"}}}}}),
       creation(2), "原任务缺少本地参考素材，请重新导入素材后提交"},
      {"sources not a list", local_task({{"sourceAssets", "none"}}), creation(1),
       "原任务缺少本地参考素材，请重新导入素材后提交"},
      {"a copy missing",
       local_task({{"sourceAssets", {{{"sourceId", present}}, {{"sourceId", sha256_hex("gone")}}}},
                   {"assets", {{{"kind", "image"}}, {{"kind", "image"}}}}}),
       creation(2), "参考素材本地副本缺失，请重新导入素材"},
      {"a source id in capitals",
       local_task({{"sourceAssets", {{{"sourceId", "A" + present.substr(1)}}}}, {"assets", {{{"kind", "image"}}}}}),
       creation(1), "参考素材标识无效，请重新导入素材"},
      {"a source id of another type",
       local_task({{"sourceAssets", {{{"sourceId", 7}}}}, {"assets", {{{"kind", "image"}}}}}), creation(1),
       "参考素材标识无效，请重新导入素材"},
  };
  for (const auto& c : cases) {
    auto answer = submit(c.task, c.decoded);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(test::failure(answer), c.refusal) << c.name;
    // No case creates even the records folder.
    EXPECT_FALSE(fs::exists(scope / "records")) << c.name;
  }
  EXPECT_EQ(creations(), 0u);

  // With every copy present, references pass.
  auto with_refs = submit(local_task({{"sourceAssets", {{{"sourceId", present}, {"name", "a.png"}, {"kind", "image"}}}},
                                      {"assets", {{{"kind", "image"}, {"url", "https://oss.example/0"}}}}}),
                          creation(1));
  ASSERT_TRUE(with_refs.has_value()) << with_refs.error();
  EXPECT_EQ(stored()["assets"], json::array({{{"kind", "image"}, {"url", ""}}}));
}

TEST_F(SavedTaskSubmission, ADeletedIdIsNeverSubmitted) {
  // Deleting local-1 before any submission spends the id just the same.
  ASSERT_TRUE(video_local_tasks(fx.context(), {{"action", "delete"}, {"id", "local-1"}, {"scopeId", scope_id}}));
  EXPECT_EQ(test::failure(submit(local_task())), "本地任务已提交，勿重复创建");
  EXPECT_EQ(creations(), 0u);
}

TEST_F(SavedTaskSubmission, StoreFailures) {
  // A broken store refuses before any creation is sent.
  fx.task_store.break_for_test();
  EXPECT_EQ(test::failure(submit(local_task())), "本地任务存储不可用");
  EXPECT_EQ(creations(), 0u);

  // A fresh store whose every write fails with ENOSPC, with 1 ms retry pauses. The record cannot
  // be written, so no creation is sent. The hook and pauses are reset right after the call.
  VideoTaskStore fresh;
  set_write_retry_pauses({1ms, 1ms});
  set_file_step_hook([](FileOp op, const fs::path&) { return op == FileOp::Write ? ENOSPC : 0; });
  VideoContext context = fx.context();
  context.task_store = &fresh;
  json request{{"localTask", local_task()}};
  auto answer = submit_saved_seedance_task(context, request, creation());
  set_file_step_hook({});
  set_write_retry_pauses({});
  EXPECT_EQ(test::failure(answer), "本地任务记录不可写，尚未提交生成，请检查磁盘空间");
  EXPECT_EQ(creations(), 0u);
}

TEST_F(SavedTaskSubmission, ACreatedTaskWhoseRecordWasDeletedMeanwhile) {
  // Deletes local-1's record while the creation request is pending. The creation still succeeds:
  // the answer carries the provider id and a persistence warning, and the file stays a deletion
  // marker.
  during_creation = [this] {
    auto deleted = run_local_task_store_action(fx.task_store, scope, scope_id, {{"action", "delete"}, {"id", "local-1"}});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
  };
  auto answer = submit(local_task());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["persistenceWarning"], "任务已创建，但本地记录暂时无法保存，请保留任务ID，勿重复提交");
  EXPECT_EQ((*answer)["id"], "nd-77");
  EXPECT_EQ((*answer)["task"]["taskId"], "nd-77");
  EXPECT_EQ(stored(), json({{"deleted", true}, {"id", "local-1"}}));
}

TEST_F(SavedTaskSubmission, TheSessionEndingDuringTheCreation) {
  // The creation runs in a session run nested in the command's: the session's end stops both.
  reply = Reply{.body = R"({"id":"never-seen"})", .content_type = "application/json", .delay = 60s};
  std::thread ender([this] {
    while (creations() == 0) std::this_thread::sleep_for(2ms);
    reset_session_store(fx.store());
  });
  auto answer = submit(local_task());
  ender.join();
  EXPECT_EQ(answer ? "<answered>" : answer.error(), "SESSION_CANCELLED");
  // The store step that began may finish after the answer: the record says "creating" or "unknown".
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (stored()["status"] == "creating" && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  const json after = stored();
  EXPECT_TRUE(after["status"] == "unknown" || after["status"] == "creating") << after.dump();
  EXPECT_EQ(after["taskId"], "");
  fx.sign_in();
  auto listed = video_local_tasks(fx.context(), {{"action", "list"}});
  EXPECT_EQ((*listed)["tasks"][0]["status"], "unknown");
}

TEST_F(SavedTaskSubmission, TheCreationsOwnSessionRunJudgesItsAnswer) {
  // The creation's reply ends the session: its own run withdraws the answer, so the record says "unknown"
  // rather than "queued", and keeps the provider's id so that the paid task can be found.
  reply = json_reply(200, {{"id", "nd-late"}, {"code", "SESSION_REVOKED"}});
  auto answer = submit(local_task());
  EXPECT_EQ(test::failure(answer), "SESSION_CANCELLED");
  // The update runs on the blocking pool and finishes after the answer.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (stored()["status"] == "creating" && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stored()["status"], "unknown");
  EXPECT_EQ(stored()["taskId"], "nd-late");
  EXPECT_EQ(stored()["error"], "创建结果未确认，请核对上游任务，勿重复提交");
  fx.sign_in();  // the same account again
  auto listed = video_local_tasks(fx.context(), {{"action", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The same account sees exactly one task, still "unknown" and holding "nd-late".
  ASSERT_EQ((*listed)["tasks"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["tasks"][0]["taskId"], "nd-late");
  EXPECT_EQ((*listed)["tasks"][0]["status"], "unknown");
}

}  // namespace
}  // namespace calvisk
