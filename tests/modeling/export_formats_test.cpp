// The format checks of finished exports, on real files: each format's boundary sizes and the project
// container's tables.
#include "modeling/export_formats.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/file_reading.hpp"
#include "modeling/project_container.hpp"
#include "modeling_fixture.hpp"

namespace calvisk {
namespace {

using nlohmann::json;
using test::write_bytes;
namespace fs = std::filesystem;

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// Each check writes its bytes to a fresh file (the counter keeps names apart), opens it through
// open_for_reading, and passes the view together with the real length to check_export_file.
class FormatFiles : public ::testing::Test {
 protected:
  std::expected<void, std::string> check(std::string_view key, const std::string& bytes) {
    const fs::path path = home_.root() / ("file" + std::to_string(n_++));
    write_bytes(path, bytes);
    auto file = open_for_reading(path);
    EXPECT_TRUE(file.has_value());
    return check_export_file(key, file->view(), bytes.size());
  }

  TempHome home_;
  int n_ = 0;
};

// Header fields followed by spaces up to `size`. `declared` may differ from `size`, so the length
// check can be tested.
std::string glb_bytes(std::size_t size, std::uint32_t version, std::uint32_t declared) {
  std::string bytes = "glTF" + le32(version) + le32(declared);
  bytes.resize(size, ' ');
  return bytes;
}

// An 80-byte header, the triangle count, then zeros up to `size`, whatever the count claims.
std::string stl_bytes(std::uint32_t triangles, std::size_t size) {
  std::string bytes(80, 'h');
  bytes += le32(triangles);
  bytes.resize(size, '\0');
  return bytes;
}

// For GLB, the declared length must equal the file's length exactly, the version must be 2 and the
// magic is case-sensitive. Twelve bytes, the header alone, pass; eleven bytes are an incomplete
// header. For STL, the length must be 84 + 50n: n = 3 needs 234, so 233 and 235 fail.
TEST_F(FormatFiles, ModelFormats) {
  const std::string ok;
  struct Case {
    std::string key;
    std::string bytes;
    std::string answer;  // empty: passes
  };
  // With n = 2^31 + 2, the product 50n taken modulo 2^32 is 100, which equals the data behind the
  // header. Arithmetic that wrapped would accept this file.
  const Case cases[] = {
      {"glb", glb_bytes(12, 2, 12), ok},
      {"glb", glb_bytes(100, 2, 100), ok},
      {"glb", "glTF" + le32(2) + "abc", "GLB文件头不完整"},
      {"glb", glb_bytes(100, 2, 99), "生成的GLB文件头、版本或长度无效"},
      {"glb", glb_bytes(100, 2, 101), "生成的GLB文件头、版本或长度无效"},
      {"glb", glb_bytes(100, 1, 100), "生成的GLB文件头、版本或长度无效"},
      {"glb", "GLTF" + glb_bytes(100, 2, 100).substr(4), "生成的GLB文件头、版本或长度无效"},
      {"stl", stl_bytes(0, 84), ok},
      {"stl", stl_bytes(3, 84 + 150), ok},
      {"stl", stl_bytes(3, 84 + 151), "生成的STL三角形数量与文件长度不一致"},
      {"stl", stl_bytes(3, 84 + 149), "生成的STL三角形数量与文件长度不一致"},
      // A count so large that 50n overflows 32 bits must not wrap around to the file's length.
      {"stl", stl_bytes(0xFFFFFFFF, 84), "生成的STL三角形数量与文件长度不一致"},
      {"stl", stl_bytes(2 + 0x80000000u, 84 + 100), "生成的STL三角形数量与文件长度不一致"},
      {"stl", std::string(83, 's'), "生成的STL文件头不完整"},
      {"stl", "solid text\nfacet normal 0 0 0\nendsolid\n", "生成的STL文件头不完整"},
  };
  // An empty expected answer means the check must succeed.
  for (const auto& c : cases) {
    auto result = check(c.key, c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(result.has_value()) << c.key << " " << c.bytes.size() << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.answer)) << c.key << " " << c.bytes.size();
    }
  }
}

// Only a line starting "v " or "f " counts; a tab after the letter, a bare letter or an indented
// line does not. Either line may come first, CRLF and a missing final newline are fine, and
// invalid UTF-8 before both were seen is refused.
TEST_F(FormatFiles, ObjTextIsReadOnlyUntilAVertexAndAFaceWereSeen) {
  const std::string ok;
  const std::string long_comment = "# " + std::string(20'000, 'c') + "\n";
  struct Case {
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"v 0 0 0\nf 1 1 1\n", ok},
      {"f 1 2 3\r\nv 1 2 3\r\n", ok},
      {"v 0 0 0\nf 1 1 1", ok},
      {long_comment + "v 1 1 1\n" + long_comment + "f 1 2 3\n", ok},
      // Once both were seen, what follows is never read.
      {"v 1 1 1\nf 1 2 3\n\xFF\xFE garbage", ok},
      {"vt 0 0\nvn 0 0 1\nv 1 1 1\n", "生成的OBJ缺少顶点或面数据"},
      {"v\tx\nf\t1\n\tv 1\n v 1\n", "生成的OBJ缺少顶点或面数据"},
      {"v\nf\n", "生成的OBJ缺少顶点或面数据"},
      {"", "生成的OBJ缺少顶点或面数据"},
      {"v 1 1 1\n# caf\xC3\n", "生成的OBJ不是有效文本模型"},
      {"v 1 1 1\nf 1 2 \xFF\n", "生成的OBJ不是有效文本模型"},
      {"v 1 1 1\n\xED\xA0\x80\n", "生成的OBJ不是有效文本模型"},
      {"v 1\n# \xE4\xB8", "生成的OBJ不是有效文本模型"},
  };
  for (const auto& c : cases) {
    auto result = check("obj", c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(result.has_value()) << c.bytes.substr(0, 40) << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.answer)) << c.bytes.substr(0, 40);
    }
  }
  // A multi-byte character split across the reader's 8 KiB buffers is still one character.
  std::string split = std::string(8191, 'a') + "\xE5\x9B\xBE" + "\nv 1 1 1\nf 1 2 3\n";
  split.insert(0, "# ");
  EXPECT_TRUE(check("obj", split).has_value());
}

// The end record is 22 bytes, and its comment can hold up to 65535 more, so the record must start
// within the last 22 + 65535 = 65557 bytes. With 65536 bytes behind it, it starts one byte too
// early.
TEST_F(FormatFiles, XlsxNeedsAZipHeaderAndAnEndRecordInItsLast65557Bytes) {
  const std::string ok;
  const std::string head = "PK\x03\x04";
  const std::string end = std::string("PK\x05\x06") + std::string(18, '\0');
  struct Case {
    std::string bytes;
    std::string answer;
  };
  // Three bytes are too few for a header. A file that starts with the end record's signature
  // instead of the header is not a workbook.
  const Case cases[] = {
      {head + std::string(100, 'z') + end, ok},
      {head + end, ok},
      // The record with the longest comment still ends inside the searched tail.
      {head + std::string(100'000, 'z') + end + std::string(65'535, 'c'), ok},
      // One byte more behind it and the record lies outside.
      {head + std::string(100'000, 'z') + end + std::string(65'536, 'c'), "生成的 Excel 文件缺少 ZIP 结束记录"},
      {head + std::string(50, 'z'), "生成的 Excel 文件缺少 ZIP 结束记录"},
      {"PK\x03", "生成的 Excel 文件头不完整"},
      {"PK\x05\x06" + std::string(30, 'z'), "生成的 Excel 文件不是有效的 XLSX 工作簿"},
  };
  for (const auto& c : cases) {
    auto result = check("xlsx", c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(result.has_value()) << c.bytes.size() << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.answer)) << c.bytes.size();
    }
  }
}

// Lookup trims and lower-cases the key: " GLB " finds "glb" and "Orvane" finds the container.
// "gltf", "fbx" and an empty key are not formats.
TEST(ExportFormats, KeysAreTrimmedAndLowerCased) {
  EXPECT_EQ(find_export_format(" GLB ")->key, "glb");
  EXPECT_EQ(find_export_format("Orvane")->filter_label, "Orvane工程文件");
  EXPECT_EQ(find_export_format("xlsx")->filter_label, "Excel 工作簿");
  EXPECT_FALSE(find_export_format("gltf").has_value());
  EXPECT_FALSE(find_export_format("fbx").has_value());
  EXPECT_FALSE(find_export_format("").has_value());
}

// A container as the page writes it: header, metadata with "assets", asset bytes.
struct Asset {
  std::string url;
  std::string bytes;
};

// Eight magic bytes, the metadata's length, the compact metadata, then the asset bytes. Offsets
// count from the start of the data: the assets "pixels" and "" get offsets 0 and 6 with sizes 6
// and 0.
std::string container(json metadata, const std::vector<Asset>& assets, bool digests = true) {
  json index = json::array();
  std::string data;
  for (const auto& a : assets) {
    json entry{{"url", a.url}, {"offset", data.size()}, {"size", a.bytes.size()}, {"mime", "image/png"}};
    if (digests) entry["sha256"] = sha256_hex(a.bytes);
    index.push_back(entry);
    data += a.bytes;
  }
  metadata["assets"] = index;
  const std::string text = json_compact(metadata);
  return "ORVANE01" + le32(static_cast<std::uint32_t>(text.size())) + text + data;
}

// Writes any metadata text unchecked, for the cases that malformed JSON or a wrong shape needs.
std::string raw_container(const std::string& metadata_text, const std::string& data = {}) {
  return "ORVANE01" + le32(static_cast<std::uint32_t>(metadata_text.size())) + metadata_text + data;
}

json meta(json version = 2) {
  return json{{"format", "orvane-project"}, {"version", std::move(version)}, {"scene", json::object()}};
}

// A declared length longer than the file, a zero length, or eleven bytes (one short of the
// twelve-byte header) each fail on structure. Without an `assets` array, the missing index is
// reported even when `format` is wrong. Only the integer versions 1 and 2 pass, `scene` must be an
// object and `format` is case-sensitive.
TEST_F(FormatFiles, ProjectContainerStructureAndMetadata) {
  const std::string ok;
  const std::string good = container(meta(), {{"asset://tex_1", "pixels"}, {"asset://m-2", ""}});
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {good, ok},
      {container(meta(1), {}), ok},
      {container(meta(), {}), ok},
      {"ORVANE01" + le32(5) + "{}", "生成的 .orvane 工程文件结构无效"},
      {"ORVANE01\x01\x00\x00", "生成的工程文件头不完整"},
      {"ORVANE01" + le32(0) + "{}", "生成的 .orvane 工程文件结构无效"},
      {bad_magic, "生成的 .orvane 工程文件结构无效"},
      // A length above what the page ever writes is refused before the metadata is read.
      {"ORVANE01" + le32(static_cast<std::uint32_t>(kContainerMetadataLimit + 1)), "生成的 .orvane 工程文件结构无效"},
      {raw_container("{\"a\":"), "生成的工程文件元数据无法解析"},
      {raw_container("[1,2]"), "生成的工程文件缺少资源索引"},
      {raw_container(R"({"format":"wrong","version":2,"scene":{}})"), "生成的工程文件缺少资源索引"},
      {raw_container(R"({"format":"orvane-project","version":2,"scene":{},"assets":{}})"), "生成的工程文件缺少资源索引"},
      {container(meta(3), {}), "生成的 .orvane 工程文件元数据无效"},
      {container(meta(2.0), {}), "生成的 .orvane 工程文件元数据无效"},
      {container(meta("2"), {}), "生成的 .orvane 工程文件元数据无效"},
      {container(json{{"format", "orvane-project"}, {"version", 2}, {"scene", json::array()}}, {}),
       "生成的 .orvane 工程文件元数据无效"},
      {container(json{{"format", "Orvane-project"}, {"version", 2}, {"scene", json::object()}}, {}),
       "生成的 .orvane 工程文件元数据无效"},
  };
  for (const auto& c : cases) {
    auto result = check("orvane", c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(result.has_value()) << c.bytes.substr(0, 60) << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.answer)) << c.bytes.substr(0, 60);
    }
  }
}

TEST_F(FormatFiles, ProjectContainerAssetIndex) {
  const std::string ok;
  // One asset entry followed by the given data; the nine png bytes give offset 9 as the end of the
  // data.
  auto with_entry = [](json entry, const std::string& data, json version = 2) {
    json m = meta(std::move(version));
    m["assets"] = json::array({std::move(entry)});
    return raw_container(json_compact(m), data);
  };
  const std::string png = "png-bytes";
  const std::string digest = sha256_hex(png);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}, {"sha256", digest}}, png), ok},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}, {"sha256", upper}}, png), ok},
      // An empty asset at the very end of the data; its digest is that of empty input.
      {with_entry({{"url", "asset://e"}, {"offset", 9}, {"size", 0}, {"sha256", sha256_hex(std::string())}}, png), ok},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 10}, {"sha256", digest}}, png),
       "生成的工程文件资源索引无效"},
      {with_entry({{"offset", -1}, {"size", 9}}, png), "生成的工程文件资源偏移无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 1.0}, {"size", 9}}, png), "生成的工程文件资源偏移无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", "9"}}, png), "生成的工程文件资源长度无效"},
      {with_entry({{"url", "asset:/a"}, {"offset", 0}, {"size", 9}, {"sha256", digest}}, png), "生成的工程文件资源索引无效"},
      {with_entry({{"url", "asset://"}, {"offset", 0}, {"size", 0}, {"sha256", sha256_hex(std::string())}}, png), ok},
      {with_entry({{"url", "assets://"}, {"offset", 0}, {"size", 9}, {"sha256", digest}}, png), "生成的工程文件资源索引无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", kContainerAssetLimit + 1}, {"sha256", digest}}, png),
       "生成的工程文件资源索引无效"},
      // An offset near the top of the range saturates instead of wrapping into the file.
      {with_entry({{"url", "asset://a"}, {"offset", std::numeric_limits<std::uint64_t>::max()}, {"size", 9}}, png),
       "生成的工程文件资源索引无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}}, png), "生成的工程文件资源校验值无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}, {"sha256", digest.substr(1)}}, png),
       "生成的工程文件资源校验值无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}, {"sha256", "g" + digest.substr(1)}}, png),
       "生成的工程文件资源校验值无效"},
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}, {"sha256", sha256_hex(std::string("other"))}}, png),
       "生成的工程文件资源校验失败"},
      // Version 1 digests are never checked, whatever they hold.
      {with_entry({{"url", "asset://a"}, {"offset", 0}, {"size", 9}, {"sha256", "nonsense"}}, png, 1), ok},
  };
  for (const auto& c : cases) {
    auto result = check("orvane", c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(result.has_value()) << c.bytes.substr(12) << ": " << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.answer)) << c.bytes.substr(12);
    }
  }
  // Two entries with the same url are refused, even though both are valid on their own.
  EXPECT_EQ(check("orvane", container(meta(), {{"asset://a", "x"}, {"asset://a", "y"}})),
            std::unexpected(std::string("生成的工程文件资源索引无效")));
}

// At the limit, the metadata is read and fails to parse as zeros. One byte above the limit, the
// refusal comes on structure, which shows that nothing was read.
TEST_F(FormatFiles, ProjectContainerMetadataAboveItsLimitIsNeverRead) {
  // A file long enough to hold the metadata it announces, its rest sparse: a reader that went ahead
  // would find zeros and answer that the metadata does not parse.
  for (const std::uint64_t length : {kContainerMetadataLimit + 1, kContainerMetadataLimit}) {
    const fs::path path = home_.root() / ("sparse" + std::to_string(length));
    write_bytes(path, "ORVANE01" + le32(static_cast<std::uint32_t>(length)));
    // Extending the file with zeros makes it exactly 12 + length bytes long, so the announced
    // metadata fits.
    fs::resize_file(path, 12 + length);
    auto file = open_for_reading(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(validate_project_container(file->view(), 12 + length),
              std::unexpected(std::string(length > kContainerMetadataLimit ? "生成的 .orvane 工程文件结构无效"
                                                                           : "生成的工程文件元数据无法解析")));
  }
}

TEST_F(FormatFiles, ProjectContainerAssetsAreHashedAcrossBlocks) {
  // Byte i holds i * 31 truncated to a char, so blocks of the asset differ from each other.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const std::string good = container(meta(), {{"asset://small", "s"}, {"asset://big", big}});
  EXPECT_TRUE(check("orvane", good).has_value());
  std::string flipped = good;
  // The flipped byte lies 130000 bytes into the big asset, so only a hash over the whole asset
  // notices it.
  flipped[flipped.size() - 70'000] ^= 1;
  EXPECT_EQ(check("orvane", flipped), std::unexpected(std::string("生成的工程文件资源校验失败")));
}

}  // namespace
}  // namespace calvisk
