// Reading a file whole when the process cannot have the memory for it: the read fails as a value, never
// with an exception that would pass through (and break) a lock its caller holds.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/file_reading.hpp"
#include "core/folder.hpp"
#include "support/child_answer.hpp"

namespace calvisk {
namespace {

namespace fs = std::filesystem;

// What `call` answers in a child process whose address space may grow by no more than 1 GiB: a real
// shortage of memory, whatever the machine's overcommit setting.
std::string answer_with_little_memory(const std::function<std::string()>& call) {
  return test::answer_in_child(
      [] {
        std::ifstream status("/proc/self/statm");
        unsigned long long pages = 0;
        status >> pages;
        const rlim_t bytes =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
        const rlimit limit{bytes, bytes};
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
      },
      call);
}

TEST(FileReading, AFileLargerThanTheMemoryLeftFailsTheReadAsAValue) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  std::string pattern = (fs::temp_directory_path() / "calvisk-reading-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path large = dir / "large.json";
  std::ofstream(large).put('{');
  fs::resize_file(large, std::uint64_t{1} << 40);  // sparse: 1 TiB that takes no room
  const auto answer = [](const std::expected<std::string, FileFailure>& read) {
    return read ? "read " + std::to_string(read->size()) : "failed " + read.error().system_text();
  };
  const std::string no_memory = "failed " + std::string(std::strerror(ENOMEM));
  EXPECT_EQ(answer_with_little_memory([&] { return answer(read_file(large)); }), no_memory);
  EXPECT_EQ(answer_with_little_memory([&] {
              auto folder = Folder::open(dir);
              return folder ? answer(folder->read_file("large.json")) : "no folder";
            }),
            no_memory);
  // A bound below the size is checked before any memory is asked for.
  EXPECT_EQ(answer_with_little_memory([&] { return answer(read_file(large, 1 << 20)); }),
            "failed " + std::string(std::strerror(EFBIG)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace calvisk
