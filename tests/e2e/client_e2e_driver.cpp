// The client end to end: starts the test build of the real client under Xvfb with a temporary HOME and
// the loopback account service, reads the reports its pages write, and checks them, the screenshot,
// the logout the service received and the exit code 0 after the main window's close.
//   client_e2e_driver <client test build> <artifact folder>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "e2e/client_run.hpp"
#include "e2e_checks.hpp"
#include "support/account_service.hpp"
#include "support/image_fixtures.hpp"
#include "support/installer_host.hpp"
#include "support/model_gateway.hpp"
#include "support/test_server.hpp"
#include "support/video_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace calvisk::e2e;

// These build the {ok: value} and {err: text} shapes the page reports use for each command's
// answer, so an expected answer compares equal to a whole JSON object.
json ok(const json& value) { return json{{"ok", value}}; }
json err(const std::string& text) { return json{{"err", text}}; }

// The requests of a route that the image viewer's page sent (their prompt says "keep-going"), or the others.
std::vector<calvisk::test::RecordedRequest> requests_of(calvisk::test::ModelGateway& gateway, std::string_view route,
                                                        bool keep_going) {
  std::vector<calvisk::test::RecordedRequest> found;
  for (auto& request : gateway.requests(route)) {
    // keep_going true selects the requests whose body holds keep-going, and false selects the
    // rest. That is how the two pages' requests to the same route are told apart.
    if ((request.body.find("keep-going") != std::string::npos) == keep_going) found.push_back(std::move(request));
  }
  return found;
}

void check_main_report(const json& r, const std::string& drag_path) {
  // No check here returns early, so every field is still compared after the first mismatch.
  check(!r.contains("error"), "page script failed", get(r, "error"));
  check(get(r, "label") == "main", "label", get(r, "label"));
  // An unknown name and a name that differs only in letter case both answer with a not-found
  // error, so command lookup is case-sensitive.
  check(get(r, "unknown") == err("Command no_such_command not found"), "unknown command", get(r, "unknown"));
  check(get(r, "wrongCase") == err("Command Open_history_window not found"), "name differing in case",
        get(r, "wrongCase"));
  check(get(r, "badArg") == err("invalid args `fullscreen` for command `set_window_fullscreen`: invalid type: "
                                "string \"yes\", expected a boolean"),
        "wrong argument type", get(r, "badArg"));
  // The page sent a bytes payload where a JSON value was expected for the key, and the exact
  // wording of that refusal is compared.
  check(get(r, "bytesArg") == err("invalid args `fullscreen` for command `set_window_fullscreen`: command "
                                  "set_window_fullscreen expected a value for key fullscreen but the IPC call "
                                  "used a bytes payload"),
        "bytes payload", get(r, "bytesArg"));
  // On success, each of these commands answers null.
  for (const char* key : {"openHistory", "closeHistory", "focusMain", "openViewer", "closeViewer", "dragClear",
                          "openRetouch", "closeRetouch", "snapshot"}) {
    check(get(r, key) == ok(nullptr), std::string("null answer: ") + key, get(r, key));
  }
  // contains together with is_null requires that the event arrived with a null payload, rather
  // than being absent.
  check(r.contains("shownPayload") && get(r, "shownPayload").is_null(), "history-window-shown payload");
  check(get(r, "fullscreenOn") == ok(true) && get(r, "fullscreenOff") == ok(false), "full screen answers");
  check(get(r, "fullscreenGet") == ok(false), "full screen state", get(r, "fullscreenGet"));
  const json state = {{"images", {"a.png", "b.png"}}, {"index", 1}, {"title", "查看"}};
  // The viewer state set under the shared key is read back there. Under abc, or after the viewer
  // closed, it reads null.
  check(get(r, "viewerShared") == ok(state), "viewer state under shared", get(r, "viewerShared"));
  check(get(r, "viewerAbc") == ok(nullptr), "viewer state under abc", get(r, "viewerAbc"));
  check(get(r, "viewerAfterClose") == ok(nullptr), "viewer state after close", get(r, "viewerAfterClose"));
  const json drag = {{"fileName", "drag.png"}, {"filePath", drag_path}};
  check(get(r, "dragSet") == ok(drag) && get(r, "dragGet") == ok(drag), "drag payload", get(r, "dragGet"));
  check(get(r, "dragAfterClear") == ok(nullptr), "drag payload cleared", get(r, "dragAfterClear"));
  // A blank drag path is refused with the client's own error text.
  check(get(r, "dragBlank") == err("生成历史图片路径不能为空"), "blank drag path", get(r, "dragBlank"));
  check(get(r, "retouchEvent") == json{{"request", {{"image", "x.png"}}}, {"requestId", "r-1"}},
        "retouch event on the main page", get(r, "retouchEvent"));
  // The events must arrive in exactly this order and with no others.
  check(get(r, "seen") == json{"history-window-shown", "history-window-hidden", "image-viewer-refresh",
                               "retouch-window-open"},
        "events in order", get(r, "seen"));
  const json login = get(get(r, "login"), "ok");
  // The page sees managed-session as its token rather than the service's real one; main checks
  // every client line for the real token.
  check(get(get(get(get(login, "data"), "login"), "data"), "accessToken") == "managed-session", "signed in",
        get(r, "login"));
  check(get(get(get(r, "status"), "ok"), "success") == true, "status with the session", get(r, "status"));
  const json assets = get(r, "assets");
  check(get(assets, "inside") == 200, "asset inside the scope", assets);
  // The asset scheme serves a file inside the images folder with 200. It answers 403 both for a
  // file outside it and for a link inside it that points outside.
  check(get(assets, "outside") == 403 && get(assets, "link") == 403, "assets outside the scope", assets);
}

// --- client updates: the installer served, and what the page saw of its download ---
constexpr std::size_t kE2eInstallerBytes = 512 * 1024;

void serve_update(calvisk::test::AccountService& service, calvisk::test::InstallerHost& host,
                  const std::string& body) {
  // Pieces with pauses, so that the download takes long enough for several progress events.
  host.serve("/setup.exe", {.body = body, .piece = 32 * 1024, .piece_pause = 40ms});
  // The advertised packageSha256 is computed from the body served, so the client's hash check
  // passes only on exactly these bytes.
  service.set_update_section(json{{"updateAvailable", true},
                                  {"latestVersion", "1.1.0"},
                                  {"downloadMode", "internal"},
                                  {"downloadUrl", host.url("/setup.exe")},
                                  {"packageSha256", calvisk::sha256_hex(body)}});
}

void check_update_report(const json& u, const fs::path& downloads) {
  check(get(get(get(u, "config"), "ok"), "success") == true, "configuration fetched", get(u, "config"));
  check(get(u, "download") == ok({{"hashVerified", true}, {"size", kE2eInstallerBytes}}), "installer downloaded",
        get(u, "download"));
  const json events = get(u, "events");
  check(events.is_array() && !events.empty(), "progress events reached the page", events);
  // received must grow strictly between events. previous ends at the last event's received, which
  // must equal the whole installer size.
  std::uint64_t previous = 0;
  bool ordered = true;
  // A non-array events value loops over an empty array, so the check above reports it rather than
  // the loop throwing.
  for (const auto& e : events.is_array() ? events : json::array()) {
    ordered = ordered && get(e, "operationId") == "update-e2e-1" && get(e, "route") == "primary" &&
              get(e, "total") == kE2eInstallerBytes && get(e, "received").is_number_unsigned() &&
              get(e, "received").get<std::uint64_t>() > previous && get(e, "speed").is_number();
    if (get(e, "received").is_number_unsigned()) previous = get(e, "received").get<std::uint64_t>();
  }
  check(ordered, "progress events in order with the download's fields", events);
  check(previous == kE2eInstallerBytes, "the last event reports the whole installer", events);
  check(get(u, "cancel") == ok(nullptr), "cancel answers null", get(u, "cancel"));
  bool left = false;
  std::error_code ignored;
  // After the cancel, no package- file may remain. With the error code, a missing folder simply
  // iterates nothing.
  for (const auto& entry : fs::directory_iterator(downloads, ignored)) {
    left = left || entry.path().filename().string().starts_with("package-");
  }
  check(!left, "the discarded installer left no file");
}

// --- model export: one export in three chunks, saved where the (scripted) dialog pointed ---
constexpr std::size_t kE2eStlBytes = 84 + 2 * 50;

// The page sends the same binary STL: an 80-byte header, a little-endian triangle count of 2 in
// bytes 80 to 83, and two 50-byte triangles, 184 bytes in all. The (i*7) mod 251 filler makes a
// misplaced byte show.
std::string e2e_stl_bytes() {
  std::string bytes(kE2eStlBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  bytes[80] = 2;
  bytes[81] = bytes[82] = bytes[83] = 0;
  return bytes;
}

void check_model_export_report(const json& m, const fs::path& target) {
  // weakly_canonical resolves the target the way the client is expected to report it, even though
  // the file may be checked before it exists.
  const std::string path = fs::weakly_canonical(target).string();
  check(get(m, "start") == ok({{"cancelled", false}, {"sessionId", "e2e-export-1"}, {"fileName", "scene.stl"},
                               {"filePath", path}}),
        "export started at the dialog's choice", get(m, "start"));
  // bytesWritten is a running total: 60, then 130, then 184, the last equal to the file size.
  check(get(m, "chunks") ==
            json{ok({{"bytesWritten", 60}}), ok({{"bytesWritten", 130}}), ok({{"bytesWritten", 184}})},
        "three chunks counted", get(m, "chunks"));
  check(get(m, "finish") ==
            ok({{"fileName", "scene.stl"}, {"filePath", path}, {"size", kE2eStlBytes}, {"format", "stl"}}),
        "export finished", get(m, "finish"));
  std::ifstream in(target, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  check(saved == e2e_stl_bytes(), "the exported file holds the page's bytes", json(saved.size()));
  bool left = false;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ignored)) {
    // A .part file left in the export folder would mean the temporary export was not cleaned up.
    left = left || entry.path().extension() == ".part";
  }
  check(!left, "no temporary export file left");
}

// --- One export of 16 chunks of 4 MiB sent without waiting for the answers, then its finish (the page's
// orderedExportRoundTrip): the file holds the chunks in the page's order. ---
constexpr std::size_t kOrderedChunk = 4 * 1024 * 1024;
constexpr std::size_t kOrderedChunks = 16;
// This is 84 bytes plus as many whole 50-byte triangles as fit in 16 chunks of 4 MiB. 67,108,864
// minus 84 gives 1,342,175 triangles, for 67,108,834 bytes, so the last chunk is 30 bytes short.
constexpr std::size_t kOrderedBytes = 84 + 50 * ((kOrderedChunk * kOrderedChunks - 84) / 50);

std::string ordered_export_bytes() {
  std::string bytes(kOrderedBytes, '\0');
  // Adding the chunk index i / kOrderedChunk shifts the pattern per chunk, so two chunks written
  // in swapped order would not match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / kOrderedChunk) % 251);
  const std::uint32_t triangles = (kOrderedBytes - 84) / 50;
  // The triangle count goes into bytes 80 to 83 in little-endian order.
  for (int b = 0; b < 4; ++b) bytes[80 + b] = static_cast<char>((triangles >> (8 * b)) & 0xff);
  return bytes;
}

void check_ordered_export_report(const json& o, const fs::path& target) {
  const std::string path = fs::weakly_canonical(target).string();
  check(get(get(o, "start"), "ok").is_object(), "the ordered export started", get(o, "start"));
  json expected = json::array();
  for (std::size_t k = 1; k <= kOrderedChunks; ++k) {
    // After chunk k, k full chunks are expected, capped at the file size for the short last chunk.
    expected.push_back(ok({{"bytesWritten", std::min(k * kOrderedChunk, kOrderedBytes)}}));
  }
  check(get(o, "chunks") == expected, "each chunk written after the ones sent before it", get(o, "chunks"));
  check(get(o, "finish") ==
            ok({{"fileName", "ordered.stl"}, {"filePath", path}, {"size", kOrderedBytes}, {"format", "stl"}}),
        "the ordered export finished after its last chunk", get(o, "finish"));
  std::ifstream in(target, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  check(saved == ordered_export_bytes(), "the file holds the chunks in the page's order", json(saved.size()));
}

// --- Generation history round trip (the page's historyRoundTrip). ---

// A real PNG padded past the smallest image the decoder accepts (decoders ignore bytes after IEND).
std::string history_png() {
  std::string bytes(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
  // The fixture is zero-padded to 400 bytes; the listing and the asset load below both expect size
  // 400.
  bytes.resize(400, '\0');
  return bytes;
}

json history_config(const fs::path& home) {
  const std::string b64 = calvisk::base64_encode(history_png());
  // The page gets the project folder and the image as a base64 data URL to save there.
  return {{"project", (home / "projects" / "客厅").string()}, {"dataUrl", "data:image/png;base64," + b64}};
}

void check_history_report(const json& h, const fs::path& home) {
  check(!h.contains("error"), "history round trip failed", get(h, "error"));
  const fs::path project = home / "projects" / "客厅";
  const json saved = get(get(h, "saved"), "ok");
  check(saved.is_array() && saved.size() == 1 && get(saved[0], "name") == "客厅视角", "capture saved", get(h, "saved"));
  const json listed = get(get(h, "listed"), "ok");
  check(listed.is_array() && listed.size() == 1, "the project lists the image", get(h, "listed"));
  // Each index is guarded by is_array and empty checks, so a malformed report fails the checks
  // instead of throwing.
  const json row = listed.is_array() && !listed.empty() ? listed[0] : json();
  const std::string path = get(row, "file_path").is_string() ? get(row, "file_path").get<std::string>() : "";
  check(fs::path(path).parent_path() == project && get(row, "mime") == "image/png" && get(row, "size") == 400,
        "the listed row", row);
  check(get(h, "loaded") == json{{"size", 400}, {"status", 200}}, "the listed file loads through the asset scheme",
        get(h, "loaded"));
  check(get(h, "deleted") == json{{"ok", {{"deleted", true}, {"filePath", path}, {"sidecarDeleted", false},
                                          {"warning", nullptr}}}},
        "the image deleted", get(h, "deleted"));
  // Beyond the delete's answer, the file must actually be gone from the disk.
  check(!path.empty() && !fs::exists(path), "the file is gone from the disk");
  check(get(h, "after") == json{{"ok", json::array()}}, "the project lists nothing afterwards", get(h, "after"));
}


// --- Video workspace round trip (the page's videoRoundTrip): one newdance task submitted with its local
// record, polled until the gateway reports it finished, its video downloaded into the project folder,
// and the record saved as finished. ---
constexpr std::size_t kE2eVideoBytes = 256 * 1024;
constexpr std::string_view kE2eVideoTask = "nd-e2e-1";

constexpr std::string_view kKeepGoingTask = "task-keep-1";

void serve_video_task(calvisk::test::ModelGateway& gateway, calvisk::test::VideoHost& host) {
  host.video("/nd-e2e-1.mp4", kE2eVideoBytes, 16 * 1024);
  // The submission of the image viewer's page is answered 4 s after it came, long after its page reloaded.
  gateway.script_answer("/v1/videos", [](const calvisk::test::RecordedRequest& request) {
    if (request.body.find("keep-going") != std::string::npos) {
      auto reply = calvisk::test::json_reply(200, {{"id", kKeepGoingTask}, {"status", "queued"}});
      reply.delay = 4000ms;
      return reply;
    }
    return calvisk::test::json_reply(200, {{"id", kE2eVideoTask}, {"status", "queued"}});
  }, 2);
  // Running at the first poll, finished from the second on.
  auto polls = std::make_shared<int>(0);
  gateway.add_route("GET", "/v1/videos/" + std::string(kE2eVideoTask), [&host, polls](const calvisk::test::RecordedRequest&) {
    if ((*polls)++ == 0) return calvisk::test::json_reply(200, {{"status", "running"}});
    return calvisk::test::json_reply(200, {{"status", "succeeded"}, {"video_url", host.url("/nd-e2e-1.mp4")},
                                           {"metadata", {{"resolution", "720p"}, {"ratio", "16:9"}, {"duration", 5}}}});
  });
}

json video_config(const fs::path& home) { return {{"project", (home / "projects" / "漫游").string()}}; }

void check_video_report(const json& v, const fs::path& home, calvisk::test::ModelGateway& gateway,
                        calvisk::test::VideoHost& host) {
  check(!v.contains("error"), "video round trip failed", get(v, "error"));
  const fs::path saved = home / "projects" / "漫游" / "nd-e2e-1.mp4";
  const json submitted = get(get(v, "submitted"), "ok");
  // An empty persistenceWarning means the local record was stored along with the submission.
  check(get(submitted, "id") == kE2eVideoTask && get(submitted, "persistenceWarning") == "" &&
            get(get(submitted, "task"), "status") == "queued" && get(get(submitted, "task"), "taskId") == kE2eVideoTask,
        "the task submitted with its record", get(v, "submitted"));
  const json polls = get(v, "polls");
  // Exactly two polls are expected, matching the counter in serve_video_task: running with no
  // local file, then succeeded with the video saved and its metadata copied.
  check(polls.is_array() && polls.size() == 2, "two polls", polls);
  if (polls.is_array() && polls.size() == 2) {
    check(get(get(polls[0], "ok"), "status") == "running" && get(get(polls[0], "ok"), "localFilePath") == "",
          "the first poll finds it running", polls[0]);
    const json last = get(polls[1], "ok");
    check(get(last, "status") == "succeeded" && get(last, "localFilePath") == saved.string() &&
              get(last, "downloadError").is_null() && get(last, "resolution") == "720p",
          "the second poll saves the video", polls[1]);
  }
  std::error_code ignored;
  // On failure, file_size with an error code yields the largest uintmax_t, which never equals the
  // expected size.
  check(fs::file_size(saved, ignored) == kE2eVideoBytes, "the video is in the project folder");
  check(host.gets("/nd-e2e-1.mp4") == 1, "the video was fetched once", host.gets("/nd-e2e-1.mp4"));
  // Only the video page's creation is counted; the keep-going page's submission is left out.
  check(requests_of(gateway, "/v1/videos", false).size() == 1, "one creation reached the gateway");
  check(get(v, "saved") == ok({{"saved", true}}), "the finished record saved", get(v, "saved"));
  const json listed = get(get(v, "listed"), "ok");
  // The image viewer's page kept a task of its own there (keep_going.js).
  json tasks = json::array();
  // The keep-going page's local record is filtered out, so exactly one task, this page's, must
  // remain.
  for (const auto& task : get(listed, "tasks").is_array() ? get(listed, "tasks") : json::array()) {
    if (get(task, "id") != "keep-going-local-1") tasks.push_back(task);
  }
  check(tasks.is_array() && tasks.size() == 1 && get(tasks[0], "status") == "success" &&
            get(tasks[0], "localFilePath") == saved.string() && get(tasks[0], "taskId") == kE2eVideoTask,
        "the listing shows the finished task", get(v, "listed"));
  // The listing and the page must report the same account scope id.
  check(get(listed, "scopeId") == get(v, "scopeId") && get(v, "scopeId").is_string(), "one account scope", listed);

  // The reference id is the SHA-256 hex of sofa, and the stored copy under that name must be 4
  // bytes long.
  const std::string reference_id = calvisk::sha256_hex(std::string_view("sofa"));
  check(get(v, "cached") == ok({{"mime", "image/png"}, {"name", "Sofa.PNG"}, {"sourceId", reference_id}}),
        "the reference cached under its hash", get(v, "cached"));
  bool kept = false;
  // Errors during the walk are ignored. The match needs both the id as the file name and
  // references as its parent folder.
  for (const auto& entry : fs::recursive_directory_iterator(home / ".local" / "share", ignored)) {
    if (entry.path().filename() == reference_id && entry.path().parent_path().filename() == "references") {
      kept = entry.file_size(ignored) == 4;
    }
  }
  check(kept, "the reference's copy is in the account's store folder");
  // The play.sh that main places in the project is refused, because only video files and folders
  // may be opened.
  check(get(v, "openScript") == json{{"err", "只能打开视频文件（mp4、webm、mov、m4v）或文件夹"}},
        "a script is not opened", get(v, "openScript"));
}

// --- Image generation: one generation through the page bridge against the loopback gateway, with the
// progress events the page saw. ---
std::string generation_png() { return calvisk::test::png_image(900, 77); }

// The image the gateway makes for the image viewer's page, which reloads before it comes.
std::string keep_going_png() { return calvisk::test::png_image(640, 31); }

json generation_config(calvisk::test::ModelGateway& gateway, const fs::path& home) {
  // The generation of the image viewer's page is answered 4 s after it came, long after its page reloaded.
  gateway.script_answer("/v1/images/generations", [](const calvisk::test::RecordedRequest& request) {
    if (request.body.find("keep-going") != std::string::npos) {
      auto reply = calvisk::test::json_reply(200, calvisk::test::b64_json_reply({keep_going_png()}));
      reply.delay = 4000ms;
      return reply;
    }
    return calvisk::test::json_reply(200, calvisk::test::b64_json_reply({generation_png()}));
  }, 2);
  return {{"project", (home / "projects" / "生成").string()}};
}

void check_generation_report(const json& g, const fs::path& home, calvisk::test::ModelGateway& gateway) {
  check(!g.contains("error"), "generation round trip failed", get(g, "error"));
  const json answer = get(get(g, "answer"), "ok");
  check(get(answer, "success") == true && get(answer, "endpoint") == "/v1/images/generations", "generation answered",
        get(g, "answer"));
  const json images = get(answer, "generatedImages");
  const json row = images.is_array() && images.size() == 1 ? images[0] : json();
  const std::string path = get(row, "filePath").is_string() ? get(row, "filePath").get<std::string>() : "";
  // The saved image must sit directly in the project folder named in the config.
  check(!path.empty() && fs::path(path).parent_path() == home / "projects" / "生成", "the image is in the project",
        row);
  std::ifstream in(path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  check(saved == generation_png(), "the saved bytes are the gateway's image");
  json stages = json::array();
  bool own_id = true;
  for (const auto& e : get(g, "events").is_array() ? get(g, "events") : json::array()) {
    stages.push_back(get(e, "stage"));
    own_id = own_id && get(e, "progressId") == "e2e-generation-1";
  }
  // The four stages must come in this order, each tagged with the page's own progress id.
  check(stages == json{"model_response", "response_receive", "base64_decode", "file_save"} && own_id,
        "the page saw the progress events in order", get(g, "events"));
  const auto requests = requests_of(gateway, "/v1/images/generations", false);
  // The gateway must not receive the page-facing managed-session value as its bearer, but the
  // session's own credential.
  check(requests.size() == 1 && requests[0].header("authorization") != "Bearer managed-session",
        "one request with the session's own credential");
}

// --- What a reload leaves (tests/e2e/client_dist/keep_going.js): the image viewer's page reloads a second
// after it started a generation and a saved task's submission, which the gateway answers 4 s later. The
// image is saved with its history sidecar, and the task's record holds the gateway's task id. ---
json keep_going_config(const fs::path& home) { return {{"project", (home / "projects" / "留存").string()}}; }

void check_keep_going(const std::vector<json>& reports, const fs::path& home, calvisk::test::ModelGateway& gateway) {
  check(reports.size() == 1, "one report of the reloaded page", json(reports));
  if (!reports.empty()) check(!reports[0].contains("error"), "the reloaded page failed", reports[0]);
  const fs::path project = home / "projects" / "留存";
  std::vector<fs::path> images;
  std::error_code ignored;
  // Only regular files count, so the .history-metadata folder beside the image is not taken for a
  // second image.
  for (const auto& entry : fs::directory_iterator(project, ignored)) {
    if (entry.is_regular_file()) images.push_back(entry.path());
  }
  check(images.size() == 1, "the generation of the page that reloaded is saved", json(images.size()));
  if (images.size() == 1) {
    std::ifstream in(images[0], std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    check(saved == keep_going_png(), "the saved bytes are the gateway's image");
    // The sidecar sits in .history-metadata and is named after the image's file name plus
    // .history.json.
    const fs::path sidecar = project / ".history-metadata" / (images[0].filename().string() + ".history.json");
    std::ifstream side(sidecar);
    // Parsing with exceptions off yields a discarded value on bad or missing input, so the check
    // fails instead of throwing.
    const json metadata = json::parse(side, nullptr, false);
    check(get(metadata, "prompt") == "keep-going", "its history sidecar is saved beside it", metadata);
  }
  const json listed = reports.empty() ? json() : get(get(reports[0], "images"), "ok");
  check(listed.is_array() && listed.size() == 1 && images.size() == 1 &&
            get(listed[0], "file_path") == images[0].string(),
        "the reloaded page lists it", listed);
  const json task = reports.empty() ? json() : get(reports[0], "task");
  check(get(task, "taskId") == kKeepGoingTask && get(task, "status") == "queued",
        "the task record holds the gateway's task id", task);
  // The reload must not resend: each route saw exactly one keep-going request.
  check(requests_of(gateway, "/v1/images/generations", true).size() == 1 &&
            requests_of(gateway, "/v1/videos", true).size() == 1,
        "the gateway made each once");
}

// --- Parts the main page crafted and posted itself (crafted_parts.js): refused, or unfinished messages
// that fill the page's bound (kPageLifeCalls + 4) until it drops them, and the client answers on. ---
void check_crafted_parts(const json& c, std::size_t bound) {
  check(get(c, "lengths") == json{400, 400, 400, 413, 413, 400} && get(c, "unknownPage") == 400,
        "crafted lengths and a page never seen refused", c);
  // The main page sends 200 unfinished messages. The first bound of them are held (204), and the
  // rest are refused (429). With bound = 28, that is 28 and 172, and all 28 held are dropped
  // later.
  check(get(c, "unfinished") == json{{"204", bound}, {"429", 200 - bound}} && get(c, "dropped") == bound,
        "unfinished messages held the page's bound until dropped", c);
  // While the bound is full, the page's own call is refused with the too-many-pending text, yet
  // other commands still answer, and calls work again afterwards.
  check(get(c, "during") == err("当前页面待处理的请求过多，请等待已发出的请求完成后再试") &&
            get(c, "viewer") == ok(nullptr) && get(get(c, "after"), "ok").is_array(),
        "the page's calls answered meanwhile and afterwards", c);
}

// --- A page's life in the history window (tests/e2e/client_dist/page_life.js): kept in place by a
// navigation the view does not show, back from the page cache, and reloaded with calls pending. ---
// Few enough that the reloaded page's calls fit its share of the command threads at the lowest bound (64)
// beside the old page's, which run on after it reloaded.
constexpr int kPageLifeCalls = 24;

std::string created_reply(std::string_view id) {
  // A complete raw HTTP response whose Content-Length comes from the JSON body, sent as is by a
  // RawServer host.
  const std::string body = json{{"id", id}}.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void check_page_life(const std::function<std::vector<json>(const char*)>& phase, calvisk::test::RawServer& slow) {
  // The three phases are read in the order the page wrote them, and each must produce exactly one
  // report.
  const auto kept = phase("page-life-kept");
  check(kept.size() == 1, "one report of the page kept in place", json(kept));
  if (!kept.empty()) {
    check(!kept[0].contains("error") && get(kept[0], "before") == ok(nullptr), "a call before the navigation", kept[0]);
    check(get(kept[0], "location") == "/history.html", "the navigation to a file the view does not show left the page",
          kept[0]);
    check(get(kept[0], "after") == ok(nullptr), "the page kept in place is answered", kept[0]);
  }
  const auto cache = phase("page-life-cache");
  check(cache.size() == 1, "one report of the page back from the page cache", json(cache));
  if (!cache.empty()) {
    check(get(cache[0], "restored") == true, "the page came back from the page cache", cache[0]);
    // Meanwhile, the other page tried to hand back forged answers, and it reported doing so.
    check(get(cache[0], "forged") == true, "the other page handed back forged answers meanwhile", cache[0]);
    check(get(get(cache[0], "leftPending"), "ok").is_object() &&
              get(get(get(cache[0], "leftPending"), "ok"), "id") == "while-away",
          "the answer that came while the page was in the page cache reached it on its return", cache[0]);
    check(get(cache[0], "after") == ok(nullptr), "the page back from the page cache is answered", cache[0]);
  }
  const auto reload = phase("page-life-reload");
  check(reload.size() == 1, "one report of the reloaded page", json(reload));
  if (!reload.empty()) {
    // All 24 calls of the reloaded page saw from-new-page. An answer of the old page's arrives
    // after 3 s, while these are held for 4 s, so a mix-up would show as from-old-page.
    check(get(reload[0], "seen") == json{{"ok:from-new-page", kPageLifeCalls}},
          "each call of the reloaded page got its own answer, none refused for the old page's calls", reload[0]);
  }
  // The old page's requests must have reached the slow host, or the reload test would have proven
  // nothing.
  check(!slow.request_heads().empty(), "the old page's calls were on their way when it reloaded",
        json(slow.request_heads().size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 marks a usage error, as against 1 for failed checks.
  if (argc < 2) {
    std::cerr << "usage: client_e2e_driver <client> [artifact folder]\n";
    return 2;
  }
  const std::string client = argv[1];
  const fs::path artifacts = argc > 2 ? fs::path(argv[2]) : fs::current_path();
  fs::create_directories(artifacts);
  const fs::path screenshot = artifacts / "client_e2e.png";
  // Any old screenshot is removed, so its existence at the end proves this run wrote it.
  fs::remove(screenshot);

  const auto temp_home = make_temp_home("calvisk-client-e2e");
  // Without a temporary home there is nothing to run against, so the driver exits 1.
  if (!temp_home) return 1;
  const fs::path home = *temp_home;
  const fs::path images = home / "Documents" / "trelisk" / "image";
  write_png(images / "inside.png");
  write_png(images / "drag.png");
  write_png(home / "private" / "outside.png");
  // link.png lies inside the images folder but points into private, so the asset scope check must
  // follow the link.
  fs::create_symlink(home / "private" / "outside.png", images / "link.png");

  calvisk::test::AccountService service;
  service.add_user("alice", "pw-1", 1024);
  // A slow logout keeps the main window open for a while after its close, so the page can tell.
  service.script("/api/client/sessions/logout",
                 calvisk::test::Reply{.status = 200, .body = R"({"success":true})",
                                      .content_type = "application/json", .delay = 1500ms});

  calvisk::test::ModelGateway gateway(service);
  calvisk::test::VideoHost video_host;
  // Routes must be registered before the client starts, so the first request already finds them.
  serve_video_task(gateway, video_host);
  fs::create_directories(home / "projects" / "漫游");
  // A shell script in the video project is what the page tries to open and must have refused.
  std::ofstream(home / "projects" / "漫游" / "play.sh") << "#!/bin/sh\n";

  calvisk::test::InstallerHost installer_host;
  // The installer is an x64 PE image of exactly kE2eInstallerBytes, the size the update report
  // expects.
  serve_update(service, installer_host, calvisk::test::pe_installer(calvisk::test::kMachineX64, kE2eInstallerBytes));

  // The old page's calls are answered 3 s after they came, while the new page's calls are still held
  // (4 s): an answer that reached the wrong page would settle one of the new page's calls.
  calvisk::test::RawServer slow_host({.bytes = created_reply("from-old-page"), .delay = 3000ms});
  calvisk::test::RawServer fast_host({.bytes = created_reply("from-new-page"), .delay = 4000ms});
  // Its answer is delayed 1.5 s, so it arrives while the history page sits in the page cache.
  calvisk::test::RawServer away_host({.bytes = created_reply("while-away"), .delay = 1500ms});

  const fs::path export_folder = home / "exports";
  fs::create_directories(export_folder);
  // The whole scenario reaches the client as this one JSON, through the environment built below.
  // The two save-dialog answers serve the two exports in turn.
  const json config = {{"serverUrl", service.base_url()},
                       {"modelExport", {{"folder", export_folder.string()}}},
                       {"dialogs", {{"save", {(export_folder / "scene.stl").string(),
                                              (export_folder / "ordered.stl").string()}}}},
                       {"drag", (images / "drag.png").string()},
                       {"assets",
                        {{"inside", (images / "inside.png").string()},
                         {"outside", (home / "private" / "outside.png").string()},
                         {"link", (images / "link.png").string()}}},
                       {"history", history_config(home)},
                       {"video", video_config(home)},
                       {"generation", generation_config(gateway, home)},
                       {"keepGoing", keep_going_config(home)},
                       // A bound the reloaded page's calls fill almost alone.
                       {"pendingCalls", kPageLifeCalls + 4},
                       {"pageLife",
                        {{"slowHost", slow_host.base_url()}, {"fastHost", fast_host.base_url()}, {"awayHost", away_host.base_url()},
                         {"calls", kPageLifeCalls}}}};
  const ChildRun run = run_child(client, {.env = client_environment(home, config, artifacts)});
  // A timed-out run means the client never closed by itself, which fails the test even if every
  // report is there.
  check(!run.timed_out, "the client ended by itself");
  // WEXITSTATUS is read only when WIFEXITED holds; otherwise the detail says that a signal ended
  // the run.
  check(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, "exit code 0 after the close",
        WIFEXITED(run.status) ? json(WEXITSTATUS(run.status)) : json("signal"));

  // Each phase picks the reports that pages wrote to the client's output lines under that name.
  std::function<std::vector<json>(const char*)> phase = [&](const char* name) { return reports_of(run.lines, name); };
  const auto main_reports = phase("main");
  check(main_reports.size() == 1, "one report from the main page", json(main_reports));
  if (!main_reports.empty()) check_main_report(main_reports[0], (images / "drag.png").string());
  if (!main_reports.empty()) {
    // The update test's download folder is in the client's cache under the temporary HOME.
    check_update_report(get(main_reports[0], "update"),
                        home / ".cache" / "com.trelisk.brimova.client" / "update-downloads");
  }
  const auto history = phase("history");
  check(history.size() == 1, "one report of the history round trip", json(history));
  if (!history.empty()) check_history_report(history[0], home);
  const auto video = phase("video");
  check(video.size() == 1, "one report of the video round trip", json(video));
  if (!video.empty()) check_video_report(video[0], home, gateway, video_host);
  if (!main_reports.empty()) {
    check_generation_report(get(main_reports[0], "generation"), home, gateway);
    check_model_export_report(get(main_reports[0], "modelExport"), export_folder / "scene.stl");
    check_ordered_export_report(get(main_reports[0], "orderedExport"), export_folder / "ordered.stl");
    // The bound passed here must equal the pendingCalls given to the client in the config.
    check_crafted_parts(get(main_reports[0], "craftedParts"), kPageLifeCalls + 4);
  }
  check_page_life(phase, slow_host);
  check_keep_going(phase("keep-going"), home, gateway);
  const auto retouch = phase("retouch");
  check(retouch.size() == 1 &&
            get(retouch[0], "payload") == json{{"request", {{"image", "x.png"}}}, {"requestId", "r-1"}},
        "the retouch page got the request once", json(retouch));
  // The page wrote after-close after the first close and before the slow logout let the window go.
  check(phase("after-close").size() == 1, "the main page outlived its first close");

  check(service.requests("/api/client/sessions/logout").size() == 1, "the service saw the logout");
  const std::string token = service.current_token("sess-1");
  for (const auto& line : run.lines) {
    // No output line may hold the service's real session token; an empty token skips the search.
    check(token.empty() || line.find(token) == std::string::npos, "no real token reaches a page");
  }
  check(fs::exists(screenshot) && fs::file_size(screenshot) > 0, "screenshot saved");
  std::cerr << "screenshot: " << screenshot.string() << "\n";

  // The temporary home is removed before the result is reported, so a failing run leaves none
  // behind either.
  fs::remove_all(home);
  if (failures != 0) {
    std::cerr << failures << " check(s) failed\n";
    // On failure, every client line is dumped to stderr to show what the pages reported.
    for (const auto& line : run.lines) std::cerr << "  client: " << line << "\n";
    return 1;
  }
  std::cerr << "client e2e: all checks passed\n";
  return 0;
}
