// The data protection key on disk, seen through the file-operation trace: made durable before it is
// published (where no key is yet), never half written, and every failing step leaves no key and no
// temporary behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/fake/temp_home.hpp"
#include "platform/linux/key_file_protection.hpp"
#include "support/file_trace.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::FileOp;
using test::FileTrace;
using test::TracedExit;
using test::TracedScenario;

// Seals a short value with the key in <root>/keys, making the key on first use; prints the failure.
const TracedScenario kSeal("key_file.seal", [](const fs::path& root, const Args&) {
  // The key lives in a keys folder under the scenario's root, so the trace can name every path it
  // touches.
  KeyFileProtection protection(root / "keys");
  const std::string plain = "secret";
  auto sealed = protection.seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  if (!sealed) {
    // The error text follows "result: " so a test can find the expected error in the scenario's
    // output; exit code 1 marks the failure.
    std::printf("result: %s\n", sealed.error().c_str());
    return 1;
  }
  std::printf("result: ok\n");
  return 0;
});

// Lists only the folder's direct entries by name; a folder that does not exist gives the same
// empty set as an empty one.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(KeyFileTrace, TheKeyIsWrittenAndSyncedBeforeItIsPublishedInPlace) {
  FileTrace trace;
  const TracedExit exit = trace.run(kSeal);
  ASSERT_EQ(exit.exit_code, 0) << exit.output;
  const auto events = trace.events();
  // The temporary's name is written with * where its name is not fixed, so one path stands for
  // whatever temporary the sealing makes.
  const std::string temporary = (trace.root() / "keys" / ".master.key.*.tmp").string();
  const std::string key = (trace.root() / "keys" / "master.key").string();
  // Open, write and sync of the temporary must all come before the rename onto master.key, so the
  // published key is never seen half written.
  EXPECT_TRUE(test::in_order(events, {{FileOp::Open, temporary},
                                      {FileOp::Write, temporary},
                                      {FileOp::Sync, temporary},
                                      {FileOp::Rename, key, true}}))
      << test::describe(events);
  // After success only the key remains: the temporary was renamed, not copied and left.
  EXPECT_EQ(entries(trace.root() / "keys"), std::set<std::string>{"master.key"});
}

TEST(KeyFileTrace, TheKeyFolderIsSyncedOnceTheKeyIsInPlace) {
  FileTrace trace;
  const TracedExit exit = trace.run(kSeal);
  ASSERT_EQ(exit.exit_code, 0) << exit.output;
  const auto events = trace.events();
  // Syncing the folder after the rename is what makes the new directory entry itself durable.
  EXPECT_TRUE(test::in_order(events, {{FileOp::Rename, (trace.root() / "keys" / "master.key").string(), true},
                                      {FileOp::Sync, (trace.root() / "keys").string()}}))
      << test::describe(events);
}

TEST(KeyFileTrace, EachFailingStepLeavesNoKeyAndNoTemporary) {
  struct Case {
    const char* label;
    FileOp op;
    const char* name;  // inside keys/
    int error;
  };
  // Each case fails one step with an error that step can really give: no space on write, an I/O
  // error on sync, a read-only file system on rename.
  const Case cases[] = {
      {"write", FileOp::Write, ".master.key.*.tmp", ENOSPC},
      {"sync", FileOp::Sync, ".master.key.*.tmp", EIO},
      {"publish", FileOp::Rename, "master.key", EROFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileTrace trace;
    // A new trace per case gives a fresh root, and the fault is set before the run so it applies
    // from the scenario's first operation.
    trace.fail(c.op, (trace.root() / "keys" / c.name).string(), c.error);
    const TracedExit exit = trace.run(kSeal);
    EXPECT_EQ(exit.exit_code, 1) << exit.output;
    EXPECT_NE(exit.output.find(std::string("result: ") + std::string(kProtectionKeyNotCreated)), std::string::npos)
        << exit.output;
    // An empty set covers both a temporary that was removed and a key that was never published.
    EXPECT_EQ(entries(trace.root() / "keys"), std::set<std::string>{}) << test::describe(trace.events());
  }
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(KeyFileChecks, AKeyFileThatIsNotExactlyAPrivateRegularFileOfItsSizeIsRefused) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& key);
    std::string_view error;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"owned by another user", [](const fs::path& key) { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); },
       kProtectionKeyUnsafe, true},
      {"a folder in its place",
       [](const fs::path& key) {
         // A folder replaces the key, with the key's mode, so only the kind of entry differs.
         fs::remove(key);
         fs::create_directory(key);
         ::chmod(key.c_str(), 0600);
       },
       kProtectionKeyUnsafe},
      {"read-only", [](const fs::path& key) { ::chmod(key.c_str(), 0400); }, kProtectionKeyUnsafe},
      {"executable", [](const fs::path& key) { ::chmod(key.c_str(), 0700); }, kProtectionKeyUnsafe},
      {"one byte too long", [](const fs::path& key) { std::ofstream(key, std::ios::app) << 'x'; },
       kProtectionKeyUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case gets its own home, so a fresh key is sealed before it is spoiled.
    TempHome home;
    const fs::path folder = home.folders().key_folder();
    const auto sealed = KeyFileProtection(folder).seal(bytes_of("s"));
    ASSERT_TRUE(sealed.has_value());
    c.spoil(folder / KeyFileProtection::kKeyFileName);
    // A second instance over the same folder opens what the first one sealed.
    const auto opened = KeyFileProtection(folder).open(*sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
}

}  // namespace
}  // namespace calvisk
