#pragma once
// A client signed in to the loopback account service and its model gateway (see GatewayFixture), a host
// of finished videos, a project folder, and the video workspace's context with locks of its own (nothing
// process-wide) on the clock given.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_text.hpp"
#include "gateway/gateway_fixture.hpp"
#include "support/video_host.hpp"
#include "video/local_task_store.hpp"
#include "video/video_context.hpp"
#include "video/video_download.hpp"

namespace calvisk::test {

class VideoFixture {
 public:
  explicit VideoFixture(const Clock& clock = system_clocks()) : gateway_fx(clock), clock_(clock) {
    project = gateway_fx.root.root() / "项目";
    std::filesystem::create_directories(project);
  }

  void sign_in() { gateway_fx.sign_in(); }

  VideoContext context() {
    VideoContext context{gateway_fx.store, gateway_fx.folders, clock_};
    context.limits = limits;
    context.download_locks = &locks;
    context.task_store = &task_store;
    return context;
  }

  ModelGateway& gateway() { return gateway_fx.gateway; }
  AccountService& service() { return gateway_fx.service; }
  SessionStore& store() { return gateway_fx.store; }

  // File names in the project folder, sorted.
  std::vector<std::string> project_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(project)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  GatewayFixture gateway_fx;
  VideoHost host;
  std::filesystem::path project;
  VideoLimits limits;
  VideoDownloadLocks locks;
  VideoTaskStore task_store;

 private:
  const Clock& clock_;
};

}  // namespace calvisk::test
