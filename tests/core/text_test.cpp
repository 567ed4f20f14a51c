/*
 * Table tests for the text helpers: MIME lookup by file extension, lowercase hex and SHA-256 hex,
 * sanitising of file names and task ids, truncation by character count, and replace_all. Each
 * table pairs an input with its expected output. A failure prints the input, so the failing row
 * can be seen. The local repeat helper builds long inputs such as runs of one CJK character.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace calvisk {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(MimeFromExtension, LooksUpTheLastExtensionOfTheFileName) {
  struct Case {
    std::string path;
    std::optional<std::string_view> mime;
  };
  // Only the part after the last slash counts, and only its last extension. A name that is just a
  // dot plus the extension gives no extension, while ..png does. Matching folds ASCII case only,
  // so full-width letters and a stray 0xFF byte never match.
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"photo.Jpeg", "image/jpeg"},
      {"scan.tar.PNG", "image/png"},
      {"/home/u/图片/a.webp", "image/webp"},
      {"a.gif", "image/gif"},
      {"a.BmP", "image/bmp"},
      {"dir.png/photo", std::nullopt},  // the extension of a folder does not count
      {"..png", "image/png"},
      {".png", std::nullopt},
      {"png", std::nullopt},
      {"photo.", std::nullopt},
      {"photo.tiff", std::nullopt},
      {"photo.jpe", std::nullopt},
      {"photo.jpgx", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"photo.\xFFpng", std::nullopt},
      {"photo.ＰＮＧ", std::nullopt},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mime_from_extension(c.path), c.mime) << c.path;
  }
}

TEST(Hex, AppendsTwoLowerCaseDigitsPerByte) {
  std::string out = "x";
  // The explicit length 5 keeps the leading NUL byte, which a C-string constructor would stop at.
  append_hex_lower(std::string("\x00\x0A\x7F\x80\xFF", 5), out);
  EXPECT_EQ(out, "x000a7f80ff");
  // Empty input appends nothing and leaves the earlier text in place.
  append_hex_lower(std::string(), out);
  EXPECT_EQ(out, "x000a7f80ff");
}

TEST(Hex, Sha256HexOfEmptyAndShortInput) {
  // Known digests of the empty string and of abc check the zero-length and short-input paths.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SanitizeFileName, EdgeCases) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // chinese100 is 300 bytes but 100 characters, so its expected cut at 80 shows that the limit
  // counts characters, not bytes.
  const std::string chinese100 = repeat("项", 100);
  // Here the 80th character is a space, and the cut keeps it as a trailing space, which shows the
  // trim happens before the cut.
  const std::string spaced = repeat("a", 79) + " bcd";
  // Forbidden and control characters become '-', white space and dots at the ends are trimmed, and
  // a name left empty becomes default_project_name. U+00A0 survives in the middle but is trimmed
  // at an end.
  const Case cases[] = {
      {"  ..My:Project?..  ", "My-Project-"},
      {". name .", " name "},
      {"project\n", "project-"},
      {"\t\r\nx", "---x"},
      {"a/b\\c", "a-b-c"},
      {"\"*/:<>?\\|", "---------"},
      {"", std::string(default_project_name)},
      {"   ", std::string(default_project_name)},
      {"...", std::string(default_project_name)},
      {"\xE3\x80\x80.\xC2\xA0", std::string(default_project_name)},
      {" . . ", " "},
      {chinese100, repeat("项", 80)},
      {spaced, repeat("a", 79) + " "},
      {"客厅 #1 & 50% 'draft'_v-2", "客厅 #1 & 50% 'draft'_v-2"},
      {"\xE3\x80\x80卧室\xE2\x80\x83", "卧室"},
      {"a\x7F" "b\xC2\x85" "c\xC2\x9F" "d\xC2\xA0" "e", "a-b-c-d\xC2\xA0" "e"},
      {"\xC2\x85x", "-x"},  // U+0085 is White_Space too, but it is replaced before trimming
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {" \xFF.bad\xC0 ", "\xFF.bad\xC0"},  // ill-formed bytes are kept as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.name), c.expected) << testing::PrintToString(c.name);
  }
}

TEST(SanitizeTaskId, KeepsIdCharactersUpToTheLimit) {
  struct Case {
    std::string id;
    std::size_t limit;
    std::string expected;
  };
  // Letters, digits, '-' and '_' are kept. '#', '/', spaces, non-ASCII characters and ill-formed
  // bytes are dropped without using up the limit, and a limit of 0 gives an empty id.
  const Case cases[] = {
      {"task #1/2", 80, "task12"},
      {"任务编号", 80, ""},
      {repeat("x", 200), 80, repeat("x", 80)},
      {"#a#b#c#", 2, "ab"},  // dropped characters do not use up the limit
      {"A-z_0-9", 96, "A-z_0-9"},
      {"abc", 0, ""},
      {"\xC3\xA9t\xFF\xE9", 80, "t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_task_id(c.id, c.limit), c.expected) << testing::PrintToString(c.id);
  }
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Each ill-formed byte counts as one character. The cut-off sequence in a\xE9\xA1 is therefore
  // two characters, and a limit of 2 keeps a and \xE9.
  const Case cases[] = {
      {repeat("项", 10), 3, repeat("项", 3)},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 300, "abc"},
      {"😀😀", 1, "😀"},
      {"\xFF\xFE" "ab", 2, "\xFF\xFE"},
      {"a\xE9\xA1", 2, "a\xE9"},  // a cut-off sequence is two characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.expected) << testing::PrintToString(c.text);
  }
  // Ten 项 at three bytes each, cut to three characters, leave 9 bytes.
  EXPECT_EQ(truncate_chars(repeat("项", 10), 3).size(), 9u);
}

// Found left to right, never overlapping and never inside a replacement, as a replace-and-search-on
// loop finds them.
TEST(ReplaceAll, EveryOccurrenceLeftToRight) {
  struct Case {
    std::string text;
    std::string what;
    std::string with;
    std::string expected;
  };
  // Each match is replaced, and the search goes on after the inserted text. So aaa with aa yields
  // Xa, and a.a with a→aa does not recurse. An empty pattern matches nothing.
  const Case cases[] = {
      {"a key b key", "key", "<redacted>", "a <redacted> b <redacted>"},
      {"keykey", "key", "[R]", "[R][R]"},
      {"aaa", "aa", "X", "Xa"},  // overlapping occurrences: the first one wins
      {"aaaa", "aa", "X", "XX"},
      {"ababa", "aba", "X", "Xba"},
      {"a.a", "a", "aa", "aa.aa"},  // a replacement holding the text is not searched again
      {"d", "d", "<redacted>", "<redacted>"},
      {"abc", "abcd", "X", "abc"},
      {"", "a", "X", ""},
      {"abc", "", "X", "abc"},  // nothing to find
      {"x密钥y密钥", "密钥", "*", "x*y*"},
      {"abc", "abc", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.what, c.with), c.expected) << c.what << " in " << c.text;
  }
  // Many occurrences, each one replaced once.
  const std::string many = repeat("tok;", 20'000);
  // Across 20,000 occurrences, each is replaced exactly once; the output is 20,000 copies of the
  // 11-byte [REDACTED];.
  EXPECT_EQ(replace_all(many, "tok", "[REDACTED]"), repeat("[REDACTED];", 20'000));
}

}  // namespace
}  // namespace calvisk
