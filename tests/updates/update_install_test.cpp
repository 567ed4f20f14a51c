// Installation of a downloaded installer: the state checks around the confirmation, the second hash,
// the start through the installer interface, the bounded session release and the exit.
#include <future>
#include <latch>
#include <semaphore>

#include "core/task_context.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_installer.hpp"
#include "platform/linux/posix_installer.hpp"
#include "support/eventually.hpp"
#include "update_fixture.hpp"
#include "updates/update_install.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Result;
using test::rejected;
namespace fs = std::filesystem;

// One x64 installer image of 100 * 1024 bytes, built once for the whole file. Tests serve it and
// later compare the bytes the fake installer received against this same string.
const std::string kX64 = test::pe_installer(test::kMachineX64, 100 * 1024);

// Adds the install-side fakes, a release counter and an exit recorder to the shared fixture. Every
// test here calls downloaded() first, so a finished record for "update-1" exists before install().
class UpdateInstall : public test::UpdateFixture {
 public:
  // Downloads the installer as operation "update-1"; the path of the recorded file.
  fs::path downloaded(std::optional<std::string> published = std::nullopt) {
    // Serving the body before storing the manifest matters, because download() fetches from the
    // manifest's address at once. When `published` is given, it replaces the real digest in the
    // manifest. ConfirmationText uses this to get its second dialog text.
    host.serve("/setup.exe", {.body = kX64});
    state.store_manifest(manifest(host.url("/setup.exe"), published.value_or(sha256_hex(kX64))));
    EXPECT_TRUE(download().has_value());
    // An empty path stands for no kept record; the EXPECT above has already reported the failed
    // download.
    auto record = finished();
    return record ? record->path : fs::path();
  }

  // Hides UpdateFixture::services() by name. Unqualified calls in this class get the install
  // services, while the base download() still builds the download services from its own scope.
  UpdateInstallServices services() {
    UpdateInstallServices s;
    s.dialogs = &dialogs;
    s.installer = &installer;
    // The release may outlive the test (one that hangs is left behind): it runs on its own copy.
    s.release_session = [count = releases, run = release] {
      ++*count;
      if (run) run();
    };
    s.release_limit = release_limit;
    // Records the exit code instead of ending the process. A started install is expected to leave
    // exactly one code 0 here.
    s.request_exit = [this](int code) { exits.push_back(code); };
    return s;
  }

  // Builds fresh services on every call, so changes made just before to release, release_limit or
  // the fakes take effect.
  Result install(const std::string& id = "update-1") { return client_update_install(state, services(), id); }

  FakeDialogs dialogs;
  FakeInstaller installer;
  std::function<void()> release;
  // TheExitWaitsForTheReleaseOnlySoLong lowers this to 200 ms so a hanging release costs little
  // test time; that test also checks the library default equals this two seconds.
  std::chrono::milliseconds release_limit{2'000};
  std::shared_ptr<std::atomic<int>> releases = std::make_shared<std::atomic<int>>(0);
  std::vector<int> exits;
};

// On a yes, the test expects exactly one start with the recorded path and the served bytes, one
// session release, exit code 0, and the finished record cleared.
TEST_F(UpdateInstall, StartsTheVerifiedInstallerReleasesTheSessionAndExits) {
  const fs::path path = downloaded();
  dialogs.answer_confirm(true);
  EXPECT_EQ(install(), Result(json{{"started", true}}));

  const auto started = installer.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, path);
  EXPECT_EQ(started[0].content, kX64);
  EXPECT_EQ(releases->load(), 1);
  EXPECT_EQ(exits, std::vector<int>{0});
  // The record is forgotten, the file stays for the installer.
  EXPECT_FALSE(finished().has_value());
  EXPECT_TRUE(fs::exists(path));
  // With the record gone, a second install is refused before any question: the confirm count below
  // stays at one.
  EXPECT_EQ(install(), rejected("UPDATE_FAILED: 请先下载安装包"));
  EXPECT_EQ(dialogs.confirms().size(), 1u);
}

TEST_F(UpdateInstall, ConfirmationText) {
  struct Case {
    std::optional<std::string> published;
    const char* middle;
  };
  // The rows differ only in what downloaded() publishes as the checksum, and the expected middle
  // sentence of the dialog text changes with it.
  for (const Case& c : {Case{std::nullopt, "文件与发布校验值一致。"},
                       Case{"", "此下载未提供发布校验值，无法确认与主线路内容一致。"}}) {
    downloaded(c.published);
    // Declining keeps the record, so the cancel at the end of the loop body is what clears it
    // before the next row downloads again.
    dialogs.answer_confirm(false);
    EXPECT_EQ(install(), Result(json{{"cancelled", true}}));
    const ConfirmDialogRequest shown = dialogs.confirms().back();
    EXPECT_EQ(shown.level, MessageLevel::Warning);
    EXPECT_EQ(shown.title, "确认安装更新");
    EXPECT_EQ(shown.text, std::string("将运行 v2.3.4 安装包并关闭客户端。请先保存建模、录像和未完成的工作。\n") + c.middle +
                              "\n本流程未验证安装包发布者数字签名。只在确认发布来源可信时继续。");
    client_update_cancel(state, "update-1");
  }
}

// Each row prepares state, optionally answers the dialog, and optionally acts while the dialog is
// shown. It then checks the result, whether the dialog appeared, whether the installer started,
// and whether the finished record survived.
TEST_F(UpdateInstall, StateTable) {
  struct Case {
    const char* name;
    std::function<void(UpdateInstall&, const fs::path&)> before;  // before the call
    std::optional<bool> answer;                                   // the dialog's answer; none: not shown
    std::function<void(UpdateInstall&, const fs::path&)> while_shown;
    std::string id;
    Result expected;
    bool record_stays;
  };
  auto register_download = [](UpdateInstall& t, const fs::path&) {
    (*t.state.lock())->active = std::make_shared<ActiveUpdateDownload>("update-9");
  };
  auto change_manifest = [](UpdateInstall& t, const fs::path&) { t.state.store_manifest(json{{"other", 1}}); };
  auto cancel = [](UpdateInstall& t, const fs::path&) { client_update_cancel(t.state, "update-1"); };
  auto cancel_other = [](UpdateInstall& t, const fs::path&) { client_update_cancel(t.state, "update-2"); };
  // Overwrites one byte at offset 5000, inside the 100 KiB image. The size stays the same, so only
  // the digest comparison can notice the change.
  auto change_byte = [](UpdateInstall&, const fs::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5000);
    file.put('!');
  };
  auto delete_file = [](UpdateInstall&, const fs::path& path) { fs::remove(path); };
  const Result changed = rejected("UPDATE_FAILED: 更新配置已改变，请重新下载");
  const Result started = json{{"started", true}};
  // Notable rows: "dialog closed" shows the dialog with no answer and still expects cancelled. A
  // download registered while the dialog is up refuses the install but keeps the record, while a
  // manifest change or a cancel drops it. Cancelling a different id leaves the install free to
  // start.
  const Case cases[] = {
      {"a download is registered", register_download, std::nullopt, nullptr, "update-1",
       rejected("UPDATE_FAILED: 请等待下载完成"), true},
      {"another operation id", nullptr, std::nullopt, nullptr, "update-2", rejected("UPDATE_FAILED: 请先下载安装包"),
       true},
      {"nothing recorded", cancel, std::nullopt, nullptr, "update-1", rejected("UPDATE_FAILED: 请先下载安装包"), false},
      {"declined", nullptr, false, nullptr, "update-1", Result(json{{"cancelled", true}}), true},
      {"dialog closed", nullptr, std::nullopt, nullptr, "update-1", Result(json{{"cancelled", true}}), true},
      {"manifest changed while the dialog is open", nullptr, true, change_manifest, "update-1", changed, false},
      {"cancelled while the dialog is open", nullptr, true, cancel, "update-1", changed, false},
      {"a download started while the dialog is open", nullptr, true, register_download, "update-1", changed, true},
      {"another id cancelled while the dialog is open", nullptr, true, cancel_other, "update-1", started, false},
      {"a byte changed after the download", change_byte, true, nullptr, "update-1",
       rejected("UPDATE_FAILED: 安装包已发生变化，禁止安装"), true},
      {"the file deleted", delete_file, true, nullptr, "update-1", rejected("UPDATE_FAILED: 无法读取安装包"), true},
  };
  for (const auto& c : cases) {
    const fs::path path = downloaded();
    if (c.before) c.before(*this, path);
    const std::size_t shown_before = dialogs.confirms().size();
    const std::size_t started_before = installer.started().size();
    if (c.answer) dialogs.answer_confirm(*c.answer);
    // The callback runs while the fake dialog is up, so these state changes land between the
    // earlier checks and the answer; the expected results require install() to check the state
    // again after the dialog.
    dialogs.on_show(c.while_shown ? std::function<void()>([&] { c.while_shown(*this, path); }) : nullptr);
    EXPECT_EQ(install(c.id), c.expected) << c.name;
    // Only the two rejections that come before the dialog mean it was never shown; every other
    // outcome, including a later hash or read failure, implies exactly one confirm.
    const bool asked = c.expected != rejected("UPDATE_FAILED: 请等待下载完成") &&
                       c.expected != rejected("UPDATE_FAILED: 请先下载安装包");
    EXPECT_EQ(dialogs.confirms().size(), shown_before + (asked ? 1 : 0)) << c.name;
    const bool was_started = c.expected == started;
    EXPECT_EQ(installer.started().size(), started_before + (was_started ? 1 : 0)) << c.name;
    // exits is cleared at the end of each row, so this is an absolute count rather than a
    // difference.
    EXPECT_EQ(exits.size(), was_started ? 1u : 0u) << c.name;
    if (!was_started) {
      EXPECT_EQ(finished().has_value(), c.record_stays) << c.name;
    }
    // Clean slate for the next row.
    dialogs.on_show(nullptr);
    (*state.lock())->active.reset();
    client_update_cancel(state, "update-1");
    exits.clear();
  }
}

// Declining leaves both the file and the record in place, so a second install asks again and can
// start without a new download.
TEST_F(UpdateInstall, DecliningKeepsTheRecordAndAsksAgain) {
  const fs::path path = downloaded();
  dialogs.answer_confirm(false);
  EXPECT_EQ(install(), Result(json{{"cancelled", true}}));
  EXPECT_TRUE(fs::exists(path));
  dialogs.answer_confirm(true);
  EXPECT_EQ(install(), Result(json{{"started", true}}));
  EXPECT_EQ(dialogs.confirms().size(), 2u);
}

TEST_F(UpdateInstall, ByteChecksAtInstallation) {
  // A record whose digest matches a file that is not an x86 or x64 executable.
  fs::create_directories(downloads());
  const fs::path path = downloads() / "package-5.exe";
  // The record is written straight into state, bypassing download(). Its digest matches the file,
  // so the rejection must come from checking the bytes' format and machine type rather than from
  // the hash.
  const std::string arm = test::pe_installer(test::kMachineArm64);
  std::ofstream(path, std::ios::binary) << arm;
  (*state.lock())->finished = FinishedUpdatePackage{"update-1", path, sha256_hex(arm), "2.0", false};
  dialogs.answer_confirm(true);
  EXPECT_EQ(install(), rejected("UPDATE_FAILED: 安装包格式或CPU架构不受支持"));
  EXPECT_TRUE(finished().has_value());
  EXPECT_TRUE(installer.started().empty());
}

// A start failure from the installer interface becomes the start error. Neither the session
// release nor the exit runs, and the record stays, so the user can try again.
TEST_F(UpdateInstall, AFailedStartKeepsTheRecordAndTheClient) {
  downloaded();
  installer.fail_next_start("exec format error");
  dialogs.answer_confirm(true);
  EXPECT_EQ(install(), rejected("UPDATE_FAILED: 无法启动安装程序"));
  EXPECT_TRUE(finished().has_value());
  EXPECT_EQ(releases->load(), 0);
  EXPECT_TRUE(exits.empty());
}

// The real installer on a machine that has nothing to run a Windows program with: the exec fails, and
// the install says so and keeps the client open.
TEST_F(UpdateInstall, AnInstallerThatCannotBeExecutedIsAStartErrorOnThisSystem) {
  // Skips when binfmt_misc holds any entry besides its two control files, since a registered
  // handler might run the Windows image and the exec would succeed. If the folder is missing, ec
  // is set and the loop sees no entries, so the test runs.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
    const auto name = entry.path().filename();
    if (name != "register" && name != "status") GTEST_SKIP() << "binfmt_misc may run it: " << name;
  }
  downloaded();
  PosixInstaller posix;
  // Starts from the fixture's services and swaps only the installer, keeping the fake dialog,
  // release counter and exit recorder.
  UpdateInstallServices s = services();
  s.installer = &posix;
  dialogs.answer_confirm(true);
  EXPECT_EQ(client_update_install(state, s, "update-1"), rejected("UPDATE_FAILED: 无法启动安装程序"));
  EXPECT_TRUE(finished().has_value());
  EXPECT_EQ(releases->load(), 0);
  EXPECT_TRUE(exits.empty());
}

// The installer started is the file that was checked, even if another file takes its name in between.
TEST_F(UpdateInstall, TheCheckedBytesAreTheBytesStarted) {
  const fs::path path = downloaded();
  // During start, the hook renames a different, smaller image over the recorded path. The started
  // content must still equal kX64, so what is started cannot be read again by name after the swap.
  installer.on_start([&] {
    const fs::path other = path.string() + ".other";
    std::ofstream(other, std::ios::binary) << test::pe_installer(test::kMachineX64, 2048);
    fs::rename(other, path);
  });
  dialogs.answer_confirm(true);
  EXPECT_EQ(install(), Result(json{{"started", true}}));
  ASSERT_EQ(installer.started().size(), 1u);
  EXPECT_EQ(installer.started()[0].content, kX64);
}

// While the installer file is hashed again the update state is free: a cancel from the window answers at
// once, and the installation then refuses to start. A new download or a changed manifest likewise.
TEST_F(UpdateInstall, WhileHashingTheWindowIsNotBlocked) {
  struct Case {
    const char* name;
    std::function<void(UpdateInstall&)> action;
  };
  const Case cases[] = {
      {"cancel", [](UpdateInstall& t) { client_update_cancel(t.state, "update-1"); }},
      {"manifest change", [](UpdateInstall& t) { t.state.store_manifest(json{{"other", 2}}); }},
      {"new download", [](UpdateInstall& t) {
         (*t.state.lock())->active = std::make_shared<ActiveUpdateDownload>("update-7");
       }},
  };
  // For each row: block the installer's first read, run the action on another thread meanwhile,
  // and require it to return within ten seconds. The install must then report the changed
  // configuration and start nothing.
  for (const auto& c : cases) {
    downloaded();
    std::latch hashing(1);
    std::binary_semaphore go_on(0);
    // Only the first read blocks; the flag is atomic because the hook runs on the install thread.
    std::atomic<bool> first{true};
    installer.on_read([&] {
      if (first.exchange(false)) {
        hashing.count_down();
        go_on.acquire();
      }
    });
    dialogs.answer_confirm(true);
    // install() needs its own thread because it will be parked inside the read hook.
    auto running = std::async(std::launch::async, [&] { return install(); });
    hashing.wait();
    auto acted = std::async(std::launch::async, [&] { c.action(*this); });
    // Measured before the hash is released, so an action that waits on the hashing shows as a
    // timeout here instead of a deadlock. go_on is released either way so running.get() can
    // return.
    const bool answered = acted.wait_for(10s) == std::future_status::ready;
    go_on.release();
    EXPECT_TRUE(answered) << c.name << ": waited for the hash";
    EXPECT_EQ(running.get(), rejected("UPDATE_FAILED: 更新配置已改变，请重新下载")) << c.name;
    EXPECT_TRUE(installer.started().empty()) << c.name;
    EXPECT_TRUE(exits.empty()) << c.name;
    installer.on_read(nullptr);
    (*state.lock())->active.reset();
  }
}

TEST_F(UpdateInstall, TheExitWaitsForTheReleaseOnlySoLong) {
  struct Case {
    const char* name;
    std::function<void()> release;
  };
  // Shared with the hanging lambda, which may outlive this loop on a left-behind thread. Releasing
  // it at the end lets that thread finish.
  auto hang = std::make_shared<std::binary_semaphore>(0);
  const Case cases[] = {
      {"a release that hangs", [hang] { hang->acquire(); }},
      {"a release that fails", [] { throw std::runtime_error("no route to the account service"); }},
  };
  release_limit = 200ms;
  for (const auto& c : cases) {
    downloaded();
    release = c.release;
    dialogs.answer_confirm(true);
    auto running = std::async(std::launch::async, [&] { return install(); });
    // If the install did wait, freeing the hang lets running.get() below return instead of
    // blocking the test run.
    if (running.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the exit waited for the release";
      hang->release();
    }
    EXPECT_EQ(running.get(), Result(json{{"started", true}})) << c.name;
    EXPECT_EQ(exits, std::vector<int>{0}) << c.name;
    exits.clear();
  }
  hang->release();
  // Pins the default limit that a caller gets without setting one.
  EXPECT_EQ(UpdateInstallServices{}.release_limit, 2s);
}


// The page that asked goes before its question is shown, while it is up, or just after OK while the file is
// checked: the question is taken down unanswered (or never shown), no installer starts and the client is not
// asked to exit. A page that stays installs.
TEST_F(UpdateInstall, APageThatWentStartsNothing) {
  enum class Goes { Never, BeforeTheQuestion, WhileItIsUp, AfterOk };
  struct Case {
    const char* name;
    Goes goes;
    Result expected;
    int closed;  // questions taken down unanswered
  };
  const Case cases[] = {
      {"the page stays", Goes::Never, json{{"started", true}}, 0},
      {"gone before the question", Goes::BeforeTheQuestion, rejected("UPDATE_CANCELLED"), 1},
      {"gone while it is up", Goes::WhileItIsUp, rejected("UPDATE_CANCELLED"), 1},
      {"gone just after OK", Goes::AfterOk, rejected("UPDATE_CANCELLED"), 0},
  };
  // Held mode keeps each question open until confirm_held answers it, so the test can act while a
  // question is up.
  dialogs.set_mode(FakeDialogs::Mode::Held);
  for (const auto& c : cases) {
    downloaded();
    const std::size_t started_before = installer.started().size();
    const int closed_before = dialogs.closed();
    std::stop_source page;
    // For AfterOk, the stop fires from the installer's read, which happens while the file is
    // checked after the OK.
    installer.on_read(c.goes == Goes::AfterOk ? std::function<void()>([&] { page.request_stop(); }) : nullptr);
    if (c.goes == Goes::BeforeTheQuestion) page.request_stop();
    // The task context carrying the page's stop token is made current only on this thread, around
    // the install() call.
    auto running = std::async(std::launch::async, [&] {
      auto task = TaskContext::create();
      task->set_page_gone(page.get_token());
      CurrentTaskScope scope(task.get());
      return install();
    });
    if (c.goes != Goes::BeforeTheQuestion) {
      // Polls until the question is held; if it never appears, the assertion ends the test rather
      // than hanging.
      ASSERT_TRUE(test::eventually([&] { return dialogs.held() == 1; })) << c.name;
      if (c.goes == Goes::WhileItIsUp) {
        page.request_stop();
      } else {
        dialogs.confirm_held(0, true);
      }
    }
    // On a timeout, every held question is answered no so running.get() can still return.
    if (running.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the question stayed up";
      while (dialogs.held() > 0) dialogs.confirm_held(0, false);
    }
    EXPECT_EQ(running.get(), c.expected) << c.name;
    EXPECT_EQ(dialogs.closed() - closed_before, c.closed) << c.name;
    const bool starts = c.goes == Goes::Never;
    EXPECT_EQ(installer.started().size(), started_before + (starts ? 1 : 0)) << c.name;
    EXPECT_EQ(exits, starts ? std::vector<int>{0} : std::vector<int>{}) << c.name;
    // A gone page leaves the record even after OK; only the started row clears it.
    EXPECT_EQ(finished().has_value(), !starts) << c.name << ": the record of a gone page's install stays";
    installer.on_read(nullptr);
    client_update_cancel(state, "update-1");
    exits.clear();
  }
}

}  // namespace
}  // namespace calvisk
