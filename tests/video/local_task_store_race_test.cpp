// The local task store with two threads on one record at once: the page's stale copy saved and listed
// over and over while the poller stores the provider's id and then deletes the task. The store lock
// makes each action whole, so a provider id once listed stays, and a deleted task never comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "platform/fake/temp_home.hpp"
#include "video/local_task_store.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json task(const std::string& id, const std::string& task_id, const std::string& status) {
  return json{{"id", id}, {"model", "doubao-seedance-1-0-pro"}, {"prompt", "客厅漫游"}, {"taskId", task_id},
              {"status", status}};
}

// The record of `id` in a listing, or null.
json listed_record(const json& listing, const std::string& id) {
  for (const json& t : listing.at("tasks")) {
    if (t.value("id", "") == id) return t;
  }
  return nullptr;
}

bool listed_as_deleted(const json& listing, const std::string& id) {
  for (const json& d : listing.at("deletedIds")) {
    if (d == id) return true;
  }
  return false;
}

TEST(LocalTaskStoreRace, ListSaveAndDeleteOnOneRecordFromTwoThreads) {
  TempHome home;
  const fs::path scope = home.root() / "scope";
  VideoTaskStore store;
  const auto act = [&](const json& request) { return run_local_task_store_action(store, scope, "scope-id", request); };

  constexpr int kRounds = 20;
  constexpr int kPollerSaves = 5;
  constexpr int kPageRoundsAfterDelete = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::latch start(2);
    std::atomic<bool> deleted{false};
    std::string poller_failure;
    std::string page_failure;

    std::thread poller([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPollerSaves; ++i) {
        if (!act({{"action", "save"}, {"tasks", {task(id, "provider-7", "running")}}})) poller_failure = "save failed";
      }
      if (!act({{"action", "delete"}, {"id", id}})) poller_failure = "delete failed";
      deleted = true;
    });
    std::thread page([&] {
      start.arrive_and_wait();
      bool id_seen = false;
      for (int after = 0; after < kPageRoundsAfterDelete && page_failure.empty();) {
        // The page's copy from before it learnt the provider's id.
        if (!act({{"action", "save"}, {"tasks", {task(id, "", "queued")}}})) page_failure = "save failed";
        const bool deleted_before = deleted;
        auto listing = act({{"action", "list"}});
        if (!listing) {
          page_failure = "list failed: " + listing.error();
          break;
        }
        const json record = listed_record(*listing, id);
        if (!record.is_null() && record.value("taskId", "") == "provider-7") id_seen = true;
        if (deleted_before && (!record.is_null() || !listed_as_deleted(*listing, id))) {
          page_failure = "the task came back over its tombstone: " + listing->dump();
        } else if (id_seen && !record.is_null() && record.value("taskId", "") != "provider-7") {
          page_failure = "the provider id was lost: " + record.dump();
        }
        if (deleted_before) ++after;
      }
    });
    poller.join();
    page.join();
    ASSERT_EQ(poller_failure, "") << id;
    ASSERT_EQ(page_failure, "") << id;
    std::ifstream in(scope / "records" / (id + ".json"), std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(stored, R"({"deleted":true,"id":")" + id + R"("})");
  }
}

}  // namespace
}  // namespace calvisk
