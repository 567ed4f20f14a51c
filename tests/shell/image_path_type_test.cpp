// The image type of a path as the shell's commands see it: the extension of the final component, where
// trailing separators and "." components are not components of their own.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace calvisk {
namespace {

TEST(ImagePathType, FinalComponentIgnoresTrailingSeparatorsAndDots) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/home/u/photo.png/", "image/png"},
      {"photo.JPG//", "image/jpeg"},
      {"dir/photo.webp/.", "image/webp"},
      {"dir/photo.gif/./", "image/gif"},
      {"dir/photo.png/..", std::nullopt},
      {"dir.png/photo/", std::nullopt},
      {"dir/.png/", std::nullopt},
      {"/.", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_from_extension(path), mime) << path;
}

}  // namespace
}  // namespace calvisk
