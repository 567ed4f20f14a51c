// The large-document JSON reader against the ordinary one: for any text both accept or both refuse, with
// the same failure text, and build the same value down to the number kinds (integer, unsigned, float),
// the sign of a zero, the order of keys and the repeated keys refused where asked. The reader of a file
// (mapped, as a reply body is) says the same as the reader of the text.
//
// Input: one byte of options (bit 0: refuse repeated keys; bit 1: insertion-ordered values; bit 2: read
// through a file), then the text.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/json_large.hpp"
#include "fuzz_check.hpp"

using namespace calvisk;

namespace {

template <class Json>
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same(x.value(), y.value())) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      const double x = a.template get<double>(), y = b.template get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;  // the same bits: -0.0 is not 0.0
    }
    default:
      return a == b;
  }
}

template <class Json, class Result>
void compare(const std::expected<Json, std::string>& small, const Result& large, const char* what) {
  FUZZ_CHECK(small.has_value() == large.has_value(), what);
  if (small) {
    FUZZ_CHECK(same(*small, *large), what);
  } else {
    if (small.error() != large.error()) std::fprintf(stderr, "small: %s\nlarge: %s\n", small.error().c_str(), large.error().c_str());
    FUZZ_CHECK(small.error() == large.error(), "the readers refuse with different texts");
  }
}

void compare_file(std::string_view text, JsonReadOptions options, const std::expected<nlohmann::json, std::string>& small) {
  const int fd = ::memfd_create("fuzz-json", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == text.size()) {
    JsonFileOptions file_options;
    file_options.json = options;
    file_options.private_file = (text.size() & 1) != 0;
    auto read = json_read_file(fd, file_options);
    FUZZ_CHECK(small.has_value() == read.has_value(), "the file reader accepts what the text reader refuses");
    if (small) {
      FUZZ_CHECK(same(*small, *read), "the file reader builds another value");
    } else {
      FUZZ_CHECK(read.error().kind == JsonFileFailureKind::NotJson && read.error().text == small.error(),
                 "the file reader refuses with another text");
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  JsonReadOptions options;
  options.refuse_duplicate_keys = (data[0] & 1) != 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 2) {
    compare(json_parse_ordered(text, options), json_parse_large_ordered(text, options), "ordered values differ");
  } else {
    const auto small = json_parse(text, options);
    compare(small, json_parse_large(text, options), "values differ");
    if (data[0] & 4) compare_file(text, options, small);
  }
  return 0;
}
