/*
 * Checks that the shell's video request records decode with errors naming the offending member or
 * value, and that accepted input keeps its values as sent. Each of the four valid base objects is
 * a decodable record. The helpers `with`, `with_member` and `without` copy a base and change one
 * part, so each case differs from a valid record in one place. The first test gives a table of
 * decoder, text and expected message to `expect_failures`. The second decodes with `decode_record`
 * and inspects the fields. The third reads credentials from an invoke payload under a named key
 * and checks the error's command and argument prefix.
 */
#include "shell/request_records_video.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_failure_cases.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::error_of;
using test::expect_failures;
using test::FailureCase;

// Valid objects, to which a case adds or replaces members (a JSON merge patch; null removes a member,
// so cases that need null write it in `raw`).
const json kNewdanceCreate = json::parse(
    R"({"newapiBaseUrl":"any text","accessToken":"t","userId":"u","model":"doubao-seedance-1","prompt":"p",)"
    R"("ratio":"16:9","resolution":"720p","duration":5,"generateAudio":true,"watermark":false,"seed":-1})");
const json kGrokCreate = json::parse(
    R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","model":"grok-imagine-video","prompt":"p",)"
    R"("ratio":"16:9","resolution":"720p","duration":6})");
const json kH3Create = json::parse(
    R"({"model":"MiniMax-H3","prompt":"p","mode":"text","ratio":"16:9","resolution":"768P","duration":10,)"
    R"("outputDir":"/o"})");
// The empty prompt here still decodes, as the second test confirms by reading `prompt` back as "".
const json kVideoCreate = json::parse(
    R"({"apiBaseUrl":"https://ark.example","apiKey":"k","model":"doubao-seedance-2-0-260128","prompt":"",)"
    R"("ratio":"16:9","resolution":"720p","duration":5,"generateAudio":false,"webSearch":false})");

// Applies an RFC 7386 merge patch to a copy and returns the dumped text. A null in the patch
// deletes that member and nested objects merge, so `{"prompt":null,"model":5}` on the Grok base
// drops prompt and sets model to 5.
std::string with(const json& base, const char* patch) {
  json value = base;
  value.merge_patch(json::parse(patch));
  return value.dump();
}

// Assigns the parsed value directly, so a null is stored as a member rather than removing it as a
// merge patch would; the `"assets": null` cases rely on this.
std::string with_member(const json& base, const char* key, const char* raw) {
  json value = base;
  value[key] = json::parse(raw);
  return value.dump();
}

// Returns json rather than text so it can be chained into `with` (as in the `Model` case) or
// dumped directly.
json without(const json& base, const char* key) {
  json value = base;
  value.erase(key);
  return value;
}

TEST(VideoRecords, DecodingFailuresNameTheRightFieldOrValue) {
  // Dumped objects list keys sorted, so with `{"userId":true,"accessToken":1}` the text has
  // accessToken first, and the expected message names its integer rather than userId's boolean.
  // The `Model` case shows member names match case-sensitively. Records also decode from arrays in
  // field order, so length errors name the struct and its element count.
  const std::vector<FailureCase> cases = {
      // newdance
      {error_of<NewdanceVideoGenerationCreateRequest>, with_member(kNewdanceCreate, "assets", "null"),
       "invalid type: null, expected a sequence"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"duration":5.0})"),
       "invalid type: floating point `5.0`, expected u64"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"duration":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"seed":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"generateAudio":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"generateAudio":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(without(kNewdanceCreate, "model"), R"({"Model":"m"})"),
       "missing field `model`"},
      {error_of<NewdanceVideoGenerationCreateRequest>, without(kNewdanceCreate, "seed").dump(), "missing field `seed`"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"userId":true,"accessToken":1})"),
       "invalid type: integer `1`, expected a string"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"assets":[5]})"),
       "invalid type: integer `5`, expected struct NewdanceVideoAssetRequest"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"assets":[["image"]]})"),
       "invalid length 1, expected struct NewdanceVideoAssetRequest with 2 elements"},
      {error_of<NewdanceVideoGenerationCreateRequest>, with(kNewdanceCreate, R"({"assets":[{"kind":"image"}]})"),
       "missing field `url`"},
      {error_of<NewdanceVideoGenerationGetRequest>, R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u"})",
       "missing field `taskId`"},
      // grok
      {error_of<GrokVideoGenerationCreateRequest>, with_member(kGrokCreate, "referenceImages", "null"),
       "invalid type: null, expected a sequence"},
      {error_of<GrokVideoGenerationCreateRequest>, with(kGrokCreate, R"({"referenceImages":[{"uri":"https://a"}]})"),
       "missing field `url`"},
      {error_of<GrokVideoGenerationCreateRequest>, with(kGrokCreate, R"({"referenceImages":["https://a"]})"),
       "invalid type: string \"https://a\", expected struct GrokVideoReferenceImage"},
      {error_of<GrokVideoGenerationCreateRequest>, with(kGrokCreate, R"({"referenceImages":[[]]})"),
       "invalid length 0, expected struct GrokVideoReferenceImage with 1 element"},
      {error_of<GrokVideoGenerationCreateRequest>, with(kGrokCreate, R"({"duration":5.0})"),
       "invalid type: floating point `5.0`, expected u64"},
      {error_of<GrokVideoGenerationCreateRequest>, with(kGrokCreate, R"({"prompt":null,"model":5})"),
       "invalid type: integer `5`, expected a string"},
      {error_of<GrokVideoGenerationGetRequest>,
       R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","TaskId":"x","outputDir":"/o"})",
       "missing field `taskId`"},
      // h3
      {error_of<H3VideoGenerationCreateRequest>, with_member(kH3Create, "assets", "null"),
       "invalid type: null, expected a sequence"},
      {error_of<H3VideoGenerationCreateRequest>, with(kH3Create, R"({"duration":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {error_of<H3VideoGenerationCreateRequest>, with(kH3Create, R"({"assets":[{"kind":"image","url":"u","role":5}]})"),
       "invalid type: integer `5`, expected a string"},
      {error_of<H3VideoGenerationCreateRequest>, with(kH3Create, R"({"assets":[["image","https://a"]]})"),
       "invalid length 2, expected struct H3VideoAssetRequest with 3 elements"},
      {error_of<H3VideoGenerationCreateRequest>, with(kH3Create, R"({"assets":[true]})"),
       "invalid type: boolean `true`, expected struct H3VideoAssetRequest"},
      // the list is not at the end, so the array form cannot leave it off
      {error_of<H3VideoGenerationCreateRequest>, R"(["MiniMax-H3","p","text","16:9","768P",10])",
       "invalid length 6, expected struct H3VideoGenerationCreateRequest with 8 elements"},
      {error_of<H3VideoGenerationCreateRequest>, R"(["MiniMax-H3","p","text","16:9","768P",10,[]])",
       "invalid length 7, expected struct H3VideoGenerationCreateRequest with 8 elements"},
      {error_of<H3VideoGenerationGetRequest>, R"({"outputDir":"/o"})", "missing field `taskId`"},
      // upload
      {error_of<VideoReferenceUploadRequest>, R"({"baseUrl":"b","uploadCode":"","dataUrl":"d"})",
       "missing field `fileName`"},
      {error_of<VideoReferenceUploadRequest>, R"({"baseUrl":"b","uploadCode":null,"dataUrl":"d","fileName":"f"})",
       "invalid type: null, expected a string"},
      // provider tasks
      {error_of<VideoGenerationCreateRequest>, with_member(kVideoCreate, "assets", "null"),
       "invalid type: null, expected a sequence"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"assets":{"kind":"image"}})"),
       "invalid type: map, expected a sequence"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"duration":5.0})"),
       "invalid type: floating point `5.0`, expected u64"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"duration":"5"})"),
       "invalid type: string \"5\", expected u64"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"duration":-5})"),
       "invalid value: integer `-5`, expected u64"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"generateAudio":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"assets":[["image","https://a","x"]]})"),
       "invalid length 3, expected fewer elements in array"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"assets":[7]})"),
       "invalid type: integer `7`, expected struct VideoGenerationAssetRequest"},
      {error_of<VideoGenerationCreateRequest>, with(kVideoCreate, R"({"assets":[["image"]]})"),
       "invalid length 1, expected struct VideoGenerationAssetRequest with 2 elements"},
      {error_of<VideoGenerationGetRequest>, R"({"apiBaseUrl":"a","apiKey":"k","taskId":"t"})",
       "missing field `outputDir`"},
      // credentials, catalogue, opening a video
      {error_of<VideoMasterCredentials>, R"({"apiKey":"k","secretAccessKey":"","projectName":"default"})",
       "missing field `accessKeyId`"},
      {error_of<VideoMasterCloudCatalogRequest>, R"({"groupType":5})", "invalid type: integer `5`, expected a string"},
      {error_of<VideoMasterCloudCatalogRequest>, R"([])",
       "invalid length 0, expected struct VideoMasterCloudCatalogRequest with 1 element"},
      {error_of<VideoMasterCloudCatalogRequest>, R"(["AIGC","x"])",
       "invalid length 2, expected fewer elements in array"},
      {error_of<OpenLocalVideoPathRequest>, R"({"path":"/v/a.mp4"})", "missing field `folder`"},
      {error_of<OpenLocalVideoPathRequest>, R"({})", "missing field `path`"},
      {error_of<OpenLocalVideoPathRequest>, R"({"path":"/v/a.mp4","folder":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  // Runs every case; a mismatch in one case does not hide the others from the report.
  expect_failures(cases);
}

TEST(VideoRecords, ListsDefaultToEmptyAndValuesAreKeptAsSent) {
  // Duration 0 and seed -2 pass because decoding does no range check beyond the integer type. The
  // unknown members `localTask` and `extra` do not fail the decode.
  auto newdance = decode_record<NewdanceVideoGenerationCreateRequest>(
      json::parse(with(kNewdanceCreate, R"({"duration":0,"seed":-2,"localTask":{"id":"x"},)"
                                        R"("assets":[{"kind":"IMAGE","url":" https://a ","extra":1}]})")));
  ASSERT_TRUE(newdance) << newdance.error();
  EXPECT_EQ(newdance->duration, 0u);
  EXPECT_EQ(newdance->seed, -2);
  EXPECT_TRUE(newdance->generate_audio);
  EXPECT_FALSE(newdance->watermark);
  EXPECT_EQ(newdance->newapi_base_url, "any text");
  ASSERT_EQ(newdance->assets.size(), 1u);
  // The asset equals a two-member struct with its upper-case kind and padded URL unchanged: no
  // trimming or case folding happens.
  EXPECT_EQ(newdance->assets[0], (NewdanceVideoAssetRequest{"IMAGE", " https://a "}));

  // The base has no `assets`, so this shows an absent list decodes as empty. Only an explicit null
  // fails.
  auto no_assets = decode_record<NewdanceVideoGenerationCreateRequest>(kNewdanceCreate);
  ASSERT_TRUE(no_assets);
  EXPECT_TRUE(no_assets->assets.empty());
  // The base's seed of -1 survives as a signed value.
  EXPECT_EQ(no_assets->seed, -1);

  auto grok = decode_record<GrokVideoGenerationCreateRequest>(kGrokCreate);
  ASSERT_TRUE(grok);
  EXPECT_TRUE(grok->reference_images.empty());
  EXPECT_EQ(grok->duration, 6u);

  auto h3 = decode_record<H3VideoGenerationCreateRequest>(json::parse(
      with(kH3Create, R"({"assets":[{"kind":"image","url":"https://a"},["video","https://b",null],)"
                      R"({"kind":"audio","url":"https://c","role":"reference_audio"}]})")));
  ASSERT_TRUE(h3) << h3.error();
  ASSERT_EQ(h3->assets.size(), 3u);
  // A role missing from the object form leaves the optional empty, the same as an explicit null
  // does below.
  EXPECT_FALSE(h3->assets[0].role.has_value());
  EXPECT_FALSE(h3->assets[1].role.has_value());
  EXPECT_EQ(h3->assets[1].kind, "video");
  EXPECT_EQ(h3->assets[2].role, std::optional<std::string>("reference_audio"));
  auto h3_null_role = decode_record<H3VideoGenerationCreateRequest>(
      json::parse(with_member(kH3Create, "assets", R"([{"kind":"image","url":"u","role":null}])")));
  ASSERT_TRUE(h3_null_role);
  EXPECT_FALSE(h3_null_role->assets[0].role.has_value());
  EXPECT_TRUE(decode_record<H3VideoGenerationCreateRequest>(kH3Create)->assets.empty());

  // `outputDir` is not among this record's base members, and adding it does not fail the decode.
  // Duration 100 is accepted as sent.
  auto video = decode_record<VideoGenerationCreateRequest>(
      json::parse(with(kVideoCreate, R"({"duration":100,"outputDir":"/ignored","assets":[["image","asset://a"]]})")));
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->duration, 100u);
  EXPECT_EQ(video->prompt, "");
  ASSERT_EQ(video->assets.size(), 1u);
  EXPECT_EQ(video->assets[0], (VideoGenerationAssetRequest{"image", "asset://a"}));
  EXPECT_TRUE(decode_record<VideoGenerationCreateRequest>(kVideoCreate)->assets.empty());

  // Absent, null and the one-element array with null all decode to an empty `group_type`.
  for (const char* text : {R"({})", R"({"groupType":null})", R"([null])"}) {
    auto catalog = decode_record<VideoMasterCloudCatalogRequest>(json::parse(text));
    ASSERT_TRUE(catalog) << text;
    EXPECT_FALSE(catalog->group_type.has_value());
  }

  // With the duplicated `apiKey`, the later value "k" is the one kept, as the expected record
  // shows. Empty access and secret keys decode without complaint.
  auto credentials = decode_record<VideoMasterCredentials>(
      json::parse(R"({"apiKey":"old","apiKey":"k","accessKeyId":"","secretAccessKey":"","projectName":"default"})"));
  ASSERT_TRUE(credentials);
  EXPECT_EQ(*credentials, (VideoMasterCredentials{"k", "", "", "default"}));

  // The path keeps its surrounding spaces, and `folder` false is read as sent.
  auto open = decode_record<OpenLocalVideoPathRequest>(json::parse(R"({"path":" /v/a.mp4 ","folder":false})"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->path, " /v/a.mp4 ");
  EXPECT_FALSE(open->folder);
}

TEST(VideoRecords, CredentialsAreReadUnderTheirOwnKey) {
  // The credentials object is nested under the key `credentials`, which is the key name passed to
  // the reader below.
  const auto payload = InvokePayload(
      json::parse(R"({"credentials":{"apiKey":"k","accessKeyId":"a","secretAccessKey":"s","projectName":"p"}})"));
  // The first argument names the command and the second the payload key. Both reappear in the
  // error text when reading fails.
  auto read = read_video_master_credentials_arg("save_video_master_credentials", "credentials", payload);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->secret_access_key, "s");

  auto missing = read_video_master_credentials_arg(
      "save_video_master_credentials", "credentials",
      InvokePayload(json::parse(R"({"credentials":{"apiKey":"k","projectName":"p"}})")));
  ASSERT_FALSE(missing);
  // The failure message prefixes the decoder's own error with the argument key and command name.
  EXPECT_EQ(missing.error(),
            "invalid args `credentials` for command `save_video_master_credentials`: missing field `accessKeyId`");
}

}  // namespace
}  // namespace calvisk
