// The window never waits: each sync command that meets its slow case (a worker holding the history save
// lock, a flush or a write that takes long, an opener program still running, a normalizer not yet
// dead) leaves the main loop free. The call comes back while the slow case still stands, another
// command answers meanwhile, and the slow command still gives its normal answer. Commands that go off the
// main thread keep the order the page sent them in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "history/history_fixture.hpp"
#include "history/history_save_lock.hpp"
#include "modeling/modeling_state.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/linux/posix_process.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "shell/command_table.hpp"
#include "updates/update_state.hpp"
#include "shell_app_fixture.hpp"
#include "support/eventually.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Result;

// A slow case that stands until the test ends it. Should a call wait for it on the main thread anyway,
// it ends by itself after a while, so that the test fails (the case no longer stands when the call comes
// back) instead of hanging.
class Staged {
 public:
  static constexpr auto kGivesUpAfter = 5s;

  Staged()
      : fallback_([this] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, kGivesUpAfter, [&] { return ended_; })) ended_ = true;
          cv_.notify_all();
        }) {}
  ~Staged() {
    end();
    fallback_.join();
  }

  // Blocks the caller for as long as the case stands.
  void hold() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
  }
  bool standing() const {
    std::lock_guard lock(mutex_);
    return !ended_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread fallback_;
};

// Holds something on a thread of its own while `staged` stands: `take` returns what is held, `taken` is
// set once it is.
template <class Take>
std::thread hold_on_a_worker(Staged& staged, Take take, std::promise<void>& taken) {
  return std::thread([&staged, take = std::move(take), &taken]() mutable {
    auto held = take();
    taken.set_value();
    staged.hold();
  });
}

struct WindowApp {
  test::HistoryEnv env;
  test::ShellApp app;
  FakeDialogs dialogs;
  PosixProcessLauncher launcher;
  ModelingState modeling{ModelingConfig{{}, &launcher}};

  WindowApp() {
    app.state.services.folders = &env.folders;
    app.state.services.dialogs = &dialogs;
    app.state.services.modeling = &modeling;
    app.start();
  }

  // Sends the slow call while the case stands and checks that the window was free: the call came back
  // with the case still standing, and another command answered meanwhile.
  std::shared_ptr<const FakeAnswer> send_while_standing(Staged& staged, const std::string& command, json args) {
    auto answer = app.shell.invoke("main", command, std::move(args));
    EXPECT_TRUE(staged.standing()) << command << " held the main thread until its slow case ended";
    EXPECT_EQ(app.call("get_window_fullscreen"), Result(false)) << command;
    return answer;
  }

  Result answer_after(Staged& staged, const std::shared_ptr<const FakeAnswer>& answer) {
    staged.end();
    app.wait_for([&] { return answer->delivered; });
    EXPECT_EQ(answer->deliveries, 1);
    return answer->result;
  }
};

std::string glb(std::size_t size) {
  std::string bytes(size, '\0');
  const unsigned char header[] = {'g', 'l', 'T', 'F', 2, 0, 0, 0, static_cast<unsigned char>(size),
                                  static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size >> 16),
                                  static_cast<unsigned char>(size >> 24)};
  std::copy(std::begin(header), std::end(header), bytes.begin());
  for (std::size_t i = sizeof header; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(WindowNeverWaits, TheMetadataCommandWhileAWriterHoldsTheHistorySaveLock) {
  WindowApp w;
  const fs::path image = w.env.dir.path() / "generated.png";
  test::write_bytes(image, test::png_bytes());
  Staged staged;
  std::promise<void> taken;
  std::thread writer = hold_on_a_worker(staged, [] { return lock_history_save(); }, taken);
  taken.get_future().wait();

  auto answer = w.send_while_standing(staged, "persist_generation_history_metadata",
                                      json{{"imagePath", image.string()}, {"metadata", {{"prompt", "客厅"}}}});
  w.app.shell.pump();
  EXPECT_FALSE(answer->delivered) << "answered while the lock was still held";
  const Result result = w.answer_after(staged, answer);
  writer.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["prompt"], "客厅");
}

// The flush of a saved project and the write of an export chunk, each held up in the file layer.
TEST(WindowNeverWaits, FileWorkThatTakesLongHoldsOnlyItsOwnCall) {
  struct Case {
    const char* name;
    FileOp op;
    const char* needle;  // in the path of the step that is held up
  };
  const Case cases[] = {
      {"zendur_save_project", FileOp::Sync, "project.json"},
      {"append_model_export_chunk", FileOp::Write, ".part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowApp w;
    const fs::path out = w.env.dir.path() / "out";
    fs::create_directories(out);
    const std::string body = glb(4096);
    json args;
    if (std::string_view(c.name) == "zendur_save_project") {
      args = json{{"request", {{"outputDir", out.string()}, {"projectName", "客厅"}, {"project", {{"walls", 3}}}}}};
    } else {
      w.dialogs.answer_save(out / "scene.glb");
      ASSERT_TRUE(w.app.call("start_model_export_save", json{{"sessionId", "s1"}, {"format", "glb"},
                                                             {"suggestedName", "scene"}, {"outputDir", out.string()},
                                                             {"projectName", "p"}})
                      .has_value());
      args = json{{"sessionId", "s1"}, {"chunkBase64", base64_encode(body)}};
    }
    Staged staged;
    std::atomic<bool> reached{false};
    test::ScopedFileSteps steps([&](FileOp op, const fs::path& path) {
      if (op == c.op && path.string().find(c.needle) != std::string::npos && staged.standing()) {
        reached = true;
        staged.hold();
      }
      return 0;
    });

    auto answer = w.send_while_standing(staged, c.name, args);
    ASSERT_TRUE(test::eventually([&] { return reached.load(); }));
    w.app.shell.pump();
    EXPECT_FALSE(answer->delivered) << "answered before its file step";
    const Result result = w.answer_after(staged, answer);
    ASSERT_TRUE(result.has_value()) << result.error();
    if (std::string_view(c.name) == "zendur_save_project") {
      EXPECT_EQ((*result)["project"], json({{"walls", 3}}));
      EXPECT_TRUE(fs::is_regular_file((*result)["path"].get<std::string>()));
    } else {
      EXPECT_EQ(result->dump(), R"({"bytesWritten":4096})");
    }
  }
}

TEST(WindowNeverWaits, OpeningAVideoAnswersAtOnceWhileTheOpenerRuns) {
  WindowApp w;
  const fs::path root = w.env.dir.path();
  const fs::path video = root / "walkthrough.mp4";
  test::write_bytes(video, "video");
  // An opener that runs until it is let go, and then reports a failure the command must not wait for.
  const fs::path go = root / "go";
  const fs::path program = root / "slow-opener";
  std::ofstream(program) << "#!/bin/sh\nwhile [ -d '" << root.string() << "' ] && [ ! -e '" << go.string()
                          << "' ]; do sleep 0.02; done\nexit 3\n";
  ::chmod(program.c_str(), 0755);
  XdgOpener opener(program.string(), std::chrono::seconds(60));
  w.app.state.services.opener = &opener;

  Staged staged;
  std::thread letting_go([&] {
    staged.hold();
    test::write_bytes(go, "");
  });
  auto answer = w.send_while_standing(staged, "open_local_video_path",
                                      json{{"request", {{"path", video.string()}, {"folder", false}}}});
  w.app.wait_for([&] { return answer->delivered; });
  EXPECT_TRUE(staged.standing()) << "the answer waited for the opener";
  EXPECT_EQ(answer->result, Result(json{{"opened", true}}));
  staged.end();
  letting_go.join();
}

TEST(WindowNeverWaits, TheCadCancelAnswersWithoutWaitingForTheNormalizer) {
  WindowApp w;
  // An analysis whose normalizer runs and is not dead yet when the cancel comes.
  auto job = std::make_shared<CadJob>();
  ASSERT_TRUE(w.modeling.cad_jobs.reserve("job-1", job).has_value());
  ASSERT_TRUE(job->begin_process());
  Staged staged;
  std::thread normalizer([&] {
    staged.hold();
    job->end_process();
  });

  auto answer = w.send_while_standing(staged, "zendur_cancel_cad_job", json{{"jobId", " job-1 "}});
  w.app.wait_for([&] { return answer->delivered; });
  EXPECT_TRUE(staged.standing()) << "the cancel waited for the normalizer";
  EXPECT_EQ(answer->result, Result(true));
  EXPECT_TRUE(job->cancel_requested());
  staged.end();
  normalizer.join();
  EXPECT_EQ(w.app.call("zendur_cancel_cad_job", json{{"jobId", "job-1"}}), Result(false));
}

// The page sends an export's start, chunks and finish without waiting for each answer: they arrive in
// that order and make the file. The save dialog of the start opens on the main thread.
TEST(WindowNeverWaits, AnExportSentBackToBackKeepsItsOrder) {
  WindowApp w;
  const fs::path out = w.env.dir.path() / "out";
  fs::create_directories(out);
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> dialog_on_main{false};
  w.dialogs.on_show([&] { dialog_on_main = std::this_thread::get_id() == main_thread; });
  w.dialogs.answer_save(out / "scene.glb");

  const std::string body = glb(3 * 65536);
  std::vector<std::shared_ptr<const FakeAnswer>> answers;
  answers.push_back(w.app.shell.invoke("main", "start_model_export_save",
                                       json{{"sessionId", "s1"}, {"format", "glb"}, {"suggestedName", "scene"},
                                            {"outputDir", out.string()}, {"projectName", "p"}}));
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    answers.push_back(w.app.shell.invoke(
        "main", "append_model_export_chunk",
        json{{"sessionId", "s1"}, {"chunkBase64", base64_encode(std::string_view(body).substr(at, 65536))}}));
  }
  answers.push_back(w.app.shell.invoke("main", "finish_model_export_save", json{{"sessionId", "s1"}}));
  w.app.wait_for([&] { return std::ranges::all_of(answers, [](const auto& a) { return a->delivered; }); });

  EXPECT_TRUE(dialog_on_main);
  ASSERT_TRUE(answers[0]->result.has_value()) << answers[0]->result.error();
  EXPECT_EQ((*answers[0]->result)["cancelled"], false);
  for (std::size_t i = 1; i + 1 < answers.size(); ++i) {
    EXPECT_EQ(answers[i]->result, Result(json{{"bytesWritten", i * 65536}})) << i;
  }
  ASSERT_TRUE(answers.back()->result.has_value()) << answers.back()->result.error();
  EXPECT_EQ((*answers.back()->result)["size"], body.size());
  EXPECT_EQ(test::read_bytes(out / "scene.glb"), body);
}

// Holds the first file step `op` taken while `staged` stands; `reached` once it is held.
class HeldStep {
 public:
  HeldStep(Staged& staged, FileOp op, std::string needle = {})
      : steps_([this, &staged, op, needle = std::move(needle)](FileOp seen, const fs::path& path) {
          if (seen == op && path.string().find(needle) != std::string::npos && staged.standing()) {
            reached = true;
            staged.hold();
          }
          return 0;
        }) {}
  std::atomic<bool> reached{false};

 private:
  test::ScopedFileSteps steps_;
};

json export_args(const fs::path& out, const std::string& session) {
  return json{{"sessionId", session}, {"format", "glb"}, {"suggestedName", "scene"}, {"outputDir", out.string()},
              {"projectName", "p"}};
}

// Every sync command whose body takes a file step (or waits on a worker's lock) is driven with that step
// held: the main loop keeps turning, the call stays unanswered while it is held, and it answers as usual
// once it is let go.
TEST(WindowNeverWaits, EveryFileStepOfASyncCommandLeavesTheMainLoopFree) {
  struct Case {
    const char* command;
    FileOp op;
    std::function<json(WindowApp&, const fs::path& root)> prepare;  // files and dialog answers; the arguments
  };
  const Case cases[] = {
      {"read_local_image", FileOp::Open,
       [](WindowApp&, const fs::path& root) {
         test::write_bytes(root / "a.png", test::png_bytes());
         return json{{"path", (root / "a.png").string()}};
       }},
      {"read_local_images", FileOp::Open,
       [](WindowApp&, const fs::path& root) {
         test::write_bytes(root / "a.png", test::png_bytes());
         return json{{"paths", {(root / "a.png").string()}}};
       }},
      {"persist_generation_history_metadata", FileOp::CreateTemp,
       [](WindowApp&, const fs::path& root) {
         test::write_bytes(root / "generated.png", test::png_bytes());
         return json{{"imagePath", (root / "generated.png").string()}, {"metadata", {{"prompt", "客厅"}}}};
       }},
      {"save_history_image_as", FileOp::Open,
       [](WindowApp& w, const fs::path& root) {
         test::write_bytes(root / "a.png", test::png_bytes());
         w.dialogs.answer_save(root / "copy.png");
         return json{{"sourcePath", (root / "a.png").string()}};
       }},
      {"delete_project_media", FileOp::Remove,
       [](WindowApp&, const fs::path& root) {
         fs::create_directories(root / "proj");
         test::write_bytes(root / "proj" / "a.png", test::png_bytes());
         return json{{"filePath", (root / "proj" / "a.png").string()}, {"outputDir", (root / "proj").string()},
                     {"projectName", "p"}};
       }},
      {"ensure_project_directory", FileOp::MakeFolder,
       [](WindowApp&, const fs::path& root) {
         return json{{"projectName", "p"}, {"outputDir", (root / "made").string()}};
       }},
      {"start_model_export_save", FileOp::CreateTemp,
       [](WindowApp& w, const fs::path& root) {
         fs::create_directories(root / "out");
         w.dialogs.answer_save(root / "out" / "scene.glb");
         return export_args(root / "out", "s1");
       }},
      {"start_roam_video_save", FileOp::CreateTemp,
       [](WindowApp&, const fs::path& root) {
         return json{{"sessionId", "r1"}, {"fileName", "walk.webm"}, {"mime", "video/webm"}, {"projectName", "p"},
                     {"outputDir", (root / "videos").string()}};
       }},
      {"zendur_save_project", FileOp::Sync,
       [](WindowApp&, const fs::path& root) {
         return json{{"request", {{"outputDir", root.string()}, {"projectName", "客厅"}, {"project", {{"walls", 3}}}}}};
       }},
      {"zendur_load_project", FileOp::Open,
       [](WindowApp& w, const fs::path& root) {
         EXPECT_TRUE(w.app.call("zendur_save_project", json{{"request", {{"outputDir", root.string()},
                                                                         {"projectName", "客厅"},
                                                                         {"project", {{"walls", 3}}}}}})
                         .has_value());
         return json{{"request", {{"outputDir", root.string()}, {"projectName", "客厅"}}}};
       }},
      {"open_local_video_path", FileOp::Look,
       [](WindowApp&, const fs::path& root) {
         test::write_bytes(root / "walk.mp4", "video");
         return json{{"request", {{"path", (root / "walk.mp4").string()}, {"folder", false}}}};
       }},
      {"zendur_pick_cad", FileOp::Look,
       [](WindowApp& w, const fs::path& root) {
         test::write_bytes(root / "plan.dxf", "0\nSECTION\n");
         w.dialogs.answer_open(root / "plan.dxf");
         return json::object();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    WindowApp w;
    const fs::path root = w.env.dir.path() / "work";
    fs::create_directories(root);
    const json args = c.prepare(w, root);
    Staged staged;
    HeldStep held(staged, c.op);
    auto answer = w.send_while_standing(staged, c.command, args);
    w.app.wait_for([&] { return held.reached.load(); });
    ASSERT_TRUE(held.reached) << "never reached its file step";
    w.app.shell.pump();
    EXPECT_FALSE(answer->delivered) << "answered before its file step";
    const Result result = w.answer_after(staged, answer);
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// The update cancel takes the update state's lock, which a download's worker holds meanwhile, and may
// then remove a recorded installer of up to 1 GiB.
TEST(WindowNeverWaits, TheUpdateCancelWaitsForTheUpdateStateOffTheMainLoop) {
  WindowApp w;
  UpdateState updates;
  w.app.state.services.updates = &updates;
  Staged staged;
  std::promise<void> taken;
  std::thread worker = hold_on_a_worker(staged, [&] { return updates.lock(); }, taken);
  taken.get_future().wait();
  auto answer = w.send_while_standing(staged, "client_update_cancel", json{{"operationId", "op-1"}});
  w.app.shell.pump();
  EXPECT_FALSE(answer->delivered) << "answered while the lock was still held";
  EXPECT_EQ(w.answer_after(staged, answer), Result(nullptr));
  worker.join();
}

// While a dialog stays open (a stand-in that keeps the main loop turning, as a modal chooser does, and
// answers only once the test has seen what it waits for), a file read sent meanwhile answers.
TEST(WindowNeverWaits, AReadAnswersWhileAFileDialogStaysOpen) {
  struct Case {
    const char* command;
    std::function<json(const fs::path& root)> args;
    Result dismissed;
  };
  const Case cases[] = {
      {"save_history_image_as", [](const fs::path& root) { return json{{"sourcePath", (root / "a.png").string()}}; },
       Result(nullptr)},
      {"start_model_export_save", [](const fs::path& root) { return export_args(root, "s1"); },
       Result(json{{"cancelled", true}})},
      {"zendur_pick_glb_export_path",
       [](const fs::path& root) { return json{{"outputDir", root.string()}, {"projectName", "p"}}; }, Result(nullptr)},
      {"zendur_pick_cad", [](const fs::path&) { return json::object(); }, Result(nullptr)},
      {"select_save_directory", [](const fs::path&) { return json::object(); }, Result(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    WindowApp w;
    const fs::path root = w.env.dir.path();
    test::write_bytes(root / "a.png", test::png_bytes());
    const std::thread::id main_thread = std::this_thread::get_id();
    bool on_main = false;
    bool read_answered = false;
    w.dialogs.on_show([&] {
      on_main = std::this_thread::get_id() == main_thread;
      auto read = w.app.shell.invoke("main", "read_local_image", json{{"path", (root / "a.png").string()}});
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!read->delivered && std::chrono::steady_clock::now() < give_up) {
        if (w.app.shell.pump() == 0) std::this_thread::sleep_for(1ms);
      }
      read_answered = read->delivered && read->result.has_value();
    });
    EXPECT_EQ(w.app.call(c.command, c.args(root)), c.dismissed);
    EXPECT_TRUE(on_main);
    EXPECT_TRUE(read_answered) << "the read waited for the dialog";
  }
}

// A heavy body for one project holds up what must follow it (a load of that project) and nothing else:
// another project's load and an image read answer meanwhile.
TEST(WindowNeverWaits, AHeavyBodyForOneProjectHoldsOnlyThatProject) {
  WindowApp w;
  const fs::path root = w.env.dir.path();
  test::write_bytes(root / "a.png", test::png_bytes());
  const auto request = [&](const char* name) { return json{{"outputDir", (root / name).string()}, {"projectName", name}}; };
  auto save_y = request("y");
  save_y["project"] = {{"walls", 2}};
  ASSERT_TRUE(w.app.call("zendur_save_project", json{{"request", save_y}}).has_value());

  Staged staged;
  HeldStep held(staged, FileOp::Sync, (root / "x").string());
  auto save_x = request("x");
  save_x["project"] = {{"walls", 7}};
  auto saving = w.app.shell.invoke("main", "zendur_save_project", json{{"request", save_x}});
  w.app.wait_for([&] { return held.reached.load(); });
  auto load_x = w.app.shell.invoke("main", "zendur_load_project", json{{"request", request("x")}});

  const Result y = w.app.call("zendur_load_project", json{{"request", request("y")}});
  ASSERT_TRUE(y.has_value()) << y.error();
  EXPECT_EQ((*y)["project"], json({{"walls", 2}}));
  EXPECT_TRUE(w.app.call("read_local_image", json{{"path", (root / "a.png").string()}}).has_value());
  EXPECT_TRUE(staged.standing()) << "they waited for project x";
  w.app.shell.pump();
  EXPECT_FALSE(saving->delivered);
  EXPECT_FALSE(load_x->delivered) << "the load overtook the save of its project";

  staged.end();
  w.app.wait_for([&] { return saving->delivered && load_x->delivered; });
  ASSERT_TRUE(saving->result.has_value()) << saving->result.error();
  ASSERT_TRUE(load_x->result.has_value()) << load_x->result.error();
  EXPECT_EQ((*load_x->result)["project"], json({{"walls", 7}}));
}

// The chunks and finish of one export are sent without waiting for their answers while its first write is
// held: they keep their order, and another export goes on meanwhile.
TEST(WindowNeverWaits, ExportChunksKeepTheirSessionsOrderAndSessionsDoNotWaitOnEachOther) {
  WindowApp w;
  const fs::path out = w.env.dir.path() / "out";
  fs::create_directories(out);
  w.dialogs.answer_save(out / "one.glb");
  w.dialogs.answer_save(out / "two.glb");
  ASSERT_TRUE(w.app.call("start_model_export_save", export_args(out, "one")).has_value());
  ASSERT_TRUE(w.app.call("start_model_export_save", export_args(out, "two")).has_value());

  const std::string one = glb(3 * 4096);
  const std::string two = glb(4096);
  Staged staged;
  HeldStep held(staged, FileOp::Write, ".one.");
  std::vector<std::shared_ptr<const FakeAnswer>> answers;
  for (std::size_t at = 0; at < one.size(); at += 4096) {
    answers.push_back(w.app.shell.invoke(
        "main", "append_model_export_chunk",
        json{{"sessionId", "one"}, {"chunkBase64", base64_encode(std::string_view(one).substr(at, 4096))}}));
  }
  answers.push_back(w.app.shell.invoke("main", "finish_model_export_save", json{{"sessionId", "one"}}));
  w.app.wait_for([&] { return held.reached.load(); });

  EXPECT_EQ(w.app.call("append_model_export_chunk", json{{"sessionId", "two"}, {"chunkBase64", base64_encode(two)}}),
            Result(json{{"bytesWritten", 4096}}));
  const Result finished_two = w.app.call("finish_model_export_save", json{{"sessionId", "two"}});
  ASSERT_TRUE(finished_two.has_value()) << finished_two.error();
  EXPECT_TRUE(staged.standing()) << "the other export waited for this one";
  EXPECT_EQ(test::read_bytes(out / "two.glb"), two);

  staged.end();
  w.app.wait_for([&] { return std::ranges::all_of(answers, [](const auto& a) { return a->delivered; }); });
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    EXPECT_EQ(answers[i]->result, Result(json{{"bytesWritten", (i + 1) * 4096}})) << i;
  }
  ASSERT_TRUE(answers.back()->result.has_value()) << answers.back()->result.error();
  EXPECT_EQ(test::read_bytes(out / "one.glb"), one);
}

}  // namespace
}  // namespace calvisk
