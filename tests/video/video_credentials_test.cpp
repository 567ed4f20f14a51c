// The provider credentials at rest: the record's rules, a round trip through the sealed file, what a
// damaged or foreign file gives, and the save seen through the file-operation trace (a crash or a full
// disk during the save leaves the previous credentials readable).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "platform/fake/fake_folders.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "support/file_trace.hpp"
#include "support/test_tls.hpp"
#include "video/video_credentials.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Args;
using test::FileOp;
using test::FileTrace;
using test::TracedExit;
using test::TracedScenario;

// Both access key fields and a project name are filled, so the record passes every rule; only the
// api key varies, which lets a test tell a later save from an earlier one.
VideoMasterCredentials sample(std::string api_key = "sk-video-1") {
  return {.api_key = std::move(api_key), .access_key_id = "AKLT-id", .secret_access_key = "c2VjcmV0", .project_name = "default"};
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh temporary root holding the fake folders and the key folder, and the
// destructor removes all of it, keys included.
class Credentials : public testing::Test {
 protected:
  ~Credentials() override { fs::remove_all(root); }

  // The credentials file sits in the roaming folder that the fake folders place under the root.
  fs::path file() const { return root / "roaming" / kVideoCredentialsFileName; }
  // A fresh store view is built on every call, but it uses the same folders and key protection, so
  // what one call saves another can open.
  VideoCredentialsStore store() { return {folders, protection}; }

  // Writes `plain` sealed as the credentials file, as a damaged or hand-made save would leave it.
  void store_sealed(const std::string& plain) {
    // The folder may not exist yet, because this can run before any save has made it.
    fs::create_directories(file().parent_path());
    auto sealed = protection.seal({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(sealed);
    std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                                 static_cast<std::streamsize>(sealed->size()));
  }

  // The declaration order matters: root must be set before folders and protection, which are built
  // from it.
  fs::path root = test::make_temp_folder("video2-credentials");
  FakeFolders folders{root};
  KeyFileProtection protection{root / "keys"};
};

// All cases share one file and run in order, so each refused record is checked against the bytes
// that the last accepted one left. When several rules fail, the text names the api key, then the
// access key ID, then the secret, then the project; for example, the case with both the access key
// ID and the project over the limit reports the access key ID.
TEST_F(Credentials, RulesInOrder) {
  // 4096 single-byte characters are accepted and 4097 are refused, so the limit is exactly 4096.
  const std::string k4096(4096, 'k');
  const std::string k4097(4097, 'k');
  struct Case {
    VideoMasterCredentials record;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{.api_key = " \t ", .access_key_id = "a", .secret_access_key = "", .project_name = ""}, "ARK 视频 API Key 不能为空"},
      {{.api_key = "k", .access_key_id = "a", .secret_access_key = "  ", .project_name = "p"},
       "Access Key ID 与 Secret Access Key 必须同时填写"},
      {{.api_key = "k", .access_key_id = "", .secret_access_key = "s", .project_name = "p"},
       "Access Key ID 与 Secret Access Key 必须同时填写"},
      {{.api_key = "k", .access_key_id = "", .secret_access_key = "", .project_name = "default"}, ""},
      {{.api_key = "k", .access_key_id = "a", .secret_access_key = "s", .project_name = "\u3000 "}, "ProjectName 不能为空"},
      {{.api_key = "k", .access_key_id = "a", .secret_access_key = "s", .project_name = "  p  "}, ""},
      {{.api_key = "k", .access_key_id = "a", .secret_access_key = k4096, .project_name = "p"}, ""},
      {{.api_key = "k", .access_key_id = "a", .secret_access_key = k4097, .project_name = "p"},
       "Secret Access Key 长度超过安全限制"},
      {{.api_key = k4097, .access_key_id = "a", .secret_access_key = k4097, .project_name = "p"},
       "ARK 视频 API Key 长度超过安全限制"},
      {{.api_key = "k", .access_key_id = k4097, .secret_access_key = "s", .project_name = k4097},
       "Access Key ID 长度超过安全限制"},
      {{.api_key = "k", .access_key_id = "", .secret_access_key = "", .project_name = k4097}, "ProjectName 长度超过安全限制"},
  };
  for (const Case& c : cases) {
    // Accepted cases all share the empty label, so a failure among them is told apart by the
    // record in the message.
    SCOPED_TRACE(c.error);
    const auto saved = save_video_credentials(store(), c.record);
    if (c.error.empty()) {
      EXPECT_EQ(saved, json({{"saved", true}}));
      // The record reads back unchanged, so the spaces around "  p  " are kept; only a blank check
      // trims, and it treats the ideographic space as blank.
      EXPECT_EQ(read_video_credentials_file(store()), c.record);
    } else {
      // A refused record writes nothing, and the one stored before stays.
      const std::string before = fs::exists(file()) ? file_bytes(file()) : "";
      EXPECT_EQ(saved, std::unexpected(c.error));
      EXPECT_EQ(fs::exists(file()) ? file_bytes(file()) : "", before);
    }
  }
}

TEST_F(Credentials, RoundTripThroughASealedPrivateFile) {
  const VideoMasterCredentials record{.api_key = "sk-秘密-key", .access_key_id = "AKLT-visible-id",
                                      .secret_access_key = "very-secret-access-key", .project_name = " 项目 "};
  ASSERT_EQ(save_video_credentials(store(), record), json({{"saved", true}}));
  const std::string bytes = file_bytes(file());
  // The field name "apiKey" is checked too, so even the file's structure must not show through the
  // sealing.
  for (const std::string& clear : {record.api_key, record.access_key_id, record.secret_access_key, std::string("apiKey")}) {
    EXPECT_EQ(bytes.find(clear), std::string::npos) << clear << " is stored in the clear";
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto opened = protection.open({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(opened);
  // The sealed text is compact JSON with fields in a fixed order and non-ASCII text left
  // unescaped.
  EXPECT_EQ(std::string(opened->begin(), opened->end()),
            R"({"apiKey":"sk-秘密-key","accessKeyId":"AKLT-visible-id","secretAccessKey":"very-secret-access-key","projectName":" 项目 "})");
  EXPECT_EQ(load_video_credentials(store()),
            json({{"apiKey", record.api_key}, {"accessKeyId", record.access_key_id},
                  {"secretAccessKey", record.secret_access_key}, {"projectName", record.project_name}}));

  // A second save replaces the whole file.
  ASSERT_TRUE(save_video_credentials(store(), sample("sk-second")));
  EXPECT_EQ(read_video_credentials_file(store()), sample("sk-second"));
}

// With nothing saved, load answers empty keys and project "default".
TEST_F(Credentials, NothingStoredAnswersTheDefaultRecordAndWritesNothing) {
  EXPECT_EQ(load_video_credentials(store()),
            json({{"apiKey", ""}, {"accessKeyId", ""}, {"secretAccessKey", ""}, {"projectName", "default"}}));
  // Reading creates the roaming folder but neither the credentials file nor a key.
  EXPECT_TRUE(fs::is_directory(root / "roaming"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(root / "keys" / "master.key")) << "reading made a key";
}

TEST_F(Credentials, ADamagedForeignOrMalformedFileIsRefusedWithItsText) {
  ASSERT_TRUE(save_video_credentials(store(), sample()));
  std::string bytes = file_bytes(file());

  // Flipping one bit in the middle of the sealed bytes makes opening fail, which gives the decrypt
  // text.
  bytes[bytes.size() / 2] ^= 0x01;
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(load_video_credentials(store()), std::unexpected(std::string("Windows DPAPI 解密 yundance 配置失败")));

  // Sealed under another user's key: the same text.
  KeyFileProtection other(root / "other-keys");
  const std::string text = video_credentials_text(sample());
  auto foreign = other.seal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(foreign);
  std::ofstream(file(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(foreign->data()), static_cast<std::streamsize>(foreign->size()));
  EXPECT_EQ(load_video_credentials(store()), std::unexpected(std::string("Windows DPAPI 解密 yundance 配置失败")));

  struct Case {
    std::string plain;
    std::string error;
  };
  // These texts have serde-style wording, and a duplicate, a missing or a wrongly typed field is
  // each refused with its own text.
  const Case cases[] = {
      {R"({"apiKey":"a","accessKeyId":"","secretAccessKey":"","projectName":"p","apiKey":"b"})",
       "解析 yundance 配置失败: duplicate field `apiKey`"},
      {R"({"apiKey":"a","secretAccessKey":"","projectName":"p"})", "解析 yundance 配置失败: missing field `accessKeyId`"},
      {R"({"apiKey":"a","accessKeyId":5,"secretAccessKey":"","projectName":"p"})",
       "解析 yundance 配置失败: invalid type: integer `5`, expected a string"},
      {R"(["a","","","p"])", "解析 yundance 配置失败: invalid type: sequence, expected struct VideoMasterCredentials"},
      {R"({"apiKey":"a","accessKeyId":"x","secretAccessKey":"","projectName":"p"})",
       "Access Key ID 与 Secret Access Key 必须同时填写"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    store_sealed(c.plain);
    EXPECT_EQ(read_video_credentials_file(store()), std::unexpected(c.error));
  }
  // Only the prefix is checked for cut-off JSON, because the parser's detail is not fixed here.
  store_sealed("{\"apiKey\":");
  const auto cut = read_video_credentials_file(store());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("解析 yundance 配置失败: ")) << cut.error();

  // A folder where the file should be cannot be read.
  fs::remove(file());
  // A folder with the file's name makes the read itself fail, which is a different text from a
  // parse failure.
  fs::create_directory(file());
  const auto unreadable = read_video_credentials_file(store());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("读取 yundance 配置失败: ")) << unreadable.error();
}

TEST_F(Credentials, ProtectionFailuresKeepTheirOwnTexts) {
  // Seal fails when the key cannot be made: its folder's place is taken by a file.
  std::ofstream(root / "keys") << "not a folder";
  EXPECT_EQ(save_video_credentials(store(), sample()), std::unexpected(std::string("Windows DPAPI 加密 yundance 配置失败")));
  EXPECT_FALSE(fs::exists(file()));
}

// Saves the credentials with api key args[0] into <root>/roaming, the key in <root>/keys.
const TracedScenario kSave("video_credentials.save", [](const fs::path& root, const Args& args) {
  // This scenario runs in a separate traced process; it prints the result so that a test can match
  // the error text, and it exits 1 on a refusal.
  FakeFolders folders(root);
  KeyFileProtection protection(root / "keys");
  const auto saved = save_video_credentials({folders, protection}, sample(args.at(0)));
  std::printf("result: %s\n", saved ? "saved" : saved.error().c_str());
  return saved ? 0 : 1;
});

TEST(CredentialsTrace, TheFileIsReplacedWholeAfterItsContentIsOnDisk) {
  FileTrace trace;
  // The first run leaves an old file, and its events are cleared so that only the second save is
  // checked.
  ASSERT_EQ(trace.run(kSave, {"sk-old"}).exit_code, 0);
  trace.clear_events();
  const TracedExit exit = trace.run(kSave, {"sk-new"});
  ASSERT_EQ(exit.exit_code, 0) << exit.output;
  const auto events = trace.events();
  const std::string target = (trace.root() / "roaming" / kVideoCredentialsFileName).string();
  // The temporary file has a suffix that varies, matched by the trailing wildcard; it sits in the
  // same folder as the target.
  const std::string temporary = (trace.root() / "roaming" / ".video-master-credentials.bin.*").string();
  // The content is written and synced in the temporary file before the rename replaces the target,
  // so the target is never half written.
  EXPECT_TRUE(test::in_order(events, {{FileOp::Open, temporary},
                                      {FileOp::Write, temporary},
                                      {FileOp::Sync, temporary},
                                      {FileOp::Rename, target, true}}))
      << test::describe(events);
  // The target itself is never written to and never opened with O_TRUNC, either of which would
  // empty the old credentials before the new ones are safe.
  for (const auto& event : test::events_on(events, target)) {
    EXPECT_NE(event.op, FileOp::Write) << "written in place: " << event.describe();
    if (event.op == FileOp::Open) {
      EXPECT_NE(event.flags & O_TRUNC, O_TRUNC) << event.describe();
    }
  }
}

TEST(CredentialsTrace, AKillOrAFailureDuringTheSaveLeavesTheOldCredentialsReadable) {
  struct Case {
    const char* label;
    FileOp op;
    bool kill;
    int error;
    std::string output;
  };
  // Kills stop the process at each step; failures make the write or the sync return the given
  // errno, and the printed text carries that errno's message.
  const Case cases[] = {
      {"killed before the rename", FileOp::Rename, true, 0, ""},
      {"killed before the flush", FileOp::Sync, true, 0, ""},
      {"killed mid-write", FileOp::Write, true, 0, ""},
      {"disk full", FileOp::Write, false, ENOSPC, "result: 保存 yundance 配置失败: No space left on device"},
      {"flush fails", FileOp::Sync, false, EIO, "result: 保存 yundance 配置失败: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh trace root, so one case's leftovers cannot hide another case's
    // damage.
    FileTrace trace;
    ASSERT_EQ(trace.run(kSave, {"sk-old"}).exit_code, 0);
    // The rename is matched on the target's path; the write and sync are matched on the temporary
    // file's pattern.
    const std::string pattern = c.op == FileOp::Rename ? (trace.root() / "roaming" / kVideoCredentialsFileName).string()
                                                        : (trace.root() / "roaming" / ".video-master-credentials.bin.*").string();
    if (c.kill) trace.kill_at(c.op, pattern);
    else trace.fail(c.op, pattern, c.error);
    const TracedExit exit = trace.run(kSave, {"sk-new"});
    if (c.kill) EXPECT_EQ(exit.signal, SIGKILL) << exit.output;
    else EXPECT_NE(exit.output.find(c.output), std::string::npos) << exit.output;

    // The old credentials are read in this process with the same root and key folder that the
    // traced saves used.
    FakeFolders folders(trace.root());
    KeyFileProtection protection(trace.root() / "keys");
    EXPECT_EQ(read_video_credentials_file({folders, protection}), sample("sk-old"));
  }
}

}  // namespace
}  // namespace calvisk
