// The order of file operations that makes the file layer's writes survive a crash, and what each failing
// step leaves behind, seen through the file-operation trace in a real child process.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_writing.hpp"
#include "support/file_trace.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::FileEvent;
using test::FileOp;
using test::FileTrace;
using test::Step;
using test::TracedExit;
using test::TracedScenario;

// Scenario output: "result: ok" or "result: <step> <errno>", and for the streaming writer what was left
// after a failed append.
int report(const std::expected<void, FileFailure>& result) {
  // The first line of output starts with "result: ", which outcome_of searches for. The exit code
  // is 0 on success and 1 on failure. The test that checks only the exit code depends on that
  // split.
  if (result) {
    std::printf("result: ok\n");
    return 0;
  }
  // The failing step is printed as the integer value of its FileOp, so outcome_of can turn it back
  // into the enum with stoi; the second number is the errno. For example, an ENOSPC write failure
  // prints "result: <Write's value> <ENOSPC's value>".
  std::printf("result: %d %d\n", static_cast<int>(result.error().op), result.error().error_number);
  return 1;
}

// The first argument is a file name relative to the scenario's root folder, and the second is the
// whole content, written in one call.
const TracedScenario kWrite("atomic.write", [](const fs::path& root, const Args& args) {
  return report(write_file_atomic(root / args.at(0), args.at(1)));
});

const TracedScenario kCreate("atomic.create", [](const fs::path& root, const Args& args) {
  // The file is created with mode 0600, owner read/write only, and it must not exist beforehand.
  return report(create_file_exclusive(root / args.at(0), args.at(1), 0600));
});

// Appends each argument after the name as one piece, then commits. With `careless`, a failed append is
// followed by a commit all the same, as a caller that ignores the append's result would do.
int stream_pieces(const fs::path& root, const Args& args, bool careless) {
  auto temp = TempFile::create(root, "." + args.at(0), kHiddenTempNames);
  // A failure to create the temporary goes through report, so the output line has the same shape
  // as any other failure.
  if (!temp) return report(std::unexpected(temp.error()));
  // The loop starts at 1 because the first argument is the target name, not a piece.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto appended = temp->write(args[i]); !appended) {
      // This records whether the temporary still exists right after the failed append, before any
      // commit. The careless test expects 0 here.
      std::printf("append failed: %d, temporary left: %d\n", appended.error().error_number,
                  fs::exists(temp->path()) ? 1 : 0);
      // A careful caller stops at the failed append. A careless one breaks out and still calls
      // publish, which lets a test check that publishing after a failed append is refused.
      if (!careless) return report(appended);
      break;
    }
  }
  return report(temp->publish(args.at(0), Publish::Replace));
}

const TracedScenario kStream("atomic.stream", [](const fs::path& root, const Args& args) {
  return stream_pieces(root, args, false);
});

const TracedScenario kCarelessStream("atomic.careless_stream", [](const fs::path& root, const Args& args) {
  return stream_pieces(root, args, true);
});

// When ok is true, step and error keep their defaults and mean nothing.
struct Outcome {
  bool ok = false;
  calvisk::FileOp step = calvisk::FileOp::CreateTemp;
  int error = 0;
};

Outcome outcome_of(const TracedExit& exit) {
  Outcome outcome;
  // If the scenario crashed or printed no result line, a non-fatal failure is added and a default,
  // not-ok Outcome is returned.
  const auto at = exit.output.find("result: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "the scenario gave no result:\n" << exit.output;
    return outcome;
  }
  // Adding 8 skips the eight characters of "result: ", so the stream starts at "ok" or at the step
  // number.
  std::istringstream line(exit.output.substr(at + 8));
  std::string first;
  line >> first;
  if (first == "ok") {
    outcome.ok = true;
    return outcome;
  }
  outcome.step = static_cast<calvisk::FileOp>(std::stoi(first));
  // The error number follows the step number on the same line.
  line >> outcome.error;
  return outcome;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The ofstream opens in truncating mode, so any earlier content of the file is replaced.
void put(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// The names come back sorted. Dot-files such as leftover temporaries are included, so the result
// shows exactly what was left in the folder.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// fdatasync is as good as fsync for a file's data; the steps below speak of either as Sync.
std::vector<FileEvent> with_data_sync_as_sync(std::vector<FileEvent> events) {
  for (auto& event : events) {
    if (event.op == FileOp::DataSync) event.op = FileOp::Sync;
  }
  return events;
}

std::uint64_t bytes_written(const std::vector<FileEvent>& events, const std::string& pattern) {
  std::uint64_t total = 0;
  for (const auto& event : events) {
    // Only successful writes count, and each adds the byte count the call returned. fnmatch runs
    // with flags 0, so '*' also matches '/' and the pattern can match a full absolute path.
    if (event.op == FileOp::Write && !event.failed() && ::fnmatch(pattern.c_str(), event.path.c_str(), 0) == 0) {
      total += static_cast<std::uint64_t>(event.result);
    }
  }
  return total;
}

constexpr const char* kTemporary = "*/.doc.json.*.tmp";

TEST(FileWritingTrace, ReplacingWritesTheTemporaryThenSyncsRenamesAndSyncsTheFolder) {
  struct Case {
    const char* label;
    const TracedScenario* scenario;
    Args args;
    std::string content;
  };
  // The streamed case writes 5 + 200000 + 1 = 200006 bytes in three appends. The whole case writes
  // the 7 bytes of {"v":2} in one call.
  const std::string big(200'000, 'z');
  const std::vector<Case> cases = {
      {"whole", &kWrite, {"doc.json", "{\"v\":2}"}, "{\"v\":2}"},
      {"pieces", &kStream, {"doc.json", "{\"v\":", big, "}"}, "{\"v\":" + big + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileTrace trace;
    const fs::path target = trace.root() / "doc.json";
    // A target with old content exists beforehand, so the rename has to replace an existing file.
    put(target, "old");
    const TracedExit exit = trace.run(*c.scenario, c.args);
    ASSERT_EQ(exit.exit_code, 0) << exit.output;
    EXPECT_EQ(read(target), c.content);
    // Only the target is left; the temporary was not left beside it.
    EXPECT_EQ(entries(trace.root()), std::set<std::string>{"doc.json"});

    const auto events = with_data_sync_as_sync(trace.events());
    const std::string root = trace.root().string();
    // The order the test requires is: open the temporary, write it, sync it, rename it onto the
    // target, and then sync the folder so the rename itself is durable.
    EXPECT_TRUE(test::in_order(events, {{FileOp::Open, kTemporary},
                                        {FileOp::Write, kTemporary},
                                        {FileOp::Sync, kTemporary},
                                        {FileOp::Rename, target.string(), true},
                                        {FileOp::Sync, root}}))
        << test::describe(events);
    // No write between the file's sync and the rename: what is published is what was synced.
    const auto synced = test::find_step(events, {FileOp::Sync, kTemporary});
    const auto renamed = test::find_step(events, {FileOp::Rename, target.string(), true});
    ASSERT_TRUE(synced && renamed);
    // This scans every event from the temporary's sync up to, but not including, the rename.
    for (std::size_t i = *synced; i < *renamed; ++i) {
      EXPECT_NE(events[i].op, FileOp::Write) << test::describe(events);
    }
    // The successful writes to the temporary add up to exactly the content size. A short or
    // repeated write would make this total differ from 7 or 200006.
    EXPECT_EQ(bytes_written(events, kTemporary), c.content.size());
    // The temporary is created exclusively, never opened for writing over someone else's file (its lock is
    // held through a read-only descriptor of the file made), and the target is never opened for writing
    // in place.
    for (const auto& event : events) {
      // Read-only opens of the temporary are allowed. Any open for writing must carry both O_CREAT
      // and O_EXCL.
      if (event.op == FileOp::Open && ::fnmatch(kTemporary, event.path.c_str(), 0) == 0 &&
          (event.flags & O_ACCMODE) != O_RDONLY) {
        EXPECT_EQ(event.flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL) << event.describe();
      }
      if (event.op == FileOp::Open && event.path == target.string()) {
        EXPECT_EQ(event.flags & O_ACCMODE, O_RDONLY) << event.describe();
      }
    }
  }
}

TEST(FileWritingTrace, ExclusiveCreateSyncsATemporaryPublishesItWhereNothingIsAndSyncsTheFolder) {
  FileTrace trace;
  const fs::path target = trace.root() / "device.key";
  // No file exists beforehand, so publishing must place the file where nothing is.
  const TracedExit exit = trace.run(kCreate, {"device.key", "secret"});
  ASSERT_EQ(exit.exit_code, 0) << exit.output;
  EXPECT_EQ(read(target), "secret");
  EXPECT_EQ(entries(trace.root()), std::set<std::string>{"device.key"});
  const auto events = with_data_sync_as_sync(trace.events());
  const std::string temporary = "*/.device.key.*.tmp";
  EXPECT_TRUE(test::in_order(events, {{FileOp::Open, temporary},
                                      {FileOp::Write, temporary},
                                      {FileOp::Sync, temporary},
                                      {FileOp::Rename, target.string(), true},
                                      {FileOp::Sync, trace.root().string()}}))
      << test::describe(events);
  // The first open of the temporary must be the exclusive creation.
  const auto opened = test::find_step(events, {FileOp::Open, temporary});
  ASSERT_TRUE(opened);
  EXPECT_EQ(events[*opened].flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL) << events[*opened].describe();
  // Nothing ever opens the final name: a half-written key never shows under it.
  EXPECT_FALSE(test::find_step(events, {FileOp::Open, target.string()})) << test::describe(events);
}

// One armed failure together with what the scenario must report and leave behind. When ok is true,
// step is an unused placeholder.
struct FailureCase {
  const char* label;
  FileOp op;
  std::string pattern;   // "{tmp}", "{target}" or "{root}"
  int error;
  bool ok;               // the write still succeeds
  calvisk::FileOp step;  // else: the step it reports
  bool published;        // whether the target holds the new content afterwards
};

// Placeholders are turned into patterns for the given root and name. Any other string is passed
// through as an already concrete pattern.
std::string expand(const std::string& pattern, const fs::path& root, const std::string& name) {
  if (pattern == "{tmp}") return "*/." + name + ".*.tmp";
  if (pattern == "{target}") return (root / name).string();
  if (pattern == "{root}") return root.string();
  return pattern;
}

void check_failure(const FailureCase& c, const TracedScenario& scenario, const std::string& name,
                   const std::string& before) {
  SCOPED_TRACE(std::string(c.label) + " " + std::strerror(c.error));
  FileTrace trace;
  const fs::path target = trace.root() / name;
  // An empty before means no target exists at the start, which is the exclusive-create situation.
  if (!before.empty()) put(target, before);
  // This arms the trace so that the matching operation fails with c.error in the child process.
  trace.fail(c.op, expand(c.pattern, trace.root(), name), c.error);

  const TracedExit exit = trace.run(scenario, {name, "new content"});
  const Outcome outcome = outcome_of(exit);
  const auto events = trace.events();
  // Without this check, a case whose pattern never matched would pass without testing anything.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const FileEvent& e) { return e.injected; }))
      << "the armed failure never happened:\n" << test::describe(events);
  if (c.ok) {
    EXPECT_TRUE(outcome.ok) << exit.output;
  } else {
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.step, c.step);
    EXPECT_EQ(outcome.error, c.error);
  }
  // The target must hold either the new content, the untouched old content, or nothing at all if
  // it did not exist before.
  if (c.published) {
    EXPECT_EQ(read(target), "new content");
  } else if (before.empty()) {
    EXPECT_FALSE(fs::exists(target)) << "a file that failed to be written completely was left";
  } else {
    EXPECT_EQ(read(target), before);
  }
  // Nothing else is left in the folder: no temporary file, whatever failed.
  const std::set<std::string> expected =
      c.published || !before.empty() ? std::set<std::string>{name} : std::set<std::string>{};
  EXPECT_EQ(entries(trace.root()), expected) << test::describe(events);
}

// A failed close of the temporary is expected to be reported as the Sync step. A failed folder
// sync after the rename still counts as a successful write.
TEST(FileWritingTrace, EachFailingStepOfAReplacingWrite) {
  using Step = calvisk::FileOp;
  const std::vector<FailureCase> cases = {
      {"create the temporary", FileOp::Open, "{tmp}", EROFS, false, Step::CreateTemp, false},
      {"write", FileOp::Write, "{tmp}", ENOSPC, false, Step::Write, false},
      {"write", FileOp::Write, "{tmp}", EIO, false, Step::Write, false},
      {"sync the file", FileOp::Sync, "{tmp}", EIO, false, Step::Sync, false},
      {"close", FileOp::Close, "{tmp}", EIO, false, Step::Sync, false},
      {"close", FileOp::Close, "{tmp}", ENOSPC, false, Step::Sync, false},
      {"rename", FileOp::Rename, "{target}", EROFS, false, Step::Publish, false},
      // Once renamed the file is saved: a folder that cannot be flushed is reported, not a failed save.
      {"sync the folder", FileOp::Sync, "{root}", EIO, true, Step::CreateTemp, true},
      {"folder sync unsupported", FileOp::Sync, "{root}", EINVAL, true, Step::CreateTemp, true},
      {"folder sync on a read-only mount", FileOp::Sync, "{root}", EROFS, true, Step::CreateTemp, true},
  };
  for (const auto& c : cases) {
    // Each case runs against both the one-call writer and the streaming writer, and both must
    // behave the same.
    check_failure(c, kWrite, "doc.json", "old");
    check_failure(c, kStream, "doc.json", "old");
  }
}

TEST(FileWritingTrace, EachFailingStepOfAnExclusiveCreate) {
  using Step = calvisk::FileOp;
  const std::vector<FailureCase> cases = {
      {"create", FileOp::Open, "{tmp}", EROFS, false, Step::CreateTemp, false},
      {"write", FileOp::Write, "{tmp}", ENOSPC, false, Step::Write, false},
      {"sync the file", FileOp::Sync, "{tmp}", EIO, false, Step::Sync, false},
      {"close", FileOp::Close, "{tmp}", EIO, false, Step::Sync, false},
      {"publish", FileOp::Rename, "{target}", EROFS, false, Step::Publish, false},
      {"sync the folder", FileOp::Sync, "{root}", EIO, true, Step::CreateTemp, true},
      {"folder sync unsupported", FileOp::Sync, "{root}", EINVAL, true, Step::CreateTemp, true},
      {"folder sync on a read-only mount", FileOp::Sync, "{root}", EROFS, true, Step::CreateTemp, true},
  };
  // With no earlier file, every failure before the rename must leave the folder empty.
  for (const auto& c : cases) check_failure(c, kCreate, "device.key", "");
}

TEST(FileWritingTrace, AFailedAppendDiscardsAtOnceAndNothingIsPublishedAfterIt) {
  FileTrace trace;
  const fs::path target = trace.root() / "doc.json";
  put(target, "old");
  trace.fail(FileOp::Write, kTemporary, ENOSPC, 2);
  // The armed write failure hits the temporary while the pieces are being appended. The careless
  // scenario then calls publish anyway.
  const TracedExit exit = trace.run(kCarelessStream, {"doc.json", "first piece", "second piece", "third piece"});
  // "temporary left: 0" shows the temporary was removed as soon as the append failed, not at
  // commit time.
  EXPECT_NE(exit.output.find("append failed: " + std::to_string(ENOSPC) + ", temporary left: 0"), std::string::npos)
      << exit.output;
  const Outcome outcome = outcome_of(exit);
  // publish must refuse a temporary whose append failed, so a partial file is never published.
  EXPECT_FALSE(outcome.ok) << "a commit after a failed append published a partial file";
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(trace.root()), std::set<std::string>{"doc.json"});
  // No rename onto the target took place at all, not even one that later failed.
  EXPECT_FALSE(test::find_step(trace.events(), {FileOp::Rename, target.string(), true}));
}

// The child is killed at a chosen operation. Before the rename the old version must survive, and
// once the rename has happened the new version must survive, even without the folder sync.
TEST(FileWritingTrace, ACrashAtAnyStepLeavesOneWholeVersion) {
  struct Case {
    const char* label;
    FileOp op;
    std::string pattern;
    std::string content_after;
  };
  const std::vector<Case> cases = {
      {"before the write", FileOp::Write, "{tmp}", "old"},
      {"before the file sync", FileOp::Sync, "{tmp}", "old"},
      {"before the rename", FileOp::Rename, "{target}", "old"},
      {"before the folder sync", FileOp::Sync, "{root}", "new content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileTrace trace;
    const fs::path target = trace.root() / "doc.json";
    put(target, "old");
    // kill_at arms the trace to stop the child when the matching operation is reached.
    trace.kill_at(c.op, expand(c.pattern, trace.root(), "doc.json"));
    const TracedExit exit = trace.run(kWrite, {"doc.json", "new content"});
    // The child ends by SIGKILL, not by exiting, so it had no chance to clean up.
    EXPECT_EQ(exit.signal, SIGKILL) << exit.output;
    // The target holds one whole version and never a mixture of the two.
    EXPECT_EQ(read(target), c.content_after);
  }
}

}  // namespace
}  // namespace calvisk
