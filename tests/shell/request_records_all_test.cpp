// Every request record and its argument reader: a valid object, the same values as an array in field
// order, and the expectation and element-count texts of each record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "record_failure_cases.hpp"
#include "shell/request_records_account.hpp"
#include "shell/request_records_modeling.hpp"
#include "shell/request_records_video.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// One row per request record, holding everything the round-trip test needs. row<R> builds the
// decode lambdas, so one loop can check every record type without templates.
struct RecordRow {
  // The type name the decoder puts after "expected" for a wrong JSON type, as in "invalid type:
  // null, expected struct X".
  const char* expectation;
  // The text after "expected" in a short-array failure. It is stored rather than built from
  // field_count, so the singular "1 element" is checked too.
  const char* element_count;
  // Number of fields; the array sample must have exactly this many elements.
  std::size_t field_count;
  std::size_t trailing_lists;  // lists with default at the end, which the array form may leave off
  // A valid object whose decoded record must differ from the default record, as same checks.
  const char* object;
  const char* array;  // the object's values in field order, every field present
  // Returns the cause of decoding a value as the row's record, or an empty string when it decodes.
  std::function<std::string(const json&)> error_of;
  // True only when both values decode to equal records that also differ from a default-constructed
  // one.
  std::function<bool(const json&, const json&)> same;
};

// Builds a row for record R. Both lambdas dump their JSON and go through decode_both_ways. Every
// check made with a row therefore also compares the parsed and checked-text paths, and fails if
// they disagree.
template <class R>
RecordRow row(const char* expectation, const char* element_count, std::size_t field_count,
              std::size_t trailing_lists, const char* object, const char* array) {
  return {expectation,
          element_count,
          field_count,
          trailing_lists,
          object,
          array,
          [](const json& value) {
            auto decoded = test::decode_both_ways<R>(value.dump());
            return decoded ? std::string() : decoded.error();
          },
          [](const json& a, const json& b) {
            auto first = test::decode_both_ways<R>(a.dump());
            auto second = test::decode_both_ways<R>(b.dump());
            // The comparison with R{} stops a pair of samples that both decode to the default
            // record from passing as equal.
            return first && second && *first == *second && !(*first == R{});
          }};
}

// These rows must stay in the same order as the reader table in the second test, which takes each
// record's valid object by index. trailing_lists is 1 only for the three create requests whose
// last field is a list of assets or reference images.
std::vector<RecordRow> all_records() {
  return {
      row<ClientLoginRequest>(
          "struct ClientLoginRequest", "struct ClientLoginRequest with 10 elements", 10, 0,
          R"({"server_url":"http://127.0.0.1:8080","username":"u","password":"p","app_id":"app-1","app_name":"n",)"
          R"("platform":"windows","app_version":"1.0.0","device_hash":"h","device_code":"c","device_name":"d"})",
          R"(["http://127.0.0.1:8080","u","p","app-1","n","windows","1.0.0","h","c","d"])"),
      row<ClientHeartbeatRequest>(
          "struct ClientHeartbeatRequest", "struct ClientHeartbeatRequest with 11 elements", 11, 0,
          R"({"server_url":"s","access_token":"t","user_id":"u","username":"n","app_id":"a","app_name":"an",)"
          R"("platform":"p","app_version":"v","device_hash":"h","device_code":"c","device_name":"d"})",
          R"(["s","t","u","n","a","an","p","v","h","c","d"])"),
      row<ClientConfigRequest>("struct ClientConfigRequest", "struct ClientConfigRequest with 4 elements", 4, 0,
                               R"({"server_url":"s","app_id":"a","platform":"p","version":"v"})",
                               R"(["s","a","p","v"])"),
      row<ClientStatusRequest>(
          "struct ClientStatusRequest", "struct ClientStatusRequest with 6 elements", 6, 0,
          R"({"server_url":"s","access_token":"t","user_id":"u","app_id":"a","platform":"p","app_version":"v"})",
          R"(["s","t","u","a","p","v"])"),
      row<ClientModelsRequest>(
          "struct ClientModelsRequest", "struct ClientModelsRequest with 6 elements", 6, 0,
          R"({"server_url":"s","newapi_base_url":"g","access_token":"t","user_id":"u","app_id":"a","model_type":"m"})",
          R"(["s","g","t","u","a","m"])"),
      row<ClientRegisterRequest>(
          "struct ClientRegisterRequest", "struct ClientRegisterRequest with 6 elements", 6, 0,
          R"({"server_url":"s","invite_code":"i","username":"u","email":"e","password":"p","confirm_password":"c"})",
          R"(["s","i","u","e","p","c"])"),
      row<ClientInviteValidationRequest>("struct ClientInviteValidationRequest",
                                         "struct ClientInviteValidationRequest with 2 elements", 2, 0,
                                         R"({"server_url":"s","invite_code":"i"})", R"(["s","i"])"),
      row<NewdanceVideoGenerationCreateRequest>(
          "struct NewdanceVideoGenerationCreateRequest", "struct NewdanceVideoGenerationCreateRequest with 12 elements",
          12, 1,
          R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","model":"doubao-seedance-1","prompt":"p",)"
          R"("ratio":"16:9","resolution":"720p","duration":5,"generateAudio":true,"watermark":false,"seed":-1,)"
          R"("assets":[{"kind":"image","url":"https://a/1.png"}]})",
          R"(["g","t","u","doubao-seedance-1","p","16:9","720p",5,true,false,-1,[["image","https://a/1.png"]]])"),
      row<NewdanceVideoGenerationGetRequest>(
          "struct NewdanceVideoGenerationGetRequest", "struct NewdanceVideoGenerationGetRequest with 5 elements", 5, 0,
          R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","taskId":"task-1","outputDir":"/o"})",
          R"(["g","t","u","task-1","/o"])"),
      row<GrokVideoGenerationCreateRequest>(
          "struct GrokVideoGenerationCreateRequest", "struct GrokVideoGenerationCreateRequest with 9 elements", 9, 1,
          R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","model":"grok-imagine-video","prompt":"p",)"
          R"("ratio":"16:9","resolution":"720p","duration":6,"referenceImages":[{"url":"https://a/1.png"}]})",
          R"(["g","t","u","grok-imagine-video","p","16:9","720p",6,[["https://a/1.png"]]])"),
      row<GrokVideoGenerationGetRequest>(
          "struct GrokVideoGenerationGetRequest", "struct GrokVideoGenerationGetRequest with 5 elements", 5, 0,
          R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","taskId":"task-1","outputDir":"/o"})",
          R"(["g","t","u","task-1","/o"])"),
      row<H3VideoGenerationCreateRequest>(
          "struct H3VideoGenerationCreateRequest", "struct H3VideoGenerationCreateRequest with 8 elements", 8, 0,
          R"({"model":"MiniMax-H3","prompt":"p","mode":"first_frame","ratio":"adaptive","resolution":"768P",)"
          R"("duration":10,"assets":[{"kind":"image","url":"https://a/1.png","role":"first_frame"}],"outputDir":"/o"})",
          R"(["MiniMax-H3","p","first_frame","adaptive","768P",10,[["image","https://a/1.png","first_frame"]],"/o"])"),
      row<H3VideoGenerationGetRequest>("struct H3VideoGenerationGetRequest",
                                       "struct H3VideoGenerationGetRequest with 2 elements", 2, 0,
                                       R"({"taskId":"task-1","outputDir":"/o"})", R"(["task-1","/o"])"),
      row<VideoReferenceUploadRequest>(
          "struct VideoReferenceUploadRequest", "struct VideoReferenceUploadRequest with 4 elements", 4, 0,
          R"({"baseUrl":"https://img.example","uploadCode":"c","dataUrl":"data:image/png;base64,AA==",)"
          R"("fileName":"a.png"})",
          R"(["https://img.example","c","data:image/png;base64,AA==","a.png"])"),
      row<VideoGenerationCreateRequest>(
          "struct VideoGenerationCreateRequest", "struct VideoGenerationCreateRequest with 10 elements", 10, 1,
          R"({"apiBaseUrl":"https://ark.example","apiKey":"k","model":"doubao-seedance-2-0-260128","prompt":"p",)"
          R"("ratio":"16:9","resolution":"720p","duration":5,"generateAudio":true,"webSearch":false,)"
          R"("assets":[{"kind":"video","url":"asset://v"}]})",
          R"(["https://ark.example","k","doubao-seedance-2-0-260128","p","16:9","720p",5,true,false,)"
          R"([["video","asset://v"]]])"),
      row<VideoGenerationGetRequest>(
          "struct VideoGenerationGetRequest", "struct VideoGenerationGetRequest with 4 elements", 4, 0,
          R"({"apiBaseUrl":"https://ark.example","apiKey":"k","taskId":"t","outputDir":"/o"})",
          R"(["https://ark.example","k","t","/o"])"),
      row<VideoMasterCredentials>(
          "struct VideoMasterCredentials", "struct VideoMasterCredentials with 4 elements", 4, 0,
          R"({"apiKey":"k","accessKeyId":"id","secretAccessKey":"secret","projectName":"default"})",
          R"(["k","id","secret","default"])"),
      row<VideoMasterCloudCatalogRequest>("struct VideoMasterCloudCatalogRequest",
                                          "struct VideoMasterCloudCatalogRequest with 1 element", 1, 0,
                                          R"({"groupType":"AIGC"})", R"(["AIGC"])"),
      row<OpenLocalVideoPathRequest>("struct OpenLocalVideoPathRequest",
                                     "struct OpenLocalVideoPathRequest with 2 elements", 2, 0,
                                     R"({"path":"/v/a.mp4","folder":true})", R"(["/v/a.mp4",true])"),
      row<ZendurChatRequest>("struct ZendurChatRequest", "struct ZendurChatRequest with 4 elements", 4, 0,
                             R"({"newapiBaseUrl":"g","accessToken":"t","userId":"u","body":{"model":"m"}})",
                             R"(["g","t","u",{"model":"m"}])"),
      row<AnalyzeCadRequest>("struct AnalyzeCadRequest", "struct AnalyzeCadRequest with 5 elements", 5, 0,
                             R"({"path":"/c/a.dxf","outputDir":"/o","projectName":"p","jobId":"j","options":{"a":1}})",
                             R"(["/c/a.dxf","/o","p","j",{"a":1}])"),
      row<LoadCadDocumentRequest>(
          "struct LoadCadDocumentRequest", "struct LoadCadDocumentRequest with 3 elements", 3, 0,
          R"({"outputDir":"/o","projectName":"p","documentRef":"cache/x/cad-document.json"})",
          R"(["/o","p","cache/x/cad-document.json"])"),
      row<WriteGlbRequest>("struct WriteGlbRequest", "struct WriteGlbRequest with 5 elements", 5, 0,
                           R"({"outputDir":"/o","projectName":"p","targetPath":"/o/m.glb","bytes":[103,108,84,70],)"
                           R"("stats":{"meshes":1}})",
                           R"(["/o","p","/o/m.glb",[103,108,84,70],{"meshes":1}])"),
      row<ZendurSaveProjectRequest>("struct ZendurSaveProjectRequest",
                                    "struct ZendurSaveProjectRequest with 3 elements", 3, 0,
                                    R"({"outputDir":"/o","projectName":"p","project":{"version":2}})",
                                    R"(["/o","p",{"version":2}])"),
      row<ZendurLoadProjectRequest>("struct ZendurLoadProjectRequest",
                                    "struct ZendurLoadProjectRequest with 2 elements", 2, 0,
                                    R"({"outputDir":"/o","projectName":"p"})", R"(["/o","p"])"),
  };
}

// Copies the first count elements of array into a new JSON array; count must not exceed the
// array's size. It is used to cut the array sample short.
json first_elements(const json& array, std::size_t count) {
  return json(std::vector<json>(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(count)));
}

// For every row, both valid forms decode and agree, and wrong JSON types name the record. Short
// arrays name the expected count, and over-long arrays are refused.
TEST(RequestRecords, EveryRecordDecodesBothFormsAndNamesItselfInFailures) {
  const auto rows = all_records();
  // A new record needs a row here and one in the reader table, whose count is asserted as well.
  ASSERT_EQ(rows.size(), 25u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expectation);
    const json object = json::parse(r.object);
    const json array = json::parse(r.array);
    // Catches a sample whose array form does not list every field.
    ASSERT_EQ(array.size(), r.field_count);

    EXPECT_EQ(r.error_of(object), "");
    EXPECT_EQ(r.error_of(array), "");
    EXPECT_TRUE(r.same(object, array)) << "the array form must fill the fields in declaration order";

    // A null or a plain string is neither an object nor an array. The cause is therefore the type
    // error naming the record's expectation text.
    EXPECT_EQ(r.error_of(json(nullptr)), std::string("invalid type: null, expected ") + r.expectation);
    EXPECT_EQ(r.error_of(json("x")), std::string("invalid type: string \"x\", expected ") + r.expectation);

    // Only trailing list fields with a default may be left off the array.
    // NewdanceVideoGenerationCreateRequest has 12 fields and 1 trailing list, so needed is 11. Its
    // 11-element array decodes, while 10 elements give "invalid length 10, expected struct
    // NewdanceVideoGenerationCreateRequest with 12 elements". For ClientLoginRequest needed is 10,
    // and nine elements fail the same way.
    const std::size_t needed = r.field_count - r.trailing_lists;
    if (r.trailing_lists > 0) {
      EXPECT_EQ(r.error_of(first_elements(array, needed)), "");
    }
    EXPECT_EQ(r.error_of(first_elements(array, needed - 1)),
              "invalid length " + std::to_string(needed - 1) + ", expected " + r.element_count);

    // One extra element, even a null, is refused: the ten-field login array grown to 11 gives
    // "invalid length 11, expected fewer elements in array".
    json longer = array;
    longer.push_back(nullptr);
    EXPECT_EQ(r.error_of(longer),
              "invalid length " + std::to_string(r.field_count + 1) + ", expected fewer elements in array");
  }
}

// One command reader, with the command name and argument key it is called with and the expectation
// text its record decoder reports.
struct ReaderRow {
  const char* command;
  const char* key;
  const char* expectation;
  std::function<std::string(std::string_view, std::string_view, const InvokePayload&)> read;
};

// Turns a reader that returns an expected record into a function giving only the failure text, or
// an empty string on success. This lets readers for different record types share one table.
template <class Fn>
std::function<std::string(std::string_view, std::string_view, const InvokePayload&)> reader(Fn fn) {
  return [fn](std::string_view command, std::string_view key, const InvokePayload& payload) {
    auto result = fn(command, key, payload);
    return result ? std::string() : result.error();
  };
}

// Each reader is checked with a bytes payload, a missing key, a null value and a valid object. The
// arguments are given both parsed and as checked text.
TEST(RequestRecords, EveryRecordReaderWrapsItsFailuresForItsCommandAndKey) {
  const std::vector<ReaderRow> rows = {
      {"client_login", "request", "struct ClientLoginRequest", reader(read_client_login_request_arg)},
      {"client_heartbeat", "request", "struct ClientHeartbeatRequest", reader(read_client_heartbeat_request_arg)},
      {"client_config", "request", "struct ClientConfigRequest", reader(read_client_config_request_arg)},
      {"client_status", "request", "struct ClientStatusRequest", reader(read_client_status_request_arg)},
      {"client_models", "request", "struct ClientModelsRequest", reader(read_client_models_request_arg)},
      {"client_register", "request", "struct ClientRegisterRequest", reader(read_client_register_request_arg)},
      {"client_validate_invite", "request", "struct ClientInviteValidationRequest",
       reader(read_client_invite_validation_request_arg)},
      {"create_newdance_video_generation_task", "request", "struct NewdanceVideoGenerationCreateRequest",
       reader(read_newdance_video_generation_create_request_arg)},
      {"get_newdance_video_generation_task", "request", "struct NewdanceVideoGenerationGetRequest",
       reader(read_newdance_video_generation_get_request_arg)},
      {"create_grok_video_generation_task", "request", "struct GrokVideoGenerationCreateRequest",
       reader(read_grok_video_generation_create_request_arg)},
      {"get_grok_video_generation_task", "request", "struct GrokVideoGenerationGetRequest",
       reader(read_grok_video_generation_get_request_arg)},
      {"create_h3_video_generation_task", "request", "struct H3VideoGenerationCreateRequest",
       reader(read_h3_video_generation_create_request_arg)},
      {"get_h3_video_generation_task", "request", "struct H3VideoGenerationGetRequest",
       reader(read_h3_video_generation_get_request_arg)},
      {"upload_video_reference_asset", "request", "struct VideoReferenceUploadRequest",
       reader(read_video_reference_upload_request_arg)},
      {"create_video_generation_task", "request", "struct VideoGenerationCreateRequest",
       reader(read_video_generation_create_request_arg)},
      {"get_video_generation_task", "request", "struct VideoGenerationGetRequest",
       reader(read_video_generation_get_request_arg)},
      {"save_video_master_credentials", "credentials", "struct VideoMasterCredentials",
       reader(read_video_master_credentials_arg)},
      {"list_video_master_cloud_assets", "request", "struct VideoMasterCloudCatalogRequest",
       reader(read_video_master_cloud_catalog_request_arg)},
      {"open_local_video_path", "request", "struct OpenLocalVideoPathRequest",
       reader(read_open_local_video_path_request_arg)},
      {"zendur_chat_completion", "request", "struct ZendurChatRequest", reader(read_zendur_chat_request_arg)},
      {"zendur_analyze_cad", "request", "struct AnalyzeCadRequest", reader(read_analyze_cad_request_arg)},
      {"zendur_load_cad_document", "request", "struct LoadCadDocumentRequest",
       reader(read_load_cad_document_request)},
      {"zendur_write_glb", "request", "struct WriteGlbRequest", reader(read_write_glb_request)},
      {"zendur_save_project", "request", "struct ZendurSaveProjectRequest",
       reader(read_zendur_save_project_request_arg)},
      {"zendur_load_project", "request", "struct ZendurLoadProjectRequest",
       reader(read_zendur_load_project_request_arg)},
  };
  // Must match the row count of all_records, since the two tables are paired by index.
  ASSERT_EQ(rows.size(), 25u);
  const auto records = all_records();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.command);
    // Every reader failure starts with this prefix, whatever the cause.
    const std::string prefix = std::string("invalid args `") + r.key + "` for command `" + r.command + "`: ";

    // A bytes payload is refused before any decoding, even though these two bytes spell an empty
    // JSON object; the cause names the command and the key.
    EXPECT_EQ(r.read(r.command, r.key, InvokePayload(std::vector<std::uint8_t>{'{', '}'})),
              prefix + "command " + r.command + " expected a value for key " + r.key +
                  " but the IPC call used a bytes payload");
    // The same arguments parsed, and as the checked text of a large message.
    for (const bool as_text : {false, true}) {
      SCOPED_TRACE(as_text ? "text" : "parsed");
      const auto payload = [as_text](const json& value) {
        // Wraps the same arguments either as the parsed value or as the checked text of its dump.
        return as_text ? InvokePayload(*JsonArgsText::from_text(value.dump())) : InvokePayload(value);
      };
      EXPECT_EQ(r.read(r.command, r.key, payload(json::object())),
                prefix + "command " + r.command + " missing required key " + r.key);
      // An array whose single element is an empty object gives the same missing-key text as the
      // object alone.
      EXPECT_EQ(r.read(r.command, r.key, payload(json::array({json::object()}))),
                prefix + "command " + r.command + " missing required key " + r.key);
      // A key present with null is passed to the record decoder. The cause is therefore the
      // decoder's type error under the reader prefix, not a missing key.
      EXPECT_EQ(r.read(r.command, r.key, payload(json{{r.key, nullptr}})),
                prefix + "invalid type: null, expected " + r.expectation);

      // The rows of both tables are in the same order, so each reader also decodes its valid object.
      ASSERT_EQ(records[i].expectation, std::string(r.expectation));
      // Other keys in the arguments are ignored; only the value under the reader's key is decoded,
      // and it must succeed.
      json arguments = {{"app", "ignored"}, {"other", 1}};
      arguments[r.key] = json::parse(records[i].object);
      EXPECT_EQ(r.read(r.command, r.key, payload(arguments)), "");
    }
  }
}

// Pins the full text for a login call whose arguments lack request.
TEST(RequestRecords, LoginWithoutRequestGivesTheDocumentedText) {
  auto result = read_client_login_request_arg("client_login", "request", InvokePayload(json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "invalid args `request` for command `client_login`: command client_login missing required key request");
}

}  // namespace
}  // namespace calvisk
