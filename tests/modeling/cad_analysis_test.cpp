// CAD analyses against the fake normalizer, started as a real child process: the drawing rule and the
// approved paths, the layout in the modeling folder, every way the normalizer can end, and the job
// registry's cancel.
#include "modeling/cad_analysis.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <optional>

#include "core/json.hpp"
#include "core/task_context.hpp"
#include "core/text.hpp"
#include "modeling/cad_files.hpp"
#include "modeling/cad_jobs.hpp"
#include "modeling/cad_sidecar.hpp"
#include "modeling_fixture.hpp"
#include "platform/process.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::eventually;
using test::read_bytes;
using test::write_bytes;
using test::write_sparse;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds helpers on top of the modeling fixture: picking a drawing, building requests, and running
// analyses either in place or on another thread. The limits go straight to the base, so a test can
// shorten the time limit.
struct CadFixture : test::ModelingFixture {
  explicit CadFixture(ModelingLimits limits = {}) : ModelingFixture(limits) {}

  // A drawing picked through the dialog, as the page does before an analysis.
  fs::path picked(const std::string& name, const std::string& content = "0\nSECTION\n") {
    const fs::path path = home.root() / "drawings" / name;
    write_bytes(path, content);
    // The fake dialog answers the next open with this path; picking through it is what approves
    // the drawing in cad_paths, and an unpicked path is refused later with CAD_PATH_NOT_SELECTED.
    dialogs.answer_open(path);
    auto selection = test::pick_cad_file(dialogs, state->cad_paths);
    EXPECT_TRUE(selection.has_value()) << selection.error();
    return path;
  }

  AnalyzeCadRequest request(const fs::path& drawing, std::string job_id, std::optional<json> options = std::nullopt) {
    // Every request uses the fixture's project and the fixed third field "p"; only the drawing,
    // the job id and the options vary.
    return AnalyzeCadRequest{drawing.string(), project.string(), "p", std::move(job_id), std::move(options)};
  }

  std::expected<nlohmann::ordered_json, std::string> analyze(const AnalyzeCadRequest& r) {
    return analyze_cad_file(*state, folders, r);
  }

  std::future<std::expected<nlohmann::ordered_json, std::string>> analyze_later(AnalyzeCadRequest r) {
    // The request is moved into the lambda so the thread owns its copy; `this` is captured, so the
    // fixture must outlive the future, which each test gets before it ends.
    return std::async(std::launch::async, [this, r = std::move(r)] { return analyze(r); });
  }

  // A state whose normalizer is a shell script (arguments $1..$7 as the real one gets them), with
  // `drawing` already approved.
  std::unique_ptr<ModelingState> scripted(const std::string& body, const fs::path& drawing) {
    // The script lives under the fixture's home so it goes away with it; owner_all replaces every
    // other permission bit, leaving it executable by its owner only.
    const fs::path script = home.root() / "bin" / "normalizer.sh";
    write_bytes(script, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    ModelingConfig config;
    // The sidecar search takes the variable's value first when it names a regular file, so this
    // script becomes the program that is run.
    config.sidecar.env_value = script.string();
    config.launcher = &launcher;
    auto scripted_state = std::make_unique<ModelingState>(config);
    // A fresh state has no approvals of its own, so the canonical path is approved directly,
    // skipping the dialog.
    EXPECT_TRUE(scripted_state->cad_paths.approve(fs::canonical(drawing)).has_value());
    return scripted_state;
  }
};

// Running, not a zombie waiting for its new parent to reap it.
bool process_alive(pid_t pid) {
  // Signal 0 only checks that the pid exists; a zombie still passes, which is why the state letter
  // is read next.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name's closing parenthesis and a space; searching from
  // the right copes with a name that itself holds ')'. E.g. "123 (sh) Z …" gives close = 7 and
  // stat[9] == 'Z'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid the fake's grandchild wrote into the cache folder of the only analysed drawing (under `name`).
std::optional<pid_t> grandchild_pid(const fs::path& root, std::string_view name = "grandchild.pid") {
  std::error_code ec;
  // Error codes rather than exceptions: a cache folder that is missing or still being built ends
  // the walk with nothing found, so eventually() can simply poll again.
  for (auto it = fs::recursive_directory_iterator(root / "cache", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The first file of that name wins; the fake leaves one per analysed drawing, and these tests
    // analyse only one.
    if (it->path().filename() == name) return static_cast<pid_t>(std::stoi(read_bytes(it->path())));
  }
  return std::nullopt;
}

TEST(CadFiles, PickAppliesTheDrawingRuleAndApprovesOnlyWhatPasses) {
  CadFixture f;
  const fs::path dir = f.home.root() / "drawings";
  // The upper-case extension shows the format check ignores letter case.
  write_bytes(dir / "Plan.DWG", "x");
  // Sparse files reach exact sizes without writing them: kCadFileLimit itself is accepted and one
  // byte more is refused.
  write_sparse(dir / "max.dxf", kCadFileLimit);
  write_sparse(dir / "over.dxf", kCadFileLimit + 1);
  write_bytes(dir / "empty.dwg", "");
  write_bytes(dir / "notes.txt", "x");
  write_bytes(dir / "noext", "x");
  // A folder named like a drawing passes the extension check but is refused as not a file.
  fs::create_directories(dir / "folder.dwg");
  struct Case {
    std::string name;
    std::string error;  // empty: picked
  };
  const Case cases[] = {
      {"Plan.DWG", ""},
      {"max.dxf", ""},
      {"over.dxf", "CAD_FILE_SIZE_INVALID: CAD文件为空或超过200MB"},
      {"empty.dwg", "CAD_FILE_SIZE_INVALID: CAD文件为空或超过200MB"},
      {"notes.txt", "CAD_FORMAT_UNSUPPORTED: 仅支持DWG/DXF"},
      {"noext", "CAD_FORMAT_UNSUPPORTED: 仅支持DWG/DXF"},
      {"folder.dwg", "CAD_FILE_INVALID: 所选路径不是文件"},
  };
  for (const auto& c : cases) {
    f.dialogs.answer_open(dir / c.name);
    auto picked = test::pick_cad_file(f.dialogs, f.state->cad_paths);
    // Approval is keyed on the canonical path; contains answers through an expected, which these
    // tests dereference.
    const auto approved = f.state->cad_paths.contains(fs::canonical(dir / c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(picked.has_value()) << c.name << ": " << picked.error();
      EXPECT_TRUE(*approved) << c.name;
    } else {
      // A refused pick must leave the path unapproved, or a later analysis could use a file that
      // failed the rule.
      EXPECT_EQ(picked, std::unexpected(c.error)) << c.name;
      EXPECT_FALSE(*approved) << c.name;
    }
  }
  f.dialogs.answer_open(dir / "Plan.DWG");
  auto plan = test::pick_cad_file(f.dialogs, f.state->cad_paths);
  ASSERT_TRUE(plan.has_value());
  // Dumps are compared so the key order counts too: canonical path, the name as chosen, the
  // lower-case format and the byte size.
  EXPECT_EQ(plan->dump(), nlohmann::ordered_json({{"path", fs::canonical(dir / "Plan.DWG").string()},
                                                   {"fileName", "Plan.DWG"},
                                                   {"format", "dwg"},
                                                   {"size", 1}})
                              .dump());
  // The open dialog is offered exactly one filter.
  ASSERT_EQ(f.dialogs.opens().back().filters.size(), 1u);
  EXPECT_EQ(f.dialogs.opens().back().filters[0].name, "CAD 图纸");

  // Cancelling the dialog is not an error: the answer is JSON null.
  f.dialogs.answer_open(std::nullopt);
  EXPECT_EQ(test::pick_cad_file(f.dialogs, f.state->cad_paths), nlohmann::ordered_json(nullptr));
  // A path that does not exist fails while it is being read, with the read error's text after the
  // fixed prefix.
  f.dialogs.answer_open(dir / "missing.dwg");
  auto missing = test::pick_cad_file(f.dialogs, f.state->cad_paths);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("读取所选CAD路径失败: ")) << missing.error();
}

TEST(CadAnalysis, ASuccessfulAnalysisLaysOutTheModelingFolderAndAnswersItsRefs) {
  CadFixture f;
  const std::string content = "0\nSECTION\n2\nENTITIES\n";
  const fs::path drawing = f.picked("Floor.DXF", content);
  auto result = f.analyze(f.request(drawing, "job-1"));
  ASSERT_TRUE(result.has_value()) << result.error();

  // The content's SHA-256 names the source copy, the cache folder and the tail of the report name.
  const std::string sha = sha256_hex(content);
  const fs::path root = f.modeling_root();
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this list pins the order of the answer's keys and not
  // only their presence.
  for (const auto& [key, value] : result->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "sha256", "sourceRef", "documentRef", "reportRef",
                                            "documentPath", "reportPath", "summary"}));
  EXPECT_EQ((*result)["jobId"], "job-1");
  EXPECT_EQ((*result)["sha256"], sha);
  // The copy takes a lower-case extension: "Floor.DXF" is stored as <sha>.dxf.
  EXPECT_EQ((*result)["sourceRef"], "source/" + sha + ".dxf");
  EXPECT_EQ((*result)["documentRef"], "cache/" + sha + "/cad-document.json");
  EXPECT_EQ((*result)["documentPath"], (root / "cache" / sha / "cad-document.json").string());
  const std::string report_ref = (*result)["reportRef"];
  EXPECT_TRUE(report_ref.starts_with("reports/") && report_ref.ends_with("-" + sha.substr(0, 12) + ".json"))
      << report_ref;
  // The time stamp is fixed-width: "reports/" and "yyyymmdd-hhmmss-" make 24 characters, then 12
  // hex digits and ".json" make 41 in all.
  EXPECT_EQ(report_ref.size(), std::string("reports/20260101-120000-").size() + 12 + 5);
  EXPECT_EQ((*result)["reportPath"], (root / report_ref).string());
  EXPECT_EQ((*result)["summary"], (nlohmann::ordered_json{{"mode", "ok"}, {"rooms", 1}, {"walls", 3}}));
  // The report under reports/ is a copy of the one left in the drawing's cache folder.
  EXPECT_EQ(read_bytes(root / report_ref), read_bytes(root / "cache" / sha / "recognition-report.json"));
  EXPECT_EQ(read_bytes(root / "source" / (sha + ".dxf")), content);

  // The same content again shares the copy and the cache folder.
  const auto copied_at = fs::last_write_time(root / "source" / (sha + ".dxf"));
  auto again = f.analyze(f.request(drawing, "job-2"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(fs::last_write_time(root / "source" / (sha + ".dxf")), copied_at);
  EXPECT_EQ(test::names_in(root / "source"), std::vector<std::string>{sha + ".dxf"});
  // One source file and one cache folder after two runs: identical content is stored once.
  EXPECT_EQ(test::names_in(root / "cache"), std::vector<std::string>{sha});
}

TEST(CadAnalysis, TheNormalizerGetsSevenArgumentsWithTheOptionsAsCompactJson) {
  CadFixture f;
  const fs::path drawing = f.picked("a b.dwg");
  // The drawing holds picked()'s default content, so its hash can be computed here.
  const std::string sha = sha256_hex(std::string("0\nSECTION\n"));
  const fs::path root = f.modeling_root();
  auto result = f.analyze(f.request(drawing, "j", json{{"mode", "echo"}, {"scale", 1.5}, {"名字", "图"}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  // In echo mode the fake answers with its own argv. This shows the input is the source copy, not
  // the picked file, and the output is the cache folder. The options are compact JSON with
  // non-ASCII text kept as UTF-8.
  EXPECT_EQ((*result)["summary"],
            (json{FAKE_CAD_NORMALIZER, "analyze", "--input", (root / "source" / (sha + ".dwg")).string(), "--output",
                  (root / "cache" / sha).string(), "--options", R"({"mode":"echo","scale":1.5,"名字":"图"})"}));

  // Absent and null options both reach the program as "{}".
  auto state = f.scripted(R"(printf '{}' > "$5/cad-document.json"; printf '{"options":"%s"}' "$7" > "$5/recognition-report.json")",
                          drawing);
  // An absent optional and a JSON null are two different inputs that must give the same argument.
  for (const std::optional<json>& none : {std::optional<json>(), std::optional<json>(json(nullptr))}) {
    auto answer = analyze_cad_file(*state, f.folders, f.request(drawing, "j", none));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["summary"], (json{{"options", "{}"}}));
  }
}

TEST(CadAnalysis, EveryWayTheNormalizerEndsHasItsAnswer) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  struct Case {
    json options;
    std::string answer;  // empty: success
  };
  const Case cases[] = {
      // Both pipes filled far past their buffers: drained while the child runs, so it never blocks.
      {json{{"mode", "flood"}}, ""},
      // The outputs of the run before are still in the cache folder: they must not pass for this one's.
      {json{{"mode", "empty"}}, "CAD_OUTPUT_MISSING: 侧车未生成标准化文档或识别报告"},
      // White space goes before the byte-order mark does, and not again after it.
      {json{{"mode", "fail"}}, "CAD_ANALYSIS_FAILED(3):  bad input"},
      {json{{"mode", "fail"}, {"code", 255}, {"stderr", "\n\t失败了\r\n"}}, "CAD_ANALYSIS_FAILED(255): 失败了"},
      {json{{"mode", "fail"}, {"code", 1}, {"stderr_hex", "fffe2062726f6b656e"}}, "CAD_ANALYSIS_FAILED(1): "},
      {json{{"mode", "bogus"}}, "CAD_ANALYSIS_FAILED(64): "},
  };
  for (const auto& c : cases) {
    // The same drawing and cache folder serve every case, which is what lets the "empty" case find
    // the earlier run's outputs.
    auto result = f.analyze(f.request(drawing, "j", c.options));
    if (c.answer.empty()) {
      EXPECT_TRUE(result.has_value()) << c.options << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.answer)) << c.options;
    }
  }
}

TEST(CadAnalysis, AReportThatIsNotJsonIsRefused) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dxf");
  // The document is valid JSON and only the report is not, so the refusal comes from the report's
  // parse.
  auto state = f.scripted(R"(printf '{}' > "$5/cad-document.json"; printf 'oops' > "$5/recognition-report.json")", drawing);
  auto result = analyze_cad_file(*state, f.folders, f.request(drawing, "j"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("CAD识别报告JSON无效: ")) << result.error();
}

TEST(CadAnalysis, ChecksComeBeforeAnyFileIsTouched) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  write_bytes(f.home.root() / "drawings" / "never-picked.dwg", "x");
  struct Case {
    AnalyzeCadRequest request;
    std::string answer;
  };
  // The job id is trimmed before the emptiness check, so all-space counts as missing. The
  // never-picked file exists but was never approved.
  const Case cases[] = {
      {f.request(drawing, "   "), "CAD_JOB_ID_REQUIRED: 缺少分析任务ID"},
      {f.request(drawing, ""), "CAD_JOB_ID_REQUIRED: 缺少分析任务ID"},
      {f.request(f.home.root() / "drawings" / "never-picked.dwg", "j"),
       "CAD_PATH_NOT_SELECTED: 请通过“选择CAD文件”按钮重新选择文件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.analyze(c.request), std::unexpected(c.answer));
    // No refusal here may create the modeling folder.
    EXPECT_FALSE(fs::exists(f.modeling_root()));
  }
  // A path that does not exist fails as an invalid file, with the system's text after the code.
  auto missing = f.analyze(f.request(f.home.root() / "drawings" / "gone.dwg", "j"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("CAD_FILE_INVALID: ")) << missing.error();

  // A drawing picked while valid that has since grown past the limit.
  fs::resize_file(drawing, kCadFileLimit + 1);
  EXPECT_EQ(f.analyze(f.request(drawing, "j")), std::unexpected(std::string(kCadSizeInvalid)));
}

TEST(CadAnalysis, AnotherSpellingOfAPickedPathIsTheSameDrawing) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  fs::create_directory_symlink(drawing.parent_path(), f.home.root() / "linked");
  // Both spellings resolve to the approved canonical path, one through "..", one through a linked
  // folder.
  for (const fs::path& other : {f.home.root() / "drawings" / ".." / "drawings" / "plan.dwg",
                                f.home.root() / "linked" / "plan.dwg"}) {
    // Whitespace around the path is trimmed before it is resolved.
    auto result = f.analyze(f.request("  " + other.string() + "\t", "j"));
    EXPECT_TRUE(result.has_value()) << other << ": " << result.error();
  }
}

// Long enough to outlast every limit and cancel below, short enough that a broken one fails the test
// instead of hanging it.
const json kSlow{{"ms", 15'000}};

// Copies kSlow so each caller gets the 15-second duration with its own mode.
json slow(std::string mode) {
  json options = kSlow;
  options["mode"] = std::move(mode);
  return options;
}

TEST(CadAnalysis, TheTimeLimitKillsTheWholeProcessGroup) {
  ModelingLimits limits;
  limits.cad_time_limit = 2s;  // room for the normalizer to start its grandchild on a loaded machine
  CadFixture f(limits);
  const fs::path drawing = f.picked("plan.dwg");
  // The answer's text stays the same whatever limit is configured; here the limit is 2 s.
  EXPECT_EQ(f.analyze(f.request(drawing, "slow", slow("sleep"))),
            std::unexpected(std::string("CAD_ANALYSIS_TIMEOUT: CAD分析超过120秒，已停止")));
  // Once the analysis has answered, its job is no longer registered, so a cancel finds nothing.
  EXPECT_EQ(cancel_cad_job(f.state->cad_jobs, "slow"), false);

  EXPECT_EQ(f.analyze(f.request(drawing, "family", slow("grandchild"))),
            std::unexpected(std::string("CAD_ANALYSIS_TIMEOUT: CAD分析超过120秒，已停止")));
  // In grandchild mode the normalizer starts a child that writes its pid to the cache folder; only
  // a kill of the whole group would reach it.
  const auto grandchild = grandchild_pid(f.modeling_root());
  ASSERT_TRUE(grandchild.has_value());
  // Polled because the group's death and the reaping by the new parent come after the answer.
  EXPECT_TRUE(eventually([&] { return !process_alive(*grandchild); }));
}

TEST(CadAnalysis, ACancelStopsTheNormalizerAndEverythingItStarted) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  // Registered under the trimmed id; the answer still carries the id as it came.
  auto analysis = f.analyze_later(f.request(drawing, " job-7 ", slow("grandchild")));
  std::optional<pid_t> grandchild;
  // The cache folder and the pid file show the normalizer is running and has started its
  // grandchild; the assignment inside the condition keeps the pid found.
  ASSERT_TRUE(eventually([&] { return fs::exists(f.modeling_root() / "cache") && (grandchild = grandchild_pid(f.modeling_root())); }));
  ASSERT_TRUE(process_alive(*grandchild));

  // The cancel uses the trimmed id and reports that it found a running job.
  EXPECT_EQ(cancel_cad_job(f.state->cad_jobs, "job-7"), true);
  EXPECT_TRUE(eventually([&] { return !process_alive(*grandchild); }));
  // A kill by SIGKILL is reported as 128 + 9 = 137, with an empty detail.
  EXPECT_EQ(analysis.get(), std::unexpected(std::string("CAD_ANALYSIS_FAILED(137): ")));
  // By now the analysis has answered, and no job is left to cancel under the id.
  EXPECT_EQ(cancel_cad_job(f.state->cad_jobs, " job-7 "), false);
}

// The normalizer starts a grandchild that leaves its process group and keeps the output pipes open for
// ever. Neither the time limit nor a cancel may wait for it: each answers while it still runs.
TEST(CadAnalysis, ADescendantThatLeftTheGroupDelaysNeitherTheLimitNorTheCancel) {
  constexpr auto kGenerous = 60s;  // only keeps a broken build from hanging the run
  // Allows the 250 ms grace plus room for a slow machine.
  constexpr auto kGraceAndRoom = 2s;
  const json escape{{"mode", "escape"}};
  struct Case {
    const char* name;
    bool cancel;
    std::string answer;
  };
  const Case cases[] = {
      {"time limit", false, "CAD_ANALYSIS_TIMEOUT: CAD分析超过120秒，已停止"},
      {"cancel", true, "CAD_ANALYSIS_FAILED(137): "},
  };
  for (const Case& c : cases) {
    ModelingLimits limits;
    // With a cancel, the limit is made generous so that only the cancel can end the run.
    limits.cad_time_limit = c.cancel ? kGenerous : 2s;  // room for the normalizer to start its grandchild
    CadFixture f(limits);
    const fs::path drawing = f.picked("plan.dwg");
    auto analysis = f.analyze_later(f.request(drawing, "job", escape));
    std::optional<pid_t> escaped;
    // The escaped grandchild writes its pid under a name of its own, apart from grandchild.pid.
    ASSERT_TRUE(eventually([&] { return (escaped = grandchild_pid(f.modeling_root(), "escaped.pid")).has_value(); }))
        << c.name;
    std::future<std::expected<bool, std::string>> cancelled;
    if (c.cancel) {
      // The cancel runs on its own thread so its return can be timed as well; kGenerous is passed
      // as its third argument.
      cancelled = std::async(std::launch::async, [&] { return cancel_cad_job(f.state->cad_jobs, "job", kGenerous); });
    }
    // Past the cancel or the limit, the normalizer's pipes are let go after the 250 ms grace: the answer
    // comes within that and plenty of room for a loaded machine, and a grace ten times as long is too late.
    const auto answer_within = c.cancel ? kGraceAndRoom : limits.cad_time_limit + kGraceAndRoom;
    // Both the analysis and, when cancelling, the cancel call must answer within the window.
    const bool in_time = analysis.wait_for(answer_within) == std::future_status::ready &&
                         (!c.cancel || cancelled.wait_for(kGraceAndRoom) == std::future_status::ready);
    // Read before the kill below, so it shows the grandchild was still alive when the answer came,
    // proving nothing waited for it.
    const bool escaped_alive = process_alive(*escaped);
    ::kill(*escaped, SIGKILL);  // frees a broken build's analysis too
    EXPECT_TRUE(in_time) << c.name << ": the analysis waited for the escaped grandchild";
    EXPECT_TRUE(escaped_alive) << c.name;
    EXPECT_EQ(analysis.get(), std::unexpected(c.answer)) << c.name;
    if (c.cancel) {
      // The cancel still reports that it found the job, although a descendant outlived it.
      EXPECT_EQ(cancelled.get(), true) << c.name;
    }
  }
}

TEST(CadAnalysis, AJobIdStillRunningIsRefusedAndItsJobKept) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  const fs::path other = f.picked("other.dwg", "different content");
  auto first = f.analyze_later(f.request(drawing, "j", slow("grandchild")));
  // The first analysis is known to be running under "j" once its grandchild has written its pid.
  ASSERT_TRUE(eventually([&] { return fs::exists(f.modeling_root() / "cache") && grandchild_pid(f.modeling_root()); }));
  // " j" trims to the running "j" and is refused even though it names another drawing; the running
  // job stays registered.
  EXPECT_EQ(f.analyze(f.request(other, " j")), std::unexpected(std::string(kCadJobIdInUse)));
  EXPECT_EQ(cancel_cad_job(f.state->cad_jobs, "j"), true);
  // Only the prefix is checked: the exit code depends on how the cancel reached the process.
  EXPECT_TRUE(first.get().error().starts_with("CAD_ANALYSIS_FAILED("));
}

// The registration made as the call was accepted goes with an analysis refused before it started, not
// only with the call's task, which outlives the answer: the page's next analysis under the id goes ahead.
TEST(CadAnalysis, AnAnalysisRefusedBeforeItStartedLeavesItsAcceptedIdFree) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  // Accepting the call registers the id against this task, as happens when the page's call comes
  // in.
  auto task = TaskContext::create();
  accept_cad_analysis(f.state->cad_jobs, *task, " j");
  {
    // Makes the task current, so run_cad_analysis sees the registration made for it.
    CurrentTaskScope scope(task.get());
    // The empty drawing path fails the file check before the normalizer starts; "j " trims to the
    // accepted id.
    const auto refused = run_cad_analysis(*f.state, f.folders, f.request("", "j "));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("CAD_FILE_INVALID: ")) << refused.error();
  }
  // Runs while the task is still alive, so the id can only be free if the refusal released it.
  const auto next = f.analyze(f.request(drawing, "j"));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->at("jobId"), "j");
}

TEST(CadAnalysis, TwoAnalysesOfOneDrawingTakeTurns) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  // Each run holds a marker in the shared cache folder and fails if it finds the other's.
  const json options{{"mode", "sleep"}, {"ms", 300}, {"exclusive", true}};
  // Both start at once on one drawing, so they share a cache folder and must be run one after the
  // other.
  auto first = f.analyze_later(f.request(drawing, "a", options));
  auto second = f.analyze_later(f.request(drawing, "b", options));
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a.has_value()) << a.error();
  EXPECT_TRUE(b.has_value()) << b.error();
}

TEST(CadAnalysis, BrokenLocksAreReportedWithTheirTexts) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  // Puts the job registry into its broken state; analyses and cancels both report it with its
  // text.
  f.state->cad_jobs.break_for_test();
  EXPECT_EQ(f.analyze(f.request(drawing, "j")), std::unexpected(std::string("CAD任务状态不可用")));
  EXPECT_EQ(cancel_cad_job(f.state->cad_jobs, "j"), std::unexpected(std::string("CAD任务状态不可用")));
  // With both broken, the analysis reports the path set, so the approval check comes before the
  // job registration.
  f.state->cad_paths.break_for_test();
  EXPECT_EQ(f.analyze(f.request(drawing, "j")), std::unexpected(std::string("CAD文件选择状态不可用")));
  f.dialogs.answer_open(drawing);
  EXPECT_EQ(test::pick_cad_file(f.dialogs, f.state->cad_paths), std::unexpected(std::string("CAD文件选择状态不可用")));
}

TEST(CadSidecar, TheSearchTakesTheFirstRegularFileInItsOrder) {
  test::ModelingFixture f;
  const fs::path resources = f.home.root() / "resources";
  const fs::path program_dir = f.home.root() / "program";
  fs::create_directories(f.home.root() / "a-folder");
  struct Case {
    std::vector<fs::path> present;
    CadSidecarSearch search;
    std::optional<fs::path> found;
  };
  const fs::path env_file = f.home.root() / "custom-normalizer";
  const fs::path in_resources = resources / "zendur-cad-normalizer";
  const fs::path in_binaries = resources / "binaries" / "zendur-cad-normalizer";
  const fs::path beside = program_dir / "zendur-cad-normalizer";
  // The order searched is the variable's file, resources/, resources/binaries/, then the program's
  // folder, and only regular files count.
  const Case cases[] = {
      {{env_file, in_resources}, {env_file.string(), resources, program_dir}, env_file},
      // A folder or a missing file named by the variable: the search goes on.
      {{in_resources}, {(f.home.root() / "a-folder").string(), resources, program_dir}, in_resources},
      {{in_binaries, beside}, {(f.home.root() / "missing").string(), resources, program_dir}, in_binaries},
      {{beside}, {std::nullopt, resources, program_dir}, beside},
      {{beside}, {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{}, {std::nullopt, resources, program_dir}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from no candidates at all, so files left by the case before cannot be
    // found.
    fs::remove_all(resources);
    fs::remove_all(program_dir);
    fs::remove(env_file);
    for (const auto& p : c.present) write_bytes(p, "#!/bin/sh\n");
    auto found = locate_cad_sidecar(c.search);
    if (c.found) {
      EXPECT_EQ(found, *c.found);
    } else {
      EXPECT_EQ(found, std::unexpected(std::string("CAD_SIDECAR_MISSING: CAD解析组件未安装，请重新构建或安装桌面版")));
    }
  }
}

TEST(CadSidecar, AProgramThatCannotStartIsNamedInTheAnswer) {
  CadFixture f;
  const fs::path drawing = f.picked("plan.dwg");
  const fs::path not_executable = f.home.root() / "normalizer";
  write_bytes(not_executable, "not a program");
  // Read and write only: the file is found as a regular file but cannot be run.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  ModelingConfig config;
  config.sidecar.env_value = not_executable.string();
  config.launcher = &f.launcher;
  ModelingState state(config);
  ASSERT_TRUE(state.cad_paths.approve(fs::canonical(drawing)).has_value());
  auto result = analyze_cad_file(state, f.folders, f.request(drawing, "j"));
  ASSERT_FALSE(result.has_value());
  // The answer names the program, followed by a reason in parentheses.
  EXPECT_TRUE(result.error().starts_with("CAD_SIDECAR_START_FAILED: " + not_executable.string() + " (")) << result.error();
  EXPECT_TRUE(result.error().ends_with(")")) << result.error();
  // The job is gone with its analysis.
  EXPECT_EQ(cancel_cad_job(state.cad_jobs, "j"), false);
}

TEST(CadSidecar, TheErrorDetailAndExitCodeAsThePageSeesThem) {
  struct Case {
    std::string err;
    bool truncated;
    std::string detail;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF bad input\n", false, " bad input"},
      {"  \xEF\xBB\xBFx  ", false, "x"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", false, "\xEF\xBB\xBFx"},
      {"bad \xC3", false, ""},
      {"cut at the cap \xE5\xA4", true, "cut at the cap"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    ProcessExit exit;
    exit.code = 2;
    exit.err = c.err;
    exit.err_truncated = c.truncated;
    EXPECT_EQ(cad_error_detail(exit), c.detail) << c.err;
  }
  ProcessExit killed;
  killed.signal = SIGKILL;
  // A death by a signal is reported as 128 plus the signal number, like a shell does: 128 + 9 =
  // 137.
  EXPECT_EQ(cad_exit_code(killed), 137);
  ProcessExit exited;
  exited.code = 3;
  // A normal exit is reported with its own code.
  EXPECT_EQ(cad_exit_code(exited), 3);
}

}  // namespace
}  // namespace calvisk
