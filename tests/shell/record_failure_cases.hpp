#pragma once
// Tables of request records that fail to decode: each row decodes its JSON text as one record type and
// expects the exact cause text, from the parsed value and from the checked text alike.
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/invoke_payload.hpp"
#include "shell/record_decoding.hpp"

namespace calvisk::test {

// Decodes `text` as R from its parsed value and from its checked text (as a large invocation carries
// it), expecting the same record or the same failure from both.
template <class R>
std::expected<R, std::string> decode_both_ways(const std::string& text) {
  auto decoded = decode_record<R>(nlohmann::json::parse(text));
  auto args = JsonArgsText::from_text(text);
  EXPECT_TRUE(args.has_value()) << text;
  if (args) {
    auto from_text = decode_record<R>(args->value());
    EXPECT_EQ(from_text.has_value(), decoded.has_value()) << "from text: " << text;
    if (decoded && from_text) {
      EXPECT_TRUE(*from_text == *decoded) << "from text: " << text;
    } else if (!decoded && !from_text) {
      EXPECT_EQ(from_text.error(), decoded.error()) << "from text: " << text;
    }
  }
  return decoded;
}

// The cause text of decoding `text` as R, or "" when it decodes.
template <class R>
std::string error_of(const std::string& text) {
  auto decoded = decode_both_ways<R>(text);
  return decoded ? std::string() : decoded.error();
}

struct FailureCase {
  std::function<std::string(const std::string&)> decode;
  std::string request;
  const char* message;
};

inline void expect_failures(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(c.decode(c.request), c.message);
  }
}

}  // namespace calvisk::test
