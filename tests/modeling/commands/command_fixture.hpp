#pragma once
// The modeling fixture with the application's dispatcher: commands called as a page calls them.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "modeling_fixture.hpp"
#include "session/session_store.hpp"
#include "shell/dispatcher.hpp"

namespace calvisk::test {

struct CommandFixture : ModelingFixture {
  CommandFixture() {
    services.folders = &folders;
    services.dialogs = &dialogs;
    services.modeling = state.get();
    services.session = &sessions;
  }

  // Invokes the command as a page would; the future gets its one answer, which `on_answer` sees first on
  // the answering thread (while the call's task still lives).
  std::future<CommandResult> invoke(const std::string& command, nlohmann::json args,
                                    std::function<void(const CommandResult&)> on_answer = nullptr) {
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto future = answered->get_future();
    CommandInvocation invocation{command, std::move(args), "main",
                                 [answered, on_answer = std::move(on_answer)](CommandResult result) {
                                   if (on_answer) on_answer(result);
                                   answered->set_value(std::move(result));
                                 }};
    EXPECT_TRUE(invoke_handler(invocation, services)) << command;
    return future;
  }

  // Waits for an answer (a generous bound against a hang, not a timing check).
  CommandResult wait(std::future<CommandResult>& future, const std::string& command = "the command") {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " never answered";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  // Calls the command as a page would and waits for its one answer.
  CommandResult call(const std::string& command, nlohmann::json args) {
    auto future = invoke(command, std::move(args));
    return wait(future, command);
  }

  SessionStore sessions;
  CommandServices services;
};

}  // namespace calvisk::test
