// The URL parser state machine, serialisation and the updates on a parsed Url.
#include "net/url.hpp"

#include <charconv>

namespace calvisk {
namespace {

// Takes int so that kEof (-1) can be passed and is never a letter or digit.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
// Only 'A' to 'Z' change: 'Q' (0x51) plus 0x20 gives 'q' (0x71).
char ascii_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 0x20 : c); }

// ASCII-only case-insensitive match, used to spot percent-encoded dots such as "%2E".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Matches two bytes only: an ASCII letter then ':' or '|', as in "C:" or "c|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// "C:/x" and "C:" qualify, while "C:x" does not, because the third byte must end the segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A dot may be percent-encoded in any case, so "%2e" and "%2E" both count.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go; ill-formed UTF-8 is
// read as U+FFFD.
std::string preprocess(std::string_view input, bool trim) {
  // Only Url::parse trims; the setters pass false and keep edge spaces, which the state they start
  // in then encodes.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // The copy is rebuilt only when the text holds bad UTF-8.
  if (!url_detail::is_valid_utf8(out)) out = url_detail::utf8_sanitize(out);
  return out;
}

// The value at() gives past the input's end, so every state also sees the end as one character.
constexpr int kEof = -1;

}  // namespace

namespace url_detail {

// none is a full parse; any other value given to UrlParser is the state an update starts in, and
// several states stop early when an update is running.
enum class UrlState {
  none,
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// One run of the basic URL parser over `url`, either a full parse or an update from a given state.
class UrlParser {
 public:
  UrlParser(std::string input, Url& url, const Url* base, UrlState state_override)
      : input_(std::move(input)), url_(url), base_(base), override_(state_override) {
    state_ = override_ != UrlState::none ? override_ : UrlState::scheme_start;
  }

  // nullopt on success, or on an update that leaves the URL as it was; else the failure reason.
  std::optional<std::string> run();

 private:
  // Outside the input, including index -1, this gives kEof rather than a byte.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // The text after the current character; empty once the pointer is at or past the end.
  std::string_view remaining() const {
    const std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    return static_cast<std::size_t>(pointer_) <= input_.size() ? std::string_view(input_).substr(pointer_)
                                                                : std::string_view();
  }
  bool has_override() const { return override_ != UrlState::none; }
  bool special() const { return url_.special_; }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    url_.special_ = is_special_scheme(url_.scheme_);
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string input_;
  Url& url_;
  const Url* base_;
  UrlState override_;
  UrlState state_;
  // States step this back with --pointer_ so the loop's ++ makes the next state read the same
  // character again.
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::optional<std::string> UrlParser::run() {
  // A successful early end of an update; distinct from a failure only in that the caller keeps the change.
  const std::optional<std::string> done;
  const auto fail = [](std::string_view reason) { return std::optional<std::string>(std::string(reason)); };

  // The loop also runs once with pointer_ equal to the input size, so that states can see kEof,
  // and it ends after that pass unless a state stepped back.
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state_) {
      case UrlState::none:
        return done;

      case UrlState::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(c);
          state_ = UrlState::scheme;
        } else if (!has_override()) {
          state_ = UrlState::no_scheme;
          // Nothing is consumed, so the first character is read again as the start of a relative
          // reference.
          --pointer_;
        } else {
          return fail(kUrlRelativeWithoutBase);
        }
        break;

      case UrlState::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          if (has_override()) {
            const bool buffer_special = is_special_scheme(buffer_);
            // An update may not move between special and non-special schemes, may not become file
            // with credentials or a port, and may not leave file while the host is empty;
            // returning here leaves the URL unchanged.
            if (special() != buffer_special) return done;
            if ((url_.includes_credentials() || url_.port_) && buffer_ == "file") return done;
            if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty()) return done;
          }
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (has_override()) {
            // For example, port 443 kept while the scheme changes to https is dropped as that
            // scheme's default.
            if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
            return done;
          }
          if (url_.scheme_ == "file") {
            state_ = UrlState::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = UrlState::special_relative_or_authority;
          } else if (special()) {
            state_ = UrlState::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state_ = UrlState::path_or_authority;
            ++pointer_;
          } else {
            // A non-special scheme without "/" after the colon, such as "mailto:x", gets a single
            // opaque path segment.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state_ = UrlState::opaque_path;
          }
        } else if (!has_override()) {
          buffer_.clear();
          state_ = UrlState::no_scheme;
          // Not a scheme after all: the buffer is dropped and the loop's ++ restarts the whole
          // input at index 0 in no_scheme.
          pointer_ = -1;
        } else {
          return fail(kUrlRelativeWithoutBase);
        }
        break;

      case UrlState::no_scheme:
        if (base_ == nullptr) return fail(kUrlRelativeWithoutBase);
        // With an opaque base, only a fragment-only reference like "#x" resolves; it keeps the
        // base's path and query.
        if (base_->opaque_path_ && c != '#') return fail(kUrlRelativeWithOpaqueBase);
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = UrlState::fragment;
        } else if (base_->scheme_ != "file") {
          state_ = UrlState::relative;
          --pointer_;
        } else {
          state_ = UrlState::file;
          --pointer_;
        }
        break;

      case UrlState::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = UrlState::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = UrlState::relative;
          --pointer_;
        }
        break;

      case UrlState::path_or_authority:
        if (c == '/') {
          state_ = UrlState::authority;
        } else {
          state_ = UrlState::path;
          --pointer_;
        }
        break;

      case UrlState::relative:
        // The scheme always comes from the base; the authority is taken as well unless the
        // reference starts with a slash.
        set_scheme(base_->scheme_);
        if (c == '/' || (special() && c == '\\')) {
          state_ = UrlState::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = UrlState::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = UrlState::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = UrlState::path;
            --pointer_;
          }
        }
        break;

      case UrlState::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = UrlState::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = UrlState::authority;
        } else {
          // A single slash keeps the base's authority but starts a new path from the root.
          copy_authority_from_base();
          state_ = UrlState::path;
          --pointer_;
        }
        break;

      case UrlState::special_authority_slashes:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = UrlState::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          // Missing slashes are tolerated, and the current character is read again.
          state_ = UrlState::special_authority_ignore_slashes;
          --pointer_;
        }
        break;

      case UrlState::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = UrlState::authority;
          --pointer_;
        }
        break;

      case UrlState::authority:
        if (c == '@') {
          // A second '@' shows that the earlier one belonged to the userinfo, so it is put back as
          // "%40": "a:b@c@h" gives username "a", password "b%40c" and host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (std::size_t i = 0; i < buffer_.size(); ++i) {
            const char b = buffer_[i];
            // Only the first ':' separates username from password; later ones are encoded into the
            // password.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(std::string_view(&buffer_[i], 1), password_token_seen_ ? url_.password_ : url_.username_,
                           EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return fail(kUrlEmptyHost);
          // Rewinds to just before the host text, so "u@host/" has the host state start at 'h'
          // after the loop's ++.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = UrlState::host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case UrlState::host:
      case UrlState::hostname:
        // A host update on a file URL is handled by file_host, which knows about "localhost" and
        // empty hosts.
        if (has_override() && url_.scheme_ == "file") {
          --pointer_;
          state_ = UrlState::file_host;
        } else if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail(kUrlEmptyHost);
          // The hostname setter takes no port, so a colon fails instead of moving on to the port.
          if (override_ == UrlState::hostname) return fail(kUrlInvalidDomainChar);
          auto host = url_detail::parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = UrlState::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer_.empty()) return fail(kUrlEmptyHost);
          // An update may not empty the host while credentials or a port still depend on it.
          if (has_override() && buffer_.empty() && (url_.includes_credentials() || url_.port_)) {
            return fail(kUrlEmptyHost);
          }
          auto host = url_detail::parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = UrlState::path_start;
          // A host update ends here, leaving the path and everything after it untouched.
          if (has_override()) return done;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case UrlState::port:
        if (is_ascii_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || has_override()) {
          if (!buffer_.empty()) {
            // Leading zeros are dropped and all zeros become "0", so "000080" reads as 80; more
            // than five digits or a value above 65535 fails.
            std::size_t start = buffer_.find_first_not_of('0');
            const std::string_view digits =
                start == std::string::npos ? std::string_view("0") : std::string_view(buffer_).substr(start);
            unsigned value = 0;
            if (digits.size() > 5 || std::from_chars(digits.data(), digits.data() + digits.size(), value).ec !=
                                         std::errc() ||
                value > 65535) {
              return fail(kUrlInvalidPort);
            }
            url_.port_ = static_cast<std::uint16_t>(value);
            if (url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
            buffer_.clear();
            if (has_override()) return done;
          }
          // An update that reaches this point found no digits, as with set_host("h:"): the host is
          // already stored and the port fails.
          if (has_override()) return fail(kUrlInvalidPort);
          state_ = UrlState::path_start;
          --pointer_;
        } else {
          return fail(kUrlInvalidPort);
        }
        break;

      case UrlState::file:
        set_scheme("file");
        // A file URL always has a host, empty unless one is found later or taken from a file base.
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state_ = UrlState::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = UrlState::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = UrlState::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = UrlState::path;
            --pointer_;
          }
        } else {
          state_ = UrlState::path;
          --pointer_;
        }
        break;

      case UrlState::file_slash:
        if (c == '/' || c == '\\') {
          state_ = UrlState::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            // A single-slash reference without its own drive letter keeps the base's drive letter
            // as its first segment.
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = UrlState::path;
          --pointer_;
        }
        break;

      case UrlState::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (!has_override() && is_windows_drive_letter(buffer_)) {
            // Kept in the buffer: it becomes the first path segment.
            state_ = UrlState::path;
          } else if (buffer_.empty()) {
            url_.host_ = std::string();
            if (has_override()) return done;
            state_ = UrlState::path_start;
          } else {
            auto host = url_detail::parse_host(buffer_, !special());
            if (!host) return host.error();
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            if (has_override()) return done;
            buffer_.clear();
            state_ = UrlState::path_start;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case UrlState::path_start:
        if (special()) {
          state_ = UrlState::path;
          // A leading slash or backslash is consumed here; any other character is read again as
          // the first path character.
          if (c != '/' && c != '\\') --pointer_;
        } else if (!has_override() && c == '?') {
          url_.query_ = std::string();
          state_ = UrlState::query;
        } else if (!has_override() && c == '#') {
          url_.fragment_ = std::string();
          state_ = UrlState::fragment;
        } else if (c != kEof) {
          state_ = UrlState::path;
          if (c != '/') --pointer_;
        } else if (has_override() && !url_.host_) {
          url_.path_.emplace_back();
        }
        break;

      case UrlState::path:
        // A segment ends at a slash, at the end, or outside an update at '?' or '#'; in an update
        // those two are plain path characters and get encoded.
        if (c == kEof || c == '/' || (special() && c == '\\') || (!has_override() && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A ".." at the end leaves a trailing slash: "/a/b/.." becomes segments "a" and "" and
            // serialises as "/a/".
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // The first segment of a file path is normalised, so "C|" is stored as "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = UrlState::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = UrlState::fragment;
          }
        } else {
          const char b = static_cast<char>(c);
          // Each byte is escaped with the path set while it is appended to the segment under
          // construction.
          percent_encode(std::string_view(&b, 1), buffer_, EncodeSet::path);
        }
        break;

      case UrlState::opaque_path:
        if (c == '?') {
          url_.query_ = std::string();
          state_ = UrlState::query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = UrlState::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost on a re-parse, so it is escaped.
          const std::string_view rest = remaining();
          url_.path_[0] += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          const char b = static_cast<char>(c);
          // An opaque path escapes only the C0 control set, so most punctuation stays as written.
          percent_encode(std::string_view(&b, 1), url_.path_[0], EncodeSet::c0_control);
        }
        break;

      case UrlState::query:
        // In a query update, '#' is data and goes into the query, encoded.
        if ((!has_override() && c == '#') || c == kEof) {
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = UrlState::fragment;
          }
        } else {
          const char b = static_cast<char>(c);
          // Special schemes use their own query set, which also escapes the single quote.
          percent_encode(std::string_view(&b, 1), *url_.query_,
                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case UrlState::fragment:
        if (c != kEof) {
          const char b = static_cast<char>(c);
          percent_encode(std::string_view(&b, 1), *url_.fragment_, EncodeSet::fragment);
        }
        break;
    }
    // Ends after the pass for the end position; a state that stepped back there gets one more
    // pass.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return done;
}

}  // namespace url_detail

using url_detail::UrlParser;
using url_detail::UrlState;

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  // The length check comes before any copy or preprocessing of the input.
  if (input.size() > kUrlMaxInputBytes) return std::unexpected(std::string(kUrlTooLong));
  Url url;
  UrlParser parser(preprocess(input, true), url, base, UrlState::none);
  if (auto error = parser.run()) return std::unexpected(std::move(*error));
  // The parser fills only the fields, so href and the path bounds are built here once.
  url.reserialize();
  return url;
}

std::expected<Url, std::string> Url::join(std::string_view relative) const { return parse(relative, this); }

// Every update calls this after changing a field, which keeps href_ in step with the fields.
void Url::reserialize() {
  href_.clear();
  href_ += scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    if (includes_credentials()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without it, a path starting with an empty segment would read back as a host.
    href_ += "/.";
  }
  // path() returns the part of href_ between these two offsets, so they are recomputed on every
  // serialisation.
  path_begin_ = href_.size();
  if (opaque_path_) {
    href_ += path_.empty() ? std::string() : path_[0];
  } else {
    for (const std::string& segment : path_) {
      href_ += '/';
      href_ += segment;
    }
  }
  path_end_ = href_.size();
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || scheme_ == "file") return "null";
  std::string out = scheme_;
  out += "://";
  out += host_port();
  return out;
}

namespace {

// An empty value yields "" just as a missing one does, so a URL ending in "?" has an empty
// search().
std::string prefixed(char prefix, const std::optional<std::string>& value) {
  std::string out;
  if (value && !value->empty()) {
    out.reserve(value->size() + 1);
    out += prefix;
    out += *value;
  }
  return out;
}

}  // namespace

std::string Url::search() const { return prefixed('?', query_); }

std::string Url::hash() const { return prefixed('#', fragment_); }

// A port is written only when there is a host; a null host gives an empty string.
std::string Url::host_port() const {
  std::string out = host_.value_or(std::string());
  if (host_ && port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

void Url::strip_trailing_spaces_from_opaque_path() {
  // Spaces are trimmed only when neither a query nor a fragment follows the opaque path any
  // longer.
  if (!opaque_path_ || fragment_ || query_ || path_.empty()) return;
  std::string& p = path_[0];
  while (!p.empty() && p.back() == ' ') p.pop_back();
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  path_.clear();
  // The path state starts with no base, and the parser's result is ignored: the segments it
  // produced are kept.
  UrlParser(preprocess(path, false), *this, nullptr, UrlState::path_start).run();
  reserialize();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    query_ = std::string();
    // The query state appends the encoded text to the empty query set just before.
    UrlParser(preprocess(*query, false), *this, nullptr, UrlState::query).run();
  }
  reserialize();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    fragment_ = std::string();
    UrlParser(preprocess(*fragment, false), *this, nullptr, UrlState::fragment).run();
  }
  reserialize();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string q = query_.value_or(std::string());
  if (!q.empty()) q += '&';
  // Form rules apply, so the name "a b" and the value "c&d" are added as "a+b=c%26d".
  percent_encode(name, q, EncodeSet::form_urlencoded, true);
  q += '=';
  percent_encode(value, q, EncodeSet::form_urlencoded, true);
  query_ = std::move(q);
  reserialize();
}

std::expected<void, std::string> Url::set_host(std::string_view host_and_port) {
  if (opaque_path_) return std::unexpected(std::string(kUrlNoHostToSet));
  // The parser works on a copy, so a failed update leaves this URL as it was.
  Url copy = *this;
  if (auto error = UrlParser(preprocess(host_and_port, false), copy, nullptr, UrlState::host).run()) {
    // Only the port state fails with this text, and it runs once the host is in place: as in the URL
    // Standard, a good host followed by a bad port still sets the host (and leaves the port).
    if (*error == kUrlInvalidPort) {
      *this = std::move(copy);
      reserialize();
    }
    return std::unexpected(std::move(*error));
  }
  *this = std::move(copy);
  reserialize();
  return {};
}

std::expected<void, std::string> Url::set_hostname(std::string_view hostname) {
  if (opaque_path_) return std::unexpected(std::string(kUrlNoHostToSet));
  Url copy = *this;
  if (auto error = UrlParser(preprocess(hostname, false), copy, nullptr, UrlState::hostname).run()) {
    return std::unexpected(std::move(*error));
  }
  *this = std::move(copy);
  reserialize();
  return {};
}

std::expected<void, std::string> Url::set_port(std::string_view port) {
  // A URL that cannot carry a port ignores the request and still reports success.
  if (cannot_have_credentials_or_port()) return {};
  // Only a value that is empty as given removes the port; one made only of tabs and newlines is
  // empty once they are stripped, which the port state refuses.
  if (port.empty()) {
    port_.reset();
    reserialize();
    return {};
  }
  // Tabs and newlines are removed, but edge spaces stay and make the port state fail.
  const std::string cleaned = preprocess(port, false);
  if (cleaned.empty()) return std::unexpected(std::string(kUrlInvalidPort));
  Url copy = *this;
  if (auto error = UrlParser(cleaned, copy, nullptr, UrlState::port).run()) return std::unexpected(std::move(*error));
  *this = std::move(copy);
  reserialize();
  return {};
}

void Url::set_username(std::string_view username) {
  if (cannot_have_credentials_or_port()) return;
  username_.clear();
  // The new value is escaped with the userinfo set, replacing the old username completely.
  percent_encode(username, username_, EncodeSet::userinfo);
  reserialize();
}

void Url::set_password(std::string_view password) {
  if (cannot_have_credentials_or_port()) return;
  password_.clear();
  // As for the username, the new password is escaped with the userinfo set and replaces the old
  // one.
  percent_encode(password, password_, EncodeSet::userinfo);
  reserialize();
}

}  // namespace calvisk
