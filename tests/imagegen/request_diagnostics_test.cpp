/*
 * Tests the saving and pruning of image request diagnostics. A Switch sets or clears the
 * environment variable for its scope, and the fixture supplies a temporary HOME and a request with
 * two references. Each test calls save_image_request_diagnostic or prune_image_request_diagnostics
 * on a base folder, then checks the folders, files and stderr lines left behind. A file step hook
 * and a traced child process let two tests interfere partway through a prune or make a write fail.
 */
#include "imagegen/request_diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/file_steps.hpp"
#include "core/text.hpp"
#include "imagegen/imagegen_texts.hpp"
#include "platform/fake/temp_home.hpp"
#include "support/file_trace.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The fraction is nonzero in all nine digits, so both the folder name and createdAt must show the
// full nanosecond part.
const WallTime kNow = WallTime(std::chrono::seconds(1'714'557'600)) + 123456789ns;  // 2024-05-01T10:00:00.123456789Z

// Reads in binary mode, so the CRLF pairs of a multipart body compare byte for byte.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a single call can build a fake diagnostic folder.
void write(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Sets both the access and the modification time to the whole seconds of `at`. AT_SYMLINK_NOFOLLOW
// changes a link's own times, not its target's.
void set_changed(const fs::path& path, WallTime at) {
  const auto since = at.time_since_epoch();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A null value unsets the variable. The destructor always unsets it, so the next test or loop pass
// starts switched off.
class Switch {
 public:
  explicit Switch(const char* value) {
    if (value) {
      setenv("OV_IMAGE_DIAGNOSTICS", value, 1);
    } else {
      unsetenv("OV_IMAGE_DIAGNOSTICS");
    }
  }
  ~Switch() { unsetenv("OV_IMAGE_DIAGNOSTICS"); }
};

class Diagnostics : public ::testing::Test {
 protected:
  // Saving never derives this path; every call here passes it explicitly.
  fs::path base() const { return home_.root() / "local" / "image-request-diagnostics"; }

  // The URL carries a port, a path and a query. The expected request.json splits it into an origin
  // and a path and drops the query.
  DiagnosticRequest request(std::string_view body) const {
    return DiagnosticRequest{"https://gw.example:8443/gateway/newapi/v1/images/edits?x=1",
                             "multipart/form-data; boundary=----b",
                             body,
                             {{"imageField", "image[]"}, {"model", "gpt-image-2-2K"}, {"n", 1}},
                             references_,
                             "GENERATION_FATAL:bad；token [REDACTED]"};
  }

  // Collects only real directories, sorted by file name, so links and plain files never appear.
  // The ignored error code makes a missing base give an empty list.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(base(), ignored)) {
      if (entry.is_directory() && !entry.is_symlink()) out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempHome home_;
  // The fourth member of each image is what lands in reference-N.bin, with 300 and 5 bytes. Those
  // sizes and their hashes also appear in request.json.
  std::vector<RequestImage> references_ = {{"客厅.png", "image/png", "", std::string(300, 'p')},
                                           {"b.jpg", "image/jpeg", "", std::string(5, 'j')}};
};

TEST_F(Diagnostics, OnlyExactlyOneSwitchesItOn) {
  // Any value other than exactly "1" saves nothing and prints nothing. That includes unset, "0",
  // words, padded "1" and empty, and none of these creates the base folder.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "yes", "true", " 1", "1 ", ""}) {
    const Switch on(value);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_image_request_diagnostic(base(), request("body"), kNow).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << (value ? value : "(unset)");
  }
  EXPECT_FALSE(fs::exists(base()));

  // With the switch on, an empty base path still gives no folder, only a one-line notice.
  const Switch on("1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(save_image_request_diagnostic(fs::path(), request("body"), kNow).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image request diagnostic unavailable: application data directory\n");
}

TEST_F(Diagnostics, AFolderHoldsTheRequestAsSent) {
  const Switch on("1");
  testing::internal::CaptureStderr();
  // Both saves use the same kNow, yet they must get different folders. The regex below requires
  // the process id and a counter that rises by one, as in -1234-0 and then -1234-1.
  auto first = save_image_request_diagnostic(base(), request("--b\r\nbody bytes\r\n"), kNow);
  auto second = save_image_request_diagnostic(base(), request("x"), kNow);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(err, "Image request diagnostic saved: " + first->string() + "\nImage request diagnostic saved: " +
                     second->string() + "\n");

  const std::regex name(R"(failure-20240501T100000\.123456789Z-(\d+)-(\d+))");
  std::smatch a, b;
  const std::string first_name = first->filename(), second_name = second->filename();
  ASSERT_TRUE(std::regex_match(first_name, a, name)) << first_name;
  ASSERT_TRUE(std::regex_match(second_name, b, name)) << second_name;
  EXPECT_EQ(a[1], std::to_string(::getpid()));
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);

  // References are numbered from 1 in request order. The marker file holds exactly the version
  // text, with no newline.
  EXPECT_EQ(read(*first / "request-body.multipart"), "--b\r\nbody bytes\r\n");
  EXPECT_EQ(read(*first / "reference-1.bin"), std::string(300, 'p'));
  EXPECT_EQ(read(*first / "reference-2.bin"), "jjjjj");
  EXPECT_EQ(read(*first / ".complete"), "image-request-diagnostic-v1");
  const std::string body_sha = sha256_hex(std::string("--b\r\nbody bytes\r\n"));
  // Keys are sorted, indented by two spaces, with no final newline. bodyBytes is 3+2+10+2 = 17.
  // The method is POST even though the request never names one.
  EXPECT_EQ(read(*first / "request.json"),
            "{\n"
            "  \"bodyBytes\": 17,\n"
            "  \"bodyFile\": \"request-body.multipart\",\n"
            "  \"bodySha256\": \"" + body_sha + "\",\n"
            "  \"clientError\": \"GENERATION_FATAL:bad；token [REDACTED]\",\n"
            "  \"contentType\": \"multipart/form-data; boundary=----b\",\n"
            "  \"createdAt\": \"2024-05-01T10:00:00.123456789+00:00\",\n"
            "  \"method\": \"POST\",\n"
            "  \"origin\": \"https://gw.example:8443\",\n"
            "  \"parameters\": {\n"
            "    \"imageField\": \"image[]\",\n"
            "    \"model\": \"gpt-image-2-2K\",\n"
            "    \"n\": 1\n"
            "  },\n"
            "  \"path\": \"/gateway/newapi/v1/images/edits\",\n"
            "  \"references\": [\n"
            "    {\n"
            "      \"bytes\": 300,\n"
            "      \"file\": \"reference-1.bin\",\n"
            "      \"mime\": \"image/png\",\n"
            "      \"originalName\": \"客厅.png\",\n"
            "      \"sha256\": \"" + sha256_hex(std::string(300, 'p')) + "\"\n"
            "    },\n"
            "    {\n"
            "      \"bytes\": 5,\n"
            "      \"file\": \"reference-2.bin\",\n"
            "      \"mime\": \"image/jpeg\",\n"
            "      \"originalName\": \"b.jpg\",\n"
            "      \"sha256\": \"" + sha256_hex(std::string("jjjjj")) + "\"\n"
            "    }\n"
            "  ],\n"
            "  \"responseNote\": \"Existing client error text; upstream response may be truncated.\",\n"
            "  \"schemaVersion\": 1\n"
            "}");
}

TEST_F(Diagnostics, TheBodyLimitIsOneHundredTwentyEightMebibytes) {
  const Switch on("1");
  // A body of exactly kDiagnosticMaxBodyBytes is saved. One byte more is refused with the notice,
  // and the refused attempt leaves no second folder behind.
  std::string body(kDiagnosticMaxBodyBytes, 'b');
  references_.clear();
  testing::internal::CaptureStderr();
  auto kept = save_image_request_diagnostic(base(), request(body), kNow);
  body.push_back('b');
  auto refused = save_image_request_diagnostic(base(), request(body), kNow);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(fs::file_size(*kept / "request-body.multipart"), kDiagnosticMaxBodyBytes);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_TRUE(err.ends_with("Image request diagnostic could not be saved; original failure retained\n")) << err;
}

TEST_F(Diagnostics, PruningKeepsTheTenNewestCompleteFolders) {
  const Switch on("1");
  // An empty marker leaves the folder incomplete. The change time is set last, after the writes
  // that would otherwise bump it.
  auto make = [&](const std::string& name, std::string_view marker, WallTime changed) {
    write(base() / name / "request.json", "{}");
    if (!marker.empty()) write(base() / name / ".complete", marker);
    set_changed(base() / name, changed);
  };
  // Twelve complete folders share one change time. With the new one that makes thirteen counted
  // folders, and the expectation shows the three lowest names, 10, 11 and 12, being removed.
  for (int i = 10; i < 22; ++i) make("failure-20240401T1000" + std::to_string(i) + ".000000000Z-1-0", "image-request-diagnostic-v1", kNow);
  const WallTime young = kNow - 23h;
  const WallTime old = kNow - 25h;
  // These sit about a day on either side of kNow. All four survive, so neither an incomplete
  // folder nor one whose marker ends in a newline is counted or removed, whatever its age.
  make("failure-20240301T000000.000000000Z-1-0-young-incomplete", "", young);
  make("failure-20240301T000000.000000000Z-1-0-old-incomplete", "", old);
  make("failure-20240301T000000.000000000Z-1-0-young-newline", "image-request-diagnostic-v1\n", young);
  make("failure-20240301T000000.000000000Z-1-0-old-newline", "image-request-diagnostic-v1\n", old);
  // This name does not start with "failure-", and the folder stays even though its marker is exact
  // and it is old.
  make("other-20240101", "image-request-diagnostic-v1", old);
  write(base() / "timings.jsonl", "{}\n");
  write(base() / "timings.previous.jsonl", "{}\n");
  // A link into another folder is never followed, whatever its name.
  write(home_.root() / "elsewhere" / "keep.txt", "x");
  write(home_.root() / "elsewhere" / ".complete", "image-request-diagnostic-v1");
  // The link carries the lowest failure name and points at a folder with a valid marker. It is
  // neither removed nor followed.
  fs::create_directory_symlink(home_.root() / "elsewhere", base() / "failure-00000000T000000.000000000Z-1-0");

  testing::internal::CaptureStderr();
  auto added = save_image_request_diagnostic(base(), request("b"), kNow);
  // The notice is captured only to keep it out of the test output.
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.has_value());

  std::vector<fs::path> expected;
  for (int i = 13; i < 22; ++i) expected.push_back("failure-20240401T1000" + std::to_string(i) + ".000000000Z-1-0");
  expected.push_back(added->filename());
  // Incomplete folders stay, however old.
  expected.push_back("failure-20240301T000000.000000000Z-1-0-young-incomplete");
  expected.push_back("failure-20240301T000000.000000000Z-1-0-old-incomplete");
  expected.push_back("failure-20240301T000000.000000000Z-1-0-young-newline");
  expected.push_back("failure-20240301T000000.000000000Z-1-0-old-newline");
  expected.push_back("other-20240101");
  // folders() returns names sorted, so the expectation must be sorted too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folders(), expected);
  EXPECT_TRUE(fs::exists(base() / "timings.jsonl"));
  EXPECT_TRUE(fs::exists(base() / "timings.previous.jsonl"));
  EXPECT_TRUE(fs::exists(home_.root() / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(base() / "failure-00000000T000000.000000000Z-1-0"));
}

TEST_F(Diagnostics, AFolderSwappedForALinkBetweenTheListingAndItsRemovalIsNotFollowed) {
  for (int i = 10; i < 22; ++i) {
    const fs::path folder = base() / ("failure-20240401T1000" + std::to_string(i) + ".000000000Z-1-0");
    write(folder / "request.json", "{}");
    write(folder / ".complete", "image-request-diagnostic-v1");
  }
  // Elsewhere: a folder that looks like a diagnostic and must survive.
  const fs::path elsewhere = home_.root() / "elsewhere" / "failure-20240401T100010.000000000Z-1-0";
  write(elsewhere / "keep.txt", "x");
  write(elsewhere / ".complete", "image-request-diagnostic-v1");
  const fs::path oldest = base() / "failure-20240401T100010.000000000Z-1-0";
  // Once the folders have been listed, the oldest is replaced by a link to the one elsewhere.
  int removals = 0;
  // The hook runs for each file step and returns 0 for every one. On the oldest folder's removal
  // it first replaces the folder with a link to the lookalike, which is the race the prune has to
  // withstand.
  set_file_step_hook([&](FileOp op, const fs::path& path) {
    if (op == FileOp::Remove && path == oldest) {
      fs::remove_all(oldest);
      fs::create_directory_symlink(elsewhere, oldest);
    }
    removals += op == FileOp::Remove;
    return 0;
  });
  const auto pruned = prune_image_request_diagnostics(base());
  // Cleared before any assertion, so a failing ASSERT cannot leave the hook installed for later
  // tests.
  set_file_step_hook({});
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  // Twelve complete folders with ten kept means two removals. The swapped folder counts as one,
  // yet its link stays and the lookalike's file survives.
  EXPECT_EQ(removals, 2) << "the two oldest of twelve";
  EXPECT_EQ(read(elsewhere / "keep.txt"), "x");
  EXPECT_TRUE(fs::is_symlink(oldest));
  EXPECT_FALSE(fs::exists(base() / "failure-20240401T100011.000000000Z-1-0"));
  EXPECT_EQ(folders().size(), 10u);
}

// Runs in the traced child. It sets the switch itself and maps a failed save to exit code 0.
const test::TracedScenario kFailingDiagnostic("diagnostics.failing_write", [](const fs::path& root, const test::Args&) {
  setenv("OV_IMAGE_DIAGNOSTICS", "1", 1);
  const std::vector<RequestImage> references = {{"a.png", "image/png", "", "aaaa"}};
  const DiagnosticRequest request{"https://gw.example/v1/images/edits", "multipart/form-data; boundary=b", "body",
                                  json::object(), references, "GENERATION_FATAL:x"};
  return save_image_request_diagnostic(root / "diag", request, kNow).has_value() ? 1 : 0;
});

TEST(DiagnosticsFailedWrite, LeavesAnIncompleteFolderThatStays) {
  test::FileTrace trace;
  // Every write to a request.json fails with ENOSPC. The body file, written earlier, remains.
  trace.fail(test::FileOp::Write, "*/request.json", ENOSPC);
  const test::TracedExit exit = trace.run(kFailingDiagnostic);
  EXPECT_EQ(exit.exit_code, 0) << exit.output;
  EXPECT_NE(exit.output.find("Image request diagnostic could not be saved; original failure retained\n"),
            std::string::npos)
      << exit.output;
  const fs::path base = trace.root() / "diag";
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(base)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "request-body.multipart"));
  EXPECT_FALSE(fs::exists(left[0] / ".complete"));

  // Neither counted nor removed, however old it gets: it is kept for examining.
  set_changed(left[0], std::chrono::system_clock::now() - 24h * 365);
  ASSERT_TRUE(prune_image_request_diagnostics(base).has_value());
  EXPECT_TRUE(fs::exists(left[0] / "request-body.multipart"));
}

}  // namespace
}  // namespace calvisk
