#pragma once
// A client signed in to the loopback account service with its model gateway and an image host, for the
// image generation tests: its own temporary HOME (the timing log, the pending folder and the projects
// land there), the subsystem's services with a queue of its own, progress events recorded in order,
// and helpers to run a command as a runtime task and read the timing log.
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "imagegen/generate_image_command.hpp"
#include "imagegen/imagegen_services.hpp"
#include "imagegen/timing_log.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "session/session_store.hpp"
#include "session/sign_in.hpp"
#include "support/account_service.hpp"
#include "support/image_fixtures.hpp"
#include "support/image_host.hpp"
#include "support/model_gateway.hpp"

namespace calvisk::test {

namespace fs = std::filesystem;

// The XDG folders of a temporary HOME, whose local data folder can be made unresolvable.
class SwitchableFolders final : public Folders {
 public:
  explicit SwitchableFolders(const XdgFolders& inner) : inner_(inner) {}
  fs::path home() const override { return inner_.home(); }
  std::optional<fs::path> documents() const override { return inner_.documents(); }
  fs::path user_dir(UserDir which) const override { return inner_.user_dir(which); }
  std::optional<fs::path> onedrive() const override { return inner_.onedrive(); }
  std::optional<fs::path> onedrive_consumer() const override { return inner_.onedrive_consumer(); }
  fs::path roaming_data() const override { return inner_.roaming_data(); }
  fs::path local_data() const override { return local_data_missing ? fs::path() : inner_.local_data(); }
  fs::path cache() const override { return inner_.cache(); }
  std::expected<fs::path, std::string> temporary() const override { return inner_.temporary(); }

  bool local_data_missing = false;

 private:
  const XdgFolders& inner_;
};

class ImageGenFixture {
 public:
  ImageGenFixture()
      : xdg(root.folders()), folders(xdg), protection(xdg.key_folder()) {
    service.add_user("alice", "pw-1", 1024);
    services.store = &store;
    services.folders = &folders;
    services.queue = &queue;
    services.emit_to_all = [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
    };
  }

  void sign_in() {
    ClientLoginRequest request;
    request.server_url = service.base_url();
    request.username = "alice";
    request.password = "pw-1";
    auto signed_in = client_login(store, {&xdg, &protection}, request);
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  }

  // Changes the stored session's gateway address (the service always hands out its own relay root).
  void set_gateway_base(const std::string& base) {
    auto guard = store.record().lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->has_value());
    (**guard)->gateway_base_url = base;
  }

  std::string access_token() {
    auto session = current_gateway_session(store);
    return session ? session->access_token : std::string();
  }

  // A command as the dispatcher runs it: a task of the runtime.
  TaskHandle<nlohmann::json> start(nlohmann::json request) { return start(std::move(request), services); }
  // With services of its own (which must outlive the command).
  TaskHandle<nlohmann::json> start(nlohmann::json request, const ImageGenServices& with) {
    return Runtime::instance().spawn(
        [&with, request = std::move(request)] { return client_generate_image(with, request); });
  }
  std::expected<nlohmann::json, std::string> generate(nlohmann::json request) { return start(std::move(request)).join(); }

  fs::path project() const { return root.root() / "projects" / "客厅"; }
  fs::path timing_folder() const { return xdg.local_data() / kDiagnosticsFolderName; }

  // The request of a page: provider, endpoint type, model, prompt and the project folder.
  nlohmann::json request(std::string provider, std::string model, nlohmann::json body = nlohmann::json::object()) const {
    return {{"body", std::move(body)},       {"provider", std::move(provider)},
            {"model", std::move(model)},     {"prompt", "温暖的客厅"},
            {"output_dir", project().string()}, {"progress_id", "p-1"}};
  }

  std::vector<nlohmann::json> timing_lines(std::string_view file = kTimingLogFile) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(timing_folder() / file);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // "stage:outcome" (or "mark" for marks) of every timing line, in order.
  std::vector<std::string> timing_trace() const {
    std::vector<std::string> trace;
    for (const auto& line : timing_lines()) {
      const std::string outcome = line["outcome"];
      trace.push_back(outcome == "marker" ? std::string(line["stage"]) : std::string(line["stage"]) + ":" + outcome);
    }
    return trace;
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<std::string> progress_stages() {
    std::vector<std::string> stages;
    for (const auto& [name, payload] : events()) {
      if (name == kImageGenerationProgressEvent) stages.push_back(payload.value("stage", ""));
    }
    return stages;
  }

  TempHome root;
  XdgFolders xdg;
  SwitchableFolders folders;
  KeyFileProtection protection;
  SessionStore store;
  AccountService service;
  ModelGateway gateway{service};
  ImageHost host;
  CountingSemaphore queue{2};
  ImageGenServices services;

 private:
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace calvisk::test
