// The dispatcher against a table of its own: matching, reading order, and a throwing sync body.
#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "shell/command_table.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Collects what a dispatched command sends back, so a test can check both the last answer and how
// many times an answer arrived.
struct Recorded {
  int calls = 0;
  std::optional<CommandResult> answer;
  // Counts reply callbacks, so a test can tell "answered once" from "never answered" even when no
  // answer is stored.
  int answers = 0;
};

// Builds a call whose reply lambda holds `recorded` by reference, so the Recorded must outlive
// every use of the returned invocation.
CommandInvocation invocation(std::string name, InvokePayload payload, Recorded& recorded) {
  return CommandInvocation{std::move(name), std::move(payload), "main", [&recorded](CommandResult result) {
                             recorded.answer = std::move(result);
                             ++recorded.answers;
                           }};
}

// Only the exact name dispatches; near misses must neither run the body nor answer.
TEST(DispatcherRows, MatchesNamesByteForByte) {
  int runs = 0;
  const CommandTable table({
      {"echo_text", CommandKind::Sync,
       [&runs](const CommandContext& c, const InvokePayload& args) -> CommandResult {
         ++runs;
         // A missing or mistyped "text" argument comes back as the error side of the result rather
         // than a thrown exception.
         auto text = read_text_arg(c.command, "text", args);
         if (!text) return std::unexpected(text.error());
         return json(*text);
       }},
  });
  // Each name differs from the row by a single thing: the case of one letter, a trailing space, a
  // leading space, or a dropped last character.
  for (const char* name : {"Echo_text", "echo_text ", " echo_text", "echo_tex"}) {
    Recorded recorded;
    auto call = invocation(name, json{{"text", "a"}}, recorded);
    // A failed lookup reports false instead of answering, which is why the reply count below must
    // stay at zero.
    EXPECT_FALSE(invoke_handler(call, CommandServices{}, table)) << name;
    EXPECT_EQ(call.command, name);  // left for the caller's rejection
    EXPECT_EQ(recorded.answers, 0);
  }
  Recorded recorded;
  // Non-ASCII text checks that the argument reaches the answer unchanged as UTF-8 bytes.
  auto call = invocation("echo_text", json{{"text", "你好"}}, recorded);
  EXPECT_TRUE(invoke_handler(call, CommandServices{}, table));
  EXPECT_EQ(recorded.answer, CommandResult("你好"));
  // A count of one shows that none of the four near-miss names above reached the body.
  EXPECT_EQ(runs, 1);
}

// A body that throws is still reported as handled, and the caller gets exactly one error answer.
TEST(DispatcherRows, AThrowingSyncBodyIsAnsweredWithOneLineOnStandardError) {
  const CommandTable table({
      {"explode", CommandKind::Sync,
       [](const CommandContext&, const InvokePayload&) -> CommandResult { throw std::runtime_error("炸了"); }},
      {"explode_oddly", CommandKind::Sync, [](const CommandContext&, const InvokePayload&) -> CommandResult { throw 42; }},
  });
  // Pairs each command with the text expected in its error: the `what()` message of a standard
  // exception, or a fixed fallback for a thrown value that is not one, such as the int 42.
  const std::pair<const char*, const char*> cases[] = {{"explode", "炸了"}, {"explode_oddly", "unknown exception"}};
  for (const auto& [name, text] : cases) {
    Recorded recorded;
    auto call = invocation(name, json::object(), recorded);
    // Capture has to begin before dispatch and be read right after it, so only this call's output
    // is compared.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(invoke_handler(call, CommandServices{}, table));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorded.answers, 1);
    EXPECT_EQ(recorded.answer, CommandResult(std::unexpected(std::string(text))));
    // The whole of standard error must be this one line, so any extra logging from the dispatcher
    // fails the test.
    EXPECT_EQ(err, std::string("calvisk: command ") + name + " failed: " + text + "\n");
  }
}

// Every command the pages may call, with its kind.
constexpr std::pair<std::string_view, CommandKind> kCommandKinds[] = {
    {"open_history_window", CommandKind::Sync}, {"close_history_window", CommandKind::Sync},
    {"open_retouch_window", CommandKind::Sync}, {"close_retouch_window", CommandKind::Sync},
    {"focus_main_window", CommandKind::Sync}, {"set_window_fullscreen", CommandKind::Sync},
    {"get_window_fullscreen", CommandKind::Sync}, {"open_image_viewer_window", CommandKind::Sync},
    {"close_image_viewer_window", CommandKind::Sync}, {"get_image_viewer_state", CommandKind::Sync},
    {"set_history_drag_payload", CommandKind::Sync}, {"get_history_drag_payload", CommandKind::Sync},
    {"clear_history_drag_payload", CommandKind::Sync}, {"read_local_image", CommandKind::Sync},
    {"read_local_images", CommandKind::Sync}, {"list_project_images", CommandKind::Async},
    {"list_pending_history", CommandKind::Async}, {"retry_history_save", CommandKind::Async},
    {"resolve_generated_image_output", CommandKind::Sync}, {"persist_generation_history_metadata", CommandKind::Sync},
    {"resolve_history_reference_images", CommandKind::Sync},
    {"prepare_generation_history_references", CommandKind::Sync}, {"save_3d_captures_to_history", CommandKind::Sync},
    {"save_history_image_as", CommandKind::Sync}, {"delete_project_media", CommandKind::Sync},
    {"select_save_directory", CommandKind::Sync}, {"ensure_project_directory", CommandKind::Sync},
    {"start_model_export_save", CommandKind::Sync}, {"append_model_export_chunk", CommandKind::Sync},
    {"finish_model_export_save", CommandKind::Sync}, {"cancel_model_export_save", CommandKind::Sync},
    {"start_roam_video_save", CommandKind::Sync}, {"append_roam_video_chunk", CommandKind::Sync},
    {"finish_roam_video_save", CommandKind::Sync}, {"cancel_roam_video_save", CommandKind::Sync},
    {"open_external_url", CommandKind::Async}, {"client_login", CommandKind::Async},
    {"client_heartbeat", CommandKind::Async}, {"client_config", CommandKind::Async},
    {"client_status", CommandKind::Async}, {"client_models", CommandKind::Async},
    {"client_register", CommandKind::Async}, {"client_validate_invite", CommandKind::Async},
    {"client_latency", CommandKind::Async}, {"client_logout", CommandKind::Async},
    {"client_generate_image", CommandKind::Async}, {"client_analyze_style", CommandKind::Async},
    {"client_update_download", CommandKind::Async}, {"client_update_install", CommandKind::Async},
    {"client_update_cancel", CommandKind::Sync}, {"create_newdance_video_generation_task", CommandKind::Async},
    {"get_newdance_video_generation_task", CommandKind::Async}, {"submit_saved_seedance_task", CommandKind::Async},
    {"create_grok_video_generation_task", CommandKind::Async}, {"get_grok_video_generation_task", CommandKind::Async},
    {"create_h3_video_generation_task", CommandKind::Async}, {"get_h3_video_generation_task", CommandKind::Async},
    {"upload_video_reference_asset", CommandKind::Async}, {"create_video_generation_task", CommandKind::Async},
    {"get_video_generation_task", CommandKind::Async}, {"video_local_tasks", CommandKind::Async},
    {"save_video_master_credentials", CommandKind::Sync}, {"load_video_master_credentials", CommandKind::Sync},
    {"list_video_master_cloud_assets", CommandKind::Async}, {"open_local_video_path", CommandKind::Sync},
    {"zendur_chat_completion", CommandKind::Async}, {"zendur_analyze_cad", CommandKind::Async},
    {"zendur_cancel_cad_job", CommandKind::Sync}, {"zendur_pick_cad", CommandKind::Sync},
    {"zendur_load_cad_document", CommandKind::Sync}, {"zendur_write_glb", CommandKind::Sync},
    {"zendur_pick_glb_export_path", CommandKind::Sync}, {"zendur_save_project", CommandKind::Sync},
    {"zendur_load_project", CommandKind::Sync},
};

// Checks the table against the interface list: every row must appear in the list with the same
// kind, rows must be strictly sorted by name, and lookup must return the row itself.
TEST(DispatcherRows, EveryRowIsACommandOfTheInterfaceWithItsKindAndIsFoundByItsName) {
  // Adding or removing a command means changing this list and this count together.
  static_assert(std::size(kCommandKinds) == 74);
  // `command_table()` is called again below, and pointers are compared against `rows`, so every
  // call must expose the same row storage.
  const auto rows = command_table().rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto known = std::ranges::find(kCommandKinds, rows[i].name, &std::pair<std::string_view, CommandKind>::first);
    ASSERT_NE(known, std::end(kCommandKinds)) << rows[i].name << " is no command of the interface";
    EXPECT_EQ(rows[i].kind, known->second) << rows[i].name;
    if (i > 0) {
      EXPECT_LT(rows[i - 1].name, rows[i].name);  // sorted, so each name once
    }
    // Comparing pointers shows that `find` returns the stored row rather than a copy or a
    // different entry with the same name.
    EXPECT_EQ(command_table().find(rows[i].name), &rows[i]);
  }
}

// The reverse direction: each interface command must be found, under its exact name and with its
// kind.
TEST(DispatcherRows, EveryCommandOfTheInterfaceIsARowWithItsKind) {
  for (const auto& [name, kind] : kCommandKinds) {
    const CommandRow* row = command_table().find(name);
    ASSERT_NE(row, nullptr) << name << " is missing from the table";
    EXPECT_EQ(row->name, name);
    EXPECT_EQ(row->kind, kind) << name;
  }
  // Together with the previous test, equal counts mean the table has no rows beyond the interface
  // list.
  EXPECT_EQ(command_table().rows().size(), std::size(kCommandKinds));
}

// Presence only; the kinds of these rows are already checked against kCommandKinds above.
TEST(DispatcherRows, TheShellsOwnAndTheAccountCommandsAreRows) {
  // The commands whose bodies the shell and the session runtime hold; the other subsystems add theirs.
  const std::string_view present[] = {
      "open_history_window", "close_history_window", "open_retouch_window", "close_retouch_window",
      "focus_main_window", "set_window_fullscreen", "get_window_fullscreen", "open_image_viewer_window",
      "close_image_viewer_window", "get_image_viewer_state", "set_history_drag_payload",
      "get_history_drag_payload", "clear_history_drag_payload", "open_external_url", "client_login",
      "client_heartbeat", "client_config", "client_status", "client_models", "client_register",
      "client_validate_invite", "client_latency", "client_logout"};
  for (std::string_view name : present) {
    const CommandRow* row = command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->name, name);
  }
}

// Checks that an answer's object members are serialised in the order the body inserted them, for
// both sync and async commands.
TEST(DispatcherRows, AnswersKeepTheirMembersInTheOrderTheBodyBuiltThem) {
  const auto ordered = [] {
    // `ordered_json` keeps insertion order, so "zeta" should come before "alpha" and "middle" in
    // the dump.
    nlohmann::ordered_json answer;
    answer["zeta"] = 1;
    // Built inside the ordered object, the braced pair keeps y before b.
    answer["alpha"] = {{"y", 2}, {"b", 3}};
    answer["middle"] = json{{"z", 1}, {"a", 2}};  // a sorted object stays sorted
    return answer;
  };
  const CommandTable table({
      {"ordered_sync", CommandKind::Sync,
       [&](const CommandContext&, const InvokePayload&) -> CommandResult { return ordered(); }},
      {"ordered_async", CommandKind::Async,
       [&](const CommandContext&, const InvokePayload&) -> CommandResult { return ordered(); }},
  });
  // An async command may answer from another thread, so a promise is used here in place of
  // Recorded.
  for (const char* name : {"ordered_sync", "ordered_async"}) {
    // `set_value` can be called only once, so a second answer for the same call would throw inside
    // the callback.
    std::promise<CommandResult> answered;
    CommandInvocation call{name, json::object(), "main",
                           [&answered](CommandResult result) { answered.set_value(std::move(result)); }};
    ASSERT_TRUE(invoke_handler(call, CommandServices{}, table));
    auto future = answered.get_future();
    // The wait is bounded so that a lost answer fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    const CommandResult result = future.get();
    ASSERT_TRUE(result.has_value()) << name;
    // Expected order, traced: top level zeta, alpha, middle as inserted; alpha as y then b; middle
    // as a then z, because the plain json object sorted its keys before it was inserted.
    EXPECT_EQ(result->dump(), R"({"zeta":1,"alpha":{"y":2,"b":3},"middle":{"a":2,"z":1}})") << name;
  }
}

}  // namespace
}  // namespace calvisk
