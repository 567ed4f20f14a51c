// The order keys of the modeling project file and of a GLB target, read through the command table as the
// dispatcher reads them: two calls share a key exactly when their bodies write one file.
#include "shell/order_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_table.hpp"
#include "shell/request_records_modeling.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// The same arguments as a parsed value and as the checked text of a large message.
std::vector<InvokePayload> both_forms(std::string_view text) {
  // Returns the parsed form and, when JsonArgsText accepts the text, its checked-text form too. A
  // rejected text is flagged here and yields a single form, which check() then catches through its
  // size comparison.
  auto checked = JsonArgsText::from_text(text);
  EXPECT_TRUE(checked.has_value()) << text;
  std::vector<InvokePayload> forms{json::parse(text)};
  if (checked) forms.emplace_back(*checked);
  return forms;
}

// A command without a row or without an order function gives a string naming the command instead
// of failing, so the printed keys show the cause.
std::string key(std::string_view command, const InvokePayload& args) {
  const CommandRow* row = command_table().find(command);
  if (row == nullptr || row->order == nullptr) return "no order key for " + std::string(command);
  return row->order(args);
}

// One pair of calls and whether their order keys must be equal. The argument pointers are not
// owned; in OutputDirsThatNameOneFolder they point into the strings kept in `texts`.
struct KeyCase {
  const char* name;
  const char* command_a;
  const char* args_a;
  const char* command_b;
  const char* args_b;
  bool shared;
};

// Compares the keys form by form, parsed with parsed and text with text, so each payload kind is
// checked on its own. A size mismatch makes ASSERT_EQ return from check(), skipping the remaining
// cases.
void check(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    const auto a = both_forms(c.args_a);
    const auto b = both_forms(c.args_b);
    ASSERT_EQ(a.size(), b.size()) << c.name;
    for (std::size_t form = 0; form < a.size(); ++form) {
      const std::string key_a = key(c.command_a, a[form]);
      const std::string key_b = key(c.command_b, b[form]);
      EXPECT_EQ(key_a == key_b, c.shared) << c.name << (form == 0 ? " (parsed)" : " (text)") << "\n  " << c.args_a
                                          << " -> " << key_a << "\n  " << c.args_b << " -> " << key_b;
    }
    // The parsed and text forms of the same arguments must give one key. With only one form, front
    // and back are the same element.
    EXPECT_EQ(key(c.command_a, a.front()), key(c.command_a, a.back())) << c.name << ": the forms disagree";
  }
}

constexpr const char* kSave = "zendur_save_project";
constexpr const char* kLoad = "zendur_load_project";
constexpr const char* kGlb = "zendur_write_glb";

// Save and load share a key when they name one project file. outputDir names that folder directly:
// it is trimmed of ASCII and Unicode blanks and has separator runs and "." components folded, and
// projectName is then ignored. Without a usable outputDir, the default root plus the cleaned
// project name decides, with "" meaning the default project. Letter case always keeps keys apart.
TEST(OrderKeys, OneProjectFileOneKey) {
  check({
      {"blanks around outputDir", kSave, R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", kSave,
       R"({"request":{"outputDir":"  /p/x\t","projectName":"A","project":{}}})", true},
      {"Unicode blanks around outputDir, as the body trims them", kSave,
       R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", kSave,
       R"({"request":{"outputDir":"\u3000/p/x\u00a0\n","projectName":"A","project":{}}})", true},
      {"a trailing separator", kSave, R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", kSave,
       R"({"request":{"outputDir":"/p/x/","projectName":"A","project":{}}})", true},
      {"doubled separators and dot components", kSave, R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})",
       kSave, R"({"request":{"outputDir":"/p//./x//","projectName":"A","project":{}}})", true},
      {"the project name, ignored beside an outputDir", kSave,
       R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", kSave,
       R"({"request":{"outputDir":"/p/x","projectName":"B","project":{}}})", true},
      {"a save and a load of one file", kSave, R"({"request":{"outputDir":"/p/x/","projectName":"A","project":{}}})",
       kLoad, R"({"request":{"outputDir":" /p/x","projectName":"B"}})", true},
      {"no outputDir, a blank one and a null one", kSave, R"({"request":{"projectName":"A","project":{}}})", kLoad,
       R"({"request":{"outputDir":"  ","projectName":"A"}})", true},
      {"a null outputDir", kLoad, R"({"request":{"outputDir":null,"projectName":"A"}})", kLoad,
       R"({"request":{"projectName":"A"}})", true},
      {"project names that clean to one folder name", kSave, R"({"request":{"projectName":" a:b. ","project":{}}})",
       kLoad, R"({"request":{"projectName":"a-b"}})", true},
      {"an empty project name is the default project", kLoad, R"({"request":{"projectName":""}})", kLoad,
       R"({"request":{"projectName":"默认项目"}})", true},

      {"other outputDirs", kSave, R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", kSave,
       R"({"request":{"outputDir":"/p/y","projectName":"A","project":{}}})", false},
      {"a folder below", kSave, R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", kLoad,
       R"({"request":{"outputDir":"/p/x/A","projectName":"A"}})", false},
      {"a relative outputDir", kLoad, R"({"request":{"outputDir":"p/x","projectName":"A"}})", kLoad,
       R"({"request":{"outputDir":"/p/x","projectName":"A"}})", false},
      {"other project names under the default root", kSave, R"({"request":{"projectName":"A","project":{}}})", kSave,
       R"({"request":{"projectName":"B","project":{}}})", false},
      {"an outputDir named as the project", kLoad, R"({"request":{"outputDir":"A","projectName":"A"}})", kLoad,
       R"({"request":{"projectName":"A"}})", false},
      {"letter case", kLoad, R"({"request":{"outputDir":"/p/x","projectName":"A"}})", kLoad,
       R"({"request":{"outputDir":"/p/X","projectName":"A"}})", false},
  });
}

// outputDirs spelled apart that name one folder share a key, roots of several separators included;
// a relative folder stays apart from the absolute one and from the default root.
TEST(OrderKeys, OutputDirsThatNameOneFolder) {
  // Two outputDir spellings and whether they must share a key.
  struct DirCase {
    const char* name;
    const char* dir_a;
    const char* dir_b;
    bool shared;
  };
  // Examples: "/a/../b" and "//b" share a key, because ".." leaves "a" and the doubled root is one
  // root. "//.." equals "/" because stepping above the root stays at the root. ".." and "/.." stay
  // apart, one being relative and the other absolute.
  const std::vector<DirCase> dirs = {
      {"the root as two separators", "/", "//", true},
      {"the root as three separators", "/", "///", true},
      {"the root as separators, a dot and blanks", "//", " ///./ ", true},
      {"the root and a step above it", "//..", "/", true},
      {"a folder below a doubled root", "//a", "/a", true},
      {"inner and trailing runs", "/a//b/", "/a/b", true},
      {"a folder stepped into and out of", "/a/../b", "//b", true},
      {"a relative folder with runs", "a//b//", "a/b", true},
      {"a relative folder with a dot", "./a", "a", true},
      {"a relative folder stepped out of", "a/..", ".", true},

      {"the root and a folder", "//", "/a", false},
      {"the root and the working folder", "//", ".", false},
      {"a relative folder and the absolute one", "a", "//a", false},
      {"above the working folder and above the root", "..", "/..", false},
      {"the working folder and the default root", ".", "", false},
  };
  // The reserve is required: cases keep c_str() pointers into these strings, and a reallocation
  // during push_back would move them and leave those pointers dangling.
  std::vector<std::string> texts;
  texts.reserve(2 * dirs.size());
  std::vector<KeyCase> cases;
  for (const DirCase& d : dirs) {
    // The a side is always a save and the b side a load, both with projectName "A", so only
    // outputDir varies. Building the text with dump() quotes and escapes the spellings.
    const json save{{"request", {{"outputDir", d.dir_a}, {"projectName", "A"}, {"project", json::object()}}}};
    texts.push_back(save.dump());
    texts.push_back(json{{"request", {{"outputDir", d.dir_b}, {"projectName", "A"}}}}.dump());
    // texts[size - 2] is the save text pushed two lines above.
    cases.push_back({d.name, kSave, texts[texts.size() - 2].c_str(), kLoad, texts.back().c_str(), d.shared});
  }
  check(cases);
}

// A GLB key depends only on targetPath, normalized like outputDir, and ignores the project fields.
// An empty target differs from the root, and no GLB key equals a project save key, even for a
// target spelled as a project file.
TEST(OrderKeys, OneGlbTargetOneKey) {
  check({
      {"blanks around the target", kGlb, R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":" /m/a.glb\u3000","bytes":[]}})", true},
      {"doubled separators and dot components", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"//m/.//a.glb","bytes":[]}})", true},
      {"the root as a run of separators", kGlb, R"({"request":{"projectName":"A","targetPath":"/","bytes":[]}})",
       kGlb, R"({"request":{"projectName":"A","targetPath":"///","bytes":[]}})", true},
      {"the project, which the target does not depend on", kGlb,
       R"({"request":{"outputDir":"/p/x","projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"B","targetPath":"/m/a.glb","bytes":[]}})", true},

      {"other targets", kGlb, R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/m/b.glb","bytes":[]}})", false},
      {"letter case", kGlb, R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/m/A.glb","bytes":[]}})", false},
      {"the root and no target", kGlb, R"({"request":{"projectName":"A","targetPath":"///","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"","bytes":[]}})", false},
      {"a project file is no GLB target", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/p/x/AI建模/project.json","bytes":[]}})", kSave,
       R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", false},
  });
}

// A repeated key: the key follows the value the argument readers hand the body, the last.
TEST(OrderKeys, ARepeatedKeyCountsWithItsLastValue) {
  // First confirm that the argument reader itself keeps the last outputDir in both forms, so the
  // key cases below track what the body will see.
  const auto repeated = both_forms(R"({"request":{"outputDir":"a","outputDir":"b","projectName":"p","project":{}}})");
  for (const InvokePayload& args : repeated) {
    // The reader takes the command name, the argument name and the payload, and returns either the
    // request or an error text.
    const auto read = read_zendur_save_project_request_arg(kSave, "request", args);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->output_dir, "b");
  }
  check({
      {"outputDir repeated", kSave, R"({"request":{"outputDir":"a","outputDir":"b","projectName":"p","project":{}}})",
       kSave, R"({"request":{"outputDir":"b","projectName":"p","project":{}}})", true},
      {"outputDir repeated, not the first", kSave,
       R"({"request":{"outputDir":"a","outputDir":"b","projectName":"p","project":{}}})", kSave,
       R"({"request":{"outputDir":"a","projectName":"p","project":{}}})", false},
      {"projectName repeated", kLoad, R"({"request":{"projectName":"a","projectName":"b"}})", kLoad,
       R"({"request":{"projectName":"b"}})", true},
      {"the request repeated", kLoad, R"({"request":{"outputDir":"a","projectName":"p"},"request":{"projectName":"p"}})",
       kLoad, R"({"request":{"projectName":"p"}})", true},
      {"targetPath repeated", kGlb,
       R"({"request":{"projectName":"p","targetPath":"/m/a.glb","targetPath":"/m/b.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"p","targetPath":"/m/b.glb","bytes":[]}})", true},
  });
}

}  // namespace
}  // namespace calvisk
