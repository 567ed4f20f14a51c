/*
 * Finds the normalizer executable and words its end for the page. locate_cad_sidecar builds an
 * ordered candidate list from the search and returns the first regular file, made absolute.
 * cad_exit_code and cad_error_detail read the ProcessExit of a finished run.
 */
#include "modeling/cad_sidecar.hpp"

#include <vector>

#include "core/unicode.hpp"
#include "platform/process.hpp"

namespace calvisk {

namespace {

constexpr std::string_view kProgramName = "zendur-cad-normalizer";

#if defined(__aarch64__)
// Chosen at compile time from the build's architecture.
constexpr std::string_view kTargetSuffixedName = "zendur-cad-normalizer-aarch64-unknown-linux-gnu";
#else
constexpr std::string_view kTargetSuffixedName = "zendur-cad-normalizer-x86_64-unknown-linux-gnu";
#endif

bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable or missing path count as absent instead of
  // throwing.
  return std::filesystem::is_regular_file(path, ec);
}

// Drops an incomplete UTF-8 sequence at the end (at most three bytes).
std::string_view without_cut_character(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      // Example: text ending in the first two bytes of a three-byte character. At back 1 the byte
      // is a continuation; at back 2 the lead needs 3 > 2, so both bytes are dropped. A complete
      // character keeps the text.
      return need > back ? text.substr(0, text.size() - back) : text;
    }
  }
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> locate_cad_sidecar(const CadSidecarSearch& search) {
  std::vector<std::filesystem::path> candidates;
  // An empty value adds no candidate, rather than naming the current folder.
  if (search.env_value && !search.env_value->empty()) candidates.emplace_back(*search.env_value);
  if (search.resource_dir) {
    candidates.push_back(*search.resource_dir / kProgramName);
    candidates.push_back(*search.resource_dir / "binaries" / kProgramName);
    candidates.push_back(*search.resource_dir / "binaries" / kTargetSuffixedName);
  }
  if (search.executable_dir) {
    candidates.push_back(*search.executable_dir / kProgramName);
    candidates.push_back(*search.executable_dir / "binaries" / kTargetSuffixedName);
  }
  for (auto& candidate : candidates) {
    // Absolute, so that a bare name is never looked up on PATH when it is started.
    if (is_regular(candidate)) return std::filesystem::absolute(candidate);
  }
  return std::unexpected(std::string(kCadSidecarMissing));
}

// A child killed by signal 9 reports 137.
int cad_exit_code(const ProcessExit& exit) { return exit.signal != 0 ? 128 + exit.signal : exit.code; }

std::string cad_error_detail(const ProcessExit& exit) {
  std::string_view text = exit.err;
  if (exit.err_truncated) text = without_cut_character(text);
  // Invalid UTF-8 gives an empty detail rather than partial text.
  if (!is_valid_utf8(text)) return {};
  text = trim_unicode_white_space(text);
  // The mark is removed after trimming, so white space before it goes, but white space right after
  // it stays.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

}  // namespace calvisk
