// The finished-video download against a loopback host: refusals before anything is fetched, the file
// names, the size limit at its edge (declared and streamed), short, empty, HTML and failed replies, the
// stall limit on a clock moved by hand and the client's quiet time behind it, the target's lock (one fetch for two polls, released by every
// way out) and redirects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bounded_run.hpp"
#include "failure_text.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/fake/temp_home.hpp"
#include "session/session_store.hpp"
#include "support/video_host.hpp"
#include "video/video_download.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using test::Stream;
using test::VideoHost;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VideoDownload : public ::testing::Test {
 protected:
  explicit VideoDownload(const Clock& clock = system_clocks())
      : folders(home.root()), store(), clock_(clock), project(home.root() / "项目") {
    fs::create_directories(project);
  }

  VideoContext context() {
    VideoContext c{store, folders, clock_};
    c.http = http;
    c.limits = limits;
    c.download_locks = &locks;
    return c;
  }

  std::expected<std::string, std::string> download(const std::string& address, const std::string& id = "task-1",
                                                   std::optional<std::string> folder = std::nullopt) {
    return download_generated_video(context(), address, id, folder.value_or(project.string()));
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(project)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempHome home;
  FakeFolders folders;
  SessionStore store;
  const Clock& clock_;
  fs::path project;
  HttpOptions http;
  VideoLimits limits;
  VideoDownloadLocks locks;
  VideoHost host;
};

TEST_F(VideoDownload, AddressesAreCheckedBeforeTheFolder) {
  const std::string missing = (project / "nowhere").string();
  EXPECT_EQ(test::failure(download("ftp://cdn.example/v.mp4", "t", missing)), "生成视频地址只允许 HTTP 或 HTTPS");
  EXPECT_EQ(test::failure(download("file:///tmp/v.mp4", "t", missing)), "生成视频地址只允许 HTTP 或 HTTPS");
  EXPECT_EQ(test::failure(download("cdn.example/v.mp4", "t", missing)), "生成视频地址无效: relative URL without a base");
  EXPECT_EQ(test::failure(download("https://", "t", missing)), "生成视频地址无效: empty host");
}

TEST_F(VideoDownload, FolderAndIdRefusals) {
  host.video("/v.mp4", 100);
  std::ofstream(project / "a-file") << "x";
  struct Case {
    std::string folder;
    std::string id;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {(project / "nowhere").string(), "t", "视频保存目录不存在，请重新选择"},
      {"", "t", "视频保存目录不存在，请重新选择"},
      {(project / "a-file").string(), "t", "视频保存路径不是目录"},
      {project.string(), "视频任务", "视频任务 ID 无效"},
      {project.string(), "./..", "视频任务 ID 无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(download(host.url("/v.mp4"), c.id, c.folder).error(), c.refusal) << c.folder;
  EXPECT_EQ(host.gets("/v.mp4"), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"a-file"});
}

TEST_F(VideoDownload, SavesUnderTheTaskIdAndNeverSharesAFile) {
  host.video("/v.mp4", 70'000, 4096);
  const std::string long_id(120, 'k');
  struct Case {
    std::string id;
    std::string name;
  };
  const std::vector<Case> cases{
      {"task_01-A", "task_01-A.mp4"},
      {long_id, std::string(96, 'k') + "." + sha256_hex(long_id).substr(0, 8) + ".mp4"},
      {"ab/c.d", "abcd." + sha256_hex("ab/c.d").substr(0, 8) + ".mp4"},
      {"abc.d", "abcd." + sha256_hex("abc.d").substr(0, 8) + ".mp4"},
      {"abcd", "abcd.mp4"},
  };
  for (const auto& c : cases) {
    auto saved = download(host.url("/v.mp4"), c.id);
    ASSERT_TRUE(saved.has_value()) << c.id << ": " << saved.error();
    EXPECT_EQ(*saved, (project / c.name).string());
    EXPECT_EQ(read_text(project / c.name), VideoHost::video_bytes(70'000)) << c.id;
  }
  EXPECT_EQ(host.gets("/v.mp4"), 5);  // "ab/c.d", "abc.d" and "abcd" each have a file of their own
  EXPECT_EQ(files().size(), 5u);
}

TEST_F(VideoDownload, AnExistingFinalFileIsAnsweredWithoutARequest) {
  const std::string hashed = "done." + sha256_hex(" d/o/n/e ").substr(0, 8) + ".mp4";
  for (const std::string name : {"done.mp4", hashed.c_str()}) std::ofstream(project / name) << "not even a video";
  struct Case {
    std::string id;
    std::string name;
  };
  for (const Case& c : {Case{"done", "done.mp4"}, Case{" d/o/n/e ", hashed}}) {
    auto saved = download("http://127.0.0.1:1/unreachable.mp4", c.id);
    ASSERT_TRUE(saved.has_value()) << c.id << ": " << saved.error();
    EXPECT_EQ(*saved, (project / c.name).string());
    EXPECT_EQ(read_text(project / c.name), "not even a video");
  }
}

TEST_F(VideoDownload, AnythingButAFileUnderTheFinalNameIsNoFinishedVideo) {
  host.video("/v.mp4", 4096);
  std::ofstream(home.root() / "outside.mp4") << "someone else's";
  fs::create_symlink(home.root() / "outside.mp4", project / "linked.mp4");
  ASSERT_EQ(::mkfifo((project / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(project / "folder.mp4");
  // A link is not answered as the finished video: the video is fetched and takes the link's place.
  for (const std::string id : {"linked", "fifo"}) {
    auto saved = download(host.url("/v.mp4"), id);
    ASSERT_TRUE(saved.has_value()) << id << ": " << saved.error();
    EXPECT_EQ(*saved, (project / (id + ".mp4")).string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(project / (id + ".mp4")))) << id;
    EXPECT_EQ(fs::file_size(project / (id + ".mp4")), 4096u) << id;
  }
  EXPECT_EQ(read_text(home.root() / "outside.mp4"), "someone else's");
  EXPECT_EQ(test::failure(download(host.url("/v.mp4"), "folder")), "保存生成视频失败: Is a directory");
  EXPECT_EQ(files(), (std::vector<std::string>{"fifo.mp4", "folder.mp4", "linked.mp4"}));
}

TEST_F(VideoDownload, RepliesAtTheLimitsAndTheFaults) {
  limits.download.max_bytes = 64 * 1024;
  const std::uint64_t cap = limits.download.max_bytes;
  host.generated("/declared-cap", cap, cap);
  host.generated("/declared-over", cap + 1, cap + 1);
  host.generated("/streamed-cap", cap, std::nullopt);
  host.generated("/streamed-over", cap + 1, std::nullopt);
  host.endless("/endless");
  host.stall_mid_body("/short", 10 * 1024, 40 * 1024, true);
  host.empty("/empty");
  host.html_page("/html");
  host.html_page("/html-as-video", true);
  host.serve("/html-fragment", {.body = "<div>今日额度已用完</div>", .content_type = "text/html; charset=utf-8"});
  host.serve("/missing", {.status = 404, .body = "no"});
  host.serve("/broken", test::html_error(500));
  host.serve("/teapot", {.status = 499, .body = ""});
  struct Case {
    std::string path;
    std::string result;  // "" for a saved file
    bool prefix = false;
  };
  const std::vector<Case> cases{
      {"/declared-cap", ""},
      {"/declared-over", "生成视频超过 1GB 安全限制"},
      {"/streamed-cap", ""},
      {"/streamed-over", "生成视频超过 1GB 安全限制"},
      {"/endless", "生成视频超过 1GB 安全限制"},
      {"/short", "接收生成视频失败: ", true},
      {"/empty", "生成视频下载结果为空"},
      {"/html", "生成视频下载结果不是视频文件"},
      {"/html-as-video", "生成视频下载结果不是视频文件"},
      {"/html-fragment", "生成视频下载结果不是视频文件"},
      {"/missing", "生成视频下载失败: HTTP 404 Not Found"},
      {"/broken", "生成视频下载失败: HTTP 500 Internal Server Error"},
      {"/teapot", "生成视频下载失败: HTTP 499 <unknown status code>"},
  };
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(&c - cases.data());
    auto saved = download(host.url(c.path), id);
    if (c.result.empty()) {
      ASSERT_TRUE(saved.has_value()) << c.path << ": " << saved.error();
      EXPECT_EQ(fs::file_size(*saved), cap) << c.path;
      fs::remove(*saved);
    } else if (c.prefix) {
      ASSERT_FALSE(saved.has_value()) << c.path;
      EXPECT_TRUE(saved.error().starts_with(c.result)) << c.path << ": " << saved.error();
      EXPECT_GT(saved.error().size(), c.result.size()) << c.path;
    } else {
      ASSERT_FALSE(saved.has_value()) << c.path;
      EXPECT_EQ(test::failure(saved), c.result) << c.path;
    }
    EXPECT_TRUE(files().empty()) << c.path;  // no part file, and no final file for a failure
  }
  EXPECT_EQ(locks.entries(), 1u);  // every lock released: the last one's entry awaits the next sweep
}

TEST_F(VideoDownload, TheRealLimitOnADeclaredLength) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // Declared at the limit: accepted, and the part file is made; the host then stops short.
  host.generated("/at-limit", 256 * 1024, gib);
  host.generated("/over-limit", 256 * 1024, gib + 1);
  auto at_limit = download(host.url("/at-limit"), "gib");
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_TRUE(at_limit.error().starts_with("接收生成视频失败: ")) << at_limit.error();
  auto over = download(host.url("/over-limit"), "gib");
  EXPECT_EQ(test::failure(over), "生成视频超过 1GB 安全限制");
  EXPECT_TRUE(files().empty());
}

// The video folder may be the Downloads folder: a browser's unfinished download and anything else that
// merely looks like a part file are never touched, and the part file's own name cannot be guessed.
TEST_F(VideoDownload, PartFilesOfOthersAreNeitherOverwrittenNorRemoved) {
  const std::vector<std::string> others = {"clip.2024.05.mp4.part", "names." + std::to_string(::getpid() + 1) + ".0.mp4.part",
                                           ".notes.2023.12.tmp", ".diary.4194000.7.tmp"};
  for (const auto& name : others) std::ofstream(project / name) << "someone else's";
  auto named = save_downloaded_video(locks, project.string(), "names");
  ASSERT_TRUE(named.has_value());
  auto part = create_video_part_file(*named);
  ASSERT_TRUE(part.has_value()) << part.error();
  const std::string name = part->path().filename();
  EXPECT_TRUE(name.starts_with("names.calvisk-tmp-")) << name;
  EXPECT_TRUE(name.ends_with(".mp4.part")) << name;
  EXPECT_EQ(named->final_path(), project / "names.mp4");
  part->discard();
  for (const auto& other : others) EXPECT_EQ(read_text(project / other), "someone else's") << other;
}

// A finished video is a regular file of the client's own with one link: a link or a hard link planted at
// its name is fetched over, and what it led to is left as it was.
TEST_F(VideoDownload, APlantedLinkOrHardLinkIsNoFinishedVideo) {
  host.video("/v.mp4", 4096, 1024, 0ms);
  const fs::path outside = home.root() / "outside.bin";
  std::ofstream(outside) << "system file";
  fs::create_symlink(outside, project / "soft.mp4");
  fs::create_hard_link(outside, project / "hard.mp4");
  for (const std::string id : {"soft", "hard"}) {
    auto result = download(host.url("/v.mp4"), id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(project / (id + ".mp4")))) << id;
    EXPECT_EQ(fs::file_size(project / (id + ".mp4")), 4096u) << id;
  }
  EXPECT_EQ(host.gets("/v.mp4"), 2);
  EXPECT_EQ(read_text(outside), "system file");
  // The file it made is answered as it is next time, without a request.
  ASSERT_TRUE(download(host.url("/v.mp4"), "soft").has_value());
  EXPECT_EQ(host.gets("/v.mp4"), 2);
}

TEST_F(VideoDownload, TwoPollsOfOneTargetFetchOnce) {
  host.video("/slow.mp4", 64 * 1024, 4096, 10ms);
  fs::create_directory_symlink(project, home.root() / "Project-Link");
  const std::vector<std::string> spellings{project.string(), (home.root() / "Project-Link").string(),
                                           project.string() + "/."};
  std::vector<std::expected<std::string, std::string>> results(spellings.size());
  std::vector<std::thread> polls;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    polls.emplace_back([&, i] { results[i] = download(host.url("/slow.mp4"), "same", spellings[i]); });
  }
  for (auto& poll : polls) poll.join();
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error();
    EXPECT_EQ(*results[i], (fs::path(spellings[i]) / "same.mp4").string());
  }
  EXPECT_EQ(host.gets("/slow.mp4"), 1);
  EXPECT_EQ(files(), std::vector<std::string>{"same.mp4"});
}

TEST_F(VideoDownload, AStoppedDownloadRemovesItsPartAndFreesTheTarget) {
  host.endless("/endless");
  limits.download.max_bytes = std::uint64_t{1} << 40;
  auto handle = Runtime::instance().spawn([&] { return download(host.url("/endless"), "stop"); });
  // Wait until bytes have arrived in the part file.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  auto part_has_bytes = [&] {
    for (const auto& entry : fs::directory_iterator(project)) {
      if (entry.path().extension() == ".part" && entry.file_size() > 0) return true;
    }
    return false;
  };
  while (!part_has_bytes() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(part_has_bytes());

  // A second poll of the same target waits behind the first; a third is stopped while it waits.
  host.video("/v.mp4", 1000);
  auto waiting = Runtime::instance().spawn([&] { return download(host.url("/v.mp4"), "stop"); });
  auto stopped_waiter = Runtime::instance().spawn([&] { return download(host.url("/v.mp4"), "stop"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.ready());
  stopped_waiter.context()->cancel();
  auto waiter_result = stopped_waiter.join();
  ASSERT_FALSE(waiter_result.has_value());
  EXPECT_EQ(test::failure(waiter_result), "视频下载已取消");

  handle.context()->cancel();
  EXPECT_FALSE(handle.join().has_value());
  auto next = waiting.join();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(files(), std::vector<std::string>{"stop.mp4"});
  EXPECT_EQ(host.gets("/v.mp4"), 1);
}

TEST_F(VideoDownload, RedirectsAreFollowedToHttpAddressesOnly) {
  VideoHost storage;
  storage.video("/object.mp4", 5000);
  host.redirect("/to-storage", storage.url("/object.mp4"));
  host.redirect("/to-ftp", "ftp://storage.example/object.mp4");
  auto saved = download(host.url("/to-storage"), "moved");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_text(*saved), VideoHost::video_bytes(5000));
  auto refused = download(host.url("/to-ftp"), "ftp");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("生成视频下载失败: ")) << refused.error();
}

TEST_F(VideoDownload, ABrokenLockMapIsReported) {
  host.video("/v.mp4", 100);
  locks.break_for_test();
  EXPECT_EQ(test::failure(download(host.url("/v.mp4"))), "视频下载锁不可用");
  EXPECT_EQ(host.gets("/v.mp4"), 0);
}

TEST(VideoDownloadLocks, OneLockPerKeyAndDeadEntriesSwept) {
  VideoDownloadLocks locks;
  auto a = locks.lock_for("a");
  auto again = locks.lock_for("a");
  ASSERT_TRUE(a && again);
  EXPECT_EQ(a->get(), again->get());
  {
    auto b = locks.lock_for("b");
    EXPECT_EQ(locks.entries(), 2u);
  }
  a = std::unexpected(std::string());
  again = std::unexpected(std::string());
  auto c = locks.lock_for("c");  // sweeps "a" and "b", whose locks nobody holds
  EXPECT_EQ(locks.entries(), 1u);
}

TEST(VideoDownloadLocks, KeysInFullUnicodeLowerCase) {
  EXPECT_EQ(video_lock_key("/Projects/ÄRGER", "Task-A.mp4"), "/projects/ärger/task-a.mp4");
  // Full mapping: capital I with a dot above becomes "i" followed by a combining dot above.
  EXPECT_EQ(video_lock_key("/İ", "x.mp4"), "/i\u0307/x.mp4");
  EXPECT_EQ(video_lock_key("/ΣΟΦΙΑ", "x.mp4"), "/σοφια/x.mp4");
  EXPECT_EQ(video_lock_key(fs::path(std::string("/bad\xFF")), "x.mp4"), "/bad\uFFFD/x.mp4");
}

// The stall limit, on a clock moved by hand: 1 s of it passes every 10 ms.
class VideoDownloadStall : public VideoDownload {
 protected:
  VideoDownloadStall() : VideoDownload(clock_) {}

  std::expected<std::string, std::string> download_while_time_passes(const std::string& path,
                                                                     const std::string& id) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        if (host.gets(path) > 0) clock_.advance(1s);
        std::this_thread::sleep_for(10ms);
      }
    });
    auto result = download(host.url(path), id);
    done = true;
    mover.join();
    return result;
  }

  static inline ManualClock clock_;
};

TEST_F(VideoDownloadStall, AQuietHostFailsTheAttemptAndFreesTheTarget) {
  host.serve("/no-headers", {.body = "late", .delay = 60s});
  host.stall_after_headers("/after-headers");
  host.stall_mid_body("/mid-body", 32 * 1024, 1 << 20);
  struct Case {
    std::string path;
    std::string result;
  };
  const std::vector<Case> cases{
      {"/no-headers", "生成视频下载失败: 视频传输停滞，长时间没有收到数据"},
      {"/after-headers", "接收生成视频失败: 视频传输停滞，长时间没有收到数据"},
      {"/mid-body", "接收生成视频失败: 视频传输停滞，长时间没有收到数据"},
  };
  for (const auto& c : cases) {
    const MonoTime start = clock_.monotonic_now();
    auto result = download_while_time_passes(c.path, "quiet");
    const auto waited = clock_.monotonic_now() - start;
    EXPECT_EQ(result ? "<saved>" : result.error(), c.result) << c.path;
    EXPECT_TRUE(files().empty()) << c.path;
    // The limit is 60 s of quiet; the clock runs far ahead of the checks, hence the generous bound.
    EXPECT_GE(waited, 60s) << c.path;
    EXPECT_LT(waited, 600s) << c.path;
  }
  // The target is free again.
  host.video("/v.mp4", 2048);
  auto saved = download(host.url("/v.mp4"), "quiet");
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

TEST_F(VideoDownloadStall, ASlowButSteadyTransferIsNeverCutOff) {
  // 40 pieces 30 ms apart: about 3 s of the clock between pieces, some two minutes in all.
  host.video("/steady.mp4", 40 * 1024, 1024, 30ms);
  auto saved = download_while_time_passes("/steady.mp4", "steady");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::file_size(*saved), 40u * 1024);
}

// The HTTP client's quiet time for a transfer with no limit of its own (shortened), with the download's
// watch set far out of reach: a host that goes quiet still ends the attempt, with the download's own
// text, and leaves no part file behind.
class VideoDownloadQuietHost : public VideoDownload {
 protected:
  VideoDownloadQuietHost() {
    limits.download.stall = std::chrono::hours(1);
    http.fallback_stall_timeout = 300ms;
  }
};

TEST_F(VideoDownloadQuietHost, HeadersThenSilenceEndTheAttemptAndLeaveNoPartFile) {
  host.stall_after_headers("/after-headers");
  host.stall_after_headers("/after-headers-chunked", std::nullopt);
  host.stall_mid_body("/mid-body", 32 * 1024, 1 << 20);
  for (const std::string path : {"/after-headers", "/after-headers-chunked", "/mid-body"}) {
    auto result = test::run_bounded([&] { return download(host.url(path), "quiet"); });
    EXPECT_EQ(test::failure(result), "接收生成视频失败: 视频传输停滞，长时间没有收到数据") << path;
    EXPECT_TRUE(files().empty()) << path;
  }
  // The target is free again.
  host.video("/v.mp4", 2048);
  auto saved = download(host.url("/v.mp4"), "quiet");
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

TEST_F(VideoDownloadQuietHost, AHostThatNeverSendsHeadersEndsTheAttempt) {
  host.serve("/no-headers", {.body = "late", .delay = 60s});
  auto result = test::run_bounded([&] { return download(host.url("/no-headers"), "quiet"); });
  EXPECT_EQ(test::failure(result), "生成视频下载失败: 视频传输停滞，长时间没有收到数据");
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace calvisk
