// A reply body's file, seen through the file-operation trace: created exclusively, flushed before it is
// read, and removed on every way out, failures of its own steps included.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "gateway/generation_response.hpp"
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
  auto file = ResponseTempFile::create(root, WallTime{std::chrono::milliseconds(1'700'000'000'123)});
  if (!file) {
    std::printf("result: create %s\n", file.error().c_str());
    return 1;
  }
  for (const auto& piece : args) {
    if (auto written = file->write(piece); !written) {
      std::printf("result: write %s\n", written.error().c_str());
      return 1;
    }
  }
  if (auto committed = file->commit(); !committed) {
    std::printf("result: commit %s\n", committed.error().c_str());
    return 1;
  }
  std::printf("result: ok\n");
  return 0;
});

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
  EXPECT_EQ(events[*opened].flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL) << events[*opened].describe();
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
    trace.fail(c.op, kBodyFile, c.error);
    const TracedExit exit = trace.run(kReceive, {"piece"});
    EXPECT_EQ(exit.exit_code, 1) << exit.output;
    EXPECT_NE(exit.output.find(c.result), std::string::npos) << exit.output;
    EXPECT_TRUE(fs::is_empty(trace.root())) << test::describe(trace.events());
  }
}

}  // namespace
}  // namespace calvisk
