/*
 * Checks that the address parses and uses http or https, then hands its serialised form to the
 * opener; each refusal answers a fixed text, with the parser's or opener's own error appended
 * where there is one.
 */
#include "shell/external_link_command.hpp"

#include <string>

#include "net/url.hpp"
#include "platform/opener.hpp"

namespace calvisk {

CommandResult open_external_url(Opener& opener, std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return std::unexpected(std::string(kExternalUrlInvalid) + parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(std::string(kExternalUrlSchemeRefused));
  }
  if (auto opened = opener.open(parsed->href()); !opened) {
    return std::unexpected(std::string(kExternalUrlLaunchFailed) + opened.error());
  }
  // A null answer tells the page that the browser was asked to open the address.
  return nullptr;
}

}  // namespace calvisk
