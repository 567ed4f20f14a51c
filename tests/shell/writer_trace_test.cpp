// Every writer of the client, seen through the file-operation trace in a real child process: its
// temporary is created exclusively (O_CREAT | O_EXCL), never through a link (O_NOFOLLOW) and never into
// a child program (O_CLOEXEC); it is written, flushed to the disk, renamed to its target and then the
// folder is flushed, in that order, with no write between the flush and the rename. A failing rename
// leaves no temporary behind, and a writer killed at a step leaves one that the next save removes.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/file_leftovers.hpp"
#include "history/file_writer.hpp"
#include "history/history_sidecar.hpp"
#include "history/project_media.hpp"
#include "modeling/approved_paths.hpp"
#include "modeling/glb_export.hpp"
#include "modeling/model_export.hpp"
#include "modeling/modeling_project.hpp"
#include "modeling/roam_recording.hpp"
#include "platform/fake/fake_data_protection.hpp"
#include "platform/fake/fake_folders.hpp"
#include "session/installation_key.hpp"
#include "support/file_trace.hpp"
#include "support/installer_host.hpp"
#include "updates/update_download.hpp"
#include "updates/update_state.hpp"
#include "video/local_task_store.hpp"
#include "video/video_credentials.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::FileEvent;
using test::FileTrace;
using test::Step;
using test::TracedExit;
using test::TracedScenario;
using TraceOp = test::FileOp;

// Prints a single "result: " line, either "ok" or the error text, and returns 0 or 1 as the
// child's exit code; the tests read the exit code and look for "result: ok" or a specific error in
// the captured output.
int report(bool ok, const std::string& error) {
  std::printf("result: %s\n", ok ? "ok" : error.c_str());
  return ok ? 0 : 1;
}

template <class T>
int report(const std::expected<T, std::string>& result) {
  // Only the has_value() branch reads the error, so the empty string is passed on success and
  // error() is never touched for a value.
  return report(result.has_value(), result ? "" : result.error());
}

// Builds a minimal 20-byte GLB: "glTF", then 2 and 20 as little-endian 32-bit words (20 becomes
// 0x14,0,0,0), padded with 'g' to 20 bytes so the length field equals the real size.
std::string glb() {
  std::string bytes = "glTF";
  for (const std::uint32_t v : {2u, 20u}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  }
  bytes.resize(20, 'g');
  return bytes;
}

// The history's writer tries three times with pauses between; a failing case needs no pause here.
void short_pauses() { set_write_retry_pauses({std::chrono::milliseconds(1), std::chrono::milliseconds(1)}); }

// Each scenario is a named body that FileTrace::run executes in a child process; the lambda gets
// the trace's root, so every path the writer touches lies under it and can be matched by the
// patterns below.
const TracedScenario kHistory("writer.history", [](const fs::path& root, const Args&) {
  short_pauses();
  return report(write_file_with_parents(root / "p" / "x.png", std::string(5000, 'i')));
});

const TracedScenario kHistoryNew("writer.history_new", [](const fs::path& root, const Args&) {
  short_pauses();
  // This writer's error is an object, so its text member is reported rather than a string.
  auto written = write_new_file_with_parents(root / "p" / "x.png", std::string(5000, 'i'));
  return report(written.has_value(), written ? "" : written.error().text);
});

const TracedScenario kSidecar("writer.sidecar", [](const fs::path& root, const Args&) {
  return report(write_history_sidecar(root / "p" / "x.png", nlohmann::json{{"prompt", "p"}}));
});

const TracedScenario kTaskRecord("writer.task_record", [](const fs::path& root, const Args&) {
  short_pauses();
  return report(write_json_file(root / "records" / "t1.json", nlohmann::json{{"id", "t1"}}));
});

const TracedScenario kCredentials("writer.credentials", [](const fs::path& root, const Args&) {
  // The fake folders are rooted at root/sys, which is why the credentials and key rows below look
  // in "sys/roaming".
  FakeFolders folders(root / "sys");
  FakeDataProtection protection;
  const VideoCredentialsStore store{folders, protection};
  return report(save_video_credentials(store, VideoMasterCredentials{"k", "", "", "default"}));
});

const TracedScenario kInstallationKey("writer.installation_key", [](const fs::path& root, const Args&) {
  FakeFolders folders(root / "sys");
  FakeDataProtection protection;
  // The root is fresh on each run, so the key does not exist yet and the create path, which writes
  // the file, is the one traced.
  auto key = load_or_create_installation_key({&folders, &protection});
  return report(key.has_value(), key ? "" : key.error());
});

const TracedScenario kProject("writer.project", [](const fs::path& root, const Args&) {
  FakeFolders folders(root / "sys");
  ZendurSaveProjectRequest request;
  request.project_name = "p";
  request.output_dir = (root / "proj").string();
  request.project = nlohmann::json{{"version", "zendur-project-v3"}};
  return report(save_zendur_project(folders, request));
});

const TracedScenario kGlb("writer.glb", [](const fs::path& root, const Args&) {
  FakeFolders folders(root / "sys");
  ApprovedPaths approved("unavailable");
  // The target folder is made before approving and writing, so the writer itself need not create
  // it.
  fs::create_directories(root / "glb");
  (void)approved.approve(root / "glb" / "x.glb");
  WriteGlbRequest request;
  request.project_name = "p";
  request.target_path = (root / "glb" / "x.glb").string();
  const std::string bytes = glb();
  request.bytes.assign(bytes.begin(), bytes.end());
  return report(write_glb_file(folders, approved, request));
});

const TracedScenario kExport("writer.export", [](const fs::path& root, const Args&) {
  FakeFolders folders(root / "sys");
  ModelExportTable table;
  fs::create_directories(root / "exp");
  // Export runs in four steps: ask, start with the target, append a base64 chunk, finish; the
  // first failing step's error is reported and ends the scenario.
  auto question = ask_model_export(folders, {"e1", "glb", "model", (root / "proj").string(), "p"});
  if (!question) return report(question);
  auto started = start_model_export(table, *question, root / "exp" / "out.glb");
  if (!started) return report(started);
  if (auto appended = append_model_export_chunk_impl(table, "e1", base64_encode(glb())); !appended) return report(appended);
  return report(finish_model_export(table, "e1"));
});

const TracedScenario kRecording("writer.recording", [](const fs::path& root, const Args&) {
  FakeFolders folders(root / "sys");
  RoamRecordingTable table;
  // Unlike the export, the recording picks its own target name under root/proj; the table row
  // expects "tour.webm" there.
  auto started = start_roam_recording(table, folders, {"r1", "tour", "video/webm", "p", (root / "proj").string()});
  if (!started) return report(started);
  if (auto appended = append_roam_recording_chunk(table, "r1", base64_encode(std::string(3000, 'w'))); !appended) {
    return report(appended);
  }
  return report(finish_roam_recording(table, "r1", nlohmann::json::object()));
});

const TracedScenario kSaveAs("writer.save_as", [](const fs::path& root, const Args&) {
  fs::create_directories(root / "out");
  { std::FILE* f = std::fopen((root / "src.png").c_str(), "wb"); std::fputs("\x89PNG source", f); std::fclose(f); }
  auto question = ask_save_history_image_as((root / "src.png").string(), std::nullopt);
  if (!question) return report(question);
  return report(save_history_image_as(std::move(*question), root / "out" / "t.png"));
});

const TracedScenario kUpdate("writer.update", [](const fs::path& root, const Args&) {
  test::InstallerHost host;
  // A 200,000-byte installer is served locally, and both primary and backup manifest URLs point at
  // it, so either download path fetches the same bytes.
  const std::string installer = test::pe_installer(test::kMachineX64, 200'000);
  host.serve("/setup.exe", {.body = installer});
  UpdateState state;
  state.store_manifest({{"updateAvailable", true},
                        {"latestVersion", "2.3.4"},
                        {"downloadMode", "internal"},
                        {"downloadUrl", host.url("/setup.exe")},
                        {"backupDownloadMode", "internal"},
                        {"backupDownloadUrl", host.url("/setup.exe")}});
  FakeFolders folders(root / "sys");
  UpdateDownloadServices services;
  services.folders = &folders;
  // Only the "primary" source is requested; the backup entries just keep the manifest complete.
  auto done = client_update_download(state, services, "primary", "update-1");
  return report(done.has_value(), done ? "" : done.error());
});

// One row per writer: where it saves relative to the trace's root, and fnmatch patterns whose '*'
// covers the random part of the temporary's name (and, for the installer, of the target's).
struct Writer {
  const char* name;
  const TracedScenario* scenario;
  std::string folder;     // relative to the trace's root
  std::string temporary;  // fnmatch pattern of the temporary's name in the folder
  std::string target;     // fnmatch pattern of the target's name in the folder
};

// Built once on first call; all three loop tests walk this list in order, and an ASSERT failure
// inside a loop ends the whole test, skipping the remaining rows.
const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"image, record and copy writer", &kHistory, "p", ".x.1.*.part", "x.png"},
      {"image writer for a new name", &kHistoryNew, "p", ".x.1.*.part", "x.png"},
      {"history sidecar", &kSidecar, "p/.history-metadata", ".x.png.history.json.*.tmp", "x.png.history.json"},
      {"local task record", &kTaskRecord, "records", ".t1.1.*.part", "t1.json"},
      {"provider credentials", &kCredentials, "sys/roaming", ".video-master-credentials.bin.*.tmp",
       "video-master-credentials.bin"},
      {"installation key", &kInstallationKey, "sys/roaming", ".installation-session-key.bin.*.tmp",
       "installation-session-key.bin"},
      {"modeling project", &kProject, "proj/AI建模", ".project.json.*.tmp", "project.json"},
      {"GLB model", &kGlb, "glb", ".x.glb.*.tmp", "x.glb"},
      {"model export", &kExport, "exp", ".model.glb.e1.*.part", "out.glb"},
      {"walkthrough recording", &kRecording, "proj", ".r1.*.part", "tour.webm"},
      {"image save-as", &kSaveAs, "out", ".brimova-save.*.tmp", "t.png"},
      {"installer download", &kUpdate, "sys/cache/update-downloads", "package-*.part", "package-*.exe"},
  };
  return all;
}

bool matches(const std::string& pattern, const std::string& path) { return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0; }

TEST(WriterTrace, EveryWriterCreatesExclusivelyWritesFlushesRenamesAndFlushesTheFolder) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    FileTrace trace;
    const TracedExit exit = trace.run(*w.scenario);
    ASSERT_EQ(exit.exit_code, 0) << exit.output;
    ASSERT_NE(exit.output.find("result: ok"), std::string::npos) << exit.output;
    std::vector<FileEvent> events = trace.events();
    for (auto& e : events) {
      // fdatasync and fsync are treated alike, so either kind of flush satisfies the Sync steps
      // below.
      if (e.op == TraceOp::DataSync) e.op = TraceOp::Sync;
    }
    const fs::path folder = trace.root() / w.folder;
    const std::string temporary = (folder / w.temporary).string();
    const std::string target = (folder / w.target).string();
    // Checks that these five steps appear in this relative order among the events; other events
    // may sit between them.
    EXPECT_TRUE(test::in_order(events, {Step{TraceOp::Open, temporary},
                                        Step{TraceOp::Write, temporary},
                                        Step{TraceOp::Sync, temporary},
                                        Step{TraceOp::Rename, target, true},
                                        Step{TraceOp::Sync, folder.string()}}))
        << test::describe(events);
    // What is renamed is what was flushed: no write of the temporary between its last flush and the rename.
    const auto renamed = test::find_step(events, {TraceOp::Rename, target, true});
    ASSERT_TRUE(renamed);
    std::optional<std::size_t> last_sync;
    for (std::size_t i = 0; i < *renamed; ++i) {
      if (events[i].op == TraceOp::Sync && !events[i].failed() && matches(temporary, events[i].path)) last_sync = i;
      if (events[i].op == TraceOp::Write && matches(temporary, events[i].path)) {
        EXPECT_TRUE(!last_sync || i < *last_sync) << "written after its flush: " << test::describe(events);
      }
    }
    // At least one successful flush of the temporary must precede the rename.
    ASSERT_TRUE(last_sync) << test::describe(events);
    // Every open of the temporary makes it new, never through a link, and keeps it from child programs.
    bool opened = false;
    for (const auto& e : events) {
      // Only opens that create the file are checked; reopening an existing temporary without
      // O_CREAT is skipped.
      if (e.op != TraceOp::Open || !matches(temporary, e.path) || (e.flags & O_CREAT) == 0) continue;
      opened = true;
      // Masking to the four flags and comparing with all four requires each one to be set.
      EXPECT_EQ(e.flags & (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)
          << e.describe();
    }
    EXPECT_TRUE(opened) << test::describe(events);
    // The target itself is never opened for writing.
    for (const auto& e : events) {
      // The temporary exclusion keeps an open of the temporary from counting as an open of the
      // target when both patterns match its path.
      if (e.op == TraceOp::Open && matches(target, e.path) && !matches(temporary, e.path)) {
        EXPECT_EQ(e.flags & O_ACCMODE, O_RDONLY) << e.describe();
      }
    }
    // After a successful save nothing matching the temporary pattern may remain in the folder.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(matches(temporary, entry.path().string())) << "left behind: " << entry.path();
    }
  }
}

TEST(WriterTrace, AFailingRenameLeavesNoTemporaryBehind) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    FileTrace trace;
    const fs::path folder = trace.root() / w.folder;
    // The target's rename fails with EIO, so each writer must take its failure path.
    trace.fail(TraceOp::Rename, (folder / w.target).string(), EIO, 0);
    const TracedExit exit = trace.run(*w.scenario);
    EXPECT_NE(exit.exit_code, 0) << exit.output;
    const auto events = trace.events();
    // At least one injected event must appear, so the failure comes from the rename rule and not
    // from some other error.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const FileEvent& e) { return e.injected; }))
        << test::describe(events);
    std::error_code ec;
    // The error_code overload turns a missing folder into an empty listing instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      EXPECT_FALSE(matches((folder / w.temporary).string(), entry.path().string())) << "left behind: " << entry.path();
    }
  }
}

// The installer is flushed right after its last piece, before it is checked; a flush that fails there is
// the download's own failure, and nothing of the download stays.
TEST(WriterTrace, AnInstallerThatCannotBeFlushedIsNotSaved) {
  FileTrace trace;
  // Every flush of any .part under update-downloads fails, including the one right after the last
  // piece is written.
  trace.fail(TraceOp::Sync, "*/update-downloads/package-*.part", EIO);
  const TracedExit exit = trace.run(kUpdate);
  // report() prints the download's error after "result: ", so the exact failure text must appear
  // as that line.
  EXPECT_NE(exit.output.find("result: UPDATE_FAILED: 保存下载失败，请检查磁盘空间\n"), std::string::npos) << exit.output;
  const auto events = trace.events();
  // A write must have happened first, proving the flush failed on real data and not before the
  // download began.
  EXPECT_TRUE(test::find_step(events, {TraceOp::Write, "*/update-downloads/package-*.part"})) << test::describe(events);
  EXPECT_FALSE(test::find_step(events, {TraceOp::Rename, "*/update-downloads/package-*.exe", true}))
      << test::describe(events);
  // An empty folder means neither the .part nor any .exe survived.
  EXPECT_TRUE(fs::is_empty(trace.root() / "sys" / "cache" / "update-downloads"));
}

// Matches file names only, not full paths, and sorts them so the result can be compared with an
// expected vector; a missing folder yields an empty list.
std::vector<std::string> matching(const fs::path& folder, const std::string& pattern) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (matches(pattern, entry.path().filename().string())) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A writer killed with SIGKILL in the middle leaves its temporary; the next save of that kind in the
// folder removes it, while the temporary that a live writer holds locked stays (its process id says
// nothing: here it is this test's, in no way visible in the name).
TEST(WriterKill, TheNextSaveRemovesTheLeftoversOfAKilledWriterAndKeepsALiveOnes) {
  for (const Writer& w : writers()) {
    for (const TraceOp step : {TraceOp::Write, TraceOp::Rename}) {
      SCOPED_TRACE(std::string(w.name) + (step == TraceOp::Write ? ", killed writing" : ", killed before the rename"));
      FileTrace trace;
      const fs::path folder = trace.root() / w.folder;
      // The write kill is keyed on the temporary's path, the rename kill on the target's, matching
      // how each operation names its file.
      trace.kill_at(step, step == TraceOp::Rename ? (folder / w.target).string() : (folder / w.temporary).string());
      const TracedExit killed = trace.run(*w.scenario);
      // The child must die of SIGKILL, so no cleanup code of the writer could have run.
      ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
      const std::vector<std::string> dead = matching(folder, w.temporary);
      // Exactly one temporary must be left for the next save to find.
      ASSERT_EQ(dead.size(), 1u) << "the kill left its temporary";
      ASSERT_TRUE(is_marked_temp_name(dead[0])) << dead[0];
      // Another writer's temporary, alive and locked: this test holds its lock.
      const std::size_t mark = dead[0].find(kTempMark) + kTempMark.size();
      std::string alive = dead[0];
      alive.replace(mark, kTempRandomDigits, std::string(kTempRandomDigits, 'a'));
      // The copy has the dead temporary's contents, so only its name and its lock tell it apart.
      fs::copy_file(folder / dead[0], folder / alive);
      const int held = ::open((folder / alive).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      // LOCK_NB makes a failed lock fail the test at once instead of blocking; while held, the
      // next save must treat this file as a live writer's.
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

      // Rules are cleared so the second run completes normally and performs its leftover cleanup.
      trace.clear_rules();
      const TracedExit next = trace.run(*w.scenario);
      ::close(held);
      ASSERT_EQ(next.exit_code, 0) << next.output;
      // Only the locked copy may remain: the killed writer's temporary is gone and the new save
      // left none of its own.
      EXPECT_EQ(matching(folder, w.temporary), std::vector<std::string>{alive});
    }
  }
}

}  // namespace
}  // namespace calvisk
