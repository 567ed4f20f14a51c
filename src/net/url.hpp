#pragma once
// An absolute URL parsed and serialised the way browsers do (the WHATWG URL Standard), so that addresses
// typed by users and joined by the gateway code resolve exactly as a web page would resolve them.
//
// A Url always holds a valid, normalised URL; href() is kept serialised and is free to read. Failures
// are values whose text is one of the fixed reasons below, quoted to users after a colon.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvisk {

// Parser failure reasons.
inline constexpr std::string_view kUrlEmptyHost = "empty host";
inline constexpr std::string_view kUrlInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kUrlInvalidPort = "invalid port number";
inline constexpr std::string_view kUrlInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kUrlInvalidDomainChar = "invalid domain character";
inline constexpr std::string_view kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kUrlRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kUrlNoHostToSet = "a cannot-be-a-base URL doesn\u2019t have a host to set";
inline constexpr std::string_view kUrlTooLong = "URL is too long";

// Inputs longer than this are refused before any work is done.
inline constexpr std::size_t kUrlMaxInputBytes = 64u * 1024 * 1024;

// The percent-encode sets, each a superset of the one before it (special-query aside).
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// Appends `in` to `out`, writing every byte of the set as "%XX" (upper-case hex). With space_as_plus a
// space becomes "+" instead (the form serializer's rule).
void percent_encode(std::string_view in, std::string& out, EncodeSet set, bool space_as_plus = false);

// "%XX" sequences decoded to bytes; a "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view in);

// application/x-www-form-urlencoded byte serializer: space -> "+", ASCII alphanumerics and * - . _ kept,
// every other byte "%XX".
std::string form_urlencode(std::string_view in);

// "name=value&name=value" with both sides form-urlencoded.
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

namespace url_detail {
class UrlParser;
}

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences read as U+FFFD), resolving it against `base` when given.
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // parse(relative, this).
  std::expected<Url, std::string> join(std::string_view relative) const;

  // The serialised URL, fragment included.
  const std::string& href() const { return href_; }

  const std::string& scheme() const { return scheme_; }  // lower-case, without ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (IPv6 between brackets); empty when the host is null or empty.
  const std::string& host() const { return host_ ? *host_ : empty_; }
  const std::string& hostname() const { return host(); }
  bool host_is_null() const { return !host_.has_value(); }
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the scheme's default port (none for file: and non-special schemes).
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path ("pathname").
  std::string_view path() const { return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_); }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  // ASCII serialisation of the origin: "scheme://host[:port]", or "null" for an opaque origin.
  std::string origin() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const { return special_; }

  // The accessors a web page sees.
  std::string protocol() const { return scheme_ + ":"; }
  std::string search() const;    // "" or "?query"
  std::string hash() const;      // "" or "#fragment"
  std::string host_port() const;  // host, with ":port" when there is one

  // Updates. Each keeps the URL valid and re-serialises it.
  // Replaces the path, encoding it as the parser would (dot segments resolved); no effect on an opaque path.
  void set_path(std::string_view path);
  // nullopt removes the query; otherwise `query` (without "?") is encoded and stored.
  void set_query(std::optional<std::string_view> query);
  // nullopt removes the fragment; otherwise `fragment` (without "#") is encoded and stored.
  void set_fragment(std::optional<std::string_view> fragment);
  // Appends "name=value" form-urlencoded to the query, with "&" when a non-empty query exists.
  void append_query_pair(std::string_view name, std::string_view value);
  // Host ("host[:port]") and hostname setters; a URL with an opaque path has no host to set. A good
  // host followed by a bad port sets the host, keeps the port and gives the port's error.
  std::expected<void, std::string> set_host(std::string_view host_and_port);
  std::expected<void, std::string> set_hostname(std::string_view hostname);
  // An empty text removes the port; one of only tabs and newlines is refused. Ignored when the URL
  // cannot carry a port (no host, or file:).
  std::expected<void, std::string> set_port(std::string_view port);
  // Ignored when the URL cannot carry credentials (no host, an empty host, or file:).
  void set_username(std::string_view username);
  void set_password(std::string_view password);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class url_detail::UrlParser;

  Url() = default;
  void reserialize();
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  bool cannot_have_credentials_or_port() const { return !host_ || host_->empty() || scheme_ == "file"; }
  void strip_trailing_spaces_from_opaque_path();

  static inline const std::string empty_{};

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // segments; one entry holding the whole text for an opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool opaque_path_ = false;
  bool special_ = false;

  std::string href_;
  std::size_t path_begin_ = 0;
  std::size_t path_end_ = 0;
};

namespace url_detail {

// The host parser: a serialised host (domain, "a.b.c.d", "[v6]" or an opaque host), or a failure reason.
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with UTS #46 (non-transitional, no STD3 rules, no DNS length checks).
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain_utf8);

// Replaces every ill-formed UTF-8 sequence with U+FFFD, as a UTF-8 decoder would.
std::string utf8_sanitize(std::string_view in);
bool is_valid_utf8(std::string_view in);

}  // namespace url_detail

}  // namespace calvisk
