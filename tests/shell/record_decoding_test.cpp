/*
 * Tests the generic record decoder together with the texts its errors are built from. Each
 * RecordSpec specialization gives a record's name and its fields in declaration order as required,
 * optional or list fields bound to members. That order fixes both the positions of the array form
 * and the order in which missing fields are reported. decode_record turns a JSON object or array
 * into the record or an error string. The JsonDescribe tests pin how found values and whole
 * messages are worded, and the failure tables run each text through test::decode_both_ways.
 */
#include "shell/record_decoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_failure_cases.hpp"
#include "shell/json_describe.hpp"

namespace calvisk {

// A record with every kind and presence, for the decoding rules themselves.
struct SamplePart {
  // As a list element, a part decodes either from an object or from a two-element array of name
  // and note.
  std::string name;
  std::optional<std::string> note;

  // Defaulted equality lets whole decoded records be compared with EXPECT_EQ.
  bool operator==(const SamplePart&) const = default;
};

// The field order here is the array order, so ["q",null] fills name and then note.
template <>
struct RecordSpec<SamplePart> {
  using R = SamplePart;
  static constexpr std::string_view name = "SamplePart";
  static constexpr std::array fields{
      required_field<&R::name>("name"),
      optional_field<&R::note>("note"),
  };
};

// One member for each kind of value the decoder handles: string, boolean, u64, i64, byte list, raw
// JSON, optionals and a list of records.
struct SampleRecord {
  std::string title;
  // These defaults must match what decoding false and 0 produces, because the minimal decode is
  // compared with SampleRecord{}.
  bool flag = false;
  std::uint64_t count = 0;
  std::int64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  // A required raw JSON field accepts any value; null counts as present.
  nlohmann::json extra;
  std::optional<std::string> label;
  std::optional<nlohmann::json> options;
  std::vector<SamplePart> parts;

  bool operator==(const SampleRecord&) const = default;
};

template <>
struct RecordSpec<SampleRecord> {
  using R = SampleRecord;
  static constexpr std::string_view name = "SampleRecord";
  // Nine fields, so the array form expects nine elements. title is the first missing field
  // reported when nothing is given.
  static constexpr std::array fields{
      required_field<&R::title>("title"),   required_field<&R::flag>("flag"),
      required_field<&R::count>("count"),   required_field<&R::offset>("offset"),
      required_field<&R::bytes>("bytes"),   required_field<&R::extra>("extra"),
      optional_field<&R::label>("label"),   optional_field<&R::options>("options"),
      list_field<&R::parts>("parts"),
  };
};

// Shows that an object with no known keys decodes, while the array form still needs every
// position.
struct AllOptional {
  std::optional<std::string> a;
  std::optional<std::string> b;

  bool operator==(const AllOptional&) const = default;
};

template <>
struct RecordSpec<AllOptional> {
  using R = AllOptional;
  static constexpr std::string_view name = "AllOptional";
  static constexpr std::array fields{optional_field<&R::a>("a"), optional_field<&R::b>("b")};
};

namespace {

using nlohmann::json;

// The parts list mixes an object-form element and an array-form element.
constexpr const char* kValidSample =
    R"({"title":"t","flag":true,"count":7,"offset":-3,"bytes":[0,255],"extra":null,)"
    R"("label":"l","options":{"x":1},"parts":[{"name":"p","note":"n"},["q",null]]})";

// Success maps to the empty string, so a passing decode shows up as "" in comparisons.
template <class R>
std::string decode_error(const char* text) {
  auto decoded = test::decode_both_ways<R>(text);
  return decoded ? std::string() : decoded.error();
}

TEST(JsonDescribe, ParserKeepsIntegersApartFromFloats) {
  // The found texts rely on this: only numbers without fraction or exponent are integers.
  EXPECT_TRUE(json::parse("5").is_number_unsigned());
  // A negative integer is signed, not unsigned; that is why -1 is reported as an invalid value
  // rather than an invalid type for u64.
  EXPECT_TRUE(json::parse("-1").is_number_integer());
  EXPECT_FALSE(json::parse("-1").is_number_unsigned());
  EXPECT_TRUE(json::parse("5.0").is_number_float());
  EXPECT_TRUE(json::parse("1e2").is_number_float());
  // One past the u64 maximum no longer fits an integer and parses as a float.
  EXPECT_TRUE(json::parse("18446744073709551616").is_number_float());
  // A repeated key keeps its last value.
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").at("a"), 2);
}

TEST(JsonDescribe, FoundDescribesEachKindOfValue) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"42", "integer `42`"},
      {"-1", "integer `-1`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"5.0", "floating point `5.0`"},
      {"1e2", "floating point `100.0`"},
      {"1e1", "floating point `10.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.25", "floating point `-0.25`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"123456.789", "floating point `123456.789`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
      {R"("text")", R"(string "text")"},
      {R"("")", R"(string "")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("tab\there\r\nnext")", R"(string "tab\there\r\nnext")"},
      {R"("\u0000\u0001\u001f\u007f")", R"(string "\0\u{1}\u{1f}\u{7f}")"},
      {R"("\u0085x")", R"(string "\u{85}x")"},
      {R"("视频 é '")", R"(string "视频 é '")"},
      {R"("/path")", R"(string "/path")"},
  };
  for (const auto& [text, found] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(describe_found(json::parse(text)), found);
  }
}

TEST(JsonDescribe, MessagesAndRecordTexts) {
  // "invalid type" means the kind is wrong, as with a float for u64; "invalid value" means the
  // kind is right but out of range, as with -1.
  EXPECT_EQ(invalid_type_message(json::parse("5.0"), kWantedU64), "invalid type: floating point `5.0`, expected u64");
  EXPECT_EQ(invalid_value_message(json(-1), kWantedU64), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(missing_field_message("password"), "missing field `password`");
  EXPECT_EQ(invalid_length_message(9, "struct ClientLoginRequest with 10 elements"),
            "invalid length 9, expected struct ClientLoginRequest with 10 elements");
  EXPECT_EQ(record_expectation("ClientLoginRequest"), "struct ClientLoginRequest");
  // A count of 1 takes the singular "element".
  EXPECT_EQ(record_element_count("ClientLoginRequest", 10), "struct ClientLoginRequest with 10 elements");
  EXPECT_EQ(record_element_count("VideoMasterCloudCatalogRequest", 1),
            "struct VideoMasterCloudCatalogRequest with 1 element");
}

TEST(RecordDecoding, ObjectFormDecodesEveryKind) {
  auto decoded = decode_record<SampleRecord>(json::parse(kValidSample));
  ASSERT_TRUE(decoded) << decoded.error();
  const SampleRecord expected{"t", true, 7, -3, {0, 255}, nullptr, "l", json{{"x", 1}},
                              {SamplePart{"p", "n"}, SamplePart{"q", std::nullopt}}};
  EXPECT_EQ(*decoded, expected);
}

// The required extra may be null, optional fields given null become empty, and the absent list
// becomes empty. Unknown keys are ignored.
TEST(RecordDecoding, AbsentAndNullFollowThePresence) {
  auto minimal = decode_record<SampleRecord>(
      json::parse(R"({"title":"","flag":false,"count":0,"offset":0,"bytes":[],"extra":null,)"
                  R"("label":null,"options":null})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, SampleRecord{});
  EXPECT_TRUE(minimal->extra.is_null());
  EXPECT_FALSE(minimal->label.has_value());
  EXPECT_FALSE(minimal->options.has_value());
  EXPECT_TRUE(minimal->parts.empty());

  auto empty_options = decode_record<AllOptional>(json::parse(R"({"unknown":5})"));
  ASSERT_TRUE(empty_options);
  EXPECT_EQ(*empty_options, AllOptional{});
}

// A bad value wins over a missing field because missing fields are judged only after every present
// key. Present keys are met in sorted byte order, as nlohmann::json stores objects in a sorted
// map: "flag" comes before "title" and "count" before "offset". Below i64 min,
// -9223372036854775809 parses as a float and so gives an invalid type.
TEST(RecordDecoding, FailuresAndTheirOrder) {
  // Each case starts from the valid sample text, edited.
  const std::vector<std::pair<const char*, const char*>> cases = {
      // missing fields: first in declaration order, after every present key was examined
      {R"({})", "missing field `title`"},
      {R"({"unknown":1})", "missing field `title`"},
      {R"({"title":"t","flag":true,"count":1,"offset":1,"bytes":[]})", "missing field `extra`"},
      {R"({"Title":"t","flag":true,"count":1,"offset":1,"bytes":[],"extra":1})", "missing field `title`"},
      // a bad value is reported even when required keys are missing too
      {R"({"label":5})", "invalid type: integer `5`, expected a string"},
      // a repeated key counts with its last value
      {R"({"label":"ok","label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"label":5,"label":"ok"})", "missing field `title`"},
      // two bad values: the first key in byte order wins, whatever the text order
      {R"({"title":1,"flag":"x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"offset":"o","count":"c"})", "invalid type: string \"c\", expected u64"},
      // kinds
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"count":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"count":1e1})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"count":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"offset":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"offset":-9223372036854775809})", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"offset":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"bytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"bytes":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"bytes":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"bytes":["1"]})", "invalid type: string \"1\", expected u8"},
      {R"({"bytes":"AAE="})", "invalid type: string \"AAE=\", expected a sequence"},
      {R"({"bytes":null})", "invalid type: null, expected a sequence"},
      {R"({"parts":null})", "invalid type: null, expected a sequence"},
      {R"({"parts":{"name":"p"}})", "invalid type: map, expected a sequence"},
      // an element record fails with its own texts
      {R"({"parts":[5]})", "invalid type: integer `5`, expected struct SamplePart"},
      {R"({"parts":[{"note":"n"}]})", "missing field `name`"},
      {R"({"parts":[["p"]]})", "invalid length 1, expected struct SamplePart with 2 elements"},
      {R"({"parts":[["p",null,1]]})", "invalid length 3, expected fewer elements in array"},
      // neither object nor array
      {R"(null)", "invalid type: null, expected struct SampleRecord"},
      {R"(true)", "invalid type: boolean `true`, expected struct SampleRecord"},
      {R"(5)", "invalid type: integer `5`, expected struct SampleRecord"},
      {R"("{}")", "invalid type: string \"{}\", expected struct SampleRecord"},
  };
  // SCOPED_TRACE attaches the input text to any failure inside this iteration.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_error<SampleRecord>(text), message);
  }
}

// The array form fills fields by position and must give the same record as the object form.
TEST(RecordDecoding, ArrayFormFillsFieldsInDeclarationOrder) {
  const auto from_object = decode_record<SampleRecord>(json::parse(kValidSample));
  const auto from_array = decode_record<SampleRecord>(
      json::parse(R"(["t",true,7,-3,[0,255],null,"l",{"x":1},[{"name":"p","note":"n"},["q",null]]])"));
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);

  // The trailing list may be left off; null at an optional place leaves it empty.
  auto short_form = decode_record<SampleRecord>(json::parse(R"(["t",true,7,-3,[],{"k":1},null,null])"));
  // Positions 6 and 7 fill extra and label, so {"k":1} lands in extra and the null leaves label
  // empty.
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_TRUE(short_form->parts.empty());
  EXPECT_FALSE(short_form->label.has_value());
  EXPECT_EQ(short_form->extra, (json{{"k", 1}}));

  // [[]] fails at position 0 because an array is checked against the string title.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "invalid length 0, expected struct SampleRecord with 9 elements"},
      // an optional field cannot be left off
      {R"(["t",true,7,-3,[],null,null])", "invalid length 7, expected struct SampleRecord with 9 elements"},
      {R"(["t",true,7,-3,[],null,null,null,[],"more"])", "invalid length 10, expected fewer elements in array"},
      // elements are decoded before the length is judged
      {R"([5,true,7,-3,[],null,null,null,[],"more"])", "invalid type: integer `5`, expected a string"},
      {R"(["t",true,7,-3,[],null,null,null,null])", "invalid type: null, expected a sequence"},
      {R"([[]])", "invalid type: sequence, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_error<SampleRecord>(text), message);
  }
  // In array form every optional position must be written out: [null] has one element where two
  // are needed.
  EXPECT_EQ(decode_error<AllOptional>(R"([null])"), "invalid length 1, expected struct AllOptional with 2 elements");
  // Two nulls decode, and the empty string here means success.
  EXPECT_EQ(decode_error<AllOptional>(R"([null,null])"), "");
}

}  // namespace
}  // namespace calvisk
