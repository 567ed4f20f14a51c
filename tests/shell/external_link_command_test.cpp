// open_external_url through the dispatcher: the address rules, the normalised address handed to the
// launcher, and the launcher's failure (a fake, and the real xdg-open launcher pointed at a script).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "net/url.hpp"
#include "platform/fake/temp_home.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "shell_app_fixture.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Result;
using test::rejected;

// The opened address is the normalised one: scheme and host in lower case, a non-ASCII path
// percent-encoded as UTF-8, a space as %20, an empty path as "/", surrounding blanks trimmed, the
// default port 443 dropped and "x/.." removed.
TEST(OpenExternalUrl, OpensHttpAndHttpsInNormalisedForm) {
  test::ShellApp app;
  app.start();
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Example.COM/下载/new version.exe", "https://example.com/%E4%B8%8B%E8%BD%BD/new%20version.exe"},
      {"Http://EXAMPLE.com", "http://example.com/"},
      {"  https://example.com/a?b=1#c  ", "https://example.com/a?b=1#c"},
      {"https://example.com:443/x/../y", "https://example.com/y"},
  };
  for (const auto& [url, opened] : cases) {
    EXPECT_EQ(app.call("open_external_url", json{{"url", url}}), Result(nullptr)) << url;
    // Guards back(); targets() lists every address the fake opener was given, and the last one is
    // this call's.
    ASSERT_FALSE(app.opener.targets().empty());
    EXPECT_EQ(app.opener.targets().back(), opened);
  }
}

// The scheme test ignores case, so "FILE:" is refused like "file:". Each address Url::parse cannot
// read is refused with its parse error appended, so the expected texts follow the parser's
// wording.
TEST(OpenExternalUrl, RefusesOtherSchemesAndInvalidAddresses) {
  test::ShellApp app;
  app.start();
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://example.com/file.zip", "只允许打开 http/https 下载地址"},
      {"file:///etc/passwd", "只允许打开 http/https 下载地址"},
      {"FILE:///tmp/x", "只允许打开 http/https 下载地址"},
      {"mailto:a@example.com", "只允许打开 http/https 下载地址"},
      {"", "下载地址无效: " + Url::parse("").error()},
      {"/download/latest", "下载地址无效: " + Url::parse("/download/latest").error()},
      {"https://exa mple.com/", "下载地址无效: " + Url::parse("https://exa mple.com/").error()},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(app.call("open_external_url", json{{"url", url}}), rejected(text)) << url;
  }
  EXPECT_TRUE(app.opener.targets().empty());
  // The parse error for the empty address is not empty, so those expected texts carry more than
  // the prefix.
  EXPECT_NE(Url::parse("").error(), "");
  // A non-string url fails in the argument reader, before any address rule applies.
  EXPECT_EQ(app.call("open_external_url", json{{"url", 1}}),
            rejected("invalid args `url` for command `open_external_url`: invalid type: integer `1`, expected a string"));
}

TEST(OpenExternalUrl, LauncherFailures) {
  test::ShellApp app;
  app.start();
  // The fake opener's failure text comes back behind the launcher prefix.
  app.opener.fail_with("no browser");
  EXPECT_EQ(app.call("open_external_url", json{{"url", "https://example.com/"}}),
            rejected("打开默认浏览器失败: no browser"));

  // The real launcher, with a desktop whose opener fails.
  TempHome home;
  const fs::path script = home.root() / "open-with";
  // The script writes to stderr and exits with 1. The launcher's error then names the program, the
  // normalised address, the exit status and what went to stderr.
  std::ofstream(script) << "#!/bin/sh\necho 'cannot find a browser' >&2\nexit 1\n";
  // owner_all gives the owner read, write and execute, so the script can be run.
  fs::permissions(script, fs::perms::owner_all);
  XdgOpener opener(script.string());
  app.state.services.opener = &opener;
  // The space is encoded before launch, which is why the error shows a%20b.
  EXPECT_EQ(app.call("open_external_url", json{{"url", "https://example.com/a b"}}),
            rejected("打开默认浏览器失败: " + script.string() +
                     " could not open https://example.com/a%20b (status 1): cannot find a browser"));
}

}  // namespace
}  // namespace calvisk
