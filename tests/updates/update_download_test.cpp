// The installer download against the loopback installer host: answers, files, records, progress events,
// the size and checksum rules, the limits on short injected values, cancels at each wait and redirects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/file_steps.hpp"
#include "update_fixture.hpp"
#include "updates/package_claim.hpp"
#include "updates/update_texts.hpp"
#include "support/locking_process.hpp"

namespace calvisk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::InstallerReply;
using test::Result;
using test::rejected;
namespace fs = std::filesystem;

// A PE installer image marked for x64, with a 200 KiB (204800 byte) payload; most tests serve it,
// so its size is the expected "size" in answers and "total" in progress events.
const std::string kX64 = test::pe_installer(test::kMachineX64, 200 * 1024);

// Adds one shared check to the update fixture. Tests call download(), files(), finished(),
// recorded() and the host from the fixture, and each failure case ends with expect_nothing_left.
class UpdateDownload : public test::UpdateFixture {
 protected:
  // After any failure: nothing of the download is left and its slot is free.
  void expect_nothing_left(const std::string& what) {
    // files() names what is in the downloads folder, so an empty set means that neither a part
    // file nor a finished installer survived the failure.
    EXPECT_TRUE(files().empty()) << what;
    EXPECT_TRUE(slot_free()) << what;
    // A recorded installer would show as a value here. A failed download must not leave one
    // behind, even when an earlier success had recorded one.
    EXPECT_FALSE(finished().has_value()) << what;
  }
};

TEST_F(UpdateDownload, RecordsTheCheckedInstallerAndReportsProgress) {
  // With 8 KiB pieces and a 15 ms pause after each, the 200 KiB body takes 25 pieces, about 375
  // ms. An interval of 100 ms therefore gives a few timed events plus the final one, which is why
  // at least three are asserted below.
  limits.event_interval = 100ms;
  publish("/setup.exe", kX64, {.piece = 8 * 1024, .piece_pause = 15ms});

  // hashVerified is true only when the manifest published a checksum and it matched. The checksum
  // table below shows that an absent or unusable checksum gives false instead.
  EXPECT_EQ(download("primary", "update-1700000000000-1"), Result(json{{"hashVerified", true}, {"size", kX64.size()}}));

  auto record = finished();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->operation_id, "update-1700000000000-1");
  EXPECT_EQ(record->sha256, sha256_hex(kX64));
  EXPECT_EQ(record->latest_version, "2.3.4");
  EXPECT_TRUE(record->hash_verified);
  // The installer sits directly in the downloads folder under a package-…exe name. The set check
  // that follows shows that no part file or other file stayed beside it.
  EXPECT_EQ(record->path.parent_path(), downloads());
  const std::string name = record->path.filename();
  EXPECT_TRUE(name.starts_with("package-") && name.ends_with(".exe")) << name;
  EXPECT_EQ(files(), std::set<std::string>{name});
  EXPECT_EQ(read_file(record->path), kX64);
  EXPECT_TRUE(slot_free());

  // Nothing of our own in the request: no credential, no proof, no user agent.
  const auto requests = host.requests();
  // Exactly one request reaches the host, so the download makes no probe or retry before the real
  // fetch.
  ASSERT_EQ(requests.size(), 1u);
  for (const char* header : {"User-Agent", "Authorization", "DPoP", "Cookie"}) {
    EXPECT_FALSE(requests[0].header(header).has_value()) << header;
  }

  const auto events = recorded();
  ASSERT_GE(events.size(), 3u);
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& p = events[i].payload;
    EXPECT_EQ(p["operationId"], "update-1700000000000-1");
    EXPECT_EQ(p["route"], "primary");
    EXPECT_EQ(p["total"], kX64.size());
    // Each event must report strictly more bytes than the one before, so an event never repeats a
    // count.
    EXPECT_GT(p["received"].get<std::uint64_t>(), previous);
    EXPECT_GT(p["speed"].get<double>(), 0);
    previous = p["received"];
    // No two events closer than the interval, but for the one that reports the last piece.
    if (i > 0 && previous != kX64.size()) {
      // 95 ms rather than the full 100 ms leaves a little slack for timer jitter between the two
      // recorded times.
      EXPECT_GE(events[i].at - events[i - 1].at, 95ms) << i;
    }
  }
  // The final event always carries the full byte count, whatever the interval.
  EXPECT_EQ(events.back().payload["received"], kX64.size());
}

TEST_F(UpdateDownload, OnlyAKnownLengthForcesTheLastEvent) {
  struct Case {
    bool chunked;
    std::size_t events;
  };
  // With a 60 s interval no timed event can fire during the download. A body with a known length
  // still yields exactly one forced event at the end, and a chunked body, whose end cannot be
  // foreseen, yields none.
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    // The recorder keeps events across downloads, so each case starts from an empty list.
    events.clear();
    limits.event_interval = 60s;
    publish("/quick.exe", kX64, {.chunked = c.chunked});
    ASSERT_TRUE(download().has_value()) << c.chunked;
    const auto seen = recorded();
    ASSERT_EQ(seen.size(), c.events) << c.chunked;
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].payload["received"], kX64.size());
    }
  }
  // Without a Content-Length "total" is null in every event.
  events.clear();
  // A 1 ms interval against 5 ms pauses between 16 KiB pieces makes several events certain, so the
  // null-total rule is checked on more than one event.
  limits.event_interval = 1ms;
  publish("/chunked.exe", kX64, {.chunked = true, .piece = 16 * 1024, .piece_pause = 5ms});
  ASSERT_TRUE(download().has_value());
  ASSERT_FALSE(recorded().empty());
  for (const auto& e : recorded()) EXPECT_TRUE(e.payload["total"].is_null()) << e.payload;
}

TEST_F(UpdateDownload, ChecksumTable) {
  const std::string digest = sha256_hex(kX64);
  std::string upper = digest;
  // An upper-case copy of the hex digest, used to show that the comparison ignores the case of hex
  // letters.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    json published;  // null: absent
    Result expected;
  };
  // Absent, empty and non-string checksums all count as "no checksum": the download succeeds
  // unverified. Any string that does not match, blanks included, is refused outright.
  const Result verified = json{{"hashVerified", true}, {"size", kX64.size()}};
  const Result unverified = json{{"hashVerified", false}, {"size", kX64.size()}};
  const Result mismatch = rejected("UPDATE_FAILED: 安装包校验不一致，禁止安装，请更换线路或联系管理员");
  const Case cases[] = {
      {"lower case", digest, verified},
      {"upper case", upper, verified},
      {"absent", nullptr, unverified},
      {"empty", "", unverified},
      {"a number", 12345, unverified},
      {"trailing blank", digest + " ", mismatch},
      {"leading blank", " " + digest, mismatch},
      {"other digest", sha256_hex("other"), mismatch},
      {"one digit short", digest.substr(1), mismatch},
  };
  host.serve("/setup.exe", {.body = kX64});
  for (const auto& c : cases) {
    json m = manifest(host.url("/setup.exe"));
    // A null entry in the table stands for a missing key, so the key is written only for the other
    // cases.
    if (!c.published.is_null()) m["packageSha256"] = c.published;
    m["case"] = c.name;  // a changed manifest each time
    state.store_manifest(m);
    EXPECT_EQ(download(), c.expected) << c.name;
    // Successful cases keep their record. The next case's download discards that installer before
    // it starts, as a later test checks.
    if (!c.expected) expect_nothing_left(c.name);
  }
}

TEST_F(UpdateDownload, ResponseTable) {
  struct Case {
    const char* name;
    InstallerReply reply;
    std::string expected;  // "ok" or the failure text
  };
  // One text covers every content type that marks a web page or document: html in any case and
  // with parameters, plain text, json and problem+json.
  const std::string web = "UPDATE_FAILED: 此地址返回网页而非安装包，请在后台选择打开下载页面";
  const Case cases[] = {
      {"x86", {.body = test::pe_installer(test::kMachineX86)}, "ok"},
      {"ARM64", {.body = test::pe_installer(test::kMachineArm64)}, "UPDATE_FAILED: 安装包格式或CPU架构不受支持"},
      {"ZIP", {.body = test::zip_archive()},
       "UPDATE_FAILED: 下载内容不是Windows EXE安装包；网盘分享链接请选择打开下载页面"},
      {"30 bytes", {.body = kX64.substr(0, 30)}, "UPDATE_FAILED: 下载文件不完整，不是Windows安装包"},
      {"empty body", {.body = ""}, "UPDATE_FAILED: 下载文件不完整，请重新下载"},
      {"empty chunked body", {.body = "", .chunked = true}, "UPDATE_FAILED: 下载文件不完整，请重新下载"},
      {"404", {.status = 404, .content_type = "application/octet-stream", .body = kX64},
       "UPDATE_FAILED: 下载失败（HTTP 404），请重试或选择其他线路"},
      {"204", {.status = 204, .body = ""}, "UPDATE_FAILED: 下载文件不完整，请重新下载"},
      {"500 html", {.status = 500, .content_type = "text/html", .body = "<html></html>"},
       "UPDATE_FAILED: 下载失败（HTTP 500），请重试或选择其他线路"},
      {"text/html", {.content_type = "text/html", .body = kX64}, web},
      {"TEXT/HTML with charset", {.content_type = "TEXT/HTML; charset=UTF-8", .body = kX64}, web},
      {"text/plain", {.content_type = "text/plain", .body = kX64}, web},
      {"application/json", {.content_type = "application/json", .body = kX64}, web},
      {"problem+json", {.content_type = "application/problem+json", .body = kX64}, web},
      {"octet-stream", {.content_type = "application/octet-stream", .body = kX64}, "ok"},
      {"x-msdownload", {.content_type = "application/x-msdownload", .body = kX64}, "ok"},
      {"empty type", {.content_type = std::nullopt, .body = kX64}, "ok"},
      {"non-ASCII type read as none", {.content_type = "text/html\xE2\x80\x8B", .body = kX64}, "ok"},
      {"lying Content-Length", {.body = kX64, .declared_length = kX64.size() + 1000},
       "UPDATE_FAILED: 下载连接中断，请重试或选择其他线路"},
      {"connection dropped mid-body", {.body = kX64, .declared_length = kX64.size() * 2},
       "UPDATE_FAILED: 下载连接中断，请重试或选择其他线路"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, and so its own reply and a manifest that differs from the
    // previous one.
    const std::string path = "/case-" + std::to_string(++n) + ".exe";
    host.serve(path, c.reply);
    state.store_manifest(manifest(host.url(path)));
    // Of the two 200-status cases that fail, the x86 image passes and ARM64 fails, so the
    // architecture check reads the machine field. A 30-byte body and an empty one get different
    // "incomplete" texts, and 204 is judged by its empty body, not as an HTTP error.
    auto answer = download();
    // Folding success to "ok" lets one comparison cover both outcomes and print the error text
    // when a case goes wrong.
    EXPECT_EQ(answer ? "ok" : answer.error(), c.expected) << c.name;
    if (!answer) expect_nothing_left(c.name);
    client_update_cancel(state, "update-1");  // drop the record of a success
  }
}

TEST_F(UpdateDownload, MissingContentTypeGoesOn) {
  // The HTTP library always writes a type; a raw reply leaves it out.
  test::RawServer raw({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kX64.size()) +
                                "\r\nConnection: close\r\n\r\n" + kX64});
  state.store_manifest(manifest(raw.url("/setup.exe")));
  EXPECT_EQ(download(), Result(json{{"hashVerified", false}, {"size", kX64.size()}}));
}

TEST_F(UpdateDownload, ABodyEndingBeforeItsAnnouncedLengthIsIncomplete) {
  // Chunked framing ends the body normally; the Content-Length beside it promised more.
  std::string body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 999999\r\n"
                     "Connection: close\r\n\r\n";
  char size[32];
  // The whole body goes out as one chunk, whose size line is hex: 204800 bytes becomes "32000".
  // The zero-size chunk then ends the body after 204800 of the 999999 announced bytes.
  std::snprintf(size, sizeof size, "%zx\r\n", kX64.size());
  body += size + kX64 + "\r\n0\r\n\r\n";
  test::RawServer raw({.bytes = body});
  state.store_manifest(manifest(raw.url("/setup.exe")));
  auto answer = download();
  // The framing ended cleanly, so this counts as an incomplete file, not as a broken connection.
  EXPECT_EQ(answer, rejected("UPDATE_FAILED: 下载文件不完整，请重新下载"));
  expect_nothing_left("chunked with a length");
}

TEST_F(UpdateDownload, SizeLimitTable) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    InstallerReply reply;
    std::string expected;
  };
  const std::uint64_t size = kX64.size();
  const std::string too_large = "UPDATE_FAILED: 安装包超过1GB限制";
  // The limit is inclusive: a body of exactly max_bytes passes and one byte more fails. This holds
  // both when the length is announced and when it is only counted while the chunked body arrives.
  const Case cases[] = {
      {"length at the limit", size, {.body = kX64}, "ok"},
      {"length one over", size - 1, {.body = kX64}, too_large},
      {"unannounced, at the limit", size, {.body = kX64, .chunked = true}, "ok"},
      {"unannounced, one over", size - 1, {.body = kX64, .chunked = true}, too_large},
      // The real limit, refused from the announcement alone.
      {"1 GiB + 1 announced", std::uint64_t{1} << 30, {.body = "", .declared_length = (std::uint64_t{1} << 30) + 1},
       too_large},
  };
  int n = 0;
  for (const auto& c : cases) {
    limits.max_bytes = c.limit;
    const std::string path = "/size-" + std::to_string(++n) + ".exe";
    host.serve(path, c.reply);
    state.store_manifest(manifest(host.url(path)));
    auto answer = download();
    EXPECT_EQ(answer ? "ok" : answer.error(), c.expected) << c.name;
    if (!answer) expect_nothing_left(c.name);
    client_update_cancel(state, "update-1");
  }
  // 2^30 bytes, which is the 1 GiB named in the refusal text.
  EXPECT_EQ(UpdateDownloadLimits{}.max_bytes, 1073741824u);
}

TEST_F(UpdateDownload, TimingTable) {
  struct Case {
    const char* name;
    UpdateDownloadLimits limits;
    InstallerReply reply;
    std::string expected;
  };
  const std::string silent = "UPDATE_FAILED: 下载线路15秒未响应，请重试或选择其他线路";
  const std::string broken = "UPDATE_FAILED: 下载连接中断，请重试或选择其他线路";
  // Builds default limits and changes just one field, so each case tests one timer while the
  // others keep their defaults.
  auto with = [](auto change) {
    UpdateDownloadLimits l;
    change(l);
    return l;
  };
  const Case cases[] = {
      {"no headers in time", with([](auto& l) { l.response = 300ms; }),
       {.body = kX64, .wait_before_headers = 5s}, silent},
      {"headers just in time", with([](auto& l) { l.response = 3s; }),
       {.body = kX64, .wait_before_headers = 200ms}, "ok"},
      {"a pause mid-body", with([](auto& l) { l.piece_gap = 300ms; }),
       {.body = kX64, .pause_at = 64 * 1024, .pause_for = 5s}, silent},
      {"a pause of no bytes at all", with([](auto& l) { l.piece_gap = 300ms; }),
       {.body = kX64, .pause_at = 0, .pause_for = 5s}, silent},
      // Each gap is shorter than the limit, all of them together are not.
      {"the gap counts afresh for each piece", with([](auto& l) { l.piece_gap = 400ms; }),
       {.body = kX64, .piece = 32 * 1024, .piece_pause = 120ms}, "ok"},
      {"the whole request", with([](auto& l) { l.total = 500ms; }),
       {.body = kX64, .piece = 16 * 1024, .piece_pause = 100ms}, broken},
      {"the whole request counts the wait for headers", with([](auto& l) { l.total = 300ms; }),
       {.body = kX64, .wait_before_headers = 5s}, broken},
  };
  int n = 0;
  for (const auto& c : cases) {
    limits = c.limits;
    const std::string path = "/timing-" + std::to_string(++n) + ".exe";
    host.serve(path, c.reply);
    state.store_manifest(manifest(host.url(path)));
    auto answer = download();
    EXPECT_EQ(answer ? "ok" : answer.error(), c.expected) << c.name;
    if (!answer) expect_nothing_left(c.name);
    client_update_cancel(state, "update-1");
  }
  const UpdateDownloadLimits defaults;
  EXPECT_EQ(defaults.connect, 10s);
  EXPECT_EQ(defaults.response, 15s);
  EXPECT_EQ(defaults.piece_gap, 15s);
  EXPECT_EQ(defaults.total, 1800s);
  EXPECT_EQ(defaults.event_interval, 150ms);
}

TEST_F(UpdateDownload, ConnectLimit) {
  test::StuckListener stuck;
  // The test needs a connect attempt that neither completes nor fails. Where the kernel will not
  // produce one, the test is skipped.
  if (!stuck.stuck()) GTEST_SKIP() << "this kernel does not leave a connection hanging";
  limits.connect = 300ms;
  state.store_manifest(manifest(stuck.base_url() + "/setup.exe"));
  // A connect timeout is reported with the same broken-connection text as other transport
  // failures.
  EXPECT_EQ(download(), rejected("UPDATE_FAILED: 下载连接中断，请重试或选择其他线路"));
  expect_nothing_left("connect");
}

// Cancels that arrive while a wait is in progress: the download ends at once, whatever the host does.
TEST_F(UpdateDownload, CancelEndsEachWait) {
  struct Case {
    const char* name;
    InstallerReply reply;
  };
  const Case cases[] = {
      {"waiting for the response", {.body = kX64, .wait_before_headers = 60s}},
      // The host writes again after a while and finds the client gone.
      {"waiting for a body piece", {.body = kX64, .pause_at = 64 * 1024, .pause_for = 1s}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/cancel-" + std::to_string(++n) + ".exe";
    host.serve(path, c.reply);
    state.store_manifest(manifest(host.url(path)));
    // The download runs on its own thread so that this thread can cancel it while it waits.
    auto running = std::async(std::launch::async, [&] { return download("primary", "update-9"); });
    // Pause counts add up across cases, so the n-th case waits for the n-th pause in total.
    ASSERT_TRUE(host.wait_for_pauses(n)) << c.name;
    client_update_cancel(state, "update-other");  // another id changes nothing
    // Still running after 300 ms shows that a cancel for another id did not end it.
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout) << c.name;
    client_update_cancel(state, "update-9");
    // The 30 s bound only keeps a hung download from blocking the test. The wait before headers
    // lasts 60 s, so a ready result within that bound shows the cancel cut the wait short.
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_EQ(running.get(), rejected("UPDATE_CANCELLED")) << c.name;
    expect_nothing_left(c.name);
  }
  EXPECT_TRUE(host.wait_for_hangups(1));  // the body's connection was closed, not left to run
}

// Cancels between waits are caught by the next check; a changed manifest cancels the same way.
TEST_F(UpdateDownload, CancelBetweenWaitsAndBeforeTheRecord) {
  struct Case {
    const char* name;
    std::function<void(UpdateState&)> at_last_event;
    std::function<void(UpdateState&)> before_record;
  };
  auto cancel = [](UpdateState& s) { client_update_cancel(s, "update-1"); };
  // Storing a manifest that differs from the one the download began with is expected to cancel it
  // just like an explicit cancel.
  auto change = [](UpdateState& s) { s.store_manifest(json{{"updateAvailable", false}}); };
  const Case cases[] = {
      {"cancel after the last piece", cancel, nullptr},
      {"manifest changed after the last piece", change, nullptr},
      {"cancel before the record", nullptr, cancel},
      {"manifest changed before the record", nullptr, change},
  };
  for (const auto& c : cases) {
    publish("/setup.exe", kX64);
    // on_event sees each progress payload. Acting only when the full size arrives places the
    // cancel after the last piece but before the checks and the record.
    on_event = [&](const json& payload) {
      if (c.at_last_event && payload["received"] == kX64.size()) c.at_last_event(state);
    };
    // The hook runs inside the download. The table expects a cancel or a manifest change made
    // there to still end in UPDATE_CANCELLED with nothing kept.
    before_record = c.before_record ? std::function<void()>([&] { c.before_record(state); }) : nullptr;
    EXPECT_EQ(download(), rejected("UPDATE_CANCELLED")) << c.name;
    expect_nothing_left(c.name);
  }
}

TEST_F(UpdateDownload, AnEqualManifestLeavesTheDownloadRunning) {
  publish("/setup.exe", kX64, {.pause_at = 64 * 1024, .pause_for = 300ms});
  // This manifest carries the installer's checksum, so the finished download is verified, as
  // checked below.
  json same = manifest(host.url("/setup.exe"), sha256_hex(kX64));
  // The same value written with its keys in another order.
  json reordered = json::parse(same.dump());
  auto running = std::async(std::launch::async, [&] { return download(); });
  // The manifest is stored while the host holds the body paused at 64 KiB. An equal value must not
  // count as a change, so the download finishes normally.
  ASSERT_TRUE(host.wait_for_pauses(1));
  state.store_manifest(reordered);
  EXPECT_EQ(running.get(), Result(json{{"hashVerified", true}, {"size", kX64.size()}}));
}

TEST_F(UpdateDownload, RegistrationTable) {
  publish("/setup.exe", kX64);
  struct Case {
    std::string id;
    bool valid;
  };
  // Valid ids are 1 to 80 characters of ASCII letters, digits and hyphens. 81 characters, the
  // empty id, underscore, space, dot and non-ASCII text are all refused before any request.
  const Case cases[] = {
      {std::string(80, 'a'), true},
      {"update-1700000000000-12", true},
      {"ABCxyz-0189", true},
      {std::string(81, 'a'), false},
      {"", false},
      {"update_1", false},
      {"update 1", false},
      {"update.1", false},
      {"更新", false},
  };
  for (const auto& c : cases) {
    auto answer = download("primary", c.id);
    if (c.valid) {
      EXPECT_TRUE(answer.has_value()) << c.id;
    } else {
      EXPECT_EQ(answer, rejected("UPDATE_FAILED: 下载任务无效")) << c.id;
    }
  }
  // Route names are compared case-sensitively.
  EXPECT_EQ(download("Primary"), rejected("UPDATE_FAILED: 下载线路无效"));
  // updateAvailable holds the string "true" rather than the boolean, which counts as no update
  // found, so the download asks for a check first.
  state.store_manifest(json{{"updateAvailable", "true"}});
  EXPECT_EQ(download(), rejected("UPDATE_FAILED: 请先检查新版本"));
}

TEST_F(UpdateDownload, OneDownloadAtATime) {
  publish("/slow.exe", kX64, {.pause_at = 64 * 1024});
  auto first = std::async(std::launch::async, [&] { return download("primary", "update-1"); });
  ASSERT_TRUE(host.wait_for_pauses(1));
  // While the slot is taken, a second download is refused whether its id matches the running one
  // or not, and whatever its route.
  for (const char* id : {"update-1", "update-2"}) {
    EXPECT_EQ(download("backup", id), rejected("UPDATE_FAILED: 已有下载任务，请先取消并等待结束")) << id;
  }
  client_update_cancel(state, "update-1");
  EXPECT_EQ(first.get(), rejected("UPDATE_CANCELLED"));
  // The slot was freed before the answer left.
  host.serve("/backup.exe", {.body = kX64});
  // The backup download can start at once after the cancelled answer, which shows the slot is
  // released before the first call returns.
  EXPECT_TRUE(download("backup", "update-2").has_value());
}

TEST_F(UpdateDownload, ANewDownloadDiscardsTheRecordedInstallerEvenWhenItFails) {
  publish("/setup.exe", kX64);
  ASSERT_TRUE(download("primary", "update-1").has_value());
  const fs::path first = finished()->path;
  ASSERT_TRUE(fs::exists(first));
  host.serve("/backup.exe", {.status = 404, .body = ""});
  EXPECT_EQ(download("backup", "update-2"), rejected("UPDATE_FAILED: 下载失败（HTTP 404），请重试或选择其他线路"));
  // The earlier installer is removed when the new download starts, so even a new download that
  // fails with 404 leaves nothing recorded.
  EXPECT_FALSE(fs::exists(first));
  expect_nothing_left("after the failed second download");
}

TEST_F(UpdateDownload, CancelDiscardsTheRecordedInstallerOfItsIdOnly) {
  publish("/setup.exe", kX64);
  ASSERT_TRUE(download("primary", "update-1").has_value());
  const fs::path file = finished()->path;
  client_update_cancel(state, "update-2");
  // The id must match exactly: another id, or a prefix of it, leaves the record and its file
  // alone.
  client_update_cancel(state, "update");
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(finished().has_value());
  client_update_cancel(state, "update-1");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(finished().has_value());
}

// Leftovers of killed downloads: part files under the file layer's mark, whose lock no one holds.
const std::string kLeftPart = "package-123.calvisk-tmp-00000000000000a1.part";
// A second leftover shows that every abandoned part file goes, not just the first one found.
const std::string kOtherLeftPart = "package-456.calvisk-tmp-00000000000000a2.part";

// A starting download removes the killed downloads' part files, known by the file layer's whole mark
// and lock; files that merely have the shape of a package name are someone else's and stay.
TEST_F(UpdateDownload, OnlyAbandonedPartFilesAreRemovedWhenADownloadStarts) {
  fs::create_directories(downloads());
  // Each kept name lacks part of the mark or the .part ending: a plain .part, .exe names with odd
  // numbers, a .bak suffix, or the full mark ending in .exe.
  const std::set<std::string> kept = {"package-7.part", "package-2024.exe", "package-18446744073709551615.exe",
                                      "package-abc.exe", "package-1.exe.bak", "notes.txt",
                                      "package-9.calvisk-tmp-00000000000000a3.exe"};
  for (const std::string& name : kept) std::ofstream(downloads() / name) << "old";
  std::ofstream(downloads() / kLeftPart) << "left";
  // A directory with the full part-file name must stay, so only regular files are removed.
  fs::create_directory(downloads() / "package-8.calvisk-tmp-00000000000000a4.part");  // not a file of ours
  publish("/setup.exe", kX64, {.pause_at = 64 * 1024});
  auto running = std::async(std::launch::async, [&] { return download(); });
  ASSERT_TRUE(host.wait_for_pauses(1));
  // The host pauses once the first bytes are out; the partial file follows at once.
  std::set<std::string> during;
  // Finds the running download's own part file: a .part name that was not placed there by the
  // test.
  const auto own_part = [&](const std::set<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return n.ends_with(".part") && !kept.contains(n) && n != kLeftPart && !n.starts_with("package-8.");
    });
  };
  // The part file may appear a little after the pause begins, so the folder is polled for up to 10
  // s.
  for (auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;) {
    during = files();
    if (own_part(during)) break;
    std::this_thread::sleep_for(5ms);
  }
  client_update_cancel(state, "update-1");
  EXPECT_EQ(running.get(), rejected("UPDATE_CANCELLED"));
  // While it ran only its own partial file was there besides what is not ours.
  EXPECT_TRUE(own_part(during));
  EXPECT_FALSE(during.contains(kLeftPart));
  // Kept files, the directory and the download's own part file make kept.size() + 2. The leftover
  // part file was therefore already gone while the download ran.
  EXPECT_EQ(during.size(), kept.size() + 2);
  std::set<std::string> after = kept;
  after.insert("package-8.calvisk-tmp-00000000000000a4.part");
  // After the cancel the download's own part file is gone too. Only the files the test made and
  // the directory are left, with their contents unchanged.
  EXPECT_EQ(files(), after);
  for (const std::string& name : kept) EXPECT_EQ(read_file(downloads() / name), "old") << name;
}

// A download that ends before its own part file is made still clears the killed downloads' part files
// (each may be 1 GiB); a live client's part file stays.
TEST_F(UpdateDownload, AbandonedPartFilesGoEvenWhenTheDownloadEndsBeforeItsOwnPartFile) {
  // A loopback port bound but never listening refuses every connection.
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is bound to port 0 without listen(), so the kernel picks a free port that refuses
  // every connect. getsockname then reads back which port it picked.
  ASSERT_EQ(::bind(refusing, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/setup.exe";

  host.serve("/missing.exe", {.status = 404, .body = ""});
  host.serve("/slow.exe", {.body = kX64, .wait_before_headers = 60s});
  struct Case {
    const char* name;
    std::string url;
    // Set only for the case whose host stalls before headers, where the download is cancelled
    // during that wait.
    bool cancel;  // while it waits for the response
    Result expected;
  };
  const Case cases[] = {
      {"404", host.url("/missing.exe"), false, rejected("UPDATE_FAILED: 下载失败（HTTP 404），请重试或选择其他线路")},
      {"refused connection", refused_url, false, rejected("UPDATE_FAILED: 下载连接中断，请重试或选择其他线路")},
      {"cancelled while waiting for the response", host.url("/slow.exe"), true, rejected("UPDATE_CANCELLED")},
  };
  const std::string live_part = "package-789.calvisk-tmp-00000000000000b1.part";
  fs::create_directories(downloads());
  std::ofstream(downloads() / live_part) << "downloading";
  // Another process holds the lock on this part file, as a live client would. The download must
  // treat it as in use and never remove it.
  test::LockingProcess live(downloads() / live_part);
  ASSERT_TRUE(live.locked());
  int waits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leftovers are written again before each case, so every case shows its own removal.
    for (const std::string& name : {kLeftPart, kOtherLeftPart}) std::ofstream(downloads() / name) << "abandoned";
    state.store_manifest(manifest(c.url));
    if (c.cancel) {
      auto running = std::async(std::launch::async, [&] { return download(); });
      // Only the cancel case pauses, so this count rises to 1 on that case alone.
      ASSERT_TRUE(host.wait_for_pauses(++waits));
      client_update_cancel(state, "update-1");
      ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(running.get(), c.expected);
    } else {
      EXPECT_EQ(download(), c.expected);
    }
    // Both leftovers are gone and the locked part file stays, even though each download failed
    // before it made a part file.
    EXPECT_EQ(files(), std::set<std::string>{live_part});
    EXPECT_TRUE(slot_free());
  }
  ::close(refusing);
}

// Where the file system gives no lock (NFS), no package counts as abandoned: a live client's file may be
// among them, so every one stays.
TEST_F(UpdateDownload, APackageWhoseLockIsUnsupportedStays) {
  fs::create_directories(downloads());
  for (const std::string& name : {kLeftPart, std::string("package-6.exe")}) {
    std::ofstream(downloads() / name) << "theirs";
  }
  // Every lock attempt fails with EOPNOTSUPP while the other file steps proceed, as on a file
  // system without locks.
  set_file_step_hook([](FileOp op, const fs::path&) { return op == FileOp::Lock ? EOPNOTSUPP : 0; });
  publish("/setup.exe", kX64);
  const auto result = download();
  // The hook is cleared before any ASSERT can return early, so it never leaks into later tests.
  set_file_step_hook({});
  ASSERT_TRUE(result.has_value()) << result.error();
  // The download still succeeds and records its own installer, and neither foreign file is
  // touched.
  EXPECT_EQ(files(), (std::set<std::string>{kLeftPart, "package-6.exe", finished()->path.filename()}));
  EXPECT_EQ(read_file(downloads() / kLeftPart), "theirs");
}

// A second client with a state of its own, downloading into the same folder.
class TwoClients : public UpdateDownload {
 protected:
  // Serves the path, stores its manifest in the second state and downloads through the same
  // services, and so into the same downloads folder as the first client.
  Result download_b(const std::string& path, const std::string& id) {
    host.serve(path, {.body = kX64});
    other.store_manifest(manifest(host.url(path)));
    return client_update_download(other, services(), "primary", id);
  }

  // Waits for the first progress event (the part file is made and claimed by then) and answers the part
  // file's name.
  std::string wait_for_part() {
    // Polls for up to 10 s for the first event. If no part file appears the result is empty, which
    // the caller asserts against.
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         recorded().empty() && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    for (const std::string& name : files()) {
      if (name.ends_with(".part")) return name;
    }
    return "";
  }

  // The second client's own state, with its own slot and record, separate from the fixture's
  // state.
  UpdateState other;
};

TEST_F(TwoClients, EachKeepsTheFilesItStillWantsAndTheAbandonedOnesGo) {
  fs::create_directories(downloads());
  for (const std::string& name : {kLeftPart, kOtherLeftPart}) std::ofstream(downloads() / name) << "abandoned";

  // The first client's download is under way when the second one starts and ends.
  limits.event_interval = 0ms;
  publish("/slow.exe", kX64, {.pause_at = 64 * 1024});
  auto running = std::async(std::launch::async, [&] { return download("primary", "update-a"); });
  ASSERT_TRUE(host.wait_for_pauses(1));
  const std::string part_a = wait_for_part();
  ASSERT_FALSE(part_a.empty());
  ASSERT_TRUE(download_b("/b1.exe", "update-b").has_value());
  // lock() gives access to the second client's state, from which its recorded installer's path is
  // read.
  const fs::path b1 = (*other.lock())->finished->path;
  // Client B's start removed both abandoned part files but not client A's claimed part file.
  EXPECT_EQ(files(), (std::set<std::string>{part_a, b1.filename()})) << "the abandoned files are gone";
  client_update_cancel(state, "update-a");
  EXPECT_EQ(running.get(), rejected("UPDATE_CANCELLED"));
  EXPECT_EQ(files(), (std::set<std::string>{b1.filename()}));

  // Recorded installers of both clients survive the other's next download; a client's own earlier one
  // goes with its new download.
  publish("/a.exe", kX64);
  ASSERT_TRUE(download("primary", "update-a").has_value());
  const fs::path a = finished()->path;
  EXPECT_EQ(files(), (std::set<std::string>{a.filename(), b1.filename()}));
  ASSERT_TRUE(download_b("/b2.exe", "update-b2").has_value());
  const fs::path b2 = (*other.lock())->finished->path;
  // B's new download replaced its own earlier installer b1 but left A's recorded one.
  EXPECT_EQ(files(), (std::set<std::string>{a.filename(), b2.filename()}));
  EXPECT_EQ(read_file(a), kX64);

  // A started installation leaves its file without a record, and so without a claim; an unlocked file
  // tells nothing about whose it is, so the other client's next start leaves it too.
  (*state.lock())->finished.reset();
  EXPECT_EQ(files(), (std::set<std::string>{a.filename(), b2.filename()}));
  ASSERT_TRUE(download_b("/b3.exe", "update-b3").has_value());
  // B's third download replaced b2. A's unclaimed .exe is still left alone, since only marked part
  // files are removed.
  EXPECT_EQ(files(), (std::set<std::string>{a.filename(), (*other.lock())->finished->path.filename()}));
}

TEST_F(UpdateDownload, AFileClaimedByAnotherProcessStaysUntilThatProcessEnds) {
  fs::create_directories(downloads());
  for (const std::string& name : {kLeftPart, kOtherLeftPart, std::string("package-7.exe")}) {
    std::ofstream(downloads() / name) << "old";
  }
  test::LockingProcess holder(downloads() / kLeftPart);
  test::LockingProcess installer_holder(downloads() / "package-7.exe");
  // Both files are locked by other processes before the download starts.
  ASSERT_TRUE(holder.locked() && installer_holder.locked());
  // Another descriptor of this process counts as another holder too.
  EXPECT_EQ(PackageFileClaim::take(downloads() / kLeftPart), nullptr);

  publish("/setup.exe", kX64);
  ASSERT_TRUE(download().has_value());
  const std::string own = finished()->path.filename();
  // The held part file and the held installer stay. The unheld leftover part file, kOtherLeftPart,
  // is removed.
  EXPECT_EQ(files(), (std::set<std::string>{kLeftPart, "package-7.exe", own}));
  EXPECT_EQ(read_file(downloads() / kLeftPart), "old");

  // The claim ends with its process.
  holder.end();
  publish("/setup2.exe", kX64);
  ASSERT_TRUE(download().has_value());
  // With its holder gone, the first leftover is removed by the next download. package-7.exe still
  // stays, since it is not a part file.
  EXPECT_EQ(files(), (std::set<std::string>{"package-7.exe", finished()->path.filename()}));
}

TEST(PackageFileClaim, IsRefusedForALinkAFolderAndAMissingFile) {
  const fs::path root = test::make_temp_folder("calvisk-claim");
  std::ofstream(root / "package-1.exe") << "x";
  fs::create_symlink(root / "package-1.exe", root / "package-2.exe");
  fs::create_directory(root / "package-3.exe");
  // A symlink is refused even though its target is a claimable regular file.
  EXPECT_EQ(PackageFileClaim::take(root / "package-2.exe"), nullptr);
  EXPECT_EQ(PackageFileClaim::take(root / "package-3.exe"), nullptr);
  EXPECT_EQ(PackageFileClaim::take(root / "package-4.exe"), nullptr);
  auto claim = PackageFileClaim::take(root / "package-1.exe");
  EXPECT_NE(claim, nullptr);
  // A second claim on the same file fails while the first is held, even within one process.
  EXPECT_EQ(PackageFileClaim::take(root / "package-1.exe"), nullptr) << "one holder at a time";
  claim.reset();
  // Releasing the claim makes the file claimable again.
  EXPECT_NE(PackageFileClaim::take(root / "package-1.exe"), nullptr);
  fs::remove_all(root);
}

// The recorded installer keeps its claim while it is started: the claim must not stop the start.
TEST(PackageFileClaim, LeavesTheFileStartable) {
  const fs::path root = test::make_temp_folder("calvisk-claim");
  const fs::path program = root / "package-1.exe";
  // A shell script that exits with 7, so a spawn that really ran it can be recognised by its
  // status.
  std::ofstream(program) << "#!/bin/sh\nexit 7\n";
  fs::permissions(program, fs::perms::owner_all);
  const auto claim = PackageFileClaim::take(program);
  ASSERT_NE(claim, nullptr);
  pid_t pid = 0;
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The program is spawned while the claim is still held, and the current environment is passed
  // through environ.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 7 proves that the claimed file was executed, not merely that the spawn call
  // succeeded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  fs::remove_all(root);
}

TEST_F(UpdateDownload, FolderFailures) {
  publish("/setup.exe", kX64);
  UpdateDownloadServices no_folders = services();
  // Without a folders service the download cannot find its cache folder and is refused with its
  // own text.
  no_folders.folders = nullptr;
  EXPECT_EQ(client_update_download(state, no_folders, "primary", "update-1"),
            rejected("UPDATE_FAILED: 无法读取缓存目录"));
  fs::create_directories(root);
  // A regular file named cache blocks creation of the download folder beneath it.
  std::ofstream(root / "cache") << "a file where the cache folder should be";
  EXPECT_EQ(download(), rejected("UPDATE_FAILED: 无法创建下载目录"));
  // The slot is freed after each folder failure.
  EXPECT_TRUE(slot_free());
}

TEST_F(UpdateDownload, RedirectTable) {
  // 127.0.0.2 stands for a remote host: the address rule counts only three hosts as loopback.
  const auto certificates = std::make_shared<const test::TestCertificates>();
  // Both remote hosts and the local TLS host share one set of test certificates. Setting ca_file
  // from one of them lets the client verify all three.
  test::InstallerHost remote(test::InstallerHost::kHttps, "127.0.0.2", certificates);
  test::InstallerHost remote_b(test::InstallerHost::kHttps, "127.0.0.2", certificates);
  test::InstallerHost local_tls(test::InstallerHost::kHttps, "127.0.0.1", certificates);
  ca_file = remote.ca_file();
  for (auto* h : {&host, &remote, &remote_b, &local_tls}) h->serve("/setup.exe", {.body = kX64});
  // Names the plain http host by the name localhost, for the last check below.
  const std::string localhost_url = "http://localhost:" + std::to_string(host.port());

  struct Case {
    const char* name;
    test::InstallerHost* start;
    int hops;
    std::string target;
    bool ok;
  };
  // Up to four redirect hops pass and the fifth is refused, for local and remote hosts alike. A
  // remote start may never move to http or to any loopback address, even over https. A loopback
  // start may move up to https, whether local or remote.
  const Case cases[] = {
      {"loopback, 1 hop", &host, 1, host.url("/setup.exe"), true},
      {"loopback, 4 hops", &host, 4, host.url("/setup.exe"), true},
      {"loopback, 5 hops", &host, 5, host.url("/setup.exe"), false},
      {"remote, 4 hops", &remote, 4, remote.url("/setup.exe"), true},
      {"remote, 5 hops", &remote, 5, remote.url("/setup.exe"), false},
      {"remote to another remote", &remote, 2, remote_b.url("/setup.exe"), true},
      {"remote https to http", &remote, 1, "http://127.0.0.2:" + std::to_string(remote.port()) + "/setup.exe", false},
      {"remote to https localhost", &remote, 1, "https://localhost:" + std::to_string(local_tls.port()) + "/setup.exe",
       false},
      {"remote to https 127.0.0.1", &remote, 3, local_tls.url("/setup.exe"), false},
      {"remote to plain http loopback", &remote, 1, host.url("/setup.exe"), false},
      {"loopback http to loopback https", &host, 1, local_tls.url("/setup.exe"), true},
      {"loopback to remote https", &host, 1, remote.url("/setup.exe"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string from = "/chain-" + std::to_string(++n);
    // Sets up a chain of the given number of hops on the starting host, ending at the target URL.
    c.start->redirect_chain(from, c.hops, c.target);
    state.store_manifest(manifest(c.start->url(from)));
    auto answer = download();
    // Every refused redirect reports the broken-connection text rather than a text of its own.
    EXPECT_EQ(answer ? "ok" : answer.error(), c.ok ? "ok" : "UPDATE_FAILED: 下载连接中断，请重试或选择其他线路")
        << c.name;
    if (!answer) expect_nothing_left(c.name);
    client_update_cancel(state, "update-1");
  }
  // A download that starts at localhost over http may go on to 127.0.0.1 over http.
  host.redirect_chain("/to-ip", 1, host.url("/setup.exe"));
  state.store_manifest(manifest(localhost_url + "/to-ip"));
  // Both ends count as loopback, so plain http stays allowed across the change of host name.
  EXPECT_TRUE(download().has_value());
}

}  // namespace
}  // namespace calvisk
