// The reference cache on real files: importing (the data address checks and their texts, one copy per
// content, the description of the latest import, the name rules), reloading for an upload (the id rule, a
// missing, damaged or re-imported copy, the description's defaults), the size edges, and the store lock,
// which an import takes only for its writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "failure_text.hpp"
#include "platform/fake/temp_home.hpp"
#include "video/local_task_store.hpp"
#include "video/reference_cache.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const std::string kPicture = std::string("\x89PNG\r\n\x1a\n\x00\x01\xfb\xff", 12) + "a living room";

// Built member by member: a braced list would copy the text of a large reference.
json data_url_request(std::string data_url) {
  json request = json::object();
  request["action"] = "cacheReference";
  request["dataUrl"] = std::move(data_url);
  return request;
}

json import_of(const std::string& bytes, json file_name = "room.png", const std::string& type = "image/png") {
  json request = data_url_request("data:" + type + ";base64," + base64_encode(bytes));
  if (!file_name.is_null()) request["fileName"] = std::move(file_name);
  return request;
}

class ReferenceCache : public testing::Test {
 protected:
  ReferenceCache() : scope(home.root() / "scope") { settings.reference_upload_base_url = "https://relay.example/"; }

  std::expected<json, std::string> import(const json& request) { return import_reference_asset(store, scope, request); }
  fs::path content(const std::string& id) const { return scope / "references" / id; }
  fs::path description(const std::string& id) const { return scope / "references" / (id + ".json"); }

  TempHome home;
  fs::path scope;
  VideoTaskStore store;
  VideoProviderSettings settings;
};

TEST_F(ReferenceCache, ImportStoresTheContentByItsHashAndAnswersItsDescription) {
  const std::string id = sha256_hex(ByteView(kPicture));
  auto first = import(import_of(kPicture, "C:\\Users\\me\\Pictures\\客厅.PNG"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, json({{"mime", "image/png"}, {"name", "客厅.PNG"}, {"sourceId", id}}));
  EXPECT_EQ(read_text(content(id)), kPicture);
  EXPECT_EQ(read_text(description(id)), R"({"mime":"image/png","name":"客厅.PNG"})");
  const ino_t written = inode(content(id));

  // The same content again, under another name and type: one copy, the latest description.
  auto second = import(import_of(kPicture, "photos/sofa.webp", "image/webp"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["sourceId"], id);
  EXPECT_EQ(inode(content(id)), written);
  EXPECT_EQ(read_text(description(id)), R"({"mime":"image/webp","name":"sofa.webp"})");

  // Names: the last component, else the default; media type parameters are kept.
  struct Case {
    json file_name;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "reference.png"},
                                         {7, "reference.png"},
                                         {"", "reference.png"},
                                         {"dir/..", "reference.png"},
                                         {"dir/clip.mp4/", "clip.mp4"},
                                         {"/a/b/c.mov", "c.mov"}}) {
    auto named = import(import_of("clip", c.file_name, "video/mp4;codecs=avc1"));
    ASSERT_TRUE(named.has_value()) << named.error();
    EXPECT_EQ((*named)["name"], c.name) << c.file_name.dump();
    EXPECT_EQ((*named)["mime"], "video/mp4;codecs=avc1");
  }
}

TEST_F(ReferenceCache, ImportRefusalsWriteNothing) {
  const std::string payload = base64_encode(std::string_view("abc"));
  struct Case {
    json data_url;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {nullptr, "参考素材为空"},
      {42, "参考素材为空"},
      {"data:image/png;base64" + payload, "参考素材编码无效"},
      {"data:text/plain;base64," + payload, "参考素材类型无效"},
      {"data:image/png," + payload, "参考素材类型无效"},
      {"data:image;base64," + payload, "参考素材类型无效"},
      {"DATA:image/png;base64," + payload, "参考素材类型无效"},
      {"image/png;base64," + payload, "参考素材类型无效"},
      {"data:Image/png;base64," + payload, "参考素材类型无效"},
      {"data:image/png;base64,", "参考素材必须大于0且不超过50MB"},
      {"data:image/png;base64,YWJ", "参考素材编码无效"},
      {"data:image/png;base64,YW Jj", "参考素材编码无效"},
      {"data:image/png;base64,YWJj\n", "参考素材编码无效"},
      {"data:image/png;base64,YR==", "参考素材编码无效"},  // unused bits set: not the canonical text
  };
  for (const Case& c : cases) {
    json request{{"action", "cacheReference"}, {"fileName", "a.png"}};
    if (!c.data_url.is_null()) request["dataUrl"] = c.data_url;
    EXPECT_EQ(test::failure(import(request)), c.refusal) << c.data_url.dump();
  }
  EXPECT_FALSE(fs::exists(scope));
  // The shortest type accepted names its kind alone.
  EXPECT_TRUE(import({{"dataUrl", "data:audio/;base64," + payload}}).has_value());
}

TEST_F(ReferenceCache, SizeEdges) {
  // Over 70 MiB of text is refused before decoding (this text would not even decode).
  EXPECT_EQ(test::failure(import(data_url_request("data:image/png;base64," +
                                                  std::string(kReferenceMaxBase64Chars + 1, 'A')))),
            "参考素材超过50MB");
  // Zero bytes written straight as base64 ("AAAA" per three bytes), which spares the test an encoding.
  const auto zeros = [](std::uint64_t n) {
    std::string text(n / 3 * 4, 'A');
    if (n % 3 == 1) text += "AA==";
    if (n % 3 == 2) text += "AAA=";
    return data_url_request("data:image/png;base64," + std::move(text));
  };
  EXPECT_EQ(test::failure(import(zeros(kReferenceMaxBytes + 1))), "参考素材必须大于0且不超过50MB");
  EXPECT_FALSE(fs::exists(scope));
  auto exact = import(zeros(kReferenceMaxBytes));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  const std::string id = (*exact)["sourceId"];
  EXPECT_EQ(fs::file_size(content(id)), kReferenceMaxBytes);
  auto reloaded = load_reference_for_upload(scope, id, settings);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  EXPECT_EQ(reloaded->data_url.size(), std::string_view("data:image/png;base64,").size() + kReferenceMaxBytes / 3 * 4 + 4);
  EXPECT_TRUE(reloaded->data_url.ends_with("AAAAAAA=")) << reloaded->data_url.substr(reloaded->data_url.size() - 8);
}

TEST_F(ReferenceCache, ReloadBuildsTheRelayUploadFromAVerifiedCopy) {
  auto imported = import(import_of(kPicture, "客厅.png"));
  ASSERT_TRUE(imported.has_value()) << imported.error();
  const std::string id = (*imported)["sourceId"];
  auto upload = load_reference_for_upload(scope, id, settings);
  ASSERT_TRUE(upload.has_value()) << upload.error();
  EXPECT_EQ(*upload, (VideoReferenceUploadRequest{"https://relay.example/", "",
                                                  "data:image/png;base64," + base64_encode(kPicture), "客厅.png"}));

  // Ids: 64 lower-case hex digits only, checked before any file is looked at.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {std::string(), upper, id.substr(1), id + "0", "../" + id.substr(3),
                                 std::string(64, 'g')}) {
    EXPECT_EQ(test::failure(load_reference_for_upload(scope, bad, settings)), "参考素材标识无效，请重新导入素材") << bad;
  }
  EXPECT_EQ(test::failure(load_reference_for_upload(scope, std::string(64, '0'), settings)),
            "参考素材本地副本缺失，请重新导入素材");

  // A copy edited on disk is refused; importing the same content again repairs it.
  write_text(content(id), kPicture + "!");
  EXPECT_EQ(test::failure(load_reference_for_upload(scope, id, settings)), "参考素材校验失败，请重新导入素材");
  ASSERT_TRUE(import(import_of(kPicture, "客厅.png")).has_value());
  EXPECT_EQ(read_text(content(id)), kPicture);
  EXPECT_TRUE(load_reference_for_upload(scope, id, settings).has_value());

  // The description's defaults, and its own failures.
  write_text(description(id), R"({"name":7})");
  upload = load_reference_for_upload(scope, id, settings);
  ASSERT_TRUE(upload.has_value()) << upload.error();
  EXPECT_TRUE(upload->data_url.starts_with("data:application/octet-stream;base64,")) << upload->data_url.substr(0, 60);
  EXPECT_EQ(upload->file_name, "reference.png");
  write_text(description(id), "{not json");
  const std::string damaged = test::failure(load_reference_for_upload(scope, id, settings));
  EXPECT_NE(damaged, "<succeeded>");
  EXPECT_FALSE(damaged.starts_with("参考素材")) << damaged;
  fs::remove(description(id));
  const std::string missing = test::failure(load_reference_for_upload(scope, id, settings));
  EXPECT_NE(missing, "<succeeded>");
  EXPECT_FALSE(missing.starts_with("参考素材")) << missing;
  fs::remove(content(id));
  EXPECT_EQ(test::failure(load_reference_for_upload(scope, id, settings)), "参考素材本地副本缺失，请重新导入素材");
}

TEST_F(ReferenceCache, AnImportTakesTheStoreLockOnlyForItsWrites) {
  // Declared before the hold, so that a failing check releases the lock before waiting for them.
  std::future<std::expected<json, std::string>> refused;
  std::future<std::expected<json, std::string>> stored;
  std::optional<VideoTaskStore::Hold> held;
  {
    auto acquired = store.acquire();
    ASSERT_TRUE(acquired.has_value());
    held.emplace(std::move(*acquired));
  }
  // Decoding needs no lock: a refusal comes back while another action holds it.
  refused = std::async(std::launch::async, [&] { return import({{"dataUrl", "data:image/png;base64,@@@@"}}); });
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready) << "the decoding waited for the store lock";
  EXPECT_EQ(test::failure(refused.get()), "参考素材编码无效");

  // The writes wait for it.
  stored = std::async(std::launch::async, [&] { return import(import_of(kPicture)); });
  EXPECT_EQ(stored.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(scope / "references"));
  held.reset();
  auto answer = stored.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(read_text(content((*answer)["sourceId"])), kPicture);
}

}  // namespace
}  // namespace calvisk
