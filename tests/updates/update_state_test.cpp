// The stored update section and what a change does to a running download and a recorded installer,
// and the process's own state following the session's store.
#include <fstream>

#include "session/update_manifest.hpp"
#include "update_fixture.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class UpdateStateTest : public test::UpdateFixture {
 protected:
  // A recorded installer with a real file, and a registered download, as a download would leave them.
  std::shared_ptr<ActiveUpdateDownload> set_up(const json& manifest) {
    fs::create_directories(downloads());
    package = downloads() / "package-1.exe";
    std::ofstream(package) << "MZ";
    auto download = std::make_shared<ActiveUpdateDownload>("update-2");
    auto locked = state.lock();
    (*locked)->manifest = manifest;
    (*locked)->finished = FinishedUpdatePackage{"update-1", package, std::string(64, 'a'), "2.0", true};
    (*locked)->active = download;
    return download;
  }

  fs::path package;
};

TEST_F(UpdateStateTest, StoreTable) {
  const json stored = json::parse(R"({"updateAvailable":true,"latestVersion":"2.0","n":1,"list":[1,2]})");
  struct Case {
    const char* name;
    json next;
    bool changes;
  };
  const Case cases[] = {
      {"the same value", stored, false},
      {"keys in another order", json::parse(R"({"list":[1,2],"n":1,"latestVersion":"2.0","updateAvailable":true})"),
       false},
      {"1 written as 1.0", json::parse(R"({"updateAvailable":true,"latestVersion":"2.0","n":1.0,"list":[1,2]})"), true},
      {"an array in another order", json::parse(R"({"updateAvailable":true,"latestVersion":"2.0","n":1,"list":[2,1]})"),
       true},
      {"a key more", json::parse(R"({"updateAvailable":true,"latestVersion":"2.0","n":1,"list":[1,2],"x":null})"),
       true},
      {"null", nullptr, true},
  };
  for (const auto& c : cases) {
    auto download = set_up(stored);
    state.store_manifest(c.next);
    EXPECT_EQ(download->cancelled.load(), c.changes) << c.name;
    EXPECT_EQ(finished().has_value(), !c.changes) << c.name;
    EXPECT_EQ(fs::exists(package), !c.changes) << c.name;
    // The download clears its own slot when it ends; the store never touches it.
    EXPECT_FALSE(slot_free()) << c.name;
    auto locked = state.lock();
    EXPECT_TRUE(manifest_values_equal((*locked)->manifest, c.changes ? c.next : stored)) << c.name;
  }
}

TEST_F(UpdateStateTest, AFirstNullChangesNothing) {
  UpdateState fresh;
  fresh.store_manifest(nullptr);
  EXPECT_TRUE((*fresh.lock())->manifest.is_null());
  // A section stored before the state existed is taken over, unless a store has come in since.
  fresh.adopt_initial_manifest(json{{"old", true}});
  EXPECT_TRUE((*fresh.lock())->manifest.is_null());
  UpdateState late;
  late.adopt_initial_manifest(json{{"old", true}});
  EXPECT_EQ((*late.lock())->manifest, json({{"old", true}}));
}

TEST_F(UpdateStateTest, CancelTable) {
  struct Case {
    std::string id;
    bool stops_download;
    bool drops_package;
  };
  const Case cases[] = {
      {"update-2", true, false},
      {"update-1", false, true},
      {"UPDATE-1", false, false},
      {"update-1 ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto download = set_up(json{{"k", 1}});
    client_update_cancel(state, c.id);
    EXPECT_EQ(download->cancelled.load(), c.stops_download) << c.id;
    EXPECT_EQ(finished().has_value(), !c.drops_package) << c.id;
    EXPECT_EQ(fs::exists(package), !c.drops_package) << c.id;
  }
}

TEST_F(UpdateStateTest, ABrokenLockFailsDownloadsAndLeavesCancelQuiet) {
  state.guarded().break_for_test();
  EXPECT_EQ(download(), test::rejected("UPDATE_FAILED: 更新状态异常"));
  client_update_cancel(state, "update-1");
  state.store_manifest(json{{"k", 2}});
}

// The process's state follows the session's store of the configuration's update section.
TEST(ProcessUpdateState, FollowsTheSessionStore) {
  store_update_manifest(json{{"latestVersion", "9.9.9"}, {"updateAvailable", true}});
  UpdateState& state = update_state();
  EXPECT_EQ((*state.lock())->manifest["latestVersion"], "9.9.9");
  auto download = std::make_shared<ActiveUpdateDownload>("update-3");
  (*state.lock())->active = download;
  store_update_manifest(json::parse(R"({"updateAvailable":true,"latestVersion":"9.9.9"})"));
  EXPECT_FALSE(download->cancelled.load());
  store_update_manifest(nullptr);
  EXPECT_TRUE(download->cancelled.load());
  EXPECT_TRUE((*state.lock())->manifest.is_null());
  (*state.lock())->active.reset();
}

}  // namespace
}  // namespace calvisk
