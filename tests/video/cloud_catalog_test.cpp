// The cloud asset catalogue against the https asset peer, which checks every signature with its own
// implementation and refuses a mismatch: the listing of both group types, the paging rule and its limits,
// the reply classification and the row fields, and the texts of each failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_folders.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "support/cloud_asset_peer.hpp"
#include "support/test_tls.hpp"
#include "video/cloud_catalog.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test::CloudAssetCall;
using test::Reply;

// Serialises the JSON value with dump, so the peer sends exactly those bytes with the given
// status.
Reply json_reply(int status, const json& body) {
  return Reply{.status = status, .body = body.dump(), .content_type = "application/json"};
}

// Each test gets its own temporary folder, key protection and peer. The peer's host and CA file go
// into the settings, so the client reaches and trusts only that peer.
class CloudCatalog : public testing::Test {
 protected:
  CloudCatalog() {
    settings.cloud_asset_host = peer.host();
    settings.http.ca_file = peer.ca_file();
  }
  // Removes the folder, so credentials sealed in one test never reach the next.
  ~CloudCatalog() override { fs::remove_all(root); }

  // Built afresh on each call from the same folders and protection, so a record saved through one
  // store is read back by the next.
  VideoCredentialsStore store() { return {folders, protection}; }
  // Defaults give a complete record. The tests pass other values only to break the signature.
  void save(std::string access_key_id = "AKTEST", std::string secret = "SKTEST", std::string project = "project-1") {
    ASSERT_TRUE(save_video_credentials(store(), {.api_key = "sk", .access_key_id = std::move(access_key_id),
                                                 .secret_access_key = std::move(secret),
                                                 .project_name = std::move(project)}));
  }
  // The optional group type is the only filter passed. nullopt asks for both types.
  std::expected<ordered_json, std::string> list(std::optional<std::string> group_type = std::nullopt) {
    return list_cloud_assets(store(), settings, {group_type});
  }
  // (action, group type, page) of every call the peer saw.
  std::vector<std::string> pages() const {
    std::vector<std::string> out;
    for (const CloudAssetCall& call : peer.calls()) {
      // Each call becomes one string such as "ListAssets AIGC 2", so a test can compare the whole
      // call order as one vector.
      out.push_back(call.action + " " + call.group_type + " " + std::to_string(call.page));
    }
    return out;
  }

  fs::path root = test::make_temp_folder("video2-catalog");
  FakeFolders folders{root};
  KeyFileProtection protection{root / "keys"};
  test::CloudAssetPeer peer;
  VideoProviderSettings settings;
};

// LivenessFace has one group and two assets, and AIGC has two groups and one asset. Each type is
// listed groups first, then assets, each in a single page, with LivenessFace before AIGC.
TEST_F(CloudCatalog, ListsBothGroupTypesWithSignedCallsInOrder) {
  save();
  peer.set_catalog("LivenessFace", 1, 2);
  peer.set_catalog("AIGC", 2, 1);
  const auto catalog = list();
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(pages(), (std::vector<std::string>{"ListAssetGroups LivenessFace 1", "ListAssets LivenessFace 1",
                                               "ListAssetGroups AIGC 1", "ListAssets AIGC 1"}));
  for (const CloudAssetCall& call : peer.calls()) {
    EXPECT_TRUE(call.signature_ok) << call.refusal;
    // Every call asks for pages of 100. Only ListAssets adds the status filter of Active,
    // Processing and Failed.
    EXPECT_EQ(call.page_size, 100u);
    EXPECT_EQ(call.project_name, "project-1");
    json filter = {{"GroupType", call.group_type}};
    if (call.action == "ListAssets") filter["Statuses"] = {"Active", "Processing", "Failed"};
    EXPECT_EQ(call.body, json({{"Filter", filter}, {"PageNumber", 1}, {"PageSize", 100}, {"ProjectName", "project-1"},
                               {"SortBy", "CreateTime"}, {"SortOrder", "Desc"}}));
  }
  // The body is sent compact with its keys in byte order, exactly as signed.
  EXPECT_EQ(peer.requests().front().body,
            R"({"Filter":{"GroupType":"LivenessFace"},"PageNumber":1,"PageSize":100,"ProjectName":"project-1","SortBy":"CreateTime","SortOrder":"Desc"})");
  // The action and the API version travel in the query, not in the body.
  EXPECT_EQ(peer.requests().front().query, "Action=ListAssetGroups&Version=2024-01-01");

  // Rows come in call order with a fixed key order, because the result is ordered_json.
  // projectName comes from the saved credentials and appears at the top level and in every row.
  // Fields the peer leaves out appear as empty strings.
  EXPECT_EQ(catalog->dump(),
            R"({"groups":[)"
            R"({"id":"LivenessFace-g1","name":"group 1","description":"d1","groupType":"LivenessFace","projectName":"project-1"},)"
            R"({"id":"AIGC-g1","name":"group 1","description":"d1","groupType":"AIGC","projectName":"project-1"},)"
            R"({"id":"AIGC-g2","name":"group 2","description":"d2","groupType":"AIGC","projectName":"project-1"}],)"
            R"("assets":[)"
            R"({"id":"LivenessFace-a1","name":"asset 1","groupId":"LivenessFace-g1","groupType":"LivenessFace","assetType":"Image","status":"Active","previewUrl":"https://cdn.example/1.png","projectName":"project-1","errorCode":"","errorMessage":""},)"
            R"({"id":"LivenessFace-a2","name":"asset 2","groupId":"LivenessFace-g1","groupType":"LivenessFace","assetType":"Image","status":"Active","previewUrl":"https://cdn.example/2.png","projectName":"project-1","errorCode":"","errorMessage":""},)"
            R"({"id":"AIGC-a1","name":"asset 1","groupId":"AIGC-g1","groupType":"AIGC","assetType":"Image","status":"Active","previewUrl":"https://cdn.example/1.png","projectName":"project-1","errorCode":"","errorMessage":""}],)"
            R"("projectName":"project-1"})");
}

// The signature covers content-type, host, x-content-sha256 and x-date: nothing else may go out but the
// signature itself and the body's length, no default header of the HTTP library.
TEST_F(CloudCatalog, EachCallCarriesExactlyTheSignedHeaders) {
  // A single group type with one item of each kind takes one groups call and one assets call.
  save();
  peer.set_catalog("AIGC", 1, 1);
  ASSERT_TRUE(list("AIGC").has_value());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::set<std::string> expected = {"authorization", "content-length", "content-type",
                                          "host", "x-content-sha256", "x-date"};
  for (const auto& request : requests) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      // Names are lower-cased before insertion because HTTP names are case-insensitive. The same
      // header sent in two spellings therefore counts as sent twice.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(names.insert(lower).second) << "sent twice: " << name;
    }
    EXPECT_EQ(names, expected) << request.query;
  }
  for (const CloudAssetCall& call : peer.calls()) EXPECT_TRUE(call.signature_ok) << call.refusal;
}

// The peer signs with its own secret, so a wrong saved secret gets a signature refusal. The client
// reports this as an authentication failure that quotes the peer's message, after that single
// call.
TEST_F(CloudCatalog, AWrongSecretIsRefusedByThePeersOwnCheck) {
  save("AKTEST", "not-the-secret");
  const auto catalog = list("AIGC");
  EXPECT_EQ(catalog, std::unexpected(std::string("yundance 云端素材鉴权失败：The request signature we calculated does not "
                                                 "match (signature)。请检查 Access Key ID 与 Secret Access Key")));
  ASSERT_EQ(peer.calls().size(), 1u);
  EXPECT_EQ(peer.calls()[0].refusal, "signature");
}

// Surrounding whitespace is trimmed, and a blank value means both types. The match is
// case-sensitive, so "aigc" and unknown names are refused without any call.
TEST_F(CloudCatalog, GroupTypeChoice) {
  save();
  struct Case {
    std::optional<std::string> group_type;
    std::vector<std::string> calls;  // empty with `refused`
    bool refused = false;
  };
  const std::vector<std::string> both = {"ListAssetGroups LivenessFace 1", "ListAssets LivenessFace 1",
                                         "ListAssetGroups AIGC 1", "ListAssets AIGC 1"};
  const Case cases[] = {
      {std::nullopt, both},
      {"  ", both},
      {" AIGC\t", {"ListAssetGroups AIGC 1", "ListAssets AIGC 1"}},
      {"LivenessFace", {"ListAssetGroups LivenessFace 1", "ListAssets LivenessFace 1"}},
      {"aigc", {}, true},
      {"Other", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group_type.value_or("(none)"));
    // The peer keeps every call of the test, so each case counts only the calls made after this
    // point.
    const std::size_t before = peer.calls().size();
    const auto catalog = list(c.group_type);
    std::vector<std::string> made = pages();
    made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.refused) {
      EXPECT_EQ(catalog, std::unexpected(std::string("云端素材类型必须是 LivenessFace 或 AIGC")));
    } else {
      EXPECT_TRUE(catalog);
    }
    EXPECT_EQ(made, c.calls);
  }
}

// The three stores below all give the same prompt, and no call reaches the peer: nothing saved, a
// record without access keys, and a record whose keys are blanks.
TEST_F(CloudCatalog, MissingAccessKeysAreAskedForBeforeAnyCall) {
  const std::string ask = "请先在 yundance 配置中填写并保存 Access Key ID 与 Secret Access Key";
  EXPECT_EQ(list(), std::unexpected(ask));  // nothing stored yet
  ASSERT_TRUE(save_video_credentials(store(), {.api_key = "sk", .project_name = "p"}));
  EXPECT_EQ(list(), std::unexpected(ask));
  // A stored record whose key id is blanks only (as a hand-edited file could hold) is asked for too.
  const std::string text = R"({"apiKey":"sk","accessKeyId":"   ","secretAccessKey":"  ","projectName":"p"})";
  // Sealed with the store's own protection, so the store can open the file. The record must then
  // be refused for its content, not because it cannot be read.
  auto sealed = protection.seal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::ofstream(root / "roaming" / kVideoCredentialsFileName, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  EXPECT_EQ(list(), std::unexpected(ask));
  EXPECT_TRUE(peer.calls().empty());
}

// With a total, another page is wanted while page times 100 is below it: page 2 of 201 (200 < 201)
// goes on, page 2 of 200 stops. An empty page stops even against a total of 500. Without a total,
// a page of at least 100 items goes on until page 100, and 99 items stop.
TEST(CloudCatalogPaging, NextPageRule) {
  struct Case {
    std::size_t items;
    std::uint64_t page;
    std::uint64_t total;
    bool next;
  };
  const Case cases[] = {
      {100, 1, 100, false}, {100, 1, 250, true},  {100, 2, 250, true},  {100, 3, 250, false}, {99, 1, 0, false},
      {100, 1, 0, true},    {100, 99, 0, true},   {100, 100, 0, false}, {150, 1, 0, true},    {0, 1, 500, false},
      {100, 2, 200, false}, {100, 2, 201, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cloud_catalog_wants_next_page(c.items, c.page, c.total), c.next)
        << c.items << " items, page " << c.page << ", total " << c.total;
  }
}

// The 100 groups fit one page, since 1 × 100 is not below a total of 100. The 250 assets take
// three pages: 100 and 200 are below 250, and 300 is not.
TEST_F(CloudCatalog, PagesUntilTheTotalAShortPageOrTheHundredthPage) {
  save();
  peer.set_catalog("AIGC", 100, 250);
  auto catalog = list("AIGC");
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(pages(), (std::vector<std::string>{"ListAssetGroups AIGC 1", "ListAssets AIGC 1", "ListAssets AIGC 2",
                                               "ListAssets AIGC 3"}));
  EXPECT_EQ((*catalog)["groups"].size(), 100u);
  EXPECT_EQ((*catalog)["assets"].size(), 250u);
  EXPECT_EQ((*catalog)["assets"][249]["id"], "AIGC-a250");

  // Without totals, full pages go on to the hundredth and stop there.
  peer.report_totals(false);
  peer.set_catalog("AIGC", 0, 10'050);
  const std::size_t before = peer.calls().size();
  catalog = list("AIGC");
  ASSERT_TRUE(catalog) << catalog.error();
  const auto calls = peer.calls();
  ASSERT_EQ(calls.size() - before, 1u + 100u);
  EXPECT_EQ(calls.back().page, 100u);
  EXPECT_EQ((*catalog)["assets"].size(), 10'000u);
  // The first new call is the empty groups listing. Every call after it is a ListAssets page
  // numbered from 1 upward with no gap or repeat.
  for (std::size_t i = before + 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].page, i - before) << "sequential pages";
}

// An error object under ResponseMetadata.Error, a top-level Error or a top-level error fails the
// call even with a 2xx status. 401 and 403 have their own texts. Other statuses quote the message
// or a default, and a body that is not JSON reports only the status.
TEST_F(CloudCatalog, ReplyClassificationAndProviderTexts) {
  save();
  peer.set_catalog("AIGC", 1, 1);
  struct Case {
    const char* label;
    Reply reply;
    std::string error;  // empty: the listing succeeds
  };
  const json error_object = {{"Code", "AccessDenied"}, {"Message", "no right"}};
  const Case cases[] = {
      {"200 with a ResponseMetadata error", json_reply(200, {{"ResponseMetadata", {{"Error", error_object}}}, {"Result", {}}}),
       "yundance 云端素材接口 ListAssetGroups 返回 HTTP 200：no right"},
      {"200 with a top-level Error", json_reply(200, {{"Error", {{"Message", "top"}}}}),
       "yundance 云端素材接口 ListAssetGroups 返回 HTTP 200：top"},
      {"2xx with a top-level error", json_reply(201, {{"error", {{"message", "lower"}}}, {"Result", {}}}),
       "yundance 云端素材接口 ListAssetGroups 返回 HTTP 201：lower"},
      {"401", json_reply(401, {{"ResponseMetadata", {{"Error", error_object}}}}),
       "yundance 云端素材鉴权失败：no right。请检查 Access Key ID 与 Secret Access Key"},
      {"403", json_reply(403, {{"ResponseMetadata", {{"Error", error_object}}}}),
       "AK/SK 已通过鉴权，但当前账号没有读取 yundance 云端素材的权限：no right"},
      {"500 without a message", json_reply(500, {{"ResponseMetadata", {{"RequestId", "r"}}}}),
       "yundance 云端素材接口 ListAssetGroups 返回 HTTP 500：未知供应商错误"},
      {"502 proxy page", test::html_error(502), "yundance 云端素材接口返回无效 JSON（HTTP 502）"},
      {"no Result: the whole reply is the page", json_reply(200, {{"TotalCount", 1}, {"Items", {{{"Id", "top"}}}}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Returning nullopt lets the peer answer from its catalogue, so only ListAssetGroups is
    // replaced.
    peer.script([reply = c.reply](const CloudAssetCall& call) -> std::optional<Reply> {
      if (call.action == "ListAssetGroups") return reply;
      return std::nullopt;
    });
    const auto catalog = list("AIGC");
    // An empty expected error marks the reply that has no Result key. The whole reply is then read
    // as the page, so its one item with Id "top" becomes the first group.
    if (c.error.empty()) {
      ASSERT_TRUE(catalog) << catalog.error();
      EXPECT_EQ((*catalog)["groups"][0]["id"], "top");
    } else {
      EXPECT_EQ(catalog, std::unexpected(c.error));
    }
  }
}

// LivenessFace is listed in full before AIGC's assets call fails. The error replaces the whole
// result, so no partial catalogue with one type's rows comes back.
TEST_F(CloudCatalog, AFailureAfterTheFirstGroupTypeDiscardsEverything) {
  save();
  peer.set_catalog("LivenessFace", 3, 3);
  peer.set_catalog("AIGC", 3, 3);
  peer.script([](const CloudAssetCall& call) -> std::optional<Reply> {
    if (call.group_type == "AIGC" && call.action == "ListAssets") return test::html_error(500);
    return std::nullopt;
  });
  EXPECT_EQ(list(), std::unexpected(std::string("yundance 云端素材接口返回无效 JSON（HTTP 500）")));
  // Four calls were made: both LivenessFace calls, AIGC's groups call, and the failing assets
  // call, with no retry.
  EXPECT_EQ(pages().size(), 4u);
}

// For each field, the first present key of a usable type wins, with the capitalised key tried
// first. The integer Id is passed over for the text id, but the empty Name still wins over name.
// The null URL gives way to Url.
TEST(CloudCatalogRows, FieldsFromProviderElements) {
  const json asset = {{"Id", 7},
                      {"id", "text-id"},
                      {"Name", ""},
                      {"name", "lower"},
                      {"GroupId", "g"},
                      {"URL", nullptr},
                      {"Url", "https://u"},
                      {"Error", {{"Code", "E1"}, {"message", "m"}}},
                      {"error", {{"Code", "ignored"}}},
                      {"GroupType", "LivenessFace"}};
  // The asset row's groupType is the listed type passed in, not the element's own GroupType.
  // Fields the element lacks, such as assetType and projectName, come out as empty strings.
  EXPECT_EQ(cloud_asset_row(asset, "AIGC").dump(),
            R"({"id":"text-id","name":"","groupId":"g","groupType":"AIGC","assetType":"","status":"",)"
            R"("previewUrl":"https://u","projectName":"","errorCode":"E1","errorMessage":"m"})");
  // An Error that is text rather than an object gives empty error fields. The lower-case error
  // object is not read while Error is present.
  const json text_error = {{"Error", "broken"}, {"error", {{"Code", "E2"}, {"Message", "m2"}}}};
  EXPECT_EQ(cloud_asset_row(text_error, "AIGC")["errorCode"], "");
  EXPECT_EQ(cloud_asset_row(text_error, "AIGC")["errorMessage"], "");
  // With no Error key, the lower-case error object is read, and its code comes from the lower-case
  // code key.
  EXPECT_EQ(cloud_asset_row(json{{"error", {{"code", "E3"}}}}, "AIGC")["errorCode"], "E3");

  // An element that is not an object gives a row of empty strings carrying the listed type.
  EXPECT_EQ(cloud_group_row("plain text", "AIGC").dump(),
            R"({"id":"","name":"","description":"","groupType":"AIGC","projectName":""})");
  // A string GroupType ends the search even when it is empty, and an empty value falls back to the
  // listed type. A non-string GroupType is skipped, so groupType "Other" is used instead.
  EXPECT_EQ(cloud_group_row(json{{"GroupType", ""}, {"groupType", "Other"}, {"title", "t"}}, "AIGC")["groupType"], "AIGC");
  EXPECT_EQ(cloud_group_row(json{{"GroupType", 3}, {"groupType", "Other"}, {"title", "t"}}, "AIGC")["groupType"], "Other");
  // Name, Title and title are tried in turn. The integer Name is skipped, so "T" wins over the
  // lower-case "t".
  EXPECT_EQ(cloud_group_row(json{{"Name", 1}, {"Title", "T"}, {"title", "t"}}, "AIGC")["name"], "T");
}

// Items and the total each come from the first key present, capitalised first, even when that
// value has the wrong type. An object under Items therefore hides the array under items, and a
// text TotalCount leaves no total at all.
TEST_F(CloudCatalog, PageItemsAndTotalsAreReadByTheirFirstPresentKey) {
  save();
  struct Case {
    const char* label;
    json result;
    std::size_t rows;
    std::size_t calls;  // of ListAssetGroups
  };
  json full = json::array();
  for (int i = 0; i < 100; ++i) full.push_back({{"Id", std::to_string(i)}});
  const Case cases[] = {
      {"Items an object, items an array", {{"Items", {{"a", 1}}}, {"items", full}}, 0, 1},
      {"lower-case items", {{"items", full}, {"totalCount", 100}}, 100, 1},
      {"TotalCount not an integer, totalCount ignored", {{"Items", full}, {"TotalCount", "100"}, {"totalCount", 100}}, 200, 2},
      {"elements of any type", {{"Items", {"text", 5, nullptr}}}, 3, 1},
      {"Result null", nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = peer.calls().size();
    peer.script([result = c.result](const CloudAssetCall& call) -> std::optional<Reply> {
      // Every ListAssets call gets an empty page, so only the group listing varies between the
      // cases.
      if (call.action != "ListAssetGroups") return json_reply(200, {{"Result", {{"Items", json::array()}}}});
      // A second page comes back short.
      if (call.page > 1) return json_reply(200, {{"Result", {{"Items", {{{"Id", "last"}}}}}}});
      return json_reply(200, {{"Result", result}});
    });
    const auto catalog = list("AIGC");
    ASSERT_TRUE(catalog) << catalog.error();
    std::size_t group_calls = 0;
    const auto calls = peer.calls();
    for (std::size_t i = before; i < calls.size(); ++i) group_calls += calls[i].action == "ListAssetGroups";
    EXPECT_EQ(group_calls, c.calls);
    // The case marked 200 rows fetched two pages: the 100 items of the first, read as having no
    // total, plus the single short item of the second, 101 in all.
    EXPECT_EQ((*catalog)["groups"].size(), c.rows == 200 ? 101u : c.rows);
  }
}

// A failure before the reply's headers gives the call-failed text. A failure while reading the
// body gives the read-failed text.
TEST_F(CloudCatalog, TransportFailuresByPhase) {
  save();
  // Refused before any reply: a limit passed while waiting for the headers.
  settings.catalog_request_limit = 300ms;
  peer.script([](const CloudAssetCall&) -> std::optional<Reply> {
    return Reply{.status = 200, .body = "{}", .delay = 3s};
  });
  auto catalog = list("AIGC");
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().starts_with("调用 yundance 云端素材接口失败：")) << catalog.error();

  // The headers came, the body did not finish within the limit.
  peer.script([](const CloudAssetCall&) -> std::optional<Reply> {
    // The headers arrive, but the stream stops after 10 of its 1000 bytes, so the limit runs out
    // during the body read.
    return Reply{.status = 200, .stream = test::Stream{.size = 1000, .stall_after = 10}};
  });
  catalog = list("AIGC");
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().starts_with("读取 yundance 云端素材响应失败: ")) << catalog.error();

  // A certificate the client does not trust.
  settings.http.ca_file.reset();
  settings.catalog_request_limit = 10s;
  peer.script({});
  catalog = list("AIGC");
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().starts_with("调用 yundance 云端素材接口失败：")) << catalog.error();
}

}  // namespace
}  // namespace calvisk
