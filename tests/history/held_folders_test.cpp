// Folders of the history that another process holds locked (`flock -x DIR sleep 30`, another client in a
// long clean-up): no save, retry or listing waits for that lock, and none holds up another that works in a
// free folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "history/history_sidecar.hpp"
#include "history/pending_listing.hpp"
#include "history/pending_records.hpp"
#include "history/retry_save.hpp"
#include "history_fixture.hpp"
#include "support/locking_process.hpp"

namespace calvisk {
namespace {

using namespace test;
using nlohmann::json;

// Starts `work` on a thread of its own.
template <class Work>
auto started(Work work) {
  return std::async(std::launch::async, std::move(work));
}

// Its result; ends the test program (instead of hanging) when it has not come within a minute.
template <class Result>
Result within_a_minute(std::future<Result>& running, const char* what) {
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " waited for a lock another process holds";
    std::_Exit(3);
  }
  return running.get();
}

TEST(HeldFolders, NoSaveRetryOrListingWaitsForAFolderAnotherProcessHolds) {
  HistoryEnv env;
  ScopedFileSteps steps;
  const fs::path held = env.dir.path() / "held" / "自由生成";
  const fs::path free = env.dir.path() / "free" / "自由生成";
  const fs::path cached = env.pending() / "m-1-1.png";
  write_bytes(cached, png_bytes());
  write_bytes(env.pending() / ".records" / "placeholder", "");
  fs::create_directories(held / kSidecarFolder);
  fs::create_directories(free);
  std::vector<std::unique_ptr<LockingProcess>> holders;
  for (const fs::path& folder : {held, held / kSidecarFolder, env.pending(), env.pending() / ".records"}) {
    holders.push_back(std::make_unique<LockingProcess>(folder));
    ASSERT_TRUE(holders.back()->locked()) << folder;
  }

  // Started together, as the pages send them: one of each into the held folders.
  auto sidecar = started([&] { return write_history_sidecar(held / "a.png", json{{"n", 1}}); });
  auto record = started([&] {
    json row = {{"id", "r"}, {"filePath", (held / "r.png").string()}, {"pendingSave", true}};
    return record_pending_history(env.folders, row, json::object());
  });
  auto retry = started([&] {
    json row = {{"id", "m"}, {"pendingSave", true}, {"targetPath", (held / "m-1-1.png").string()}};
    return retry_history_save_body(env.folders, cached, std::nullopt, row);
  });
  auto listing = started([&] { return list_pending_history_body(env.folders); });
  // And one into a free folder, which nothing of the others may hold up.
  auto other = started([&] { return write_history_sidecar(free / "b.png", json{{"n", 2}}); });

  const auto other_written = within_a_minute(other, "a sidecar into a free folder");
  EXPECT_TRUE(other_written.has_value()) << other_written.error();
  const auto sidecar_written = within_a_minute(sidecar, "a sidecar");
  EXPECT_TRUE(sidecar_written.has_value()) << sidecar_written.error();
  const auto recorded = within_a_minute(record, "a pending record");
  EXPECT_TRUE(recorded.has_value()) << recorded.error();
  const auto retried = within_a_minute(retry, "a retry");
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(read_bytes(held / "m-1-1.png"), png_bytes());
  const auto listed = within_a_minute(listing, "the pending listing");
  EXPECT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(read_history_sidecar(held / "a.png").has_value());
  EXPECT_TRUE(read_history_sidecar(free / "b.png").has_value());
}

}  // namespace
}  // namespace calvisk
