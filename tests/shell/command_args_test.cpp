/*
 * Drives each typed argument reader through one table of payloads and compares one rendered
 * string: "ok " plus the value as JSON, or the exact error text. Each case runs twice, once on a
 * parsed JSON payload and once on the same payload checked as text by JsonArgsText::from_text, and
 * both routes must give the same answer. Further tests cover the optional cap on byte arrays, a
 * raw-bytes payload that every reader refuses with one cause, the default null payload, and how
 * CommandArgumentError joins command, key and cause into its text.
 */
#include "shell/command_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvisk {
namespace {

using nlohmann::json;

// One value per reader under test, so a table row can name its reader as data and run can dispatch
// on it.
enum class Reader {
  text,
  optional_text,
  boolean,
  optional_u64,
  any_json,
  optional_json,
  text_list,
  reference_list,
  byte_array
};

// Renders a reader's outcome as one comparable string: "ok " + the value as JSON ("none" for an empty
// optional), or the error text unchanged.
template <class T>
std::string render(const std::expected<T, std::string>& result) {
  // Errors come back bare, without the "ok " prefix, so a case compares the whole message and any
  // change of wording fails it.
  if (!result) {
    return result.error();
  }
  // The value goes through the nlohmann conversion, so strings come out quoted and a byte vector
  // becomes a number array: "op-1" renders as ok "op-1", and bytes {0,255,7} render as ok
  // [0,255,7].
  return "ok " + json(*result).dump();
}

// Overload resolution picks this more specialized template whenever the reader answers an
// optional, so an absent value shows as "ok none" and not as JSON null.
template <class T>
std::string render(const std::expected<std::optional<T>, std::string>& result) {
  if (!result) {
    return result.error();
  }
  // This keeps the two null cases apart: the any_json reader given {"metadata":null} renders "ok
  // null", while the optional_json reader given {"referenceImages":null} renders "ok none".
  return *result ? "ok " + json(**result).dump() : std::string("ok none");
}

// Calls the reader the enum names and renders its result; each reader's return type decides which
// render overload applies.
std::string run(Reader reader, std::string_view command, std::string_view key, const InvokePayload& payload) {
  switch (reader) {
    case Reader::text: return render(read_text_arg(command, key, payload));
    case Reader::optional_text: return render(read_optional_text_arg(command, key, payload));
    case Reader::boolean: return render(read_bool_arg(command, key, payload));
    case Reader::optional_u64: return render(read_optional_u64_arg(command, key, payload));
    case Reader::any_json: return render(read_json_arg(command, key, payload));
    case Reader::optional_json: return render(read_optional_json_arg(command, key, payload));
    case Reader::text_list: return render(read_text_list_arg(command, key, payload));
    case Reader::reference_list: return render(read_reference_list_arg(command, key, payload));
    case Reader::byte_array: return render(read_byte_array_arg(command, key, payload));
  }
  // The switch returns for every enumerator, so control reaches here only for a Reader value
  // outside them.
  return "unreachable";
}

// One table row: the reader, the command and key that the error text names, the payload as JSON
// text, and the full rendered outcome expected.
struct ArgCase {
  Reader reader;
  const char* command;
  const char* key;
  const char* payload;  // JSON text of the argument object
  const char* expected;
};

// Every error has the shape "invalid args `key` for command `command`: " followed by a cause. The
// cause names the JSON kind found (integer, null, sequence, map, string, floating point) and what
// was expected. Key lookup is case sensitive, so "OperationId" counts as missing. A payload that
// is not an object counts as one without the key.
TEST(CommandArgs, ReadersByKindAnswerValueOrExactArgumentErrorText) {
  const std::vector<ArgCase> cases = {
      // text
      {Reader::text, "client_update_cancel", "operationId", R"({"operationId":"op-1"})", R"(ok "op-1")"},
      {Reader::text, "client_update_cancel", "operationId", R"({"operationId":""})", R"(ok "")"},
      {Reader::text, "client_update_cancel", "operationId", R"({"app":"x","operationId":"op","other":1})",
       R"(ok "op")"},
      {Reader::text, "client_update_cancel", "operationId", R"({})",
       "invalid args `operationId` for command `client_update_cancel`: "
       "command client_update_cancel missing required key operationId"},
      {Reader::text, "client_update_cancel", "operationId", R"({"OperationId":"op"})",
       "invalid args `operationId` for command `client_update_cancel`: "
       "command client_update_cancel missing required key operationId"},
      {Reader::text, "client_update_cancel", "operationId", R"({"operationId":5})",
       "invalid args `operationId` for command `client_update_cancel`: invalid type: integer `5`, expected a string"},
      {Reader::text, "client_update_cancel", "operationId", R"({"operationId":null})",
       "invalid args `operationId` for command `client_update_cancel`: invalid type: null, expected a string"},
      {Reader::text, "read_local_image", "path", R"({"path":["a"]})",
       "invalid args `path` for command `read_local_image`: invalid type: sequence, expected a string"},
      {Reader::text, "read_local_image", "path", R"({"path":{"a":1}})",
       "invalid args `path` for command `read_local_image`: invalid type: map, expected a string"},
      // a payload that is not an object counts as one without the key
      {Reader::text, "open_external_url", "url", R"(5)",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {Reader::text, "open_external_url", "url", R"(null)",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {Reader::text, "open_external_url", "url", R"(["https://example.com"])",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},

      // optional text
      {Reader::optional_text, "list_project_images", "outputDir", R"({})", "ok none"},
      {Reader::optional_text, "list_project_images", "outputDir", R"({"outputDir":null})", "ok none"},
      {Reader::optional_text, "list_project_images", "outputDir", R"({"outputDir":""})", R"(ok "")"},
      {Reader::optional_text, "list_project_images", "outputDir", R"({"outputDir":" D:/p "})", R"(ok " D:/p ")"},
      {Reader::optional_text, "list_project_images", "outputDir", R"("x")", "ok none"},
      {Reader::optional_text, "zendur_pick_glb_export_path", "outputDir", R"({"outputDir":5})",
       "invalid args `outputDir` for command `zendur_pick_glb_export_path`: "
       "invalid type: integer `5`, expected a string"},

      // boolean
      {Reader::boolean, "set_window_fullscreen", "fullscreen", R"({"fullscreen":true})", "ok true"},
      {Reader::boolean, "set_window_fullscreen", "fullscreen", R"({"fullscreen":false})", "ok false"},
      {Reader::boolean, "set_window_fullscreen", "fullscreen", R"({"fullscreen":1})",
       "invalid args `fullscreen` for command `set_window_fullscreen`: invalid type: integer `1`, expected a boolean"},
      {Reader::boolean, "set_window_fullscreen", "fullscreen", R"({"fullscreen":"true"})",
       "invalid args `fullscreen` for command `set_window_fullscreen`: "
       "invalid type: string \"true\", expected a boolean"},
      {Reader::boolean, "set_window_fullscreen", "fullscreen", R"({"fullscreen":null})",
       "invalid args `fullscreen` for command `set_window_fullscreen`: invalid type: null, expected a boolean"},
      {Reader::boolean, "set_window_fullscreen", "fullscreen", R"({})",
       "invalid args `fullscreen` for command `set_window_fullscreen`: "
       "command set_window_fullscreen missing required key fullscreen"},

      // optional number
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":5})", "ok 5"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":0})", "ok 0"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":18446744073709551615})",
       "ok 18446744073709551615"},
      {Reader::optional_u64, "list_project_images", "limit", R"({})", "ok none"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":null})", "ok none"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":2.0})",
       "invalid args `limit` for command `list_project_images`: invalid type: floating point `2.0`, expected u64"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":1e2})",
       "invalid args `limit` for command `list_project_images`: invalid type: floating point `100.0`, expected u64"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":2.5})",
       "invalid args `limit` for command `list_project_images`: invalid type: floating point `2.5`, expected u64"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":-1})",
       "invalid args `limit` for command `list_project_images`: invalid value: integer `-1`, expected u64"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":18446744073709551616})",
       "invalid args `limit` for command `list_project_images`: "
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {Reader::optional_u64, "list_project_images", "limit", R"({"limit":"5"})",
       "invalid args `limit` for command `list_project_images`: invalid type: string \"5\", expected u64"},

      // any JSON value
      {Reader::any_json, "persist_generation_history_metadata", "metadata", R"({"metadata":null})", "ok null"},
      {Reader::any_json, "persist_generation_history_metadata", "metadata", R"({"metadata":{"b":[1,2.5]}})",
       R"(ok {"b":[1,2.5]})"},
      {Reader::any_json, "persist_generation_history_metadata", "metadata", R"({})",
       "invalid args `metadata` for command `persist_generation_history_metadata`: "
       "command persist_generation_history_metadata missing required key metadata"},

      // optional JSON value
      {Reader::optional_json, "persist_generation_history_metadata", "referenceImages", R"({})", "ok none"},
      {Reader::optional_json, "persist_generation_history_metadata", "referenceImages", R"({"referenceImages":null})",
       "ok none"},
      {Reader::optional_json, "persist_generation_history_metadata", "referenceImages",
       R"({"referenceImages":[{"name":"a"}]})", R"(ok [{"name":"a"}])"},

      // array of strings
      {Reader::text_list, "read_local_images", "paths", R"({"paths":["a.png","b.png"]})", R"(ok ["a.png","b.png"])"},
      {Reader::text_list, "read_local_images", "paths", R"({"paths":[]})", "ok []"},
      {Reader::text_list, "read_local_images", "paths", R"({"paths":["a.png",5]})",
       "invalid args `paths` for command `read_local_images`: invalid type: integer `5`, expected a string"},
      {Reader::text_list, "read_local_images", "paths", R"({"paths":"a.png"})",
       "invalid args `paths` for command `read_local_images`: invalid type: string \"a.png\", expected a sequence"},
      {Reader::text_list, "read_local_images", "paths", R"({"paths":null})",
       "invalid args `paths` for command `read_local_images`: invalid type: null, expected a sequence"},
      {Reader::text_list, "read_local_images", "paths", R"({})",
       "invalid args `paths` for command `read_local_images`: command read_local_images missing required key paths"},

      // array of any JSON values
      {Reader::reference_list, "resolve_history_reference_images", "references",
       R"({"references":[1,null,"x",{"path":"a"}]})", R"(ok [1,null,"x",{"path":"a"}])"},
      {Reader::reference_list, "resolve_history_reference_images", "references", R"({"references":{"a":1}})",
       "invalid args `references` for command `resolve_history_reference_images`: "
       "invalid type: map, expected a sequence"},
      {Reader::reference_list, "resolve_history_reference_images", "references", R"({"references":null})",
       "invalid args `references` for command `resolve_history_reference_images`: "
       "invalid type: null, expected a sequence"},

      // byte array
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[0,255,7]})", "ok [0,255,7]"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[]})", "ok []"},
      {Reader::byte_array, "write_bytes", "bytes", R"({ "bytes" : [ 1 ,2	,
3 ] })", "ok [1,2,3]"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[-0]})", "ok [0]"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[1],"bytes":[2]})", "ok [2]"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"by\u0074es":[3]})", "ok [3]"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[1,256]})",
       "invalid args `bytes` for command `write_bytes`: invalid value: integer `256`, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[1,1000]})",
       "invalid args `bytes` for command `write_bytes`: invalid value: integer `1000`, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[-1]})",
       "invalid args `bytes` for command `write_bytes`: invalid value: integer `-1`, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[1.0]})",
       "invalid args `bytes` for command `write_bytes`: invalid type: floating point `1.0`, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[1e0]})",
       "invalid args `bytes` for command `write_bytes`: invalid type: floating point `1.0`, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[[1]]})",
       "invalid args `bytes` for command `write_bytes`: invalid type: sequence, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[1,"2"]})",
       "invalid args `bytes` for command `write_bytes`: invalid type: string \"2\", expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":[null]})",
       "invalid args `bytes` for command `write_bytes`: invalid type: null, expected u8"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":"AAE="})",
       "invalid args `bytes` for command `write_bytes`: invalid type: string \"AAE=\", expected a sequence"},
      {Reader::byte_array, "write_bytes", "bytes", R"({"bytes":{"0":1}})",
       "invalid args `bytes` for command `write_bytes`: invalid type: map, expected a sequence"},
      {Reader::byte_array, "write_bytes", "bytes", R"({})",
       "invalid args `bytes` for command `write_bytes`: command write_bytes missing required key bytes"},
      {Reader::byte_array, "write_bytes", "bytes", R"([[1]])",
       "invalid args `bytes` for command `write_bytes`: command write_bytes missing required key bytes"},
  };
  // Every row runs through both payload routes, so the text route cannot drift from the parsed
  // one.
  for (const auto& c : cases) {
    // All rows share one test, so the trace labels a failure with the row's command, key and
    // payload.
    SCOPED_TRACE(std::string(c.command) + " " + c.key + " " + c.payload);
    EXPECT_EQ(run(c.reader, c.command, c.key, InvokePayload(json::parse(c.payload))), c.expected);
    // A large message carries the same arguments as checked text, read key by key: same answers.
    auto text = JsonArgsText::from_text(c.payload);
    // ASSERT ends the whole test here, because the text route cannot run without a checked text.
    ASSERT_TRUE(text) << text.error();
    // The "from text" tag tells which of the two routes produced a mismatch.
    EXPECT_EQ(run(c.reader, c.command, c.key, InvokePayload(*text)), c.expected) << "from text";
  }
}

// The last argument caps the result at 3 elements. Elements past the cap are dropped but still
// type-checked: [1,2,3,4,5] yields [1,2,3], while [1,2,3,4,"x"] fails on its fifth element.
TEST(CommandArgs, ByteArrayKeepsAtMostItsCapAndStillChecksTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"bytes":[1,2,3,4,5]})", "ok [1,2,3]"},
      {R"({"bytes":[1,2]})", "ok [1,2]"},
      {R"({"bytes":[1,2,3,4,"x"]})", "invalid args `bytes` for command `w`: invalid type: string \"x\", expected u8"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(arguments);
    // Both payload forms, parsed JSON and checked text, must give the same capped answer for the
    // command "w".
    EXPECT_EQ(render(read_byte_array_arg("w", "bytes", InvokePayload(json::parse(arguments)), 3)), expected);
    EXPECT_EQ(render(read_byte_array_arg("w", "bytes", InvokePayload(*JsonArgsText::from_text(arguments)), 3)),
              expected);
  }
}

// A bytes payload has no keys to look up, so every reader fails with the same bytes cause, built
// from the command and key it was given.
TEST(CommandArgs, BytePayloadFailsEveryReaderWithTheBytesCause) {
  // The raw bytes include a non-text 0x01; their content does not matter, only that the payload is
  // bytes and not JSON.
  const InvokePayload payload = std::vector<std::uint8_t>{0x01, 0x02, ' ', 'r', 'a', 'w'};
  const std::vector<Reader> readers = {Reader::text,      Reader::optional_text,  Reader::boolean,
                                       Reader::optional_u64, Reader::any_json,      Reader::optional_json,
                                       Reader::text_list,    Reader::reference_list, Reader::byte_array};
  for (Reader reader : readers) {
    EXPECT_EQ(run(reader, "save_history_image_as", "suggestedName", payload),
              "invalid args `suggestedName` for command `save_history_image_as`: command save_history_image_as "
              "expected a value for key suggestedName but the IPC call used a bytes payload");
  }
  // read_command_arg gives the same cause for a bytes payload, built here from a different command
  // and key.
  auto looked_up = read_command_arg("client_update_cancel", "operationId", payload);
  ASSERT_FALSE(looked_up);
  EXPECT_EQ(looked_up.error(),
            "invalid args `operationId` for command `client_update_cancel`: command client_update_cancel expected a "
            "value for key operationId but the IPC call used a bytes payload");
}

// A default-constructed InvokePayload holds JSON null. payload_json points at that null for it,
// but returns nullptr for a bytes payload.
TEST(CommandArgs, PayloadDefaultsToNullAndBytesHaveNoJson) {
  const InvokePayload none;
  ASSERT_NE(payload_json(none), nullptr);
  EXPECT_TRUE(payload_json(none)->is_null());
  EXPECT_EQ(payload_json(InvokePayload(std::vector<std::uint8_t>{'a', 0, 'b'})), nullptr);

  // A call without an argument object fails required keys and leaves optional ones empty.
  EXPECT_EQ(run(Reader::text, "client_update_install", "operationId", none),
            "invalid args `operationId` for command `client_update_install`: "
            "command client_update_install missing required key operationId");
  // An optional reader on the default payload gives "ok none", while the required text reader
  // above reports the key as missing.
  EXPECT_EQ(run(Reader::optional_json, "persist_generation_history_metadata", "referenceImages", none), "ok none");
}

// text() is the fixed prefix built from command and key, followed by the cause. missing_key and
// bytes_payload only choose the cause.
TEST(CommandArgs, ArgumentErrorTextIsTheConcatenationOfItsParts) {
  EXPECT_EQ((CommandArgumentError{"client_login", "request", "any cause"}.text()),
            "invalid args `request` for command `client_login`: any cause");
  EXPECT_EQ(CommandArgumentError::missing_key("client_login", "request").text(),
            "invalid args `request` for command `client_login`: command client_login missing required key request");
  EXPECT_EQ(CommandArgumentError::bytes_payload("client_login", "request").cause,
            "command client_login expected a value for key request but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace calvisk
