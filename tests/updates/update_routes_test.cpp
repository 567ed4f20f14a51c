// Choosing a route from the update section, the installer address rule and the redirect rule, as tables.
#include <gtest/gtest.h>

#include "updates/update_routes.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {
namespace {

using nlohmann::json;

// Builds a valid update section with both routes internal over HTTPS, then applies `changes` key
// by key. The string "<absent>" deletes the key, and any other value overwrites it, so
// {"downloadMode", "<absent>"} yields a section without that key.
json manifest_with(json changes) {
  json manifest = {{"updateAvailable", true},
                   {"downloadMode", "internal"},
                   {"downloadUrl", "https://dl.example.com/setup.exe"},
                   {"backupDownloadMode", "internal"},
                   {"backupDownloadUrl", "https://mirror.example.com/setup.exe"}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_string() && value == "<absent>") {
      manifest.erase(key);
    } else {
      manifest[key] = value;
    }
  }
  return manifest;
}

// Shows that updateAvailable must be the boolean true, and that route names and the mode
// "internal" match exactly. A route reads only its own mode key: the backup route ignores
// downloadMode. Only camel-case keys are read.
TEST(UpdateRoutes, RouteTable) {
  struct Case {
    const char* name;
    json manifest;
    std::string route;
    std::string expected;  // the address, or the failure reason
  };
  const Case cases[] = {
      {"primary", manifest_with({}), "primary", "https://dl.example.com/setup.exe"},
      {"backup", manifest_with({}), "backup", "https://mirror.example.com/setup.exe"},
      {"manifest null", nullptr, "primary", "请先检查新版本"},
      {"manifest an array", json::array({true}), "primary", "请先检查新版本"},
      {"updateAvailable missing", manifest_with({{"updateAvailable", "<absent>"}}), "primary", "请先检查新版本"},
      {"updateAvailable false", manifest_with({{"updateAvailable", false}}), "primary", "请先检查新版本"},
      {"updateAvailable \"true\"", manifest_with({{"updateAvailable", "true"}}), "primary", "请先检查新版本"},
      {"updateAvailable 1", manifest_with({{"updateAvailable", 1}}), "primary", "请先检查新版本"},
      {"capital P", manifest_with({}), "Primary", "下载线路无效"},
      {"empty route", manifest_with({}), "", "下载线路无效"},
      {"unknown route", manifest_with({}), "mirror", "下载线路无效"},
      {"mode missing", manifest_with({{"downloadMode", "<absent>"}}), "primary", "此线路需要打开下载页面"},
      {"mode browser", manifest_with({{"downloadMode", "browser"}}), "primary", "此线路需要打开下载页面"},
      {"mode in capitals", manifest_with({{"downloadMode", "Internal"}}), "primary", "此线路需要打开下载页面"},
      {"mode not a string", manifest_with({{"downloadMode", true}}), "primary", "此线路需要打开下载页面"},
      {"backup mode read for backup", manifest_with({{"downloadMode", "browser"}}), "backup",
       "https://mirror.example.com/setup.exe"},
      {"backup mode browser", manifest_with({{"backupDownloadMode", "browser"}}), "backup", "此线路需要打开下载页面"},
      {"snake-case keys are not read", manifest_with({{"downloadMode", "<absent>"}, {"download_mode", "internal"}}),
       "primary", "此线路需要打开下载页面"},
      {"url missing", manifest_with({{"downloadUrl", "<absent>"}}), "primary", "安装包地址无效"},
      {"url not a string", manifest_with({{"downloadUrl", 42}}), "primary", "安装包地址无效"},
      {"url plain http", manifest_with({{"downloadUrl", "http://dl.example.com/a.exe"}}), "primary",
       "内置下载必须使用HTTPS安装包直链"},
  };
  for (const auto& c : cases) {
    auto selected = select_update_route(c.manifest, c.route);
    // Success gives the selected address via href() and failure gives the reason text, so one
    // string column covers both outcomes. At this level the reason carries no UPDATE_FAILED
    // prefix.
    EXPECT_EQ(selected ? selected->href() : selected.error(), c.expected) << c.name;
  }
}

TEST(UpdateRoutes, InstallerAddressTable) {
  struct Case {
    std::string address;
    std::string expected;  // the normalised address, or the failure reason
  };
  const Case cases[] = {
      {"https://dl.example.com/a.exe", "https://dl.example.com/a.exe"},
      {"  \thttps://DL.Example.COM:443/a.exe \n", "https://dl.example.com/a.exe"},
      {"https://0x7f.1/a.exe", "https://127.0.0.1/a.exe"},
      {"http://127.0.0.1/a.exe", "http://127.0.0.1/a.exe"},
      {"http://127.0.0.1:8080/a.exe", "http://127.0.0.1:8080/a.exe"},
      {"http://localhost/a.exe", "http://localhost/a.exe"},
      {"http://LOCALHOST:9/a.exe", "http://localhost:9/a.exe"},
      {"http://[0:0::1]:9/a.exe", "http://[::1]:9/a.exe"},
      {"http://2130706433/a.exe", "http://127.0.0.1/a.exe"},
      {"http://127.0.0.2/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"http://192.168.1.10/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"http://10.0.0.1/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"http://dl.example.com/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"ftp://dl.example.com/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"file:///tmp/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"https://user@dl.example.com/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"https://:secret@dl.example.com/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"http://user:pw@127.0.0.1/a.exe", "内置下载必须使用HTTPS安装包直链"},
      {"", "安装包地址无效"},
      {"/relative/a.exe", "安装包地址无效"},
      {"https://", "安装包地址无效"},
      {"https://exa mple.com/", "安装包地址无效"},
  };
  for (const auto& c : cases) {
    auto url = validate_installer_url(c.address);
    EXPECT_EQ(url ? url->href() : url.error(), c.expected) << c.address;
  }
}

TEST(UpdateRoutes, LoopbackHostsAreExactlyThree) {
  for (const char* address : {"http://localhost:1/", "https://127.0.0.1/", "https://[::1]/"}) {
    EXPECT_TRUE(is_installer_loopback_host(*Url::parse(address))) << address;
  }
  for (const char* address : {"https://127.0.0.2/", "https://localhost.example/", "https://[::2]/",
                              "https://sub.localhost/", "mailto:localhost"}) {
    EXPECT_FALSE(is_installer_loopback_host(*Url::parse(address))) << address;
  }
}

// Each row: where the download started, then the targets asked about in order; the last answer is
// what the row checks (all earlier ones must be yes).
TEST(UpdateRoutes, RedirectRuleTable) {
  // The rules shown: at most four hops, with the fifth refused. From a remote start, only remote
  // https is followed. From a loopback start, http is allowed only to loopback and https to remote
  // hosts. Credentials or an unparseable target are always refused.
  struct Case {
    const char* name;
    bool started_at_loopback;
    std::vector<std::string> targets;
    bool last_followed;
  };
  const std::string remote = "https://cdn.example.com/a.exe";
  const Case cases[] = {
      {"one https hop", false, {remote}, true},
      {"four hops", false, {remote, remote, remote, remote}, true},
      {"the fifth hop is refused", false, {remote, remote, remote, remote, remote}, false},
      {"remote to plain http", false, {"http://cdn.example.com/a.exe"}, false},
      {"remote to https localhost", false, {"https://localhost/a.exe"}, false},
      {"remote to https 127.0.0.1", false, {remote, "https://127.0.0.1:8443/a.exe"}, false},
      {"remote to https [::1]", false, {"https://[::1]/a.exe"}, false},
      {"remote to plain http on loopback", false, {"http://127.0.0.1/a.exe"}, false},
      {"loopback to loopback over http", true, {"http://127.0.0.1:9/a.exe"}, true},
      {"loopback to remote https", true, {remote}, true},
      {"loopback to remote http", true, {"http://cdn.example.com/a.exe"}, false},
      {"loopback, fifth hop", true,
       {"http://localhost/1", "http://localhost/2", "http://localhost/3", "http://localhost/4", "http://localhost/5"},
       false},
      {"credentials on the way", false, {"https://u:p@cdn.example.com/a.exe"}, false},
      {"not an address", false, {"https://exa mple.com/"}, false},
  };
  for (const auto& c : cases) {
    // Each row makes a fresh policy, so hops counted in one row do not carry into the next.
    const RedirectPolicy policy = installer_redirect_policy(c.started_at_loopback);
    EXPECT_TRUE(policy.follow) << c.name;
    // Every hop but the last must be accepted, or the row would not be testing its final answer.
    for (std::size_t i = 0; i + 1 < c.targets.size(); ++i) {
      ASSERT_TRUE(policy.check("https://start.example.com/", c.targets[i])) << c.name << " hop " << i + 1;
    }
    EXPECT_EQ(policy.check("https://start.example.com/", c.targets.back()), c.last_followed) << c.name;
  }
  // Every download gets a count of its own.
  const RedirectPolicy first = installer_redirect_policy(false);
  // Four hops use up this policy's allowance. A newly made policy still accepts, so the count
  // belongs to each policy object.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(first.check("", remote));
  EXPECT_TRUE(installer_redirect_policy(false).check("", remote));
}

// update_failed_error adds the "UPDATE_FAILED: " prefix seen in the install test's rejections,
// while cancellation is the bare code with no reason.
TEST(UpdateRoutes, FailureTextsCarryThePrefix) {
  EXPECT_EQ(update_failed_error("请先检查新版本"), "UPDATE_FAILED: 请先检查新版本");
  EXPECT_EQ(std::string(kUpdateCancelled), "UPDATE_CANCELLED");
}

}  // namespace
}  // namespace calvisk
