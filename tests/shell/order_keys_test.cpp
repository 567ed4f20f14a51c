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
  auto checked = JsonArgsText::from_text(text);
  EXPECT_TRUE(checked.has_value()) << text;
  std::vector<InvokePayload> forms{json::parse(text)};
  if (checked) forms.emplace_back(*checked);
  return forms;
}

std::string key(std::string_view command, const InvokePayload& args) {
  const CommandRow* row = command_table().find(command);
  if (row == nullptr || row->order == nullptr) return "no order key for " + std::string(command);
  return row->order(args);
}

struct KeyCase {
  const char* name;
  const char* command_a;
  const char* args_a;
  const char* command_b;
  const char* args_b;
  bool shared;
};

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
    EXPECT_EQ(key(c.command_a, a.front()), key(c.command_a, a.back())) << c.name << ": the forms disagree";
  }
}

constexpr const char* kSave = "zendur_save_project";
constexpr const char* kLoad = "zendur_load_project";
constexpr const char* kGlb = "zendur_write_glb";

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

TEST(OrderKeys, OneGlbTargetOneKey) {
  check({
      {"blanks around the target", kGlb, R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":" /m/a.glb\u3000","bytes":[]}})", true},
      {"doubled separators and dot components", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"//m/.//a.glb","bytes":[]}})", true},
      {"the project, which the target does not depend on", kGlb,
       R"({"request":{"outputDir":"/p/x","projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"B","targetPath":"/m/a.glb","bytes":[]}})", true},

      {"other targets", kGlb, R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/m/b.glb","bytes":[]}})", false},
      {"letter case", kGlb, R"({"request":{"projectName":"A","targetPath":"/m/a.glb","bytes":[]}})", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/m/A.glb","bytes":[]}})", false},
      {"a project file is no GLB target", kGlb,
       R"({"request":{"projectName":"A","targetPath":"/p/x/AI建模/project.json","bytes":[]}})", kSave,
       R"({"request":{"outputDir":"/p/x","projectName":"A","project":{}}})", false},
  });
}

// A repeated key: the key follows the value the argument readers hand the body, the last.
TEST(OrderKeys, ARepeatedKeyCountsWithItsLastValue) {
  const auto repeated = both_forms(R"({"request":{"outputDir":"a","outputDir":"b","projectName":"p","project":{}}})");
  for (const InvokePayload& args : repeated) {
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
