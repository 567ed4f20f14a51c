// The asset resolver on real files: what is served, what is refused and why, and entries of the tree
// swapped between the scope check and the open (by a hook, not by luck): a folder or a file for a link out
// of the tree, a file for a FIFO. Each case runs with openat2 and with the name-by-name walk.
#include "platform/asset_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "platform/linux/posix_asset_files.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using Walk = PosixAssetFiles::Walk;

class AssetResolverTest : public ::testing::TestWithParam<Walk> {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("calvisk-assets-" + std::to_string(rd()) + std::to_string(rd()));
    img_ = root_ / "home" / "Documents" / "trelisk" / "image";
    priv_ = root_ / "home" / "private";
    fs::create_directories(img_ / "sub");
    fs::create_directories(img_ / "album");
    fs::create_directories(priv_ / "album");
    fs::create_directories(root_ / "data" / "app" / "generated");
    write(img_ / "sub" / "a.png", "public a");
    write(img_ / "album" / "photo.png", "public photo");
    write(img_ / "pic.png", "public pic");
    write(priv_ / "secret.png", "SECRET");
    write(priv_ / "album" / "photo.png", "SECRET photo");
    write(priv_ / "one.png", "allowed one");
    fs::create_symlink(priv_ / "secret.png", img_ / "link.png");
    fs::create_symlink(img_ / "sub" / "a.png", img_ / "inner_link.png");
    fs::create_symlink("sub/a.png", img_ / "relative_link.png");
    fs::create_symlink(priv_, img_ / "linkdir");
    ASSERT_EQ(::mkfifo((img_ / "fifo.png").c_str(), 0600), 0);
    // The documents folder as the user's settings may name it: through a link.
    fs::create_symlink(root_ / "home" / "Documents", root_ / "docs-link");
    scope_ = std::make_unique<AssetScope>(
        AssetFolders{root_ / "docs-link", root_ / "home", root_ / "data" / "app"});
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // "200 <content>", or the refusal as the scheme answers it.
  std::string serve(const AssetResolver& resolver, const fs::path& path) const {
    auto file = resolver.open(path.string());
    if (!file) {
      switch (file.error()) {
        case AssetRefusal::BadAddress: return "400";
        case AssetRefusal::OutsideScope: return "403";
        case AssetRefusal::NotFound: return "404";
      }
    }
    std::string content((*file)->size(), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      auto n = (*file)->read(std::span(reinterpret_cast<std::uint8_t*>(content.data()) + got, content.size() - got));
      if (!n || *n == 0) return "read failed";
      got += *n;
    }
    return "200 " + content;
  }

  // As serve(), but a FIFO that stalls the open fails the test instead of hanging it: after a generous
  // wait a writer opens the FIFO, which lets the stalled open go on.
  std::string serve_unstalled(const AssetResolver& resolver, const fs::path& path, const fs::path& fifo) const {
    auto served = std::async(std::launch::async, [&] { return serve(resolver, path); });
    if (served.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return served.get();
    ADD_FAILURE() << "the open waited on the FIFO";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    return served.get();
  }

  fs::path root_;
  fs::path img_;
  fs::path priv_;
  std::unique_ptr<AssetScope> scope_;
};

TEST_P(AssetResolverTest, ServesRegularFilesInsideAndRefusesTheRest) {
  const PosixAssetFiles files(GetParam());
  scope_->allow_file(priv_ / "one.png");
  const AssetResolver resolver(*scope_, files);
  const struct {
    fs::path path;
    const char* expected;
  } cases[] = {
      {img_ / "sub" / "a.png", "200 public a"},
      {img_ / "sub" / ".." / "sub" / "." / "a.png", "200 public a"},
      {img_.string() + "//sub///a.png", "200 public a"},
      {root_ / "docs-link" / "trelisk" / "image" / "sub" / "a.png", "200 public a"},  // the tree as given
      {root_ / "data" / "app" / "generated" / "missing.png", "404"},
      {priv_ / "one.png", "200 allowed one"},
      {priv_ / "." / "one.png", "200 allowed one"},
      // outside, or through a link
      {img_ / ".." / ".." / ".." / "private" / "secret.png", "403"},
      {priv_ / "secret.png", "403"},
      {img_ / "link.png", "403"},
      {img_ / "inner_link.png", "403"},  // no link is followed, not even one that stays inside
      {img_ / "relative_link.png", "403"},
      {img_ / "linkdir" / "secret.png", "403"},
      {img_, "403"},  // the tree itself is no file in it
      {img_.string() + "/", "403"},
      // inside, but nothing to serve
      {img_ / "missing.png", "404"},
      {img_ / "sub", "404"},
      {img_.string() + "/sub/", "404"},
      {img_ / "sub" / "a.png" / "x", "404"},
      {img_ / "fifo.png", "404"},
      // not an absolute path
      {"relative/trelisk/image/sub/a.png", "400"},
      {"", "400"},
      {img_.string() + std::string("/sub/a.png\0x", 12), "400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_unstalled(resolver, c.path, img_ / "fifo.png"), c.expected) << c.path;
  }
}

TEST_P(AssetResolverTest, AFolderSwappedForALinkAfterTheCheckIsRefused) {
  const PosixAssetFiles files(GetParam());
  AssetResolver resolver(*scope_, files);
  resolver.set_before_open([&] {
    fs::rename(img_ / "album", img_ / "album.old");
    fs::create_symlink(priv_ / "album", img_ / "album");
  });
  EXPECT_EQ(serve(resolver, img_ / "album" / "photo.png"), "403");
}

TEST_P(AssetResolverTest, AFileSwappedForALinkAfterTheCheckIsRefused) {
  const PosixAssetFiles files(GetParam());
  AssetResolver resolver(*scope_, files);
  resolver.set_before_open([&] {
    fs::remove(img_ / "pic.png");
    fs::create_symlink(priv_ / "secret.png", img_ / "pic.png");
  });
  EXPECT_EQ(serve(resolver, img_ / "pic.png"), "403");
}

TEST_P(AssetResolverTest, AFileSwappedForAFifoAfterTheCheckIsNotFoundWithoutWaiting) {
  const PosixAssetFiles files(GetParam());
  AssetResolver resolver(*scope_, files);
  resolver.set_before_open([&] {
    fs::remove(img_ / "pic.png");
    ASSERT_EQ(::mkfifo((img_ / "pic.png").c_str(), 0600), 0);
  });
  EXPECT_EQ(serve_unstalled(resolver, img_ / "pic.png", img_ / "pic.png"), "404");
}

TEST_P(AssetResolverTest, AnAllowedFileWhoseFolderBecomesALinkIsRefused) {
  const PosixAssetFiles files(GetParam());
  fs::create_directories(root_ / "home" / "shared");
  write(root_ / "home" / "shared" / "one.png", "shared one");
  scope_->allow_file(root_ / "home" / "shared" / "one.png");
  AssetResolver resolver(*scope_, files);
  EXPECT_EQ(serve(resolver, root_ / "home" / "shared" / "one.png"), "200 shared one");
  resolver.set_before_open([&] {
    fs::rename(root_ / "home" / "shared", root_ / "home" / "shared.old");
    fs::create_symlink("private", root_ / "home" / "shared");  // relative, so it stays beneath the root
  });
  EXPECT_EQ(serve(resolver, root_ / "home" / "shared" / "one.png"), "403");
}

// A file listed beneath a folder enters the scope only where it resolves inside that folder: not through a
// link on the way that leads outside, however the folder itself is named.
TEST_P(AssetResolverTest, AFileListedBeneathAFolderIsAllowedOnlyInsideIt) {
  const fs::path folder = root_ / "docs-link" / "trelisk";  // named through a link
  fs::create_directories(folder / "inner");
  write(folder / "inner" / "own.png", "own");
  fs::create_symlink(priv_, folder / "away");
  EXPECT_TRUE(scope_->allow_file_within(folder / "inner" / "own.png", folder));
  EXPECT_TRUE(scope_->allows(root_ / "home" / "Documents" / "trelisk" / "inner" / "own.png"));
  EXPECT_FALSE(scope_->allow_file_within(folder / "away" / "one.png", folder));
  EXPECT_FALSE(scope_->allow_file_within(folder / ".." / ".." / "private" / "one.png", folder));
  EXPECT_FALSE(scope_->allows(priv_ / "one.png"));
  EXPECT_FALSE(scope_->locate(folder / "away" / "one.png").has_value());
}

INSTANTIATE_TEST_SUITE_P(Walks, AssetResolverTest, ::testing::Values(Walk::Openat2, Walk::OneNameAtATime),
                         [](const auto& info) { return info.param == Walk::Openat2 ? "Openat2" : "NameByName"; });

}  // namespace
}  // namespace calvisk
