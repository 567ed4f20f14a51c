// The image commands through the dispatcher, as a page calls them: their kinds, argument reading,
// answers, and the progress events that reach every window while a generation runs.
#include <gtest/gtest.h>

#include "imagegen/imagegen_fixture.hpp"
#include "shell/command_rows.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

struct ImageApp {
  test::ImageGenFixture fx;
  test::ShellApp app;

  ImageApp() {
    app.state.services.session = &fx.store;
    app.state.services.folders = &fx.folders;
    fx.sign_in();
    app.start();
  }
};

TEST(ImagegenRows, BothCommandsAreAsyncRows) {
  EXPECT_EQ(imagegen_command_rows().size(), 2u);
  for (std::string_view name : {"client_generate_image", "client_analyze_style"}) {
    const CommandRow* row = command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->kind, CommandKind::Async) << name;
  }
}

TEST(ImagegenRows, AGenerationAnswersAndItsProgressReachesEveryWindow) {
  ImageApp a;
  a.fx.gateway.script("/v1/images/generations",
                      test::json_reply(200, test::b64_json_reply({test::png_image(700, 1), test::png_image(800, 2)})));
  json request = a.fx.request("auto", "qwen-image", {{"model", "qwen-image"}, {"n", 2}});
  request["image_count"] = 2;
  auto answer = a.app.call("client_generate_image", json{{"request", request}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["success"], true);
  EXPECT_EQ((*answer)["generatedImages"].size(), 2u);

  std::vector<std::string> stages;
  for (const auto& e : a.app.shell.events()) {
    if (e.event != "image-generation-progress") continue;
    EXPECT_FALSE(e.target.has_value());  // every window, not one
    EXPECT_EQ(e.payload["progressId"], "p-1");
    stages.push_back(e.payload["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"model_response", "response_receive", "base64_decode", "file_save"}));
}

TEST(ImagegenRows, ArgumentsAndFailuresAsThePageSeesThem) {
  ImageApp a;
  EXPECT_EQ(a.app.call("client_generate_image", json::object()),
            test::rejected("invalid args `request` for command `client_generate_image`: command "
                           "client_generate_image missing required key request"));
  EXPECT_EQ(a.app.call("client_analyze_style", json::object()),
            test::rejected("invalid args `request` for command `client_analyze_style`: command "
                           "client_analyze_style missing required key request"));
  EXPECT_EQ(a.app.call("client_generate_image", json{{"request", json{{"model", "m"}}}}),
            test::rejected("生成参数不能为空"));
  EXPECT_EQ(a.app.call("client_analyze_style", json{{"request", json{{"model", "m"}, {"prompt", "p"}}}}),
            test::rejected("请先上传装修风格参考图"));
}

TEST(ImagegenRows, AStyleAnalysisAnswersTheGatewaysReply) {
  ImageApp a;
  const json request = {{"model", "gpt-5"},
                        {"prompt", "风格"},
                        {"images", {test::reference_image("a.png", "image/png", test::png_image(300))}}};
  auto answer = a.app.call("client_analyze_style", json{{"request", request}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, test::ModelGateway::chat_document());
}

}  // namespace
}  // namespace calvisk
