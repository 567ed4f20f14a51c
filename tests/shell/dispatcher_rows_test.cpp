// The dispatcher against a table of its own: matching, reading order, and a throwing sync body.
#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/command_table.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

struct Recorded {
  int calls = 0;
  std::optional<CommandResult> answer;
  int answers = 0;
};

CommandInvocation invocation(std::string name, InvokePayload payload, Recorded& recorded) {
  return CommandInvocation{std::move(name), std::move(payload), "main", [&recorded](CommandResult result) {
                             recorded.answer = std::move(result);
                             ++recorded.answers;
                           }};
}

TEST(DispatcherRows, MatchesNamesByteForByte) {
  int runs = 0;
  const CommandTable table({
      {"echo_text", CommandKind::Sync,
       [&runs](const CommandContext& c, const InvokePayload& args) -> CommandResult {
         ++runs;
         auto text = read_text_arg(c.command, "text", args);
         if (!text) return std::unexpected(text.error());
         return json(*text);
       }},
  });
  for (const char* name : {"Echo_text", "echo_text ", " echo_text", "echo_tex"}) {
    Recorded recorded;
    auto call = invocation(name, json{{"text", "a"}}, recorded);
    EXPECT_FALSE(invoke_handler(call, CommandServices{}, table)) << name;
    EXPECT_EQ(call.command, name);  // left for the caller's rejection
    EXPECT_EQ(recorded.answers, 0);
  }
  Recorded recorded;
  auto call = invocation("echo_text", json{{"text", "你好"}}, recorded);
  EXPECT_TRUE(invoke_handler(call, CommandServices{}, table));
  EXPECT_EQ(recorded.answer, CommandResult("你好"));
  EXPECT_EQ(runs, 1);
}

TEST(DispatcherRows, AThrowingSyncBodyIsAnsweredWithOneLineOnStandardError) {
  const CommandTable table({
      {"explode", CommandKind::Sync,
       [](const CommandContext&, const InvokePayload&) -> CommandResult { throw std::runtime_error("炸了"); }},
      {"explode_oddly", CommandKind::Sync, [](const CommandContext&, const InvokePayload&) -> CommandResult { throw 42; }},
  });
  const std::pair<const char*, const char*> cases[] = {{"explode", "炸了"}, {"explode_oddly", "unknown exception"}};
  for (const auto& [name, text] : cases) {
    Recorded recorded;
    auto call = invocation(name, json::object(), recorded);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(invoke_handler(call, CommandServices{}, table));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorded.answers, 1);
    EXPECT_EQ(recorded.answer, CommandResult(std::unexpected(std::string(text))));
    EXPECT_EQ(err, std::string("calvisk: command ") + name + " failed: " + text + "\n");
  }
}

TEST(DispatcherRows, ApplicationTableHasEachNameOnceWithinTheKnownLengths) {
  const auto rows = command_table().rows();
  EXPECT_GE(rows.size(), 23u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_GE(rows[i].name.size(), 12u) << rows[i].name;
    EXPECT_LE(rows[i].name.size(), 37u) << rows[i].name;
    if (i > 0) {
      EXPECT_LT(rows[i - 1].name, rows[i].name);
    }
    EXPECT_EQ(command_table().find(rows[i].name), &rows[i]);
  }
  const std::pair<const char*, CommandKind> kinds[] = {
      {"open_history_window", CommandKind::Sync}, {"get_window_fullscreen", CommandKind::Sync},
      {"clear_history_drag_payload", CommandKind::Sync}, {"open_external_url", CommandKind::Async},
      {"client_login", CommandKind::Async}, {"client_logout", CommandKind::Async},
      {"client_latency", CommandKind::Async}, {"client_config", CommandKind::Async}};
  for (const auto& [name, kind] : kinds) {
    ASSERT_NE(command_table().find(name), nullptr) << name;
    EXPECT_EQ(command_table().find(name)->kind, kind) << name;
  }
}

}  // namespace
}  // namespace calvisk
