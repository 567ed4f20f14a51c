// The Linux installer starts a real child: this test program itself, copied under an installer's name.
// Started that way it is the probe below, which writes what it was started with and ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/posix_installer.hpp"
#include "support/test_tls.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs before main: a copy of this program named "package-*" reports its arguments, working folder, the
// size of the file it runs from, its pid and its session into "<argv[0]>.ran", then ends.
[[maybe_unused]] const bool kProbe = [] {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (args.empty() || !fs::path(args[0]).filename().string().starts_with("package-")) return false;
  struct stat self {};
  ::stat("/proc/self/exe", &self);
  const nlohmann::json report = {{"args", args},
                                 {"cwd", fs::current_path().string()},
                                 {"size", self.st_size},
                                 {"pid", ::getpid()},
                                 {"session", ::getsid(0)}};
  std::ofstream(args[0] + ".ran") << report.dump();
  std::_Exit(0);
}();

nlohmann::json wait_for_report(const fs::path& file) {
  for (auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;) {
    std::ifstream in(file);
    auto report = nlohmann::json::parse(in, nullptr, false);
    if (!report.is_discarded()) return report;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

class PosixInstallerTest : public testing::Test {
 protected:
  ~PosixInstallerTest() override { fs::remove_all(folder); }
  fs::path folder = test::make_temp_folder("calvisk-posix-installer");
};

TEST_F(PosixInstallerTest, StartsTheOpenedFileWithoutArguments) {
  const fs::path package = folder / "package-42.exe";
  fs::copy_file("/proc/self/exe", package);
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write);
  const auto original_size = fs::file_size(package);

  PosixInstaller installer;
  auto opened = installer.open(package);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Another program takes the name after the checks; the one opened is still what runs.
  const fs::path other = folder / "other";
  fs::copy_file(package, other);
  std::ofstream(other, std::ios::app | std::ios::binary) << std::string(4096, 'x');
  fs::rename(other, package);

  ASSERT_TRUE(installer.start(**opened).has_value());
  const auto report = wait_for_report(package.string() + ".ran");
  ASSERT_FALSE(report.is_null()) << "the probe did not run";
  EXPECT_EQ(report["args"], nlohmann::json::array({package.string()}));
  EXPECT_EQ(report["cwd"], fs::current_path().string());
  EXPECT_EQ(report["size"], original_size);
}

// The installer outlives the client: it leads a session of its own, out of reach of our terminal's hang-up.
TEST_F(PosixInstallerTest, TheInstallerLeadsASessionOfItsOwn) {
  const fs::path package = folder / "package-48.exe";
  fs::copy_file("/proc/self/exe", package);
  PosixInstaller installer;
  auto opened = installer.open(package);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(installer.start(**opened).has_value());
  const auto report = wait_for_report(package.string() + ".ran");
  ASSERT_FALSE(report.is_null()) << "the probe did not run";
  EXPECT_EQ(report["session"], report["pid"]) << report.dump();
  EXPECT_NE(report["session"], ::getsid(0)) << report.dump();
}

TEST_F(PosixInstallerTest, MakesThePackageTheOwnersProgramOnly) {
  const fs::path package = folder / "package-43.exe";
  fs::copy_file("/proc/self/exe", package);
  fs::permissions(package, fs::perms::all);
  PosixInstaller installer;
  auto opened = installer.open(package);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(installer.start(**opened).has_value());
  ASSERT_FALSE(wait_for_report(package.string() + ".ran").is_null());
  EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A package run by an interpreter: the interpreter opens the package through the descriptor it was
// started from, which must still be open after the exec.
TEST_F(PosixInstallerTest, APackageThatNeedsAnInterpreterRuns) {
  const fs::path package = folder / "package-45.sh";
  const fs::path ran = folder / "script.ran";
  std::ofstream(package, std::ios::binary) << "#!/bin/sh\necho \"$0\" > '" << ran.string() << "'\n";
  PosixInstaller installer;
  auto opened = installer.open(package);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(installer.start(**opened).has_value());
  std::string said;
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       said.empty() && std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(ran);
    std::getline(in, said);
  }
  EXPECT_TRUE(said.starts_with("/proc/self/fd/")) << "the script did not run: " << said;
}

// Nothing can run these; start() says so instead of reporting a child that dies at once.
TEST_F(PosixInstallerTest, AnExecFailureIsTheStartError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"package-46.sh", "#!/no/such/interpreter\nexit 0\n"},
      {"package-47.exe", "MZ" + std::string(200, '\0')},
  };
  PosixInstaller installer;
  for (const Case& c : cases) {
    std::ofstream(folder / c.name, std::ios::binary) << c.bytes;
    auto opened = installer.open(folder / c.name);
    ASSERT_TRUE(opened.has_value()) << c.name;
    const auto started = installer.start(**opened);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_TRUE(started.error().starts_with("start " + (folder / c.name).string() + ": ")) << started.error();
  }
}

TEST_F(PosixInstallerTest, AFileThatCannotRunIsNotStarted) {
  const fs::path package = folder / "package-44.exe";
  std::ofstream(package, std::ios::binary) << std::string("MZ") + std::string(200, '\0');
  PosixInstaller installer;
  auto opened = installer.open(package);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(installer.start(**opened).has_value());
  EXPECT_FALSE(installer.open(folder / "missing.exe").has_value());
  EXPECT_FALSE(installer.open(folder).has_value());
}

}  // namespace
}  // namespace calvisk
