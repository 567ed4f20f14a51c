#include "core/json_large.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The value with every node's kind spelled out (u: unsigned, i: integer, f: float in hexadecimal, so that
// -0.0 and the last bit count) and object members in the order held.
template <class Json>
std::string typed(const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::number_unsigned: return "u" + std::to_string(value.template get<std::uint64_t>());
    case value_t::number_integer: return "i" + std::to_string(value.template get<std::int64_t>());
    case value_t::number_float: {
      char text[64];
      std::snprintf(text, sizeof text, "%a", value.template get<double>());
      return std::string("f") + text;
    }
    case value_t::array: {
      std::string out = "[";
      for (const auto& element : value) out += typed(element) + ",";
      return out + "]";
    }
    case value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : value.items()) out += Json(key).dump() + ":" + typed(member) + ",";
      return out + "}";
    }
    default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

template <class Json>
std::string outcome(const std::expected<Json, std::string>& parsed) {
  return parsed ? "value " + typed(*parsed) : "error " + parsed.error();
}

std::string outcome(const std::expected<json, JsonFileFailure>& read) {
  if (read) return "value " + typed(*read);
  return read.error().kind == JsonFileFailureKind::NotJson ? "error " + read.error().text
                                                           : "file failure " + read.error().text;
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The documents of the JSON tests of every folder, and the corners of the grammar: numbers at the edges of
// their kinds, every escape, surrogates, UTF-8 that is not, white space that is not, literals, structure,
// nesting at the limit, repeated keys, byte-order marks and long strings.
std::vector<std::string> documents() {
  std::vector<std::string> docs = {
      // core
      R"( {"b":[1,2.5,"\u9879"],"a":{"c":null}} )", R"({"z":1,"a":2})", "", "{", "[1,]", "{\"a\":}", "nul",
      "\"\xFF\"", "1 2", "{\"a\":1}}", "'a'", "[\"\\\"" + std::string(2000, '[') + "\"]",
      nested(512, "[", "", "]"), nested(513, "[", "", "]"), std::string(100000, '['), "[" + std::string(600, '{'),
      // gateway and session replies
      R"({"data":[{"url":"https://x/1.png"}]})", "\n  {\"a\":\"\xe4\xb8\xad\"} \r\n\t\n", "42",
      "{\"b64_json\":\"" + std::string(100000, 'Q') + "\"}", R"({"a":1}{"b":2})",
      "<!DOCTYPE html><html><body><p>Bad gateway</p>", " {\"a\":1} \r\n\t ", "{} {}", "<h1>\xFF\xFE \xe5\x9d\x8f</h1>",
      "x", R"({"a":1,"b":[true,"x"]})", "1", "1.0", "[1,2]", R"({"k":1.0})",
      R"({"code":"ACCOUNT_DISABLED","message":"账号已停用","success":false})",
      // shell records
      "5", "-1", "5.0", "1e2", "18446744073709551616", R"({"a":1,"a":2})",
      R"({"projectName":"p","targetPath":"/o/m.glb","bytes":[103,108,84,70,0,255],"stats":null})",
      R"(["t",true,7,-3,[0,255],null,"l",{"x":1},[{"name":"p","note":"n"},["q",null]]])",
      // numbers
      "0", "-0", "-0.0", "0.0", "0e0", "1E5", "1e+5", "1e-5", "1.5e300", "1.7976931348623157e308",
      "1.8e308", "1e400", "-1e400", "1e-400", "-1e-400", "5e-324", "2.4703282292062328e-324",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "123456789012345678901234567890", "0.1", "3.141592653589793238462643383279",
      "01", "-", "1.", ".5", "+1", "1e", "1e+", "-01", "1.5.5", "0x10", "Infinity", "NaN", "-Infinity", "1_000",
      "[1,-]", "[-0,0,-0.0,0e0,1E-0]", "[1e5x]", "1.0e", "--1", "2.", "[00]",
      // strings
      R"("")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u4E2D")", R"("\uD83D\uDE00")", R"("\uD800")",
      R"("\uD800\u0041")", R"("\uDC00")", R"("\uD800x")", R"("\u12G4")", R"("\u12")", R"("\x")", R"("\'")",
      R"("\uDBFF\uDFFF")", R"("\uD800\uD800")", R"("a\")", "\"a\tb\"", std::string("\"a\0b\"", 5), "\"a\x7F b\"",
      "\"abc", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xE4\xB8\"", "\"\x80\"", "[\"a\\\"b\",\"c\\\\\",\"\\\\\\\"\"]", "\"\\u005C\\u0022\"",
      // literals
      "true", "false", "null", "True", "nulll", "tru", "[true,false,null]", "truefalse", "[true false]", "[nul]",
      // structure
      "[]", "{}", "[ ]", "{ }", "[[]]", R"({"a":[]})", "[1,2,]", "[,1]", R"({"a" 1})", R"({"a":1,})", "{1:2}",
      R"({"a"})", R"({"a":1 "b":2})", "[1 2]", R"(["a""b"])", R"("a"x)", R"(1"a")", "[1]x", "{}{}", "[]]", "]", "}",
      ":", ",", "[1,{]}", R"({"a":1,"b"})", R"({"a"::1})", R"({"a":1,,"b":2})", R"([{"a":[{"b":{}}]}])",
      R"({"":0,"\u0000":1})",
      // white space and stray bytes
      " \t\r\n1 \t\r\n", "\f1", "1\v", std::string("\0", 1), std::string("1\0", 2), "\xC2\xA0" "1", "// x\n1",
      "/* */1", "1 // x", "\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", "\xEF\xBB{}", "\"\xEF\xBB\xBF\"",
      // nesting
      nested(512, "{\"a\":", "1", "}"), nested(513, "{\"a\":", "1", "}"), nested(256, "[{\"k\":", "[]", "}]"),
      nested(511, "[", "{}", "]"), nested(512, "[", "{}", "]"), nested(600, "[", "", ""),
      // repeated keys
      R"({"b":1,"a":2,"b":{"x":3}})", R"({"a":{"x":1},"a":[1]})", R"({"a":1,"\u0061":2})",
      R"({"apiKey":"a","accessKeyId":"","secretAccessKey":"","projectName":"p","apiKey":"b"})",
      R"([{"k":1},{"k":2}])", R"({"a":1,"a":2,})", R"({"a":1 "a":2})",
  };
  // Strings long enough to be copied in pieces, with escapes and multi-byte characters among them.
  std::string long_text(3u << 19, 'Q');
  long_text.insert((1u << 20) + 1, "\\n\\u4e2d\\uD83D\\uDE00\xE4\xB8\xAD");
  long_text.insert(5, "\\\"");
  docs.push_back("{\"data\":[{\"b64_json\":\"" + long_text + "\"}],\"created\":1}");
  docs.push_back("[\"" + std::string(3u << 19, 'A') + "\" x]");
  docs.push_back("[\"" + std::string(3u << 19, 'A') + "\"]");
  return docs;
}

class JsonLargeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "calvisk-json-large-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(std::string_view bytes) {
    const fs::path path = dir_ / ("doc-" + std::to_string(++files_) + ".json");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir_;
  int files_ = 0;
};

// Every document through nlohmann and through simdjson, from memory and from a file read or mapped, with
// and without refusing repeated keys: the same value with the same kinds and key order, or the same text.
TEST_F(JsonLargeFiles, BothPathsAgreeOnEveryDocument) {
  for (const bool refuse : {false, true}) {
    const JsonReadOptions options{.refuse_duplicate_keys = refuse};
    for (const std::string& doc : documents()) {
      const std::string name = testing::PrintToString(doc.substr(0, 60)) + " (" + std::to_string(doc.size()) +
                               " bytes" + (refuse ? ", duplicates refused)" : ")");
      const std::string expected = outcome(json_parse(doc, options));
      EXPECT_EQ(outcome(json_parse_large(doc, options)), expected) << name;
      EXPECT_EQ(outcome(json_parse_large_ordered(doc, options)), outcome(json_parse_ordered(doc, options))) << name;
      const fs::path path = write(doc);
      for (const bool mapped : {false, true}) {
        EXPECT_EQ(outcome(json_read_file(path, {.json = options, .private_file = mapped})), expected)
            << name << (mapped ? " mapped" : " read");
      }
    }
  }
}

// Thousands of small edits of valid documents (bytes dropped, inserted, replaced, the text cut short),
// each read by both paths.
TEST(JsonLarge, AgreesWithNlohmannOnEditedDocuments) {
  std::vector<std::string> seeds;
  for (const std::string& doc : documents()) {
    if (doc.size() < 200 && json_parse(doc)) seeds.push_back(doc);
  }
  ASSERT_GT(seeds.size(), 50u);
  std::string alphabet = "{}[]:,\"\\ \t\n0123456789.eE+-tfnrlsuaxD\x7F\xFF\xC3\xA9\xEF\xBB\xBF";
  alphabet += std::string("\0\x1F", 2);
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      const std::size_t at = doc.empty() ? 0 : pick(doc.size() + 1);
      switch (pick(4)) {
        case 0:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]); break;
        case 2:
          if (at < doc.size()) doc[at] = alphabet[pick(alphabet.size())];
          break;
        default: doc.resize(at); break;
      }
    }
    const JsonReadOptions options{.refuse_duplicate_keys = round % 2 == 1};
    const auto small = json_parse(doc, options);
    if (!small) ++refused;
    ASSERT_EQ(outcome(json_parse_large(doc, options)), outcome(small)) << testing::PrintToString(doc);
  }
  EXPECT_GT(refused, 5000);  // the edits reach the failure paths, not just harmless places
}

// A text that ends where readable memory ends is read without a byte past it, by every indexer this
// processor can run (simdjson picks one at run time).
TEST(JsonLarge, ReadsNothingPastTheEndOfTheText) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* memory = static_cast<char*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(::mprotect(memory + 2 * page, page, PROT_NONE), 0);
  const char* const guard = memory + 2 * page;

  const simdjson::implementation* active = simdjson::get_active_implementation();
  int indexers = 0;
  for (const simdjson::implementation* indexer : simdjson::get_available_implementations()) {
    if (!indexer->supported_by_runtime_system()) continue;
    ++indexers;
    simdjson::get_active_implementation() = indexer;
    for (const std::string_view tail : {"1", "-12.5e3", "true", "null", "\"abc\"", "[1,2]", "{\"a\":\"b\"}",
                                        "\"\\u00e9\"", "12345678901234567890123", "tru", "\"abc", "1.", "[1,",
                                        "\"\\u00", "{\"a\":1"}) {
      for (std::size_t pad = 0; pad < 140; ++pad) {
        const std::string doc = std::string(pad, ' ') + std::string(tail);
        char* start = memory + 2 * page - doc.size();
        std::memcpy(start, doc.data(), doc.size());
        ASSERT_EQ(start + doc.size(), guard);
        EXPECT_EQ(outcome(json_parse_large(std::string_view(start, doc.size()))), outcome(json_parse(doc)))
            << indexer->name() << ": " << doc;
      }
    }
  }
  simdjson::get_active_implementation() = active;
  ::munmap(memory, 3 * page);
  EXPECT_GE(indexers, 1);
}

TEST_F(JsonLargeFiles, SizeLimitAndUnreadableFiles) {
  const std::string doc = R"({"data":[{"b64_json":"AAAA"}]})";
  const fs::path path = write(doc);
  for (const bool mapped : {false, true}) {
    const auto exact = json_read_file(path, {.max_bytes = doc.size(), .private_file = mapped});
    ASSERT_TRUE(exact.has_value()) << exact.error().text;
    EXPECT_EQ(*exact, json::parse(doc));
    const auto over = json_read_file(path, {.max_bytes = doc.size() - 1, .private_file = mapped});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, JsonFileFailureKind::TooLarge);
    EXPECT_EQ(over.error().text, "");

    const auto missing = json_read_file(dir_ / "gone.json", {.private_file = mapped});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, JsonFileFailureKind::Unreadable);
    EXPECT_EQ(missing.error().text, "No such file or directory");
    const auto folder = json_read_file(dir_, {.private_file = mapped});
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, JsonFileFailureKind::Unreadable);
    EXPECT_EQ(folder.error().text, "Is a directory");

    const auto empty = json_read_file(write(""), {.private_file = mapped});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, JsonFileFailureKind::NotJson);
    EXPECT_EQ(empty.error().text, json_parse("").error());
  }
  const auto repeated = json_read_file(write(R"({"apiKey":"a","apiKey":"b"})"), {.json = {.refuse_duplicate_keys = true}});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text, "duplicate field `apiKey`");
}

// A descriptor is read from the file's start wherever it stands; a pipe, whose size nobody knows, from
// where it stands, in as many pieces as it takes.
TEST_F(JsonLargeFiles, DescriptorsAndPipes) {
  const std::string doc = R"({"text":")" + std::string(300000, 'z') + R"(","n":-7})";
  const int fd = ::open(write(doc).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  for (const bool mapped : {false, true}) {
    const auto read = json_read_file(fd, {.private_file = mapped});
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(typed(*read), typed(json::parse(doc)));
  }
  ::close(fd);

  // Through a pipe, with the limit met exactly and then passed by one byte.
  for (const std::uint64_t limit : {std::uint64_t{doc.size()}, std::uint64_t{doc.size() - 1}}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      for (std::size_t at = 0; at < doc.size();) {
        const ssize_t n = ::write(ends[1], doc.data() + at, std::min<std::size_t>(doc.size() - at, 7000));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(ends[1]);
    });
    const auto piped = json_read_file(ends[0], {.max_bytes = limit, .private_file = true});
    ::close(ends[0]);
    writer.join();
    if (limit == doc.size()) {
      ASSERT_TRUE(piped.has_value()) << piped.error().text;
      EXPECT_EQ(typed(*piped), typed(json::parse(doc)));
    } else {
      ASSERT_FALSE(piped.has_value());
      EXPECT_EQ(piped.error().kind, JsonFileFailureKind::TooLarge);
    }
  }
}

// The long string of a gateway reply: many pieces, with the refusal of what follows it described from the
// bytes as they were, whether the file was read or mapped (and its pages handed back meanwhile).
TEST_F(JsonLargeFiles, LongStringsFromFiles) {
  // Escapes and three-byte characters around the 1 MiB piece boundaries.
  std::string body;
  for (const std::size_t run : {(1u << 20) - 1, (1u << 20) + 5, 3u, (1u << 20) - 2}) {
    body += std::string(run, 'Q') + "\xE4\xB8\xAD\\u4e2d\\/";
  }
  const std::string good = "{\"data\":[{\"b64_json\":\"" + body + "\"}],\"created\":1}";
  const std::string bad = "{\"data\":[{\"b64_json\":\"" + body + "\"}],\"created\":1} x";
  const std::string broken = "{\"data\":[{\"b64_json\":\"" + body + "\\q\"}]}";
  const fs::path good_path = write(good);
  const fs::path bad_path = write(bad);
  const fs::path broken_path = write(broken);
  const auto expected = json_parse(good);
  ASSERT_TRUE(expected.has_value());
  for (const bool mapped : {false, true}) {
    const auto read = json_read_file(good_path, {.private_file = mapped});
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_TRUE(*read == *expected) << mapped;
    EXPECT_EQ(outcome(json_read_file(bad_path, {.private_file = mapped})), outcome(json_parse(bad))) << mapped;
    EXPECT_EQ(outcome(json_read_file(broken_path, {.private_file = mapped})), outcome(json_parse(broken))) << mapped;
  }
}

}  // namespace
}  // namespace calvisk
