// The modeling project file: the save/load round trip, the one-time v2 backup, the size limits, and
// saves killed between their steps.
#include "modeling/modeling_project.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json.hpp"
#include "modeling_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::read_bytes;
using test::write_bytes;
namespace fs = std::filesystem;

struct ProjectFixture : test::ModelingFixture {
  fs::path file() const { return modeling_root() / "project.json"; }
  fs::path backup() const { return modeling_root() / "project.v2.backup.json"; }

  std::expected<nlohmann::ordered_json, std::string> save(json project, const ProjectSaveHook& hook = {}) {
    return save_zendur_project(folders, ZendurSaveProjectRequest{project_dir(), "p", std::move(project)},
                               ProjectFileOptions{limit, hook});
  }
  std::expected<nlohmann::ordered_json, std::string> load() {
    return load_zendur_project(folders, ZendurLoadProjectRequest{project_dir(), "p"}, ProjectFileOptions{limit, {}});
  }

  std::uint64_t limit = kProjectFileLimit;
  std::optional<std::string> project_dir() const { return "  " + project.string() + " "; }
};

json v2_project() { return json{{"version", "zendur-project-v2"}, {"walls", {1, 2}}}; }
json v3_project(int n) { return json{{"version", "zendur-project-v3"}, {"walls", {n}}, {"b", {{"z", 1}, {"a", 2}}}}; }

TEST(ModelingProject, ASaveIsReadBackAndWrittenPrettyWithSortedKeys) {
  ProjectFixture f;
  auto none = f.load();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->dump(), (nlohmann::ordered_json{{"path", f.file().string()}, {"project", nullptr}}).dump());

  const json project = json::parse(R"({"version":"zendur-project-v3","zeta":1.5,"alpha":{"y":[1,2],"b":"图"},"n":-3})");
  auto saved = f.save(project);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->dump(), (nlohmann::ordered_json{{"path", f.file().string()}, {"project", project}}).dump());
  EXPECT_EQ(read_bytes(f.file()),
            "{\n  \"alpha\": {\n    \"b\": \"图\",\n    \"y\": [\n      1,\n      2\n    ]\n  },\n  \"n\": -3,\n"
            "  \"version\": \"zendur-project-v3\",\n  \"zeta\": 1.5\n}");
  EXPECT_EQ((*f.load())["project"], project);
  // Only the project file is in the folder: no temporary file is left behind.
  EXPECT_EQ(test::names_in(f.modeling_root()), std::vector<std::string>{"project.json"});

  for (const json& value : {json(nullptr), json::array({1, "a"}), json(42)}) {
    ASSERT_TRUE(f.save(value).has_value());
    EXPECT_EQ((*f.load())["project"], value);
  }
  EXPECT_EQ(read_bytes(f.file()), "42");
}

TEST(ModelingProject, TheFileIsThePrettyDumpByteForByte) {
  // What the page sends, in its own member order, with every kind of value the file must keep exactly.
  const json project = json::parse(R"({
    "version": "zendur-project-v3", "updatedAt": "2026-01-01T00:00:00Z",
    "walls": [{"id": "w1", "start": [0, 0.25], "end": [3000.5, 1e-7], "thickness": 240, "height": -2800},
              {"id": "w2", "start": [1.7976931348623157e308, 5e-324], "end": [18446744073709551615, -9223372036854775808]}],
    "rooms": [], "openings": {}, "layers": [[], [{}], [[1, [2, {"k": []}]]]],
    "camera": {"z": true, "a": false, "m": null, "position": [0.1, 0.2, 0.30000000000000004]},
    "renderHistory": [{"prompt": "客厅，北欧风格 \"quoted\" back\\slash tab\t nl\n ctl\u0001 del\u007f 😀 \u2028",
                       "image": "data:image/png;base64,iVBORw0KGgo="}],
    "settings": {"travel": {"speed": 1.2}, "render": {"quality": "high"}}, "": "empty key", "Z": 0, "é": 1
  })");
  // As the file was always written: nlohmann's dump with two spaces, non-ASCII raw.
  const std::string expected = project.dump(2, ' ', false, json::error_handler_t::replace);
  ProjectFixture f;
  ASSERT_TRUE(f.save(project).has_value());
  EXPECT_EQ(read_bytes(f.file()), expected);
  // A string that is not UTF-8 (only a native caller can make one) is written with U+FFFD as before.
  const json broken{{"version", "zendur-project-v3"}, {"name", std::string("a\xff\xe4\xb8" "b")}};
  ASSERT_TRUE(f.save(broken).has_value());
  EXPECT_EQ(read_bytes(f.file()), broken.dump(2, ' ', false, json::error_handler_t::replace));
}

TEST(ModelingProject, TheSizeLimitHoldsForSavesAndLoads) {
  EXPECT_EQ(kProjectFileLimit, 83'886'080u);
  ProjectFixture f;
  f.limit = 1000;
  // A JSON string written pretty is its text plus two quotes.
  json project(std::string(998, 'x'));
  ASSERT_TRUE(f.save(project).has_value());
  EXPECT_EQ(fs::file_size(f.file()), 1000u);
  EXPECT_EQ((*f.load())["project"], project);

  project.get_ref<std::string&>().push_back('x');
  EXPECT_EQ(f.save(project), std::unexpected(std::string("AI建模项目超过80MB，请删除过多的内联渲染记录后重试")));
  EXPECT_EQ(fs::file_size(f.file()), 1000u);

  test::write_bytes(f.file(), json_pretty(project));
  EXPECT_EQ(f.load(), std::unexpected(std::string("AI建模项目文件超过80MB，拒绝载入")));
  // The size on disk decides before anything is read: a sparse file of the real limit plus one.
  f.limit = kProjectFileLimit;
  test::write_sparse(f.file(), kProjectFileLimit + 1);
  EXPECT_EQ(f.load(), std::unexpected(std::string("AI建模项目文件超过80MB，拒绝载入")));
}

TEST(ModelingProject, AV3SaveOverAV2FileKeepsTheOldBytesOnce) {
  struct Case {
    std::string old_file;  // empty: none
    json project;
    bool backed_up;
  };
  const std::string v2 = "{\"version\":\"zendur-project-v2\",\"walls\":[1]}  ";
  const Case cases[] = {
      {v2, v3_project(1), true},
      {v2, json{{"version", "zendur-project-V3"}}, false},
      {v2, json{{"version", "zendur-project-v4"}}, false},
      {v2, json(nullptr), false},
      {"{\"version\":\"zendur-project-v1\"}", v3_project(1), false},
      {"{not json", v3_project(1), false},
      {"", v3_project(1), false},
  };
  for (const auto& c : cases) {
    ProjectFixture f;
    if (!c.old_file.empty()) write_bytes(f.file(), c.old_file);
    ASSERT_TRUE(f.save(c.project).has_value());
    EXPECT_EQ(fs::exists(f.backup()), c.backed_up) << c.old_file << " " << c.project;
    if (c.backed_up) {
      EXPECT_EQ(read_bytes(f.backup()), c.old_file);
    }
  }
  // A backup is written once and never replaced.
  ProjectFixture f;
  write_bytes(f.file(), v2);
  ASSERT_TRUE(f.save(v3_project(1)).has_value());
  write_bytes(f.file(), "{\"version\":\"zendur-project-v2\",\"walls\":[2]}");
  ASSERT_TRUE(f.save(v3_project(2)).has_value());
  EXPECT_EQ(read_bytes(f.backup()), v2);
}

TEST(ModelingProject, ALoadFallsBackToTheTemporaryFileOnlyWhenTheProjectFileIsMissing) {
  ProjectFixture f;
  // An older client that failed between deleting the old file and renaming the new one left this.
  write_bytes(f.modeling_root() / "project.json.tmp", R"({"version":"zendur-project-v3","walls":[7]})");
  auto loaded = f.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ((*loaded)["path"], f.file().string());
  EXPECT_EQ((*loaded)["project"]["walls"], json::array({7}));

  // A save never writes over it before the new file is in place.
  ASSERT_TRUE(f.save(v3_project(8)).has_value());
  EXPECT_EQ(read_bytes(f.modeling_root() / "project.json.tmp"), R"({"version":"zendur-project-v3","walls":[7]})");
  EXPECT_EQ((*f.load())["project"]["walls"], json::array({8}));

  // A folder under the project file's name is no project, and no reason to look elsewhere.
  fs::remove(f.file());
  fs::create_directory(f.file());
  EXPECT_EQ((*f.load())["project"], nullptr);

  // A damaged project file is still an error: only the leftover temporary is taken or left.
  fs::remove(f.file());
  write_bytes(f.file(), "{broken");
  auto broken = f.load();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("AI建模项目JSON无效 " + f.file().string() + ": ")) << broken.error();
}

TEST(ModelingProject, ATemporaryCutShortIsNoProject) {
  // A save that died while writing the temporary leaves any prefix of the pretty text.
  const std::string whole = json_pretty(v3_project(9));
  std::vector<std::string> partial{"", "{broken", whole.substr(0, whole.size() - 1), whole.substr(0, whole.size() / 2),
                                   whole.substr(0, 1)};
  for (const std::string& bytes : partial) {
    ProjectFixture f;
    write_bytes(f.modeling_root() / "project.json.tmp", bytes);
    auto loaded = f.load();
    ASSERT_TRUE(loaded.has_value()) << bytes << ": " << loaded.error();
    EXPECT_EQ(loaded->dump(), (nlohmann::ordered_json{{"path", f.file().string()}, {"project", nullptr}}).dump())
        << bytes;
  }
  // A temporary over the size limit is not read at all.
  ProjectFixture f;
  f.limit = whole.size() - 1;
  write_bytes(f.modeling_root() / "project.json.tmp", whole);
  auto large = f.load();
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_EQ((*large)["project"], nullptr);
  // The same bytes whole are the project.
  f.limit = whole.size();
  EXPECT_EQ((*f.load())["project"], v3_project(9));
}

TEST(ModelingProject, AnOutputFolderOfSpacesMeansTheDefaultProjectFolder) {
  ProjectFixture f;
  auto saved = save_zendur_project(f.folders, ZendurSaveProjectRequest{std::string("   "), "我的/项目", json(1)});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string path = (*saved)["path"];
  EXPECT_TRUE(path.ends_with("/我的-项目/AI建模/project.json")) << path;
  EXPECT_EQ((*load_zendur_project(f.folders, ZendurLoadProjectRequest{std::nullopt, "我的/项目"}))["project"], 1);
}

// Runs a save in a child process that is killed at `step`; the parent then reads what is on disk.
void save_killed_at(ProjectFixture& f, ProjectSaveStep step, const json& project) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)f.save(project, [step](ProjectSaveStep at) {
      if (at == step) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ModelingProject, ASaveKilledAtAnyStepLeavesTheOldOrTheNewProject) {
  const std::string old_bytes = json_pretty(v2_project());
  struct Case {
    ProjectSaveStep step;
    bool new_project;
  };
  const Case cases[] = {
      {ProjectSaveStep::BackupWritten, false},
      {ProjectSaveStep::TemporaryWritten, false},
      {ProjectSaveStep::Replaced, true},
  };
  for (const auto& c : cases) {
    ProjectFixture f;
    write_bytes(f.file(), old_bytes);
    save_killed_at(f, c.step, v3_project(3));
    auto loaded = f.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ((*loaded)["project"], c.new_project ? v3_project(3) : v2_project()) << static_cast<int>(c.step);
    EXPECT_EQ(read_bytes(f.backup()), old_bytes);
    // The next save completes the job and keeps the one backup.
    ASSERT_TRUE(f.save(v3_project(4)).has_value());
    EXPECT_EQ((*f.load())["project"], v3_project(4));
    EXPECT_EQ(read_bytes(f.backup()), old_bytes);
  }
}

}  // namespace
}  // namespace calvisk

namespace calvisk {
namespace {

// "AI建模" below the page's project folder is never a link: a load answers no project rather than an
// outside one, and a save writes nothing outside.
TEST(ModelingProject, AModelingFolderThatIsALinkIsNeverFollowed) {
  ProjectFixture f;
  const fs::path outside = f.home.root() / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "project.json", R"({"version":"zendur-project-v3","outside":true})");
  fs::create_directory_symlink(outside, f.modeling_root());
  auto loaded = f.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ((*loaded)["project"], nullptr);
  auto saved = f.save(v3_project(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(),
            "创建AI建模项目目录失败 " + f.modeling_root().string() + ": " + std::strerror(ELOOP));
  EXPECT_EQ(read_bytes(outside / "project.json"), R"({"version":"zendur-project-v3","outside":true})");
  EXPECT_EQ(test::names_in(outside), std::vector<std::string>{"project.json"});
}

// Files of the user that merely look like temporaries stay through every save beside them.
TEST(ModelingProject, TheUsersLookAlikeFilesSurviveASave) {
  ProjectFixture f;
  const std::vector<std::string> look_alikes = {".notes.2023.12.tmp", ".diary.4194000.7.tmp", ".project.json.1.1.tmp",
                                                "clip.2024.05.mp4.part"};
  for (const auto& name : look_alikes) write_bytes(f.modeling_root() / name, "mine");
  ASSERT_TRUE(f.save(v3_project(1)).has_value());
  ASSERT_TRUE(f.save(v3_project(2)).has_value());
  for (const auto& name : look_alikes) EXPECT_EQ(read_bytes(f.modeling_root() / name), "mine") << name;
}

}  // namespace
}  // namespace calvisk
