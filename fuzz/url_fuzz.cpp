// Addresses come from servers (redirects, replies) and from pages. A parsed address must serialise to
// a text that parses back to itself, with the same parts, with or without a base.
#include "fuzz_check.hpp"
#include "net/url.hpp"

using namespace calvisk;

namespace {

void check_stable(const Url& url) {
  auto again = Url::parse(url.href());
  FUZZ_CHECK(again.has_value(), "a serialised address does not parse again");
  FUZZ_CHECK(again->href() == url.href(), "parsing a serialised address changes it");
  FUZZ_CHECK(again->scheme() == url.scheme() && again->host() == url.host() && again->port() == url.port() &&
                 again->path() == url.path() && again->query() == url.query() &&
                 again->fragment() == url.fragment() && again->username() == url.username() &&
                 again->password() == url.password(),
             "parts differ after parsing the serialised address");
  FUZZ_CHECK(url.href().starts_with(url.protocol()), "the address does not start with its scheme");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input and an optional base, apart at the first NUL.
  const auto [input, base_text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  auto alone = Url::parse(input);
  if (alone) check_stable(*alone);
  if (!base_text.empty()) {
    if (auto base = Url::parse(base_text)) {
      check_stable(*base);
      auto joined = Url::parse(input, &*base);
      if (joined) {
        check_stable(*joined);
        auto via_join = base->join(input);
        FUZZ_CHECK(via_join && via_join->href() == joined->href(), "join and parse with a base differ");
      }
    }
  }
  return 0;
}
