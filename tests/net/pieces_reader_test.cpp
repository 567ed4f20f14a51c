// A pieces body read the way curl pulls it: whatever room curl offers, a byte or two included, and after
// a rewind to any offset, the bytes joined are the body written as one string.
#include "net/pieces_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace calvisk {
namespace {

// "image=" and a data URL to be form-encoded, between owned texts: most of its bytes need an escape.
struct Upload {
  std::string data_url;
  PiecesBody body;

  Upload() {
    data_url = "data:image/png;base64,iVBORw0K+/=";
    for (int i = 0; i < 300; ++i) data_url += static_cast<char>(i % 256);
    data_url += "中文 +%&=";
    body.add("prompt=a+room&image=");
    body.add_form_encoded(data_url);
    body.add_view("&n=1");
    body.add_form_encoded("+");  // a piece that is one escape alone
  }
};

// Reads to the end, `rooms` taken in turn for each read.
std::string read_all(PiecesReader& reader, const std::vector<std::size_t>& rooms) {
  std::string joined;
  std::vector<char> buffer(*std::max_element(rooms.begin(), rooms.end()));
  for (std::size_t n = 0;; ++n) {
    const std::size_t room = rooms[n % rooms.size()];
    const std::size_t got = reader.read(std::span<char>(buffer.data(), room));
    if (got == 0) break;
    EXPECT_LE(got, room);
    joined.append(buffer.data(), got);
    if (joined.size() > 1'000'000) break;  // a reader that never ends
  }
  return joined;
}

TEST(PiecesReader, EveryRoomJoinsToTheBodyWrittenAsOneString) {
  const Upload upload;
  const std::string whole = upload.body.joined();
  ASSERT_EQ(whole.substr(0, 20), "prompt=a+room&image=");
  ASSERT_NE(whole.find("data%3Aimage%2Fpng%3Bbase64%2CiVBORw0K%2B%2F%3D"), std::string::npos);
  const std::vector<std::vector<std::size_t>> rooms_table = {{1}, {2}, {1, 2}, {2, 1, 1}, {3}, {2, 5}, {7}, {4096}};
  for (const auto& rooms : rooms_table) {
    SCOPED_TRACE(::testing::PrintToString(rooms));
    PiecesReader reader(upload.body);
    EXPECT_EQ(reader.size(), whole.size());
    EXPECT_EQ(read_all(reader, rooms), whole);
  }
}

TEST(PiecesReader, ARewindToAnyOffsetSendsTheRestAgain) {
  const Upload upload;
  const std::string whole = upload.body.joined();
  PiecesReader reader(upload.body);
  for (std::size_t offset = 0; offset <= whole.size(); ++offset) {
    for (const std::size_t room : {1u, 2u, 64u}) {
      ASSERT_TRUE(reader.seek(offset)) << offset;
      ASSERT_EQ(read_all(reader, {room}), whole.substr(offset)) << "from " << offset << " in rooms of " << room;
    }
  }
  EXPECT_FALSE(reader.seek(whole.size() + 1));
}

}  // namespace
}  // namespace calvisk
