// The executable check and the installer digest, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake/fake_installer.hpp"
#include "support/installer_host.hpp"
#include "support/test_tls.hpp"
#include "updates/installer_check.hpp"
#include "updates/update_texts.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder, removed with all its files when the fixture is
// destroyed.
class InstallerCheck : public testing::Test {
 protected:
  ~InstallerCheck() override { fs::remove_all(folder); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the check both on the path and on the package FakeInstaller opens from it, expects the
  // two to agree in outcome and message, and returns "ok" or the error text, so each table row
  // covers both entry points.
  std::string check(const std::string& bytes) {
    const fs::path path = write("package.exe", bytes);
    auto by_path = check_windows_installer(path);
    FakeInstaller installer;
    auto package = installer.open(path);
    EXPECT_TRUE(package.has_value());
    auto by_package = check_windows_installer(**package);
    EXPECT_EQ(by_path.has_value(), by_package.has_value());
    if (!by_path) {
      EXPECT_EQ(by_path.error(), by_package.error());
    }
    return by_path ? "ok" : by_path.error();
  }

  fs::path folder = test::make_temp_folder("calvisk-installer-check");
};

// Writes `value` little-endian into bytes at through at+3, which must exist; 0x40 at 60 puts 0x40,
// 0, 0, 0 there.
std::string with_le32(std::string bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A file with the PE header at `offset` and the machine type there.
std::string pe_at(std::uint32_t offset, std::uint16_t machine, std::size_t size) {
  std::string bytes(size, 'x');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Offset 60 of the DOS header holds the file offset of the PE header.
  bytes = with_le32(bytes, 60, offset);
  // When the signature and the two machine bytes don't fit, only the pointer is written, leaving
  // the header past the end of the file.
  if (offset + 6 <= size) {
    bytes.replace(offset, 4, std::string("PE\0\0", 4));
    bytes[offset + 4] = static_cast<char>(machine & 0xFF);
    bytes[offset + 5] = static_cast<char>(machine >> 8);
  }
  return bytes;
}

TEST_F(InstallerCheck, ExecutableTable) {
  using test::pe_installer;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string x64 = pe_installer(test::kMachineX64);
  // A file under 64 bytes counts as incomplete; the header must start at 64 or later, at most 1
  // MiB, with its 6 bytes of signature and machine inside the file. The edits at bytes 64 and 67
  // assume pe_installer puts the header at 64, so a 70-byte prefix is the shortest that passes.
  const Case cases[] = {
      {"x64", x64, "ok"},
      {"x86", pe_installer(test::kMachineX86), "ok"},
      {"ARM64", pe_installer(test::kMachineArm64), "安装包格式或CPU架构不受支持"},
      {"Itanium", pe_installer(0x0200), "安装包格式或CPU架构不受支持"},
      {"ZIP archive", test::zip_archive(), "下载内容不是Windows EXE安装包；网盘分享链接请选择打开下载页面"},
      {"30 bytes", x64.substr(0, 30), "下载文件不完整，不是Windows安装包"},
      {"63 bytes", x64.substr(0, 63), "下载文件不完整，不是Windows安装包"},
      {"empty", "", "下载文件不完整，不是Windows安装包"},
      {"64 bytes, header beyond the end", x64.substr(0, 64), "安装包格式无效"},
      {"header cut short", x64.substr(0, 69), "安装包格式无效"},
      {"header exactly there", x64.substr(0, 70), "ok"},
      {"mz in lower case", "mz" + x64.substr(2), "下载内容不是Windows EXE安装包；网盘分享链接请选择打开下载页面"},
      {"offset 63", pe_at(63, test::kMachineX64, 4096), "安装包格式无效"},
      {"offset 64", pe_at(64, test::kMachineX64, 4096), "ok"},
      {"offset 0", with_le32(x64, 60, 0), "安装包格式无效"},
      {"offset 1 MiB", pe_at(1u << 20, test::kMachineX86, (1u << 20) + 6), "ok"},
      {"offset 1 MiB + 1", pe_at((1u << 20) + 1, test::kMachineX86, (1u << 20) + 7), "安装包格式无效"},
      {"offset 2^32 - 1", with_le32(x64, 60, 0xFFFFFFFF), "安装包格式无效"},
      {"signature PE\\0\\1", [&] { auto b = x64; b[67] = 1; return b; }(), "安装包格式或CPU架构不受支持"},
      {"signature NE", [&] { auto b = x64; b[64] = 'N'; return b; }(), "安装包格式或CPU架构不受支持"},
      {"machine byte order swapped", pe_installer(0x6486), "安装包格式或CPU架构不受支持"},
  };
  // The case name goes into each failure message so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes), c.expected) << c.name;
}

TEST_F(InstallerCheck, MissingFileIsUnreadable) {
  // A missing file and a folder both fail as unreadable rather than as a format error.
  EXPECT_EQ(check_windows_installer(folder / "nothing.exe").error(), "无法读取安装包");
  EXPECT_EQ(check_windows_installer(folder).error(), "无法读取安装包");
}

TEST_F(InstallerCheck, DigestOfTheOpenedFile) {
  FakeInstaller installer;
  struct Case {
    std::string bytes;
    std::string digest;
  };
  // The expected values are the SHA-256 digests of each input, the first being that of no data.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // A million "a": many 64 KiB pieces and a short last one.
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto package = installer.open(write("digest.exe", c.bytes));
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(sha256_file_hex(**package), c.digest) << c.bytes.size();
  }
  // Opening fails for a missing file and for a folder, so no digest is attempted on either.
  EXPECT_FALSE(installer.open(folder / "nothing.exe").has_value());
  EXPECT_FALSE(installer.open(folder).has_value());
}

}  // namespace
}  // namespace calvisk
