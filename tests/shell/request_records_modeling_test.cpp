/*
 * Checks decoding of the modeling request records: the chat relay request, CAD analysis, CAD
 * document loading, GLB writing, and project save and load. A failure table goes through the
 * shared helper, so every cause is compared for the parsed value and for the checked text. Valid
 * inputs show which JSON fields keep null as a value and which treat it as none. Two readers show
 * the key and command being put in front of the decoding cause.
 */
#include "shell/request_records_modeling.hpp"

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

// In the chat rows a null body still counts as present, so the cause moves on to the missing
// accessToken. GLB bytes must be an array of integers from 0 to 255. 256 and -1 are invalid
// values, 1.5 is an invalid type, and a base64 string is refused because a sequence is expected.
// The four-element AnalyzeCad array fails on length even though its null slot matches an absent
// output folder. Key names are case-sensitive, as ProjectName shows.
TEST(ModelingRecords, DecodingFailuresNameTheRightFieldOrValue) {
  const std::vector<FailureCase> cases = {
      {error_of<ZendurChatRequest>, R"({"body":{"model":"m"}})", "missing field `newapiBaseUrl`"},
      {error_of<ZendurChatRequest>, R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u"})", "missing field `body`"},
      {error_of<ZendurChatRequest>, R"({"newapiBaseUrl":"g","userId":"u","body":null})",
       "missing field `accessToken`"},
      {error_of<AnalyzeCadRequest>, R"({"path":"/c/a.dxf","projectName":"p"})", "missing field `jobId`"},
      {error_of<AnalyzeCadRequest>, R"({})", "missing field `path`"},
      {error_of<AnalyzeCadRequest>, R"(["/c/a.dxf",null,"p","j"])",
       "invalid length 4, expected struct AnalyzeCadRequest with 5 elements"},
      {error_of<AnalyzeCadRequest>, R"({"path":"/c/a.dxf","projectName":"p","jobId":5})",
       "invalid type: integer `5`, expected a string"},
      {error_of<LoadCadDocumentRequest>, R"({"projectName":"p"})", "missing field `documentRef`"},
      {error_of<LoadCadDocumentRequest>, R"({"outputDir":"/o","ProjectName":"p","documentRef":"d"})",
       "missing field `projectName`"},
      {error_of<LoadCadDocumentRequest>, R"(["/o","p"])",
       "invalid length 2, expected struct LoadCadDocumentRequest with 3 elements"},
      {error_of<WriteGlbRequest>, R"({"projectName":"p","targetPath":"/o/m.glb","bytes":[256]})",
       "invalid value: integer `256`, expected u8"},
      {error_of<WriteGlbRequest>, R"({"projectName":"p","targetPath":"/o/m.glb","bytes":[1.5]})",
       "invalid type: floating point `1.5`, expected u8"},
      {error_of<WriteGlbRequest>, R"({"projectName":"p","targetPath":"/o/m.glb","bytes":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {error_of<WriteGlbRequest>, R"({"projectName":"p","targetPath":"/o/m.glb","bytes":"Z2xURg=="})",
       "invalid type: string \"Z2xURg==\", expected a sequence"},
      {error_of<WriteGlbRequest>, R"({"projectName":"p","targetPath":"/o/m.glb"})", "missing field `bytes`"},
      {error_of<WriteGlbRequest>, R"({"projectName":"p","targetPath":"/o/m.glb","bytes":null})",
       "invalid type: null, expected a sequence"},
      {error_of<WriteGlbRequest>, R"(["/o","p","/o/m.glb",[]])",
       "invalid length 4, expected struct WriteGlbRequest with 5 elements"},
      {error_of<ZendurSaveProjectRequest>, R"({"outputDir":"/o","projectName":"p"})", "missing field `project`"},
      {error_of<ZendurSaveProjectRequest>, R"({"project":{}})", "missing field `projectName`"},
      {error_of<ZendurSaveProjectRequest>, R"(["/o","p"])",
       "invalid length 2, expected struct ZendurSaveProjectRequest with 3 elements"},
      {error_of<ZendurLoadProjectRequest>, R"({})", "missing field `projectName`"},
      {error_of<ZendurLoadProjectRequest>, R"({"outputDir":5,"projectName":"p"})",
       "invalid type: integer `5`, expected a string"},
      {error_of<ZendurLoadProjectRequest>, R"(["/o"])",
       "invalid length 1, expected struct ZendurLoadProjectRequest with 2 elements"},
  };
  expect_failures(cases);
}

TEST(ModelingRecords, JsonFieldsKeepNullOrTreatItAsNone) {
  // body is a plain JSON field, so null decodes and is kept as a null value. options, stats and
  // outputDir are optional, so null there decodes to none.
  auto chat = decode_record<ZendurChatRequest>(
      json::parse(R"({"newapiBaseUrl":"g","accessToken":"managed-session","userId":"u","body":null})"));
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_TRUE(chat->body.is_null());

  // The three texts leave options out, give it as null, and give every field in array form with
  // nulls. All three decode the same, and the blank job id is kept rather than refused.
  for (const char* text : {R"({"path":"/c/a.dxf","projectName":"p","jobId":"  "})",
                           R"({"path":"/c/a.dxf","projectName":"p","jobId":"  ","options":null})",
                           R"(["/c/a.dxf",null,"p","  ",null])"}) {
    auto analyze = decode_record<AnalyzeCadRequest>(json::parse(text));
    ASSERT_TRUE(analyze) << text;
    EXPECT_EQ(analyze->job_id, "  ");
    EXPECT_FALSE(analyze->options.has_value());
    EXPECT_FALSE(analyze->output_dir.has_value());
  }
  auto with_options = decode_record<AnalyzeCadRequest>(
      json::parse(R"({"path":"/c/a.dxf","projectName":"p","jobId":"j","options":{"units":"mm"}})"));
  ASSERT_TRUE(with_options);
  EXPECT_EQ(with_options->options, std::optional<json>(json{{"units", "mm"}}));

  // Bytes at the edges of the range, 0 and 255, are accepted, and a null stats is none.
  auto glb = decode_record<WriteGlbRequest>(
      json::parse(R"({"projectName":"p","targetPath":"/o/m.glb","bytes":[103,108,84,70,0,255],"stats":null})"));
  ASSERT_TRUE(glb) << glb.error();
  EXPECT_EQ(glb->bytes, (std::vector<std::uint8_t>{103, 108, 84, 70, 0, 255}));
  EXPECT_FALSE(glb->stats.has_value());
  // stats takes any JSON value, here an array, and an empty byte list is accepted.
  auto glb_array_stats = decode_record<WriteGlbRequest>(
      json::parse(R"({"projectName":"p","targetPath":"/o/m.glb","bytes":[],"stats":[1,2]})"));
  ASSERT_TRUE(glb_array_stats);
  EXPECT_TRUE(glb_array_stats->bytes.empty());
  EXPECT_EQ(glb_array_stats->stats, std::optional<json>(json::array({1, 2})));

  auto save_null = decode_record<ZendurSaveProjectRequest>(json::parse(R"({"projectName":"p","project":null})"));
  ASSERT_TRUE(save_null);
  EXPECT_TRUE(save_null->project.is_null());
  auto save_output_null =
      decode_record<ZendurSaveProjectRequest>(json::parse(R"({"outputDir":null,"projectName":"p","project":null})"));
  ASSERT_TRUE(save_output_null);
  // A null outputDir and an absent one give equal records.
  EXPECT_EQ(*save_output_null, *save_null);
}

TEST(ModelingRecords, ReadersWrapTheDecodingMessage) {
  // The reader meets newapiBaseUrl as the first missing field of the wrapped object, and puts its
  // cause after the key and command.
  auto chat = read_zendur_chat_request_arg("zendur_chat_completion", "request",
                                           InvokePayload(json::parse(R"({"request":{"body":{}}})")));
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error(), "invalid args `request` for command `zendur_chat_completion`: missing field `newapiBaseUrl`");

  auto glb = read_write_glb_request(
      "zendur_write_glb", "request",
      InvokePayload(json::parse(R"({"request":{"projectName":"p","targetPath":"t","bytes":[256]}})")));
  ASSERT_FALSE(glb);
  EXPECT_EQ(glb.error(),
            "invalid args `request` for command `zendur_write_glb`: invalid value: integer `256`, expected u8");
}

}  // namespace
}  // namespace calvisk
