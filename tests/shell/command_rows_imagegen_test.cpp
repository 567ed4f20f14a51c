// The image commands through the dispatcher, as a page calls them: their kinds, argument reading,
// answers, and the progress events that reach every window while a generation runs.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "imagegen/imagegen_fixture.hpp"
#include "platform/invoke_message.hpp"
#include "shell/command_rows.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Services are set and the session signed in before start, so the shell starts with a session and
// folders to use.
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
  // One scripted reply carries two images, matching the request's count of 2.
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
    // An event with no target is sent to every window.
    EXPECT_FALSE(e.target.has_value());  // every window, not one
    EXPECT_EQ(e.payload["progressId"], "p-1");
    stages.push_back(e.payload["stage"]);
  }
  // The stages must arrive in exactly this order for a single generation.
  EXPECT_EQ(stages, (std::vector<std::string>{"model_response", "response_receive", "base64_decode", "file_save"}));
}

// A missing request is refused by the argument reader with the standard text; a request with too
// little content is refused by the command with its own message, passed to the page unchanged.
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

// The arguments as a large message hands them over: their checked text, read key by key.
InvokePayload as_text(const json& arguments) {
  // EXPECT instead of ASSERT, because ASSERT returns void and this function must return a payload.
  auto text = JsonArgsText::from_text(json_compact(arguments));
  EXPECT_TRUE(text.has_value()) << text.error();
  return std::move(*text);
}

// A "\/" for every "/" of a data URL, as some encoders write it.
std::string escaped_slashes(std::string_view text) {
  // For example, "a/b" becomes "a\/b". JSON reads "\/" as "/", so the decoded value is unchanged
  // and only the text differs.
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Each provider is called three times with the same arguments: parsed, as checked text, and as
// text with escaped slashes. What reaches the gateway must be identical each time.
TEST(ImagegenRows, AGenerationFromALargeMessagesTextSendsWhatTheParsedOneSends) {
  ImageApp a;
  a.fx.gateway.add_gemini_model("gemini-2.5-flash-image-2K");
  const std::string google = "/v1beta/models/gemini-2.5-flash-image-2K:generateContent";
  const std::string png1 = test::png_image(400, 1), png2 = test::png_image(600, 2);
  const std::string result = test::png_image(900, 3);

  for (const std::string provider : {"google", "openai"}) {
    SCOPED_TRACE(provider);
    json request = a.fx.request(provider, provider == "google" ? "gemini-2.5-flash-image" : "gpt-image-2");
    request["history_metadata"] = {{"room", "客厅"}};
    // The pad pushes the arguments past kLargeArgsBytes, the size at which a message keeps them as
    // text.
    request["pad"] = std::string(kLargeArgsBytes, 'x');  // past the size that is kept as text
    // The list mixes a normal reference, a non-object entry and an entry holding only data_url;
    // that third entry's image has to reach the gateway.
    request["images"] = {test::reference_image("a.png", "image/png", png1), "not an object",
                         json{{"data_url", test::data_url("image/png", png2)}}};
    const json arguments{{"request", request}};
    // The same arguments with the second image's data URL escaped: the text holds "\/", the value does not.
    std::string escaped = json_compact(arguments);
    const std::string plain_url = json_compact(json(test::data_url("image/png", png2)));
    // Only the first occurrence, the second image's URL, is rewritten with escaped slashes.
    escaped.replace(escaped.find(plain_url), plain_url.size(), escaped_slashes(plain_url));

    std::vector<test::Result> answers;
    // Route 0 sends parsed JSON, route 1 the checked text, route 2 the escaped text; a reply is
    // scripted before each call.
    for (int route = 0; route < 3; ++route) {
      if (provider == "google") {
        a.fx.gateway.script(google, test::json_reply(200, test::gemini_inline_reply({result})));
      } else {
        a.fx.gateway.script("/v1/images/edits", test::json_reply(200, test::b64_json_reply({result})));
      }
      InvokePayload payload = arguments;
      if (route == 1) payload = as_text(arguments);
      if (route == 2) payload = *JsonArgsText::from_text(escaped);
      answers.push_back(a.app.call("client_generate_image", std::move(payload)));
      ASSERT_TRUE(answers.back().has_value()) << answers.back().error();
    }
    for (const auto& answer : answers) {
      EXPECT_EQ((*answer)["success"], true);
      EXPECT_EQ((*answer)["requestMode"], (*answers[0])["requestMode"]);
      EXPECT_EQ((*answer)["generatedImages"].size(), 1u);
    }
    if (provider == "google") {
      const auto sent = a.fx.gateway.requests(google);
      ASSERT_EQ(sent.size(), 3u);
      // The body carries the third entry's image, so an entry with only data_url is still sent.
      EXPECT_NE(sent[0].body.find(base64_encode(png2)), std::string::npos);
      EXPECT_EQ(sent[1].body, sent[0].body);
      EXPECT_EQ(sent[2].body, sent[0].body);
    } else {
      const auto sent = a.fx.gateway.requests("/v1/images/edits");
      ASSERT_EQ(sent.size(), 3u);
      for (const auto& request_sent : sent) {
        ASSERT_EQ(request_sent.parts.size(), sent[0].parts.size());
        for (std::size_t i = 0; i < sent[0].parts.size(); ++i) {
          EXPECT_EQ(request_sent.parts[i].name, sent[0].parts[i].name);
          EXPECT_EQ(request_sent.parts[i].file_name, sent[0].parts[i].file_name);
          EXPECT_EQ(request_sent.parts[i].content, sent[0].parts[i].content);
        }
      }
      // In the multipart route the third entry becomes the part named input_3.png, and its content
      // must be the same image bytes.
      const auto third = std::ranges::find(sent[0].parts, std::string("input_3.png"), &test::RecordedPart::file_name);
      ASSERT_NE(third, sent[0].parts.end());
      EXPECT_EQ(third->content, png2);
    }
  }

  // Failures read the same from the text.
  json broken = a.fx.request("google", "gemini-2.5-flash-image");
  broken["pad"] = std::string(kLargeArgsBytes, 'x');
  // "@@@@" is not valid base64, so decoding fails and the error names the image b.png.
  broken["images"] = {json{{"dataUrl", "data:image/png;base64,@@@@"}, {"name", "b.png"}}};
  const auto parsed_failure = a.app.call("client_generate_image", json{{"request", broken}});
  ASSERT_FALSE(parsed_failure.has_value());
  EXPECT_TRUE(parsed_failure.error().starts_with("图片 base64 解码失败 b.png")) << parsed_failure.error();
  // The text route must fail with exactly the same error as the parsed route.
  EXPECT_EQ(a.app.call("client_generate_image", as_text(json{{"request", broken}})), parsed_failure);
  // Arguments that are large but lack "request" get the same missing-key error as a small message.
  EXPECT_EQ(a.app.call("client_generate_image", as_text(json{{"pad", std::string(kLargeArgsBytes, 'x')}})),
            test::rejected("invalid args `request` for command `client_generate_image`: command "
                           "client_generate_image missing required key request"));
}

TEST(ImagegenRows, AStyleAnalysisAnswersTheGatewaysReply) {
  ImageApp a;
  const json request = {{"model", "gpt-5"},
                        {"prompt", "风格"},
                        {"images", {test::reference_image("a.png", "image/png", test::png_image(300))}}};
  auto answer = a.app.call("client_analyze_style", json{{"request", request}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer is the gateway's chat document, passed through unchanged.
  EXPECT_EQ(*answer, test::ModelGateway::chat_document());
}

}  // namespace
}  // namespace calvisk
