#pragma once
// Tables of request records that fail to decode: each row decodes its JSON text as one record type and
// expects the exact cause text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/record_decoding.hpp"

namespace calvisk::test {

// The cause text of decoding `text` as R, or "" when it decodes.
template <class R>
std::string error_of(const std::string& text) {
  auto decoded = decode_record<R>(nlohmann::json::parse(text));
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
