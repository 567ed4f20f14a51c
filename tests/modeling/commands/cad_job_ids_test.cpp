// CAD job ids through the dispatcher, where an analysis's id is registered as its call is accepted: an
// id that a running analysis holds refuses the next call under it and stays with the running one, and a
// call refused before its analysis started leaves its id free by the time it is answered.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modeling/cad_jobs.hpp"
#include "command_fixture.hpp"
#include "shell/command_table.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::write_bytes;
namespace fs = std::filesystem;

struct CadCommands : test::CommandFixture {
  // A drawing picked through the command, as the page does before an analysis; its path as answered.
  json picked(const std::string& name, const std::string& content = "0\nSECTION\n") {
    const fs::path drawing = home.root() / "drawings" / name;
    write_bytes(drawing, content);
    dialogs.answer_open(drawing);
    auto answer = call("zendur_pick_cad", json::object());
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? json((*answer)["path"].get<std::string>()) : json(drawing.string());
  }

  json analysis(json path, const std::string& job_id, json options = nullptr) {
    return json{{"request", {{"path", std::move(path)},
                             {"outputDir", project.string()},
                             {"projectName", "p"},
                             {"jobId", job_id},
                             {"options", std::move(options)}}}};
  }
};

// An answer as text, so that a failure shows what came.
std::string shown(const CommandResult& answer) {
  return answer ? "answered " + answer->dump() : "rejected " + answer.error();
}

std::string rejected(std::string_view text) { return "rejected " + std::string(text); }

// Long enough to outlast the test, short enough that a cancel that misses fails it instead of hanging.
const json kRunsUntilCancelled{{"mode", "grandchild"}, {"ms", 15'000}};

TEST(CadJobIds, ACallUnderTheIdOfARunningAnalysisIsRefusedAndTheRunningOneKeepsIt) {
  CadCommands f;
  const json drawing = f.picked("plan.dwg");
  const json other = f.picked("other.dwg", "different content");
  auto first = f.invoke("zendur_analyze_cad", f.analysis(drawing, "j", kRunsUntilCancelled));
  // Registered as it was accepted: the id is taken before the first analysis has done anything.
  EXPECT_EQ(shown(f.call("zendur_analyze_cad", f.analysis(other, " j"))),
            rejected("CAD_JOB_ID_IN_USE: 该分析任务ID仍在运行"));
  // The cancel still reaches the first analysis, not the refused one.
  EXPECT_EQ(shown(f.call("zendur_cancel_cad_job", json{{"jobId", "j"}})), "answered true");
  EXPECT_EQ(shown(f.wait(first)), rejected("CAD_ANALYSIS_FAILED(137): "));
  EXPECT_EQ(shown(f.call("zendur_cancel_cad_job", json{{"jobId", "j"}})), "answered false");
}

// The id is free when the refusal is answered (not only once the call's task is gone after it), so the
// page's next analysis under it goes ahead.
TEST(CadJobIds, ACallRefusedBeforeItsAnalysisStartedLeavesItsIdFreeByItsAnswer) {
  CadCommands f;
  const json drawing = f.picked("plan.dwg");
  const fs::path not_picked = f.home.root() / "drawings" / "unpicked.dwg";
  write_bytes(not_picked, "0\nSECTION\n");
  struct Case {
    const char* name;
    json path;
    std::string refusal;  // the start of it
  };
  const Case cases[] = {
      {"no path", "", "CAD_FILE_INVALID: "},
      {"a missing file", (f.home.root() / "drawings" / "missing.dwg").string(), "CAD_FILE_INVALID: "},
      {"a drawing never picked", not_picked.string(), "CAD_PATH_NOT_SELECTED: 请通过“选择CAD文件”按钮重新选择文件"},
      {"a request that cannot be read", 42, "invalid args `request` for command `zendur_analyze_cad`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto free_at_answer = std::make_shared<std::optional<bool>>();
    ModelingState& state = *f.state;
    auto refused = f.invoke("zendur_analyze_cad", f.analysis(c.path, "j"), [&state, free_at_answer](const auto&) {
      auto probe = std::make_shared<CadJob>();
      *free_at_answer = state.cad_jobs.reserve("j", probe).has_value();
      if (**free_at_answer) state.cad_jobs.release("j", probe);
    });
    const CommandResult answer = f.wait(refused);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with(c.refusal)) << answer.error();
    EXPECT_EQ(*free_at_answer, true) << "the refused call still held its job id when it was answered";

    auto next = f.call("zendur_analyze_cad", f.analysis(drawing, "j"));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ((*next)["jobId"], "j");
  }
}

}  // namespace
}  // namespace calvisk
