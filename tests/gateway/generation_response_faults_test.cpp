// A reply body's file, seen through the file-operation trace: created exclusively, flushed before it is
// read, and removed on every way out, failures of its own steps included.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "gateway/gateway_post.hpp"
#include "gateway/generation_response.hpp"
#include "gateway_fixture.hpp"
#include "support/file_trace.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::FileOp;
using test::FileTrace;
using test::TracedExit;
using test::TracedScenario;

// Creates a body file in the root, writes each argument as one piece, commits, then drops it.
const TracedScenario kReceive("response_file.receive", [](const fs::path& root, const Args& args) {
  // A fixed wall time that becomes part of the file's name; the other test's stem shows its
  // milliseconds.
  auto file = ResponseTempFile::create(root, WallTime{std::chrono::milliseconds(1'700'000'000'123)});
  if (!file) {
    // Each failure prints the step's name and its error text, then exits with 1; the tests match
    // these lines in the output.
    std::printf("result: create %s\n", file.error().c_str());
    return 1;
  }
  for (const auto& piece : args) {
    if (auto written = file->write(piece); !written) {
      std::printf("result: write %s\n", written.error().c_str());
      return 1;
    }
  }
  // Commit covers both the sync and the close, so a failure of either one is reported as a commit
  // failure.
  if (auto committed = file->commit(); !committed) {
    std::printf("result: commit %s\n", committed.error().c_str());
    return 1;
  }
  // The file is dropped when the lambda returns, which produces the Unlink event the trace expects
  // last.
  std::printf("result: ok\n");
  return 0;
});

// A whole image post against the loopback gateway, its temporary folders inside the traced root.
const TracedScenario kPost("response_file.post", [](const fs::path& root, const Args&) {
  ::setenv("TMPDIR", root.c_str(), 1);
  // The fixture is built after TMPDIR is set, so its temporary folders lie inside the traced root.
  test::GatewayFixture fx;
  fx.sign_in();
  constexpr std::string_view route = "/v1/images/generations";
  auto reply = post_newapi_json(fx.context(), HttpClient{}, *Url::parse(fx.gateway.url(route)), route, "1024",
                                {{"model", "gpt-image-1"}, {"prompt", "oak"}});
  std::printf("result: %s\n", reply ? "ok" : reply.error().c_str());
  // The count is printed so the parent test can check cleanup across the process boundary.
  std::printf("leftover: %zu\n", fx.leftover_files().size());
  return reply ? 0 : 1;
});

// The pattern matches the body file in any folder, whatever its unique name part.
constexpr const char* kBodyFile = "*/brimova-image-response-*.tmp";

TEST(ResponseFileTrace, CreatedExclusivelyFlushedAndRemoved) {
  FileTrace trace;
  const TracedExit exit = trace.run(kReceive, {"first piece", "second piece"});
  ASSERT_EQ(exit.exit_code, 0) << exit.output;
  const auto events = trace.events();
  EXPECT_TRUE(test::in_order(events, {{FileOp::Open, kBodyFile},
                                      {FileOp::Write, kBodyFile},
                                      {FileOp::Sync, kBodyFile},
                                      {FileOp::Close, kBodyFile},
                                      {FileOp::Unlink, kBodyFile}}))
      << test::describe(events);
  const auto opened = test::find_step(events, {FileOp::Open, kBodyFile});
  ASSERT_TRUE(opened);
  // Both flags must be set, so creation fails rather than reusing a file that already exists.
  EXPECT_EQ(events[*opened].flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL) << events[*opened].describe();
  // After the unlink nothing of the reception is left in the root.
  EXPECT_TRUE(fs::is_empty(trace.root()));
}

TEST(ResponseFileTrace, EachFailingStepIsReportedAndTheFileRemoved) {
  struct Case {
    FileOp op;
    int error;
    std::string result;
  };
  const Case cases[] = {
      {FileOp::Open, EROFS, "result: create Read-only file system"},
      {FileOp::Write, ENOSPC, "result: write No space left on device"},
      {FileOp::Sync, EIO, "result: commit Input/output error"},
      {FileOp::Close, EIO, "result: commit Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    FileTrace trace;
    // Each case runs in a fresh trace that injects its errno into one step on the body file.
    trace.fail(c.op, kBodyFile, c.error);
    const TracedExit exit = trace.run(kReceive, {"piece"});
    EXPECT_EQ(exit.exit_code, 1) << exit.output;
    EXPECT_NE(exit.output.find(c.result), std::string::npos) << exit.output;
    // The root is empty even when a step failed, so the file is removed on every failing path.
    EXPECT_TRUE(fs::is_empty(trace.root())) << test::describe(trace.events());
  }
}

// In a whole post, a failed write or sync surfaces as LOCAL_SAVE_FAILED with that step's own
// message, and no file is left behind.
TEST(ResponseFileTrace, AReceptionWhoseFileCannotBeWrittenFailsAsALocalSaveFailure) {
  struct Case {
    FileOp op;
    int error;
    std::string result;
  };
  const Case cases[] = {
      {FileOp::Write, ENOSPC, "result: LOCAL_SAVE_FAILED:写入图片响应临时文件失败: No space left on device"},
      {FileOp::Sync, EIO, "result: LOCAL_SAVE_FAILED:提交图片响应临时文件失败: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    FileTrace trace;
    trace.fail(c.op, kBodyFile, c.error);
    const TracedExit exit = trace.run(kPost);
    EXPECT_EQ(exit.exit_code, 1) << exit.output;
    // The trailing newline makes the match cover the whole result line.
    EXPECT_NE(exit.output.find(c.result + "\n"), std::string::npos) << exit.output;
    EXPECT_NE(exit.output.find("leftover: 0\n"), std::string::npos) << exit.output;
  }
}

}  // namespace
}  // namespace calvisk
