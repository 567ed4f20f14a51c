#pragma once
// Comparing long byte strings in tests. A failing EXPECT_EQ prints both strings whole and works out a
// difference between them, which for a few MiB takes minutes; this says where they part, briefly.
#include <string_view>

#include <gtest/gtest.h>

namespace calvisk::test {

// Success when the bytes are equal; else both sizes, the first offset where they differ and a few
// escaped bytes of each from there.
::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected);

}  // namespace calvisk::test
